// SPDX-License-Identifier: Apache-2.0
// What the crypt layer's tests share: its calls as a caller makes them
// (providers, container names, container walks), the pair layouts most tests
// build, and a fixture that starts every test on freshly loaded modules and
// fails it when a handle is left behind.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypt/pin_prompt.h"
#include "platform/crypt/testing.h"
#include "platform/crypt/wincrypt.h"
#include "platform/win32/codes.h"
#include "platform/win32/win32.h"
#include "testkit/codes.h"
#include "testkit/faultmod.h"
#include "testkit/scoped_env.h"
#include "testkit/token.h"

namespace ordavik::crypt_test {

using ordavik::testkit::DescribeCode;
using ordavik::testkit::IsCode;

using testkit::BuiltToken;
using testkit::Bytes;
using testkit::FaultControl;
using testkit::KeyAlg;
using testkit::KeyClass;
using testkit::ObjectInfo;
using testkit::PairLayout;
using testkit::ScopedEnv;
using testkit::TokenDir;
using testkit::TokenLayout;

inline constexpr DWORD kOk = ERROR_SUCCESS;

// Bytes of the buffer the program's listing walks container names with.
inline constexpr DWORD kNameBuffer = 520;

// UTF-8 to UTF-16 as the program converts names (the layer's own conversion).
inline std::u16string Wide(const std::string& utf8) {
  const int units = MultiByteToWideChar(CP_THREAD_ACP, 0, utf8.c_str(), -1, nullptr, 0);
  EXPECT_GT(units, 0) << utf8;
  std::u16string out(static_cast<std::size_t>(units > 0 ? units : 1), u'\0');
  MultiByteToWideChar(CP_THREAD_ACP, 0, utf8.c_str(), -1, out.data(), units);
  out.resize(out.size() - 1);
  return out;
}

// The container `label` on the token `token`, named as the layer names it.
inline std::u16string ContainerName(std::string_view token, std::string_view label) {
  return Wide(ordavik::testkit::ContainerName(std::string(token), std::string(label)));
}

// Every provider name, in enumeration order, each checked to be of type
// PROV_RSA_FULL and NUL-terminated.
inline std::vector<std::u16string> Providers() {
  std::vector<std::u16string> names;
  for (DWORD i = 0; i < 255; ++i) {
    DWORD type = 0, bytes = 0;
    if (!CryptEnumProvidersW(i, nullptr, 0, &type, nullptr, &bytes)) {
      EXPECT_THAT(GetLastError(), IsCode(ERROR_NO_MORE_ITEMS));
      break;
    }
    EXPECT_EQ(type, PROV_RSA_FULL);
    std::u16string name(bytes / sizeof(WCHAR), u'\0');
    EXPECT_TRUE(CryptEnumProvidersW(i, nullptr, 0, &type, name.data(), &bytes));
    EXPECT_EQ(name.back(), u'\0');
    name.pop_back();
    names.push_back(name);
  }
  return names;
}

// The listing's container enumeration: every name, in order, with
// kNameBuffer-byte buffers (a name that does not fit ends the walk with its
// code in *endCode, as every other end does).
inline std::vector<std::string> Containers(const std::u16string& provider,
                                           DWORD* endCode = nullptr) {
  std::vector<std::string> names;
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, nullptr, provider.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    ADD_FAILURE() << "verify context: " << DescribeCode(GetLastError());
    return names;
  }
  for (DWORD step = 0; step < 255; ++step) {
    std::vector<BYTE> buffer(kNameBuffer, 0);
    DWORD bytes = kNameBuffer;
    if (!CryptGetProvParam(prov, PP_ENUMCONTAINERS, buffer.data(), &bytes,
                           step == 0 ? CRYPT_FIRST : 0)) {
      if (endCode != nullptr) *endCode = GetLastError();
      break;
    }
    names.emplace_back(reinterpret_cast<const char*>(buffer.data()));
  }
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  return names;
}

// The code opening the provider's verify context gives (kOk when it opens).
inline DWORD OpenCode(const std::u16string& provider) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, nullptr, provider.c_str(), PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    EXPECT_EQ(prov, 0u);
    return GetLastError();
  }
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  return kOk;
}

// Opens the container's pair and runs `call` on its key; the code of the
// first call that failed (opening, the key, `call`), or kOk.
inline DWORD WithPairKey(const std::u16string& provider, const std::string& container,
                         DWORD keySpec, const std::function<BOOL(HCRYPTKEY)>& call) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, Wide(container).c_str(), provider.c_str(), PROV_RSA_FULL, 0)) {
    return GetLastError();
  }
  HCRYPTKEY key = 0;
  DWORD code = kOk;
  if (!CryptGetUserKey(prov, keySpec, &key)) {
    code = GetLastError();
  } else {
    if (!call(key)) code = GetLastError();
    EXPECT_TRUE(CryptDestroyKey(key));
  }
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
  return code;
}

// Writes `der` as the certificate of the container's pair; the code of the
// first call that failed, or kOk.
inline DWORD WriteCertificate(const std::u16string& provider, const std::string& container,
                              DWORD keySpec, const Bytes& der) {
  return WithPairKey(provider, container, keySpec, [&](HCRYPTKEY key) {
    return CryptSetKeyParam(key, KP_CERTIFICATE, der.data(), 0);
  });
}

// The code of the pair's certificate size query (kOk: it has one).
inline DWORD CertificateCode(const std::u16string& provider, const std::string& container,
                             DWORD keySpec) {
  return WithPairKey(provider, container, keySpec, [](HCRYPTKEY key) {
    DWORD bytes = 0;
    return CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &bytes, 0);
  });
}

// A PIN prompt from one that answers with a string (nullopt: cancelled),
// which it copies into the layer's buffer.
inline ordavik::crypt::PinPrompt AnsweringPin(
    std::function<std::optional<std::string>(const ordavik::crypt::PinRequest&)> answer) {
  return [answer = std::move(answer)](const ordavik::crypt::PinRequest& request,
                                      ordavik::crypt::PinBuffer& pin) {
    const std::optional<std::string> given = answer(request);
    return given && pin.Assign(given->data(), given->size());
  };
}

using ordavik::testkit::Pair;

// Every test starts on modules loaded afresh (so the environment it sets is
// read) and ends with no handle alive and the modules unloaded.
class CryptLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ordavik::crypt::ResetCryptLayer()); }
  void TearDown() override {
    EXPECT_EQ(ordavik::crypt::LiveHandleCount(), 0u);
    EXPECT_TRUE(ordavik::crypt::ResetCryptLayer());
  }
};

}  // namespace ordavik::crypt_test
