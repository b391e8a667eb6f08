// Rendering 10,000 proxy hosts, beside the real "haproxy -c" on the result.
//   bench_haproxy_render            (Google Benchmark output, then the ratio line)
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "exec/exec.h"
#include "haproxy/gate.h"
#include "haproxy/render.h"
#include "paths/paths.h"
#include "store/settings.h"

namespace fs = std::filesystem;
using namespace dodive;

namespace {

// The input shared by all benchmarks here. It is filled once in TheWorld and only read afterwards,
// so each render works on the same hosts.
struct World {
  std::string root;
  haproxy::Layout layout;
  std::vector<store::ProxyHost> hosts;
  std::string base;
  store::PerfSettings perf;
};

void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// The static is built by the first call, which pays for the certificate, the files and the 10,000
// hosts; later calls just return the reference. Callers that measure must therefore have called it
// before their clock starts.
World& TheWorld() {
  static World w = [] {
    World w;
    w.root = (fs::temp_directory_path() / ("dodive-bench-" + std::to_string(::getpid()))).string();
    w.layout = haproxy::Layout::FromPaths(paths::Paths::UnderRoot(w.root));
    fs::create_directories(w.layout.certs_dir);
    fs::create_directories(w.layout.devicecerts_dir);
    std::string key = w.root + "/k.pem", crt = w.root + "/c.pem";
    (void)exec::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", crt, "-days",
                     "30", "-subj", "/CN=bench.test"});
    std::ifstream a(crt), b(key);
    std::string bundle((std::istreambuf_iterator<char>(a)), {});
    bundle.append((std::istreambuf_iterator<char>(b)), {});
    Write(w.layout.certs_dir + "/shared.pem", bundle);
    for (const auto* f : {&w.layout.acl_banned, &w.layout.acl_geoblock, &w.layout.acl_blocklist,
                          &w.layout.acl_crowdsec, &w.layout.acl_whitelist})
      Write(*f, "");
    // The base comes from the machine's own HAProxy configuration, so results depend on the host;
    // if the file cannot be read, the base is empty.
    std::ifstream base("/etc/haproxy/haproxy.cfg");
    w.base = std::string((std::istreambuf_iterator<char>(base)), {});
    w.perf.ConnGuardLimit = 100;
    // 10,000 hosts spread over 20 HTTP ports (half with TLS) and 5 TCP ports.
    for (int i = 0; i < 10000; ++i) {
      store::ProxyHost h;
      h.ID = i + 1;
      h.Name = "host " + std::to_string(i);
      bool tcp = i % 10 == 9;
      h.Mode = tcp ? "tcp" : "http";
      // Port and TLS both depend on i % 20, so all HTTP hosts on one port agree on TLS: i = 23
      // gives 10003 with TLS, i = 35 gives 10015 without.
      h.ListenPort = tcp ? 20000 + i % 5 : 10000 + i % 20;
      h.Hostnames = {"h" + std::to_string(i) + ".example.test",
                     "www.h" + std::to_string(i) + ".example.test"};
      h.TLSTermination = !tcp && (i % 20) < 10;
      h.CertificatePath = h.TLSTermination ? "shared" : "";
      h.ForceHTTPS = h.TLSTermination;
      h.AllowedCIDRs =
          i % 3 == 0 ? std::vector<std::string>{"10.0.0.0/8"} : std::vector<std::string>{};
      // TCP hosts are left out even when the index fits: i = 49 is a multiple of 7 but ends in 9,
      // so it gets no cache.
      h.CacheEnabled = i % 7 == 0 && !tcp;
      h.HealthCheckType = i % 2 ? "http" : "tcp";
      h.ForwardedHeaders = true;
      h.SecurityHeaders = true;
      store::ProxyBackend b;
      b.Name = "app";
      b.Address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      b.Port = 8080;
      // Two copies of the same server; the second is then renamed and made the backup, so both
      // share address and port.
      h.Backends = {b, b};
      h.Backends[1].Name = "app2";
      h.Backends[1].IsBackup = true;
      w.hosts.push_back(std::move(h));
    }
    return w;
  }();
  return w;
}

// Resolves the certificate gates anew on each call, so the measured time covers that step and the
// parsing of the base as well as the rendering. A failed render ends the whole program.
std::string RenderOnce() {
  World& w = TheWorld();
  auto gates = haproxy::ResolveCertGates(w.hosts, haproxy::ParseBaseEnv(w.base), w.layout);
  auto text = haproxy::RenderFullConfig(w.base, w.hosts, w.perf, gates->Set, w.layout, true);
  if (!text) {
    std::fprintf(stderr, "render failed: %s\n", text.error().message.c_str());
    std::exit(1);
  }
  return *text;
}

// Writes the certificate list and the configuration from the same hosts, so that the two match
// when HAProxy checks them. Returns the path of the configuration.
std::string WriteForCheck() {
  World& w = TheWorld();
  std::string text = RenderOnce();
  auto lists = haproxy::BuildCrtLists(w.layout.certs_dir, w.hosts, {});
  Write(w.layout.crt_list, haproxy::JoinLines(lists.Main));
  std::string cfg = w.root + "/haproxy.cfg";
  Write(cfg, text);
  return cfg;
}

void BM_Render10000Hosts(benchmark::State& state) {
  // Builds the shared input outside the timed loop.
  TheWorld();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = RenderOnce();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["config_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Render10000Hosts)->Unit(benchmark::kMillisecond);

void BM_HAProxyCheck10000Hosts(benchmark::State& state) {
  // Rendering and writing happen before the loop, so only the check itself is timed.
  std::string cfg = WriteForCheck();
  for (auto _ : state) {
    auto r = exec::Run({"haproxy", "-c", "-f", cfg});
    if (!r || !r->Ok()) {
      // SkipWithError only marks the run as failed; the loop has to be left by hand.
      state.SkipWithError("haproxy -c refused the configuration");
      break;
    }
  }
}
// The fixed count of 3 stops the library from choosing its own number of runs of this external
// process.
BENCHMARK(BM_HAProxyCheck10000Hosts)->Unit(benchmark::kMillisecond)->Iterations(3);

template <class F>
double BestMillis(F&& f, int runs) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    best = std::min(best, ms);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Written again here because a benchmark filter on the command line may have left out the check
  // benchmark; it also builds the shared input before the render below is timed.
  std::string cfg = WriteForCheck();
  double render = BestMillis([] { benchmark::DoNotOptimize(RenderOnce()); }, 5);
  double check = BestMillis([&] { (void)exec::Run({"haproxy", "-c", "-f", cfg}); }, 3);
  std::printf(
      "render 10000 hosts: %.1f ms; haproxy -c on the result: %.1f ms; render/check = %.3f\n",
      render, check, render / check);
  // Setting KEEP to any value, even an empty one, leaves the folder in place for inspection.
  if (!std::getenv("KEEP")) fs::remove_all(TheWorld().root);
  return 0;
}
