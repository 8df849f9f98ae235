// SPDX-License-Identifier: Apache-2.0
// Dialog template IDD_MAIN in English (1033) and Russian (1049): every
// control in template order (the Tab order), with its kind, style, rectangle
// in dialog units and text.
#include "platform/ui/afxwin.h"
#include "res/resource.h"
#include "res/resources_internal.h"
#include "res/version.h"

namespace {

using Control = AfxControlClass;

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr DWORD kIcon = kChild | SS_ICON;
constexpr DWORD kLabel = kChild | WS_GROUP | SS_LEFT;
constexpr DWORD kHiddenLabel = WS_CHILD | WS_GROUP | SS_LEFT;
constexpr DWORD kButton = kChild | WS_TABSTOP | BS_PUSHBUTTON;
constexpr DWORD kDefButton = kChild | WS_TABSTOP | BS_DEFPUSHBUTTON;
constexpr DWORD kList =
    kChild | WS_TABSTOP | WS_VSCROLL | WS_BORDER | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;
constexpr DWORD kSortedList = kList | LBS_SORT;
constexpr DWORD kEdit = kChild | WS_TABSTOP | WS_BORDER | ES_LEFT | ES_AUTOHSCROLL;

// A pop-up with a title bar and a modal frame, no system menu (so no close,
// minimise or maximise box), in the shell dialog font; a taskbar button of its
// own.
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | DS_MODALFRAME | WS_VISIBLE | DS_SHELLFONT;

const AFX_DLGITEM kEnglishItems[] = {
    {IDC_APP_ICON, Control::Static, kIcon, 7, 7, 20, 20, nullptr, IDR_MAINFRAME},
    {IDC_TITLE, Control::Static, kLabel, 114, 7, 105, 16,
     u"Ordavik Graphic Utility v 1.0\n" ORDAVIK_MAKER_NOTICE, 0},
    {IDC_REFRESH, Control::Button, kButton, 273, 7, 50, 16, u"Refresh", 0},
    {IDC_PROVIDER_LABEL, Control::Static, kLabel, 15, 32, 38, 8, u"Select CSP:", 0},
    {IDC_PROVIDER_LIST, Control::ListBox, kList, 7, 42, 316, 56, nullptr, 0},
    {IDC_CONTAINER_LABEL, Control::Static, kLabel, 15, 102, 55, 8, u"Select container:", 0},
    {IDC_CONTAINER_LIST, Control::ListBox, kSortedList, 7, 112, 316, 56, nullptr, 0},
    {IDC_CERT_LABEL, Control::Static, kLabel, 15, 172, 68, 8, u"Select certificate file:", 0},
    {IDC_CERT_PATH, Control::Edit, kEdit, 7, 182, 297, 14, nullptr, 0},
    {IDC_BROWSE, Control::Button, kButton, 308, 182, 15, 14, u"...", 0},
    {IDC_WRITE_CERT, Control::Button, kDefButton, 220, 208, 50, 16, u"Write Cert", 0},
    {IDOK, Control::Button, kButton, 273, 208, 50, 16, u"Exit", 0},
    {IDC_LAST_STATUS_LABEL, Control::Static, kLabel, 15, 197, 68, 16, u"Last Status:", 0},
    {IDC_LAST_STATUS, Control::Static, kLabel, 65, 197, 30, 16, nullptr, 0},
    {IDC_STATUS_INFO_LABEL, Control::Static, kHiddenLabel, 15, 206, 47, 14, u"Status info:", 0},
    {IDC_STATUS_INFO, Control::Static, kHiddenLabel, 65, 206, 149, 25, nullptr, 0},
};

const AFX_DLGITEM kRussianItems[] = {
    {IDC_APP_ICON, Control::Static, kIcon, 7, 7, 20, 20, nullptr, IDR_MAINFRAME},
    {IDC_TITLE, Control::Static, kLabel, 88, 7, 142, 16,
     u"Ordavik. Графическая утилита. v 1.0\n" ORDAVIK_MAKER_NOTICE, 0},
    {IDC_REFRESH, Control::Button, kButton, 275, 7, 50, 16, u"Обновить", 0},
    {IDC_PROVIDER_LABEL, Control::Static, kLabel, 15, 32, 102, 8, u"Выберите крипто-провайдер:", 0},
    {IDC_PROVIDER_LIST, Control::ListBox, kList, 7, 42, 318, 56, nullptr, 0},
    {IDC_CONTAINER_LABEL, Control::Static, kLabel, 15, 102, 111, 8, u"Выберите ключевой контейнер:",
     0},
    {IDC_CONTAINER_LIST, Control::ListBox, kSortedList, 7, 112, 318, 56, nullptr, 0},
    {IDC_CERT_LABEL, Control::Static, kLabel, 15, 172, 103, 8, u"Выберите файл сертификата:", 0},
    {IDC_CERT_PATH, Control::Edit, kEdit, 7, 182, 301, 14, nullptr, 0},
    {IDC_BROWSE, Control::Button, kButton, 310, 182, 15, 14, u"...", 0},
    {IDC_WRITE_CERT, Control::Button, kDefButton, 189, 210, 83, 16, u"Записать сертификат", 0},
    {IDOK, Control::Button, kButton, 275, 210, 50, 16, u"Выход", 0},
    {IDC_LAST_STATUS_LABEL, Control::Static, kLabel, 15, 197, 91, 16, u"Результат операции:", 0},
    {IDC_LAST_STATUS, Control::Static, kLabel, 122, 197, 30, 16, nullptr, 0},
    {IDC_STATUS_INFO_LABEL, Control::Static, kHiddenLabel, 15, 207, 47, 14, u"Информация:", 0},
    {IDC_STATUS_INFO, Control::Static, kHiddenLabel, 65, 207, 120, 25, nullptr, 0},
};

const AFX_DLGTEMPLATE kEnglish = {
    kDialogStyle,  WS_EX_APPWINDOW,         0, 0, 332, 233, u"Ordavik", u"MS Shell Dlg", 8,
    kEnglishItems, std::size(kEnglishItems)};
const AFX_DLGTEMPLATE kRussian = {
    kDialogStyle,  WS_EX_APPWINDOW,         0, 0, 332, 233, u"Ordavik", u"MS Shell Dlg", 8,
    kRussianItems, std::size(kRussianItems)};

}  // namespace

const AFX_DIALOG_RESOURCE kOrdavikDialogs[] = {
    {IDD_MAIN, LANG_ID_ENGLISH_US, &kEnglish},
    {IDD_MAIN, LANG_ID_RUSSIAN, &kRussian},
};
const std::size_t kOrdavikDialogCount = std::size(kOrdavikDialogs);
