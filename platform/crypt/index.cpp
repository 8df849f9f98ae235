// SPDX-License-Identifier: Apache-2.0
// Reading a provider's tokens into an index: one object search per token,
// one attribute read per object (object_read.cpp), then pairs, containers
// and their names.
//
// Searching per container would cost a full scan of the token each time
// (quadratic in the token's size); reading every object once keeps a listing
// linear.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "platform/crypt/certificate.h"
#include "platform/crypt/diagnostics.h"
#include "platform/crypt/gost.h"
#include "platform/crypt/index.h"
#include "platform/crypt/object_read.h"
#include "platform/crypt/public_key.h"
#include "platform/crypt/registry.h"
#include "platform/crypt/session.h"
#include "platform/crypt/text.h"

namespace ordavik::crypt::detail {

const Container* Snapshot::Find(std::string_view name) const {
  const auto it = byName.find(std::string(name));
  return it == byName.end() ? nullptr : &containers[it->second];
}

void JudgeCertificates(KeyPair& pair) {
  if (pair.judged) return;
  pair.judged = true;
  std::vector<CertObject> candidates = std::move(pair.unjudged);
  pair.unjudged.clear();
  pair.certificates.clear();
  // Only a pair with a certificate, or with public key objects that may
  // disagree, needs its key; a pair's own certificate nearly always holds
  // its key in the very bytes the token gives, which is checked without
  // OpenSSL; only a certificate that differs is judged by decoding both.
  if (candidates.empty() && pair.publicKeys.size() < 2) return;
  Bytes stored;
  if (pair.privateKey == CK_INVALID_HANDLE && pair.publicValues.size() == 1) {
    stored = PublicKeyInfoOf(pair.publicValues.front(), pair.keyType, KeySource::AnyAttribute,
                             KeyForm::AsStored);
  }
  std::optional<PairKey> key;  // settled by OpenSSL, once needed
  const auto settle = [&] {
    if (key) return;
    key = SettleKnownPairKey(pair);
    pair.ambiguous = key->state == PairKey::State::Ambiguous;
  };
  if (stored.empty()) {
    settle();
    if (key->state == PairKey::State::Unknown) {
      // Nothing to compare with: the CKA_ID alone has to do.
      pair.certificates = std::move(candidates);
      return;
    }
    if (pair.ambiguous) return;
  }
  for (CertObject& cert : candidates) {
    const Bytes certKey = CertificateKey(cert.value);
    if (certKey.empty()) continue;
    if (!stored.empty() && certKey == stored) {
      pair.certificates.push_back(std::move(cert));
      continue;
    }
    settle();
    if (key->state == PairKey::State::Settled && SamePublicKey(certKey, key->spki)) {
      pair.certificates.push_back(std::move(cert));
    }
  }
}

ListingHold::ListingHold(std::shared_ptr<Snapshot> snapshot) : snapshot_(std::move(snapshot)) {
  if (snapshot_) ++snapshot_->listings;
}

ListingHold::~ListingHold() {
  if (snapshot_) --snapshot_->listings;
}

ListingHold::ListingHold(ListingHold&& other) noexcept : snapshot_(std::move(other.snapshot_)) {}

ListingHold& ListingHold::operator=(ListingHold&& other) noexcept {
  if (this != &other) {
    if (snapshot_) --snapshot_->listings;
    snapshot_ = std::move(other.snapshot_);
  }
  return *this;
}

namespace {

// The listing's search, for every object of the token visible without login:
// large batches, and a short one taken as the last, so that a token of a few
// hundred objects costs one or two calls.
constexpr FindRule kListingSearch{256, FindRule::End::ShortBatch, FindRule::AfterFailedInit::Leave};

// A pair as it is being put together from its objects.
struct PairParts {
  RawObject* priv = nullptr;
  std::vector<RawObject*> pubs;  // find order
};

std::unique_ptr<KeyPair> MakePair(TokenIndex* token, const PairParts& parts) {
  auto pair = std::make_unique<KeyPair>();
  const RawObject& main = parts.priv != nullptr ? *parts.priv : *parts.pubs.front();
  pair->token = token;
  pair->hasId = main.hasId;
  pair->id = main.id;
  pair->label = main.label;
  pair->keyType = main.keyType;
  for (RawObject* pub : parts.pubs) {
    pair->publicKeys.push_back(pub->handle);
    pair->publicValues.push_back(std::move(pub->key));
  }
  // The exchange class when the key may decrypt, unwrap or derive: as the
  // private key says where visible, else as the public key's encrypt, wrap and
  // derive say.
  bool exchange = false;
  if (parts.priv != nullptr) {
    pair->privateKey = parts.priv->handle;
    pair->privateValues = std::move(parts.priv->key);
    exchange = parts.priv->decrypt || parts.priv->unwrap || parts.priv->derive;
  } else {
    const RawObject& pub = *parts.pubs.front();
    exchange = pub.encrypt || pub.wrap || pub.derive;
  }
  pair->keySpec = exchange ? AT_KEYEXCHANGE : AT_SIGNATURE;
  return pair;
}

// The bytes of values a snapshot keeps of one token: far above what any real
// token holds (a few kilobytes per object).
constexpr std::size_t kMaxTokenBytes = std::size_t{64} << 20;

std::size_t KeptBytes(const RawObject& obj) {
  const KeyValues& k = obj.key;
  return obj.id.size() + obj.label.size() + obj.certificate.size() + k.info.size() +
         k.modulus.size() + k.exponent.size() + k.ecParams.size() + k.ecPoint.size() +
         k.value.size() + k.gost3410.size() + k.gost3411.size();
}

// Reads the objects `handles` names into `objects`, keeping the key objects
// and the X.509 certificates with a CKA_ID: CKR_OK, or the result that fails
// the token (a read that speaks of the token rather than of one object, the
// odd result every object gave, CKR_DEVICE_MEMORY when the values to keep
// pass kMaxTokenBytes). An object that vanished since the search, or whose
// read fails for reasons of its own, is left out. With `Vanished::Twice`
// an object is taken as vanished only when a second read says so too: a
// write that believed a module's spurious CKR_OBJECT_HANDLE_INVALID for an
// older certificate would leave it beside the new one.
enum class Vanished { Once, Twice };
CK_RV ReadObjects(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session,
                  const std::vector<CK_OBJECT_HANDLE>& handles, std::vector<RawObject>& objects,
                  Vanished vanished = Vanished::Once) {
  objects.reserve(handles.size());
  ObjectReader reader(fn, session);
  CK_RV firstOdd = CKR_OK;
  std::size_t read = 0;
  std::size_t kept = 0;  // bytes of the values the snapshot keeps
  for (const auto handle : handles) {
    RawObject obj;
    obj.handle = handle;
    CK_RV rv = reader.Read(obj);
    if (rv == CKR_OBJECT_HANDLE_INVALID && vanished == Vanished::Twice) rv = reader.Read(obj);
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
      kept += KeptBytes(obj);
      // Each value is bounded, their sum too: a module that gives many
      // objects of huge values is not followed into all memory.
      if (kept > kMaxTokenBytes) return CKR_DEVICE_MEMORY;
      objects.push_back(std::move(obj));
    }
  }
  if (reader.perAttribute()) {
    LogLazy(LogArea::Token, [] {
      return std::string(
          "the module does not answer a template of several attributes as "
          "PKCS#11 asks: objects read attribute by attribute");
    });
  }
  // Every object odd: the token as a whole is failing, not one object.
  return read == 0 ? firstOdd : CKR_OK;
}

// Makes the token's pairs of `objects` (taking their values), with their
// certificate candidates unjudged: pairs with a CKA_ID in ascending CKA_ID,
// then those without one in find order.
void MakePairs(TokenIndex& token, std::vector<RawObject>& objects) {
  std::map<Bytes, PairParts> byId;  // ascending CKA_ID
  std::vector<PairParts> withoutId;
  std::map<Bytes, std::vector<CertObject>> certificates;
  for (auto& obj : objects) {
    if (obj.cls == CKO_CERTIFICATE) {
      const auto bytes = static_cast<CK_ULONG>(obj.certificate.size());
      certificates[obj.id].push_back(
          {obj.handle, bytes, std::move(obj.certificate), obj.isPrivate});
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
  for (auto& [id, parts] : byId) {
    auto pair = MakePair(&token, parts);
    if (const auto it = certificates.find(id); it != certificates.end()) {
      pair->unjudged = std::move(it->second);
    }
    pair->judged = false;
    token.pairs.push_back(std::move(pair));
  }
  for (const auto& parts : withoutId) token.pairs.push_back(MakePair(&token, parts));
}

// Reads one token into `token` (slot and token fields already set). Pairs
// are made with their certificate candidates unjudged. CKR_OK, or the result
// of the session, the search or ReadObjects that fails the token.
CK_RV ReadToken(CK_FUNCTION_LIST* fn, TokenIndex& token) {
  token.session = std::make_unique<Session>();
  Session& session = *token.session;
  CK_RV rv = session.Open(fn, token.slot);
  if (rv != CKR_OK) return rv;
  std::vector<CK_OBJECT_HANDLE> handles;
  rv = FindObjects(fn, session.handle(), nullptr, 0, kListingSearch, handles);
  if (rv != CKR_OK) return rv;
  std::vector<RawObject> objects;
  rv = ReadObjects(fn, session.handle(), handles, objects);
  if (rv != CKR_OK) return rv;
  MakePairs(token, objects);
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
  // A pair's class is always one of kKeySpecs (MakePair).
  const auto slot = [](Container& c, DWORD keySpec) -> KeyPair*& {
    return c.pairs[KeyClassIndex(keySpec).value()];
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

// The token part of the container names of `token` (label and serial set):
// its label, or "label (serial)" when an earlier token of the provider has
// that label, or "label (serial #k)" when one has that serial too. Added to
// `tokenNames`, the parts given so far.
std::string TokenNamePart(const TokenIndex& token, std::set<std::string>& tokenNames) {
  std::string part = NameText(token.label);
  if (tokenNames.contains(part)) part += " (" + NameText(token.serial) + ")";
  for (int k = 2; tokenNames.contains(part); ++k) {
    part = NameText(token.label) + " (" + NameText(token.serial) + " #" + std::to_string(k) + ")";
  }
  tokenNames.insert(part);
  return part;
}

// Reads the token in `slot` of a started module into `out`: CKR_OK with `out`
// set, CKR_OK with `out` empty for a token not initialised (skipped), or the
// result that failed it (C_GetTokenInfo's, or ReadToken's). Logs each.
CK_RV ReadSlot(const Module& module, CK_SLOT_ID slot, std::set<std::string>& tokenNames,
               std::unique_ptr<TokenIndex>& out) {
  // The token lines name the module and slot, the token's label and what
  // the read found; never an object's value.
  const auto where = [&] {
    return "module \"" + module.name + "\", slot " + std::to_string(slot) + ": ";
  };
  CK_TOKEN_INFO info{};
  if (const CK_RV infoRv = module.fn->C_GetTokenInfo(slot, &info); infoRv != CKR_OK) {
    LogLazy(LogArea::Token, [&] { return where() + "C_GetTokenInfo " + CkrName(infoRv); });
    return infoRv;
  }
  if ((info.flags & CKF_TOKEN_INITIALIZED) == 0) {
    LogLazy(LogArea::Token, [&] { return where() + "token not initialised, skipped"; });
    return CKR_OK;
  }
  auto token = std::make_unique<TokenIndex>();
  token->slot = slot;
  token->label = TrimPadded(info.label, sizeof info.label);
  token->serial = TrimPadded(info.serialNumber, sizeof info.serialNumber);
  token->flags = info.flags;
  token->info = info;
  // A module that cannot create or destroy objects leaves its tokens as
  // they are, whatever they say of themselves.
  if (!module.missingForWriting.empty()) token->flags |= CKF_WRITE_PROTECTED;
  token->namePart = TokenNamePart(*token, tokenNames);
  const CK_RV readRv = ReadToken(module.fn, *token);
  LogLazy(LogArea::Token, [&] {
    std::string line = where() + "token \"" + token->label + "\" read: " + CkrName(readRv);
    if (readRv == CKR_OK) {
      line += ", " + std::to_string(token->pairs.size()) + " key pairs";
    } else {
      line += ", left out of the list";
    }
    return line;
  });
  if (readRv == CKR_OK) out = std::move(token);
  return readRv;
}

}  // namespace

CK_RV ReadPairAfresh(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const Bytes& id,
                     const FindRule& rule, PairClasses classes, TokenIndex& scratch,
                     KeyPair*& out) {
  out = nullptr;
  std::vector<CK_OBJECT_HANDLE> handles;
  for (const CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
    if (cls == CKO_PRIVATE_KEY && classes == PairClasses::PublicKeys) continue;
    // The class first: a module may match a template in its order, and
    // SoftHSM2 then passes over every other object on a number rather than
    // on a copy of its CKA_ID.
    Attributes query;
    query.Add(CKA_CLASS, cls).Add(CKA_ID, id);
    std::vector<CK_OBJECT_HANDLE> found;
    if (CK_RV rv = FindObjects(fn, session, query.data(), query.count(), rule, found);
        rv != CKR_OK) {
      return rv;
    }
    handles.insert(handles.end(), found.begin(), found.end());
  }
  std::vector<RawObject> objects;
  CK_RV rv = ReadObjects(fn, session, handles, objects, Vanished::Twice);
  if (rv != CKR_OK) return rv;
  scratch.pairs.clear();
  MakePairs(scratch, objects);
  // A module's search may ignore its template: only the pair the objects
  // themselves give `id` is the one asked for.
  for (const auto& pair : scratch.pairs) {
    if (pair->hasId && pair->id == id) out = pair.get();
  }
  return CKR_OK;
}

CK_RV TakeSnapshot(const Module& module, std::shared_ptr<Snapshot>& out) {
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
    std::unique_ptr<TokenIndex> token;
    if (const CK_RV slotRv = ReadSlot(module, slot, tokenNames, token); slotRv != CKR_OK) {
      failed(slotRv);
    } else if (token) {
      snapshot->tokens.push_back(std::move(token));
    }
  }
  std::set<std::string> names;
  for (auto& token : snapshot->tokens) MakeContainers(*token, snapshot->containers, names);
  for (std::size_t i = 0; i < snapshot->containers.size(); ++i) {
    Container& container = snapshot->containers[i];
    snapshot->byName.emplace(container.name, i);
    snapshot->longestName = std::max(snapshot->longestName, container.name.size());
    if (i < kExaminedContainers) {
      for (KeyPair* pair : container.pairs) {
        if (pair != nullptr) JudgeCertificates(*pair);
      }
    }
  }
  out = std::move(snapshot);
  return CKR_OK;
}

}  // namespace ordavik::crypt::detail
