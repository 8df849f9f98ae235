// SPDX-License-Identifier: Apache-2.0
// CString: the UTF-16 string, its printf-style formatting and string-table
// loading.
#include <algorithm>
#include <string>

#include <QString>
#include <QtGlobal>

#include "platform/ui/afxwin.h"

namespace {

WCHAR FoldCase(WCHAR c) {
  // Simple folding: ASCII and the Cyrillic block, enough for the prefix and
  // sort comparisons of list boxes and CompareNoCase.
  if (c >= u'A' && c <= u'Z') return static_cast<WCHAR>(c + 32);
  if (c >= 0x0410 && c <= 0x042F) return static_cast<WCHAR>(c + 32);
  // These capitals have their small letters 80 above, not 32: U+0401 folds to U+0451.
  if (c >= 0x0400 && c <= 0x040F) return static_cast<WCHAR>(c + 80);
  return c;
}

int CompareFolded(const std::u16string& a, const std::u16string& b) {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    WCHAR x = FoldCase(a[i]);
    WCHAR y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // With equal beginnings the shorter string sorts first, so "ab" comes before "abc".
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// Digits are collected lowest first and then written backwards: 0x1A gives 'A', '1' and comes out
// as "1A". Eight places hold any 32-bit value, and the do-while makes zero print as "0".
void AppendHex(std::u16string& out, std::uint32_t value) {
  WCHAR digits[8];
  int n = 0;
  do {
    digits[n++] = u"0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out += digits[--n];
}

// Past the directive that starts at `p` (just after its '%'): flags, width,
// precision and size as printf spells them, then the conversion character.
const WCHAR* DirectiveEnd(const WCHAR* p) {
  while (*p && std::char_traits<char16_t>::find(u"-+ #0123456789.*lhwI", 20, *p)) ++p;
  // At the end of the text the terminator is not stepped over, so FormatV's loop still sees it and
  // stops.
  return *p ? p + 1 : p;
}

}  // namespace

CString::CString(const WCHAR* text) {
  if (text) m_text = text;
}

CString& CString::operator=(const WCHAR* text) {
  if (text)
    m_text = text;
  else
    m_text.clear();
  return *this;
}

CString& CString::operator+=(const CString& other) {
  m_text += other.m_text;
  return *this;
}

int CString::CompareNoCase(const WCHAR* other) const {
  return CompareFolded(m_text, other ? std::u16string(other) : std::u16string());
}

BOOL CString::LoadString(UINT id) {
  const WCHAR* text = AfxFindString(id);
  if (!text) return FALSE;
  m_text = text;
  return TRUE;
}

void CString::FormatV(const WCHAR* format, const FormatArg* args, std::size_t count) {
  // The result is built apart and moved in last, because the format or a text argument may point
  // into this string's own buffer.
  std::u16string out;
  std::size_t next = 0;
  auto take = [&]() -> const FormatArg* { return next < count ? &args[next++] : nullptr; };
  const WCHAR* p = format ? format : u"";
  while (*p) {
    if (*p != u'%') {
      out += *p++;
      continue;
    }
    const WCHAR* start = p++;
    if (*p == u'%') {
      out += u'%';
      ++p;
    } else if (*p == u's') {
      ++p;
      const FormatArg* a = take();
      // An argument of the wrong kind has already been taken here, so it writes nothing but still
      // counts as used.
      if (a && a->kind == FormatArg::Text) out += a->text ? a->text : u"(null)";
    } else if (*p == u'X') {
      ++p;
      const FormatArg* a = take();
      // The cast keeps the low 32 bits: -1 prints as FFFFFFFF.
      if (a && a->kind == FormatArg::Integer) AppendHex(out, static_cast<std::uint32_t>(a->value));
    } else {
      p = DirectiveEnd(p);
      // The copy runs from the percent sign, so "%5d" stays whole and a lone "%" at the end is
      // kept.
      out.append(start, p);
      qWarning("CString::Format: \"%s\" is not a directive the layer formats; copied as it stands",
               qUtf8Printable(QString::fromUtf16(start, p - start)));
    }
  }
  m_text = std::move(out);
}

int AfxLoadString(UINT id, WCHAR* buffer, UINT bufferMax) {
  if (!buffer || bufferMax == 0) return 0;
  const WCHAR* text = AfxFindString(id);
  if (!text) {
    buffer[0] = 0;
    return 0;
  }
  std::size_t len = std::char_traits<char16_t>::length(text);
  // The zero check above keeps this subtraction from wrapping. With bufferMax 4, "Hello" is cut to
  // "Hel" and 3 is returned.
  std::size_t n = std::min<std::size_t>(len, bufferMax - 1);
  std::copy(text, text + n, buffer);
  buffer[n] = 0;
  return static_cast<int>(n);
}
