// Reading a provider's tokens into an index: one object search per token,
// one attribute read per object, then pairs, containers and their names.
//
// Searching per container would cost a full scan of the token each time
// (quadratic in the token's size); reading every object once keeps a listing
// linear.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>

#include "platform/crypt/certificate.h"
#include "platform/crypt/diagnostics.h"
#include "platform/crypt/index.h"
#include "platform/crypt/public_key.h"
#include "platform/crypt/registry.h"
#include "platform/crypt/session.h"
#include "platform/crypt/text.h"

namespace ordavik::crypt::detail {

const Container* Snapshot::Find(std::string_view name) const {
  const auto it = byName.find(std::string(name));
  return it == byName.end() ? nullptr : &containers[it->second];
}

namespace {

// What one object of the token is, as far as the snapshot needs it.
struct RawObject {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  CK_OBJECT_CLASS cls = CK_UNAVAILABLE_INFORMATION;
  bool hasId = false;
  Bytes id;
  std::string label;
  CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;
  bool decrypt = false, unwrap = false, derive = false, encrypt = false, wrap = false;
  CK_CERTIFICATE_TYPE certType = CK_UNAVAILABLE_INFORMATION;
  CK_ULONG valueBytes = 0;
};

bool Given(const CK_ATTRIBUTE& a) { return a.ulValueLen != CK_UNAVAILABLE_INFORMATION; }

// True for a failed read that speaks of one object rather than of the token,
// its session or the machine: such an object is left out and the token's
// other objects are still listed.
bool OddObject(CK_RV rv) {
  switch (rv) {
    case CKR_HOST_MEMORY:
    case CKR_DEVICE_ERROR:
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
    case CKR_TOKEN_NOT_RECOGNIZED:
    case CKR_SESSION_CLOSED:
    case CKR_SESSION_HANDLE_INVALID:
    case CKR_CRYPTOKI_NOT_INITIALIZED:
    case CKR_USER_NOT_LOGGED_IN:
    case CKR_FUNCTION_CANCELED:
      return false;
    default:
      return true;
  }
}

// Reads the attributes of one object in one call; attributes the object does
// not give stay at their defaults. A variable-length value larger than the
// first buffer is read again on its own. CKR_OK, or the failing result
// (CKR_OBJECT_HANDLE_INVALID when the object vanished).
CK_RV ReadObject(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, RawObject& obj) {
  std::array<std::uint8_t, 64> id{};
  std::array<std::uint8_t, 128> label{};
  CK_BBOOL decrypt = CK_FALSE, unwrap = CK_FALSE, derive = CK_FALSE, encrypt = CK_FALSE,
           wrap = CK_FALSE;
  // The template's entries, in the order the initialiser below lists them.
  enum Entry {
    kClass,
    kId,
    kLabel,
    kKeyType,
    kDecrypt,
    kUnwrap,
    kDerive,
    kEncrypt,
    kWrap,
    kCertType,
    kValue,
    kEntries
  };
  CK_ATTRIBUTE tmpl[] = {
      {CKA_CLASS, &obj.cls, sizeof obj.cls},
      {CKA_ID, id.data(), id.size()},
      {CKA_LABEL, label.data(), label.size()},
      {CKA_KEY_TYPE, &obj.keyType, sizeof obj.keyType},
      {CKA_DECRYPT, &decrypt, sizeof decrypt},
      {CKA_UNWRAP, &unwrap, sizeof unwrap},
      {CKA_DERIVE, &derive, sizeof derive},
      {CKA_ENCRYPT, &encrypt, sizeof encrypt},
      {CKA_WRAP, &wrap, sizeof wrap},
      {CKA_CERTIFICATE_TYPE, &obj.certType, sizeof obj.certType},
      {CKA_VALUE, nullptr, 0},  // length only
  };
  static_assert(std::size(tmpl) == kEntries);
  const CK_RV rv = fn->C_GetAttributeValue(session, obj.handle, tmpl, kEntries);
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
      rv != CKR_BUFFER_TOO_SMALL) {
    return rv;
  }
  if (!Given(tmpl[kClass])) obj.cls = CK_UNAVAILABLE_INFORMATION;
  if (!Given(tmpl[kKeyType])) obj.keyType = CK_UNAVAILABLE_INFORMATION;
  if (!Given(tmpl[kCertType])) obj.certType = CK_UNAVAILABLE_INFORMATION;
  obj.decrypt = Given(tmpl[kDecrypt]) && decrypt == CK_TRUE;
  obj.unwrap = Given(tmpl[kUnwrap]) && unwrap == CK_TRUE;
  obj.derive = Given(tmpl[kDerive]) && derive == CK_TRUE;
  obj.encrypt = Given(tmpl[kEncrypt]) && encrypt == CK_TRUE;
  obj.wrap = Given(tmpl[kWrap]) && wrap == CK_TRUE;
  obj.valueBytes = Given(tmpl[kValue]) ? tmpl[kValue].ulValueLen : 0;

