// SPDX-License-Identifier: Apache-2.0
#include "platform/crypt/attributes.h"

#include <openssl/crypto.h>

namespace ordavik::crypt::detail {

// Adds the slot and the template entry as a pair, which keeps slots_[i] and tmpl_[i] about the
// same attribute. The pointer is taken from the buffer in its slot, where it stays.
Attributes& Attributes::Own(CK_ATTRIBUTE_TYPE type, Bytes buffer, CK_ULONG room) {
  // A vector's move keeps its heap block, so the template's pointers into
  // earlier slots stay valid as slots_ grows.
  slots_.push_back({std::move(buffer), room, room, true});
  tmpl_.push_back({type, room == 0 ? nullptr : slots_.back().own.data(), room});
  return *this;
}

Attributes& Attributes::Add(CK_ATTRIBUTE_TYPE type, const Bytes& value) {
  const auto size = static_cast<CK_ULONG>(value.size());
  // Not owned: own stays empty, and Set, Wipe and Rearm leave the caller's bytes alone.
  slots_.push_back({{}, size, size, false});
  // PKCS#11 templates are not const; a module does not write a value it is
  // given.
  tmpl_.push_back({type, const_cast<std::uint8_t*>(value.data()), size});
  return *this;
}

Attributes& Attributes::Add(CK_ATTRIBUTE_TYPE type, const std::string& value) {
  const auto size = static_cast<CK_ULONG>(value.size());
  slots_.push_back({{}, size, size, false});
  tmpl_.push_back({type, const_cast<char*>(value.data()), size});
  return *this;
}

Attributes& Attributes::Want(CK_ATTRIBUTE_TYPE type, CK_ULONG bytes) {
  return Own(type, Bytes(bytes), bytes);
}

bool Attributes::Given(CK_ATTRIBUTE_TYPE type) const {
  const CK_ATTRIBUTE* a = Find(type);
  return a != nullptr && Fits(*a);
}

// A type wanted with 0 bytes has limit 0, so an answered length of 5 makes it Overlong while
// Length gives the 5 to allocate.
bool Attributes::Overlong(CK_ATTRIBUTE_TYPE type) const {
  const CK_ATTRIBUTE* a = Find(type);
  return a != nullptr && a->ulValueLen != CK_UNAVAILABLE_INFORMATION && !Fits(*a);
}

bool Attributes::AnyOverlong() const {
  for (const CK_ATTRIBUTE& a : tmpl_) {
    if (a.ulValueLen != CK_UNAVAILABLE_INFORMATION && !Fits(a)) return true;
  }
  return false;
}

CK_ULONG Attributes::Length(CK_ATTRIBUTE_TYPE type) const {
  const CK_ATTRIBUTE* a = Find(type);
  return a == nullptr ? CK_UNAVAILABLE_INFORMATION : a->ulValueLen;
}

std::optional<Bytes> Attributes::Value(CK_ATTRIBUTE_TYPE type) const {
  const CK_ATTRIBUTE* a = Find(type);
  if (a == nullptr || !Fits(*a)) return std::nullopt;
  const auto* p = static_cast<const std::uint8_t*>(a->pValue);
  // A null pointer that fits has length 0: the value is present but empty, which differs from
  // nullopt.
  return p == nullptr ? Bytes{} : Bytes(p, p + a->ulValueLen);
}

Bytes Attributes::ValueOrEmpty(CK_ATTRIBUTE_TYPE type) const {
  std::optional<Bytes> v = Value(type);
  return v ? std::move(*v) : Bytes{};
}

bool Attributes::Flag(CK_ATTRIBUTE_TYPE type) const {
  // A missing value, or one not exactly one byte long, is nullopt here and compares unequal, so it
  // reads as false.
  return Number<CK_BBOOL>(type) == CK_BBOOL{CK_TRUE};
}

void Attributes::Set(CK_ATTRIBUTE_TYPE type, Bytes value) {
  const std::size_t i = IndexOf(type);
  if (i == kNone || !slots_[i].owned) return;
  Slot& slot = slots_[i];
  // The move below lets go of the old block, so its bytes are wiped first.
  OPENSSL_cleanse(slot.own.data(), slot.own.size());
  slot.own = std::move(value);
  // The limit follows the new value and not room: with room 16 and a value of 40 bytes, Fits must
  // still accept 40.
  slot.limit = static_cast<CK_ULONG>(slot.own.size());
  tmpl_[i].pValue = slot.own.empty() ? nullptr : slot.own.data();
  tmpl_[i].ulValueLen = slot.limit;
}

void Attributes::Wipe(CK_ATTRIBUTE_TYPE type) {
  const std::size_t i = IndexOf(type);
  if (i == kNone) return;
  if (slots_[i].owned) OPENSSL_cleanse(slots_[i].own.data(), slots_[i].own.size());
  // This length alone makes Fits refuse the value; the buffer stays allocated for Rearm.
  tmpl_[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
}

void Attributes::Rearm() {
  for (std::size_t i = 0; i < tmpl_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.owned) {
      // A shorter Set value left too small a buffer, say 3 bytes for a room of 16. A longer one is
      // kept, but the length below goes back to 16.
      if (slot.own.size() < slot.room) slot.own.resize(slot.room);
      tmpl_[i].pValue = slot.room == 0 ? nullptr : slot.own.data();
    }
    slot.limit = slot.room;
    // Needed for referenced bytes as well, since a call may have overwritten the length. Until the
    // next call every attribute counts as Given, because its length equals its limit.
    tmpl_[i].ulValueLen = slot.room;
  }
}

}  // namespace ordavik::crypt::detail
