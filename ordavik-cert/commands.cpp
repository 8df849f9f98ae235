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
#include "platform/win32/utf.h"

namespace ordavik::cert {
namespace {

using ordavik::crypt::CertificateSummary;
using ordavik::crypt::PairSelector;

// A file a CA sends is a few kilobytes; a chain in PKCS#7 a few more.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

// ---- list ----

void PairJson(Json& json, const PairEntry& p) {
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
  if (p.certificate.empty() || !ordavik::crypt::SummarizeCertificate(p.certificate, s)) {
    Line(stdout, "  " + Say(Text::NoCertificate));
    return;
  }
  const std::int64_t left = DaysLeft(s);
  Line(stdout, "  " + s.subject);
  Line(stdout, "    " + s.issuer + "  #" + s.serialHex);
  Line(stdout,
       "    " + Date(s.notBefore) + " - " + Date(s.notAfter) + "  " +
           (left < 0 ? Say(Text::Expired) : Fill(Say(Text::DaysLeft), std::to_string(left))));
  Line(stdout, "    " + p.details.certificateUri);
}

// The selector `text` reads as; false (with the message said) when it may
// not be used.
bool ReadSelector(const std::string& text, PairSelector& out, int& status) {
  switch (PairSelector::Parse(text, out)) {
    case PairSelector::Reading::Parsed:
      return true;
    case PairSelector::Reading::HasPinValue:
      Line(stderr, "ordavik-cert: " + Say(Text::PinValueRefused));
      break;
    case PairSelector::Reading::NotAUri:
      Line(stderr, "ordavik-cert: " + Say(Text::Usage));
      break;
  }
  status = kUsage;
  return false;
}

// The inventory, or the key store's failure reported (status set).
bool Inventory(std::vector<ProviderEntry>& providers, int& status) {
  if (const DWORD code = ReadInventory(providers); code != ERROR_SUCCESS) {
    Line(stderr, Report("CryptEnumProviders", code));
    status = kKeyStoreFailed;
    return false;
  }
  return true;
}

// ---- write ----

struct Candidate {
  const PairEntry* pair = nullptr;
  std::size_t certificate = 0;  // index in the file
};

// The pairs that the file's certificates belong to, among those `to`
// selects (a URI, a container name, or anything when empty).
std::vector<Candidate> Matches(const std::vector<ProviderEntry>& providers,
                               const std::vector<CertificateBytes>& certs, const std::string& to,
                               const PairSelector& selector) {
  std::vector<Candidate> out;
  const bool byUri = to.rfind("pkcs11:", 0) == 0;
  for (const ProviderEntry& provider : providers) {
    for (const PairEntry& pair : provider.pairs) {
      if (!to.empty() &&
          (byUri ? !selector.Selects(pair.details, pair.providerName) : pair.container != to)) {
        continue;
      }
      for (std::size_t i = 0; i < certs.size(); ++i) {
        if (HoldsKeyOf(certs[i], pair)) out.push_back({&pair, i});
      }
    }
  }
  return out;
}

std::string Where(const PairEntry& p) {
  return p.providerName + "  " + p.container + "  " + ClassText(p.keySpec);
}

int NoMatch(const std::vector<CertificateBytes>& certs, const std::string& to, bool json) {
  CertificateSummary s;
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
  Line(stderr, "ordavik-cert: " + (to.empty() ? Say(Text::NoPair) : Fill(Say(Text::NoPairTo), to)));
  Line(stderr, "ordavik-cert: " + Fill(Say(Text::CertificateIsFor), key));
  return kNoMatchingKey;
}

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
  HCRYPTPROV prov = 0;
  const auto container = ordavik::win32::Utf8ToUtf16(pair.container).value_or(u"");
  if (!CryptAcquireContextW(&prov, container.c_str(), pair.provider.c_str(), PROV_RSA_FULL, 0)) {
    Line(stderr, Report("CryptAcquireContext", GetLastError()));
    return kKeyStoreFailed;
  }
  HCRYPTKEY key = 0;
  int status = kDone;
  if (!CryptGetUserKey(prov, pair.keySpec, &key)) {
    Line(stderr, Report("CryptGetUserKey", GetLastError()));
    status = kKeyStoreFailed;
  } else {
    if (!CryptSetKeyParam(key, KP_CERTIFICATE, der.data(), 0)) {
      const DWORD code = GetLastError();
      if (code == SCARD_W_CANCELLED_BY_USER && LastPinTrouble() == PinTrouble::NoTerminal) {
        Line(stderr, "ordavik-cert: " + Say(Text::NoTerminalForPin));
      }
      Line(stderr, Report("CryptSetKeyParam", code));
      status = kKeyStoreFailed;
    }
    CryptDestroyKey(key);
  }
  CryptReleaseContext(prov, 0);
  return status;
}

// What --chain did with one of the file's other certificates.
struct ChainStep {
  std::string subject;
  const char* result;  // "stored", "present", "root_not_stored"
};

// The file's CA certificates that are not roots, stored as authority
// certificates on the pair's token where not there already; roots are not
// stored, and other certificates are passed over. The status to end with.
int StoreChain(const PairEntry& pair, const std::vector<CertificateBytes>& others,
               std::vector<ChainStep>& steps) {
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  const auto container = ordavik::win32::Utf8ToUtf16(pair.container).value_or(u"");
  if (!CryptAcquireContextW(&prov, container.c_str(), pair.provider.c_str(), PROV_RSA_FULL, 0)) {
    Line(stderr, Report("CryptAcquireContext", GetLastError()));
    return kKeyStoreFailed;
  }
  int status = kDone;
  if (!CryptGetUserKey(prov, pair.keySpec, &key)) {
    Line(stderr, Report("CryptGetUserKey", GetLastError()));
    status = kKeyStoreFailed;
  }
  for (const CertificateBytes& der : others) {
    CertificateSummary s;
    if (status != kDone || !ordavik::crypt::SummarizeCertificate(der, s) || !s.isCa) continue;
    if (s.selfSigned) {
      steps.push_back({s.subject, "root_not_stored"});
      continue;
    }
    bool added = false;
    if (!ordavik::crypt::StoreAuthorityCertificate(key, der, added)) {
      Line(stderr, Report("C_CreateObject", GetLastError()));
      status = kKeyStoreFailed;
      continue;
    }
    steps.push_back({s.subject, added ? "stored" : "present"});
  }
  if (key != 0) CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);
  return status;
}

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
  PairEntry now = pair;
  now.certificate = der;
  std::vector<Finding> findings;
  std::string operation;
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
    for (const Finding& f : findings) {
      doc.BeginObject()
          .Field("kind", f.kind)
          .Field("problem", f.problem)
          .Field("text", f.text)
          .EndObject();
    }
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

