// SPDX-License-Identifier: Apache-2.0
// The window toolkit the program is written against: an application object, a
// modal dialog built from a template with data exchange and a message map,
// list-box and static wrappers, message boxes, the file-open chooser, the wait
// cursor, painting contexts and a UTF-16 string class. Inside it is Qt 6
// Widgets; no Qt type appears in this header except the forward-declared
// QWidget that tests reach through GetSafeQWidget.
//
// Threading: everything here belongs to the one UI thread that created the
// QApplication. Nothing is thread-safe.
//
// Start-up: the program defines one global object of a CWinApp subclass; its
// constructor makes it the application. main() registers the program's
// resources and returns AfxWinMain(argc, argv), which creates the QApplication,
// calls InitInstance and, only when that returns TRUE, runs the event loop.
//
// The program includes this header alone; each part lives in a header of its
// own, where its contract is written.
#pragma once

#include "platform/ui/app.h"
#include "platform/ui/controls.h"
#include "platform/ui/cstring.h"
#include "platform/ui/dc.h"
#include "platform/ui/dialog.h"
#include "platform/ui/file_dialog.h"
#include "platform/ui/message_box.h"
#include "platform/ui/message_map.h"
#include "platform/ui/resource_format.h"
#include "platform/ui/ui_types.h"
#include "platform/ui/wnd.h"
