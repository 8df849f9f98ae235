// SPDX-License-Identifier: Apache-2.0
#include "app/status.h"

#include "app/ordavik_dlg.h"

namespace {

// Units of the buffer a warning text is loaded into, terminator included.
constexpr UINT kWarningTextUnits = 260;

// The two-line failure report: operation and code, then `text` framed.
void ShowReport(GOrdavik_Dlg& dlg, LPCWSTR operation, DWORD code, LPCWSTR text) {
  CString description;
  description.Format(IDS_ERROR_FORMAT, operation, code);

  CString secondLine;
  secondLine.Format(IDS_ERROR_DESCRIPTION_FORMAT, text);

  description += secondLine;
  ShowStatusFail(dlg, description);
}

// Shows or hides the description with its label, then pushes the members
// into the controls: the last step of both outcome states.
void ShowDescription(GOrdavik_Dlg& dlg, int showCommand) {
  dlg.m_statusInfoLabel.ShowWindow(showCommand);
  if (CWnd* info = dlg.GetDlgItem(IDC_STATUS_INFO); info != nullptr) {
    info->ShowWindow(showCommand);
  }

  dlg.UpdateData(FALSE);
}

}  // namespace

void ReportError(GOrdavik_Dlg& dlg, LPCWSTR operation, DWORD code) {
  LPWSTR systemText = nullptr;
  FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                 LANG_USER_DEFAULT, reinterpret_cast<LPWSTR>(&systemText), 0, nullptr);

  // A code the message table does not know leaves the frame with nothing in
  // it rather than a text of ours that could be taken for the system's.
  ShowReport(dlg, operation, code, systemText != nullptr ? systemText : u"");

  LocalFree(systemText);
}

void ReportErrorDescribed(GOrdavik_Dlg& dlg, LPCWSTR operation, DWORD code, UINT descriptionId) {
  CString text;
  text.LoadString(descriptionId);
  ShowReport(dlg, operation, code, text);
}

void ShowStatusFail(GOrdavik_Dlg& dlg, LPCWSTR description) {
  dlg.m_statusColor = kStatusRed;
  dlg.m_statusInfo = description;
  dlg.m_lastStatus.LoadString(IDS_FAIL);
  ShowDescription(dlg, SW_SHOW);
}

void ShowStatusOk(GOrdavik_Dlg& dlg) {
  dlg.m_statusColor = kStatusGreen;
  dlg.m_lastStatus.LoadString(IDS_OK);
  ShowDescription(dlg, SW_HIDE);
}

int ShowWarning(UINT textId, UINT flags) {
  WCHAR text[kWarningTextUnits] = {};
  AfxLoadString(textId, text, kWarningTextUnits);

  CString message;
  message.Format(IDS_WARNING_FORMAT, static_cast<const WCHAR*>(text));

  return AfxMessageBox(message, flags, 0);
}
