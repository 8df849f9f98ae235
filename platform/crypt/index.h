// SPDX-License-Identifier: Apache-2.0
// The index of a provider's tokens (a snapshot): key pairs, containers and
// their names, as one read of the tokens found them.
//
// Lifetimes: a Snapshot is shared (std::shared_ptr) by the provider and every
// context and key made from it, so TokenIndex*, KeyPair* and Container*
// pointers into a snapshot stay valid while the holder keeps the snapshot.
// Nothing outside platform/crypt/ includes this header.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/crypt/der.h"
#include "platform/crypt/session.h"
#include "platform/crypt/wincrypt.h"

namespace ordavik::crypt::detail {

struct TokenIndex;

// The key classes a container holds, at most one pair of each, by the AT_
// constant that names them; a class's place here is its place in
// Container::pairs.
inline constexpr std::array<DWORD, 2> kKeySpecs = {AT_KEYEXCHANGE, AT_SIGNATURE};

// The place of `keySpec` in kKeySpecs; nullopt for a value that names no
// class.
constexpr std::optional<std::size_t> KeyClassIndex(DWORD keySpec) {
  for (std::size_t i = 0; i < kKeySpecs.size(); ++i) {
    if (kKeySpecs[i] == keySpec) return i;
  }
  return std::nullopt;
}

// True when `keySpec` names a key class; the entry points answer NTE_BAD_KEY
// for any other.
constexpr bool ValidKeySpec(DWORD keySpec) { return KeyClassIndex(keySpec).has_value(); }

// An X.509 certificate object on a token.
struct CertObject {
  CertObject() = default;
  CertObject(CK_OBJECT_HANDLE object, CK_ULONG bytes, Bytes read = {}, bool privateObject = false)
      : handle(object), valueBytes(bytes), value(std::move(read)), isPrivate(privateObject) {}
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  CK_ULONG valueBytes = 0;  // length of CKA_VALUE when the snapshot was taken
  // CKA_VALUE as the snapshot read it; empty where it was not kept (an
  // object a write made), so that the token is asked.
  Bytes value;
  bool isPrivate = false;  // CKA_PRIVATE as the snapshot read it
};

// The attributes a public key is built from, as one read of a key object
// gave them; empty (CK_UNAVAILABLE_INFORMATION for the numbers) where the
// object gave none. `value` is CKA_VALUE, kept for GOST public key objects
// only (on a private key it is the secret, never kept).
struct KeyValues {
  CK_OBJECT_CLASS cls = CK_UNAVAILABLE_INFORMATION;
  CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;
  Bytes info;  // CKA_PUBLIC_KEY_INFO
  Bytes modulus, exponent;
  Bytes ecParams, ecPoint;
  Bytes value, gost3410, gost3411;
};

// Which public key a pair has.
struct PairKey {
  enum class State {
    Unknown,    // no object gives a key the layer can build
    Settled,    // `spki` is the pair's
    Ambiguous,  // public key objects disagree and the private key does not settle it
  };
  State state = State::Unknown;
  Bytes spki;
};

// A key pair: the private and public key objects sharing one non-empty CKA_ID
// (either may be missing, not both), or a single key object without CKA_ID.
struct KeyPair {
  TokenIndex* token = nullptr;   // the token it lies on (same snapshot)
  bool hasId = false;            // false: a key object without CKA_ID
  Bytes id;                      // CKA_ID as stored (empty when !hasId)
  std::string label;             // CKA_LABEL as stored: the private key's where
                                 // visible, else the public key's (may be empty)
  DWORD keySpec = AT_SIGNATURE;  // its class: AT_KEYEXCHANGE when it may decrypt/unwrap/derive
  CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;  // CKA_KEY_TYPE, when given
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;   // visible private key object
  // Every visible public key object with this CKA_ID, in find order (a token
  // may hold more than one, and they need not hold the same key).
  std::vector<CK_OBJECT_HANDLE> publicKeys;
  // The public key objects hold different keys and the private key does not
  // say which is the pair's: the pair takes no certificate.
  bool ambiguous = false;
  // The pair's certificates: CKO_CERTIFICATE objects of type CKC_X_509 with
  // this pair's CKA_ID whose subject public key is the pair's (all of that
  // CKA_ID when the pair's key cannot be read), in the token's find order. A
  // pair without CKA_ID never has any. Writers that create or destroy
  // certificate objects of the pair update this list.
  std::vector<CertObject> certificates;
  // What the snapshot read of the key objects, so that the listing judges
  // certificates and keys without asking the token again: the private key's
  // attributes when visible, and each public key's, in publicKeys' order.
  std::optional<KeyValues> privateValues;
  // The key those values settle (SettleKnownPairKey), once it was asked for:
  // the values never change, and their decoding is what costs.
  mutable std::optional<PairKey> settled;
  std::vector<KeyValues> publicValues;
  // The certificate objects with this CKA_ID not yet judged: a snapshot
  // judges only the pairs of the containers a listing examines
  // (kExaminedContainers); the others are judged when their container is
  // opened (JudgeCertificates). `certificates` holds the verdict once
  // `unjudged` is empty and `judged` is true.
  std::vector<CertObject> unjudged;
  bool judged = true;

