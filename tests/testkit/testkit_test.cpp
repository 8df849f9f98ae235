// SPDX-License-Identifier: Apache-2.0
// The fixtures other tests stand on: tokens hold exactly the objects asked
// for, certificates carry the right keys, and the fault module fails what it
// is told to and forwards the rest.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/ckr.h"
#include "testkit/faultmod.h"
#include "testkit/token.h"

namespace {

using ordavik::testkit::Bytes;
using ordavik::testkit::FaultControl;
using ordavik::testkit::IsCkr;
using ordavik::testkit::KeyAlg;
using ordavik::testkit::KeyClass;
using ordavik::testkit::ObjectInfo;
using ordavik::testkit::PairLayout;
using ordavik::testkit::ReadOptions;
using ordavik::testkit::ReadTokenObjects;
using ordavik::testkit::TokenDir;
using ordavik::testkit::TokenLayout;

// Tests the fixtures themselves: tokens are built from a table and read back object by object,
// certificates are parsed with OpenSSL and compared by public key, and the fault module is driven
// through p11-kit while a control object tells it what to fail, delay or hide. FaultModuleTest
// gives each of its tests a new token folder, an initialised module and a reset control. Order
// matters there: the folder and its environment come before the module is loaded, and the control
// is reset before the module is finalised. The deleters release OpenSSL objects even when a failed
// assertion leaves a test early.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

Pkey KeyOf(const Bytes& spki) {
  // d2i functions move the pointer they are given past what they read, so they get a copy of the
  // address. The result is null when OpenSSL cannot read the key.
  const unsigned char* p = spki.data();
  return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

Cert CertOf(const Bytes& der) {
  const unsigned char* p = der.data();
  Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // The parser stops at the end of the certificate, so reaching the end of the buffer shows that
  // no stray bytes follow it. This only records a failure; the caller still has to test the result
  // for null.
  EXPECT_EQ(p, der.data() + der.size());
  return cert;
}

// The certificate holds exactly this SubjectPublicKeyInfo.
bool CertCarries(const Bytes& certDer, const Bytes& spki) {
  const Cert cert = CertOf(certDer);
  if (!cert) return false;
  // A null pointer makes i2d allocate the output itself, to be released with OPENSSL_free.
  // Comparing the encoded bytes also works for GOST keys, which need not be decoded for it.
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
  // The length is tested first because it is not positive on failure, and no range could be built
  // from it.
  const bool same = len > 0 && Bytes(der, der + len) == spki;
  OPENSSL_free(der);
  return same;
}

// A further GOST algorithm has to be added here, or WellFormedKey would ask OpenSSL to decode its
// key.
bool IsGost(KeyAlg alg) {
  return alg == KeyAlg::Gost2001 || alg == KeyAlg::Gost2012_256 ||
         alg == KeyAlg::Gost2012_256Tc26 || alg == KeyAlg::Gost2012_512;
}

// OpenSSL reads the key, or for GOST (which it knows only with an engine)
// at least the SubjectPublicKeyInfo around it.
bool WellFormedKey(const Bytes& spki, KeyAlg alg) {
  if (!IsGost(alg)) return KeyOf(spki) != nullptr;
  const unsigned char* p = spki.data();
  X509_PUBKEY* pub = d2i_X509_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
  // Success alone is not enough: the structure must also fill the whole buffer.
  const bool ok = pub != nullptr && p == spki.data() + spki.size();
  X509_PUBKEY_free(pub);
  return ok;
}

std::string SubjectCn(const Bytes& certDer) {
  const Cert cert = CertOf(certDer);
  // Zeroed, so a certificate without a common name gives an empty string. A name longer than 255
  // bytes would be cut.
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, buf, sizeof buf);
  return buf;
}

// Covers RSA, EC, Ed25519 and GOST in both uses, along with an empty label, a two-byte id, a pair
// without an id and one without a public object. Label and id together must stay unique, since
// Matching finds a pair's objects by both and the test expects exactly one private key for each
// pair.
const std::vector<PairLayout> kPairs = {
    {"rsa exchange", {0x01}, KeyClass::Exchange, KeyAlg::Rsa1024, true, true},
    {"rsa signature", {0x02}, KeyClass::Signature, KeyAlg::Rsa2048, false, true},
    {"ec exchange", {0x03}, KeyClass::Exchange, KeyAlg::EcP256, false, true},
    {"ec signature", {0x04}, KeyClass::Signature, KeyAlg::EcP256, true, true},
    {"ed exchange", {0x05}, KeyClass::Exchange, KeyAlg::Ed25519, false, true},
    {"ed signature", {0x06, 0xa0}, KeyClass::Signature, KeyAlg::Ed25519, true, true},
    {"", {0x07}, KeyClass::Signature, KeyAlg::EcP256, false, true},
    {"no id", {}, KeyClass::Exchange, KeyAlg::EcP256, false, true},
    {"private only", {0x09}, KeyClass::Signature, KeyAlg::EcP256, false, false},
    {"gost exchange", {0x0A}, KeyClass::Exchange, KeyAlg::Gost2012_256, true, true},
    {"gost signature", {0x0B}, KeyClass::Signature, KeyAlg::Gost2001, false, true},
};

unsigned long KeyTypeOf(KeyAlg alg) {
  switch (alg) {
    case KeyAlg::Rsa1024:
    case KeyAlg::Rsa2048:
      return CKK_RSA;
    case KeyAlg::EcP256:
      return CKK_EC;
    case KeyAlg::Ed25519:
      return CKK_EC_EDWARDS;
    case KeyAlg::Gost2001:
    case KeyAlg::Gost2012_256:
    case KeyAlg::Gost2012_256Tc26:
    case KeyAlg::Gost2012_512:
      return CKK_GOSTR3410;  // the 512-bit vendor type is only ever presented
  }
  // Matches no type named above, so an algorithm without a case fails the comparison. Leaving out
  // a default label lets the compiler warn about the missing case.
  return ~0UL;
}

std::vector<ObjectInfo> Matching(const std::vector<ObjectInfo>& objects, const PairLayout& pair,
                                 unsigned long cls) {
  std::vector<ObjectInfo> out;
  for (const ObjectInfo& o : objects) {
    // An object without CKA_ID has to read back with an empty id, which is how the "no id" pair
    // finds its objects.
    if (o.cls == cls && o.id == pair.id && o.label == pair.label) out.push_back(o);
  }
  return out;
}

void CheckUsage(const ObjectInfo& o, const PairLayout& pair, bool isPrivate) {
  const bool rsa = pair.alg == KeyAlg::Rsa1024 || pair.alg == KeyAlg::Rsa2048;
  if (pair.cls == KeyClass::Exchange) {
    if (rsa) {
      // && binds tighter than ?:, so both rights of the chosen half are required: decrypt and
      // unwrap on the private key, encrypt and wrap on the public one.
      EXPECT_TRUE(isPrivate ? o.decrypt && o.unwrap : o.encrypt && o.wrap);
    } else {
      // Keys other than RSA exchange by derivation, and the right is expected on both halves of
      // the pair.
      EXPECT_TRUE(o.derive);
    }
  } else {
    EXPECT_TRUE(isPrivate ? o.sign : o.verify);
    // A signature key must carry none of the exchange rights, whichever half it is.
    EXPECT_FALSE(o.decrypt || o.unwrap || o.derive || o.encrypt || o.wrap);
  }
}

TEST(TokenDirTest, TokenHoldsExactlyTheRequestedObjects) {
  TokenDir dir;
  const auto built = dir.AddToken({"Fixture Token", kPairs});
  // Both lists run parallel to kPairs and are indexed with it below, so a wrong size has to end
  // the test here.
  ASSERT_EQ(built.publicKeyInfo.size(), kPairs.size());
  ASSERT_EQ(built.storedCertificate.size(), kPairs.size());
  EXPECT_FALSE(built.serial.empty());
  EXPECT_EQ(built.label, "Fixture Token");

  const std::string module = ordavik::testkit::SoftHsmModulePath();
  // Read without a login, so this view must hold no private keys; the second read logs in and sees
  // them too.
  const auto publicView = ReadTokenObjects(module, "Fixture Token");
  ReadOptions login;
  login.userPin = "1234";
  const auto fullView = ReadTokenObjects(module, "Fixture Token", login);

  std::size_t publicKeys = 0, certificates = 0;
  for (std::size_t i = 0; i < kPairs.size(); ++i) {
    const PairLayout& pair = kPairs[i];
    SCOPED_TRACE("pair \"" + pair.label + "\"");
    EXPECT_TRUE(WellFormedKey(built.publicKeyInfo[i], pair.alg));

    EXPECT_TRUE(Matching(publicView, pair, CKO_PRIVATE_KEY).empty());
    const auto priv = Matching(fullView, pair, CKO_PRIVATE_KEY);
    // Fatal, because priv[0] is read next; the same holds for the certificate count further down.
    ASSERT_EQ(priv.size(), 1u);
    EXPECT_EQ(priv[0].keyType, KeyTypeOf(pair.alg));
    CheckUsage(priv[0], pair, true);

    const auto pub = Matching(publicView, pair, CKO_PUBLIC_KEY);
    ASSERT_EQ(pub.size(), pair.publicObject ? 1u : 0u);
    publicKeys += pub.size();
    if (!pub.empty()) {
      EXPECT_EQ(pub[0].keyType, KeyTypeOf(pair.alg));
      CheckUsage(pub[0], pair, false);
    }

    const auto certs = Matching(publicView, pair, CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), pair.withCertificate ? 1u : 0u);
    certificates += certs.size();
    if (pair.withCertificate) {
      EXPECT_EQ(certs[0].value, built.storedCertificate[i]);
      EXPECT_TRUE(CertCarries(certs[0].value, built.publicKeyInfo[i]));
    } else {
      EXPECT_TRUE(built.storedCertificate[i].empty());
    }
  }
  // Nothing beyond what the table asked for.
  EXPECT_EQ(publicView.size(), publicKeys + certificates);
  // The table asks for 11 private keys, 10 public keys and 4 certificates, so the public view
  // holds 14 objects and the full view 25. An extra object that matches no pair would show only in
  // these two sums.
  EXPECT_EQ(fullView.size(), publicKeys + certificates + kPairs.size());
}

