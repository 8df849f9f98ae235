// SPDX-License-Identifier: Apache-2.0
// libFuzzer target: the crypt layer over a PKCS#11 module whose answers come
// from the fuzzer's bytes (the scripted module, script_module.h), loaded
// through p11-kit from ORDAVIK_PKCS11_MODULES as any provider is. Each input
// runs what the dialog runs: the provider and container listing, each key
// pair's certificate query, the public key's export and its comparison with
// the certificate's, and one write of that certificate; then every handle
// goes and the layer is reset, so that the next input starts from nothing.
//
// Besides memory errors and undefined behaviour it stops on broken promises:
// a log line that is not one line of text, a failing call that sets no last
// error, a handle left behind, a reset
// refused, a write that destroys an object other than the pair's own
// certificates while the module told no lie about what an object is, and,
// where the script tells no lie at all, a listing, export, comparison or
// write that does not succeed as it does on a sound token.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypt/diagnostics.h"
#include "platform/crypt/pin_prompt.h"
#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/codes.h"
#include "platform/win32/utf.h"
#include "tests/platform/crypt/fuzz/script_data.h"
#include "tests/platform/crypt/fuzz/script_module.h"

namespace {

using namespace ordavik::fuzz;

constexpr char16_t kProvider[] = u"script";
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Bounds of one input's work; no sound answer comes near them.
constexpr int kMaxNames = 32;
constexpr int kMaxChecked = 8;
constexpr DWORD kNameBytes = 1024;
constexpr DWORD kMaxExportBytes = 4 << 20;

using LoadScript = void (*)(const unsigned char*, std::size_t);
using ForeignDestroy = int (*)();
using Calls = unsigned long (*)();
LoadScript gLoadScript = nullptr;
ForeignDestroy gForeignDestroy = nullptr;
Calls gCalls = nullptr;
// Module answers and inputs over the whole run, said at its end.
unsigned long long gAnswers = 0, gInputs = 0;

void SayAnswers() {
  std::fprintf(stderr, "module_fuzz: %llu module answers over %llu inputs\n", gAnswers, gInputs);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

// A failing entry point says why.
BOOL Said(BOOL ok) {
  if (!ok) Check(GetLastError() != ERROR_SUCCESS);
  return ok;
}

// Whether a script tells no lie at all: no lie record fits in it.
bool Honest(const std::uint8_t* data, std::size_t size) { return size < 3 + 4 || data[2] == 0; }

// Whether a sound token built from this script takes the write on its pair:
// the pair's public key is there to compare with, the token is writable, and
// a login, where the token wants one, can succeed.
bool WritableWorld(const std::uint8_t* data, std::size_t size) {
  const unsigned objects = size > 0 ? data[0] : 0;
  const unsigned token = size > 1 ? data[1] : 0;
  if ((objects & kEcPublicKey) == 0 || (token & kWriteProtected) != 0) return false;
  return (token & kLoginToChange) == 0 || (token & kPinLocked) == 0;
}

std::vector<std::u16string> ListContainers() {
  std::vector<std::u16string> names;
  HCRYPTPROV prov = 0;
  SetLastError(ERROR_SUCCESS);
  if (!Said(CryptAcquireContextW(&prov, nullptr, kProvider, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))) {
    return names;
  }
  for (int step = 0; step < kMaxNames; ++step) {
    BYTE name[kNameBytes] = {};
    DWORD bytes = sizeof name;
    SetLastError(ERROR_SUCCESS);
    if (!Said(CryptGetProvParam(prov, PP_ENUMCONTAINERS, name, &bytes,
                                step == 0 ? CRYPT_FIRST : 0))) {
      break;
    }
    Check(bytes > 0 && bytes <= sizeof name && name[bytes - 1] == 0);
    const auto wide = ordavik::win32::Utf8ToUtf16(reinterpret_cast<const char*>(name));
    Check(wide.has_value());  // the layer gives valid UTF-8 names
    names.push_back(*wide);
  }
  Check(CryptReleaseContext(prov, 0) == TRUE);
  return names;
}

// What the listing asks of each pair: is it there, has it a certificate.
void CheckPairs(HCRYPTPROV prov) {
  for (const DWORD keySpec :
       {static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<DWORD>(AT_SIGNATURE)}) {
    HCRYPTKEY key = 0;
    SetLastError(ERROR_SUCCESS);
    if (!Said(CryptGetUserKey(prov, keySpec, &key))) continue;
    DWORD certBytes = 0;
    SetLastError(ERROR_SUCCESS);
    Said(CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &certBytes, 0));
    Check(CryptDestroyKey(key) == TRUE);
  }
}

// Exports a pair's public key and compares it with the certificate's; true
// when they are equal.
bool ExportAndCompare(HCRYPTPROV prov, DWORD keySpec, const CERT_PUBLIC_KEY_INFO& certKey) {
  DWORD size = 0;
  SetLastError(ERROR_SUCCESS);
  if (!Said(CryptExportPublicKeyInfo(prov, keySpec, kEncoding, nullptr, &size))) return false;
  Check(size >= sizeof(CERT_PUBLIC_KEY_INFO));
  if (size > kMaxExportBytes) return false;  // a real key is far smaller; not worth the memory
  std::vector<std::uint64_t> block((size + 7) / 8);  // aligned for the structure
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(block.data());
  DWORD filled = size;
  SetLastError(ERROR_SUCCESS);
  if (!Said(CryptExportPublicKeyInfo(prov, keySpec, kEncoding, info, &filled))) return false;
  Check(filled <= size);
  const BOOL equal = CertComparePublicKeyInfo(kEncoding, info, &certKey);
  Check(equal == CertComparePublicKeyInfo(kEncoding, &certKey, info));
  return equal == TRUE;
}

// The write of the certificate on the pair `keySpec` of `prov`.
bool Write(HCRYPTPROV prov, DWORD keySpec) {
  HCRYPTKEY key = 0;
  SetLastError(ERROR_SUCCESS);
  if (!Said(CryptGetUserKey(prov, keySpec, &key))) return false;
  SetLastError(ERROR_SUCCESS);
  const BOOL stored = Said(CryptSetKeyParam(key, KP_CERTIFICATE, kPairCertificateDer, 0));
  Check(CryptDestroyKey(key) == TRUE);
  return stored == TRUE;
}

bool gShowLog = false;

// Every line the log writes is one line of valid UTF-8 without a control
// character, whatever the module put into it.
void TakeLogLine(ordavik::crypt::LogArea, std::string_view line) {
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    Check(byte >= 0x20 && byte != 0x7F);
  }
  Check(ordavik::win32::Utf8ToUtf16(line).has_value());
  if (gShowLog) std::fprintf(stderr, "log: %.*s\n", static_cast<int>(line.size()), line.data());
}

