// SPDX-License-Identifier: Apache-2.0
// The crypt layer's attribute list (attributes.h): what a template it hands
// out holds, and what it reads back of a module's answer, by attribute type.
// The module's side of a call is played by writing the template as
// C_GetAttributeValue does: a length per entry, the bytes into its buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/crypt/attributes.h"

namespace ordavik::crypt_test {
namespace {

namespace detail = ordavik::crypt::detail;
using detail::Attributes;
using detail::Bytes;

// Answers `type` of `list` as a module would: `length`, and `bytes` copied
// into the buffer when the length fits it.
void Answer(Attributes& list, CK_ATTRIBUTE_TYPE type, CK_ULONG length, const Bytes& bytes = {}) {
  for (CK_ULONG i = 0; i < list.count(); ++i) {
    CK_ATTRIBUTE& a = list.data()[i];
    if (a.type != type) continue;
    if (length != CK_UNAVAILABLE_INFORMATION && length <= a.ulValueLen && !bytes.empty()) {
      std::memcpy(a.pValue, bytes.data(), bytes.size());
    }
    a.ulValueLen = length;
  }
}

struct ReadRow {
  const char* name;
  CK_ULONG length;  // what the module answers for a 4-byte CKA_ID buffer
  Bytes bytes;
  bool given;
  bool overlong;
};

TEST(Attributes, ReadsBackEachAnswerByType) {
  const ReadRow rows[] = {
      {"shorter than the buffer", 3, {1, 2, 3}, true, false},
      {"the buffer's size", 4, {1, 2, 3, 4}, true, false},
      {"empty", 0, {}, true, false},
      {"not given", CK_UNAVAILABLE_INFORMATION, {}, false, false},
      {"longer than the buffer", 9, {}, false, true},
  };
  for (const ReadRow& row : rows) {
    SCOPED_TRACE(row.name);
    Attributes list;
    list.Want<CK_ULONG>(CKA_CLASS).Want(CKA_ID, 4);
    ASSERT_EQ(list.count(), 2u);
    Answer(list, CKA_CLASS, sizeof(CK_ULONG), Bytes(sizeof(CK_ULONG), 0));
    Answer(list, CKA_ID, row.length, row.bytes);
    EXPECT_EQ(list.Given(CKA_ID), row.given);
    EXPECT_EQ(list.Overlong(CKA_ID), row.overlong);
    EXPECT_EQ(list.AnyOverlong(), row.overlong);
    EXPECT_EQ(list.Length(CKA_ID), row.length);
    EXPECT_EQ(list.Value(CKA_ID), row.given ? std::optional<Bytes>(row.bytes) : std::nullopt);
    // The other attribute's answer is its own.
    EXPECT_EQ(list.Number<CK_ULONG>(CKA_CLASS), CK_ULONG{0});
    // A type not in the list is never given.
    EXPECT_FALSE(list.Given(CKA_LABEL));
    EXPECT_EQ(list.Length(CKA_LABEL), CK_UNAVAILABLE_INFORMATION);
  }
}

TEST(Attributes, TemplateHoldsCopiesAndReferences) {
  const Bytes id = {0xAA, 0xBB, 0xCC};
  const std::string label = "pair";
  Attributes list;
  list.Add(CKA_CLASS, CK_OBJECT_CLASS{CKO_CERTIFICATE})
      .Add(CKA_TOKEN, CK_BBOOL{CK_TRUE})
      .Add(CKA_ID, id)
      .Add(CKA_LABEL, label)
      .Want(CKA_VALUE, 0);
  ASSERT_EQ(list.count(), 5u);
  const CK_ATTRIBUTE* t = list.data();
  EXPECT_EQ(t[0].type, CKA_CLASS);
  EXPECT_EQ(t[0].ulValueLen, sizeof(CK_OBJECT_CLASS));
  EXPECT_EQ(list.Number<CK_ULONG>(CKA_CLASS), CK_ULONG{CKO_CERTIFICATE});
  EXPECT_TRUE(list.Flag(CKA_TOKEN));
  // Bytes added by reference are the caller's, not a copy.
  EXPECT_EQ(t[2].pValue, id.data());
  EXPECT_EQ(t[2].ulValueLen, id.size());
  EXPECT_EQ(t[3].pValue, label.data());
  EXPECT_EQ(list.Value(CKA_ID), id);
  // A length-only request hands the module no buffer.
  EXPECT_EQ(t[4].pValue, nullptr);
  // A number of the wrong size is not read as one.
  EXPECT_EQ(list.Number<CK_BBOOL>(CKA_CLASS), std::nullopt);
  // Moving the list keeps its template pointing at live buffers.
  Attributes moved = std::move(list);
  EXPECT_EQ(moved.Number<CK_ULONG>(CKA_CLASS), CK_ULONG{CKO_CERTIFICATE});
}

TEST(Attributes, SetWipeAndRearmAcrossCalls) {
  Attributes list;
  list.Want(CKA_VALUE, 2).Want(CKA_MODULUS, 2);
  // First call: one value too long for its buffer, read again on its own.
  Answer(list, CKA_VALUE, 5);
  Answer(list, CKA_MODULUS, 2, {7, 8});
  ASSERT_TRUE(list.Overlong(CKA_VALUE));
  list.Set(CKA_VALUE, {1, 2, 3, 4, 5});
  EXPECT_EQ(list.Value(CKA_VALUE), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_FALSE(list.AnyOverlong());
  // A value that must not be kept is gone from the list, and its bytes too.
  const auto* buffer = static_cast<const std::uint8_t*>(list.data()[1].pValue);
  list.Wipe(CKA_MODULUS);
  EXPECT_FALSE(list.Given(CKA_MODULUS));
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(buffer[1], 0);
  // Next call: every buffer armed at its first size again, so that a length
  // the module claims beyond it is not taken for a value.
  list.Rearm();
  EXPECT_EQ(list.data()[0].ulValueLen, 2u);
  EXPECT_EQ(list.data()[1].ulValueLen, 2u);
  Answer(list, CKA_VALUE, 4);
  EXPECT_TRUE(list.Overlong(CKA_VALUE));
  EXPECT_EQ(list.Value(CKA_VALUE), std::nullopt);
}

}  // namespace
}  // namespace ordavik::crypt_test