  // The object whose presence proves the pair is still there: the private
  // key when visible, else the first public key.
  CK_OBJECT_HANDLE anchor() const {
    if (privateKey != CK_INVALID_HANDLE) return privateKey;
    return publicKeys.empty() ? CK_INVALID_HANDLE : publicKeys.front();
  }
};

// One present, initialised token as read at snapshot time.
struct TokenIndex {
  CK_SLOT_ID slot = 0;
  std::string label;   // CK_TOKEN_INFO label without padding (raw bytes)
  std::string serial;  // serial number without padding
  // CK_TOKEN_INFO as read at snapshot time, whole: what a PKCS#11 URI of the
  // token's objects names (label, manufacturer, model, serial).
  CK_TOKEN_INFO info{};
  CK_FLAGS flags = 0;    // CK_TOKEN_INFO flags at snapshot time
  std::string namePart;  // the token part of container names: the label, or
                         // "label (serial)" when an earlier token has that label
  // Pairs in ascending CKA_ID (byte-wise), pairs without CKA_ID after them
  // in the token's find order.
  std::vector<std::unique_ptr<KeyPair>> pairs;
  // The read-only session the token was read through, open for the life of
  // the snapshot: some modules (SoftHSM2) drop every object handle of a token
  // once its last session closes, so the handles above are only good while
  // it stays open. Reads of indexed objects may use it directly; a writer
  // opens a read/write session of its own beside it (the handles stay valid
  // there too). A login on the token outlives the writer's own session while
  // this one is open, so a writer that logs in also logs out.
  std::unique_ptr<Session> session;
};

// A container: the pairs of one token grouped under one name.
struct Container {
  std::string name;  // "\\.\<namePart>\<label>" (valid UTF-8, unique in the snapshot)
  TokenIndex* token = nullptr;
  // Its pair of each key class, in kKeySpecs' order; null where it has none.
  std::array<KeyPair*, kKeySpecs.size()> pairs{};
  // The pair of class `keySpec`; null when the container has none or
  // `keySpec` names no class.
  KeyPair* pair(DWORD keySpec) const {
    const auto i = KeyClassIndex(keySpec);
    return i ? pairs[*i] : nullptr;
  }
};

// Everything one read of a provider's tokens found. Container names are made
// as follows, per token:
//  - pairs are grouped by label; a pair with an empty label (and a CKA_ID) is
//    grouped under its CKA_ID in upper-case hex;
//  - pairs are taken in ascending CKA_ID; the first pair of each class joins
//    the group's container, a further pair of a class already taken forms a
//    container of its own named "<label> [<CKA_ID hex>]";
//  - a key object without CKA_ID comes after all pairs with one, in find
//    order, and is treated the same way, its label standing as is (an empty
//    one becomes "#"), and a further one of a class already taken is named
//    "<label> [#<n>]", n counting the token's objects without CKA_ID from 1;
//  - should a name still collide with one already made on the token, " [#<k>]"
//    with the smallest free k from 2 is appended.
// Containers are ordered by token (slot order), then by name (byte-wise).
struct Snapshot {
  std::vector<std::unique_ptr<TokenIndex>> tokens;  // slot order
  std::vector<Container> containers;
  std::unordered_map<std::string, std::size_t> byName;  // name -> containers index
  std::size_t longestName = 0;                          // bytes, without terminator
  // The result of the first token that failed while it was read (and so is
  // not in `tokens`); CKR_OK when every token was read.
  CK_RV tokenFailure = CKR_OK;
  // Container enumerations of this snapshot still under way (ListingHold):
  // while one is, a container opened by name is answered from the snapshot
  // alone, since the token was read a moment ago.
  std::size_t listings = 0;

