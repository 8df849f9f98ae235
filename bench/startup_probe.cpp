// The program as it starts for a user, plus one observer: when the main
// dialog first paints, the probe writes how many rows each list holds to file
// standard output and ends the dialog with Esc. The startup benchmark runs it as
// a child and times it from before the exec to that line.
#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QWidget>

#include <cstdio>
#include <string>

#include "app/ordavik_app.h"
#include "res/resources.h"

namespace {

class FirstPaint : public QObject {
 public:
  bool eventFilter(QObject* target, QEvent* event) override {
    if (done_ || event->type() != QEvent::Paint) return false;
    auto* widget = qobject_cast<QWidget*>(target);
    if (widget == nullptr || widget->window()->windowTitle() != QStringLiteral("Ordavik")) {
      return false;
    }
    done_ = true;
    QWidget* dialog = widget->window();
    std::string line = "shown";
    for (auto* list : dialog->findChildren<QListWidget*>()) {
      line += ' ' + std::to_string(list->count());
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    QApplication::postEvent(dialog,
                            new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    return false;
  }

 private:
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (AfxGetApp() != &theApp) return -1;
  AfxRegisterResources(&OrdavikResources());
  static FirstPaint observer;
  // The application object is created inside AfxWinMain; install the observer
  // as soon as it exists, before the dialog is built.
  qAddPreRoutine([] { qApp->installEventFilter(&observer); });
  return AfxWinMain(argc, argv);
}