TEST(TokenDirTest, CertificatesCarryTheGivenKeyOnly) {
  for (const KeyAlg alg : {KeyAlg::Rsa1024, KeyAlg::EcP256, KeyAlg::Ed25519}) {
    SCOPED_TRACE(static_cast<int>(alg));
    // Each call makes a new key, which is why the second certificate must not carry the key of the
    // first.
    const Bytes foreignA = TokenDir::ForeignCertificate(alg);
    const Bytes foreignB = TokenDir::ForeignCertificate(alg);
    // A foreign certificate's key as "the pair's" key: issue for it and compare.
    const Cert a = CertOf(foreignA);
    ASSERT_TRUE(a);
    unsigned char* spkiRaw = nullptr;
    // The key is only borrowed from the certificate and must not be freed; just the encoded copy
    // in spkiRaw belongs to the test.
    const int len = i2d_PUBKEY(X509_get0_pubkey(a.get()), &spkiRaw);
    ASSERT_GT(len, 0);
    const Bytes spki(spkiRaw, spkiRaw + len);
    OPENSSL_free(spkiRaw);

    const Bytes issued = TokenDir::IssueCertificate(spki, "Subject Name");
    EXPECT_TRUE(CertCarries(issued, spki));
    EXPECT_EQ(SubjectCn(issued), "Subject Name");
    EXPECT_FALSE(CertCarries(foreignB, spki));
    EXPECT_NE(TokenDir::IssueCertificate(spki), issued);  // fresh serial each time
  }
}

