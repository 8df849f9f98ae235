// SPDX-License-Identifier: Apache-2.0
// The owner of a modal window (message box, file chooser, PIN dialog): which
// window it is, and how it is disabled while the modal window is open and
// given back its focus afterwards.
#include <QApplication>

#include "platform/ui/internal.h"

namespace ordavik::ui::detail {

QWidget* DefaultModalOwner() {
  if (!qApp) return nullptr;
  // The innermost modal window first, as Windows takes the main window's last
  // active pop-up: a box over an open box is owned by (and disables) that one.
  QWidget* owner = QApplication::activeModalWidget();
  if (owner && !owner->isVisible()) owner = nullptr;
  CWnd* main = AfxGetMainWnd();
  if (!owner && main) owner = main->GetSafeQWidget();
  if (!owner) owner = QApplication::activeWindow();
  return owner;
}

namespace {

// A widget that can take the focus back: alive, still inside `window`,
// enabled and shown.
bool CanTakeFocus(const QWidget* widget, const QWidget* window) {
  return widget && widget->window() == window && widget->isEnabled() && widget->isVisible() &&
         widget->focusPolicy() != Qt::NoFocus;
}

// The first control of `window` in Tab order that takes the focus now.
QWidget* FirstTabStop(QWidget* window) {
  for (QWidget* w = window->nextInFocusChain(); w && w != window; w = w->nextInFocusChain()) {
    if ((w->focusPolicy() & Qt::TabFocus) && CanTakeFocus(w, window)) return w;
  }
  return nullptr;
}

}  // namespace

ModalOwnerGuard::ModalOwnerGuard(QWidget* owner, QWidget* modal) : m_modal(modal) {
  QWidget* window = owner ? owner->window() : nullptr;
  if (window && window != modal && window->isEnabled()) {
    m_window = window;
    m_focus = window->focusWidget();
    // Disabling a widget disables its children, child windows included: the
    // modal window (a child of the owner) is enabled again right after.
    window->setEnabled(false);
  }
  if (modal && !modal->isEnabled()) modal->setEnabled(true);
  MarkModalForCompositor(modal);
}

ModalOwnerGuard::~ModalOwnerGuard() {
  QWidget* window = m_window;
  if (!window) return;
  window->setEnabled(true);
  // Disabling took the focus from the control that had it; it returns there,
  // as a Windows dialog gives it back to the control it last had.
  QWidget* focus = m_focus;
  if (!CanTakeFocus(focus, window)) focus = FirstTabStop(window);
  if (focus) focus->setFocus(Qt::OtherFocusReason);
  // A disabled window cannot be activated, so the modal window's close left
  // none active (or the platform has not yet told that the hidden modal window
  // lost the activation); the owner takes over, as on Windows. A window the
  // user went to meanwhile keeps the activation.
  QWidget* active = QApplication::activeWindow();
  if (window->isVisible() && (!active || active == m_modal || !active->isVisible()))
    window->activateWindow();
}

}  // namespace ordavik::ui::detail
