// SPDX-License-Identifier: Apache-2.0
// list and write over the inventory; text for people, one JSON document
// with --json.
#include "ordavik-cert/commands.h"

#include <cstdio>

#include "ordavik-cert/check.h"
#include "ordavik-cert/inventory.h"
#include "ordavik-cert/json.h"
#include "ordavik-cert/pin_entry.h"
#include "ordavik-cert/report.h"
#include "ordavik-cert/texts.h"
#include "platform/crypt/cert_files.h"

namespace ordavik::cert {
namespace {

using ordavik::crypt::CertificateSummary;
using ordavik::crypt::PairSelector;

// A file a CA sends is a few kilobytes; a chain in PKCS#7 a few more.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

// ---- list ----

void PairJson(Json& json, const PairEntry& p) {
  // Writes one element of an array the caller has open; RunList and Ambiguous both use it, so a
  // pair looks the same in either document.
  json.BeginObject()
      .Field("provider", p.providerName)
      .Field("container", p.container)
      .Field("class", ClassName(p.keySpec))
      .Field("algorithm", p.details.algorithm)
      .Field("id", p.details.idHex)
      .Field("label", p.details.label)
      .Field("token", p.details.tokenLabel)
      .Field("serial", p.details.tokenSerial)
      .Field("key_uri", p.details.keyUri)
      .Field("takes_certificate", p.takesCertificate);
  CertificateSummary s;
  if (!p.certificate.empty() && ordavik::crypt::SummarizeCertificate(p.certificate, s)) {
    json.BeginObject("certificate")
        .Field("subject", s.subject)
        .Field("issuer", s.issuer)
        .Field("serial", s.serialHex)
        .Field("not_before", s.notBefore)
        .Field("not_after", s.notAfter)
        .Field("days_left", DaysLeft(s))
        .Field("expired", DaysLeft(s) < 0)
        .Field("uri", p.details.certificateUri)
        .EndObject();
  } else {
    // Written both for a pair without a certificate and for one whose certificate cannot be
    // decoded, so the member is present in every pair.
    json.Null("certificate");
  }
  json.EndObject();
}

void PairText(const PairEntry& p) {
  Line(stdout, p.providerName + "  " + p.container + "  " + ClassText(p.keySpec));
  Line(stdout,
       "  " + p.details.algorithm + "  id " + p.details.idHex + "  \"" + p.details.label + "\"");
  Line(stdout, "  " + p.details.keyUri);
  CertificateSummary s;
  // The same test as in PairJson: an undecodable certificate is shown as none.
  if (p.certificate.empty() || !ordavik::crypt::SummarizeCertificate(p.certificate, s)) {
    Line(stdout, "  " + Say(Text::NoCertificate));
    return;
  }
  // Only a negative count prints as expired; 0 still prints as days left.
  const std::int64_t left = DaysLeft(s);
  Line(stdout, "  " + s.subject);
  Line(stdout, "    " + s.issuer + "  #" + s.serialHex);
  Line(stdout,
       "    " + Date(s.notBefore) + " - " + Date(s.notAfter) + "  " +
           (left < 0 ? Say(Text::Expired) : Fill(Say(Text::DaysLeft), std::to_string(left))));
  Line(stdout, "    " + p.details.certificateUri);
}

// ---- write ----

struct Candidate {
  // Points into the provider list given to Matches, which must outlive the candidate and not be
  // changed meanwhile.
  const PairEntry* pair = nullptr;
  std::size_t certificate = 0;  // index in the file
};

// The pairs that the file's certificates belong to, among those `to`
// names (IsTarget). Each certificate is decoded once, whatever the number
// of pairs.
std::vector<Candidate> Matches(const std::vector<ProviderEntry>& providers,
                               const std::vector<CertificateBytes>& certs, const std::string& to,
                               const PairSelector& selector) {
  std::vector<PCCERT_CONTEXT> decoded;
  for (const CertificateBytes& der : certs) {
    // A certificate that fails to decode stays in the list as a null, so that index i means the
    // same certificate in `decoded` and in `certs`.
    decoded.push_back(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                   der.data(), static_cast<DWORD>(der.size())));
  }
  std::vector<Candidate> out;
  for (const ProviderEntry& provider : providers) {
    for (const PairEntry& pair : provider.pairs) {
      if (!IsTarget(pair, to, selector)) continue;
      for (std::size_t i = 0; i < decoded.size(); ++i) {
        // One candidate for each pair and certificate that fit: two certificates for the same key
        // give the same pair twice. HoldsKeyOf is false for a pair without a public key, so the
        // inventory must have been read with PairKeys::Exported.
        if (decoded[i] != nullptr && HoldsKeyOf(decoded[i], pair)) out.push_back({&pair, i});
      }
    }
  }
  // The contexts can go here because a candidate keeps only the index, not the context.
  for (PCCERT_CONTEXT cert : decoded) {
    if (cert != nullptr) CertFreeCertificateContext(cert);
  }
  return out;
}

std::string Where(const PairEntry& p) {
  return p.providerName + "  " + p.container + "  " + ClassText(p.keySpec);
}

int NoMatch(const std::vector<CertificateBytes>& certs, const std::string& to, bool json) {
  CertificateSummary s;
  // `certs` must not be empty. Only the file's first certificate is described, though all of them
  // were compared with the pairs.
  ordavik::crypt::SummarizeCertificate(certs.front(), s);
  const std::string key = s.keyAlgorithm + ", SHA-256 " + s.keyFingerprint;
  if (json) {
    Line(stdout, Json()
                     .BeginObject()
                     .Field("result", std::string("no_matching_key"))
                     .Field("subject", s.subject)
                     .Field("key_algorithm", s.keyAlgorithm)
                     .Field("key_sha256", s.keyFingerprint)
                     .EndObject()
                     .text());
  }
  // The messages go to standard error with --json too, which leaves standard output to the
  // document. An empty `to` means that every pair was considered.
  Line(stderr, "ordavik-cert: " + (to.empty() ? Say(Text::NoPair) : Fill(Say(Text::NoPairTo), to)));
  Line(stderr, "ordavik-cert: " + Fill(Say(Text::CertificateIsFor), key));
  return kNoMatchingKey;
}

// Reached before anything is written to the key store. The candidates are listed on standard error
// in both modes, and on standard output as JSON when asked.
int Ambiguous(const std::vector<Candidate>& found, bool json) {
  Line(stderr, "ordavik-cert: " + Say(Text::Ambiguous));
  Json doc;
  doc.BeginObject().Field("result", std::string("ambiguous")).BeginArray("pairs");
  for (const Candidate& c : found) {
    Line(stderr, "  " + Where(*c.pair) + "  " + c.pair->details.keyUri);
    PairJson(doc, *c.pair);
  }
  doc.EndArray().EndObject();
  if (json) Line(stdout, doc.text());
  Line(stderr, "ordavik-cert: " + Say(Text::AmbiguousHint));
  return kAmbiguous;
}

// Stores `der` on `pair`; the status to end with.
int Store(const PairEntry& pair, const CertificateBytes& der) {
  // The inventory closed its own handles after reading, so the pair is opened again by its names.
  OpenedPair open;
  if (!open.Open(pair)) {
    Line(stderr, Report(open.failedCall(), open.code()));
    return kKeyStoreFailed;
  }
  // No length is passed: the encoded certificate carries its own.
  if (CryptSetKeyParam(open.key(), KP_CERTIFICATE, der.data(), 0)) return kDone;
  // Taken at once, before the calls below can replace the thread's last error.
  const DWORD code = GetLastError();
  // A PIN prompt that found no terminal also ends in the cancelled code, so the extra line tells
  // that case from a user who cancelled. The general report follows either way.
  if (code == SCARD_W_CANCELLED_BY_USER && LastPinTrouble() == PinTrouble::NoTerminal) {
    Line(stderr, "ordavik-cert: " + Say(Text::NoTerminalForPin));
  }
  Line(stderr, Report("CryptSetKeyParam", code));
  return kKeyStoreFailed;
}

// What --chain did with one of the file's other certificates.
struct ChainStep {
  std::string subject;
  // Set from string literals only, so there is nothing to free.
  const char* result;  // "stored", "present", "root_not_stored"
};

// The file's CA certificates that are not roots, stored as authority
// certificates on the pair's token where not there already; roots are not
// stored, and other certificates are passed over. The status to end with.
int StoreChain(const PairEntry& pair, const std::vector<CertificateBytes>& others,
               std::vector<ChainStep>& steps) {
  // Opened once for all the certificates; the key is what leads StoreAuthorityCertificate to the
  // right token.
  OpenedPair open;
  if (!open.Open(pair)) {
    Line(stderr, Report(open.failedCall(), open.code()));
    return kKeyStoreFailed;
  }
  // One failure does not stop the rest, but it stays in the status. If the first of two CA
  // certificates fails and the second is stored, `steps` holds one entry and the status is
  // kKeyStoreFailed.
  int status = kDone;
  for (const CertificateBytes& der : others) {
    CertificateSummary s;
    // Passed over without a step, so the report does not mention these.
    if (!ordavik::crypt::SummarizeCertificate(der, s) || !s.isCa) continue;
    if (s.selfSigned) {
      steps.push_back({s.subject, "root_not_stored"});
      continue;
    }
    bool added = false;
    if (!ordavik::crypt::StoreAuthorityCertificate(open.key(), der, added)) {
      Line(stderr, Report("C_CreateObject", GetLastError()));
      status = kKeyStoreFailed;
      continue;
    }
    steps.push_back({s.subject, added ? "stored" : "present"});
  }
  return status;
}

// Anything but the first two results reads as a root that was not stored, so a new result in
// StoreChain needs a line here. The std::string makes == compare the characters, not the pointers.
Text ChainText(const ChainStep& step) {
  const std::string result = step.result;
  if (result == "stored") return Text::ChainStored;
  if (result == "present") return Text::ChainPresent;
  return Text::RootNotStored;
}

// Where the certificate went, what --chain stored, and check's findings on
// it as clients will see it now (`others`: the file's other certificates).
void StoredReport(const PairEntry& pair, const CertificateBytes& der,
                  const std::vector<CertificateBytes>& others, const std::vector<ChainStep>& chain,
                  bool changed, bool json) {
  // The inventory was read before the write, so its copy of the certificate may be empty or the
  // old one. Without this, CheckPair would judge that one, or take the pair for one without a
  // certificate.
  PairEntry now = pair;
  now.certificate = der;
  std::vector<Finding> findings;
  std::string operation;
  // The write itself is already settled, so a failed check is only reported: the findings stay
  // empty, the rest of the report prints, and the exit status does not change.
  if (const DWORD code = CheckPair(now, others, findings, operation); code != ERROR_SUCCESS) {
    Line(stderr, Report(operation, code));
  }
  if (json) {
    Json doc;
    doc.BeginObject().Field("result", std::string(changed ? "stored" : "unchanged"));
    doc.Field("provider", pair.providerName)
        .Field("container", pair.container)
        .Field("class", ClassName(pair.keySpec))
        .Field("key_uri", pair.details.keyUri)
        .Field("certificate_uri", pair.details.certificateUri)
        .BeginArray("chain");
    for (const ChainStep& step : chain) {
      doc.BeginObject()
          .Field("subject", step.subject)
          .Field("result", std::string(step.result))
          .EndObject();
    }
    doc.EndArray().BeginArray("findings");
    FindingsArray(doc, findings);
    doc.EndArray().EndObject();
    Line(stdout, doc.text());
    return;
  }
  if (!changed) Line(stdout, Say(Text::AlreadyStored));
  Line(stdout, Fill(Say(Text::Stored), Where(pair)));
  Line(stdout, "  " + pair.details.certificateUri);
  for (const ChainStep& step : chain) Line(stdout, "  " + Fill(Say(ChainText(step)), step.subject));
  for (const Finding& f : findings) {
    Line(stdout, "  " + (f.problem ? "" : Say(Text::Note) + ": ") + f.text);
  }
}

// Works on a copy and keeps the file's order. `certs` must stay whole, as RunWrite holds a
// reference into it. `i` must be a valid index.
std::vector<CertificateBytes> AllBut(const std::vector<CertificateBytes>& certs, std::size_t i) {
  std::vector<CertificateBytes> others = certs;
  others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
  return others;
}

}  // namespace

