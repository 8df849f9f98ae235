// SPDX-License-Identifier: Apache-2.0
// Qt's own texts (the file chooser, a line edit's context menu, tool tips of
// Qt's widgets) in the language the program's own texts use.
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

#include "platform/ui/internal.h"

namespace ordavik::ui::detail {

namespace {
// The catalogue installed last; owned by the application object, so that it
// never outlives the QApplication it is installed in.
QPointer<QTranslator>& Installed() {
  static QPointer<QTranslator> translator;
  return translator;
}
}  // namespace

bool InstallToolkitTranslations() {
  if (!qApp) return false;
  // A catalogue of the other language must not stay behind when the user's
  // language changed since the last call.
  delete Installed().data();
  // English is the language Qt's texts are written in: no catalogue, so that
  // an English session looks exactly as it does without one.
  if (!UserLanguageIsRussian()) return true;
  auto* translator = new QTranslator(qApp);
  // Only Qt's base module: the program shows widgets of no other module.
  if (!translator->load(QLocale(QLocale::Russian, QLocale::Russia), QStringLiteral("qtbase"),
                        QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return false;
  }
  Installed() = translator;
  return true;
}

}  // namespace ordavik::ui::detail
