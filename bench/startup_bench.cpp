// Time from process start to the main dialog shown with both lists filled,
// and the peak memory of that run, for a token with 255 containers beside an
// empty provider list. Each iteration forks and execs the startup probe (the
// program plus a first-paint observer) on Qt's offscreen platform.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "tests/support/token.h"

namespace {

using ordavik::testkit::TokenDir;

struct Run {
  double seconds = 0;
  long peakKib = 0;
  std::string line;
};

// Starts the probe, waits for its "shown ..." line and its exit.
Run StartProbe() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = fork();
  if (child == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    close(fds[0]);
    execl(ORDAVIK_STARTUP_PROBE, ORDAVIK_STARTUP_PROBE, static_cast<char*>(nullptr));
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

void Measure(benchmark::State& state, const std::string& expectedLine) {
  double peak = 0;
  for (auto _ : state) {
    const Run run = StartProbe();
    if (run.line != expectedLine) {
      state.SkipWithError(("probe said: " + run.line).c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, static_cast<double>(run.peakKib));
  }
  state.counters["peak_rss_MiB"] = peak / 1024.0;
}

void BM_StartToShown_255Containers(benchmark::State& state) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static std::unique_ptr<TokenDir> dir;
  if (!dir) {
    dir = std::make_unique<TokenDir>();
    dir->AddToken(ordavik::testkit::ExchangeContainers("Bench", 255));
  }
  Measure(state, "shown 1 255\n");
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
BENCHMARK_MAIN();
