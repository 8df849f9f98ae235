// SPDX-License-Identifier: Apache-2.0
// CString, the UTF-16 string the program's texts live in: string-table
// loading and the printf-style formatting of the program's own formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/ui/ui_types.h"

// A UTF-16 string. Converts implicitly to LPCWSTR (valid while the string is
// neither changed nor destroyed).
class CString {
 public:
  CString() = default;
  CString(const WCHAR* text);  // null gives the empty string
  CString(std::u16string text) : m_text(std::move(text)) {}

  operator const WCHAR*() const { return m_text.c_str(); }
  const WCHAR* GetString() const { return m_text.c_str(); }
  const std::u16string& str() const { return m_text; }
  int GetLength() const { return static_cast<int>(m_text.size()); }
  bool IsEmpty() const { return m_text.empty(); }
  void Empty() { m_text.clear(); }

  CString& operator=(const WCHAR* text);
  CString& operator+=(const CString& other);
  friend bool operator==(const CString& a, const CString& b) { return a.m_text == b.m_text; }
  // Case-insensitive comparison (simple case folding of each unit): <0, 0, >0.
  int CompareNoCase(const WCHAR* other) const;

  // Replaces the text with the string-table entry `id` in the user's language
  // and returns TRUE; when no module has the entry, returns FALSE and leaves
  // the text unchanged.
  BOOL LoadString(UINT id);

  // printf-style formatting into this string, for the program's own format
  // strings; it knows their directives and nothing more:
  //   %s  a text argument (CString or const WCHAR*); a null pointer writes
  //       "(null)";
  //   %X  an integer argument of any type, as upper-case hexadecimal of its
  //       low 32 bits (a negative value is taken as its 32-bit pattern, so a
  //       code held in a signed type prints as the DWORD it is);
  //   %%  a percent sign.
  // Each %s and %X uses up the next argument; an argument of the other kind,
  // or none left, writes nothing for it. Any other directive (another
  // conversion, a flag, width, precision or size) is refused: it is copied
  // into the result as it stands, uses up no argument, and a Qt warning
  // names it. A format the layer cannot honour thus shows itself in the text
  // and in the log instead of printing something plausible and wrong, and
  // never stops the program over a string. Any other argument type (a
  // std::u16string, a bool, a pointer to something else) does not compile.
  template <class... Args>
  void Format(const WCHAR* format, const Args&... args) {
    FormatArg list[] = {FormatArg(args)..., FormatArg()};
    FormatV(format, list, sizeof...(Args));
  }
  // Formats with the string-table entry `formatId` as the format (the empty
  // format when it is missing).
  template <class... Args>
  void Format(UINT formatId, const Args&... args) {
    CString fmt;
    fmt.LoadString(formatId);
    Format(fmt.GetString(), args...);
  }

  // One formatting argument, converted from the caller's type. Public only so
  // that Format can build the list; not for other use.
  struct FormatArg {
    enum Kind { None, Text, Integer } kind = None;
    const WCHAR* text = nullptr;
    std::uint64_t value = 0;  // an integer's bits, sign-extended
    FormatArg() = default;
    FormatArg(const CString& v) : kind(Text), text(v.GetString()) {}
    FormatArg(const WCHAR* v) : kind(Text), text(v) {}
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    FormatArg(T v) : kind(Integer), value(static_cast<std::uint64_t>(v)) {}
  };

 private:
  void FormatV(const WCHAR* format, const FormatArg* args, std::size_t count);
  std::u16string m_text;
};

// Copies the string-table entry `id` (user's language) into `buffer` of
// `bufferMax` units: at most bufferMax-1 units and a terminating zero. Returns
// the units copied without the terminator; 0 (and buffer[0] = 0 when
// bufferMax > 0) when the entry is missing.
int AfxLoadString(UINT id, WCHAR* buffer, UINT bufferMax = 256);
