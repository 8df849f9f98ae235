// SPDX-License-Identifier: Apache-2.0
// Numbers of the program's resources: the dialog template, its controls, the
// string table and the icon. Every lookup asks by these numbers only.
#pragma once

// Dialog template.
#define IDD_MAIN 102

// Icon group (window icon, the picture in the dialog).
#define IDR_MAINFRAME 128

// Controls of IDD_MAIN.
#define IDC_TITLE 1000
#define IDC_WRITE_CERT 1001
#define IDC_PROVIDER_LIST 1002
#define IDC_PROVIDER_LABEL 1003
#define IDC_CONTAINER_LABEL 1004
#define IDC_CONTAINER_LIST 1005
#define IDC_CERT_LABEL 1006
#define IDC_CERT_PATH 1007
#define IDC_BROWSE 1008
#define IDC_APP_ICON 1009
#define IDC_REFRESH 1010
#define IDC_LAST_STATUS_LABEL 1011
#define IDC_LAST_STATUS 1012
#define IDC_STATUS_INFO_LABEL 1013
#define IDC_STATUS_INFO 1014

// String table.
#define IDS_EMPTY 101
#define IDS_ERROR_FORMAT 102
#define IDS_ERROR_DESCRIPTION_FORMAT 103
#define IDS_WARNING_FORMAT 104
#define IDS_TWO_KEY_PAIRS 105
#define IDS_SELECT_CONTAINER 106
#define IDS_OK 107
#define IDS_FAIL 108
#define IDS_CERT_BASE64_TEXT 109
