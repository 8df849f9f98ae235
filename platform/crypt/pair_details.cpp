// SPDX-License-Identifier: Apache-2.0
// A pair's details and URIs from its snapshot.
#include "platform/crypt/pair_details.h"

#include <p11-kit/uri.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/crypt/cert_files.h"
#include "platform/crypt/certificate.h"
#include "platform/crypt/failure.h"
#include "platform/crypt/handles.h"
#include "platform/crypt/lock.h"
#include "platform/crypt/public_key.h"
#include "platform/crypt/session.h"
#include "platform/crypt/text.h"

using namespace ordavik::crypt::detail;

namespace ordavik::crypt {
namespace {

// Turns the key pair behind a live key handle into plain strings and bytes, and decides whether a
// user's PKCS#11 URI selects it. The three functions that take a handle hold the crypt layer's
// lock throughout. GetPairDetails copies out of the snapshot, while the two certificate reads
// share ReadCertificates, which goes to the token through the session the snapshot holds.
// PairSelector takes no lock and touches no token: Parse must have succeeded for a URI to count,
// and Selects then compares it with a PairDetails filled earlier.
struct UriFree {
  void operator()(P11KitUri* uri) const { p11_kit_uri_free(uri); }
};

// The URI of the object of class `cls` with the pair's CKA_ID and label on
// its token; empty when p11-kit cannot format one.
std::string ObjectUri(const KeyPair& pair, CK_OBJECT_CLASS cls) {
  std::unique_ptr<P11KitUri, UriFree> uri(p11_kit_uri_new());
  if (!uri) return {};
  *p11_kit_uri_get_token_info(uri.get()) = pair.token->info;
  CK_ATTRIBUTE type{CKA_CLASS, &cls, sizeof cls};
  p11_kit_uri_set_attribute(uri.get(), &type);
  if (pair.hasId) {
    // CK_ATTRIBUTE takes a non-const pointer and the pair is const here, so the bytes go in
    // through a local copy. p11-kit copies the value, which lets that copy end with this block.
    Bytes id = pair.id;
    CK_ATTRIBUTE attribute{CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())};
    p11_kit_uri_set_attribute(uri.get(), &attribute);
  }
  if (!pair.label.empty()) {
    std::string label = pair.label;
    CK_ATTRIBUTE attribute{CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())};
    p11_kit_uri_set_attribute(uri.get(), &attribute);
  }
  char* text = nullptr;
  if (p11_kit_uri_format(uri.get(), P11_KIT_URI_FOR_OBJECT_ON_TOKEN, &text) != P11_KIT_URI_OK) {
    return {};
  }
  // p11-kit allocates the text with malloc and leaves it to the caller, hence the copy followed by
  // free().
  std::string out = text;
  std::free(text);
  return out;
}

}  // namespace

BOOL GetPairDetails(HCRYPTKEY key, PairDetails& out) {
  const auto lock = LockCryptLayer();
  KeyObject* object = LookupKey(key);
  if (object == nullptr) return FALSE;
  const KeyPair& pair = *object->pair;
  out = PairDetails{};
  if (pair.hasId) out.idHex = HexUpper(pair.id);
  out.label = SanitizeUtf8(pair.label);
  out.tokenLabel = SanitizeUtf8(pair.token->label);
  out.tokenSerial = pair.token->serial;
  const CK_TOKEN_INFO& info = pair.token->info;
  // The fields of CK_TOKEN_INFO are blank-padded and carry no terminating zero, so their length
  // has to come from sizeof.
  out.tokenManufacturer = SanitizeUtf8(TrimPadded(info.manufacturerID, sizeof info.manufacturerID));
  out.tokenModel = SanitizeUtf8(TrimPadded(info.model, sizeof info.model));
  out.slotId = pair.token->slot;
  // Kept as raw bytes beside the hex form because PairSelector::Selects compares these with the
  // URI's id.
  out.id = pair.id;
  // CryptGetUserKey judged the pair, ambiguity included, when it gave the key.
  out.ambiguous = pair.ambiguous;
  // Naming the algorithm needs no OpenSSL decoding of the key.
  if (const Bytes spki = PairKeyForItsAlgorithm(pair); !spki.empty()) {
    out.algorithm = KeyAlgorithmText(spki);
  }
  out.keyUri = ObjectUri(pair, CKO_PRIVATE_KEY);
  out.certificateUri = ObjectUri(pair, CKO_CERTIFICATE);
  return TRUE;
}

