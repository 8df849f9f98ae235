// SPDX-License-Identifier: Apache-2.0
// The crypt layer's DER reader (der.h) on the elements in data/der/, one row
// per file: headers and lengths, constructed elements, object identifiers and
// SubjectPublicKeyInfo. The files' bytes are listed in data/der/make-fixtures.sh.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/crypt/der.h"
#include "tests/platform/crypt/fixtures.h"

namespace ordavik::crypt_test {
namespace {

namespace detail = ordavik::crypt::detail;
using detail::Bytes;
using detail::DerHeaderResult;

// Turns the result into text so that a failed EXPECT_STREQ prints "Short" or "Malformed" instead
// of a bare number.
const char* Name(DerHeaderResult result) {
  switch (result) {
    case DerHeaderResult::Ok:
      return "Ok";
    case DerHeaderResult::Short:
      return "Short";
    case DerHeaderResult::Malformed:
      return "Malformed";
  }
  // Reached only by a value outside the three enumerators; the comparison then still gets a real
  // string, not a null pointer.
  return "?";
}

// A file that cannot be read has already failed the test inside ReadFixture and comes back empty,
// so each caller asserts on the bytes or the parsed element before using it.
Bytes Fixture(const char* name) { return ReadFixture(std::string("der/") + name); }

// Header and element are judged apart, because a header can read Ok while its content is cut
// short. Rows whose header is refused keep the defaults, which also expect no element.
struct HeaderRow {
  const char* fixture;
  DerHeaderResult header;
  std::size_t headerBytes = 0;  // with the two below, when the header is read
  std::size_t length = 0;
  bool element = false;  // whether ReadDerElement finds a whole element
};

// The header size is the tag byte, the first length byte and any further length bytes: a length
// given in 4 bytes makes 1 + 1 + 4 = 6. A length of 3 written with a 3-byte header is accepted
// too, although the short form would need only 2.
TEST(DerReader, ReadsHeadersInEveryLengthForm) {
  const HeaderRow rows[] = {
      {.fixture = "octet-short.der",
       .header = DerHeaderResult::Ok,
       .headerBytes = 2,
       .length = 3,
       .element = true},
      {.fixture = "octet-long-1.der",
       .header = DerHeaderResult::Ok,
       .headerBytes = 3,
       .length = 128,
       .element = true},
      {.fixture = "octet-long-2.der",
       .header = DerHeaderResult::Ok,
       .headerBytes = 4,
       .length = 256,
       .element = true},
      {.fixture = "octet-long-4.der",
       .header = DerHeaderResult::Ok,
       .headerBytes = 6,
       .length = 3,
       .element = true},
      {.fixture = "octet-not-shortest.der",
       .header = DerHeaderResult::Ok,
       .headerBytes = 3,
       .length = 3,
       .element = true},
      // The first element is read; what follows it is the caller's business.
      {.fixture = "octet-trailing.der",
       .header = DerHeaderResult::Ok,
       .headerBytes = 2,
       .length = 1,
       .element = true},
      {.fixture = "content-cut.der",
       .header = DerHeaderResult::Ok,
       .headerBytes = 2,
       .length = 5,
       .element = false},
      {.fixture = "indefinite.der", .header = DerHeaderResult::Malformed},
      {.fixture = "length-in-5-bytes.der", .header = DerHeaderResult::Malformed},
      {.fixture = "header-cut.der", .header = DerHeaderResult::Short},
      {.fixture = "one-byte.der", .header = DerHeaderResult::Short},
  };
  for (const HeaderRow& row : rows) {
    SCOPED_TRACE(row.fixture);
    const Bytes der = Fixture(row.fixture);
    ASSERT_FALSE(der.empty());
    detail::DerHeader header;
    const DerHeaderResult result = detail::ReadDerHeader(der.data(), der.size(), header);
    EXPECT_STREQ(Name(result), Name(row.header));
    // Called before the result is looked at, so that the refused headers are also shown to give no
    // element.
    const auto element = detail::ReadDerElement(der.data(), der.size());
    EXPECT_EQ(element.has_value(), row.element);
    if (result != DerHeaderResult::Ok) continue;
    EXPECT_EQ(header.tag, der[0]);
    EXPECT_EQ(header.headerBytes, row.headerBytes);
    EXPECT_EQ(header.length, row.length);
    // Content-cut.der gets this far: its header promises 5 bytes that are not all there, so there
    // is no element to dereference.
    if (!element) continue;
    EXPECT_EQ(element->tag, der[0]);
    // The content is a pointer into the caller's buffer, not a copy, so der has to outlive the
    // element.
    EXPECT_EQ(element->content, der.data() + row.headerBytes);
    EXPECT_EQ(element->contentBytes, row.length);
    EXPECT_EQ(element->totalBytes, row.headerBytes + row.length);
    // Compared with the first totalBytes bytes, not the whole file: octet-trailing.der has an
    // element of 2 + 1 = 3 bytes with more data after it.
    EXPECT_EQ(detail::WholeElement(*element),
              Bytes(der.begin(), der.begin() + static_cast<long>(element->totalBytes)));
  }
}

// A header is read from the bytes it is given and no further: a buffer cut
// anywhere inside the header reads as short. Each cut is a buffer of its own
// size, so that the sanitizer build sees any read past it.
TEST(DerReader, LooksAtNoByteBeyondTheBuffer) {
  // This fixture has the longest header in the table above, 6 bytes before 3 of content, which
  // gives the most places to cut.
  const Bytes der = Fixture("octet-long-4.der");
  ASSERT_EQ(der.size(), 9u);
  // Cuts of 0 to 5 bytes; with 6 the header would be complete and read Ok. At 0 the vector is
  // empty and its data() may be null, so the size must be checked before any byte.
  for (std::size_t available = 0; available < 6; ++available) {
    const Bytes cut(der.begin(), der.begin() + static_cast<long>(available));
    detail::DerHeader header;
    EXPECT_STREQ(Name(detail::ReadDerHeader(cut.data(), cut.size(), header)), "Short")
        << available << " bytes";
    EXPECT_FALSE(detail::ReadDerElement(cut.data(), cut.size())) << available << " bytes";
  }
}

// An empty list and nullopt differ: the first is a valid element without children, the second a
// refusal.
struct ChildrenRow {
  const char* fixture;
  std::optional<std::vector<std::uint8_t>> tags;  // the children's, nullopt: refused
};

TEST(DerReader, SplitsAConstructedElementIntoItsChildren) {
  const ChildrenRow rows[] = {
      {.fixture = "sequence-two.der", .tags = std::vector<std::uint8_t>{0x02, 0x02}},
      {.fixture = "sequence-empty.der", .tags = std::vector<std::uint8_t>{}},
      {.fixture = "sequence-overrun.der", .tags = std::nullopt},
  };
  for (const ChildrenRow& row : rows) {
    SCOPED_TRACE(row.fixture);
    const Bytes der = Fixture(row.fixture);
    const auto parent = detail::ReadDerElement(der.data(), der.size());
    // Holds for the overrun row as well: the parent itself is whole, so the refusal below has to
    // come from DerChildren.
    ASSERT_TRUE(parent);
    const auto children = detail::DerChildren(*parent);
    // Fatal on a mismatch, which makes it sound to dereference row.tags once children is known to
    // be set.
    ASSERT_EQ(children.has_value(), row.tags.has_value());
    if (!children) continue;
    std::vector<std::uint8_t> tags;
    for (const detail::DerElement& child : *children) tags.push_back(child.tag);
    EXPECT_EQ(tags, *row.tags);
  }
}

struct OidRow {
  const char* fixture;  // a whole OID element
  std::optional<std::string> text;
};

// The first two arcs share one number, so 2.999.3 starts with 2 * 40 + 999 = 1079. That exceeds 7
// bits and takes two bytes, 0x88 0x37, which a reader taking the first byte alone would get wrong.
TEST(DerReader, ReadsObjectIdentifiersAndWritesThemBack) {
  const OidRow rows[] = {
      {.fixture = "oid-rsa.der", .text = "1.2.840.113549.1.1.1"},
      {.fixture = "oid-gost-2012-256.der", .text = "1.2.643.7.1.1.1.1"},
      {.fixture = "oid-top-arc-2.der", .text = "2.999.3"},
      {.fixture = "oid-empty.der", .text = std::nullopt},
      {.fixture = "oid-leading-zero-group.der", .text = std::nullopt},
      {.fixture = "oid-unterminated.der", .text = std::nullopt},
      {.fixture = "oid-arc-over-64-bits.der", .text = std::nullopt},
  };
  for (const OidRow& row : rows) {
    SCOPED_TRACE(row.fixture);
    const Bytes der = Fixture(row.fixture);
    const auto element = detail::ReadDerElement(der.data(), der.size());
    // The malformed identifiers are still well-formed elements with the OID tag, so only OidToText
    // can be what refuses them.
    ASSERT_TRUE(element);
    ASSERT_EQ(element->tag, detail::kTagOid);
    const Bytes content(element->content, element->content + element->contentBytes);
    EXPECT_EQ(detail::OidToText(element->content, element->contentBytes), row.text);
    if (!row.text) continue;
    EXPECT_EQ(detail::OidFromText(row.text->c_str()), content);
    Bytes written;
    detail::AppendDerElement(written, detail::kTagOid, content);
    // Compares the header as well as the content, so the tag and length written must match the
    // file byte for byte.
    EXPECT_EQ(written, der);
  }
}

struct SpkiRow {
  const char* fixture;
  bool split = true;  // false: refused, the fields below unused
  const char* oid = "";
  Bytes parameters{};  // DER
  std::size_t keyBytes = 0;
  std::uint32_t unusedBits = 0;
};

// The P-256 key is 65 bytes: one byte for the point's form and two coordinates of 32. Its
// parameters are a whole element, header included; the Ed25519 rows have none, and expect an empty
// vector.
TEST(DerReader, SplitsSubjectPublicKeyInfo) {
  const SpkiRow rows[] = {
      {.fixture = "spki-ed25519.der", .oid = "1.3.101.112", .keyBytes = 32},
      // P-256 named by its curve OID; the key is an uncompressed point.
      {.fixture = "spki-ec-p256.der",
       .oid = "1.2.840.10045.2.1",
       .parameters = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07},
       .keyBytes = 65},
      {.fixture = "spki-unused-bits.der", .oid = "1.3.101.112", .keyBytes = 32, .unusedBits = 3},
      {.fixture = "spki-unused-bits-8.der", .split = false},
      {.fixture = "spki-trailing-byte.der", .split = false},
      {.fixture = "spki-key-not-bit-string.der", .split = false},
      {.fixture = "spki-three-fields.der", .split = false},
  };
  for (const SpkiRow& row : rows) {
    SCOPED_TRACE(row.fixture);
    const Bytes der = Fixture(row.fixture);
    ASSERT_FALSE(der.empty());
    const auto parts = detail::SplitPublicKeyInfo(der);
    ASSERT_EQ(parts.has_value(), row.split);
    if (!parts) continue;
    EXPECT_EQ(parts->oid, row.oid);
    EXPECT_EQ(parts->parameters, row.parameters);
    EXPECT_EQ(parts->keyBits.size(), row.keyBytes);
    // The bit string is the last field, so the key is the file's final keyBytes bytes; the
    // unused-bits count in front of it must not be part of keyBits.
    EXPECT_EQ(Bytes(der.end() - static_cast<long>(row.keyBytes), der.end()), parts->keyBits);
    // A bit string can leave 0 to 7 bits of its last byte unused, so 3 is reported beside the full
    // 32 bytes, while 8 is refused.
    EXPECT_EQ(parts->unusedBits, row.unusedBits);
    // The one builder gives the same bytes back.
    EXPECT_EQ(detail::BuildSpki(row.oid, parts->parameters.data(), parts->parameters.size(),
                                parts->keyBits.data(), parts->keyBits.size(), parts->unusedBits),
              der);
  }
}

}  // namespace
}  // namespace ordavik::crypt_test
