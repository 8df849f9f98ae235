// Private structures of the key-store layer, shared by its source files.
// Nothing outside platform/crypt/ includes this header.
//
// Threading: every entry point of wincrypt.h takes LockKeyStore() first and
// holds it until it returns; everything declared here assumes the lock is held.
//
// Lifetimes: modules live from the first call until ResetKeyStore (which only
// runs when no handle is alive), so a Module* held by a handle object stays
// valid. A Snapshot is shared (std::shared_ptr) by the provider and every
// context and key made from it, so TokenIndex*, KeyPair* and Container*
// pointers into a snapshot stay valid while the holder keeps the snapshot.
#pragma once

// pkcs11.h would otherwise define TRUE/FALSE macros that clash with types.h.
#define CK_DISABLE_TRUE_FALSE 1

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/crypt/der.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/win32.h"

namespace ordavik::crypt::detail {

// ---- lock and failures ----------------------------------------------------------

// The one lock of the layer (recursive: a PIN prompt may run a nested event
// loop on the same thread).
std::unique_lock<std::recursive_mutex> LockKeyStore();

// The code for a PKCS#11 result, from the layer's one table (ckr.cpp), each
// code with a text that says what happened: not logged in, wrong or locked
// PIN, PIN not set, cancelled, token removed or session closed, write
// protection, token memory, host memory, device error, object gone, function
// failed, no free session, an object the token does not take, module not
// initialised, arguments refused; anything else (CKR_OK included) NTE_FAIL.
DWORD CodeFromCkr(CK_RV rv);

// The code of a module whose C_Initialize answered `rv`, from the same
// table: one of the ORDAVIK_E_START_* codes, whose texts say that the module
// could not be started and what it answered (out of memory, device error,
// device removed, failed, settings refused), else NTE_PROVIDER_DLL_FAIL.
DWORD CodeFromFailedStart(CK_RV rv);

// SetLastError(code) and FALSE, for `return Fail(...)`.
BOOL Fail(DWORD code);
// Fail(CodeFromCkr(rv)).
BOOL FailCkr(CK_RV rv);

// ---- text -----------------------------------------------------------------------

// UTF-16 (NUL-terminated) to UTF-8; nullopt for unpaired surrogates. A null
// pointer gives nullopt.
std::optional<std::string> Utf16ToUtf8(LPCWSTR text);
// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// Valid UTF-8 of `text`: invalid sequences become U+FFFD (as UTF-8).
std::string SanitizeUtf8(std::string_view text);
// A label or token label as it appears in a container name: valid UTF-8
// without NUL (invalid sequences and NULs become U+FFFD), since a name is
// handed out as NUL-terminated text and must still find its container.
std::string NameText(std::string_view raw);
// Upper-case hex of the bytes, no separators ("0A1B").
std::string HexUpper(const Bytes& bytes);
// A blank-padded PKCS#11 text field without its trailing blanks.
std::string TrimPadded(const unsigned char* field, std::size_t size);

// ---- sessions and attributes ---------------------------------------------------------

// A PKCS#11 session that closes itself. Read-only unless asked for read/write.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Opens a serial session on `slot`; returns the module's result. Closes a
  // session opened earlier by this object first.
  CK_RV Open(CK_FUNCTION_LIST* fn, CK_SLOT_ID slot, bool readWrite = false);
  void Close();
  CK_SESSION_HANDLE handle() const { return session_; }
  bool isOpen() const { return open_; }

 private:
  CK_FUNCTION_LIST* fn_ = nullptr;
  CK_SESSION_HANDLE session_ = 0;
  bool open_ = false;
};

// Reads one attribute of any length into `out`. CKR_OK with the value;
// CKR_ATTRIBUTE_TYPE_INVALID / CKR_ATTRIBUTE_SENSITIVE when the object does
// not give it (out emptied); any other result as the module gave it
// (CKR_OBJECT_HANDLE_INVALID when the object is gone).
// Values longer than kMaxAttributeBytes give CKR_DEVICE_MEMORY: no attribute
// the layer reads is near that long, and a module's length is not trusted
// to size an allocation.
CK_RV ReadAttribute(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type, Bytes& out);
inline constexpr CK_ULONG kMaxAttributeBytes = 1 << 20;
// A certificate the store takes must be readable back (the write checks it).
static_assert(kMaxAttributeBytes >= ordavik::win32::kMaxCertificateBytes);

// Several attributes of one object, in two calls whatever their number
// (lengths, then values). `out[i]` is types[i]'s value, empty when the object
// does not give it. CKR_OK, or the failing result as ReadAttribute gives it.
CK_RV ReadAttributes(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                     const std::vector<CK_ATTRIBUTE_TYPE>& types, std::vector<Bytes>& out);

// The length of one attribute, which also proves the object is still there.
// Results as ReadAttribute's.
CK_RV ReadAttributeSize(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_ATTRIBUTE_TYPE type, CK_ULONG& size);

