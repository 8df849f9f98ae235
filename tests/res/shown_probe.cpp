// Preloaded (LD_PRELOAD) into the installed program, which carries no test
// hook: when the main dialog first paints, writes one line to the file that
// ORDAVIK_SHOWN_PROBE_OUT names, "shown" and the rows of each list, then ends
// the dialog with Esc as a user would. The program itself is the packaged
// file, unchanged; this only watches its events.
#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <string>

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
    if (const char* path = std::getenv("ORDAVIK_SHOWN_PROBE_OUT")) {
      if (std::FILE* out = std::fopen(path, "w")) {
        std::fputs(line.c_str(), out);
        std::fclose(out);
      }
    }
    QApplication::postEvent(dialog,
                            new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    return false;
  }

 private:
  bool done_ = false;
};

FirstPaint observer;

// Runs inside QApplication's constructor, before the program builds its
// dialog.
void Install() { qApp->installEventFilter(&observer); }

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(Install)
