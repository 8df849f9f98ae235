// SPDX-License-Identifier: Apache-2.0
// Time from process start to the main dialog shown with both lists filled,
// and the peak memory of that run, for a token with 255 containers beside an
// empty provider list, and for the same token in a p11-kit registry of three
// modules: SoftHSM2 first, a token forwarded by `p11-kit server` and a module
// that fails to initialise. Each iteration forks and execs the startup probe
// (the program plus a first-paint observer) on Qt's offscreen platform.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testkit/modules.h"
#include "testkit/scoped_env.h"
#include "testkit/token.h"

namespace {

using ordavik::testkit::TokenDir;

struct Run {
  double seconds = 0;
  long peakKib = 0;
  std::string line;
};

// Starts the probe (with `args` after its name), waits for its "shown ..."
// line and its exit.
Run StartProbe(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    close(fds[0]);
    std::vector<char*> argv = {const_cast<char*>(ORDAVIK_STARTUP_PROBE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ORDAVIK_STARTUP_PROBE, argv.data());
    _exit(127);
  }
  close(fds[1]);
  Run run;
  char buffer[256];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
    if (run.line.empty()) {
      run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    run.line.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  if (!WIFEXITED(status)) throw std::runtime_error("the probe did not exit normally");
  run.peakKib = usage.ru_maxrss;
  return run;
}

void Measure(benchmark::State& state, const std::string& expectedLine,
             const std::vector<std::string>& args = {}) {
  double peak = 0;
  for (auto _ : state) {
    const Run run = StartProbe(args);
    if (run.line != expectedLine) {
      state.SkipWithError(("probe said: " + run.line).c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, static_cast<double>(run.peakKib));
  }
  state.counters["peak_rss_MiB"] = peak / 1024.0;
}

// The token with 255 containers, made once; its TokenDir points
// SOFTHSM2_CONF and ORDAVIK_PKCS11_MODULES at it.
TokenDir& BenchTokens() {
  static std::unique_ptr<TokenDir> dir;
  if (!dir) {
    dir = std::make_unique<TokenDir>();
    dir->AddToken(ordavik::testkit::ExchangeContainers("Bench", 255));
  }
  return *dir;
}

void BM_StartToShown_255Containers(benchmark::State& state) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  BenchTokens();
  Measure(state, "shown 1 255\n");
}

// The same token registered with p11-kit beside two more modules. SoftHSM2
// comes first (priority), so the dialog lists the same 255 containers; the
// forwarded token (a token store of its own) and the failing module cost
// their start only.
void BM_StartToShown_ThreeModules(benchmark::State& state) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string benchConf = BenchTokens().confPath().string();
  static std::unique_ptr<TokenDir> remoteTokens;
  static std::unique_ptr<ordavik::testkit::P11KitServer> server;
  static std::unique_ptr<ordavik::testkit::ModuleRegistry> registry;
  if (!registry) {
    remoteTokens = std::make_unique<TokenDir>();
    remoteTokens->AddToken(ordavik::testkit::ExchangeContainers("Forwarded", 4));
    server =
        std::make_unique<ordavik::testkit::P11KitServer>("Forwarded", remoteTokens->confPath());
    registry = std::make_unique<ordavik::testkit::ModuleRegistry>();
    registry->Add("softhsm2", {"module: " + ordavik::testkit::SoftHsmModulePath(), "priority: 1"});
    registry->Add("forwarded", {"remote: " + server->address()});
    registry->Add("broken", {"module: " + ordavik::testkit::FaultModulePath()});
  }
  const ordavik::testkit::ScopedEnv conf("SOFTHSM2_CONF", benchConf);
  const ordavik::testkit::ScopedEnv modules("ORDAVIK_PKCS11_MODULES", std::nullopt);
  const ordavik::testkit::ScopedEnv fault("ORDAVIK_FAULT_PLAN",
                                          "C_Initialize:1:0x30" /* CKR_DEVICE_ERROR */);
  Measure(state, "shown 3 255\n", {"--module-configuration", registry->dir().string()});
}

void BM_StartToShown_NoProvider(benchmark::State& state) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const char* saved = std::getenv("ORDAVIK_PKCS11_MODULES");
  const std::string keep = saved ? saved : "";
  setenv("ORDAVIK_PKCS11_MODULES", "", 1);
  Measure(state, "shown 0 0\n");
  if (saved) {
    setenv("ORDAVIK_PKCS11_MODULES", keep.c_str(), 1);
  } else {
    unsetenv("ORDAVIK_PKCS11_MODULES");
  }
}

}  // namespace

BENCHMARK(BM_StartToShown_NoProvider)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_StartToShown_255Containers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_StartToShown_ThreeModules)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK_MAIN();
