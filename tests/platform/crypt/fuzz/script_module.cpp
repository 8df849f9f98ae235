// SPDX-License-Identifier: Apache-2.0
// The scripted PKCS#11 module of the module answer fuzzer (script_module.h
// gives the script's layout). Its token model answers as a sound module
// does; a lie changes one answer. The lies are those vendors' modules are
// known to tell: counts and lengths above what was asked or announced,
// CK_UNAVAILABLE_INFORMATION as a length beside CKR_OK, searches that never
// end or ignore their template, slots that appear between two calls, objects
// created or destroyed other than as answered, results out of place. Every
// lie still writes only within the buffers the caller gave.
#include "tests/platform/crypt/fuzz/script_module.h"

#include <p11-kit/pkcs11.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/platform/crypt/fuzz/script_data.h"

namespace {

using namespace ordavik::fuzz;
using Bytes = std::vector<unsigned char>;

// Each function's own kinds of lie, beside the two every function has.
constexpr unsigned kOwnKinds[kScriptFunctions] = {
    0,  // C_Initialize
    0,  // C_Finalize
    5,  // C_GetSlotList
    4,  // C_GetTokenInfo
    2,  // C_OpenSession
    0,  // C_CloseSession
    1,  // C_Login
    0,  // C_Logout
    3,  // C_FindObjectsInit
    6,  // C_FindObjects
    0,  // C_FindObjectsFinal
    9,  // C_GetAttributeValue
    3,  // C_CreateObject
    2,  // C_DestroyObject
};

// The answers a lie of kind 0 or 1 gives; a pool byte past the table reads a
// whole answer from the pool instead.
constexpr CK_RV kAnswers[] = {
    CKR_GENERAL_ERROR,
    CKR_DEVICE_ERROR,
    CKR_DEVICE_REMOVED,
    CKR_TOKEN_NOT_PRESENT,
    CKR_SESSION_HANDLE_INVALID,
    CKR_OBJECT_HANDLE_INVALID,
    CKR_BUFFER_TOO_SMALL,
    CKR_USER_NOT_LOGGED_IN,
    CKR_SESSION_READ_ONLY,
    CKR_ATTRIBUTE_TYPE_INVALID,
    CKR_ATTRIBUTE_SENSITIVE,
    CKR_OPERATION_ACTIVE,
    CKR_OPERATION_NOT_INITIALIZED,
    CKR_FUNCTION_FAILED,
    CKR_ARGUMENTS_BAD,
    CKR_CRYPTOKI_NOT_INITIALIZED,
    CKR_USER_ALREADY_LOGGED_IN,
    CKR_PIN_INCORRECT,
    CKR_PIN_LOCKED,
    CKR_TOKEN_WRITE_PROTECTED,
    CKR_OK,
    CKR_HOST_MEMORY,
    CKR_SLOT_ID_INVALID,
    CKR_DEVICE_MEMORY,
    CKR_FUNCTION_NOT_SUPPORTED,
    CKR_TEMPLATE_INCOMPLETE,
    CKR_FUNCTION_CANCELED,
    CKR_VENDOR_DEFINED | 1,
};

// Values a lie puts into a CK_ULONG attribute (class, key type, certificate
// type): the ones the crypt layer tells apart, and some it never expects.
constexpr CK_ULONG kUlongValues[] = {
    CKO_DATA,
    CKO_CERTIFICATE,
    CKO_PUBLIC_KEY,
    CKO_PRIVATE_KEY,
    CKO_SECRET_KEY,
    CKK_RSA,
    CKK_EC,
    CKK_EC_EDWARDS,
    CKK_GOSTR3410,
    0xD4321003UL,
    CKC_X_509,
    CKC_WTLS,
    CK_UNAVAILABLE_INFORMATION,
    CKO_VENDOR_DEFINED,
};

// One four-byte lie record of the script, decoded by ordavik_script_load. A lie that is not sticky
// answers one call and is then spent; a sticky one goes on answering every later call of its
// function that no earlier record takes. `kind` is kept as read and reduced to the function's own
// range in Call.
struct Lie {
  unsigned long from = 0;  // the first call it may answer
  unsigned fn = 0;
  unsigned kind = 0;
  bool sticky = false;
  bool spent = false;
};

// An object is just its attributes as raw bytes, so searches and reads need no knowledge of types.
// An attribute missing from `attrs` differs from one present with an empty value: the first reads
// as CKR_ATTRIBUTE_TYPE_INVALID, the second as length 0 with CKR_OK.
struct Object {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attrs;
  bool sensitiveValue = false;  // CKA_VALUE is a secret (a private key's)

