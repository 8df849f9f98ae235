// SPDX-License-Identifier: Apache-2.0
// Device contexts: what a colour handler sets and what a paint handler
// draws with.
#pragma once

#include <memory>

#include "platform/ui/ui_types.h"

class CWnd;

// A device context. During a colour request it only records the text colour
// the handler sets; during painting it draws on the window. Outside painting, drawing calls do
// nothing and return FALSE.
class CDC {
 public:
  CDC();
  virtual ~CDC();
  CDC(const CDC&) = delete;
  CDC& operator=(const CDC&) = delete;

  // Sets the text colour; returns the previous one (0 at first).
  COLORREF SetTextColor(COLORREF color);
  COLORREF GetTextColor() const { return m_textColor; }
  bool TextColorWasSet() const { return m_textColorSet; }
  // Draws the icon's large (32x32) image with its top-left corner at x, y.
  BOOL DrawIcon(int x, int y, HICON icon);
  // This context as a handle (for WM_ICONERASEBKGND); valid while it lives.
  HDC GetSafeHdc() { return reinterpret_cast<HDC>(this); }
  static CDC* FromHandle(HDC dc) { return reinterpret_cast<CDC*>(dc); }

 protected:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  COLORREF m_textColor = 0;
  bool m_textColorSet = false;
  friend class CWnd;
};

// The painting context of one WM_PAINT. Inside the window's paint (the
// OnPaint handler called by the layer) it paints on the window; elsewhere its
// drawing calls do nothing.
class CPaintDC : public CDC {
 public:
  explicit CPaintDC(CWnd* wnd);
  ~CPaintDC() override;
};
