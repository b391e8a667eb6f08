// Reading the newest 100 lines of the export audit log (what the settings page asks for every
// 15 seconds) on logs of 10^4, 10^5 and 10^6 lines, beside `tail -n 100` of the same file.
//   bench_certexport_auditlog       (Google Benchmark output, then one ratio line per size)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "certexport/exporter.h"
#include "exec/exec.h"

namespace fs = std::filesystem;
using namespace dodive;

namespace {

// The static is built once, so all callers share one directory; the process id in its name keeps
// two runs at the same time apart.
const std::string& Root() {
  static std::string r =
      (fs::temp_directory_path() / ("dodive-bench-auditlog-" + std::to_string(::getpid())))
          .string();
  return r;
}

// A log of `lines` events as the exporter writes them: mostly successes, some refusals.
std::string LogOf(int64_t lines) {
  std::string path = Root() + "/audit-" + std::to_string(lines) + ".log";
  // Google Benchmark may call a benchmark function several times while it settles the iteration
  // count, and main asks for the same sizes again. An existing log is reused, so each size is
  // written once per run.
  if (fs::exists(path)) return path;
  fs::create_directories(Root());
  std::ofstream out(path);
  for (int64_t i = 0; i < lines; ++i) {
    certexport::AuditEvent e;
    // Events are one second apart from a fixed start, so a log of a given size has the same
    // content in each run.
    e.Time = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600 + i));
    e.GrantID = "web" + std::to_string(i % 40);
    e.ClientIP = "192.0.2." + std::to_string(i % 250);
    // Events 0, 10, 20 and so on are refusals with an error text, the other nine in ten successes.
    // Event 17 gets a fingerprint of 64 times '1', since 17 % 16 is 1.
    e.OK = i % 10 != 0;
    if (e.OK)
      e.Fingerprint = std::string(64, "0123456789abcdef"[i % 16]);
    else
      e.Err = "grant \"web" + std::to_string(i % 40) + "\" is disabled";
    out << certexport::AuditEventToJSON(e).dump() << "\n";
  }
  // The stream closes on return and flushes its buffer, so the caller finds the complete log on
  // disk.
  return path;
}

void BM_ReadAuditLog100(benchmark::State& state) {
  std::string path = LogOf(state.range(0));
  for (auto _ : state) {
    auto events = certexport::ReadAuditLog(path, 100);
    // After SkipWithError the loop has to be left by hand: the library marks the run as failed but
    // does not end the iteration in progress.
    if (!events || events->size() != 100) {
      state.SkipWithError("ReadAuditLog did not return 100 events");
      break;
    }
    benchmark::DoNotOptimize(events);
  }
}
BENCHMARK(BM_ReadAuditLog100)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

// Each iteration starts a process and collects its output, so this time includes the process start
// as well as the read.
void BM_Tail100(benchmark::State& state) {
  std::string path = LogOf(state.range(0));
  for (auto _ : state) {
    auto r = exec::Run({"tail", "-n", "100", path});
    if (!r || !r->Ok()) {
      state.SkipWithError("tail failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Tail100)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

template <class F>
double BestMicros(F&& f, int runs) {
  // Starts above any real time so the first run replaces it. The minimum is kept because other
  // load on the machine can only lengthen a run.
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(
        best,
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Measures again instead of using the library's results, since a ratio needs both numbers side
  // by side. LogOf is called outside the timed lambdas.
  for (int64_t n : {10000, 100000, 1000000}) {
    std::string path = LogOf(n);
    double read =
        BestMicros([&] { benchmark::DoNotOptimize(certexport::ReadAuditLog(path, 100)); }, 20);
    double tail = BestMicros([&] { (void)exec::Run({"tail", "-n", "100", path}); }, 20);
    std::printf("%7lld lines: ReadAuditLog(100) %.1f µs; tail -n 100 %.1f µs; read/tail = %.3f\n",
                static_cast<long long>(n), read, tail, read / tail);
  }
  // Must come last, because the ratio loop still reads the logs that the benchmarks left behind.
  fs::remove_all(Root());
  return 0;
}
