#include "platform/crypt/der.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <climits>

namespace ordavik::crypt::detail {

// ---- reading ------------------------------------------------------------------------------

DerHeaderResult ReadDerHeader(const std::uint8_t* data, std::size_t available, DerHeader& out) {
  if (data == nullptr || available < 2) return DerHeaderResult::Short;
  out.tag = data[0];
  out.headerBytes = 2;
  out.length = data[1];
  if ((out.length & 0x80) == 0) return DerHeaderResult::Ok;
  const std::size_t n = out.length & 0x7F;
  if (n == 0 || n > 4) return DerHeaderResult::Malformed;
  if (available < 2 + n) return DerHeaderResult::Short;
  out.length = 0;
  for (std::size_t i = 0; i < n; ++i) out.length = (out.length << 8) | data[2 + i];
  out.headerBytes += n;
  return DerHeaderResult::Ok;
}

std::optional<DerElement> ReadDerElement(const std::uint8_t* data, std::size_t size) {
  DerHeader h;
  if (ReadDerHeader(data, size, h) != DerHeaderResult::Ok) return std::nullopt;
  if (h.length > size - h.headerBytes) return std::nullopt;
  DerElement e;
  e.tag = h.tag;
  e.content = data + h.headerBytes;
  e.contentBytes = h.length;
  e.totalBytes = h.headerBytes + h.length;
  return e;
}

std::optional<std::vector<DerElement>> DerChildren(const DerElement& parent) {
  std::vector<DerElement> children;
  std::size_t pos = 0;
  while (pos < parent.contentBytes) {
    auto child = ReadDerElement(parent.content + pos, parent.contentBytes - pos);
    if (!child) return std::nullopt;
    children.push_back(*child);
    pos += child->totalBytes;
  }
  return children;
}

Bytes WholeElement(const DerElement& e) {
  const std::uint8_t* start = e.content - (e.totalBytes - e.contentBytes);
  return Bytes(start, start + e.totalBytes);
}

std::optional<std::string> OidToText(const std::uint8_t* content, std::size_t size) {
  if (size == 0) return std::nullopt;
  std::string text;
  std::size_t pos = 0;
  bool first = true;
  while (pos < size) {
    if (content[pos] == 0x80) return std::nullopt;  // leading zero group
    std::uint64_t value = 0;
    for (;;) {
      if (pos >= size) return std::nullopt;
      if (value > (UINT64_MAX >> 7)) return std::nullopt;
      const std::uint8_t b = content[pos++];
      value = (value << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (first) {
      const std::uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      text = std::to_string(top) + "." + std::to_string(value - top * 40);
      first = false;
    } else {
      text += "." + std::to_string(value);
    }
  }
  return text;
}

// ---- writing ------------------------------------------------------------------------------

std::optional<Bytes> OidFromText(const char* text) {
  if (text == nullptr) return std::nullopt;
  std::vector<std::uint64_t> arcs;
  const char* p = text;
  for (;;) {
    if (*p < '0' || *p > '9') return std::nullopt;
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return std::nullopt;
    std::uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++p;
    }
    arcs.push_back(value);
    if (*p == '\0') break;
    if (*p != '.') return std::nullopt;
    ++p;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return std::nullopt;
  if (arcs[1] > UINT64_MAX - 80) return std::nullopt;
  Bytes out;
  auto encode = [&out](std::uint64_t value) {
    std::uint8_t groups[10];
    int n = 0;
    do {
      groups[n++] = static_cast<std::uint8_t>(value & 0x7F);
      value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(static_cast<std::uint8_t>(groups[--n] | 0x80));
    out.push_back(groups[0]);
  };
  encode(arcs[0] * 40 + arcs[1]);
  for (std::size_t i = 2; i < arcs.size(); ++i) encode(arcs[i]);
  return out;
}

void AppendDerLength(Bytes& out, std::size_t length) {
  if (length < 0x80) {
    out.push_back(static_cast<std::uint8_t>(length));
    return;
  }
  std::uint8_t bytes[sizeof(std::size_t)];
  int n = 0;
  while (length != 0) {
    bytes[n++] = static_cast<std::uint8_t>(length & 0xFF);
    length >>= 8;
  }
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
  while (n > 0) out.push_back(bytes[--n]);
}

void AppendDerElement(Bytes& out, std::uint8_t tag, const std::uint8_t* content,
                      std::size_t contentBytes) {
  out.push_back(tag);
  AppendDerLength(out, contentBytes);
  if (contentBytes != 0) out.insert(out.end(), content, content + contentBytes);
}

// ---- SubjectPublicKeyInfo -----------------------------------------------------------------

Bytes BuildSpki(const Bytes& algorithm, const std::uint8_t* key, std::size_t keyBytes) {
  Bytes bits{0};
  bits.insert(bits.end(), key, key + keyBytes);
  Bytes body;
  AppendDerElement(body, kTagSequence, algorithm);
  AppendDerElement(body, kTagBitString, bits);
  Bytes out;
  AppendDerElement(out, kTagSequence, body);
  return out;
}

std::optional<PublicKeyInfoParts> SplitPublicKeyInfo(const std::uint8_t* data, std::size_t size) {
  const auto outer = ReadDerElement(data, size);
  if (!outer || outer->tag != kTagSequence || outer->totalBytes != size) return std::nullopt;
  const auto fields = DerChildren(*outer);
  if (!fields || fields->size() != 2) return std::nullopt;
  const DerElement& algorithm = (*fields)[0];
  const DerElement& key = (*fields)[1];
  if (algorithm.tag != kTagSequence || key.tag != kTagBitString || key.contentBytes < 1 ||
      key.content[0] > 7) {
    return std::nullopt;
  }
  const auto oid = ReadDerElement(algorithm.content, algorithm.contentBytes);
  if (!oid || oid->tag != kTagOid) return std::nullopt;
  auto text = OidToText(oid->content, oid->contentBytes);
  if (!text) return std::nullopt;
  PublicKeyInfoParts parts;
  parts.oid = std::move(*text);
  parts.parameters.assign(algorithm.content + oid->totalBytes,
                          algorithm.content + algorithm.contentBytes);
  parts.unusedBits = key.content[0];
  parts.keyBits.assign(key.content + 1, key.content + key.contentBytes);
  return parts;
}

// ---- OpenSSL ------------------------------------------------------------------------------

void OpenSslFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void OpenSslFree::operator()(X509* cert) const { X509_free(cert); }

OSSL_LIB_CTX* OpenSslContext() {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
    if (made != nullptr && OSSL_PROVIDER_load(made, "default") == nullptr) {
      // Without its default provider the context decodes nothing; the
      // process-wide one is still better than none.
      OSSL_LIB_CTX_free(made);
      made = nullptr;
    }
    ERR_clear_error();
    return made;
  }();
  return context;
}

PkeyPtr DecodePublicKey(const Bytes& spki) {
  if (spki.empty() || spki.size() > static_cast<std::size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = spki.data();
  PkeyPtr key(
      d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(spki.size()), OpenSslContext(), nullptr));
  if (key && p != spki.data() + spki.size()) key.reset();
  ERR_clear_error();
  return key;
}

}  // namespace ordavik::crypt::detail