  // Variable-length values: taken from the first read when they fitted,
  // otherwise read alone. CKR_OK with `given` saying whether the object has
  // the attribute, or the failing read's result.
  const auto take = [&](const CK_ATTRIBUTE& a, const std::uint8_t* buffer, std::size_t size,
                        Bytes& out, bool& given) -> CK_RV {
    given = false;
    if (Given(a) && a.ulValueLen <= size) {
      out.assign(buffer, buffer + a.ulValueLen);
      given = true;
      return CKR_OK;
    }
    // Not given: either absent or too large for the buffer; which one, only
    // the result of the whole call may tell (a module returns any one of the
    // per-attribute results), so a call that was not clean asks again.
    if (!Given(a) && rv == CKR_OK) return CKR_OK;
    const CK_RV again = ReadAttribute(fn, session, obj.handle, a.type, out);
    if (again == CKR_ATTRIBUTE_TYPE_INVALID || again == CKR_ATTRIBUTE_SENSITIVE) return CKR_OK;
    given = again == CKR_OK;
    return again;
  };
  bool hasId = false;
  if (const CK_RV idRv = take(tmpl[kId], id.data(), id.size(), obj.id, hasId); idRv != CKR_OK) {
    return idRv;
  }
  obj.hasId = hasId && !obj.id.empty();
  Bytes labelBytes;
  bool hasLabel = false;  // an absent label reads as an empty one
  if (const CK_RV labelRv = take(tmpl[kLabel], label.data(), label.size(), labelBytes, hasLabel);
      labelRv != CKR_OK) {
    return labelRv;
  }
  obj.label.assign(labelBytes.begin(), labelBytes.end());
  return CKR_OK;
}

// The listing's search, for every object of the token visible without login:
// large batches, and a short one taken as the last, so that a token of a few
// hundred objects costs one or two calls.
constexpr FindRule kListingSearch{256, FindRule::End::ShortBatch, false};

// A pair as it is being put together from its objects.
struct PairParts {
  const RawObject* priv = nullptr;
  std::vector<const RawObject*> pubs;  // find order
};

std::unique_ptr<KeyPair> MakePair(TokenIndex* token, const PairParts& parts) {
  auto pair = std::make_unique<KeyPair>();
  const RawObject& main = parts.priv != nullptr ? *parts.priv : *parts.pubs.front();
  pair->token = token;
  pair->hasId = main.hasId;
  pair->id = main.id;
  pair->label = main.label;
  pair->keyType = main.keyType;
  for (const RawObject* pub : parts.pubs) pair->publicKeys.push_back(pub->handle);
  if (parts.priv != nullptr) {
    pair->privateKey = parts.priv->handle;
    const bool exchange = parts.priv->decrypt || parts.priv->unwrap || parts.priv->derive;
    pair->keySpec = exchange ? AT_KEYEXCHANGE : AT_SIGNATURE;
  } else {
    const RawObject& pub = *parts.pubs.front();
    const bool exchange = pub.encrypt || pub.wrap || pub.derive;
    pair->keySpec = exchange ? AT_KEYEXCHANGE : AT_SIGNATURE;
  }
  return pair;
}

// Keeps of `candidates` (the certificate objects with the pair's CKA_ID) those
// whose subject public key is the pair's, and marks a pair whose key cannot
// be settled. Reads keys only where it matters: a pair with a single public
// key object and no certificate needs nothing, so a token of fresh key pairs
// costs no extra reads. A pair's own certificate nearly always holds its key
// in the very bytes the token gives, which is checked without OpenSSL; only
// a certificate that differs is judged by decoding both keys.
CK_RV SettleCertificates(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, KeyPair& pair,
                         const std::vector<CertObject>& candidates) {
  if (candidates.empty() && pair.publicKeys.size() < 2) return CKR_OK;
  Bytes stored;
  if (pair.privateKey == CK_INVALID_HANDLE && pair.publicKeys.size() == 1) {
    CK_RV rv = ReadPublicKeyInfo(fn, session, pair.publicKeys.front(), pair.keyType, false, stored,
                                 KeyForm::AsStored);
    if (rv != CKR_OK) return rv;
  }
  std::optional<PairKey> key;  // settled by OpenSSL, once needed
  const auto settle = [&]() -> CK_RV {
    if (key) return CKR_OK;
    key.emplace();
    CK_RV rv = SettlePairKey(fn, session, pair, *key);
    pair.ambiguous = key->state == PairKey::State::Ambiguous;
    return rv;
  };
  if (stored.empty()) {
    if (CK_RV rv = settle(); rv != CKR_OK) return rv;
    if (key->state == PairKey::State::Unknown) {
      // Nothing to compare with: the CKA_ID alone has to do.
      pair.certificates = candidates;
      return CKR_OK;
    }
    if (pair.ambiguous) return CKR_OK;
  }
  for (const CertObject& cert : candidates) {
    Bytes value;
    CK_RV rv = ReadAttribute(fn, session, cert.handle, CKA_VALUE, value);
    if (rv == CKR_OBJECT_HANDLE_INVALID || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
        rv == CKR_ATTRIBUTE_SENSITIVE || (rv != CKR_OK && OddObject(rv))) {
      continue;
    }
    if (rv != CKR_OK) return rv;
    const Bytes certKey = CertificateKey(value);
    if (certKey.empty()) continue;
    if (!stored.empty() && certKey == stored) {
      pair.certificates.push_back(cert);
      continue;
    }
    if (rv = settle(); rv != CKR_OK) return rv;
    if (key->state == PairKey::State::Settled && SamePublicKey(certKey, key->spki)) {
      pair.certificates.push_back(cert);
    }
  }
  return CKR_OK;
}

// Reads one token into `token` (slot and token fields already set).
CK_RV ReadToken(CK_FUNCTION_LIST* fn, TokenIndex& token) {
  token.session = std::make_unique<Session>();
  Session& session = *token.session;
  CK_RV rv = session.Open(fn, token.slot);
  if (rv != CKR_OK) return rv;
  std::vector<CK_OBJECT_HANDLE> handles;
  rv = FindObjects(fn, session.handle(), nullptr, 0, kListingSearch, handles);
  if (rv != CKR_OK) return rv;

  std::vector<RawObject> objects;
  objects.reserve(handles.size());
  CK_RV firstOdd = CKR_OK;
  std::size_t read = 0;
  for (const auto handle : handles) {
    RawObject obj;
    obj.handle = handle;
    rv = ReadObject(fn, session.handle(), obj);
    if (rv == CKR_OBJECT_HANDLE_INVALID) continue;  // vanished since the search
    if (rv != CKR_OK && !OddObject(rv)) return rv;
    if (rv != CKR_OK) {
      LogLazy(LogArea::Token, [&] {
        return "object " + std::to_string(handle) + ": " + CkrName(rv) + ", left out of the list";
      });
      if (firstOdd == CKR_OK) firstOdd = rv;
      continue;
    }
    ++read;
    if (obj.cls == CKO_PRIVATE_KEY || obj.cls == CKO_PUBLIC_KEY ||
        (obj.cls == CKO_CERTIFICATE && obj.certType == CKC_X_509 && obj.hasId)) {
      objects.push_back(std::move(obj));
    }
  }

  // Every object odd: the token as a whole is failing, not one object.
  if (read == 0 && firstOdd != CKR_OK) return firstOdd;

  std::map<Bytes, PairParts> byId;  // ascending CKA_ID
  std::vector<PairParts> withoutId;
  std::map<Bytes, std::vector<CertObject>> certificates;
  for (const auto& obj : objects) {
    if (obj.cls == CKO_CERTIFICATE) {
      certificates[obj.id].push_back({obj.handle, obj.valueBytes});
      continue;
    }
    const bool priv = obj.cls == CKO_PRIVATE_KEY;
    if (!obj.hasId) {
      withoutId.push_back(priv ? PairParts{&obj, {}} : PairParts{nullptr, {&obj}});
      continue;
    }
    PairParts& parts = byId[obj.id];
    // Should a token hold two private keys under one CKA_ID, the first found
    // stands for the pair; public keys are all kept, since they may disagree.
    if (priv && parts.priv == nullptr) parts.priv = &obj;
    if (!priv) parts.pubs.push_back(&obj);
  }
  for (const auto& [id, parts] : byId) {
    auto pair = MakePair(&token, parts);
    const auto it = certificates.find(id);
    rv = SettleCertificates(fn, session.handle(), *pair,
                            it != certificates.end() ? it->second : std::vector<CertObject>{});
    if (rv != CKR_OK) return rv;
    token.pairs.push_back(std::move(pair));
  }
  for (const auto& parts : withoutId) token.pairs.push_back(MakePair(&token, parts));
  return CKR_OK;
}

// Groups one token's pairs into containers (appended to `out`, sorted by name).
// `names` holds every name the provider gave so far: labels may hold
// backslashes, so another token's "A\B" + "C" can meet this one's "A" + "B\C".
void MakeContainers(TokenIndex& token, std::vector<Container>& out, std::set<std::string>& names) {
  const std::string prefix = "\\\\.\\" + token.namePart + "\\";
  std::vector<Container> made;
  std::map<std::string, std::size_t> groupOf;  // label -> its first container
  const auto unique = [&](std::string name) {
    if (names.contains(name)) {
      for (int k = 2;; ++k) {
        std::string candidate = name + " [#" + std::to_string(k) + "]";
        if (!names.contains(candidate)) {
          name = std::move(candidate);
          break;
        }
      }
    }
    names.insert(name);
    return name;
  };
  const auto slot = [](Container& c, DWORD keySpec) -> KeyPair*& {
    return keySpec == AT_KEYEXCHANGE ? c.exchange : c.signature;
  };
  int withoutId = 0;
  for (const auto& pairPtr : token.pairs) {
    KeyPair* pair = pairPtr.get();
    std::string label;
    std::string own;  // suffix of a further pair of a class already taken
    if (pair->hasId) {
      label = NameText(pair->label.empty() ? HexUpper(pair->id) : pair->label);
      own = " [" + HexUpper(pair->id) + "]";
    } else {
      label = pair->label.empty() ? std::string("#") : NameText(pair->label);
      own = " [#" + std::to_string(++withoutId) + "]";
    }
    const auto group = groupOf.find(label);
    if (group != groupOf.end() && slot(made[group->second], pair->keySpec) == nullptr) {
      slot(made[group->second], pair->keySpec) = pair;
      continue;
    }
    Container c;
    c.token = &token;
    c.name = unique(prefix + label + (group == groupOf.end() ? std::string() : own));
    slot(c, pair->keySpec) = pair;
    if (group == groupOf.end()) groupOf.emplace(label, made.size());
    made.push_back(std::move(c));
  }
  std::sort(made.begin(), made.end(),
            [](const Container& a, const Container& b) { return a.name < b.name; });
  for (auto& c : made) out.push_back(std::move(c));
}

// The slots with a token present. A slot that appears between the size
// query and the fill makes the fill answer CKR_BUFFER_TOO_SMALL, and the
// list is asked for again, as callers are meant to. A count beyond
// kMaxSlots, or a fill that claims more slots than its buffer holds, is the
// module's fault (CKR_GENERAL_ERROR): no machine has that many readers, and a
// module's count is not trusted to size an allocation.
CK_RV ReadSlotList(CK_FUNCTION_LIST* fn, std::vector<CK_SLOT_ID>& slots) {
  constexpr CK_ULONG kMaxSlots = 1024;
  CK_RV rv = CKR_BUFFER_TOO_SMALL;
  for (int round = 0; round < 4 && rv == CKR_BUFFER_TOO_SMALL; ++round) {
    CK_ULONG count = 0;
    rv = fn->C_GetSlotList(CK_TRUE, nullptr, &count);
    if (rv != CKR_OK) return rv;
    if (count > kMaxSlots) return CKR_GENERAL_ERROR;
    slots.assign(count, 0);
    if (count == 0) return CKR_OK;
    const CK_ULONG allocated = count;
    rv = fn->C_GetSlotList(CK_TRUE, slots.data(), &count);
    if (rv == CKR_OK) {
      if (count > allocated) return CKR_GENERAL_ERROR;
      slots.resize(count);
    }
  }
  if (rv != CKR_OK) slots.clear();
  return rv == CKR_BUFFER_TOO_SMALL ? CKR_GENERAL_ERROR : rv;
}

}  // namespace

