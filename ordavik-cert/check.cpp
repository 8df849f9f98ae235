// SPDX-License-Identifier: Apache-2.0
// The findings of check, one rule per function, in the order they print.
#include "ordavik-cert/check.h"

#include <algorithm>
#include <ctime>

#include "ordavik-cert/commands.h"
#include "ordavik-cert/json.h"
#include "ordavik-cert/report.h"
#include "ordavik-cert/texts.h"

namespace ordavik::cert {
namespace {

using ordavik::crypt::CertificateObject;
using ordavik::crypt::CertificateSummary;

// Certificates that run out within this many days are named, so that a
// scheduled check warns before a renewal is due.
constexpr std::int64_t kRenewalDays = 30;

// Fill puts `insert` into the text, and texts that need none leave it empty. `problem` stays true
// except for "no_issuer", so every other kind makes RunCheck end with kProblems.
void Add(std::vector<Finding>& out, const char* kind, Text text, const std::string& insert = {},
         bool problem = true) {
  out.push_back({kind, problem, Fill(Say(text), insert)});
}

// The certificate objects: one of the key's, public, with the attributes
// clients search by.
void CheckObjects(const std::vector<CertificateObject>& objects, std::vector<Finding>& out) {
  // An empty list gives no finding here; two objects give one finding with "2" in its text.
  if (objects.size() > 1) Add(out, "duplicate", Text::Duplicate, std::to_string(objects.size()));
  for (const CertificateObject& o : objects) {
    if (o.isPrivate) Add(out, "private_object", Text::PrivateObject);
    const struct {
      bool present;
      const char* attribute;
    } attributes[] = {{o.hasLabel, "CKA_LABEL"},
                      {o.hasSubject, "CKA_SUBJECT"},
                      {o.hasIssuer, "CKA_ISSUER"},
                      {o.hasSerial, "CKA_SERIAL_NUMBER"}};
    // Each missing attribute is a finding of its own, for each object: two objects that both lack
    // CKA_LABEL give two.
    for (const auto& a : attributes) {
      if (!a.present) Add(out, "object_lacks_attribute", Text::ObjectLacks, a.attribute);
    }
  }
}

// Gives at most one finding, as the first branch that holds wins: a certificate that is not valid
// yet is reported as such even if fewer than kRenewalDays are left.
void CheckValidity(const CertificateSummary& s, std::vector<Finding>& out) {
  const std::int64_t left = DaysLeft(s);
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  // Both sides are seconds since the epoch. The comparison is strict, so a certificate still
  // counts as valid in the very second of notAfter.
  if (s.notAfter < now) {
    Add(out, "expired", Text::ExpiredOn, Date(s.notAfter));
  } else if (s.notBefore > now) {
    Add(out, "not_yet_valid", Text::NotYetValid, Date(s.notBefore));
  } else if (left < kRenewalDays) {
    // With the limit at 30, 29 days left gives this finding and 30 gives none.
    Add(out, "renewal_due", Text::FewDaysLeft, std::to_string(left));
  }
}

// An exchange pair decrypts, unwraps or derives; a signature pair signs.
void CheckUsage(const CertificateSummary& s, DWORD keySpec, std::vector<Finding>& out) {
  // Key usage is an optional extension; a certificate without it restricts nothing, so there is
  // nothing to compare.
  if (!s.hasKeyUsage) return;
  // Any class other than AT_KEYEXCHANGE is held to the signing rule.
  const bool fits = keySpec == AT_KEYEXCHANGE ? s.usageExchanges : s.usageSigns;
  if (!fits) Add(out, "key_usage", Text::UsageMismatch, ClassText(keySpec));
}

// The issuer among `candidates`: a certificate whose subject is the
// certificate's issuer; its signature checked with that one's key.
void CheckIssuer(const CertificateBytes& der, const CertificateSummary& s,
                 const std::vector<CertificateBytes>& candidates, std::vector<Finding>& out) {
  // A self-signed certificate is its own issuer, so no candidate is looked for.
  if (s.selfSigned) return;
  bool named = false;
  for (const CertificateBytes& candidate : candidates) {
    CertificateSummary c;
    // The token's certificates or the --chain file may include the certificate itself; an
    // identical copy is no issuer. Candidates that cannot be decoded are passed over.
    if (candidate == der || !ordavik::crypt::SummarizeCertificate(candidate, c)) continue;
    if (c.subject != s.issuer) continue;
    named = true;
    // One candidate that verifies settles it. A failure does not end the search, because a CA can
    // have several certificates under one name with different keys, and a later one may fit.
    if (ordavik::crypt::IssuedBy(der, candidate)) return;
  }
  if (named) {
    Add(out, "bad_signature", Text::BadSignature, s.issuer);
  } else {
    // Passed as a note: the issuer may simply not be at hand, and that alone must not change the
    // exit status.
    Add(out, "no_issuer", Text::NoIssuerFound, s.issuer, false);
  }
}

// Adds one element to the "pairs" array that RunCheck holds open. The findings array is written
// even when empty.
void FindingsJson(Json& doc, const PairEntry& pair, const std::vector<Finding>& findings) {
  doc.BeginObject()
      .Field("provider", pair.providerName)
      .Field("container", pair.container)
      .Field("class", ClassName(pair.keySpec))
      .BeginArray("findings");
  FindingsArray(doc, findings);
  doc.EndArray().EndObject();
}

void FindingsText(const PairEntry& pair, const std::vector<Finding>& findings) {
  const std::string where = pair.container + " (" + ClassText(pair.keySpec) + ")";
  if (findings.empty()) Line(stdout, where + ": " + Say(Text::NoProblem));
  for (const Finding& f : findings) {
    Line(stdout, where + ": " + (f.problem ? "" : Say(Text::Note) + ": ") + f.text);
  }
}

}  // namespace

// The caller opens the array before this and closes it after; FindingsJson and StoredReport both
// rely on that, so their findings have the same form.
void FindingsArray(Json& doc, const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    doc.BeginObject()
        .Field("kind", f.kind)
        .Field("problem", f.problem)
        .Field("text", f.text)
        .EndObject();
  }
}

