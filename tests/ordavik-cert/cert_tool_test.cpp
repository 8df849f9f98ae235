// SPDX-License-Identifier: Apache-2.0
// ordavik-cert as a user runs it: the program started as a process of its
// own, in a session of its own (no terminal), on real SoftHSM2 tokens; what
// it prints, how it ends, and what the token holds afterwards, read back
// over PKCS#11.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ordavik-cert/texts.h"
#include "platform/win32/locale_name.h"
#include "testkit/certificates.h"
#include "testkit/modules.h"
#include "testkit/program_run.h"
#include "testkit/scoped_env.h"
#include "testkit/token.h"

namespace {

namespace fs = std::filesystem;
using ordavik::testkit::BuiltToken;
using ordavik::testkit::Bytes;
using ordavik::testkit::KeyClass;
using ordavik::testkit::Pair;
using ordavik::testkit::TokenDir;

constexpr unsigned long kCkoCertificate = 1;

using Outcome = ordavik::testkit::ProgramRun;

// Runs ordavik-cert with `args` in a session of its own (no terminal), this
// process's environment changed by `env`.
Outcome Cert(const std::vector<std::string>& args, const ordavik::testkit::EnvChanges& env = {}) {
  std::vector<std::string> argv{ORDAVIK_CERT_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return ordavik::testkit::RunDetached(argv, env);
}

// The certificate values under `id` on the token, as PKCS#11 reads them.
std::vector<Bytes> CertificatesUnder(const std::string& token, const Bytes& id) {
  std::vector<Bytes> values;
  for (const auto& o : ordavik::testkit::Certificates(token)) {
    if (o.cls == kCkoCertificate && o.id == id) values.push_back(o.value);
  }
  return values;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Pem(const Bytes& der) {
  static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body;
  for (std::size_t i = 0; i < der.size(); i += 3) {
    const unsigned n = (der[i] << 16) | ((i + 1 < der.size() ? der[i + 1] : 0) << 8) |
                       (i + 2 < der.size() ? der[i + 2] : 0);
    body += kBase64[(n >> 18) & 63];
    body += kBase64[(n >> 12) & 63];
    body += i + 1 < der.size() ? kBase64[(n >> 6) & 63] : '=';
    body += i + 2 < der.size() ? kBase64[n & 63] : '=';
  }
  std::string text = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) text += body.substr(i, 64) + "\n";
  return text + "-----END CERTIFICATE-----\n";
}

// One token "cli" with an exchange pair "a" (CKA_ID 0A) and a signature
// pair "b" (0B), neither certified.
class CertTool : public ::testing::Test {
 protected:
  void SetUp() override {
    built_ = dir_.AddToken(
        {"cli", {Pair("a", Bytes{0x0A}), Pair("b", Bytes{0x0B}, KeyClass::Signature)}});
    leafA_ = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "leaf a");
  }
  std::string File(const std::string& name, const std::string& text) {
    const Bytes bytes(text.begin(), text.end());
    return dir_.WriteFile(name, bytes).string();
  }
  std::string File(const std::string& name, const Bytes& bytes) {
    return dir_.WriteFile(name, bytes).string();
  }

  TokenDir dir_;
  BuiltToken built_;
  Bytes leafA_;
};

// ---- write ----

TEST_F(CertTool, WritesOntoThePairWhoseKeyTheCertificateHolds) {
  const Outcome stored = Cert({"write", File("a.cer", leafA_)});
  EXPECT_EQ(stored.status, 0) << stored.err;
  EXPECT_NE(stored.out.find("\\\\.\\cli\\a"), std::string::npos) << stored.out;
  EXPECT_NE(stored.out.find("type=cert"), std::string::npos) << stored.out;
  EXPECT_EQ(CertificatesUnder("cli", {0x0A}), std::vector<Bytes>{leafA_});
  EXPECT_TRUE(CertificatesUnder("cli", {0x0B}).empty());
  // The same certificate again: nothing changes, and that is no failure.
  const Outcome again = Cert({"write", File("a.cer", leafA_)});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(CertificatesUnder("cli", {0x0A}), std::vector<Bytes>{leafA_});
}

// What CAs send: PEM with the chain around it, PKCS#7 in DER and in PEM.
// Only the certificate of the pair's key is stored.
TEST_F(CertTool, ReadsPemAndPkcs7WithTheirChains) {
  const Bytes other = TokenDir::ForeignCertificate();
  const std::string bundle = "issued by our CA\n" + Pem(other) + Pem(leafA_);
  const std::string pem = File("bundle.pem", bundle);
  const fs::path p7b = dir_.dir() / "bundle.p7b";
  const fs::path p7pem = dir_.dir() / "bundle.p7c";
  ASSERT_EQ(std::system(
                ("openssl crl2pkcs7 -nocrl -certfile " + pem + " -outform DER -out " + p7b.string())
                    .c_str()),
            0);
  ASSERT_EQ(std::system(
                ("openssl crl2pkcs7 -nocrl -certfile " + pem + " -out " + p7pem.string()).c_str()),
            0);
  for (const std::string& file : {pem, p7b.string(), p7pem.string()}) {
    SCOPED_TRACE(file);
    ordavik::testkit::RemoveCertificates("cli", {0x0A});
    const Outcome run = Cert({"write", file});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(CertificatesUnder("cli", {0x0A}), std::vector<Bytes>{leafA_});
  }
}

TEST_F(CertTool, RefusesAnotherKeysCertificateAndLeavesTheTokenAsItWas) {
  const Bytes foreign = TokenDir::ForeignCertificate();
  const std::vector<ordavik::testkit::ObjectInfo> before = ordavik::testkit::Certificates("cli");
  const struct {
    const char* what;
    std::vector<std::string> args;
  } rows[] = {
      {"searching every token", {"write", File("f.cer", foreign)}},
      {"--to the container", {"write", File("f.cer", foreign), "--to", "\\\\.\\cli\\a"}},
      {"--to a pair's URI", {"write", File("f.cer", foreign), "--to", "pkcs11:token=cli;id=%0A"}},
      // The certificate's own pair, but --to names the other one.
      {"--to another pair", {"write", File("a.cer", leafA_), "--to", "pkcs11:object=b"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome run = Cert(row.args);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_NE(run.err.find("SHA-256 "), std::string::npos) << run.err;
    EXPECT_EQ(ordavik::testkit::Certificates("cli").size(), before.size());
  }
}

// A renewal on the same key: refused without --replace (the certificate
// there shown), replaced with it, the older one gone.
TEST_F(CertTool, RenewalNeedsReplaceAndThenReplaces) {
  ASSERT_EQ(Cert({"write", File("a.cer", leafA_)}).status, 0);
  const Bytes renewed = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "renewed a");
  const Outcome refused = Cert({"write", File("renewed.cer", renewed)});
  EXPECT_EQ(refused.status, 4) << refused.err;
  EXPECT_NE(refused.err.find("CN=leaf a"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--replace"), std::string::npos) << refused.err;
  EXPECT_EQ(CertificatesUnder("cli", {0x0A}), std::vector<Bytes>{leafA_});
  const Outcome replaced = Cert({"write", File("renewed.cer", renewed), "--replace"});
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(CertificatesUnder("cli", {0x0A}), std::vector<Bytes>{renewed});
}

// The same key on two tokens (a GOST R 34.10-2012 key, whose public value
// the kit can put on both): the program asks which (exit 5, both named),
// and --to with the token's URI chooses.
TEST_F(CertTool, TheSameKeyOnTwoTokensNeedsTo) {
  ordavik::testkit::PairLayout gost =
      Pair("copy", Bytes{0x0C}, KeyClass::Exchange, false, ordavik::testkit::KeyAlg::Gost2012_256);
  gost.gostValue = Bytes(64, 0x5A);
  const BuiltToken first = dir_.AddToken({"first", {gost}});
  dir_.AddToken({"twin", {gost}});
  const Bytes cert = TokenDir::IssueCertificate(first.publicKeyInfo[0], "gost twin");
  const std::string file = File("g.cer", cert);
  const Outcome ambiguous = Cert({"write", file});
  EXPECT_EQ(ambiguous.status, 5) << ambiguous.err;
  EXPECT_NE(ambiguous.err.find("\\\\.\\first\\copy"), std::string::npos) << ambiguous.err;
  EXPECT_NE(ambiguous.err.find("\\\\.\\twin\\copy"), std::string::npos) << ambiguous.err;
  EXPECT_TRUE(CertificatesUnder("first", {0x0C}).empty());
  EXPECT_TRUE(CertificatesUnder("twin", {0x0C}).empty());
  const Outcome chosen = Cert({"write", file, "--to", "pkcs11:token=twin"});
  EXPECT_EQ(chosen.status, 0) << chosen.err;
  EXPECT_EQ(CertificatesUnder("twin", {0x0C}), std::vector<Bytes>{cert});
  EXPECT_TRUE(CertificatesUnder("first", {0x0C}).empty());
}

TEST_F(CertTool, UsageErrorsEndWithTwo) {
  const std::string text = File("text.txt", std::string("no certificate here\n"));
  const std::string good = File("a.cer", leafA_);
  const struct {
    const char* what;
    std::vector<std::string> args;
  } rows[] = {
      {"no command", {}},
      {"unknown command", {"burn"}},
      {"unknown option", {"list", "--fast"}},
      {"--to without a value", {"write", good, "--to"}},
      {"unreadable file", {"write", (dir_.dir() / "missing.cer").string()}},
      {"no certificate in the file", {"write", text}},
      {"a PIN on the command line", {"write", good, "--to", "pkcs11:token=cli;pin-value=1234"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Outcome run = Cert(row.args);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_FALSE(run.err.empty());
  }
  EXPECT_TRUE(CertificatesUnder("cli", {0x0A}).empty());
}

// A token that wants a login for the write: a PIN source file serves it;
// with none and no terminal, the write fails and says what to give.
TEST_F(CertTool, APinFromAFileAndNoneWithoutATerminal) {
  TokenDir guarded(TokenDir::Module::FaultModule);
  const BuiltToken built = guarded.AddToken({"guarded", {Pair("g", Bytes{0x0D})}});
  const Bytes cert = TokenDir::IssueCertificate(built.publicKeyInfo[0], "guarded");
  const std::string file = guarded.WriteFile("g.cer", cert).string();
  const std::map<std::string, std::string> env{{"ORDAVIK_FAULT_PLAN", "require_login:1"}};
  const Outcome noTerminal = Cert({"write", file}, env);
  EXPECT_EQ(noTerminal.status, 1) << noTerminal.err;
  EXPECT_NE(noTerminal.err.find("--pin-source"), std::string::npos) << noTerminal.err;
  EXPECT_NE(noTerminal.err.find("0x8010006E"), std::string::npos) << noTerminal.err;
  EXPECT_TRUE(CertificatesUnder("guarded", {0x0D}).empty());

  const std::string wrong =
      guarded.WriteFile("wrong.pin", Bytes{'0', '0', '0', '0', '\n'}).string();
  const Outcome refused = Cert({"write", file, "--pin-source", wrong}, env);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("0x8010006B"), std::string::npos) << refused.err;
  EXPECT_TRUE(CertificatesUnder("guarded", {0x0D}).empty());

  const std::string right = guarded.WriteFile("user.pin", Bytes{'1', '2', '3', '4', '\n'}).string();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"write", file, "--pin-source", right},
        std::vector<std::string>{"write", file, "--replace", "--to",
                                 "pkcs11:token=guarded;pin-source=file:" + right}}) {
    ordavik::testkit::RemoveCertificates("guarded", {0x0D});
    const Outcome stored = Cert(args, env);
    EXPECT_EQ(stored.status, 0) << stored.err;
    EXPECT_EQ(CertificatesUnder("guarded", {0x0D}), std::vector<Bytes>{cert});
    EXPECT_EQ(stored.err.find("1234"), std::string::npos);
    EXPECT_EQ(stored.out.find("1234"), std::string::npos);
  }

  // The chain's authority certificate goes through the same login.
  ordavik::testkit::RemoveCertificates("guarded", {0x0D});
  const Bytes intermediate = TokenDir::IssueCertificate(
      ordavik::testkit::detail::MakeKey(ordavik::testkit::KeyAlg::EcP256).publicKeyInfo,
      "Guarded Intermediate", {0, 365, "", true});
  const std::string bundle =
      guarded.WriteFile("chain.pem", Text(Pem(cert) + Pem(intermediate))).string();
  const Outcome chained = Cert({"write", bundle, "--chain", "--pin-source", right}, env);
  EXPECT_EQ(chained.status, 0) << chained.err;
  EXPECT_EQ(CertificatesUnder("guarded", {0x0D}), std::vector<Bytes>{cert});
  std::size_t authorities = 0;
  for (const auto& o : ordavik::testkit::Certificates("guarded")) {
    authorities += o.value == intermediate ? 1 : 0;
  }
  EXPECT_EQ(authorities, 1u) << chained.out;
}

// --chain: the intermediate CA's certificate stored beside the pair's, once;
// the root not at all.
TEST_F(CertTool, ChainStoresTheIntermediateOnceAndNoRoot) {
  // An intermediate CA of a key on no token.
  const Bytes intermediate = TokenDir::IssueCertificate(
      ordavik::testkit::detail::MakeKey(ordavik::testkit::KeyAlg::EcP256).publicKeyInfo,
      "Ordavik Intermediate", {0, 365, "", true});
  const Bytes root = TokenDir::TestCaCertificate();
  const std::string bundle = File("chain.pem", Pem(leafA_) + Pem(intermediate) + Pem(root));
  const auto count = [](const Bytes& value) {
    std::size_t n = 0;
    for (const auto& o : ordavik::testkit::Certificates("cli")) n += o.value == value ? 1 : 0;
    return n;
  };
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first write" : "the same again");
    const Outcome written = Cert({"write", bundle, "--chain"});
    EXPECT_EQ(written.status, 0) << written.err;
    EXPECT_EQ(CertificatesUnder("cli", {0x0A}), std::vector<Bytes>{leafA_});
    EXPECT_EQ(count(intermediate), 1u);
    EXPECT_EQ(count(root), 0u);
    EXPECT_NE(written.out.find(run == 0 ? "authority certificate stored: CN=Ordavik Intermediate"
                                        : "already on the token: CN=Ordavik Intermediate"),
              std::string::npos)
        << written.out;
    EXPECT_NE(written.out.find("root certificate not stored (CN=Ordavik Test CA)"),
              std::string::npos)
        << written.out;
  }
  for (const auto& o : ordavik::testkit::Certificates("cli")) {
    if (o.value == intermediate) {
      EXPECT_EQ(o.label, "Ordavik Intermediate");
      EXPECT_FALSE(o.isPrivate);
    }
  }
}

// A token another machine forwards with `p11-kit server`, reached through
// p11-kit's client module: a headless enrolment over SSH.
TEST(CertToolForwarded, WritesOntoAForwardedToken) {
  TokenDir dir;
  const BuiltToken built = dir.AddToken({"far", {Pair("f", Bytes{0x0F})}});
  ordavik::testkit::P11KitServer server("far", dir.confPath());
  const Bytes cert = TokenDir::IssueCertificate(built.publicKeyInfo[0], "far away");
  const std::string file = dir.WriteFile("far.cer", cert).string();
  const ordavik::testkit::EnvChanges env{
      {"ORDAVIK_PKCS11_MODULES", "forwarded=" + ordavik::testkit::P11KitClientPath()},
      {"P11_KIT_SERVER_ADDRESS", server.address()}};
  const Outcome run = Cert({"write", file, "--to", "pkcs11:token=far;object=f"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("forwarded"), std::string::npos) << run.out;
  EXPECT_EQ(CertificatesUnder("far", {0x0F}), std::vector<Bytes>{cert});

  // The renewal, found by its key over the forwarded token.
  const Bytes renewed = TokenDir::IssueCertificate(built.publicKeyInfo[0], "far renewed");
  const std::string renewedFile = dir.WriteFile("renewed.cer", renewed).string();
  EXPECT_EQ(Cert({"write", renewedFile}, env).status, 4);
  const Outcome replaced = Cert({"write", renewedFile, "--replace"}, env);
  EXPECT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(CertificatesUnder("far", {0x0F}), std::vector<Bytes>{renewed});
}

// ---- check ----

// A certificate of pair "a" as the token holds it, and the kinds of
// finding check must give for it (and only those).
struct CheckRow {
  const char* what;
  ordavik::testkit::CertificateShape shape = {};
  std::string label = "a";              // CKA_LABEL of the object
  bool chain = true;                    // --chain with the test CA's certificate
  bool impostorIssuer = false;          // --chain with another key named as the CA
  bool second = false;                  // a second certificate of the key beside it
  std::vector<std::string> kinds = {};  // the findings, in order
};

TEST_F(CertTool, CheckNamesWhatClientsWillTripOver) {
  // Named as the test CA, but holding pair b's key: not the key that signed.
  const Bytes impostor = TokenDir::IssueCertificate(built_.publicKeyInfo[1], "Ordavik Test CA");
  const std::string ca = File("ca.pem", Pem(TokenDir::TestCaCertificate()));
  const std::string fake = File("fake-ca.pem", Pem(impostor));
  const CheckRow rows[] = {
      {.what = "clean, its issuer in --chain", .kinds = {}},
      {.what = "no issuer to be found", .chain = false, .kinds = {"no_issuer"}},
      {.what = "expired", .shape = {-400, -10, ""}, .kinds = {"expired"}},
      {.what = "not yet valid", .shape = {5, 400, ""}, .kinds = {"not_yet_valid"}},
      {.what = "ten days left", .shape = {0, 10, ""}, .kinds = {"renewal_due"}},
      {.what = "a signing key usage on an exchange pair",
       .shape = {0, 365, "critical,digitalSignature"},
       .kinds = {"key_usage"}},
      {.what = "an exchange key usage fits",
       .shape = {0, 365, "critical,keyAgreement"},
       .kinds = {}},
      {.what = "its issuer's name on another key",
       .chain = false,
       .impostorIssuer = true,
       .kinds = {"bad_signature"}},
      {.what = "no label", .label = "", .kinds = {"object_lacks_attribute"}},
      {.what = "two certificates of the key", .second = true, .kinds = {"duplicate"}},
  };
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.what);
    ordavik::testkit::RemoveCertificates("cli", {0x0A});
    const Bytes cert = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "leaf a", row.shape);
    ordavik::testkit::AddObject(
        "cli", {ordavik::testkit::ExtraObject::Kind::Certificate, {0x0A}, row.label, cert});
    if (row.second) {
      ordavik::testkit::AddObject(
          "cli", {ordavik::testkit::ExtraObject::Kind::Certificate,
                  {0x0A},
                  "a",
                  TokenDir::IssueCertificate(built_.publicKeyInfo[0], "leaf a again")});
    }
    std::vector<std::string> args{"--json", "check", "\\\\.\\cli\\a"};
    if (row.chain) args.insert(args.begin() + 2, {"--chain", ca});
    if (row.impostorIssuer) args.insert(args.begin() + 2, {"--chain", fake});
    const Outcome run = Cert(args);
    const nlohmann::json doc = nlohmann::json::parse(run.out);
    ASSERT_EQ(doc["pairs"].size(), 1u) << run.out;
    std::vector<std::string> kinds;
    bool problem = false;
    for (const auto& f : doc["pairs"][0]["findings"]) {
      kinds.push_back(f["kind"]);
      problem = problem || f["problem"].get<bool>();
    }
    EXPECT_EQ(kinds, row.kinds) << run.out;
    EXPECT_EQ(doc["problems"], problem);
    EXPECT_EQ(run.status, problem ? 6 : 0) << run.err;
  }
}

