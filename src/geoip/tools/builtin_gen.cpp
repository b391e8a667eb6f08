// Turns tor-geoipdb's range files (/usr/share/tor/geoip and geoip6: "first,last,CC") into a
// dataset file of the stored format, split into prefixes by our own splitter, dated by the
// "Generated:" line of their header. Its first line names where the data come from: the
// IPFire Location database, as packaged by Debian in tor-geoipdb VERSION.
//   dodive_geoip_builtin_gen GEOIP GEOIP6 OUT.dat.gz VERSION
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "fsutil/fsutil.h"
#include "geoip/geoip.h"
#include "geoip/import.h"

using namespace dodive;

namespace {

std::optional<clock::TimePoint> ParseGenerated(const std::string& line) {
  // "# Generated: Thu, 25 Jun 2026 04:33:59 GMT"
  auto p = line.find("Generated:");
  if (p == std::string::npos) return std::nullopt;
  std::tm tm{};
  const char* rest = strptime(line.c_str() + p + 10, " %a, %d %b %Y %H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  return clock::FromUTC(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec);
}

bool ReadFile(const char* path, bool v6, std::vector<std::string>& lines,
              std::optional<clock::TimePoint>& generated) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (!generated) generated = ParseGenerated(line);
      continue;
    }
    auto c1 = line.find(','), c2 = line.rfind(',');
    if (c1 == std::string::npos || c2 == c1) continue;
    auto cc = netaddr::CountryCode(std::string_view(line).substr(c2 + 1));
    if (!cc) continue;  // "??", "A1" and the like name no country
    std::string a = line.substr(0, c1), b = line.substr(c1 + 1, c2 - c1 - 1);
    std::vector<netaddr::Prefix> ps;
    if (v6) {
      ps = geoip::v6RangeToCIDRs(netaddr::Addr::Parse(a), netaddr::Addr::Parse(b));
    } else {
      uint32_t lo = 0, hi = 0;
      auto r1 = std::from_chars(a.data(), a.data() + a.size(), lo);
      auto r2 = std::from_chars(b.data(), b.data() + b.size(), hi);
      if (r1.ec != std::errc() || r2.ec != std::errc()) continue;
      ps = geoip::v4RangeToCIDRs(lo, hi);
    }
    for (const auto& p : ps) lines.push_back(*cc + " " + p.String());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s GEOIP GEOIP6 OUT VERSION\n", argv[0]);
    return 2;
  }
  std::vector<std::string> lines;
  std::optional<clock::TimePoint> generated;
  if (!ReadFile(argv[1], false, lines, generated) || !ReadFile(argv[2], true, lines, generated)) {
    std::fprintf(stderr, "cannot read input\n");
    return 1;
  }
  if (!generated) {
    std::fprintf(stderr, "no Generated: line\n");
    return 1;
  }
  const std::string title =
      std::string("# DODI-VE GeoIP (IPFire Location, from Debian's tor-geoipdb ") + argv[4] +
      "; CC BY-SA 4.0)";
  auto gz = geoip::compactGzip(*generated, lines, title);
  if (!gz) {
    std::fprintf(stderr, "%s\n", gz.error().message.c_str());
    return 1;
  }
  fsutil::WriteOptions o;
  o.mode = 0644;
  if (auto w = fsutil::WriteFileAtomic(argv[3], *gz, o); !w) {
    std::fprintf(stderr, "%s\n", w.error().message.c_str());
    return 1;
  }
  std::printf("%zu networks\n", lines.size());
  return 0;
}
