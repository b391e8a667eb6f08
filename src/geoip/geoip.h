// The country network database: which country an IP address belongs to, and which networks
// make up a set of countries (the geo-block ACL file). Its content is the stored dataset
// `geoip/country-cidrs.dat.gz` of the data directory, or the dataset built into the program
// when that file is missing, unreadable or empty. One instance per process; lookups are safe
// from any thread and allocate nothing.
//
// Lookup surface for the traffic trackers:
//   auto db = geoip::DB::Open(dataDir).db;
//   db->LookupCountry(netaddr::Addr::Parse("192.0.2.1"))  -> "DE" or ""
//   db->LookupString(" 2001:db8::1 ")                     -> "NL" or ""
//   db->Count()
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"
#include "netaddr/netaddr.h"

namespace dodive::geoip {

// Two upper-case ASCII letters packed into 16 bits ('D' << 8 | 'E'); 0 means none.
using CountryID = uint16_t;
std::string CountryText(CountryID id);

class DB {
 public:
  struct Opened;
  // Loads the stored dataset of dataDir, else the built-in one. Never fails.
  static Opened Open(const std::string& dataDir);

  // Loads like Open, on a thread of its own, and returns at once: the start does not wait for
  // the country networks. Until the load is done, lookups find nothing, and Count, UpdatedAt,
  // BuiltinLoaded and CIDRsForCountries (with countries asked for) wait for it. `loaded` runs
  // on the loading thread once the content is in place.
  static Opened OpenInBackground(const std::string& dataDir,
                                 std::function<void(const DB&)> loaded = {});

  DB() = default;
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Networks loaded (IPv4 plus IPv6).
  size_t Count() const;
  // The dataset's "# updated" time; the zero time when it had none.
  clock::TimePoint UpdatedAt() const;
  // True while the content in use is the built-in dataset.
  bool BuiltinLoaded() const;
  // IPv4 addresses covered by the loaded networks.
  uint64_t IPv4Addresses() const;

  // The two-letter code of the network holding the address; "" when none or invalid. An
  // IPv4-mapped IPv6 address is looked up as IPv4.
  std::string LookupCountry(const netaddr::Addr& ip) const;
  // The same for an address as text (trimmed); "" when it is no address.
  std::string LookupString(std::string_view text) const;

  // The prefix texts of every network of the given codes (trimmed, any case): all IPv4
  // networks by start address, then all IPv6 networks.
  std::vector<std::string> CIDRsForCountries(const std::vector<std::string>& codes) const;

  // Replace the whole content from a gzip stream / plain text; on error nothing changes.
  Status loadGzip(std::istream& in);
  Status loadGzipBytes(std::string_view gz);
  Status loadText(std::istream& in);
  // Loads the dataset built into the program.
  Status loadBuiltin();

  struct Content;
  // Replaces the whole content at once (loads and the registry import).
  void swap(std::shared_ptr<const Content> c);

 private:
  void waitLoaded() const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Content> content_;
  // The background load of OpenInBackground.
  mutable std::mutex load_mu_;
  mutable std::condition_variable load_cv_;
  bool loading_ = false;
  std::thread loader_;
};

struct DB::Opened {
  std::unique_ptr<DB> db;
  std::string path;  // the stored dataset's path, used or not
};

// The stored dataset's path in a data directory.
std::string DatasetPath(const std::string& dataDir);

// Splits an inclusive IPv4 range into the fewest aligned prefixes, ascending.
std::vector<netaddr::Prefix> v4RangeToCIDRs(uint32_t lo, uint32_t hi);
// The same for an inclusive IPv6 range (the built-in dataset's tool).
std::vector<netaddr::Prefix> v6RangeToCIDRs(const netaddr::Addr& lo, const netaddr::Addr& hi);

}  // namespace dodive::geoip
