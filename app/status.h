// SPDX-License-Identifier: Apache-2.0
// The status area of the main dialog and the warning boxes: the only ways the
// program shows an outcome.
//
// Status area states: start ("Unknown", black, description hidden), failure
// (string IDS_FAIL, red, label and description shown) and success (string
// IDS_OK, green, label and description hidden). ReportError leads to failure,
// ShowStatusOk to success; nothing leads back to start.
#pragma once

#include "platform/win32/win32.h"

class GOrdavik_Dlg;

// Shows the failure state with a two-line description: string IDS_ERROR_FORMAT
// with `operation` and `code` (upper-case hex, no leading zeros), then
// IDS_ERROR_DESCRIPTION_FORMAT with the message table's text for `code` in
// the user's language (the text keeps its trailing "\r\n"). When the table has
// no text for the code the second line still appears, with nothing after its
// frame. `operation` is the failed operation's fixed name; nothing is owned.
void ReportError(GOrdavik_Dlg& dlg, LPCWSTR operation, DWORD code);

// The same failure state and first line as ReportError, but the second line
// frames the string-table entry `descriptionId` (user's language) in place of
// the message table's text: for a failure whose cause the program knows better
// than the code's generic text says. A missing entry leaves the frame empty.
void ReportErrorDescribed(GOrdavik_Dlg& dlg, LPCWSTR operation, DWORD code, UINT descriptionId);

// The failure state: red word IDS_FAIL (kept as it was when the string is
// missing), `description` as the description, label and description shown,
// members pushed into the controls (the path field is rewritten from
// m_certPath). Used only by the failure reports, ReportError and
// ReportErrorDescribed.
void ShowStatusFail(GOrdavik_Dlg& dlg, LPCWSTR description);

// The success state: green word IDS_OK (kept as it was when the string is
// missing), label and description hidden, members pushed. The description
// text itself is left as it was.
void ShowStatusOk(GOrdavik_Dlg& dlg);

// Shows the string-table entry `textId` (at most 259 units of it) framed by
// IDS_WARNING_FORMAT in a message box with `flags` unchanged, owned by the main
// window, captioned with the application's title. Returns the answer (IDOK,
// IDYES, IDNO, ...) or 0 when no box could be shown.
int ShowWarning(UINT textId, UINT flags);
