// SPDX-License-Identifier: Apache-2.0
// Watches a process's widgets for the main dialog's first paint, then hands
// `report` one line, "shown" and the rows of each list ("shown 1 4\n"), and
// ends the dialog with Esc as a user would. Header only and Qt alone, so that
// both the start-up benchmark's probe and the package test's preloaded probe
// build it without the rest of the kit.
#pragma once

#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QWidget>

#include <functional>
#include <string>
#include <utility>

namespace ordavik::testkit {

class FirstPaint : public QObject {
 public:
  explicit FirstPaint(std::function<void(const std::string&)> report)
      : report_(std::move(report)) {}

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
    report_(line + '\n');
    QApplication::postEvent(dialog,
                            new QKeyEvent(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier));
    return false;
  }

 private:
  std::function<void(const std::string&)> report_;
  bool done_ = false;
};

}  // namespace ordavik::testkit
