// SPDX-License-Identifier: Apache-2.0
// The certificate file: its choice with the file chooser (GOrdavik_Dlg::OnBrowse,
// declared with the dialog class, implemented in cert_file.cpp) and its loading.
#pragma once

#include "platform/win32/win32.h"

class GOrdavik_Dlg;

// Units of the chooser's file-name buffer, terminator included: room for the
// longest path the file layer can open (and for the current path when it is
// longer still), so the chooser never starts with a cut name and a chosen path
// is never refused for its length.
inline constexpr DWORD kChooserNameUnits = 32768;

// Reads the whole file named by `path` (NUL-terminated UTF-16, used unaltered;
// the empty text is valid and fails at the open) into one zero-filled
// LocalAlloc block of exactly the file's size.
// The caller sets `*data` to null and `*size` to 0 before the call.
// Result true: `*data` holds the file's bytes (a block even for an empty file)
// and `*size` their count; the block belongs to the caller, which frees it with
// LocalFree. Result false: the failure was reported through ReportError as
// "CreateFile", "GetFileSize" or "ReadFile" with the code; no block is handed
// out and the file is closed. A block that cannot be allocated fails as
// "ReadFile" with ERROR_NOT_ENOUGH_MEMORY. A file above kMaxCertificateBytes
// fails as "GetFileSize" with ERROR_FILE_TOO_LARGE before anything is
// allocated or read. A path of any length is opened whole.
bool ReadCertFile(LPCWSTR path, GOrdavik_Dlg& dlg, BYTE** data, DWORD* size);

// Whether the `size` bytes at `data` are a certificate in text form rather
// than DER: they hold a certificate's PEM armour line ("-----BEGIN
// CERTIFICATE-----", "-----BEGIN X509 CERTIFICATE-----" or "-----BEGIN
// TRUSTED CERTIFICATE-----", anywhere, so text before the armour does not
// hide it; the armour of any other object, such as a private key, a
// certificate request or PKCS7, does not count), or the whole file is Base64
// text of an ASN.1 SEQUENCE (only Base64 letters, '=' padding at the end and
// white space; a multiple of four letters; the first one 'M', as every DER
// certificate's Base64 begins). Empty data is not. `data` may be null only
// when `size` is 0.
bool IsTextCertificate(const BYTE* data, DWORD size);