// Two keys under one CKA_ID: a client that finds the certificate by CKA_ID
// may take it for either key, so check names the pair (which the listing
// names after either key's label, so the token is named).
TEST_F(CertTool, CheckNamesAPairThatSharesItsIdWithAnother) {
  const BuiltToken shared =
      dir_.AddToken({"shared", {Pair("a", Bytes{0x0A}), Pair("c", Bytes{0x0A})}});
  ordavik::testkit::AddObject("shared",
                              {ordavik::testkit::ExtraObject::Kind::Certificate,
                               {0x0A},
                               "a",
                               TokenDir::IssueCertificate(shared.publicKeyInfo[0], "shared a")});
  const Outcome run = Cert({"--json", "check", "pkcs11:token=shared"});
  const nlohmann::json doc = nlohmann::json::parse(run.out);
  ASSERT_EQ(doc["pairs"].size(), 1u) << run.out;
  std::vector<std::string> kinds;
  for (const auto& f : doc["pairs"][0]["findings"]) kinds.push_back(f["kind"]);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "shared_id"), kinds.end()) << run.out;
  EXPECT_EQ(run.status, 6) << run.err;
}

// A write says what check would of the certificate it stored.
TEST_F(CertTool, AWriteEndsWithChecksWarnings) {
  const Bytes soon = TokenDir::IssueCertificate(built_.publicKeyInfo[0], "leaf a", {0, 10, ""});
  const Outcome run =
      Cert({"write", File("soon.pem", Pem(soon) + Pem(TokenDir::TestCaCertificate()))});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("time to renew it"), std::string::npos) << run.out;
  EXPECT_EQ(CertificatesUnder("cli", {0x0A}), std::vector<Bytes>{soon});
}