namespace {

// Reads of a pair's token: the certificate objects a query lists, each read
// once, through the session its snapshot holds open.
constexpr FindRule kCertificateSearch{64, FindRule::End::EmptyBatch,
                                      FindRule::AfterFailedInit::Final};

// With `subject` given, those with that CKA_SUBJECT; else the pair's own.
CK_RV ReadCertificates(const KeyPair& pair, CK_FUNCTION_LIST* fn, const Bytes* subject,
                       std::vector<CertificateObject>& out) {
  // `out` is complete only with CKR_OK: a read that fails midway returns with the certificates
  // gathered before it still in place.
  out.clear();
  const bool pairsOnly = subject == nullptr;
  const CK_SESSION_HANDLE session = pair.token->session->handle();
  Attributes query;
  query.Add(CKA_CLASS, CK_OBJECT_CLASS{CKO_CERTIFICATE})
      .Add(CKA_CERTIFICATE_TYPE, CK_CERTIFICATE_TYPE{CKC_X_509});
  if (pairsOnly) {
    query.Add(CKA_ID, pair.id);
  } else {
    query.Add(CKA_SUBJECT, *subject);
  }
  std::vector<CK_OBJECT_HANDLE> handles;
  if (CK_RV rv = FindObjects(fn, session, query.data(), query.count(), kCertificateSearch, handles);
      rv != CKR_OK) {
    return rv;
  }
  Bytes key;
  Verdict verdict = Verdict::None;
  // Worked out once for the whole loop. In the pair's own mode an unknown key drops each
  // candidate, since none can be shown to belong to it; the search by subject ignores the result.
  const bool keyKnown = KnownPairKey(pair, key, verdict) == CKR_OK;
  for (const CK_OBJECT_HANDLE handle : handles) {
    Attributes read;
    const CK_RV rv = ReadAttributes(
        fn, session, handle,
        {CKA_VALUE, CKA_PRIVATE, CKA_LABEL, CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER, CKA_ID},
        read);
    if (rv == CKR_OBJECT_HANDLE_INVALID) continue;  // gone since the search
    if (rv != CKR_OK) return rv;
    CertificateObject c;
    c.value = read.ValueOrEmpty(CKA_VALUE);
    // A shared CKA_ID is not proof enough, so the certificate must also hold the pair's key. With
    // three certificates under one id, one of them for another key, two are returned. An issuer's
    // certificate has a different id and key, so neither is compared when a subject is given.
    if (pairsOnly &&
        (read.ValueOrEmpty(CKA_ID) != pair.id || !keyKnown || !CertificateOfKey(c.value, key))) {
      continue;
    }
    c.isPrivate = read.Flag(CKA_PRIVATE);
    c.hasLabel = !read.ValueOrEmpty(CKA_LABEL).empty();
    c.hasSubject = !read.ValueOrEmpty(CKA_SUBJECT).empty();
    c.hasIssuer = !read.ValueOrEmpty(CKA_ISSUER).empty();
    c.hasSerial = !read.ValueOrEmpty(CKA_SERIAL_NUMBER).empty();
    out.push_back(std::move(c));
  }
  return CKR_OK;
}

}  // namespace

BOOL ReadPairCertificateObjects(HCRYPTKEY key, std::vector<CertificateObject>& out) {
  const auto lock = LockCryptLayer();
  KeyObject* object = LookupKey(key);
  if (object == nullptr) return FALSE;
  // Without a CKA_ID there is nothing to search by: the answer is success with an empty list, and
  // the token is not asked.
  if (!object->pair->hasId) {
    out.clear();
    return TRUE;
  }
  const CK_RV rv = ReadCertificates(*object->pair, object->module->fn, nullptr, out);
  return rv == CKR_OK ? TRUE : FailCkr(rv);
}

