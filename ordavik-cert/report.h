// SPDX-License-Identifier: Apache-2.0
// What every command prints with: lines, dates, a pair's class.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/crypt/cert_files.h"
#include "platform/crypt/wincrypt.h"

namespace ordavik::cert {

// `text` and a line end on `to`.
void Line(std::FILE* to, const std::string& text);

// "2027-01-04 15:41:14 UTC".
std::string Date(std::int64_t epoch);

// Whole days from now to the certificate's end, negative once it is past.
std::int64_t DaysLeft(const ordavik::crypt::CertificateSummary& summary);

// "exchange" or "signature", as --json gives a pair's class.
std::string ClassName(DWORD keySpec);
// The same in the user's language, for people.
std::string ClassText(DWORD keySpec);

// The file's bytes; false when it cannot be read or is larger than any
// certificate file is (a few MiB).
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out);

}  // namespace ordavik::cert