// ---- the index of a provider's tokens (a snapshot) ---------------------------------------

struct TokenIndex;

// An X.509 certificate object on a token.
struct CertObject {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  CK_ULONG valueBytes = 0;  // length of CKA_VALUE when the snapshot was taken
};

// A key pair: the private and public key objects sharing one non-empty CKA_ID
// (either may be missing, not both), or a single key object without CKA_ID.
struct KeyPair {
  TokenIndex* token = nullptr;   // the token it lies on (same snapshot)
  bool hasId = false;            // false: a key object without CKA_ID
  Bytes id;                      // CKA_ID as stored (empty when !hasId)
  std::string label;             // CKA_LABEL as stored: the private key's where
                                 // visible, else the public key's (may be empty)
  DWORD keySpec = AT_SIGNATURE;  // AT_KEYEXCHANGE when it may decrypt/unwrap/derive
  CK_KEY_TYPE keyType = CK_UNAVAILABLE_INFORMATION;  // CKA_KEY_TYPE, when given
  CK_OBJECT_HANDLE privateKey = CK_INVALID_HANDLE;   // visible private key object
  CK_OBJECT_HANDLE publicKey = CK_INVALID_HANDLE;    // first visible public key object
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

  // The object whose presence proves the pair is still there: the private
  // key when visible, else the public key.
  CK_OBJECT_HANDLE anchor() const {
    return privateKey != CK_INVALID_HANDLE ? privateKey : publicKey;
  }
};

