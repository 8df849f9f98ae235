// SPDX-License-Identifier: Apache-2.0
// The commands: what each reads, writes to standard output and error, and
// the exit status it ends with.
#pragma once

#include <string>
#include <vector>

#include "ordavik-cert/arguments.h"
#include "ordavik-cert/inventory.h"

namespace ordavik::cert {

// The exit statuses, as the manual page lists them.
enum Exit : int {
  kDone = 0,
  kKeyStoreFailed = 1,  // the operation, its code and description on standard error
  kUsage = 2,           // a bad option, an unreadable file, no certificate in it
  kNoMatchingKey = 3,
  kNeedsReplace = 4,
  kAmbiguous = 5,
  kProblems = 6,  // check found problems
};

// The readings every command starts with; each says on standard error why
// it failed, and the status to end with is then kUsage (the first two) or
// kKeyStoreFailed (the inventory).
// `text` parsed as a pkcs11: URI; a pin-value in it is refused.
bool ReadSelector(const std::string& text, ordavik::crypt::PairSelector& out);
// The certificates in the file at `path` (DER, PEM, PKCS#7).
bool ReadCertificatesFrom(const std::string& path, std::vector<CertificateBytes>& out);
// Every provider's pairs, their public keys as `keys` says.
bool ReadAllPairs(PairKeys keys, std::vector<ProviderEntry>& out);

// `list`: every pair (or those `args.uri` selects), with its certificate.
int RunList(const Arguments& args);

// `write`: the certificate of `args.file` onto the pair whose key it holds.
int RunWrite(const Arguments& args);

}  // namespace ordavik::cert