  const Container* Find(std::string_view name) const;

  // Calls `f(KeyPair&)` for every pair of this snapshot that stands for
  // `pair` of this or another snapshot: on the same token (slot and serial)
  // with the same CKA_ID. None for a pair without CKA_ID.
  template <typename F>
  void ForSamePair(const KeyPair& pair, F&& f) {
    if (!pair.hasId) return;
    for (const auto& token : tokens) {
      if (token->slot != pair.token->slot || token->serial != pair.token->serial) continue;
      for (const auto& other : token->pairs) {
        if (other->hasId && other->id == pair.id) f(*other);
      }
    }
  }

  // Makes the index agree with a write: every pair that stands for `pair`
  // (ForSamePair) now carries exactly `certificates`.
  void SetCertificates(const KeyPair& pair, const std::vector<CertObject>& certificates) {
    ForSamePair(pair, [&](KeyPair& same) { same.certificates = certificates; });
  }
};

// The containers a listing examines: the program's container walk stops
// after this many steps, so the snapshot judges certificates for the pairs
// of the first ones only.
inline constexpr std::size_t kExaminedContainers = 255;

// Settles which of pair.unjudged are the pair's certificates (those whose
// subject public key is the pair's, from the key attributes the snapshot
// kept; all of them when the pair's key cannot be told) into
// pair.certificates, and marks it judged. No token call; nothing when the
// pair is judged already.
void JudgeCertificates(KeyPair& pair);

// Marks a container enumeration of `snapshot` as under way for the life of
// the hold (Snapshot::listings). Move-only; an empty hold marks nothing.
class ListingHold {
 public:
  ListingHold() = default;
  explicit ListingHold(std::shared_ptr<Snapshot> snapshot);
  ~ListingHold();
  ListingHold(ListingHold&& other) noexcept;
  ListingHold& operator=(ListingHold&& other) noexcept;
  ListingHold(const ListingHold&) = delete;
  ListingHold& operator=(const ListingHold&) = delete;

 private:
  std::shared_ptr<Snapshot> snapshot_;
};

struct FindRule;

// Which key objects ReadPairAfresh searches for: the public ones alone (the
// listing saw no private key of the pair: it was not visible then), or the
// private ones too.
enum class PairClasses { PublicKeys, PublicAndPrivateKeys };

// Reads the pair with CKA_ID `id` afresh through `session`, trusting no
// handle an earlier read gave: one search per class of `classes` for the key
// objects of that class with that CKA_ID (by `rule`), one read of each object
// listed, the pair made of them as a listing makes it into `scratch` (whose
// pairs the caller keeps). `out` is that pair, or null when no key object
// with `id` was found. CKR_OK, or the result that failed a search or a read
// (objects that two reads in a row find gone, or whose read fails for
// reasons of their own, are left out).
CK_RV ReadPairAfresh(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const Bytes& id,
                     const FindRule& rule, PairClasses classes, TokenIndex& scratch, KeyPair*& out);

struct Module;

// Reads the tokens of a started module (StartModule gave CKR_OK) afresh into
// a new snapshot given in `out`, which the caller keeps (the provider as the
// module's latest): per token one session, one search and, per object, one
// C_GetAttributeValue of every attribute the listing uses (a second and
// third only for values longer than their first buffers). A token that fails while it is read
// (C_GetTokenInfo, its session, its search or the reads of its objects) is
// left out, the first such result kept in the snapshot's `tokenFailure`; an
// object whose read fails for reasons of its own (a module's fault, a value
// beyond kMaxAttributeBytes) is left out and logged, its token's other
// objects kept, unless every object of the token failed so. A token whose
// kept values (labels, IDs, key attributes, certificates) pass 64 MiB in all
// fails with CKR_DEVICE_MEMORY. Fails only when the module itself does:
// its slot list's result, or CKR_CRYPTOKI_NOT_INITIALIZED for a module that
// has not started.
CK_RV TakeSnapshot(const Module& module, std::shared_ptr<Snapshot>& out);

}  // namespace ordavik::crypt::detail