bool ReadSelector(const std::string& text, PairSelector& out) {
  switch (PairSelector::Parse(text, out)) {
    case PairSelector::Reading::Parsed:
      return true;
    case PairSelector::Reading::HasPinValue:
      Line(stderr, "ordavik-cert: " + Say(Text::PinValueRefused));
      return false;
    case PairSelector::Reading::NotAUri:
      Line(stderr, "ordavik-cert: " + Say(Text::Usage));
      return false;
  }
  // No default above, so a compiler can warn when Reading gains a value; one that matches no case
  // is refused.
  return false;
}

bool ReadCertificatesFrom(const std::string& path, std::vector<CertificateBytes>& out) {
  std::vector<std::uint8_t> bytes;
  if (!ReadWholeFile(path, bytes)) {
    Line(stderr, "ordavik-cert: " + Fill(Say(Text::UnreadableFile), path));
    return false;
  }
  if (!ordavik::crypt::ReadCertificateFile(bytes.data(), bytes.size(), out)) {
    Line(stderr, "ordavik-cert: " + Fill(Say(Text::NoCertificateInFile), path));
    return false;
  }
  return true;
}

// Fails only when the provider names cannot be enumerated. A provider that does not open or list
// keeps its code in its own entry, and the others are still read.
bool ReadAllPairs(PairKeys keys, std::vector<ProviderEntry>& out) {
  if (const DWORD code = ReadInventory(keys, out); code != ERROR_SUCCESS) {
    Line(stderr, Report("CryptEnumProviders", code));
    return false;
  }
  return true;
}

