// SPDX-License-Identifier: Apache-2.0
// Linked beside the program's own main() (app/main.cpp) into
// ordavik_driven: the program exactly as it starts and ends (AfxWinMain, the
// modal dialog, the crypt layer's end), pressed by a test from outside.
//
// The test steers it through files in the folder ORDAVIK_DRIVER_DIR. Once the
// dialog shows, its lists and status go to "shown"; the driver then waits for
// a file "refresh" to appear, presses Refresh and writes "refreshed" the same
// way, and presses Exit. A file "box" or "pin" instead opens that modal
// window over the dialog first (OpenModal). Without the folder it presses
// Exit as soon as the dialog shows.
#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QListWidget>
#include <QSaveFile>
#include <QTimer>

#include "platform/ui/afxwin.h"
#include "platform/ui/pin_dialog.h"
#include "platform/ui/testing.h"
#include "res/resource.h"

namespace {

namespace ui = ordavik::ui::testing;

QString Rows(CWnd& dialog, int id) {
  QStringList rows;
  if (auto* list = qobject_cast<QListWidget*>(ui::ControlWidget(dialog, id))) {
    for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
  }
  return rows.join(QStringLiteral("|"));
}

QString Text(CWnd& dialog, int id) {
  CString text;
  if (CWnd* control = dialog.GetDlgItem(id)) control->GetWindowText(text);
  return QString::fromStdU16String(text.str());
}

// "providers: a|b", "containers: ...", "status: ...", "info: ..." (the
// status description may span lines; it comes last).
void WriteState(CWnd& dialog, const QString& path) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  const QString state = QStringLiteral("providers: ") + Rows(dialog, IDC_PROVIDER_LIST) +
                        QStringLiteral("\ncontainers: ") + Rows(dialog, IDC_CONTAINER_LIST) +
                        QStringLiteral("\nstatus: ") + Text(dialog, IDC_LAST_STATUS) +
                        QStringLiteral("\ninfo: ") + Text(dialog, IDC_STATUS_INFO) +
                        QStringLiteral("\n");
  file.write(state.toUtf8());
  file.commit();
}

void Press(CWnd& dialog, int id) {
  if (auto* button = qobject_cast<QAbstractButton*>(ui::ControlWidget(dialog, id))) {
    button->click();
  }
}

// Opens a modal window over the dialog: the dialog's warning box (Write Cert
// with no container selected) or, with `pin`, the PIN dialog a login asks
// through. Once it shows, writes "boxed" and, when the test writes "unbox",
// closes it (the PIN dialog is then cancelled); the driver then goes on to
// Exit.
void OpenModal(CWnd& dialog, const QDir& dir, bool pin) {
  auto* watch = new QTimer(QCoreApplication::instance());
  QObject::connect(watch, &QTimer::timeout, [watch, dir] {
    QWidget* box = QApplication::activeModalWidget();
    if (box == nullptr || !box->isVisible()) return;
    if (!QFileInfo::exists(dir.filePath(QStringLiteral("boxed")))) {
      QFile(dir.filePath(QStringLiteral("boxed"))).open(QIODevice::WriteOnly);
    }
    if (!QFileInfo::exists(dir.filePath(QStringLiteral("unbox")))) return;
    watch->stop();
    watch->deleteLater();
    box->close();
  });
  watch->start(20);
  if (pin) {
    ordavik::crypt::PinRequest request;
    request.tokenLabel = "Ordavik Demo";
    ordavik::crypt::PinBuffer answer;
    ordavik::ui::AskPin(request, answer);
    return;
  }
  if (auto* list = qobject_cast<QListWidget*>(ui::ControlWidget(dialog, IDC_CONTAINER_LIST))) {
    list->setCurrentRow(-1);
  }
  Press(dialog, IDC_WRITE_CERT);
}

void StartDriver() {
  const QString folder = qEnvironmentVariable("ORDAVIK_DRIVER_DIR");
  auto* timer = new QTimer(QCoreApplication::instance());
  auto* step = new int(0);
  QObject::connect(timer, &QTimer::timeout, [timer, step, folder] {
    CWnd* dialog = AfxGetMainWnd();
    QWidget* exitButton = dialog != nullptr ? ui::ControlWidget(*dialog, IDOK) : nullptr;
    if (exitButton == nullptr || !exitButton->isVisible()) return;
    if (*step == 2) {
      // Back from the box's modal loop.
      *step = 3;
    }
    if (*step == 0 && !folder.isEmpty()) {
      WriteState(*dialog, QDir(folder).filePath(QStringLiteral("shown")));
      *step = 1;
      return;
    }
    if (*step == 1) {
      const QDir dir(folder);
      const bool pin = QFileInfo::exists(dir.filePath(QStringLiteral("pin")));
      if (pin || QFileInfo::exists(dir.filePath(QStringLiteral("box")))) {
        *step = 2;
        OpenModal(*dialog, dir, pin);
        return;
      }
      if (!QFileInfo::exists(dir.filePath(QStringLiteral("refresh")))) return;
      Press(*dialog, IDC_REFRESH);
      WriteState(*dialog, dir.filePath(QStringLiteral("refreshed")));
    }
    timer->stop();
    delete step;
    Press(*dialog, IDOK);
  });
  timer->start(20);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(StartDriver)