TEST(TokenDirTest, SameLabelTokensDifferBySerialAndEnvironmentIsRestored) {
  // The file need not exist, as only the variable's text is compared later. One variable starts
  // set and the other unset, so the destructor has to restore both kinds of earlier state.
  setenv("SOFTHSM2_CONF", "/nonexistent/before.conf", 1);
  unsetenv("ORDAVIK_PKCS11_MODULES");
  std::filesystem::path folder;
  {
    // Lives in a scope of its own, so the folder's removal and the restored variables can be
    // checked after it.
    TokenDir dir;
    folder = dir.dir();
    EXPECT_EQ(std::string(std::getenv("SOFTHSM2_CONF")), dir.confPath().string());
    EXPECT_EQ(std::string(std::getenv("ORDAVIK_PKCS11_MODULES")),
              "softhsm2=" + ordavik::testkit::SoftHsmModulePath());
    // Both tokens share the label, and their keys share the id 01, so only the serial can select
    // the right token; the key's label then proves which one was read.
    const auto first = dir.AddToken({"Twin", {{"first", {0x01}}}});
    const auto second = dir.AddToken({"Twin", {{"second", {0x01}}}});
    EXPECT_NE(first.serial, second.serial);
    for (const auto& [serial, label] :
         {std::pair{first.serial, "first"}, std::pair{second.serial, "second"}}) {
      ReadOptions which;
      which.serial = serial;
      const auto objects = ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), "Twin", which);
      // Without a login, each token shows just its public key.
      ASSERT_EQ(objects.size(), 1u);
      EXPECT_EQ(objects[0].label, label);
    }
    const auto path = dir.WriteFile("some.cer", {1, 2, 3});
    EXPECT_EQ(std::filesystem::file_size(path), 3u);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_STREQ(std::getenv("SOFTHSM2_CONF"), "/nonexistent/before.conf");
  EXPECT_EQ(std::getenv("ORDAVIK_PKCS11_MODULES"), nullptr);
  // Takes the made-up path away again, so that later tests do not inherit it.
  unsetenv("SOFTHSM2_CONF");
}

