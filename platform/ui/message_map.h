// SPDX-License-Identifier: Apache-2.0
// Message maps: how a window's or the application's messages find their
// handlers. A class declares its map with DECLARE_MESSAGE_MAP and defines it
// with BEGIN_MESSAGE_MAP ... END_MESSAGE_MAP; CCmdTarget searches it, then
// its base classes' maps.
#pragma once

#include "platform/ui/ui_types.h"

class CCmdTarget;
class CWnd;
class CDC;

// What a handler thunk receives: the message and its decoded parts.
struct AFX_MSG {
  UINT message = WM_NULL;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  UINT id = 0;          // WM_COMMAND: the command or control id
  UINT code = 0;        // WM_COMMAND: the notification code
  CDC* dc = nullptr;    // WM_CTLCOLOR, WM_ICONERASEBKGND
  CWnd* wnd = nullptr;  // WM_CTLCOLOR: the control asking (or the dialog)
  UINT ctlColor = 0;    // WM_CTLCOLOR: CTLCOLOR_*
  LRESULT result = 0;   // set by the handler
};

// One entry of a message map: a WM_COMMAND entry matches `message`, `code` and
// `id`; any other entry matches `message` alone. `thunk` calls the handler on
// the target (which is of the class that declared the map).
struct AFX_MSGMAP_ENTRY {
  UINT message;
  UINT code;
  UINT id;
  void (*thunk)(CCmdTarget* target, AFX_MSG& msg);
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*baseMap)();   // null for the root
  const AFX_MSGMAP_ENTRY* entries;  // ends with an entry whose thunk is null
};

#define DECLARE_MESSAGE_MAP()                   \
 protected:                                     \
  static const AFX_MSGMAP* GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                      \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                                 \
    using ThisClass = theClass;                                                     \
    using TheBaseClass = baseClass;                                                 \
    static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                    \
  { 0, 0, 0, nullptr }                                                       \
  }                                                                          \
  ;                                                                          \
  static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
  return &map;                                                               \
  }

#define ON_COMMAND(id, memberFxn)                 \
  {WM_COMMAND, BN_CLICKED, static_cast<UINT>(id), \
   [](CCmdTarget* t, AFX_MSG&) { (static_cast<ThisClass*>(t)->*(memberFxn))(); }},
#define ON_CONTROL(notifyCode, id, memberFxn)                        \
  {WM_COMMAND, static_cast<UINT>(notifyCode), static_cast<UINT>(id), \
   [](CCmdTarget* t, AFX_MSG&) { (static_cast<ThisClass*>(t)->*(memberFxn))(); }},
#define ON_BN_CLICKED(id, memberFxn) ON_CONTROL(BN_CLICKED, id, memberFxn)
#define ON_LBN_SELCHANGE(id, memberFxn) ON_CONTROL(LBN_SELCHANGE, id, memberFxn)
// Handler: void OnPaint().
#define ON_WM_PAINT() \
  {WM_PAINT, 0, 0, [](CCmdTarget* t, AFX_MSG&) { static_cast<ThisClass*>(t)->OnPaint(); }},
// Handler: HCURSOR OnQueryDragIcon().
#define ON_WM_QUERYDRAGICON()                                                             \
  {WM_QUERYDRAGICON, 0, 0, [](CCmdTarget* t, AFX_MSG& m) {                                \
     m.result = reinterpret_cast<LRESULT>(static_cast<ThisClass*>(t)->OnQueryDragIcon()); \
   }},
// Handler: void OnSysCommand(UINT nID, LPARAM lParam).
#define ON_WM_SYSCOMMAND()                                                                     \
  {WM_SYSCOMMAND, 0, 0, [](CCmdTarget* t, AFX_MSG& m) {                                        \
     static_cast<ThisClass*>(t)->OnSysCommand(static_cast<UINT>(m.wParam & 0xFFF0), m.lParam); \
   }},
// Handler: HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor).
#define ON_WM_CTLCOLOR()                                                   \
  {WM_CTLCOLOR, 0, 0, [](CCmdTarget* t, AFX_MSG& m) {                      \
     m.result = reinterpret_cast<LRESULT>(                                 \
         static_cast<ThisClass*>(t)->OnCtlColor(m.dc, m.wnd, m.ctlColor)); \
   }},

// ---- CCmdTarget ---------------------------------------------------------------------------

// Base of everything that has a message map. The map of a class is searched
// first, then its base class's map, up to CCmdTarget's (empty) map.
class CCmdTarget {
 public:
  CCmdTarget() = default;
  CCmdTarget(const CCmdTarget&) = delete;
  CCmdTarget& operator=(const CCmdTarget&) = delete;
  virtual ~CCmdTarget() = default;

  // Finds the first entry of this object's map chain that matches `msg` and
  // calls it; returns TRUE when one was found. Exceptions from the handler
  // pass through (the window layer catches them; see CWnd).
  BOOL DispatchToMap(AFX_MSG& msg);

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;

 private:
  // The map entry that would handle `msg`, or null.
  const AFX_MSGMAP_ENTRY* FindMapEntry(const AFX_MSG& msg) const;
};
