// SPDX-License-Identifier: Apache-2.0
// CDC and CPaintDC: the colour a handler sets during a colour request, and the
// painter of one paint.
#include "platform/ui/window_internal.h"

CDC::CDC() : m_impl(std::make_unique<Impl>()) {}
CDC::~CDC() = default;

COLORREF CDC::SetTextColor(COLORREF color) {
  COLORREF old = m_textColor;
  m_textColor = color;
  m_textColorSet = true;
  return old;
}

BOOL CDC::DrawIcon(int x, int y, HICON icon) {
  if (!m_impl->painter || !icon || icon->images.isEmpty()) return FALSE;
  m_impl->painter->drawImage(QPoint(x, y), icon->images.first());
  return TRUE;
}

CPaintDC::CPaintDC(CWnd* wnd) {
  if (wnd && wnd->GetSafeQWidget() && AfxWindowAccess::InPaint(*wnd)) {
    m_impl->widget = wnd->GetSafeQWidget();
    m_impl->own = std::make_unique<QPainter>(m_impl->widget);
    m_impl->painter = m_impl->own.get();
    // The client area starts below a title bar the window draws itself.
    m_impl->painter->translate(0, ordavik::ui::detail::TitleStripHeight(m_impl->widget));
  }
}

CPaintDC::~CPaintDC() {
  if (m_impl->own) m_impl->own->end();
}