// ---------------------------------------------------------------- fault module

// The fault module as the crypt layer meets it: loaded through p11-kit
// from ORDAVIK_PKCS11_MODULES's path.
class FaultModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token has to exist before the module is initialised, because an initialised SoftHSM2
    // does not see tokens made later.
    built_ = dir_.AddToken({"Faulty", {{"key", {0x01}, KeyClass::Signature, KeyAlg::EcP256}}});
    fn_ = p11_kit_module_load(ordavik::testkit::FaultModulePath().c_str(), 0);
    // If loading fails, SetUp ends with fn_ null and control_ empty, the two states TearDown tests
    // for.
    ASSERT_NE(fn_, nullptr) << p11_kit_message();
    ASSERT_THAT(p11_kit_module_initialize(fn_), IsCkr(CKR_OK));
    control_.emplace();
    // Clears faults and call counts. FindSlot runs afterwards and adds calls of its own, so a test
    // that counts C_GetTokenInfo must compare with a starting value.
    control_->Reset();
    slot_ = FindSlot();
  }
  void TearDown() override {
    // Comes first, so that no planned fault or delay is still in force when the module is
    // finalised. The token folder outlives all of this, being a member of the fixture.
    if (control_) control_->Reset();
    if (fn_ != nullptr) {
      p11_kit_module_finalize(fn_);
      p11_kit_module_release(fn_);
    }
  }

  CK_SLOT_ID FindSlot() {
    CK_SLOT_ID slots[16];
    // Goes in as the capacity of slots and comes back as the number filled.
    CK_ULONG count = 16;
    EXPECT_THAT(fn_->C_GetSlotList(CK_TRUE, slots, &count), IsCkr(CKR_OK));
    for (CK_ULONG i = 0; i < count; ++i) {
      CK_TOKEN_INFO info{};
      // The label field is 32 bytes padded with blanks and has no terminator, so only its first 6
      // bytes are compared. Other slots have to be passed over, as SoftHSM2 also lists one with an
      // uninitialised token.
      if (fn_->C_GetTokenInfo(slots[i], &info) == CKR_OK &&
          std::string(reinterpret_cast<char*>(info.label), 6) == "Faulty") {
        return slots[i];
      }
    }
    // ASSERT macros need a function that returns void, so the failure is recorded and 0 is
    // returned in place of a slot.
    ADD_FAILURE() << "token not found";
    return 0;
  }

  CK_SESSION_HANDLE Open() {
    CK_SESSION_HANDLE s = 0;
    EXPECT_THAT(
        fn_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s),
        IsCkr(CKR_OK));
    return s;
  }

  // Two module calls when the search starts and one when it does not, which matters where calls
  // are counted. An open search has to be ended, or the next C_FindObjectsInit on this session
  // would be refused as already active.
  CK_RV FindAll(CK_SESSION_HANDLE s) {
    const CK_RV rv = fn_->C_FindObjectsInit(s, nullptr, 0);
    if (rv == CKR_OK) fn_->C_FindObjectsFinal(s);
    return rv;
  }

  CK_RV CreateData(CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    // With CKA_TOKEN false the object belongs to the session and is not stored on the token; it
    // only probes whether creating an object is let through.
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE attrs[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, sizeof no}};
    CK_OBJECT_HANDLE h = 0;
    return fn_->C_CreateObject(s, attrs, 2, &h);
  }

  // Declared first, so it is built before the other members and destroyed after them; its folder
  // and environment variables are there for as long as they are.
  TokenDir dir_{TokenDir::Module::FaultModule};
  ordavik::testkit::BuiltToken built_;
  CK_FUNCTION_LIST* fn_ = nullptr;
  std::optional<FaultControl> control_;
  CK_SLOT_ID slot_ = 0;
};

