// Requests per client country and hits of public blocklist feeds, summed per interval and
// written to the store (every 60 s and 30 s); the threat-defence pages read the rows. The
// country and feed databases belong to the threat-defence modules and are reached through
// the two small interfaces below.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "safe/safe.h"

namespace dodive::store {
class DB;
}

namespace dodive::monitor {

// The country network database as the geo tracker needs it.
class CountryLookup {
 public:
  virtual ~CountryLookup() = default;
  // Upper-case ISO code of a valid address, "" when no network covers it.
  virtual std::string LookupCountry(std::string_view ip) const = 0;
  // Networks held (the Prometheus endpoint reports it).
  virtual int64_t Count() const = 0;
};

// The blocklist feed database: the ids of the feeds listing an address.
class FeedLookup {
 public:
  virtual ~FeedLookup() = default;
  virtual std::vector<std::string> Lookup(std::string_view ip) const = 0;
};

class GeoTracker {
 public:
  // Either may be null: without a store nothing is refreshed or written, without a country
  // database nothing is counted.
  GeoTracker(store::DB* db, const CountryLookup* geo) : db_(db), geo_(geo) {}
  void Record(std::string_view ip);
  void RefreshBlocked();
  void flush();
  // "geo-flush": every 60 s RefreshBlocked and flush; once more when stopped.
  void flushLoop();
  void Start();
  void Stop() { stop_.Fire(); }
  const CountryLookup* Geo() const { return geo_; }

 private:
  struct Count {
    int64_t req = 0, blocked = 0;
  };
  store::DB* db_;
  const CountryLookup* geo_;
  std::mutex mu_;
  std::unordered_map<std::string, Count> counts_;
  std::shared_mutex blockMu_;
  std::set<std::string, std::less<>> blocked_;
  safe::StopSignal stop_;
};

class BlocklistTracker {
 public:
  static constexpr size_t kMaxKeys = 20000;
  BlocklistTracker(store::DB* db, const FeedLookup* bl) : db_(db), bl_(bl) {}
  void Record(std::string_view ip, std::string_view host);
  void RefreshEnforce();
  void flush();
  // "blocklist-flush": every 30 s RefreshEnforce and flush; once more when stopped.
  void flushLoop();
  void Start();
  void Stop() { stop_.Fire(); }

 private:
  store::DB* db_;
  const FeedLookup* bl_;
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> counts_;  // ip NUL feed NUL host
  std::shared_mutex enfMu_;
  bool enforce_ = false;
  safe::StopSignal stop_;
};

}  // namespace dodive::monitor
