// The registry import: rebuilds the country database from the delegated-extended statistics
// of the five Regional Internet Registries, stores them as the dataset file and loads it. An
// import that yields nothing, or far fewer networks than are loaded, changes nothing.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"
#include "download/download.h"
#include "geoip/geoip.h"

namespace dodive::geoip {

struct Registry {
  std::string_view name;
  std::string_view url;
};
// RIPE NCC, ARIN, APNIC, LACNIC, AFRINIC, in this order.
const std::vector<Registry>& Registries();

inline constexpr size_t kMaxRegistryBody = 128u << 20;

// The whole import; on success the number of networks now loaded. Only one import runs at a
// time: a second one started meanwhile is refused.
Result<size_t> RefreshFromRIRs(DB& db, const download::Context& ctx, const std::string& dataDir);

struct Fetched {
  std::vector<std::string> lines;
  clock::TimePoint fetchedAt{};
  int sources = 0;  // registries that answered with a usable file
};
Result<Fetched> fetchAllRIRs(const download::Context& ctx);

// One delegated-extended file; on a read error the lines so far and the error.
Result<std::vector<std::string>> parseRIR(std::istream& in);
Result<std::vector<std::string>> parseRIRText(std::string_view text);

// The first header line of a dataset the registry import writes (the built-in dataset's names
// its own source).
inline constexpr std::string_view kRegistryTitle = "# DODI-VE GeoIP (RIR-derived)";

// Sorts and dedupes the lines, writes header and lines gzip-compressed to a temporary file
// beside path, syncs it and renames it over path. Returns the compressed bytes written.
Result<std::string> writeCompactGzip(const std::string& path, clock::TimePoint at,
                                     std::vector<std::string> lines);
// The compressed dataset in memory (the same bytes writeCompactGzip stores), `title` as its
// first line.
Result<std::string> compactGzip(clock::TimePoint at, std::vector<std::string>& lines,
                                std::string_view title = kRegistryTitle);

}  // namespace dodive::geoip