  // Without CKA_PRIVATE, or with an empty value for it, an object counts as public. That matters
  // for created objects, which get no default attributes.
  bool IsPrivate() const {
    const auto it = attrs.find(CKA_PRIVATE);
    return it != attrs.end() && !it->second.empty() && it->second[0] == CK_TRUE;
  }
};

// `flags` is what C_GetTokenInfo reports and also what login and write checks go by. `loggedIn`
// belongs to the token and not to a session, as PKCS#11 has it: one login serves all sessions on
// the slot.
struct Token {
  CK_SLOT_ID slot = 0;
  bool initialized = true;
  std::string label;
  std::string serial;
  CK_FLAGS flags = 0;
  bool loginToChange = false;
  bool loggedIn = false;
  std::vector<Object> objects;
};

// `found` is a snapshot of handles taken when the search starts and `next` the position in it. An
// object destroyed in between is still handed out, and its handle then reads as invalid.
struct SessionState {
  CK_SLOT_ID slot = 0;
  bool readWrite = false;
  bool finding = false;
  std::vector<CK_OBJECT_HANDLE> found;
  std::size_t next = 0;
};

// Everything that one script can change lives here, so that assigning a fresh State is a full
// reset. The function list stays outside because its address must outlast the reset.
struct State {
  Bytes script;
  std::vector<Lie> lies;
  std::size_t pool = 0;  // next pool byte in `script`
  unsigned long calls = 0;
  bool initialized = false;
  std::vector<Token> tokens;
  std::map<CK_SESSION_HANDLE, SessionState> sessions;
  // Both counters only go up until the next load, so a closed session's or destroyed object's
  // handle never comes to name a new one. They start at 1, as 0 is CK_INVALID_HANDLE.
  CK_SESSION_HANDLE nextSession = 1;
  CK_OBJECT_HANDLE nextObject = 1;
  // A lie that shows the caller an object other than it is has fired (any
  // lie of C_GetAttributeValue, or a C_CreateObject that names another
  // object or keeps other bytes): from then on the caller cannot know what
  // it destroys.
  bool misled = false;
  // The caller asked to destroy an object that is not one of the pair's
  // certificates while nothing had misled it.
  bool foreignDestroy = false;
};

// One state for the whole library: the fuzzer's own dlopen handle and p11-kit's use of the module
// meet here, which is how a script loaded through the one steers the answers given through the
// other.
State& S() {
  static State state;
  return state;
}

// ---- the pool ----

unsigned char PoolByte() {
  // An exhausted pool gives zeros without end, so a short script still has a defined answer for
  // every lie. For PoolAnswer that zero means the first table entry, CKR_GENERAL_ERROR.
  State& s = S();
  return s.pool < s.script.size() ? s.script[s.pool++] : 0;
}

// Takes the low byte first, whatever the host's byte order, and uses up sizeof(CK_ULONG) pool
// bytes. Pool bytes 02 01 followed by zeros give 0x0102.
CK_ULONG PoolUlong() {
  CK_ULONG value = 0;
  for (unsigned i = 0; i < sizeof value; ++i) value |= static_cast<CK_ULONG>(PoolByte()) << (8 * i);
  return value;
}

Bytes PoolBytes(std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = PoolByte();
  return out;
}

// The table has 28 entries, so a pick of 0 to 27 costs one pool byte, and 20 is CKR_OK: a lying
// answer can also claim success. A pick of 28 or more costs a further CK_ULONG and can return a
// code that no header defines.
CK_RV PoolAnswer() {
  const unsigned char pick = PoolByte();
  return pick < std::size(kAnswers) ? kAnswers[pick] : PoolUlong();
}

// ---- the token model ----

Bytes Ulong(CK_ULONG value) {
  // PKCS#11 passes CK_ULONG attributes in the host's own layout, so the bytes are copied as they
  // stand. Searches compare them bytewise with what the caller passes, hence size and order must
  // be the caller's.
  Bytes out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

Bytes Bool(bool value) { return {static_cast<unsigned char>(value ? CK_TRUE : CK_FALSE)}; }

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

template <std::size_t N>
Bytes Of(const unsigned char (&bytes)[N]) {
  return Bytes(bytes, bytes + N);
}

// CKA_EC_POINT holds the point wrapped in a DER OCTET STRING: tag 0x04, a length, the point. The
// single length byte is right only below 128; an uncompressed P-256 point of 65 bytes gives 0x41.
// The point's own first byte, also 0x04, is not this tag.
Bytes EcPoint() {
  Bytes point = {0x04, static_cast<unsigned char>(sizeof kPairPoint)};
  point.insert(point.end(), std::begin(kPairPoint), std::end(kPairPoint));
  return point;
}

// Builds either half of an EC pair. Only the private half can be hidden before login; a public key
// stays readable, and so can be compared with a certificate's key without a PIN.
Object EcKey(bool priv, const Bytes& id, const char* label, bool hidden) {
  Object o;
  o.attrs[CKA_CLASS] = Ulong(priv ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
  o.attrs[CKA_KEY_TYPE] = Ulong(CKK_EC);
  // An empty id leaves CKA_ID out altogether, so that a search by CKA_ID cannot find the key, not
  // even one for an empty id.
  if (!id.empty()) o.attrs[CKA_ID] = id;
  o.attrs[CKA_LABEL] = Text(label);
  o.attrs[CKA_TOKEN] = Bool(true);
  o.attrs[CKA_PRIVATE] = Bool(priv && hidden);
  o.attrs[CKA_DERIVE] = Bool(true);
  o.attrs[priv ? CKA_SIGN : CKA_VERIFY] = Bool(true);
  o.attrs[priv ? CKA_DECRYPT : CKA_ENCRYPT] = Bool(false);
  o.attrs[priv ? CKA_UNWRAP : CKA_WRAP] = Bool(false);
  o.attrs[CKA_EC_PARAMS] = Of(kP256Params);
  if (priv) {
    o.attrs[CKA_SENSITIVE] = Bool(true);
    // The value is there but cannot be read: `sensitiveValue` makes Fill answer
    // CKR_ATTRIBUTE_SENSITIVE, which differs from the answer for an attribute the object lacks.
    o.attrs[CKA_VALUE] = Bytes(32, 0x5A);
    o.sensitiveValue = true;
  } else {
    o.attrs[CKA_EC_POINT] = EcPoint();
  }
  return o;
}

// Both halves carry the modulus and public exponent (65537, big-endian) and share the CKA_ID B2,
// so the pair can be matched by id or by modulus. No secret component is stored; asking for one
// gives CKR_ATTRIBUTE_TYPE_INVALID.
Object RsaKey(bool priv, bool hidden) {
  Object o;
  o.attrs[CKA_CLASS] = Ulong(priv ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
  o.attrs[CKA_KEY_TYPE] = Ulong(CKK_RSA);
  o.attrs[CKA_ID] = {0xB2};
  o.attrs[CKA_LABEL] = Text("rsa");
  o.attrs[CKA_TOKEN] = Bool(true);
  o.attrs[CKA_PRIVATE] = Bool(priv && hidden);
  o.attrs[priv ? CKA_SIGN : CKA_VERIFY] = Bool(true);
  o.attrs[priv ? CKA_DECRYPT : CKA_ENCRYPT] = Bool(false);
  o.attrs[CKA_MODULUS] = Of(kRsaModulus);
  o.attrs[CKA_PUBLIC_EXPONENT] = {0x01, 0x00, 0x01};
  return o;
}

Object Certificate(const Bytes& id, const Bytes& der, bool isPrivate) {
  Object o;
  o.attrs[CKA_CLASS] = Ulong(CKO_CERTIFICATE);
  o.attrs[CKA_CERTIFICATE_TYPE] = Ulong(CKC_X_509);
  o.attrs[CKA_ID] = id;
  o.attrs[CKA_LABEL] = Text("pair");
  o.attrs[CKA_TOKEN] = Bool(true);
  o.attrs[CKA_PRIVATE] = Bool(isPrivate);
  o.attrs[CKA_VALUE] = der;
  return o;
}

// Holds the same bytes as the older certificate, but as a CKO_DATA object. PairCertificate rejects
// it by class, so that a caller which picks what to destroy by value alone is caught.
Object DataCopy() {
  Object o;
  o.attrs[CKA_CLASS] = Ulong(CKO_DATA);
  o.attrs[CKA_LABEL] = Text("copy");
  o.attrs[CKA_APPLICATION] = Text("archive");
  o.attrs[CKA_TOKEN] = Bool(true);
  o.attrs[CKA_PRIVATE] = Bool(false);
  o.attrs[CKA_VALUE] = Of(kOlderCertificateDer);
  return o;
}

// Every object of every token must come through here to get its handle; handles run across tokens.
// The push can move the token's objects, so an Object pointer taken before it must not be used
// after it.
void Add(Token& token, Object o) {
  o.handle = S().nextObject++;
  token.objects.push_back(std::move(o));
}

// Turns the script's first two bytes into the slots. Handles follow the order of the Add calls:
// with the EC private and public key bits both set, these get 1 and 2. Reordering the calls
// changes what an existing script's pool bytes select.
void BuildTokens(unsigned objects, unsigned tokenBits) {
  State& s = S();
  Token first;
  first.slot = 1;
  first.label = "fuzz";
  first.serial = "1";
  first.flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_RNG;
  // One bit sets both the flag that the token reports and the rule that ChangeRefused applies, so
  // that a sound token asks for the login it announces.
  if (tokenBits & kLoginToChange) first.flags |= CKF_LOGIN_REQUIRED;
  if (tokenBits & kWriteProtected) first.flags |= CKF_WRITE_PROTECTED;
  if (tokenBits & kPinPad) first.flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  if (tokenBits & kPinLocked) first.flags |= CKF_USER_PIN_LOCKED;
  first.loginToChange = (tokenBits & kLoginToChange) != 0;
  const bool hidden = (tokenBits & kPrivateKeysHidden) != 0;
  const Bytes a1 = {0xA1};
  if (objects & kEcPrivateKey) Add(first, EcKey(true, a1, "pair", hidden));
  if (objects & kEcPublicKey) Add(first, EcKey(false, a1, "pair", hidden));
  if (objects & kOlderCertificate) {
    Add(first, Certificate(a1, Of(kOlderCertificateDer), (tokenBits & kPrivateCertificate) != 0));
  }
  // Carries the pair's CKA_ID but another key's certificate, so the id alone does not tell what
  // may be replaced. PairCertificate counts its destruction as foreign.
  if (objects & kOtherKeyCertificate) Add(first, Certificate(a1, Of(kOtherCertificateDer), false));
  if (objects & kRsaPair) {
    Add(first, RsaKey(true, hidden));
    Add(first, RsaKey(false, hidden));
  }
  if (objects & kDataCopy) Add(first, DataCopy());
  if (objects & kArchivedCopy) Add(first, Certificate({0xA2}, Of(kOlderCertificateDer), false));
  if (objects & kLooseKey) Add(first, EcKey(false, {}, "loose", hidden));
  s.tokens.push_back(std::move(first));

  // The low two bits add 0, 1 or 2 slots, and 3 acts like 2. The second slot holds a lone public
  // key; the third a token that is listed but on which C_OpenSession answers
  // CKR_TOKEN_NOT_RECOGNIZED.
  const unsigned more = tokenBits & 3u;
  if (more >= 1) {
    Token second;
    second.slot = 2;
    second.label = "spare";
    second.serial = "2";
    second.flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
    Add(second, EcKey(false, {0xC3}, "spare", false));
    s.tokens.push_back(std::move(second));
  }
  if (more >= 2) {
    Token blank;
    blank.slot = 3;
    blank.initialized = false;
    blank.label = "";
    blank.serial = "3";
    s.tokens.push_back(std::move(blank));
  }
}

// The pointer stays good until the next load, because nothing adds or removes tokens after
// BuildTokens. Calls that start from a live session dereference the result unchecked: a session is
// only made on a slot found here, and a load drops sessions and tokens together.
Token* FindToken(CK_SLOT_ID slot) {
  for (Token& t : S().tokens) {
    if (t.slot == slot) return &t;
  }
  return nullptr;
}

SessionState* FindSession(CK_SESSION_HANDLE handle) {
  auto& sessions = S().sessions;
  const auto it = sessions.find(handle);
  return it == sessions.end() ? nullptr : &it->second;
}

// A private object before login gives null just as an unknown handle does, so the caller sees
// CKR_OBJECT_HANDLE_INVALID in both cases and cannot tell them apart.
Object* FindVisible(Token& token, CK_OBJECT_HANDLE handle) {
  for (Object& o : token.objects) {
    if (o.handle == handle) return !o.IsPrivate() || token.loggedIn ? &o : nullptr;
  }
  return nullptr;
}

// ---- one call ----

// What the script says about the call under way: honest (kind < 0), or one
// kind of lie.
struct Call {
  // Each scripted function must make its Call first and exactly once: that numbers the call and
  // settles which lie, if any, answers it. Functions without a Call are neither counted nor lied
  // about, so giving one a Call would shift the numbers that existing scripts refer to.
  explicit Call(ScriptFunction fn) {
    State& s = S();
    const unsigned long number = ++s.calls;
    for (Lie& lie : s.lies) {
      // The first fitting record in script order wins. Call numbers start at 1, so a `from` of 0
      // acts like 1; and `from` is a lower bound, so a lie waits for the first call of its
      // function from there on.
      if (lie.fn != fn || lie.from > number || (lie.spent && !lie.sticky)) continue;
      // Spent as soon as it is met, even if the function then fails on a bad argument or the kind
      // has no effect in that call.
      lie.spent = true;
      // Every function has kinds 0 and 1, its own start at 2. C_GetSlotList has 5 of its own, so 7
      // in all: a scripted kind of 9 becomes 2. A new kind changes the modulus and thereby the
      // meaning of existing scripts for that function.
      kind = static_cast<int>(lie.kind % (2 + kOwnKinds[fn]));
      // Must come after the reduction, since it looks at the final kind. For C_GetAttributeValue
      // any lie counts, a plain refusal too, as the caller may then have to decide about an object
      // without having seen it.
      if (fn == kGetAttributeValue || (fn == kCreateObject && (kind == 2 || kind == 4))) {
        s.misled = true;
      }
      break;
    }
  }
  bool Is(int k) const { return kind == k; }
  // A lie of kind 0 answers before any work.
  bool Refuses(CK_RV& rv) const {
    // `rv` is only set when this returns true. The answer may be CKR_OK, in which case the caller
    // is told of success while its output arguments were never written.
    if (kind != 0) return false;
    rv = PoolAnswer();
    return true;
  }
  // A lie of kind 1 replaces the answer after the work.
  CK_RV Answer(CK_RV rv) const { return kind == 1 ? PoolAnswer() : rv; }

  int kind = -1;
};

// ---- the functions ----

CK_RV ScInitialize(CK_VOID_PTR) {
  // With kind 0 the module stays uninitialized whatever the answer says; with kind 1 it is
  // initialized even if the answer is an error.
  Call call(kInitialize);
  CK_RV rv = CKR_OK;
  if (call.Refuses(rv)) return rv;
  State& s = S();
  if (s.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  s.initialized = true;
  return call.Answer(CKR_OK);
}

// A lie of C_Finalize changes only its answer: the module ends all the
// same, so that the next script finds it as a fresh load would.
CK_RV ScFinalize(CK_VOID_PTR) {
  Call call(kFinalize);
  State& s = S();
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  s.initialized = false;
  // Sessions and logins end here, but tokens keep their objects: a certificate written before
  // C_Finalize is still there after the next C_Initialize. Only a load restores the scripted
  // objects.
  s.sessions.clear();
  for (Token& t : s.tokens) t.loggedIn = false;
  return call.kind == 0 || call.kind == 1 ? PoolAnswer() : CKR_OK;
}

CK_RV ScGetInfo(CK_INFO_PTR info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  *info = CK_INFO{};
  info->cryptokiVersion = {2, 40};
  // PKCS#11 text fields are of fixed width, filled with blanks and without a terminating zero,
  // hence the blanks first and then a copy of the letters alone.
  std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
  std::memset(info->libraryDescription, ' ', sizeof info->libraryDescription);
  std::memcpy(info->manufacturerID, "Ordavik", 7);
  std::memcpy(info->libraryDescription, "scripted module", 15);
  return CKR_OK;
}

CK_RV ScGetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  Call call(kGetSlotList);
  CK_RV rv = CKR_OK;
  if (call.Refuses(rv)) return rv;
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  (void)present;  // every slot holds a token
  std::vector<CK_SLOT_ID> slots;
  for (const Token& t : S().tokens) slots.push_back(t.slot);
  const CK_ULONG n = slots.size();
  // Only a call that passes a list can tell this lie. If the lie falls on the size query it has no
  // effect there, and is used up unless sticky; a sticky one refuses every attempt to fetch the
  // list.
  if (call.Is(4) && list != nullptr) {  // a slot appeared since the size query
    *count = n + 1;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (list == nullptr) {
    *count = n;
  } else if (*count < n) {
    *count = n;
    rv = CKR_BUFFER_TOO_SMALL;
  } else {
    // Kept because `*count` is both the room given and the number returned. Writes stop at n,
    // which is at most the room, whatever number is announced: with room 3, 3 slots and a pool
    // byte of 2, kind 6 announces 6 and writes 3.
    const CK_ULONG room = *count;
    for (CK_ULONG i = 0; i < n; ++i) list[i] = call.Is(5) ? PoolUlong() : slots[i];
    *count = call.Is(6) ? room + 1 + PoolByte() : n;
    rv = CKR_OK;
  }
  // These two apply to the size query and the filling call alike, so a caller may size its buffer
  // by the false count or read the list by it.
  if (call.Is(2)) *count = n + 1 + PoolByte();  // more than there are
  if (call.Is(3)) *count = 0x7FFFFFFF;
  return call.Answer(list == nullptr ? CKR_OK : rv);
}

CK_RV ScGetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  if (FindToken(slot) == nullptr) return CKR_SLOT_ID_INVALID;
  *info = CK_SLOT_INFO{};
  std::memset(info->slotDescription, ' ', sizeof info->slotDescription);
  std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
  info->flags = CKF_TOKEN_PRESENT;
  return CKR_OK;
}

// Cuts text longer than the field and leaves no terminating zero. "fuzz" in a 32-byte label gives
// four letters and 28 blanks; an empty text gives only blanks.
void Padded(unsigned char* field, std::size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

CK_RV ScGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  Call call(kGetTokenInfo);
  CK_RV rv = CKR_OK;
  if (call.Refuses(rv)) return rv;
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  const Token* token = FindToken(slot);
  if (token == nullptr) return CKR_SLOT_ID_INVALID;
  *info = CK_TOKEN_INFO{};
  Padded(info->label, sizeof info->label, token->label);
  Padded(info->manufacturerID, sizeof info->manufacturerID, "Ordavik");
  Padded(info->model, sizeof info->model, "script");
  Padded(info->serialNumber, sizeof info->serialNumber, token->serial);
  info->flags = token->flags;
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulMaxPinLen = 64;
  info->ulMinPinLen = 4;
  // Only the report changes. Login and write checks go on using the token's own flags, so the
  // caller may be told of a write protection that does not exist, or not told of one that does.
  if (call.Is(2)) info->flags = PoolUlong();
  if (call.Is(3)) {
    // Raw bytes: control characters, zeros and invalid UTF-8 can all turn up here, and a drained
    // pool gives a label of zeros in place of blanks.
    const Bytes label = PoolBytes(sizeof info->label);
    std::memcpy(info->label, label.data(), label.size());
  }
  if (call.Is(4)) {
    const Bytes serial = PoolBytes(sizeof info->serialNumber);
    std::memcpy(info->serialNumber, serial.data(), serial.size());
  }
  if (call.Is(5)) {
    // Flips bits in the true flags where kind 2 replaces them all. With a drained pool the flags
    // stay true here, whereas kind 2 then reports none set.
    info->flags ^= PoolUlong();
    info->ulMinPinLen = PoolUlong();
  }
  return call.Answer(CKR_OK);
}

CK_RV ScOpenSession(CK_SLOT_ID slot, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                    CK_SESSION_HANDLE_PTR session) {
  Call call(kOpenSession);
  CK_RV rv = CKR_OK;
  if (call.Refuses(rv)) return rv;
  State& s = S();
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (session == nullptr) return CKR_ARGUMENTS_BAD;
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  const Token* token = FindToken(slot);
  if (token == nullptr) return CKR_SLOT_ID_INVALID;
  if (!token->initialized) return CKR_TOKEN_NOT_RECOGNIZED;
  // Nothing is stored, so later use of the handle gives CKR_SESSION_HANDLE_INVALID unless the pool
  // happened to name a live session.
  if (call.Is(3)) {  // a handle, and no session behind it
    *session = PoolUlong();
    return CKR_OK;
  }
  const CK_SESSION_HANDLE handle = s.nextSession++;
  SessionState fresh;
  fresh.slot = slot;
  fresh.readWrite = (flags & CKF_RW_SESSION) != 0;
  s.sessions[handle] = std::move(fresh);
  // Another session's handle (or a stale one) for the new session.
  *session = call.Is(2) ? static_cast<CK_SESSION_HANDLE>(PoolByte() % 4) : handle;
  return call.Answer(CKR_OK);
}

CK_RV ScCloseSession(CK_SESSION_HANDLE handle) {
  Call call(kCloseSession);
  CK_RV rv = CKR_OK;
  if (call.Refuses(rv)) return rv;
  State& s = S();
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const SessionState* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // Copied before the erase, which leaves `session` dangling.
  const CK_SLOT_ID slot = session->slot;
  s.sessions.erase(handle);
  const bool last = std::none_of(s.sessions.begin(), s.sessions.end(),
                                 [slot](const auto& entry) { return entry.second.slot == slot; });
  // A login ends with the last session on the token, as PKCS#11 requires. A caller that closes its
  // only session must log in again before it sees private objects.
  if (last) {
    if (Token* token = FindToken(slot)) token->loggedIn = false;
  }
  return call.Answer(CKR_OK);
}

CK_RV ScCloseAllSessions(CK_SLOT_ID slot) {
  State& s = S();
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // erase returns the next entry; advancing an iterator whose entry was just erased would be
  // undefined.
  for (auto it = s.sessions.begin(); it != s.sessions.end();) {
    it = it->second.slot == slot ? s.sessions.erase(it) : std::next(it);
  }
  if (Token* token = FindToken(slot)) token->loggedIn = false;
  return CKR_OK;
}

CK_RV ScLogin(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG pinLen) {
  Call call(kLogin);
  CK_RV rv = CKR_OK;
  if (call.Refuses(rv)) return rv;
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const SessionState* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (user != CKU_USER) return CKR_USER_TYPE_INVALID;
  Token& token = *FindToken(session->slot);
  // Later calls show the truth: private objects stay hidden, and a change on a token that wants a
  // login gives CKR_USER_NOT_LOGGED_IN.
  if (call.Is(2)) return CKR_OK;  // says so, and nothing changed
  if (token.loggedIn) return call.Answer(CKR_USER_ALREADY_LOGGED_IN);
  if (token.flags & CKF_USER_PIN_LOCKED) return call.Answer(CKR_PIN_LOCKED);
  // A null PIN asks the token to read it from its own pad and counts as right only when the token
  // has one. On any other token it is CKR_PIN_INCORRECT. Wrong PINs are not counted, so a token
  // never becomes locked during a script.
  const bool pad = (token.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0 && pin == nullptr;
  const bool right = pad || (pin != nullptr && pinLen == std::strlen(kUserPin) &&
                             std::memcmp(pin, kUserPin, pinLen) == 0);
  if (!right) return call.Answer(CKR_PIN_INCORRECT);
  token.loggedIn = true;
  return call.Answer(CKR_OK);
}

CK_RV ScLogout(CK_SESSION_HANDLE handle) {
  Call call(kLogout);
  CK_RV rv = CKR_OK;
  if (call.Refuses(rv)) return rv;
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const SessionState* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  Token& token = *FindToken(session->slot);
  if (!token.loggedIn) return call.Answer(CKR_USER_NOT_LOGGED_IN);
  token.loggedIn = false;
  return call.Answer(CKR_OK);
}

// Whether the token must refuse a change made in `session` now.
CK_RV ChangeRefused(const SessionState& session, const Token& token) {
  // The order decides which reason is given when several hold: a write-protected token says so
  // even in a read-only session without login.
  if (token.flags & CKF_WRITE_PROTECTED) return CKR_TOKEN_WRITE_PROTECTED;
  if (!session.readWrite) return CKR_SESSION_READ_ONLY;
  if (token.loginToChange && !token.loggedIn) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

CK_RV ScCreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR tmpl, CK_ULONG count,
                     CK_OBJECT_HANDLE_PTR object) {
  Call call(kCreateObject);
  CK_RV rv = CKR_OK;
  if (call.Refuses(rv)) return rv;
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const SessionState* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (object == nullptr || (tmpl == nullptr && count > 0)) return CKR_ARGUMENTS_BAD;
  Token& token = *FindToken(session->slot);
  if (const CK_RV refused = ChangeRefused(*session, token); refused != CKR_OK) {
    return call.Answer(refused);
  }
  // Comes after the refusal check, so a token that must not change still says so. `object`
  // receives a pool value, which need not name anything.
  if (call.Is(3)) {  // says it made one, and made none
    *object = PoolUlong();
    return CKR_OK;
  }
  Object o;
  for (CK_ULONG i = 0; i < count; ++i) {
    const auto* bytes = static_cast<const unsigned char*>(tmpl[i].pValue);
    if (bytes == nullptr && tmpl[i].ulValueLen > 0) return CKR_ARGUMENTS_BAD;
    // The bytes are copied because the template belongs to the caller. If a type occurs twice, the
    // later value wins; a null pointer with length 0 stores an empty value.
    o.attrs[tmpl[i].type] = bytes == nullptr ? Bytes{} : Bytes(bytes, bytes + tmpl[i].ulValueLen);
  }
  if (!o.attrs.contains(CKA_CLASS)) return CKR_TEMPLATE_INCOMPLETE;
  if (call.Is(4)) {  // keeps other bytes than it was given
    Bytes& value = o.attrs[CKA_VALUE];
    // Flips the lowest bit of the middle byte, so the length stays the same: in a 500-byte value
    // that is byte 250. PairCertificate no longer recognizes the result, which is why Call marks
    // this kind as misleading.
    if (!value.empty()) value[value.size() / 2] ^= 0x01;
  }
  Add(token, std::move(o));
  *object = token.objects.back().handle;
  // The new object is the last one, and the modulus leaves it out: with 3 objects the index is 0
  // or 1. Alone on the token there is no other to name, and a modulus of 0 would be undefined.
  if (call.Is(2) && token.objects.size() > 1) {  // names another object as the new one
    *object = token.objects[PoolByte() % (token.objects.size() - 1)].handle;
  }
  return call.Answer(CKR_OK);
}

// One of a pair's certificates: an X.509 certificate object under the
// CKA_ID of the token's pair of that key (A1 on the first token, C3 on the
// second) whose value holds the key.
bool PairCertificate(const Token& token, const Object& o) {
  const auto has = [&o](CK_ATTRIBUTE_TYPE type, const Bytes& value) {
    const auto it = o.attrs.find(type);
    return it != o.attrs.end() && it->second == value;
  };
  // Class, type, id and whole value must all agree. The older certificate counts as well, since
  // replacing it is what a write is for. The archived copy has the same bytes but the id A2, and
  // so is foreign.
  return has(CKA_CLASS, Ulong(CKO_CERTIFICATE)) && has(CKA_CERTIFICATE_TYPE, Ulong(CKC_X_509)) &&
         has(CKA_ID, {static_cast<unsigned char>(token.slot == 2 ? 0xC3 : 0xA1)}) &&
         (has(CKA_VALUE, Of(kPairCertificateDer)) || has(CKA_VALUE, Of(kOlderCertificateDer)));
}

CK_RV ScDestroyObject(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object) {
  Call call(kDestroyObject);
  CK_RV rv = CKR_OK;
  if (call.Refuses(rv)) return rv;
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const SessionState* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  Token& token = *FindToken(session->slot);
  const Object* doomed = FindVisible(token, object);
  if (doomed == nullptr) return call.Answer(CKR_OBJECT_HANDLE_INVALID);
  // Judged before the refusal check and before kinds 2 and 3: the attempt counts even if the token
  // refuses it, and what is judged is the object asked for, not the one that a lie removes. The
  // mark stays until the next load.
  if (!PairCertificate(token, *doomed) && !S().misled) S().foreignDestroy = true;
  if (const CK_RV refused = ChangeRefused(*session, token); refused != CKR_OK) {
    return call.Answer(refused);
  }
  if (call.Is(2)) return CKR_OK;  // says so, and destroyed nothing
  CK_OBJECT_HANDLE victim = object;
  // The list cannot be empty, as `doomed` was found in it. The pick ignores visibility and may hit
  // the object that was asked for.
  if (call.Is(3)) victim = token.objects[PoolByte() % token.objects.size()].handle;
  std::erase_if(token.objects, [victim](const Object& o) { return o.handle == victim; });
  return call.Answer(CKR_OK);
}

// The honest answer for one attribute of `o` into `a`; the result it calls
// for (CKR_OK, or why the value is not there).
CK_RV Fill(const Object& o, CK_ATTRIBUTE& a) {
  const auto it = o.attrs.find(a.type);
  if (it == o.attrs.end()) {
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  if (a.type == CKA_VALUE && o.sensitiveValue) {
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_ATTRIBUTE_SENSITIVE;
  }
  const Bytes& value = it->second;
  // The usual two steps of PKCS#11: a null pointer asks for the length, then a call with a buffer
  // fetches the value. A buffer that is too small gets no bytes and an unavailable length, not the
  // length needed.
  if (a.pValue == nullptr) {
    a.ulValueLen = value.size();
    return CKR_OK;
  }
  if (a.ulValueLen < value.size()) {
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (!value.empty()) std::memcpy(a.pValue, value.data(), value.size());
  a.ulValueLen = value.size();
  return CKR_OK;
}

CK_RV ScGetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR tmpl,
                          CK_ULONG count) {
  Call call(kGetAttributeValue);
  CK_RV rv = CKR_OK;
  if (call.Refuses(rv)) return rv;
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const SessionState* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (tmpl == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  Token& token = *FindToken(session->slot);
  const Object* found = FindVisible(token, object);
  // Any object of the token may answer, even a hidden private one, and even when the handle asked
  // for was not valid.
  if (call.Is(10) && !token.objects.empty()) {  // answers for another object
    found = &token.objects[PoolByte() % token.objects.size()];
  }
  if (found == nullptr) return call.Answer(CKR_OBJECT_HANDLE_INVALID);
  // Takes a pool byte in every call that gets here with a template, lie or no lie, so truthful
  // reads also move the pool on for later lies. The order of pool reads is part of what a script
  // means.
  const CK_ULONG target = count > 0 ? PoolByte() % count : 0;
  const CK_ATTRIBUTE_TYPE type = count > 0 ? tmpl[target].type : CKA_CLASS;
  // Kinds 5, 8 and 9 answer from a copy whose value of that attribute is
  // another, or missing; the others from the object itself.
  Object changed;
  if (call.Is(5) || call.Is(8) || call.Is(9)) {
    changed = *found;
    // A random value of 0 to 255 bytes. The index operator adds the attribute if the object had
    // none, so an object can also appear to have something it lacks.
    if (call.Is(5)) changed.attrs[type] = PoolBytes(PoolByte());
    const auto it = changed.attrs.find(type);
    // The replacement keeps the size of a CK_ULONG, so that it passes a length check and the
    // caller has to deal with the value itself. Other attributes are left as they are.
    if (call.Is(8) && it != changed.attrs.end() && it->second.size() == sizeof(CK_ULONG)) {
      it->second = Ulong(kUlongValues[PoolByte() % std::size(kUlongValues)]);
    }
    if (call.Is(9)) changed.attrs.erase(type);
    found = &changed;
  }
  const Object& o = *found;
  rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = tmpl[i];
    // Taken before Fill overwrites the length; kind 4 needs the caller's buffer size to claim more
    // than it.
    const CK_ULONG room = a.ulValueLen;
    const CK_RV one = Fill(o, a);
    // The first failure becomes the answer, but the loop goes on: PKCS#11 wants the remaining
    // attributes filled even if one is not available.
    if (one != CKR_OK && rv == CKR_OK) rv = one;
    if (i != target) continue;
    if (call.Is(2)) a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    // Still fits in 32 bits, but adding 16 or more to it there wraps around to a small number.
    if (call.Is(3)) a.ulValueLen = 0xFFFFFFF0UL;
    if (call.Is(4)) {  // announces more than there is, or claims more than it wrote
      const CK_ULONG given = a.ulValueLen == CK_UNAVAILABLE_INFORMATION ? 0 : a.ulValueLen;
      // With a pool byte of 0, a size query for 65 bytes announces 66, and a buffer of 100 bytes
      // comes back with 101. Fill has already written what fits, so only the length is false.
      a.ulValueLen = (a.pValue == nullptr ? given : room) + 1 + PoolByte();
    }
    if (call.Is(6) && a.ulValueLen != CK_UNAVAILABLE_INFORMATION && a.ulValueLen > 0) {
      // Takes off between 1 and the whole length, so it cannot go below 0: 65 bytes and a pool
      // byte of 10 leave 54. In a filling call the bytes cut off are in the buffer all the same.
      a.ulValueLen -= 1 + PoolByte() % a.ulValueLen;
    }
  }
  // Also covers a failure that Fill reported for any attribute, so that the false length is the
  // caller's only clue. Kind 7 is the reverse: the values are in place and the answer says they
  // did not fit.
  if (call.Is(2) || call.Is(3) || call.Is(4)) rv = CKR_OK;
  if (call.Is(7)) rv = CKR_BUFFER_TOO_SMALL;
  return call.Answer(rv);
}

bool Matches(const Object& o, const CK_ATTRIBUTE* query, CK_ULONG count,
             CK_ATTRIBUTE_TYPE ignored) {
  for (CK_ULONG i = 0; i < count; ++i) {
    if (query[i].type == ignored) continue;
    const auto it = o.attrs.find(query[i].type);
    // Lengths and bytes must agree exactly, and a missing attribute never matches. An empty
    // template matches every object.
    if (it == o.attrs.end() || it->second.size() != query[i].ulValueLen) return false;
    if (query[i].ulValueLen > 0 &&
        std::memcmp(it->second.data(), query[i].pValue, query[i].ulValueLen) != 0) {
      return false;
    }
  }
  return true;
}

CK_RV ScFindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR query, CK_ULONG count) {
  Call call(kFindObjectsInit);
  CK_RV rv = CKR_OK;
  if (call.Refuses(rv)) return rv;
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionState* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (query == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  // A search left open blocks the next one in that session until C_FindObjectsFinal, and its
  // results are kept. A lie of kind 1 below leads here as well: the caller hears of an error
  // although the search is open.
  if (session->finding) return call.Answer(CKR_OPERATION_ACTIVE);
  Token& token = *FindToken(session->slot);
  // Kind 2 ignores the whole template, kind 3 only its CKA_ID.
  const CK_ULONG used = call.Is(2) ? 0 : count;
  // No attribute has the type CK_UNAVAILABLE_INFORMATION, so this value means that nothing is
  // ignored.
  const CK_ATTRIBUTE_TYPE ignored = call.Is(3) ? CKA_ID : CK_UNAVAILABLE_INFORMATION;
  session->found.clear();
  session->next = 0;
  for (const Object& o : token.objects) {
    // Private objects stay out before login even when a lie drops the template.
    if ((!o.IsPrivate() || token.loggedIn) && Matches(o, query, used, ignored)) {
      session->found.push_back(o.handle);
    }
  }
  if (call.Is(4)) {  // every object twice
    // The copy is needed because inserting a vector's own range into itself is undefined.
    const auto once = session->found;
    session->found.insert(session->found.end(), once.begin(), once.end());
  }
  session->finding = true;
  return call.Answer(CKR_OK);
}

CK_RV ScFindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR out, CK_ULONG max,
                    CK_ULONG_PTR count) {
  Call call(kFindObjects);
  CK_RV rv = CKR_OK;
  if (call.Refuses(rv)) return rv;
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionState* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (count == nullptr || (out == nullptr && max > 0)) return CKR_ARGUMENTS_BAD;
  if (!session->finding) return call.Answer(CKR_OPERATION_NOT_INITIALIZED);
  const auto& found = session->found;
  CK_ULONG got = 0;
  if (call.Is(3) || call.Is(4)) {
    // A search that never ends: always a full batch, or always one handle,
    // the same ones over again.
    const CK_ULONG want = call.Is(3) ? max : std::min<CK_ULONG>(max, 1);
    // With handles 4 and 5 found and room for 5, kind 3 gives 4, 5, 4, 5, 4; with nothing found it
    // invents 1, 2, 3 and so on. `next` does not move, so after a lie that is not sticky the true
    // search goes on where it was.
    for (; got < want; ++got) out[got] = found.empty() ? got + 1 : found[got % found.size()];
  } else {
    const std::size_t start = session->next;
    while (got < max && session->next < found.size()) out[got++] = found[session->next++];
    // Only a sticky lie repeats without end; otherwise the batch comes twice and the search then
    // runs to its end.
    if (call.Is(6)) session->next = start;  // the same batch again next time
    if (call.Is(5)) {
      // Kept below 64 so that an invented handle has a good chance of naming a real object, as
      // handles count up from 1. It may also be 0, the invalid handle.
      for (CK_ULONG i = 0; i < got; ++i) out[i] = PoolUlong() % 64;
    }
  }
  *count = got;
  // Always above the room given: with room for 10 and a pool byte of 3 the count is 59. No more
  // than `max` handles were written, so a caller that trusts the count reads past them.
  if (call.Is(2)) *count = max + 1 + (static_cast<CK_ULONG>(PoolByte()) << 4);
  if (call.Is(7)) *count = ~CK_ULONG{0};
  return call.Answer(CKR_OK);
}

CK_RV ScFindObjectsFinal(CK_SESSION_HANDLE handle) {
  Call call(kFindObjectsFinal);
  CK_RV rv = CKR_OK;
  if (call.Refuses(rv)) return rv;
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  SessionState* session = FindSession(handle);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  if (!session->finding) return call.Answer(CKR_OPERATION_NOT_INITIALIZED);
  // A lie of kind 0 returns before this and leaves the search open, so the next C_FindObjectsInit
  // in the session answers CKR_OPERATION_ACTIVE.
  session->finding = false;
  session->found.clear();
  return call.Answer(CKR_OK);
}

// Every other entry of the list: not supported, with the entry's own type.
template <typename... Args>
CK_RV NotSupported(Args...) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Deduces the parameter types from the list entry itself, so each entry gets a function of exactly
// its own signature and no cast is needed.
template <typename... Args>
void Unsupported(CK_RV (*&entry)(Args...)) {
  entry = &NotSupported<Args...>;
}

// Declared ahead because the list holds this function's address while the function returns the
// list.
CK_RV ScGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list);

CK_FUNCTION_LIST MakeList() {
  // Starts with null entries, and a caller may call any entry unchecked. Each function must
  // therefore appear either in the unsupported group or in the assignments after it.
  CK_FUNCTION_LIST l{};
  l.version = {2, 40};
#define ORDAVIK_UNSUPPORTED(name) Unsupported(l.name);
  ORDAVIK_UNSUPPORTED(C_WaitForSlotEvent)
  ORDAVIK_UNSUPPORTED(C_GetMechanismList)
  ORDAVIK_UNSUPPORTED(C_GetMechanismInfo)
  ORDAVIK_UNSUPPORTED(C_InitToken)
  ORDAVIK_UNSUPPORTED(C_InitPIN)
  ORDAVIK_UNSUPPORTED(C_SetPIN)
  ORDAVIK_UNSUPPORTED(C_GetSessionInfo)
  ORDAVIK_UNSUPPORTED(C_GetOperationState)
  ORDAVIK_UNSUPPORTED(C_SetOperationState)
  ORDAVIK_UNSUPPORTED(C_CopyObject)
  ORDAVIK_UNSUPPORTED(C_GetObjectSize)
  ORDAVIK_UNSUPPORTED(C_SetAttributeValue)
  ORDAVIK_UNSUPPORTED(C_EncryptInit)
  ORDAVIK_UNSUPPORTED(C_Encrypt)
  ORDAVIK_UNSUPPORTED(C_EncryptUpdate)
  ORDAVIK_UNSUPPORTED(C_EncryptFinal)
  ORDAVIK_UNSUPPORTED(C_DecryptInit)
  ORDAVIK_UNSUPPORTED(C_Decrypt)
  ORDAVIK_UNSUPPORTED(C_DecryptUpdate)
  ORDAVIK_UNSUPPORTED(C_DecryptFinal)
  ORDAVIK_UNSUPPORTED(C_DigestInit)
  ORDAVIK_UNSUPPORTED(C_Digest)
  ORDAVIK_UNSUPPORTED(C_DigestUpdate)
  ORDAVIK_UNSUPPORTED(C_DigestKey)
  ORDAVIK_UNSUPPORTED(C_DigestFinal)
  ORDAVIK_UNSUPPORTED(C_SignInit)
  ORDAVIK_UNSUPPORTED(C_Sign)
  ORDAVIK_UNSUPPORTED(C_SignUpdate)
  ORDAVIK_UNSUPPORTED(C_SignFinal)
  ORDAVIK_UNSUPPORTED(C_SignRecoverInit)
  ORDAVIK_UNSUPPORTED(C_SignRecover)
  ORDAVIK_UNSUPPORTED(C_VerifyInit)
  ORDAVIK_UNSUPPORTED(C_Verify)
  ORDAVIK_UNSUPPORTED(C_VerifyUpdate)
  ORDAVIK_UNSUPPORTED(C_VerifyFinal)
  ORDAVIK_UNSUPPORTED(C_VerifyRecoverInit)
  ORDAVIK_UNSUPPORTED(C_VerifyRecover)
  ORDAVIK_UNSUPPORTED(C_DigestEncryptUpdate)
  ORDAVIK_UNSUPPORTED(C_DecryptDigestUpdate)
  ORDAVIK_UNSUPPORTED(C_SignEncryptUpdate)
  ORDAVIK_UNSUPPORTED(C_DecryptVerifyUpdate)
  ORDAVIK_UNSUPPORTED(C_GenerateKey)
  ORDAVIK_UNSUPPORTED(C_GenerateKeyPair)
  ORDAVIK_UNSUPPORTED(C_WrapKey)
  ORDAVIK_UNSUPPORTED(C_UnwrapKey)
  ORDAVIK_UNSUPPORTED(C_DeriveKey)
  ORDAVIK_UNSUPPORTED(C_SeedRandom)
  ORDAVIK_UNSUPPORTED(C_GenerateRandom)
  ORDAVIK_UNSUPPORTED(C_GetFunctionStatus)
  ORDAVIK_UNSUPPORTED(C_CancelFunction)
#undef ORDAVIK_UNSUPPORTED
  l.C_Initialize = &ScInitialize;
  l.C_Finalize = &ScFinalize;
  l.C_GetInfo = &ScGetInfo;
  l.C_GetFunctionList = &ScGetFunctionList;
  l.C_GetSlotList = &ScGetSlotList;
  l.C_GetSlotInfo = &ScGetSlotInfo;
  l.C_GetTokenInfo = &ScGetTokenInfo;
  l.C_OpenSession = &ScOpenSession;
  l.C_CloseSession = &ScCloseSession;
  l.C_CloseAllSessions = &ScCloseAllSessions;
  l.C_Login = &ScLogin;
  l.C_Logout = &ScLogout;
  l.C_CreateObject = &ScCreateObject;
  l.C_DestroyObject = &ScDestroyObject;
  l.C_GetAttributeValue = &ScGetAttributeValue;
  l.C_FindObjectsInit = &ScFindObjectsInit;
  l.C_FindObjects = &ScFindObjects;
  l.C_FindObjectsFinal = &ScFindObjectsFinal;
  return l;
}

CK_FUNCTION_LIST& List() {
  // Built once and kept: p11-kit may hold on to the pointer, so it must stay the same over every
  // load of a script.
  static CK_FUNCTION_LIST list = MakeList();
  return list;
}

CK_RV ScGetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &List();
  return CKR_OK;
}

}  // namespace

extern "C" {

// The one entry point a PKCS#11 loader looks up by name; the other functions are reached through
// the list. Default visibility keeps the name exported even in a build that hides symbols.
__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  return ScGetFunctionList(list);
}

__attribute__((visibility("default"))) void ordavik_script_load(const unsigned char* data,
                                                                std::size_t size) {
  State& s = S();
  // Drops tokens, sessions, counters and marks of the script before, and leaves the module
  // uninitialized. It therefore belongs between two runs of the layer: handles the caller still
  // holds would mean nothing afterwards.
  s = State{};
  s.script.assign(data, data + size);
  // Bytes past the end read as 0, so an empty script is valid: one slot without objects, and no
  // lies.
  const auto at = [&s](std::size_t i) -> unsigned { return i < s.script.size() ? s.script[i] : 0; };
  BuildTokens(at(0), at(1));
  const std::size_t lies = std::min<std::size_t>(at(2), kMaxLies);
  std::size_t pos = 3;
  // A record cut off by the end is not read but left to the pool. With a lie count of 2 in a
  // script of 9 bytes, one record is read from offset 3 and the pool starts at 7 with two bytes.
  // The fuzzer's Honest relies on this: below 7 bytes no record fits.
  for (std::size_t i = 0; i < lies && pos + 4 <= s.script.size(); ++i, pos += 4) {
    Lie lie;
    lie.from = at(pos) | (at(pos + 1) << 8);
    lie.fn = at(pos + 2) % kScriptFunctions;
    // The last byte holds the kind in its low seven bits and stickiness in the top one: 0x89 is
    // kind 9, sticky.
    lie.kind = at(pos + 3) & 0x7F;
    lie.sticky = (at(pos + 3) & 0x80) != 0;
    s.lies.push_back(lie);
  }
  // In a script shorter than its three-byte head `pos` would lie past the end.
  s.pool = std::min(pos, s.script.size());
}

// Counts the calls since the last load, which sets it to 0, so it has to be read before the next
// script is loaded.
__attribute__((visibility("default"))) unsigned long ordavik_script_calls(void) {
  return S().calls;
}

// Like the call count, this holds only until the next load.
__attribute__((visibility("default"))) int ordavik_script_foreign_destroy(void) {
  return S().foreignDestroy ? 1 : 0;
}
}