std::vector<CertificateBytes> AllBut(const std::vector<CertificateBytes>& certs, std::size_t i) {
  std::vector<CertificateBytes> others = certs;
  others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
  return others;
}

}  // namespace

int RunList(const Arguments& args) {
  int status = kDone;
  PairSelector selector;
  if (!args.uri.empty() && !ReadSelector(args.uri, selector, status)) return status;
  std::vector<ProviderEntry> providers;
  if (!Inventory(providers, status)) return status;
  Json doc;
  doc.BeginObject().BeginArray("providers");
  for (const ProviderEntry& provider : providers) {
    doc.BeginObject().Field("name", provider.name);
    const DWORD failure =
        provider.openCode != ERROR_SUCCESS ? provider.openCode : provider.listingCode;
    if (failure != ERROR_SUCCESS) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%X", static_cast<unsigned>(failure));
      doc.Field("error_code", std::string(hex)).Field("error", Describe(failure));
      if (!args.json) {
        Line(stdout,
             provider.name + ": " +
                 Say(provider.openCode != ERROR_SUCCESS ? Text::NotStarted : Text::ListingFailed) +
                 " (" + hex + " " + Describe(failure) + ")");
      }
    }
    doc.BeginArray("pairs");
    for (const PairEntry& pair : provider.pairs) {
      if (!args.uri.empty() && !selector.Selects(pair.details, pair.providerName)) continue;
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
    if (!ReadSelector(args.to, selector, status)) return status;
    if (pinSource.empty()) pinSource = selector.PinSourceFile();
  }
  std::vector<std::uint8_t> bytes;
  if (!ReadWholeFile(args.file, bytes)) {
    Line(stderr, "ordavik-cert: " + Fill(Say(Text::UnreadableFile), args.file));
    return kUsage;
  }
  std::vector<CertificateBytes> certs;
  if (!ordavik::crypt::ReadCertificateFile(bytes.data(), bytes.size(), certs)) {
    Line(stderr, "ordavik-cert: " + Fill(Say(Text::NoCertificateInFile), args.file));
    return kUsage;
  }
  InstallPinPrompt(pinSource);
  std::vector<ProviderEntry> providers;
  if (!Inventory(providers, status)) return status;
  const std::vector<Candidate> found = Matches(providers, certs, args.to, selector);
  if (found.empty()) return NoMatch(certs, args.to, args.json);
  if (found.size() > 1) return Ambiguous(found, args.json);
  const PairEntry& pair = *found.front().pair;
  const CertificateBytes& der = certs[found.front().certificate];
  const std::vector<CertificateBytes> chain = AllBut(certs, found.front().certificate);
  std::vector<ChainStep> steps;
  if (pair.certificate == der) {
    if (args.storeChain) status = StoreChain(pair, chain, steps);
    StoredReport(pair, der, chain, steps, false, args.json);
    return status;
  }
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
  if (status = Store(pair, der); status != kDone) return status;
  // The chain once the pair's own certificate is there: a chain without it
  // serves no client.
  if (args.storeChain) status = StoreChain(pair, chain, steps);
  StoredReport(pair, der, chain, steps, true, args.json);
  return status;
}

}  // namespace ordavik::cert