// What a failed comparison of PKCS#11 results prints: both by name, a
// vendor's result in hex.
TEST(CkrMatcher, NamesBothResults) {
  const auto matcher = IsCkr(CKR_DEVICE_REMOVED);
  EXPECT_EQ(testing::DescribeMatcher<CK_RV>(matcher), "is CKR_DEVICE_REMOVED");
  testing::StringMatchResultListener listener;
  EXPECT_FALSE(testing::ExplainMatchResult(matcher, CK_RV{CKR_DEVICE_ERROR}, &listener));
  EXPECT_EQ(listener.str(), "which is CKR_DEVICE_ERROR");
  // A second listener, because one listener would collect the text of both explanations.
  testing::StringMatchResultListener vendor;
  // CKR_VENDOR_DEFINED is 0x80000000, so adding 1 gives a result without a name, printed as
  // CKR_0x80000001.
  EXPECT_FALSE(testing::ExplainMatchResult(matcher, CK_RV{CKR_VENDOR_DEFINED | 1}, &vendor));
  EXPECT_EQ(vendor.str(), "which is CKR_0x80000001");
  EXPECT_TRUE(testing::Value(CK_RV{CKR_DEVICE_REMOVED}, matcher));
}

TEST_F(FaultModuleTest, ForwardsEverythingWithoutFaults) {
  const auto objects = ReadTokenObjects(ordavik::testkit::FaultModulePath(), "Faulty");
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].cls, CKO_PUBLIC_KEY);
  EXPECT_EQ(objects[0].label, "key");
  // Shows that the read went through the fault module and did not reach SoftHSM2 directly.
  EXPECT_GE(control_->CallCount("C_FindObjects"), 1u);
}

// SoftHSM2 held initialised (here by the fault module) does not see tokens
// made later until it is initialised again; they must still be built.
TEST_F(FaultModuleTest, TokensAddedWhileTheModuleIsLoadedAreBuilt) {
  const auto later = dir_.AddToken(
      {"Later", {{"later key", {0x02}, KeyClass::Exchange, KeyAlg::EcP256, true, true}}});
  ASSERT_EQ(later.publicKeyInfo.size(), 1u);
  EXPECT_TRUE(CertCarries(later.storedCertificate[0], later.publicKeyInfo[0]));
  // p11-kit counts initialisations, so while this one is held, the one inside ReadTokenObjects
  // would not restart the module and "Later" would stay unseen.
  p11_kit_module_finalize(fn_);
  const auto objects = ReadTokenObjects(ordavik::testkit::FaultModulePath(), "Later");
  // The public key and the certificate; the private key stays hidden without a login.
  ASSERT_EQ(objects.size(), 2u);
  for (const ObjectInfo& o : objects) EXPECT_EQ(o.label, "later key");
  // Restores the state from SetUp, so that TearDown has an initialisation to undo.
  ASSERT_THAT(p11_kit_module_initialize(fn_), IsCkr(CKR_OK));
}

TEST_F(FaultModuleTest, ConfiguredFailuresHitTheNthCall) {
  struct Case {
    bool sticky;
    std::vector<CK_RV> expected;  // four calls of C_FindObjectsInit
  };
  for (const Case& c :
       {Case{.sticky = false, .expected = {CKR_OK, CKR_DEVICE_ERROR, CKR_OK, CKR_OK}},
        Case{.sticky = true,
        .expected = {CKR_OK, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR}}}) {
    SCOPED_TRACE(c.sticky ? "sticky" : "once");
    // Drops the plan and the counts of the previous case; without it the call totals below would
    // add up over both cases.
    control_->Reset();
    const CK_SESSION_HANDLE s = Open();
    // Call 2 fails. Without sticky, calls 3 and 4 go through again; with it, they fail as well.
    control_->FailCall("C_FindObjectsInit", 2, CKR_DEVICE_ERROR, c.sticky);
    for (const CK_RV rv : c.expected) EXPECT_THAT(FindAll(s), IsCkr(rv));
    // A call that is made to fail still counts.
    EXPECT_EQ(control_->CallCount("C_FindObjectsInit"), 4u);
    EXPECT_EQ(control_->CallCount("C_OpenSession"), 1u);
    EXPECT_THAT(fn_->C_CloseSession(s), IsCkr(CKR_OK));
  }
}