int RunList(const Arguments& args) {
  PairSelector selector;
  // No URI means every pair, which IsTarget grants for an empty target. Unlike check, a container
  // name is not accepted here.
  if (!args.uri.empty() && !ReadSelector(args.uri, selector)) return kUsage;
  std::vector<ProviderEntry> providers;
  if (!ReadAllPairs(PairKeys::Skipped, providers)) return kKeyStoreFailed;
  Json doc;
  doc.BeginObject().BeginArray("providers");
  for (const ProviderEntry& provider : providers) {
    doc.BeginObject().Field("name", provider.name);
    // At most one of the two is set, because ReadProvider returns as soon as opening fails.
    const DWORD failure =
        provider.openCode != ERROR_SUCCESS ? provider.openCode : provider.listingCode;
    if (failure != ERROR_SUCCESS) {
      char hex[16];
      // The longest result, 0x with eight digits and the final null, takes 11 of the 16 bytes;
      // code 5 gives "0x5".
      std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(failure));
      doc.Field("error_code", std::string(hex)).Field("error", Describe(failure));
      if (!args.json) {
        Line(stdout,
             provider.name + ": " +
                 Say(provider.openCode != ERROR_SUCCESS ? Text::NotStarted : Text::ListingFailed) +
                 " (" + hex + " " + Describe(failure) + ")");
      }
    }
    // Written after a failure too: pairs read before a listing broke off are still shown.
    doc.BeginArray("pairs");
    for (const PairEntry& pair : provider.pairs) {
      if (!IsTarget(pair, args.uri, selector)) continue;
      // One form or the other: each decodes the pair's certificate.
      if (args.json) {
        PairJson(doc, pair);
      } else {
        PairText(pair);
      }
    }
    doc.EndArray().EndObject();
  }
  doc.EndArray().EndObject();
  if (args.json) Line(stdout, doc.text());
  return kDone;
}

