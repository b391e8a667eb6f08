// Public blocklist feeds: a fixed catalogue of four lists of attacking addresses, downloaded on
// request, kept in memory and as `blocklists/<id>.txt` in the data directory. Two views of the
// loaded feeds: which feeds list an address (hit statistics) and the union of the networks of
// some feeds (the blocklist ACL file). One instance per process; lookups are safe from any
// thread.
//
// Lookup surface for the traffic trackers:
//   auto db = blocklist::DB::Open(dataDir);
//   db->Lookup(netaddr::Addr::Parse("192.0.2.7"))  -> {"blocklist_de", "cins_army"} or {}
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"
#include "download/download.h"
#include "netaddr/netaddr.h"

namespace dodive::blocklist {

struct Feed {
  std::string ID;
  std::string Name;
  std::string URL;
  std::string Description;
  std::string Category;
};

// firehol_level1, spamhaus_drop, blocklist_de, cins_army: the order of every list shown.
const std::vector<Feed>& Catalogue();
// nullptr for an id outside the catalogue.
const Feed* FindFeed(std::string_view id);

inline constexpr size_t kMaxFeedBody = 64u << 20;
inline constexpr std::string_view kUserAgent = "DODI-VE-blocklist/1";

// One loaded feed: networks sorted by first address.
struct FeedIndex {
  struct V4 {
    uint32_t lo, hi;
    uint8_t bits;
  };
  struct V6 {
    std::array<uint8_t, 16> net, last;
    uint8_t bits;
  };
  std::vector<V4> v4;
  std::vector<uint32_t> v4lo;     // v4[i].lo, for the search
  std::vector<uint32_t> v4maxHi;  // the largest hi of v4[0..i]: overlapping networks count
  std::vector<V6> v6;
  std::vector<std::array<uint8_t, 16>> v6maxLast;
  size_t count = 0;
  clock::TimePoint updated{};

  // For an address already unmapped to IPv4 where possible.
  bool contains(const netaddr::Addr& a) const;
};

// Comments from "#" and from ";" dropped, the first field of each line an address or a
// network; networks broader than /8 (IPv4) or /16 (IPv6) and repeats dropped.
Result<FeedIndex> parseFeed(std::string_view text);

class DB {
 public:
  // Loads every catalogue feed that has a usable stored file.
  static std::unique_ptr<DB> Open(const std::string& dataDir);

  // Ids of the loaded feeds listing the address (IPv4-mapped looked up as IPv4); empty for an
  // invalid address.
  std::vector<std::string> Lookup(const netaddr::Addr& ip) const;
  bool Loaded(std::string_view id) const;
  struct Stat {
    size_t count = 0;
    clock::TimePoint updated{};
  };
  Stat Stats(std::string_view id) const;
  void Unload(std::string_view id);
  // The union of the networks of the given loaded feeds as prefix texts, each once.
  std::vector<std::string> CombinedCIDRs(const std::vector<std::string>& ids) const;

  // Downloads, checks, stores and loads one feed; the number of its entries. A failure
  // changes nothing. One download per feed at a time: a second one meanwhile is refused.
  Result<size_t> RefreshFeed(const download::Context& ctx, const std::string& dataDir,
                             const Feed& feed);

  // For tests and Open: put an index in place.
  void put(const std::string& id, std::shared_ptr<const FeedIndex> idx);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const FeedIndex>, std::less<>> feeds_;
  std::mutex busyMu_;
  std::map<std::string, bool, std::less<>> busy_;
};

std::string FeedPath(const std::string& dataDir, std::string_view id);

}  // namespace dodive::blocklist
