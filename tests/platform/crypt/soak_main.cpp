// SPDX-License-Identifier: Apache-2.0
// Two writers at natural timing, many times over: each trial puts one older
// certificate (or as many as asked, none included) on a pair of a fresh
// SoftHSM2 token, starts two copies of
// ordavik_test_writer at once, each with its own certificate for the pair,
// and reads the token when both are done. Not part of the test run (it is
// slow and its timing is the machine's); run it by hand:
//
//   ordavik_write_soak <path of ordavik_test_writer> [trials] [older certificates]
//
// With ORDAVIK_SOAK_LOGS naming a folder, the writers' logs of each trial
// that left more than one certificate are kept there (trial-N-a.log,
// trial-N-b.log), with a line per such trial in endings.txt.
//
// Prints the counts; exits 1 when a pair was left without a certificate or a
// writer said "stored" while its certificate is not on the token and the
// other writer did not store after it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testkit/token.h"

extern char** environ;

namespace {

using ordavik::testkit::Bytes;
using ordavik::testkit::TokenDir;

pid_t Start(const std::string& writer, const std::string& cert, const std::string& out,
            const std::string& log) {
  setenv("ORDAVIK_WRITE_LOG", log.c_str(), 1);
  std::vector<std::string> args{writer, "softhsm2", "\\\\.\\soak\\p", "1", cert};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), 01101, 0600);
  pid_t pid = -1;
  posix_spawn(&pid, writer.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

std::string Code(pid_t pid, const std::string& out) {
  int status = 0;
  waitpid(pid, &status, 0);
  std::FILE* f = std::fopen(out.c_str(), "r");
  char line[64] = {0};
  if (f != nullptr) {
    if (std::fgets(line, sizeof line, f) == nullptr) line[0] = 0;
    std::fclose(f);
  }
  std::string code(line);
  while (!code.empty() && code.back() == '\n') code.pop_back();
  return code.empty() ? "exit " + std::to_string(status) : code;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <ordavik_test_writer> [trials] [older certificates]\n",
                 argv[0]);
    return 2;
  }
  const std::string writer = argv[1];
  const int trials = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int olderCount = argc > 3 ? std::atoi(argv[3]) : 1;
  TokenDir dir;
  const auto built = dir.AddToken({"soak", {{"p", {0x0A}}}});
  const Bytes older = TokenDir::IssueCertificate(built.publicKeyInfo[0], "older");
  const char* keep = std::getenv("ORDAVIK_SOAK_LOGS");
  const std::string logs = keep != nullptr ? keep : "";
  std::FILE* endings = nullptr;
  if (!logs.empty()) {
    std::filesystem::create_directories(logs);
    endings = std::fopen((logs + "/endings.txt").c_str(), "w");
  }
  int none = 0, two = 0, twoBothStored = 0, storedAbsent = 0;
  std::map<std::string, int> codes;
  for (int t = 0; t < trials; ++t) {
    ordavik::testkit::RemoveCertificates("soak", {0x0A});
    for (int i = 0; i < olderCount; ++i) {
      ordavik::testkit::AddObject(
          "soak", {ordavik::testkit::ExtraObject::Kind::Certificate, {0x0A}, "p", older});
    }
    const Bytes a = TokenDir::IssueCertificate(built.publicKeyInfo[0], "a");
    const Bytes b = TokenDir::IssueCertificate(built.publicKeyInfo[0], "b");
    const std::string pa = dir.WriteFile("a.cer", a).string();
    const std::string pb = dir.WriteFile("b.cer", b).string();
    const std::string oa = (dir.dir() / "a.out").string(), ob = (dir.dir() / "b.out").string();
    const std::string la = logs.empty() ? "" : (dir.dir() / "a.log").string();
    const std::string lb = logs.empty() ? "" : (dir.dir() / "b.log").string();
    const pid_t ia = Start(writer, pa, oa, la);
    const pid_t ib = Start(writer, pb, ob, lb);
    const std::string ca = Code(ia, oa), cb = Code(ib, ob);
    ++codes[ca];
    ++codes[cb];
    std::vector<Bytes> left;
    for (const auto& o :
         ordavik::testkit::ReadTokenObjects(ordavik::testkit::SoftHsmModulePath(), "soak")) {
      if (o.cls == 1 /* CKO_CERTIFICATE */ && o.id == Bytes{0x0A}) left.push_back(o.value);
    }
    const auto has = [&](const Bytes& c) { return std::count(left.begin(), left.end(), c) > 0; };
    if (left.empty()) ++none;
    if (left.size() > 1) {
      ++two;
      if (endings != nullptr) {
        namespace fs = std::filesystem;
        const std::string stem = logs + "/trial-" + std::to_string(t);
        fs::copy_file(la, stem + "-a.log", fs::copy_options::overwrite_existing);
        fs::copy_file(lb, stem + "-b.log", fs::copy_options::overwrite_existing);
        std::fprintf(endings, "trial %d: %s greater; a %s, b %s; left:%s%s%s\n", t,
                     a > b ? "a" : "b", ca.c_str(), cb.c_str(), has(older) ? " older" : "",
                     has(a) ? " a" : "", has(b) ? " b" : "");
      }
    }
    if (left.size() > 1 && ca == "0" && cb == "0") ++twoBothStored;
    if ((ca == "0" && !has(a) && cb != "0") || (cb == "0" && !has(b) && ca != "0")) ++storedAbsent;
  }
  std::printf(
      "trials %d\npairs left without a certificate %d\npairs left with two or more %d"
      " (both writers stored: %d)\nstored, yet absent while the other did not store %d\n",
      trials, none, two, twoBothStored, storedAbsent);
  for (const auto& [code, n] : codes) std::printf("writer code %s: %d\n", code.c_str(), n);
  if (endings != nullptr) std::fclose(endings);
  return none > 0 || storedAbsent > 0 ? 1 : 0;
}