// At a terminal the PIN is asked for without echo: the typed PIN never
// shows, and the write goes through.
TEST_F(CertTool, APinTypedAtATerminal) {
  TokenDir guarded(TokenDir::Module::FaultModule);
  const BuiltToken built = guarded.AddToken({"typed", {Pair("t", Bytes{0x0E})}});
  const Bytes cert = TokenDir::IssueCertificate(built.publicKeyInfo[0], "typed");
  const std::string file = guarded.WriteFile("t.cer", cert).string();
  const ordavik::testkit::ProgramRun run = ordavik::testkit::RunOnTerminal(
      {ORDAVIK_CERT_PROGRAM, "write", file}, "User PIN of token \"typed\": ", "1234",
      {{"ORDAVIK_FAULT_PLAN", "require_login:1"},
       {"LANGUAGE", ""},
       {"LC_ALL", ""},
       {"LC_MESSAGES", ""},
       {"LANG", "C"}});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("User PIN of token"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("1234"), std::string::npos) << "the PIN was echoed:\n" << run.out;
  EXPECT_EQ(CertificatesUnder("typed", {0x0E}), std::vector<Bytes>{cert});
}

// ---- list, --json, languages ----

TEST_F(CertTool, ListsEveryPairWithItsCertificateAndUris) {
  ASSERT_EQ(Cert({"write", File("a.cer", leafA_)}).status, 0);
  const Outcome text = Cert({"list"});
  EXPECT_EQ(text.status, 0) << text.err;
  for (const char* part : {"\\\\.\\cli\\a", "\\\\.\\cli\\b", "EC prime256v1", "id 0A", "CN=leaf a",
                           "CN=Ordavik Test CA", "days left", "type=private"}) {
    EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
  }

  const Outcome json = Cert({"--json", "list"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["providers"].size(), 1u);
  const nlohmann::json& pairs = doc["providers"][0]["pairs"];
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0]["container"], "\\\\.\\cli\\a");
  EXPECT_EQ(pairs[0]["class"], "exchange");
  EXPECT_EQ(pairs[0]["id"], "0A");
  EXPECT_EQ(pairs[0]["certificate"]["subject"], "CN=leaf a");
  EXPECT_GE(pairs[0]["certificate"]["days_left"].get<int>(), 364);
  EXPECT_EQ(pairs[0]["certificate"]["expired"], false);
  EXPECT_EQ(pairs[1]["class"], "signature");
  EXPECT_TRUE(pairs[1]["certificate"].is_null());

  // A URI selects: only the signature pair.
  const Outcome selected = Cert({"--json", "list", "pkcs11:token=cli;object=b"});
  ASSERT_EQ(selected.status, 0) << selected.err;
  EXPECT_EQ(nlohmann::json::parse(selected.out)["providers"][0]["pairs"].size(), 1u);
}

