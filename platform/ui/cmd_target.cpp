// SPDX-License-Identifier: Apache-2.0
// CCmdTarget: the message-map chain every window and the application search.
#include "platform/ui/afxwin.h"

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, nullptr}};
  // The null base ends the search here, and the null thunk makes the list empty.
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

const AFX_MSGMAP_ENTRY* CCmdTarget::FindMapEntry(const AFX_MSG& msg) const {
  // The virtual call starts at the most derived map, so its entry wins over a base's.
  for (const AFX_MSGMAP* map = GetMessageMap(); map;
       map = map->baseMap ? map->baseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->entries; e->thunk; ++e) {
      if (e->message != msg.message) continue;
      // Only WM_COMMAND also compares code and id; other messages match on number alone.
      if (msg.message == WM_COMMAND && (e->code != msg.code || e->id != msg.id)) continue;
      return e;
    }
  }
  return nullptr;
}

BOOL CCmdTarget::DispatchToMap(AFX_MSG& msg) {
  const AFX_MSGMAP_ENTRY* e = FindMapEntry(msg);
  if (!e) return FALSE;
  e->thunk(this, msg);
  // TRUE means an entry ran, whatever its handler left in `msg`.
  return TRUE;
}
