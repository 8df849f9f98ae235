// SPDX-License-Identifier: Apache-2.0
// check: a pair's certificate as VPN, SSH, login and TLS clients will see it.
#pragma once

#include <string>
#include <vector>

#include "ordavik-cert/arguments.h"
#include "ordavik-cert/inventory.h"
#include "ordavik-cert/json.h"

namespace ordavik::cert {

struct Finding {
  std::string kind;     // what --json names it: "duplicate", "expired", "no_issuer", ...
  bool problem = true;  // false: a note
  std::string text;     // for people, in the user's language
};

// What is wrong with the certificate of `pair`, read afresh from its token:
// its certificate objects, and the token's certificates together with
// `chain` for its issuer; for a pair without one, only that another key
// shares its CKA_ID. ERROR_SUCCESS with `out` filled, or
// the key store's code (`operation` names the call that failed).
DWORD CheckPair(const PairEntry& pair, const std::vector<CertificateBytes>& chain,
                std::vector<Finding>& out, std::string& operation);

// `findings` as the elements of an open JSON array: kind, problem, text.
void FindingsArray(Json& doc, const std::vector<Finding>& findings);

// `check`: each pair with a certificate (or the one `args.uri` names); exit
// 6 when a finding is a problem.
int RunCheck(const Arguments& args);

}  // namespace ordavik::cert
