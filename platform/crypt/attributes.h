// SPDX-License-Identifier: Apache-2.0
// PKCS#11 templates built and read by attribute type.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include <concepts>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypt/der.h"
#include "platform/crypt/pkcs11.h"

namespace ordavik::crypt::detail {

// A PKCS#11 template whose attributes are named when added and looked up by
// type afterwards: values to give (C_CreateObject, a search) and buffers to
// fill (C_GetAttributeValue) alike. The list owns every copy and buffer it
// makes; bytes added by reference stay the caller's. Moving the list keeps
// the template valid; copying is refused, since a copy's template would
// point at the original's buffers. Not shared between threads, even for
// reading.
class Attributes {
 public:
  // The fixed-size values a list copies: numbers (CK_OBJECT_CLASS,
  // CK_KEY_TYPE, ... are CK_ULONG) and flags. An int literal such as CK_TRUE
  // is neither, so a flag is written CK_BBOOL{CK_TRUE}.
  template <typename T>
  static constexpr bool kFixed = std::same_as<T, CK_ULONG> || std::same_as<T, CK_BBOOL>;

  Attributes() = default;
  Attributes(Attributes&&) noexcept = default;
  Attributes& operator=(Attributes&&) noexcept = default;
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;

  // Adds `type` with a copy of `value`, owned by the list. Returns the list.
  template <typename T>
  requires kFixed<T> Attributes& Add(CK_ATTRIBUTE_TYPE type, T value) {
    Bytes copy(sizeof value);
    std::memcpy(copy.data(), &value, sizeof value);
    return Own(type, std::move(copy), sizeof value);
  }
  // Adds `type` with the bytes of `value`, not copied: `value` must outlive
  // every use of the template and stay unchanged. Returns the list.
  Attributes& Add(CK_ATTRIBUTE_TYPE type, const Bytes& value);
  Attributes& Add(CK_ATTRIBUTE_TYPE type, const std::string& value);
  // A temporary would be gone before the call that reads it.
  Attributes& Add(CK_ATTRIBUTE_TYPE, Bytes&&) = delete;
  Attributes& Add(CK_ATTRIBUTE_TYPE, std::string&&) = delete;

  // Adds `type` to be read into a buffer of `bytes` the list owns (0: a
  // null buffer, which asks for the length alone). Returns the list.
  Attributes& Want(CK_ATTRIBUTE_TYPE type, CK_ULONG bytes);
  // Adds `type` to be read as a T, in a buffer of its size.
  template <typename T>
  requires kFixed<T> Attributes& Want(CK_ATTRIBUTE_TYPE type) { return Want(type, sizeof(T)); }

  // The template for a call: count() attributes from data(), in the order
  // they were added. Valid until the list is next added to or destroyed.
  CK_ATTRIBUTE* data() { return tmpl_.data(); }
  CK_ULONG count() const { return static_cast<CK_ULONG>(tmpl_.size()); }

  // After a call: true when the module gave `type` a value that fits its
  // buffer. False for CK_UNAVAILABLE_INFORMATION, for a length beyond the
  // buffer (Overlong) and for a type not in the list.
  bool Given(CK_ATTRIBUTE_TYPE type) const;
  // True when the module answered `type` with a length beyond its buffer
  // (CK_UNAVAILABLE_INFORMATION aside): the buffer holds none of the value.
  bool Overlong(CK_ATTRIBUTE_TYPE type) const;
  // True when any attribute is Overlong.
  bool AnyOverlong() const;
  // The length the module answered for `type`; CK_UNAVAILABLE_INFORMATION
  // when it gave none or the type is not in the list.
  CK_ULONG Length(CK_ATTRIBUTE_TYPE type) const;

  // A copy of `type`'s value when Given, else nullopt.
  std::optional<Bytes> Value(CK_ATTRIBUTE_TYPE type) const;
  // Value(type), or no bytes when it is not Given.
  Bytes ValueOrEmpty(CK_ATTRIBUTE_TYPE type) const;
  // `type`'s value as a T when Given with exactly T's size, else nullopt.
  template <typename T>
  requires kFixed<T> std::optional<T> Number(CK_ATTRIBUTE_TYPE type)
  const {
    const CK_ATTRIBUTE* a = Find(type);
    if (a == nullptr || !Fits(*a) || a->ulValueLen != sizeof(T)) return std::nullopt;
    T out{};
    std::memcpy(&out, a->pValue, sizeof out);
    return out;
  }
  // True when `type` was given as the single byte CK_TRUE.
  bool Flag(CK_ATTRIBUTE_TYPE type) const;

  // Keeps `value` as `type`'s answer, for a value read again on its own: it
  // then counts as Given until Rearm. Ignored for a type added by reference
  // or not in the list.
  void Set(CK_ATTRIBUTE_TYPE type, Bytes value);
  // Wipes `type`'s own buffer (never the caller's bytes) and counts it as
  // not given until Rearm: a secret read by accident leaves no copy in the
  // list.
  void Wipe(CK_ATTRIBUTE_TYPE type);
  // Makes the template ready for another call: every own buffer at least its
  // first size again, every length the buffer's.
  void Rearm();

 private:
  // What the list keeps of one attribute beside its template entry.
  struct Slot {
    Bytes own;       // the list's buffer or copy; empty when referenced
    CK_ULONG room;   // the length its template entry is armed with
    CK_ULONG limit;  // the most the entry's pValue holds now (room, or a Set value's size)
    bool owned;      // false for bytes added by reference
  };

  Attributes& Own(CK_ATTRIBUTE_TYPE type, Bytes buffer, CK_ULONG room);
  const CK_ATTRIBUTE* Find(CK_ATTRIBUTE_TYPE type) const;
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t IndexOf(CK_ATTRIBUTE_TYPE type) const;  // kNone when absent
  bool Fits(const CK_ATTRIBUTE& a) const;

  std::vector<CK_ATTRIBUTE> tmpl_;
  std::vector<Slot> slots_;       // slots_[i] belongs to tmpl_[i]
  mutable std::size_t last_ = 0;  // where IndexOf found a type last
};

inline std::size_t Attributes::IndexOf(CK_ATTRIBUTE_TYPE type) const {
  // Callers mostly ask for one type several times, or for the types in the
  // order they were added: the last one found and the next are tried first.
  for (const std::size_t i : {last_, last_ + 1}) {
    if (i < tmpl_.size() && tmpl_[i].type == type) return last_ = i;
  }
  for (std::size_t i = 0; i < tmpl_.size(); ++i) {
    if (tmpl_[i].type == type) return last_ = i;
  }
  return kNone;
}

inline const CK_ATTRIBUTE* Attributes::Find(CK_ATTRIBUTE_TYPE type) const {
  const std::size_t i = IndexOf(type);
  return i == kNone ? nullptr : &tmpl_[i];
}

inline bool Attributes::Fits(const CK_ATTRIBUTE& a) const {
  const auto i = static_cast<std::size_t>(&a - tmpl_.data());
  return a.ulValueLen != CK_UNAVAILABLE_INFORMATION && a.ulValueLen <= slots_[i].limit;
}

}  // namespace ordavik::crypt::detail
