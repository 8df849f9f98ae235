// SPDX-License-Identifier: Apache-2.0
// The crypt layer: the CryptoAPI subset the program calls, over PKCS#11 tokens.
//
// How the crypt layer's notions map onto PKCS#11:
//  - provider: one PKCS#11 module, type PROV_RSA_FULL: each module p11-kit's
//    registry holds for this program (loaded the way p11-kit loads it, with
//    its configuration; trust-policy modules left out), or, when
//    ORDAVIK_PKCS11_MODULES is set, each of its "name=path;name=path" entries
//    in that order, still loaded through p11-kit. Named as configured, made
//    valid UTF-8 and unique (a repeated name gets " (2)", " (3)"...);
//  - container: the key pairs on one token that share a label, at most one
//    exchange and one signature pair, named "\\.\<token label>\<label>";
//  - the pair's public key: the private key's own public value where the token
//    shows it (CKA_PUBLIC_KEY_INFO, RSA modulus and exponent), else the key its
//    public key objects agree on; public key objects that disagree, with a
//    private key that does not settle it, make the pair ambiguous;
//  - certificate of a pair: the X.509 certificate objects with the pair's CKA_ID
//    whose subject public key is the pair's. Others under the same CKA_ID (a CA
//    certificate, one for a replaced key) are not the pair's and are never
//    touched.
//
// Contract common to every function: returns TRUE on success; on failure
// returns FALSE and leaves a code of platform/win32/codes.h in GetLastError().
// Handles are checked on entry: a null or unknown handle gives
// ERROR_INVALID_HANDLE, a live handle of the wrong kind ERROR_INVALID_PARAMETER.
// Nothing on a token changes except through CryptSetKeyParam.
#pragma once

#include "platform/win32/win32.h"

using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using ALG_ID = unsigned int;

inline constexpr DWORD PROV_RSA_FULL = 1;

inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_FIRST = 1;
inline constexpr DWORD CRYPT_NEXT = 2;

inline constexpr DWORD PP_ENUMCONTAINERS = 2;

inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;

inline constexpr DWORD KP_CERTIFICATE = 26;

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

struct CRYPT_INTEGER_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;

struct CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;               // dotted OID, NUL-terminated
  CRYPT_OBJID_BLOB Parameters;  // DER of the parameters; empty when absent
};

struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
};
using PCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO*;

// The decoded parts of a certificate the program reads. Every pointer points
// into the owning CERT_CONTEXT's storage.
struct CERT_INFO {
  CRYPT_INTEGER_BLOB SerialNumber;  // DER content octets of the serial, as encoded
  CERT_NAME_BLOB Issuer;            // DER of the issuer name
  CERT_NAME_BLOB Subject;           // DER of the subject name
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
};

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;
  void* hCertStore;  // always null: contexts here belong to no store
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// The crypt layer's calls have C linkage, like the API they stand in for; it
// also lets a test replace one call at link time (ld --wrap).
extern "C" {

// ---- providers and containers ---------------------------------------------------

// The provider at `index` (0-based, in registry order; modules that failed to
// load or initialise are listed in their place, and opening them fails).
// Enumerating initialises no module: each is initialised when it is first
// opened (CryptAcquireContextW), once until the registry is read again. `reserved` must be null
// and `flags` 0 (NTE_BAD_FLAGS). `*type` gets PROV_RSA_FULL. With `name` null, `*nameBytes` gets
// the size of the UTF-16 name in bytes with its terminator; with a buffer, a buffer too small gives
// ERROR_MORE_DATA and the needed size. ERROR_NO_MORE_ITEMS past the last provider.
// ORDAVIK_E_MODULE_REGISTRY at every index when p11-kit's registry is refused as
// a whole (p11-kit loads nothing from it: a malformed or unreadable file, a
// dangling symlink, a critical module that does not load), so the list is empty;
// the diagnostic log (diagnostics.h) carries p11-kit's own message.
BOOL CryptEnumProvidersW(DWORD index, DWORD* reserved, DWORD flags, DWORD* type, LPWSTR name,
                         DWORD* nameBytes);

// Opens a provider context. With CRYPT_VERIFYCONTEXT and no container: a
// keyless context for enumerating containers; never prompts. With flags 0 and a
// container name (UTF-16 of the UTF-8 name PP_ENUMCONTAINERS gave): the named
// container. Codes: NTE_KEYSET_NOT_DEF (no provider of that name),
// NTE_PROV_TYPE_NO_MATCH (type is not PROV_RSA_FULL), NTE_PROVIDER_DLL_FAIL (the
// module did not load or initialise) or, where the module's C_Initialize
// answer says why it did not start, one of the ORDAVIK_E_START_* codes,
// NTE_BAD_KEYSET (no such container, or a
// container name with CRYPT_VERIFYCONTEXT), NTE_BAD_FLAGS, ERROR_INVALID_PARAMETER
// (null out pointer or provider name), plus the token codes of the CKR_ table.
// The context is released with CryptReleaseContext.
BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD provType,
                          DWORD flags);

