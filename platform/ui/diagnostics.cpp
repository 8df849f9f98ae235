// SPDX-License-Identifier: Apache-2.0
// The crypt layer's diagnostic log through Qt's logging categories.
#include "platform/ui/diagnostics.h"

#include <QLoggingCategory>
#include <QString>

#include "platform/crypt/diagnostics.h"

namespace ordavik::ui {
namespace {

// QtWarningMsg: debug and info messages stay off unless a rule turns them on.
Q_LOGGING_CATEGORY(ModuleLog, "ordavik.pkcs11.module", QtWarningMsg)
Q_LOGGING_CATEGORY(TokenLog, "ordavik.pkcs11.token", QtWarningMsg)
Q_LOGGING_CATEGORY(WriteLog, "ordavik.pkcs11.write", QtWarningMsg)

using ordavik::crypt::LogArea;

const QLoggingCategory& CategoryOf(LogArea area) {
  switch (area) {
    case LogArea::Module:
      return ModuleLog();
    case LogArea::Token:
      return TokenLog();
    case LogArea::Write:
      break;
  }
  return WriteLog();
}

void Write(LogArea area, std::string_view line) {
  const QString text = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
  // Each through its own category, so that Qt names it in the line and its
  // rules decide.
  qCDebug(CategoryOf(area)).noquote() << text;
}

}  // namespace

void InstallDiagnosticLog() {
  ordavik::crypt::SetLogSink(
      {[](LogArea area) { return CategoryOf(area).isDebugEnabled(); }, &Write});
}

}  // namespace ordavik::ui