// One present, initialised token as read at snapshot time.
struct TokenIndex {
  CK_SLOT_ID slot = 0;
  std::string label;     // CK_TOKEN_INFO label without padding (raw bytes)
  std::string serial;    // serial number without padding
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
  KeyPair* exchange = nullptr;   // AT_KEYEXCHANGE pair or null
  KeyPair* signature = nullptr;  // AT_SIGNATURE pair or null
  KeyPair* pair(DWORD keySpec) const {
    return keySpec == AT_KEYEXCHANGE ? exchange : keySpec == AT_SIGNATURE ? signature : nullptr;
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

  const Container* Find(std::string_view name) const;
};

// ---- public keys ------------------------------------------------------------------------

// How a SubjectPublicKeyInfo is put together from a key's attributes:
// checked and encoded by OpenSSL, or assembled from the attribute bytes as
// they are (cheap, unchecked: good for telling that a certificate holds
// exactly these bytes, nothing more).
enum class KeyForm { Canonical, AsStored };

// The SubjectPublicKeyInfo DER `object` stands for: CKA_PUBLIC_KEY_INFO where
// the token fills it, else built from the key's public attributes (RSA
// modulus and exponent; unless `ownValueOnly`, also EC and EdDSA parameters
// and point) in `form`. `knownType` is the CKA_KEY_TYPE when already read,
// else CK_UNAVAILABLE_INFORMATION. CKR_OK with `spki` empty when the object
// gives nothing a key can be built from (an unsupported type, a private key
// without its public value); any other result as the module gave it
// (CKR_OBJECT_HANDLE_INVALID when the object is gone).
CK_RV ReadPublicKeyInfo(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                        CK_KEY_TYPE knownType, bool ownValueOnly, Bytes& spki,
                        KeyForm form = KeyForm::Canonical);

// True for the key types whose public key the layer can build from their
// attributes (RSA, EC, EdDSA, GOST R 34.10).
bool KeyTypeSupported(CK_KEY_TYPE type);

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

// The pair's public key: the private key's own public value where the token
// shows it (CKA_PUBLIC_KEY_INFO, RSA modulus and exponent), else the key its
// public key objects agree on. CKR_OK with `out` filled, or the first failing
// read's result.
CK_RV SettlePairKey(CK_FUNCTION_LIST* fn, CK_SESSION_HANDLE session, const KeyPair& pair,
                    PairKey& out);

// True when two SubjectPublicKeyInfo DER encodings hold the same key, by the
// rule of CertComparePublicKeyInfo.
bool SamePublicKey(const Bytes& a, const Bytes& b);

// The SubjectPublicKeyInfo DER of the X.509 certificate `der`, read leniently
// (certificates already on a token may come from any tool); empty when it
// cannot be read.
Bytes CertificateKey(const Bytes& der);

// True when the X.509 certificate `certificate` is for the public key `key`
// (SubjectPublicKeyInfo DER): what decides whether a certificate object is a
// pair's.
bool CertificateOfKey(const Bytes& certificate, const Bytes& key);

// ---- the module registry ---------------------------------------------------------------

struct Module {
  // The provider name: the p11-kit name (or the name in ORDAVIK_PKCS11_MODULES)
  // as valid UTF-8, with " (2)", " (3)"... when an earlier provider has it, so
  // that every name opens its own module.
  std::string name;
  std::u16string wideName;  // the same, as CryptEnumProvidersW gives it
  // The module as p11-kit loaded it; null when it did not load.
  CK_FUNCTION_LIST* loaded = nullptr;
  // `loaded` once initialised (StartModule); null before and when it failed
  // to load or to initialise. A provider that failed is still enumerated,
  // and opening it gives `failure`.
  CK_FUNCTION_LIST* fn = nullptr;
  bool startTried = false;
  // NTE_PROVIDER_DLL_FAIL, or what CodeFromFailedStart made of the module's
  // C_Initialize answer.
  DWORD failure = NTE_PROVIDER_DLL_FAIL;
  // The provider's latest snapshot (null before the first). Shared with the
  // contexts and keys made from it.
  std::shared_ptr<Snapshot> latest;
};

// Every provider, in registry order, including those that failed. Loads the
// registry on first use; stable until ResetKeyStore.
const std::vector<std::unique_ptr<Module>>& Modules();

// The provider of that name (failed ones included), or null.
Module* FindModule(std::string_view name);

// Initialises the module on first use, once per load of the registry: a
// listing of the providers starts none of them, so that every module
// registered beside the one the user works with costs the start-up nothing.
// True when `module.fn` is usable; false with `module.failure` set.
bool StartModule(Module& module);

// ---- p11-kit's module configuration -----------------------------------------------------

// A module p11-kit's configuration registers for this program: enabled here
// (enable-in, disable-in), with a module file or a remote, and not a
// trust-policy module.
struct ConfiguredModule {
  std::string name;  // p11-kit's name: the configuration file's name less ".module"
  int priority = 0;  // its "priority" option, as p11-kit orders by it
  std::string file;  // module file, absolute; empty for a remote module
};

// Reads the configuration files p11-kit reads (system and user, by p11-kit's
// rules for root, setuid programs and "user-config"), in no particular order.
// p11-kit silently drops a module whose file does not load; this is how such
// a module is still known. Unreadable files and folders count as empty.
std::vector<ConfiguredModule> ReadModuleConfiguration();

// Reads the provider's tokens afresh and makes the result its latest
// snapshot. A token that fails while it is read (C_GetTokenInfo, its session,
// its search or the reads of its objects) is left out. Returns null with the
// code in *code only when the module itself fails: it did not start
// (Module::failure) or its slot list failed (the CKR_ table's code).
std::shared_ptr<Snapshot> TakeSnapshot(Module& module, DWORD* code);

// Unloads every module (finalise and release) and forgets the registry.
void UnloadModules();

// ---- handles --------------------------------------------------------------------------

enum class HandleKind { Context, Key };

// A CryptAcquireContextW result.
struct ContextObject {
  Module* module = nullptr;
  bool verify = false;  // CRYPT_VERIFYCONTEXT: no container
  // Container contexts: the snapshot the container was found in and the
  // container itself (points into that snapshot).
  std::shared_ptr<Snapshot> snapshot;
  const Container* container = nullptr;
  // PP_ENUMCONTAINERS state: the snapshot being enumerated and the position.
  std::shared_ptr<Snapshot> enumSnapshot;
  std::size_t enumPos = 0;
};

// A CryptGetUserKey result.
struct KeyObject {
  Module* module = nullptr;
  std::shared_ptr<Snapshot> snapshot;  // keeps `pair` alive
  KeyPair* pair = nullptr;
  DWORD keySpec = 0;
};

// Context and key handles are small ids from a table (never pointers), never
// reused within a process.
HCRYPTPROV NewContextHandle(std::shared_ptr<ContextObject> object);
HCRYPTKEY NewKeyHandle(std::shared_ptr<KeyObject> object);

// The object behind a live handle; null with the last error set otherwise:
// ERROR_INVALID_HANDLE for null/unknown/released, ERROR_INVALID_PARAMETER for
// a live handle of the other kind.
ContextObject* LookupContext(HCRYPTPROV handle);
// LookupKey's object, shared: for a call that may run a nested event loop (a
// PIN prompt) in which the key's handle could be destroyed.
std::shared_ptr<KeyObject> ShareKey(HCRYPTKEY handle);
KeyObject* LookupKey(HCRYPTKEY handle);

// Drops a live handle of that kind; FALSE with the codes of the lookups.
BOOL ReleaseHandle(ULONG_PTR handle, HandleKind kind);

// Certificate contexts are pointers (PCCERT_CONTEXT) the layer hands out. Their
// owner registers each with the storage that backs it; the set counts toward
// LiveHandleCount.
void RegisterCertificate(PCCERT_CONTEXT cert, std::shared_ptr<void> storage);
bool IsLiveCertificate(PCCERT_CONTEXT cert);
// Forgets the certificate and frees its storage; false when it is not live.
bool ReleaseCertificate(PCCERT_CONTEXT cert);

// Live contexts + keys + certificates.
std::size_t HandleCount();
// Forgets every handle (ResetKeyStore only does this with none alive).
void ClearHandles();

}  // namespace ordavik::crypt::detail
