// SPDX-License-Identifier: Apache-2.0
#include "keystore/cert_file.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "app/ordavik_dlg.h"
#include "app/status.h"

namespace {

DWORD TextUnits(LPCWSTR text) {
  DWORD units = 0;
  while (text[units] != 0) {
    ++units;
  }
  return units;
}

bool IsBase64Letter(BYTE c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool IsTextSpace(BYTE c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsBareBase64Sequence(std::string_view text) {
  std::size_t letters = 0;
  std::size_t padding = 0;
  char first = 0;
  for (const char ch : text) {
    const auto c = static_cast<BYTE>(ch);
    if (IsTextSpace(c)) {
      continue;
    }
    if (c == '=') {
      ++padding;
    } else if (IsBase64Letter(c) && padding == 0) {
      if (letters++ == 0) {
        first = ch;
      }
    } else {
      return false;
    }
  }
  return letters > 0 && padding <= 2 && (letters + padding) % 4 == 0 && first == 'M';
}

// Whether an armour line anywhere in `text` opens a certificate. Other PEM
// objects (a private key, a certificate request, a PKCS#7 bundle) are no
// certificate in another form: telling their owner to convert them to DER
// would only lead to a file the decoder refuses as damaged.
bool HasCertificateArmour(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kDashes = "-----";
  static constexpr std::string_view kLabels[] = {"CERTIFICATE", "X509 CERTIFICATE",
                                                 "TRUSTED CERTIFICATE"};
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    const std::string_view rest = text.substr(at + kBegin.size());
    for (const std::string_view label : kLabels) {
      if (rest.substr(0, label.size()) == label &&
          rest.substr(label.size(), kDashes.size()) == kDashes) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool IsTextCertificate(const BYTE* data, DWORD size) {
  if (size == 0) {
    return false;
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  return HasCertificateArmour(text) || IsBareBase64Sequence(text);
}

void GOrdavik_Dlg::OnBrowse() {
  CFileDialog chooser(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, nullptr,
                      this);

  // One entry, display text and pattern, each ending in a null; the literal's
  // own terminator closes the list.
  static constexpr WCHAR kFilter[] = u"*.cer\0*.cer\0";
  chooser.m_ofn.lpstrFilter = kFilter;
  chooser.m_ofn.lpstrDefExt = u"cer";

  // The buffer holds the current path whole and any path the system can
  // open, so neither the starting name nor the chosen one is ever cut.
  const DWORD units =
      std::max<DWORD>(kChooserNameUnits, static_cast<DWORD>(m_certPath.GetLength()) + 1);
  std::vector<WCHAR> name(units, 0);
  std::copy(m_certPath.str().begin(), m_certPath.str().end(), name.begin());
  chooser.m_ofn.lpstrFile = name.data();
  chooser.m_ofn.nMaxFile = units;

  if (chooser.DoModal() == IDOK) {
    m_certPath = name.data();
    UpdateData(FALSE);
  }
}

bool ReadCertFile(LPCWSTR path, GOrdavik_Dlg& dlg, BYTE** data, DWORD* size) {
  // The name buffer is sized to the path, so a long path is opened whole
  // rather than cut to a name that could be another file.
  const DWORD units = TextUnits(path);
  auto* name = static_cast<LPWSTR>(LocalAlloc(LMEM_ZEROINIT, (SIZE_T{units} + 1) * sizeof(WCHAR)));
  if (name == nullptr) {
    ReportError(dlg, u"CreateFile", GetLastError());
    return false;
  }
  std::memcpy(name, path, SIZE_T{units} * sizeof(WCHAR));

  HANDLE file =
      CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  const DWORD openCode = GetLastError();
  LocalFree(name);
  if (file == INVALID_HANDLE_VALUE) {
    ReportError(dlg, u"CreateFile", openCode);
    return false;
  }

  *size = GetFileSize(file, nullptr);
  if (*size == INVALID_FILE_SIZE) {
    const DWORD code = GetLastError();
    *size = 0;
    ReportError(dlg, u"GetFileSize", code);
    CloseHandle(file);
    return false;
  }

  *data = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, *size));
  if (*data == nullptr) {
    // Without a block there is nothing to read into: the load fails as a read.
    *size = 0;
    ReportError(dlg, u"ReadFile", ERROR_NOT_ENOUGH_MEMORY);
    CloseHandle(file);
    return false;
  }

  DWORD read = 0;
  if (!ReadFile(file, *data, *size, &read, nullptr)) {
    const DWORD code = GetLastError();
    ReportError(dlg, u"ReadFile", code);
    LocalFree(*data);
    *data = nullptr;
    CloseHandle(file);
    return false;
  }

  CloseHandle(file);
  return true;
}