BOOL ReadIssuerCandidates(HCRYPTKEY key, const std::vector<std::uint8_t>& certificate,
                          std::vector<std::vector<std::uint8_t>>& out) {
  const auto lock = LockCryptLayer();
  out.clear();
  KeyObject* object = LookupKey(key);
  if (object == nullptr) return FALSE;
  CertificateParts parts;
  Verdict verdict = Verdict::None;
  // Bytes that do not decode give no issuer name to look for, which counts as no candidates rather
  // than as a failure.
  if (DecodeCertificate(certificate.data(), certificate.size(), parts, verdict) != CKR_OK) {
    return TRUE;
  }
  // Gathered apart from `out`, so that a failing read leaves the caller's list empty instead of
  // half filled.
  std::vector<CertificateObject> named;
  const CK_RV rv = ReadCertificates(*object->pair, object->module->fn, &parts.issuer, named);
  if (rv != CKR_OK) return FailCkr(rv);
  for (CertificateObject& c : named) out.push_back(std::move(c.value));
  return TRUE;
}

struct PairSelector::Uri {
  std::unique_ptr<P11KitUri, UriFree> parsed;
};

// Defaulted here and not in the header because unique_ptr can destroy a Uri only where that type
// is complete.
PairSelector::PairSelector() = default;
PairSelector::~PairSelector() = default;
PairSelector::PairSelector(PairSelector&&) noexcept = default;
PairSelector& PairSelector::operator=(PairSelector&&) noexcept = default;

// Works on a local Uri and hands it over last: with any answer but Parsed, `out` keeps the
// selection it had.
PairSelector::Reading PairSelector::Parse(const std::string& text, PairSelector& out) {
  auto uri = std::make_unique<Uri>();
  uri->parsed.reset(p11_kit_uri_new());
  if (!uri->parsed ||
      p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_ANY, uri->parsed.get()) != P11_KIT_URI_OK) {
    return Reading::NotAUri;
  }
  if (p11_kit_uri_get_pin_value(uri->parsed.get()) != nullptr) return Reading::HasPinValue;
  out.uri_ = std::move(uri);
  return Reading::Parsed;
}

namespace {

// `text` in a blank-padded field of `size` bytes, as CK_TOKEN_INFO holds it.
void Pad(CK_UTF8CHAR* field, std::size_t size, const std::string& text) {
  // Blanks first, then the text over them without a terminator: "Card" in a 32-byte label becomes
  // four letters and 28 blanks, and longer text is cut at the field's end.
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

}  // namespace

bool PairSelector::Selects(const PairDetails& details, const std::string& providerName) const {
  // A selector that never parsed a URI restricts nothing.
  if (!uri_) return true;
  P11KitUri* uri = uri_->parsed.get();
  CK_TOKEN_INFO info{};
  Pad(info.label, sizeof info.label, details.tokenLabel);
  Pad(info.manufacturerID, sizeof info.manufacturerID, details.tokenManufacturer);
  Pad(info.model, sizeof info.model, details.tokenModel);
  Pad(info.serialNumber, sizeof info.serialNumber, details.tokenSerial);
  if (p11_kit_uri_match_token_info(uri, &info) != 1) return false;
  if (const char* module = p11_kit_uri_get_module_name(uri);
      module != nullptr && providerName != module) {
    return false;
  }
  // p11-kit answers -1 for a URI without slot-id; 0 cannot serve as that mark, being a valid slot
  // number.
  if (const CK_SLOT_ID slot = p11_kit_uri_get_slot_id(uri);
      slot != static_cast<CK_SLOT_ID>(-1) && slot != details.slotId) {
    return false;
  }
  // The pair is offered once as each kind of object, and one match is enough. A URI with type=cert
  // fails the first two rounds and matches in the third; one without a type can match in the
  // first.
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY, CKO_CERTIFICATE}) {
    std::vector<std::uint8_t> id = details.id;
    std::string label = details.label;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &cls, sizeof cls},
        {CKA_ID, id.data(), static_cast<CK_ULONG>(id.size())},
        {CKA_LABEL, label.data(), static_cast<CK_ULONG>(label.size())},
    };
    if (p11_kit_uri_match_attributes(uri, attributes, 3) == 1) return true;
  }
  return false;
}

std::string PairSelector::PinSourceFile() const {
  if (!uri_) return {};
  const char* source = p11_kit_uri_get_pin_source(uri_->parsed.get());
  if (source == nullptr) return {};
  std::string path = source;
  // Only a leading "file:" is removed, so "file:/run/pin" gives "/run/pin" and a plain path stays
  // as it is.
  if (path.rfind("file:", 0) == 0) path.erase(0, 5);
  return path;
}

}  // namespace ordavik::crypt