// Reads the token first and judges after, so a failure returns with `out` empty and never with
// half of the findings.
DWORD CheckPair(const PairEntry& pair, const std::vector<CertificateBytes>& chain,
                std::vector<Finding>& out, std::string& operation) {
  out.clear();
  if (pair.certificate.empty()) {
    // Only a shared CKA_ID brings a pair without a certificate here: the
    // listing attributes none to a pair whose key it cannot settle.
    Add(out, "shared_id", Text::SharedId);
    return ERROR_SUCCESS;
  }
  // The destructor of `open` releases the key and the context on every return below.
  OpenedPair open;
  if (!open.Open(pair)) {
    operation = open.failedCall();
    return open.code();
  }
  std::vector<CertificateObject> objects;
  std::vector<CertificateBytes> candidates;
  if (!ordavik::crypt::ReadPairCertificateObjects(open.key(), objects) ||
      !ordavik::crypt::ReadIssuerCandidates(open.key(), pair.certificate, candidates)) {
    operation = "C_FindObjects";
    return GetLastError();
  }
  // The order does not matter, since CheckIssuer accepts any candidate that verifies.
  candidates.insert(candidates.end(), chain.begin(), chain.end());
  CheckObjects(objects, out);
  if (pair.details.ambiguous) Add(out, "shared_id", Text::SharedId);
  CertificateSummary s;
  if (ordavik::crypt::SummarizeCertificate(pair.certificate, s)) {
    CheckValidity(s, out);
    CheckUsage(s, pair.keySpec, out);
    CheckIssuer(pair.certificate, s, candidates, out);
  }
  return ERROR_SUCCESS;
}

int RunCheck(const Arguments& args) {
  ordavik::crypt::PairSelector selector;
  // A value without the pkcs11: prefix is a container name; the selector then stays unused, and
  // IsTarget compares the names.
  if (args.uri.rfind("pkcs11:", 0) == 0 && !ReadSelector(args.uri, selector)) return kUsage;
  std::vector<CertificateBytes> chain;
  if (!args.chainFile.empty() && !ReadCertificatesFrom(args.chainFile, chain)) return kUsage;
  std::vector<ProviderEntry> providers;
  // No rule here compares public keys, so their export is skipped.
  if (!ReadAllPairs(PairKeys::Skipped, providers)) return kKeyStoreFailed;
  bool problems = false;
  bool any = false;
  Json doc;
  // Built in both modes but printed only after the last pair, so a key store failure on the way
  // leaves no partial JSON on standard output.
  doc.BeginObject().BeginArray("pairs");
  for (const ProviderEntry& provider : providers) {
    for (const PairEntry& pair : provider.pairs) {
      // A pair whose CKA_ID another key shares trips clients up before it
      // is ever certified.
      if (!IsTarget(pair, args.uri, selector) ||
          (pair.certificate.empty() && !pair.details.ambiguous)) {
        continue;
      }
      any = true;
      std::vector<Finding> findings;
      std::string operation;
      // The first pair that cannot be read ends the whole run; text already printed for earlier
      // pairs stays.
      if (const DWORD code = CheckPair(pair, chain, findings, operation); code != ERROR_SUCCESS) {
        Line(stderr, Report(operation, code));
        return kKeyStoreFailed;
      }
      problems = problems || std::any_of(findings.begin(), findings.end(),
                                         [](const Finding& f) { return f.problem; });
      FindingsJson(doc, pair, findings);
      if (!args.json) FindingsText(pair, findings);
    }
  }
  doc.EndArray().Field("problems", problems).EndObject();
  if (args.json) Line(stdout, doc.text());
  // With --json the empty "pairs" array says the same.
  if (!any && !args.json) Line(stdout, Say(Text::NothingToCheck));
  return problems ? kProblems : kDone;
}

}  // namespace ordavik::cert
