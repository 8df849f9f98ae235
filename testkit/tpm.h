// SPDX-License-Identifier: Apache-2.0
// A TPM 2.0 token for tests: a software TPM (swtpm) of the test's own on
// loopback, and tpm2-pkcs11 over it with a token store of its own.
//
// Nothing outside its temporary folder and the process's environment changes:
// swtpm keeps its state in the folder and listens on two loopback ports this
// object binds first (so no other process can take them between choosing and
// starting); tpm2_ptool makes the store in the folder with a persistent
// primary key; the token, its PINs and its key pairs are made through the
// module itself (C_InitToken, C_InitPIN, C_GenerateKeyPair). While the object
// lives, TPM2_PKCS11_TCTI and TPM2_PKCS11_STORE point tpm2-pkcs11 at them, so
// any load of the module in this process (the crypt layer's included) sees
// this token. The destructor stops swtpm, restores the variables and removes
// the folder; the module must be finalised by then (ResetCryptLayer first).
// Throws std::runtime_error on any failure, with the tools' own output.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testkit/scoped_env.h"
#include "testkit/token.h"

namespace ordavik::testkit {

// tpm2-pkcs11's module (package libtpm2-pkcs11-1); throws when it is not
// installed.
std::string TpmModulePath();

class TpmToken {
 public:
  // A token labelled `label` with `pairs` (RSA and EC kinds only; their
  // labels, CKA_IDs and classes as given; generated on the TPM, so there is
  // no certificate, whatever `withCertificate` says; only the usages of a
  // pair's class are asked for, and the TPM adds what its key type always
  // allows, so an RSA exchange pair can sign too). The user PIN and SO PIN
  // are the layout's.
  explicit TpmToken(const TokenLayout& layout);
  ~TpmToken();
  TpmToken(const TpmToken&) = delete;
  TpmToken& operator=(const TpmToken&) = delete;

  // The pairs' public keys as SubjectPublicKeyInfo DER, in the layout's order.
  const BuiltToken& built() const { return built_; }
  // The TPM's loopback port (its control port is the next one).
  int port() const { return port_; }

 private:
  void StartTpm();
  void Stop();

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  BuiltToken built_;
  std::optional<ScopedEnv> tcti_;   // TPM2_PKCS11_TCTI
  std::optional<ScopedEnv> store_;  // TPM2_PKCS11_STORE
  std::optional<ScopedEnv> tools_;  // TPM2TOOLS_TCTI, for tpm2_ptool
};

}  // namespace ordavik::testkit
