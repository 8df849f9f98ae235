// SPDX-License-Identifier: Apache-2.0
#include "ordavik-cert/report.h"

#include <ctime>
#include <fstream>
#include <iterator>
#include <vector>

#include "ordavik-cert/texts.h"

namespace ordavik::cert {
namespace {

// A file a CA sends is a few kilobytes; a chain in PKCS#7 a few more.
constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;

}  // namespace

// The text is an argument and not the format, so a percent sign in it prints as it is.
void Line(std::FILE* to, const std::string& text) { std::fprintf(to, "%s\n", text.c_str()); }

std::string Date(std::int64_t epoch) {
  const auto t = static_cast<std::time_t>(epoch);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

std::int64_t DaysLeft(const ordavik::crypt::CertificateSummary& summary) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const std::int64_t seconds = summary.notAfter - now;
  // Time left rounds down and time past rounds up: 86399 seconds left give 0, one second past
  // gives -1, 86401 seconds past give -2. So 0 still means a valid certificate.
  return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}

std::string ClassName(DWORD keySpec) {
  // Not taken from the text table, so scripts read the same word in every language.
  return keySpec == AT_KEYEXCHANGE ? "exchange" : "signature";
}

std::string ClassText(DWORD keySpec) {
  return Say(keySpec == AT_KEYEXCHANGE ? Text::Exchange : Text::Signature);
}

bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // An empty file succeeds with no bytes. When the size is refused, out still holds what was read.
  return !in.bad() && out.size() <= kMaxFileBytes;
}

}  // namespace ordavik::cert