TEST_F(FaultModuleTest, RemovedTokenDisappearsAndComesBack) {
  const CK_SESSION_HANDLE s = Open();
  control_->RemoveToken(true);
  // Starts at a value that cannot pass for the expected 0, so the module must really write it.
  CK_ULONG count = 99;
  EXPECT_THAT(fn_->C_GetSlotList(CK_TRUE, nullptr, &count), IsCkr(CKR_OK));
  EXPECT_EQ(count, 0u);
  CK_SLOT_INFO slotInfo{};
  ASSERT_THAT(fn_->C_GetSlotInfo(slot_, &slotInfo), IsCkr(CKR_OK));
  // The slot itself remains and can be asked about; only its token is gone.
  EXPECT_EQ(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
  CK_TOKEN_INFO tokenInfo{};
  EXPECT_THAT(fn_->C_GetTokenInfo(slot_, &tokenInfo), IsCkr(CKR_TOKEN_NOT_PRESENT));
  EXPECT_THAT(FindAll(s), IsCkr(CKR_DEVICE_REMOVED));
  EXPECT_THROW(ReadTokenObjects(ordavik::testkit::FaultModulePath(), "Faulty"), std::runtime_error);

  control_->RemoveToken(false);
  // The session opened before the removal works again, so it was not closed underneath while the
  // token was hidden.
  EXPECT_THAT(FindAll(s), IsCkr(CKR_OK));
  EXPECT_EQ(ReadTokenObjects(ordavik::testkit::FaultModulePath(), "Faulty").size(), 1u);
}

TEST_F(FaultModuleTest, TokenFlagsLoginAndDrop) {
  // The first argument lists flags to set and the second flags to clear, on top of what the token
  // reports.
  control_->TokenFlags(CKF_WRITE_PROTECTED | CKF_USER_PIN_LOCKED, CKF_LOGIN_REQUIRED);
  CK_TOKEN_INFO info{};
  ASSERT_THAT(fn_->C_GetTokenInfo(slot_, &info), IsCkr(CKR_OK));
  EXPECT_NE(info.flags & CKF_WRITE_PROTECTED, 0u);
  EXPECT_NE(info.flags & CKF_USER_PIN_LOCKED, 0u);
  EXPECT_EQ(info.flags & CKF_LOGIN_REQUIRED, 0u);
  const CK_SESSION_HANDLE s = Open();
  std::string pin = "1234";
  // Captures pin by reference, so each call uses the value assigned last.
  auto login = [&] {
    return fn_->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size());
  };
  // The PIN is the right one: the flag set above also decides the login's result and is not only
  // reported.
  EXPECT_THAT(login(), IsCkr(CKR_PIN_LOCKED));

  // Two empty sets take the changed flags back, or the logins below would still answer
  // CKR_PIN_LOCKED.
  control_->TokenFlags(0, 0);
  control_->RequireLogin(true);
  EXPECT_THAT(CreateData(s), IsCkr(CKR_USER_NOT_LOGGED_IN));
  pin = "0000";
  EXPECT_THAT(login(), IsCkr(CKR_PIN_INCORRECT));
  // A refused login must not leave the session logged in.
  EXPECT_THAT(CreateData(s), IsCkr(CKR_USER_NOT_LOGGED_IN));
  pin = "1234";
  EXPECT_THAT(login(), IsCkr(CKR_OK));
  EXPECT_THAT(CreateData(s), IsCkr(CKR_OK));
  EXPECT_THAT(fn_->C_Logout(s), IsCkr(CKR_OK));
  EXPECT_THAT(CreateData(s), IsCkr(CKR_USER_NOT_LOGGED_IN));

  // Two more calls are let through, and the first FindAll uses both. The second FindAll already
  // fails in C_FindObjectsInit, as the third call.
  control_->DropAfter(2);
  EXPECT_THAT(FindAll(s), IsCkr(CKR_OK));  // C_FindObjectsInit, C_FindObjectsFinal
  EXPECT_THAT(FindAll(s), IsCkr(CKR_DEVICE_REMOVED));
  CK_ULONG count = 0;
  // Unlike RemoveToken, where the slot list succeeds and is empty, a drop makes this call fail
  // too.
  EXPECT_THAT(fn_->C_GetSlotList(CK_TRUE, nullptr, &count), IsCkr(CKR_DEVICE_REMOVED));
}

