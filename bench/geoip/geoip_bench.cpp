// Prints two ratios:
// - LookupCountry for 1,000,000 random addresses over the built-in dataset beside a bare
//   std::upper_bound on a sorted uint32_t array of the same size;
// - loading the dataset built into the program from its text (loadGzipBytes of the file it is
//   made from) beside `gzip -dc | wc -l` of the same bytes.
// It also prints the time to take up the built-in dataset itself (a block searched in place).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "../timing.h"
#include "geoip/geoip.h"
#include "testutil/testutil.h"

using namespace dodive;
using Clock = std::chrono::steady_clock;
using bench::ms;

int main() {
  geoip::DB db;
  auto t0 = Clock::now();
  if (!db.loadBuiltin()) return 1;
  auto load = Clock::now() - t0;
  size_t n = db.Count();

  std::mt19937 rng(42);
  std::vector<netaddr::Addr> addrs;
  std::vector<uint32_t> raw;
  for (int i = 0; i < 1000000; ++i) {
    uint32_t v = rng();
    addrs.push_back(netaddr::Addr::FromV4(v));
    raw.push_back(v);
  }
  std::vector<uint32_t> arr(n);
  for (auto& x : arr) x = rng();
  std::sort(arr.begin(), arr.end());

  size_t hits = 0;
  t0 = Clock::now();
  for (const auto& a : addrs) hits += db.LookupCountry(a).empty() ? 0 : 1;
  auto lookup = Clock::now() - t0;

  size_t sink = 0;
  t0 = Clock::now();
  for (uint32_t v : raw)
    sink += static_cast<size_t>(std::upper_bound(arr.begin(), arr.end(), v) - arr.begin());
  auto bare = Clock::now() - t0;

  const std::string gz = DODIVE_GEOIP_DATASET;
  const std::string bytes = testutil::ReadFile(gz);
  geoip::DB fromText;
  t0 = Clock::now();
  if (!fromText.loadGzipBytes(bytes) || fromText.Count() != n) return 1;
  auto textLoad = Clock::now() - t0;
  t0 = Clock::now();
  std::string cmd = "gzip -dc " + gz + " | wc -l >/dev/null";
  if (std::system(cmd.c_str()) != 0) return 1;
  auto shell = Clock::now() - t0;

  std::printf("dataset: %zu networks (%zu found of 1M random IPv4, checksum %zu)\n", n, hits, sink);
  std::printf("LookupCountry 1M: %.1f ms, bare upper_bound 1M: %.1f ms, ratio %.2f\n", ms(lookup),
              ms(bare), ms(lookup) / ms(bare));
  std::printf("load from text: %.1f ms, gzip -dc | wc -l: %.1f ms, ratio %.2f\n", ms(textLoad),
              ms(shell), ms(textLoad) / ms(shell));
  std::printf("take up the built-in block: %.3f ms\n", ms(load));
  return 0;
}