CK_RV TakeSnapshot(Module& module, std::shared_ptr<Snapshot>& out) {
  CK_FUNCTION_LIST* fn = module.fn;
  if (fn == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::vector<CK_SLOT_ID> slots;
  CK_RV rv = ReadSlotList(fn, slots);
  if (rv != CKR_OK) {
    LogLazy(LogArea::Token,
            [&] { return "module \"" + module.name + "\": C_GetSlotList " + CkrName(rv); });
    return rv;
  }

  auto snapshot = std::make_shared<Snapshot>();
  std::set<std::string> tokenNames;
  // A token that fails while it is read (removed, deleted behind the
  // module's back, a session or search it refuses) is left out of this
  // snapshot: the module's other tokens are still worth listing, and the next
  // snapshot asks the token again. The first failure is kept, so that the
  // enumeration can say it once the healthy tokens are listed.
  const auto failed = [&snapshot](CK_RV result) {
    if (snapshot->tokenFailure == CKR_OK) snapshot->tokenFailure = result;
  };
  for (const auto slot : slots) {
    // The token lines name the module and slot, the token's label and what
    // the read found; never an object's value.
    const auto where = [&] {
      return "module \"" + module.name + "\", slot " + std::to_string(slot) + ": ";
    };
    CK_TOKEN_INFO info{};
    if (const CK_RV infoRv = fn->C_GetTokenInfo(slot, &info); infoRv != CKR_OK) {
      LogLazy(LogArea::Token, [&] { return where() + "C_GetTokenInfo " + CkrName(infoRv); });
      failed(infoRv);
      continue;
    }
    if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) {
      LogLazy(LogArea::Token, [&] { return where() + "token not initialised, skipped"; });
      continue;
    }
    auto token = std::make_unique<TokenIndex>();
    token->slot = slot;
    token->label = TrimPadded(info.label, sizeof info.label);
    token->serial = TrimPadded(info.serialNumber, sizeof info.serialNumber);
    token->flags = info.flags;
    std::string part = NameText(token->label);
    if (tokenNames.contains(part)) part += " (" + NameText(token->serial) + ")";
    for (int k = 2; tokenNames.contains(part); ++k) {
      part =
          NameText(token->label) + " (" + NameText(token->serial) + " #" + std::to_string(k) + ")";
    }
    tokenNames.insert(part);
    token->namePart = std::move(part);
    const CK_RV readRv = ReadToken(fn, *token);
    LogLazy(LogArea::Token, [&] {
      std::string line = where() + "token \"" + token->label + "\" read: " + CkrName(readRv);
      if (readRv == CKR_OK) {
        line += ", " + std::to_string(token->pairs.size()) + " key pairs";
      } else {
        line += ", left out of the list";
      }
      return line;
    });
    if (readRv != CKR_OK) {
      failed(readRv);
      continue;
    }
    snapshot->tokens.push_back(std::move(token));
  }
  std::set<std::string> names;
  for (auto& token : snapshot->tokens) MakeContainers(*token, snapshot->containers, names);
  for (std::size_t i = 0; i < snapshot->containers.size(); ++i) {
    const auto& name = snapshot->containers[i].name;
    snapshot->byName.emplace(name, i);
    snapshot->longestName = std::max(snapshot->longestName, name.size());
  }
  module.latest = snapshot;
  out = std::move(snapshot);
  return CKR_OK;
}

}  // namespace ordavik::crypt::detail
