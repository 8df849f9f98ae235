// SPDX-License-Identifier: Apache-2.0
// Certificates as CAs send them, and what a person or a script is told of
// one: the layer's own functions beside the CryptoAPI subset, for the
// command-line program. OpenSSL stays inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ordavik::crypt {

using CertificateBytes = std::vector<std::uint8_t>;

// The certificates in a file's bytes, in the file's order, each as its DER:
// one DER certificate; PEM text with one or more CERTIFICATE blocks (other
// blocks, and text around them, passed over); a PKCS#7 SignedData (a .p7b or
// .p7c response) in DER or as a PEM PKCS7 block. True with `out` holding at
// least one; false, `out` empty, when the bytes hold none.
bool ReadCertificateFile(const std::uint8_t* data, std::size_t size,
                         std::vector<CertificateBytes>& out);

// What one certificate says, as text for people and scripts.
struct CertificateSummary {
  std::string subject;         // RFC 4514 line, UTF-8, most specific first
  std::string issuer;          // the same
  std::string serialHex;       // the serial number in upper-case hex
  std::int64_t notBefore = 0;  // seconds since the epoch, UTC
  std::int64_t notAfter = 0;
  bool isCa = false;           // basic constraints say CA
  bool selfSigned = false;     // issued by its own subject and verified by its own key
  std::string keyAlgorithm;    // as KeyAlgorithmText says
  std::string keyFingerprint;  // SHA-256 of its SubjectPublicKeyInfo DER, lower-case hex
  // Its key usage extension, where it has one: whether it lets the key sign
  // (digitalSignature, nonRepudiation) and exchange keys (keyEncipherment,
  // dataEncipherment, keyAgreement).
  bool hasKeyUsage = false;
  bool usageSigns = false;
  bool usageExchanges = false;
};

// Decodes `der` (one X.509 certificate); false when it is none.
bool SummarizeCertificate(const CertificateBytes& der, CertificateSummary& out);

// The certificate's SubjectPublicKeyInfo DER; empty when `der` is no
// certificate.
CertificateBytes CertificatePublicKey(const CertificateBytes& der);

// "RSA 2048", "EC prime256v1", "Ed25519", "GOST R 34.10-2012 256 1.2.643.7.1.2.1.1.1"
// (the parameter set's OID): the algorithm and size of the key in a
// SubjectPublicKeyInfo DER; its algorithm OID for one OpenSSL does not know.
std::string KeyAlgorithmText(const CertificateBytes& spki);

// True when `certificate` was signed by the key of `issuer` (both DER).
bool IssuedBy(const CertificateBytes& certificate, const CertificateBytes& issuer);

}  // namespace ordavik::crypt
