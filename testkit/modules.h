// SPDX-License-Identifier: Apache-2.0
// PKCS#11 modules beside SoftHSM2 for tests and benchmarks: a p11-kit
// configuration of a test's own, a SoftHSM2 token forwarded by `p11-kit
// server`, and an NSS softokn database made with certutil.
//
// Each makes a temporary folder (as TokenDir does) and removes it when
// destroyed. Throws std::runtime_error on any failure.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testkit/scoped_env.h"
#include "testkit/token.h"

namespace ordavik::testkit {

// A p11-kit configuration of the test's own: folder/pkcs11.conf and one
// "<name>.module" file per module in folder/modules. While it lives the
// crypt layer reads its registry from here (ordavik::crypt::
// UseModuleConfiguration) rather than from the machine's (which p11-kit
// ignores for root anyway), and ORDAVIK_PKCS11_MODULES is unset so that the
// registry counts. The destructor restores both; the crypt layer must hold no
// module by then (ResetCryptLayer first), so that the next load reads the
// machine's registry again.
class ModuleRegistry {
 public:
  ModuleRegistry();
  ~ModuleRegistry();
  ModuleRegistry(const ModuleRegistry&) = delete;
  ModuleRegistry& operator=(const ModuleRegistry&) = delete;

  // Writes modules/<name>.module with the given p11-kit options
  // ("module: ...", "remote: ...", "x-init-reserved: ...", "priority: 3"...),
  // replacing an earlier file of that name.
  void Add(const std::string& name, const std::vector<std::string>& options) const;
  // Removes modules/<name>.module.
  void Remove(const std::string& name) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  // The configuration stands in for the machine's only while no module list
  // overrides it, so the list is put aside for the registry's life.
  ScopedEnv noModuleList_{"ORDAVIK_PKCS11_MODULES", std::nullopt};
};

// `p11-kit server` in the foreground, as a child of this process, forwarding
// the SoftHSM2 token labelled `tokenLabel` from the token store that
// `softhsm2Conf` describes, over a Unix socket in a temporary folder. The
// constructor returns once the socket exists; the destructor stops the server
// and waits for it. Every client connection gets a fresh `p11-kit remote`, so
// the token is read as it is at connection time.
class P11KitServer {
 public:
  P11KitServer(const std::string& tokenLabel, const std::filesystem::path& softhsm2Conf);
  ~P11KitServer();
  P11KitServer(const P11KitServer&) = delete;
  P11KitServer& operator=(const P11KitServer&) = delete;

  // "unix:path=<socket>", as a "remote:" option or P11_KIT_SERVER_ADDRESS.
  std::string address() const;

  // Ends the server and every connection it serves (each `p11-kit remote` it
  // started runs in the server's process group), as when the machine that
  // forwards the token goes away: a client's next call finds its socket
  // closed. Returns once the server has ended.
  void Drop();

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// p11-kit's client module (package p11-kit-modules), which reaches the server
// named by P11_KIT_SERVER_ADDRESS; throws when it is not installed.
std::string P11KitClientPath();

// NSS's software token (libsoftokn3.so, package libnss3); throws when it is
// not installed.
std::string SoftoknModulePath();

// An NSS database in a temporary folder, made by certutil (package
// libnss3-tools) as Firefox or Thunderbird keep theirs: the token "NSS
// Certificate DB" beside NSS's keyless "NSS Generic Crypto Services".
class NssDatabase {
 public:
  // `password` empty: a database without a password, whose private keys
  // anyone sees; otherwise they are seen only after a login with it.
  explicit NssDatabase(const std::string& password);
  ~NssDatabase();
  NssDatabase(const NssDatabase&) = delete;
  NssDatabase& operator=(const NssDatabase&) = delete;

  // Generates a key pair in the database as certutil does for a certificate
  // request (EcP256 or Rsa2048); returns its public key as SubjectPublicKeyInfo DER.
  Bytes GenerateKeyPair(KeyAlg alg) const;

  // What `certutil -L` lists: one line per certificate, its nickname (the
  // certificate object's label, "(NULL)" where it has none) and trust flags.
  std::string ListCertificates() const;

  // The p11-kit options that register the softokn over this database.
  std::vector<std::string> ModuleOptions() const;
  // The database's folder, removed with the database.
  const std::filesystem::path& folder() const { return dir_; }

  static constexpr const char* kTokenLabel = "NSS Certificate DB";

 private:
  std::string Certutil(std::vector<std::string> args) const;

  std::filesystem::path dir_;
  std::string password_;
};

// ReadTokenObjects through the module that the p11-kit configuration in force
// registers as `moduleName` (the one ModuleRegistry set up), loaded and
// initialised with its configuration: for modules that start only with it,
// as NSS's softokn does with its x-init-reserved.
std::vector<ObjectInfo> ReadRegisteredTokenObjects(const std::string& moduleName,
                                                   const std::string& tokenLabel,
                                                   const ReadOptions& options = {});

}  // namespace ordavik::testkit
