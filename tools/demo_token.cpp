// SPDX-License-Identifier: Apache-2.0
// Builds the demo token store the run command starts the program on: one
// SoftHSM2 token with a container of each kind a user meets, and certificate
// files beside it, some matching a key pair and one for a key that is on no
// token.
//
// Usage: ordavik_demo_token <folder>
// The folder gets softhsm2.conf, the token store, certificates/*.cer and
// pkcs11-modules: the ORDAVIK_PKCS11_MODULES value that names the SoftHSM2
// module the token was made with as the only provider, so that whoever starts
// the program on the demo finds the module the same way the test kit does.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "testkit/token.h"

namespace fs = std::filesystem;
using ordavik::testkit::BuiltToken;
using ordavik::testkit::KeyAlg;
using ordavik::testkit::KeyClass;
using ordavik::testkit::PairLayout;
using ordavik::testkit::TokenDir;
using ordavik::testkit::TokenLayout;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  try {
    const fs::path folder = fs::absolute(argv[1]);
    TokenDir dir(folder);

    TokenLayout layout;
    layout.label = "Ordavik Demo";
    // Pair order matters: certificates below are issued per pair index.
    layout.pairs = {
        {"Exchange only", {0x01}, KeyClass::Exchange, KeyAlg::Rsa2048, false, true},
        {"Signature only", {0x02}, KeyClass::Signature, KeyAlg::EcP256, false, true},
        {"Both pairs", {0x03}, KeyClass::Exchange, KeyAlg::EcP256, false, true},
        {"Both pairs", {0x04}, KeyClass::Signature, KeyAlg::Ed25519, false, true},
        {"Already certified", {0x05}, KeyClass::Exchange, KeyAlg::EcP256, true, true},
        // The national algorithm most of the program's users hold keys of.
        {"GOST 2012", {0x06}, KeyClass::Exchange, KeyAlg::Gost2012_256Tc26, false, true},
    };
    const BuiltToken token = dir.AddToken(layout);
    const std::string modules = "softhsm2=" + ordavik::testkit::SoftHsmModulePath() + "\n";
    dir.WriteFile("pkcs11-modules", ordavik::testkit::Bytes(modules.begin(), modules.end()));

    const fs::path certs = folder / "certificates";
    fs::create_directories(certs);
    auto write = [&](const std::string& name, const ordavik::testkit::Bytes& der) {
      dir.WriteFile("certificates/" + name, der);
      std::printf("  %s\n", (certs / name).c_str());
    };
    std::printf("Token \"%s\" (serial %s) in %s\nCertificate files:\n", token.label.c_str(),
                token.serial.c_str(), folder.c_str());
    write("exchange-only.cer", TokenDir::IssueCertificate(token.publicKeyInfo[0], "Exchange only"));
    write("signature-only.cer",
          TokenDir::IssueCertificate(token.publicKeyInfo[1], "Signature only"));
    write("both-pairs-exchange.cer",
          TokenDir::IssueCertificate(token.publicKeyInfo[2], "Both pairs, exchange"));
    write("both-pairs-signature.cer",
          TokenDir::IssueCertificate(token.publicKeyInfo[3], "Both pairs, signature"));
    write("gost-2012.cer", TokenDir::IssueCertificate(token.publicKeyInfo[5], "GOST 2012"));
    write("another-key.cer", TokenDir::ForeignCertificate(KeyAlg::EcP256));
    write("another-gost-key.cer", TokenDir::ForeignCertificate(KeyAlg::Gost2012_256Tc26));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ordavik_demo_token: %s\n", e.what());
    return 1;
  }
}