// A slow token: each call waits at least the delay before it is answered,
// and is still counted and forwarded.
TEST_F(FaultModuleTest, DelayHoldsEveryCall) {
  constexpr auto kDelay = std::chrono::milliseconds(20);
  constexpr int kCalls = 3;
  // FindSlot has already called C_GetTokenInfo during SetUp, so only the difference is checked.
  const unsigned long before = control_->CallCount("C_GetTokenInfo");
  control_->DelayUs(std::chrono::microseconds(kDelay).count());
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; ++i) {
    CK_TOKEN_INFO info{};
    EXPECT_THAT(fn_->C_GetTokenInfo(slot_, &info), IsCkr(CKR_OK));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 6), "Faulty");
  }
  // Three calls of 20 ms make at least 60 ms. There is no upper limit, since a busy machine may
  // take longer, and steady_clock is not moved by changes to the system time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kCalls * kDelay);
  EXPECT_EQ(control_->CallCount("C_GetTokenInfo") - before, static_cast<unsigned long>(kCalls));
}

TEST(FaultModulePlanTest, EnvironmentMakesAModuleThatCannotInitialise) {
  TokenDir dir(TokenDir::Module::FaultModule);
  // The fields are function, call number, result and the optional sticky: every C_Initialize from
  // the first on returns 0x30, which is CKR_DEVICE_ERROR. It is set before the module is loaded.
  setenv("ORDAVIK_FAULT_PLAN", "C_Initialize:1:0x30:sticky", 1);
  CK_FUNCTION_LIST* fn = p11_kit_module_load(ordavik::testkit::FaultModulePath().c_str(), 0);
  ASSERT_NE(fn, nullptr);
  EXPECT_THAT(p11_kit_module_initialize(fn), IsCkr(CKR_DEVICE_ERROR));
  EXPECT_THAT(p11_kit_module_initialize(fn), IsCkr(CKR_DEVICE_ERROR));
  // Both failed attempts reached the module; p11-kit did not take the first for a finished
  // initialisation.
  EXPECT_EQ(FaultControl().CallCount("C_Initialize"), 2u);
  // Both steps come before the next attempt: the variable goes so that the plan cannot be read
  // again, and Reset clears the one in force.
  unsetenv("ORDAVIK_FAULT_PLAN");
  FaultControl().Reset();
  EXPECT_THAT(p11_kit_module_initialize(fn), IsCkr(CKR_OK));
  p11_kit_module_finalize(fn);
  p11_kit_module_release(fn);
}

// The plan's delay entry sits beside its failure entries: both apply from
// the module's first C_Initialize.
TEST(FaultModulePlanTest, EnvironmentDelaysEveryCallBesideItsFaults) {
  TokenDir dir(TokenDir::Module::FaultModule);
  // A token without keys is enough, as only slot calls are made.
  dir.AddToken({"Slow", {}});
  constexpr auto kDelay = std::chrono::milliseconds(20);
  // Entries are separated by semicolons. The failure has no sticky and so strikes once, and 20000
  // microseconds are the 20 ms of kDelay.
  setenv("ORDAVIK_FAULT_PLAN", "C_GetSlotInfo:1:0x30;delay_us:20000", 1);
  CK_FUNCTION_LIST* fn = p11_kit_module_load(ordavik::testkit::FaultModulePath().c_str(), 0);
  ASSERT_NE(fn, nullptr);
  ASSERT_THAT(p11_kit_module_initialize(fn), IsCkr(CKR_OK));
  // Removed as soon as the module has started, so that a fatal assertion further down cannot leave
  // the plan to later tests.
  unsetenv("ORDAVIK_FAULT_PLAN");
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(fn->C_GetSlotList(CK_TRUE, slots, &count), IsCkr(CKR_OK));
  // Fatal, because slots[0] is used next.
  ASSERT_GE(count, 1u);
  CK_SLOT_INFO info{};
  EXPECT_THAT(fn->C_GetSlotInfo(slots[0], &info), IsCkr(CKR_DEVICE_ERROR));
  EXPECT_THAT(fn->C_GetSlotInfo(slots[0], &info), IsCkr(CKR_OK));
  // Three calls lie between the two readings, so 60 ms at least. The failing one is among them: a
  // planned failure must wait as long as a forwarded call.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3 * kDelay);
  // Ends the delay before the module is shut down, so that it holds up neither this shutdown nor a
  // later test.
  FaultControl().Reset();
  p11_kit_module_finalize(fn);
  p11_kit_module_release(fn);
}

}  // namespace
