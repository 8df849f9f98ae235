// SPDX-License-Identifier: Apache-2.0
// Qt's own texts (the file chooser, a line edit's context menu, tool tips of
// Qt's widgets) in the language the program's own texts use.
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QPointer>
#include <QTranslator>

#include "platform/ui/internal.h"
#include "platform/win32/locale_name.h"
#include "platform/win32/win32.h"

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
  // The default language, English, is the one Qt's texts are written in: no
  // catalogue, so that an English session looks exactly as it does without
  // one.
  const LANGID language = GetUserDefaultUILanguage();
  const auto languages = ordavik::win32::ProgramLanguages();
  if (language == languages[0].id) return true;
  const char* tag = nullptr;
  for (const ordavik::win32::ProgramLanguage& l : languages) {
    if (l.id == language) tag = l.tag;
  }
  auto* translator = new QTranslator(qApp);
  // Only Qt's base module: the program shows widgets of no other module.
  if (tag == nullptr ||
      !translator->load(QLocale(QString::fromLatin1(tag)), QStringLiteral("qtbase"),
                        QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator)) {
    delete translator;
    return false;
  }
  Installed() = translator;
  return true;
}

}  // namespace ordavik::ui::detail