TEST_F(CertTool, AProviderThatDoesNotStartIsListedWithItsReason) {
  ordavik::testkit::ScopedEnv modules(
      "ORDAVIK_PKCS11_MODULES",
      "gone=/nonexistent/libgone.so;softhsm2=" + ordavik::testkit::SoftHsmModulePath());
  const Outcome json = Cert({"--json", "list"});
  ASSERT_EQ(json.status, 0) << json.err;
  const nlohmann::json doc = nlohmann::json::parse(json.out);
  ASSERT_EQ(doc["providers"].size(), 2u);
  EXPECT_EQ(doc["providers"][0]["name"], "gone");
  EXPECT_EQ(doc["providers"][0]["error_code"], "0x8009001D");
  EXPECT_EQ(doc["providers"][1]["pairs"].size(), 2u);
}

// Every language the program speaks has every text of the program's own.
TEST(CertToolTexts, EveryLanguageHasEveryText) {
  for (const ordavik::win32::ProgramLanguage& language : ordavik::win32::ProgramLanguages()) {
    EXPECT_TRUE(ordavik::cert::MissingTexts(language.id).empty()) << language.tag;
  }
  // A language the program does not speak has none.
  EXPECT_FALSE(ordavik::cert::MissingTexts(1031).empty());
}

TEST_F(CertTool, SpeaksRussianByTheDialogsRule) {
  const Outcome run =
      Cert({"write", File("f.cer", TokenDir::ForeignCertificate())},
           {{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""}, {"LANG", "ru_RU.UTF-8"}});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("ни одна ключевая пара"), std::string::npos) << run.err;
}

}  // namespace
