// SPDX-License-Identifier: Apache-2.0
#include "platform/crypt/der.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <climits>

namespace ordavik::crypt::detail {

// ---- reading ------------------------------------------------------------------------------

DerHeaderResult ReadDerHeader(const std::uint8_t* data, std::size_t available, DerHeader& out) {
  // Short means more bytes could still complete the header, while Malformed means none could;
  // DecodeCertificate reports the two differently.
  if (data == nullptr || available < 2) return DerHeaderResult::Short;
  out.tag = data[0];
  out.headerBytes = 2;
  out.length = data[1];
  // Below 0x80 the second byte is the length itself. Otherwise its low seven bits count the length
  // bytes that follow: 82 01 0A is two bytes, 0x010A, so length 266 and a header of 4.
  if ((out.length & 0x80) == 0) return DerHeaderResult::Ok;
  const std::size_t n = out.length & 0x7F;
  // A count of 0 is BER's indefinite length, which DER forbids. The limit of 4 keeps the value
  // within 32 bits, so the shifts below cannot overflow.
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
  // Compared by subtraction because adding the two lengths could wrap. The subtraction cannot,
  // since an Ok header lies wholly within size.
  if (h.length > size - h.headerBytes) return std::nullopt;
  DerElement e;
  e.tag = h.tag;
  e.content = data + h.headerBytes;
  e.contentBytes = h.length;
  e.totalBytes = h.headerBytes + h.length;
  return e;
}

// Children must fill the parent's content exactly; a last one cut short fails the whole list.
// Empty content gives an empty list, not nullopt. The elements point into the parent's bytes and
// are valid only as long as those are.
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
  // An element keeps no pointer to its tag, so the start is found by stepping back over the
  // header: totalBytes less contentBytes is its size.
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
      // Checked before the shift by 7, so an arc that does not fit 64 bits is refused instead of
      // losing its top bits.
      if (value > (UINT64_MAX >> 7)) return std::nullopt;
      const std::uint8_t b = content[pos++];
      value = (value << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (first) {
      // The first value packs two arcs as 40 times the first plus the second. 42 gives "1.2"; from
      // 80 up the first arc is 2, so 85 gives "2.5".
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
    // A leading zero is refused, so each arc has one spelling; a lone "0" passes.
    if (*p == '0' && p[1] >= '0' && p[1] <= '9') return std::nullopt;
    std::uint64_t value = 0;
    while (*p >= '0' && *p <= '9') {
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      // Tests that value * 10 + digit still fits before computing it.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++p;
    }
    arcs.push_back(value);
    if (*p == '\0') break;
    if (*p != '.') return std::nullopt;
    ++p;
  }
  // With a first arc of 0 or 1 the second must stay below 40, or the packed value would read back
  // as another OID: 1.40 would pack to 80, which is 2.0.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return std::nullopt;
  // Keeps arcs[0] * 40 + arcs[1] from overflowing, as the first arc adds at most 80.
  if (arcs[1] > UINT64_MAX - 80) return std::nullopt;
  Bytes out;
  auto encode = [&out](std::uint64_t value) {
    // Ten groups of 7 bits are enough for 64 bits. They are collected lowest first and written in
    // reverse, with the top bit set on all but the last: 113549 becomes 86 F7 0D.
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

// Writes the shortest form, as DER requires. 127 is the single byte 7F; 300 needs two bytes and
// becomes 82 01 2C.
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
  // With no content the pointer is left alone, so it may be null.
  if (contentBytes != 0) out.insert(out.end(), content, content + contentBytes);
}

// ---- SubjectPublicKeyInfo -----------------------------------------------------------------

namespace {

// The parameters element decoded for X509_PUBKEY_set0_param: its type, and
// its value handed over to the caller (null for a NULL element). False when
// the bytes are not exactly one DER element.
bool TakeParameters(const std::uint8_t* der, std::size_t size, int& type, void*& value) {
  type = V_ASN1_UNDEF;  // no parameters at all
  value = nullptr;
  if (size == 0) return true;
  if (size > static_cast<std::size_t>(LONG_MAX)) return false;
  const unsigned char* p = der;
  ASN1_TYPE* decoded = d2i_ASN1_TYPE(nullptr, &p, static_cast<long>(size));
  if (decoded == nullptr) return false;
  // A BOOLEAN keeps its value in the union itself rather than behind a pointer, so it could not be
  // handed over through value.ptr.
  if (p != der + size || decoded->type == V_ASN1_BOOLEAN || decoded->type == V_ASN1_EOC) {
    ASN1_TYPE_free(decoded);
    return false;
  }
  type = decoded->type;
  value = decoded->value.ptr;
  decoded->value.ptr = nullptr;  // now the caller's; ASN1_TYPE_free frees no empty value
  ASN1_TYPE_free(decoded);
  return true;
}

}  // namespace

std::optional<Bytes> BuildSpki(const char* oid, const std::uint8_t* parameters,
                               std::size_t parametersBytes, const std::uint8_t* key,
                               std::size_t keyBytes, unsigned unusedBits) {
  // unusedBits counts the padding bits in the last byte of a BIT STRING, so 7 is the most there
  // can be. The key length is passed to OpenSSL as an int.
  if (oid == nullptr || unusedBits > 7 || keyBytes > static_cast<std::size_t>(INT_MAX)) {
    return std::nullopt;
  }
  std::optional<Bytes> spki;
  // Numeric form only (the 1), so that a name never stands for an OID; an
  // OID OpenSSL has no entry for is made on the spot.
  ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
  int type = V_ASN1_UNDEF;
  void* value = nullptr;
  unsigned char* bits = nullptr;
  X509_PUBKEY* pub = X509_PUBKEY_new_ex(OpenSslContext(), nullptr);
  // OidFromText keeps the layer's one rule of what a dotted OID is (OpenSSL
  // also takes leading zeros and the like).
  if (object != nullptr && pub != nullptr && OidFromText(oid) &&
      TakeParameters(parameters, parametersBytes, type, value) &&
      (keyBytes == 0 ||
       (bits = static_cast<unsigned char*>(OPENSSL_memdup(key, keyBytes))) != nullptr)) {
    // set0 owns the object, parameters and key bits once it succeeds; on
    // failure they are still ours, freed below.
    if (X509_PUBKEY_set0_param(pub, object, type, value, bits, static_cast<int>(keyBytes)) == 1) {
      // Ownership has passed to pub, so these are cleared to keep the cleanup below from freeing
      // them a second time.
      object = nullptr;
      value = nullptr;
      bits = nullptr;
      unsigned char* der = nullptr;
      const int len = i2d_X509_PUBKEY(pub, &der);
      if (len > 0) {
        spki = Bytes(der, der + len);
        // set0_param writes whole bytes (no unused bits); the BIT STRING
        // is the last element, its unused-bits octet just before the key.
        (*spki)[spki->size() - keyBytes - 1] = static_cast<std::uint8_t>(unusedBits);
      }
      OPENSSL_free(der);
    }
  }
  // Still set only if the hand-over did not happen. The value may be of any ASN.1 type, so it is
  // wrapped in an ASN1_TYPE again, whose free function picks the right way to release it.
  if (value != nullptr) {
    ASN1_TYPE* orphan = ASN1_TYPE_new();
    if (orphan != nullptr) ASN1_TYPE_set(orphan, type, value);
    ASN1_TYPE_free(orphan);
  }
  OPENSSL_free(bits);
  ASN1_OBJECT_free(object);
  X509_PUBKEY_free(pub);
  ERR_clear_error();
  return spki;
}

std::optional<PublicKeyInfoParts> SplitPublicKeyInfo(const std::uint8_t* data, std::size_t size) {
  const auto outer = ReadDerElement(data, size);
  if (!outer || outer->tag != kTagSequence || outer->totalBytes != size) return std::nullopt;
  const auto fields = DerChildren(*outer);
  // An algorithm and a key, nothing more: a third field makes the structure unreadable here.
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
  // Everything after the OID is kept as raw DER, tag included, and is empty when there are no
  // parameters. CurveName and the byte comparison in SamePublicKey work on this form.
  parts.parameters.assign(algorithm.content + oid->totalBytes,
                          algorithm.content + algorithm.contentBytes);
  // The first content byte of a BIT STRING is its count of unused bits, not key data. It was
  // checked above to exist and to be at most 7.
  parts.unusedBits = key.content[0];
  parts.keyBits.assign(key.content + 1, key.content + key.contentBytes);
  return parts;
}

// ---- OpenSSL ------------------------------------------------------------------------------

void OpenSslFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
void OpenSslFree::operator()(X509* cert) const { X509_free(cert); }

OSSL_LIB_CTX* OpenSslContext() {
  // Made once, on first use, and kept for the life of the process; C++ makes this initialisation
  // safe between threads. A null result is kept too, and OpenSSL takes a null context as its
  // default one.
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
  // Trailing bytes after the key make it no key, the same exactness ParseCertificate asks of
  // certificates.
  if (key && p != spki.data() + spki.size()) key.reset();
  ERR_clear_error();
  return key;
}

}  // namespace ordavik::crypt::detail
