// CString: the UTF-16 string, its printf-style formatting and string-table
// loading.
#include <algorithm>
#include <cstring>

#include "platform/ui/afxwin.h"

namespace {

WCHAR FoldCase(WCHAR c) {
  // Simple folding: ASCII and the Cyrillic block, enough for the prefix and
  // sort comparisons of list boxes and CompareNoCase.
  if (c >= u'A' && c <= u'Z') return static_cast<WCHAR>(c + 32);
  if (c >= 0x0410 && c <= 0x042F) return static_cast<WCHAR>(c + 32);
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
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void AppendNumber(std::u16string& out, std::uint64_t value, bool negative, int base, bool upper,
                  bool leftAlign, bool zeroPad, int width, int precision) {
  std::u16string digits;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (!(precision == 0 && value == 0)) {
    do {
      digits.insert(digits.begin(), static_cast<WCHAR>(set[value % static_cast<unsigned>(base)]));
      value /= static_cast<unsigned>(base);
    } while (value != 0);
  }
  while (precision > 0 && static_cast<int>(digits.size()) < precision) digits.insert(0, 1, u'0');
  std::u16string sign = negative ? u"-" : u"";
  int len = static_cast<int>(digits.size() + sign.size());
  if (len < width) {
    auto pad = static_cast<std::size_t>(width - len);
    if (leftAlign) {
      out += sign + digits + std::u16string(pad, u' ');
      return;
    }
    if (zeroPad && precision < 0) {
      out += sign + std::u16string(pad, u'0') + digits;
      return;
    }
    out += std::u16string(pad, u' ');
  }
  out += sign + digits;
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
  std::u16string out;
  std::size_t next = 0;
  auto take = [&]() -> const FormatArg* { return next < count ? &args[next++] : nullptr; };
  auto takeInt = [&](int fallback) {
    const FormatArg* a = take();
    if (!a) return fallback;
    if (a->kind == FormatArg::Signed) return static_cast<int>(a->s);
    if (a->kind == FormatArg::Unsigned) return static_cast<int>(a->u);
    return fallback;
  };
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
      continue;
    }
    bool leftAlign = false, zeroPad = false;
    for (;; ++p) {
      if (*p == u'-')
        leftAlign = true;
      else if (*p == u'0')
        zeroPad = true;
      else if (*p == u'+' || *p == u' ' || *p == u'#')
        continue;
      else
        break;
    }
    int width = 0;
    if (*p == u'*') {
      width = takeInt(0);
      ++p;
    } else {
      while (*p >= u'0' && *p <= u'9') width = width * 10 + (*p++ - u'0');
    }
    int precision = -1;
    if (*p == u'.') {
      ++p;
      precision = 0;
      if (*p == u'*') {
        precision = takeInt(0);
        ++p;
      } else {
        while (*p >= u'0' && *p <= u'9') precision = precision * 10 + (*p++ - u'0');
      }
    }
    int size = 32;
    if (p[0] == u'l' && p[1] == u'l') {
      size = 64;
      p += 2;
    } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
      size = 64;
      p += 3;
    } else if (*p == u'l' || *p == u'h' || *p == u'w') {
      ++p;
    }
    WCHAR conv = *p;
    if (conv == 0) {
      out.append(start);
      break;
    }
    ++p;
    switch (conv) {
      case u's':
      case u'S': {
        const FormatArg* a = take();
        if (!a || a->kind != FormatArg::Text) break;
        std::u16string text = a->text ? std::u16string(a->text) : std::u16string(u"(null)");
        if (precision >= 0 && static_cast<std::size_t>(precision) < text.size())
          text.resize(static_cast<std::size_t>(precision));
        auto pad = width > static_cast<int>(text.size())
                       ? static_cast<std::size_t>(width) - text.size()
                       : std::size_t{0};
        if (leftAlign)
          out += text + std::u16string(pad, u' ');
        else
          out += std::u16string(pad, u' ') + text;
        break;
      }
      case u'c': {
        const FormatArg* a = take();
        if (a && a->kind != FormatArg::Text && a->kind != FormatArg::None)
          out += static_cast<WCHAR>(a->kind == FormatArg::Signed ? static_cast<std::uint64_t>(a->s)
                                                                 : a->u);
        break;
      }
      case u'd':
      case u'i': {
        const FormatArg* a = take();
        if (!a || (a->kind != FormatArg::Signed && a->kind != FormatArg::Unsigned)) break;
        std::int64_t v =
            size == 64
                ? (a->kind == FormatArg::Signed ? a->s : static_cast<std::int64_t>(a->u))
                : static_cast<std::int32_t>(static_cast<std::uint32_t>(
                      a->kind == FormatArg::Signed ? static_cast<std::uint64_t>(a->s) : a->u));
        bool neg = v < 0;
        std::uint64_t mag =
            neg ? static_cast<std::uint64_t>(-(v + 1)) + 1 : static_cast<std::uint64_t>(v);
        AppendNumber(out, mag, neg, 10, false, leftAlign, zeroPad, width, precision);
        break;
      }
      case u'u':
      case u'x':
      case u'X':
      case u'o': {
        const FormatArg* a = take();
        if (!a || (a->kind != FormatArg::Signed && a->kind != FormatArg::Unsigned)) break;
        std::uint64_t v = a->kind == FormatArg::Signed ? static_cast<std::uint64_t>(a->s) : a->u;
        if (size != 64) v &= 0xFFFFFFFFu;
        int base = conv == u'u' ? 10 : conv == u'o' ? 8 : 16;
        AppendNumber(out, v, false, base, conv == u'X', leftAlign, zeroPad, width, precision);
        break;
      }
      default:
        out.append(start, p);
        break;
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
  std::size_t n = std::min<std::size_t>(len, bufferMax - 1);
  std::copy(text, text + n, buffer);
  buffer[n] = 0;
  return static_cast<int>(n);
}