// PP_ENUMCONTAINERS only (NTE_BAD_TYPE for other parameters). CRYPT_FIRST takes
// a fresh snapshot of the provider's tokens (a failing slot list fails the
// call, with the code of the CKR_ table) and returns the first name; later
// calls (flags 0 or CRYPT_NEXT) the next. The name is NUL-terminated UTF-8. A
// name that does not fit `*dataBytes` with its terminator gives
// ERROR_MORE_DATA, sets `*dataBytes` to the size needed and does not advance.
// At the end: ERROR_NO_MORE_ITEMS when every token was read. A token that
// fails while it is read (removed, or an error from C_GetTokenInfo, its
// session or its search) is left out of the snapshot, its containers not
// given, and the other tokens' containers are all given; the end is then the
// CKR_ table's code of the first failed token's answer (SCARD_W_REMOVED_CARD,
// ERROR_IO_DEVICE, ...) instead, so that the caller tells the user as of any
// failing enumeration. With `data` null, `*dataBytes` gets the size of the
// longest name (as on Windows). A container context enumerates its own
// provider the same way.
BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* dataBytes, DWORD flags);

// The container's key pair of class AT_KEYEXCHANGE or AT_SIGNATURE. NTE_NO_KEY
// when the container holds none (or it vanished from the token: checked with
// one read the first time a context asks for that pair outside a listing);
// NTE_BAD_KEY for another key specification; ERROR_INVALID_PARAMETER for a
// verify context. The key is destroyed with CryptDestroyKey.
BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key);

// KP_CERTIFICATE only (NTE_BAD_TYPE for other parameters). With `data` null:
// succeeds with the size when the pair has a certificate;
// SCARD_E_NO_SUCH_CERTIFICATE when it has none; NTE_BAD_TYPE when it has none
// and cannot take one (write-protected token, pair without CKA_ID). With a
// buffer: the DER bytes of the certificate, ERROR_MORE_DATA when it is too small.
BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* dataBytes, DWORD flags);

// KP_CERTIFICATE only. Stores the DER certificate at `data` (its length comes
// from its own encoding) as the pair's certificate: a public token object with
// the pair's CKA_ID and a label NSS and PKCS#11 tools can name it by: the
// pair's label when it has one, else the certificate subject's common name
// (UTF-8; the most specific one), else its whole subject as one RFC 4514 line.
// The certificate's key must be the pair's. The same certificate already
// present is kept; otherwise the new object is created and read back before the
// pair's older certificates are destroyed (after a login, private ones of the
// pair too). An object is the pair's certificate only when the write itself has
// read it as a CKO_CERTIFICATE of type CKC_X_509 with the pair's CKA_ID whose
// value holds the pair's key, whatever a module's search claimed: what fails
// that check is never kept as, destroyed as or counted against the pair's
// certificates, and stays as it is. Whatever fails, and whatever another writer
// does meanwhile:
//  - TRUE: the new certificate is on the token and none of the pair's older
//    ones remain;
//  - FALSE: the pair keeps its older certificates and the new one is not on
//    the token, except with NTE_EXISTS, which says that the new one was stored
//    but an older one could not be removed;
//  - a pair that had a certificate never ends with none;
//  - of two writers whose certificates meet at one's last look, that one
//    gives way (ERROR_OBJECT_NOT_FOUND) and the other's stays.
// The last look is taken on every write, a pair's first certificate
// included. A module that lists another process's new object only late
// (SoftHSM2 does) can still hide two writers from each other at it; both
// then succeed and the pair keeps both certificates.
// An older object already gone is no failure; a destroy answered with an error
// is checked by reading the object again. Logs in when the token's answer says
// a login is missing: CKR_USER_NOT_LOGGED_IN, or CKR_SESSION_READ_ONLY on the
// write's read-write session while the token's flags say CKF_LOGIN_REQUIRED
// and this write has not logged in (as TPM tokens answer). It then asks for
// the PIN (the installed prompt, or the token's PIN pad), at most once per
// write, never on a locked PIN, runs the refused call once more and logs out
// at the end. A token that answers read-only or write-protected after that
// login, or read-only without CKF_LOGIN_REQUIRED, is write-protected
// (ERROR_WRITE_PROTECT).
// Codes: CRYPT_E_ASN1_* (not one DER certificate), ERROR_FILE_TOO_LARGE (its
// encoding announces more than ordavik::win32::kMaxCertificateBytes; nothing
// past the header is read), NTE_BAD_TYPE (pair cannot carry a certificate),
// NTE_BAD_PUBLIC_KEY (the certificate is for another key), NTE_BAD_KEYSET (the
// pair's public key is ambiguous), NTE_BAD_KEY (no public key can be read),
// NTE_NO_KEY (the pair is gone), NTE_EXISTS (above), ERROR_OBJECT_NOT_FOUND
// (another writer removed the new object, or its own certificate stood beside
// it at the last look: that one stays), ORDAVIK_E_NOT_KEPT (the token answered
// the create but the object read back was gone, with no other writer's
// certificate of the pair in sight, or held other bytes: nothing older was
// destroyed), ORDAVIK_E_MODULE_CANNOT_WRITE (the module lacks a function the
// write calls), the PIN codes SCARD_W_WRONG_CHV, ERROR_PASSWORD_EXPIRED,
// SCARD_W_CHV_BLOCKED, SCARD_W_CANCELLED_BY_USER, and the token codes of the
// CKR_ table (ERROR_WRITE_PROTECT, SCARD_E_WRITE_TOO_MANY,
// SCARD_W_REMOVED_CARD, ERROR_IO_DEVICE, ...).
BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);