bool IsPairContainer(const std::u16string& name) { return name == u"\\\\.\\fuzz\\pair"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("ORDAVIK_PKCS11_MODULES", "script=" ORDAVIK_SCRIPT_MODULE, 1);
  // Held open for the whole run: each reset of the layer has p11-kit unload
  // the module, and the coverage counters of an unloaded library would be
  // left dangling in libFuzzer's tables.
  void* module = dlopen(ORDAVIK_SCRIPT_MODULE, RTLD_NOW);
  Check(module != nullptr);
  gLoadScript = reinterpret_cast<LoadScript>(dlsym(module, "ordavik_script_load"));
  gForeignDestroy =
      reinterpret_cast<ForeignDestroy>(dlsym(module, "ordavik_script_foreign_destroy"));
  gCalls = reinterpret_cast<Calls>(dlsym(module, "ordavik_script_calls"));
  Check(gLoadScript != nullptr && gForeignDestroy != nullptr && gCalls != nullptr);
  std::atexit(&SayAnswers);
  // The log is on, so that its lines are built from what the module says
  // (labels included) and checked; ORDAVIK_FUZZ_LOG=1 also shows them, to
  // follow what one input (a crash's, say) made the layer do.
  const char* show = std::getenv("ORDAVIK_FUZZ_LOG");
  gShowLog = show != nullptr && *show == '1';
  ordavik::crypt::SetLogSink({nullptr, &TakeLogLine});
  ordavik::crypt::SetPinPrompt(
      [](const ordavik::crypt::PinRequest&, ordavik::crypt::PinBuffer& pin) {
        return pin.Assign(kUserPin, std::strlen(kUserPin));
      });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  gLoadScript(data, size);
  const bool honest = Honest(data, size);

  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(kEncoding, kPairCertificateDer, sizeof kPairCertificateDer);
  Check(cert != nullptr);
  const CERT_PUBLIC_KEY_INFO& certKey = cert->pCertInfo->SubjectPublicKeyInfo;

  DWORD type = 0, nameBytes = 0;
  SetLastError(ERROR_SUCCESS);
  Check(Said(CryptEnumProvidersW(0, nullptr, 0, &type, nullptr, &nameBytes)) == TRUE);

  const std::vector<std::u16string> names = ListContainers();
  bool pairListed = false, pairMatches = false, written = false;
  // The write's container and pair: the pair of the certificate's key in the
  // container named after it, else any pair of that key, else the first pair.
  std::optional<std::pair<std::u16string, DWORD>> target;
  int targetRank = -1;
  for (std::size_t i = 0; i < names.size() && i < kMaxChecked; ++i) {
    HCRYPTPROV prov = 0;
    SetLastError(ERROR_SUCCESS);
    if (!Said(CryptAcquireContextW(&prov, names[i].c_str(), kProvider, PROV_RSA_FULL, 0))) {
      continue;
    }
    CheckPairs(prov);
    for (const DWORD keySpec :
         {static_cast<DWORD>(AT_KEYEXCHANGE), static_cast<DWORD>(AT_SIGNATURE)}) {
      const bool equal = ExportAndCompare(prov, keySpec, certKey);
      if (IsPairContainer(names[i]) && keySpec == AT_KEYEXCHANGE) {
        pairListed = true;
        pairMatches = equal;
      }
      const int rank = equal ? (IsPairContainer(names[i]) ? 2 : 1) : 0;
      if (rank > targetRank) {
        target.emplace(names[i], keySpec);
        targetRank = rank;
      }
    }
    Check(CryptReleaseContext(prov, 0) == TRUE);
  }
  if (target) {
    HCRYPTPROV prov = 0;
    SetLastError(ERROR_SUCCESS);
    if (Said(CryptAcquireContextW(&prov, target->first.c_str(), kProvider, PROV_RSA_FULL, 0))) {
      written = Write(prov, target->second) && IsPairContainer(target->first);
      Check(CryptReleaseContext(prov, 0) == TRUE);
    }
  }
  Check(CertFreeCertificateContext(cert) == TRUE);

  // A write destroys only the pair's own certificates, whatever its
  // searches found, unless the module lied about what an object is.
  Check(gForeignDestroy() == 0);
  if (honest && WritableWorld(data, size)) {
    Check(pairListed && pairMatches && written);
  }
  Check(ordavik::crypt::LiveHandleCount() == 0);
  Check(ordavik::crypt::ResetCryptLayer());
  gAnswers += gCalls();
  ++gInputs;
  return 0;
}