int RunWrite(const Arguments& args) {
  int status = kDone;
  PairSelector selector;
  std::string pinSource = args.pinSource;
  if (args.to.rfind("pkcs11:", 0) == 0) {
    if (!ReadSelector(args.to, selector)) return kUsage;
    // The --pin-source option wins; the URI's own PIN source counts only without it.
    if (pinSource.empty()) pinSource = selector.PinSourceFile();
  }
  std::vector<CertificateBytes> certs;
  // Read before the key store is touched, so a bad file ends the command without a PIN prompt.
  if (!ReadCertificatesFrom(args.file, certs)) return kUsage;
  // In place before the first key store call of this command, so that any PIN asked for from here
  // on goes through it.
  InstallPinPrompt(pinSource);
  std::vector<ProviderEntry> providers;
  if (!ReadAllPairs(PairKeys::Exported, providers)) return kKeyStoreFailed;
  const std::vector<Candidate> found = Matches(providers, certs, args.to, selector);
  if (found.empty()) return NoMatch(certs, args.to, args.json);
  if (found.size() > 1) return Ambiguous(found, args.json);
  // `pair` and `der` refer into `providers` and `certs`, which must stay unchanged until the end.
  const PairEntry& pair = *found.front().pair;
  const CertificateBytes& der = certs[found.front().certificate];
  const std::vector<CertificateBytes> chain = AllBut(certs, found.front().certificate);
  std::vector<ChainStep> steps;
  // The same bytes are there already, so nothing is written and --replace is not needed. The chain
  // is still handled, so a repeated run with --chain can add what an earlier one left out.
  if (pair.certificate == der) {
    if (args.storeChain) status = StoreChain(pair, chain, steps);
    StoredReport(pair, der, chain, steps, false, args.json);
    return status;
  }
  // A different certificate is never overwritten without --replace; a pair that has none goes
  // straight on to Store.
  if (!pair.certificate.empty() && !args.replace) {
    CertificateSummary s;
    ordavik::crypt::SummarizeCertificate(pair.certificate, s);
    if (args.json) {
      Line(stdout, Json()
                       .BeginObject()
                       .Field("result", std::string("needs_replace"))
                       .Field("subject", s.subject)
                       .Field("not_before", s.notBefore)
                       .Field("not_after", s.notAfter)
                       .EndObject()
                       .text());
    }
    Line(stderr,
         "ordavik-cert: " + Fill(Say(Text::HasCertificate), s.subject + " (" + Date(s.notBefore) +
                                                                " - " + Date(s.notAfter) + ")"));
    Line(stderr, "ordavik-cert: " + Say(Text::ReplaceHint));
    return kNeedsReplace;
  }
  // If the pair's own certificate could not be stored, the run ends here, with no chain and no
  // report.
  if (status = Store(pair, der); status != kDone) return status;
  // The chain once the pair's own certificate is there: a chain without it
  // serves no client.
  if (args.storeChain) status = StoreChain(pair, chain, steps);
  // Printed even when part of the chain failed, since the certificate itself is in place; the
  // failure still shows in the exit status.
  StoredReport(pair, der, chain, steps, true, args.json);
  return status;
}

}  // namespace ordavik::cert