BOOL CryptDestroyKey(HCRYPTKEY key);

// `flags` must be 0 (NTE_BAD_FLAGS). Releasing a context whose keys are still
// alive is allowed; the keys stay valid until destroyed.
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);

// ---- public keys and certificates ---------------------------------------------------

// The SubjectPublicKeyInfo of the container's pair `keySpec`, as a
// CERT_PUBLIC_KEY_INFO followed by the data its pointers refer to, in one
// block of `*infoBytes` bytes. With `info` null: the size. A buffer too small:
// ERROR_MORE_DATA and the size. The key is the one the container's listing
// read (no token call: a key object's public values never change; a write
// reads the pair afresh before it stores anything): CKA_PUBLIC_KEY_INFO where
// the token fills it, else built from RSA, EC, EdDSA or GOST R 34.10 (2001, 2012 with
// 256 and 512 bits) attributes; GOST keys as their certificates carry them
// (algorithm OID, parameter SEQUENCE, BIT STRING around an OCTET STRING of
// CKA_VALUE). A 512-bit key is the same whether the token gives it as the
// TC26 vendor type 0xD4321003 or as CKK_GOSTR3410 with a 128-byte value on a
// 512-bit parameter set (1.2.643.7.1.2.1.2.x), as SoftHSM2 stores it.
// NTE_NO_KEY when the pair is missing, NTE_BAD_ALGID when its key type is
// none of those, NTE_BAD_KEY when its public key cannot be read or built (a
// GOST value whose length does not fit its parameter set: 128 bytes on a
// 512-bit set, 64 on any other), NTE_BAD_KEYSET when
// its public key objects disagree and the private key does not settle which
// is the pair's, NTE_BAD_FLAGS for an encoding other than X509_ASN_ENCODING
// (| PKCS_7_ASN_ENCODING).
BOOL CryptExportPublicKeyInfo(HCRYPTPROV prov, DWORD keySpec, DWORD encoding,
                              CERT_PUBLIC_KEY_INFO* info, DWORD* infoBytes);

// Decodes exactly one DER X.509 certificate: every byte consumed, the
// encoding canonical. Returns null with CRYPT_E_ASN1_EOD (empty or truncated),
// CRYPT_E_ASN1_BADTAG (not a SEQUENCE, e.g. PEM text), CRYPT_E_ASN1_NOEOD
// (trailing bytes) or CRYPT_E_ASN1_CORRUPT (anything else, BER included). The
// context owns a copy of the bytes; free it with CertFreeCertificateContext.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* data, DWORD dataBytes);

// TRUE when the two keys are the same: GOST R 34.10 keys by algorithm,
// parameter set and key bytes (the digest OID and 2001's encryption
// parameter set, present or absent, do not matter); RSA, EC, EdDSA, DSA and
// DH keys when both decode with OpenSSL's built-in default provider and
// OpenSSL finds them equal; any other algorithm when algorithm identifiers
// and key bits are byte-equal. The answer never depends on the machine's
// OpenSSL configuration. FALSE otherwise, with the last error left unchanged
// (a difference is no failure).
BOOL CertComparePublicKeyInfo(DWORD encoding, const CERT_PUBLIC_KEY_INFO* a,
                              const CERT_PUBLIC_KEY_INFO* b);

// Null is harmless and gives TRUE; an unknown pointer gives ERROR_INVALID_HANDLE.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT cert);

}  // extern "C"
