// The auto-ban detector: watches every logged response, bans a client address that collects
// too many bad answers (401, 403, 404, 429) inside a sliding window, and carries out the manual
// bans and unbans of the IP-lists page. Bans live as rows of the store, as lines of HAProxy's
// banned ACL file (which HAProxy reads at every start and reload, whoever makes it) and as
// runtime entries of the serving worker. The rows are what counts: the file is rewritten from
// them, and the worker's entries are made equal to them after each change and whenever a new
// worker appears; expired bans are swept every 30 seconds.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/settings.h"

namespace dodive::store {
class DB;
}
namespace dodive::haproxy {
class Manager;
}
namespace dodive::safe {
class StopSignal;
}

namespace dodive::monitor {

// Where bans take effect: the banned ACL's file, and the runtime entries of the serving worker.
class BanEnforcer {
 public:
  virtual ~BanEnforcer() = default;
  // Runtime add and delete of one address in the serving worker.
  virtual Status BanIP(std::string_view ip) = 0;
  virtual Status UnbanIP(std::string_view ip) = 0;
  // Whether the serving worker holds an entry of exactly this address.
  virtual Result<bool> Holds(std::string_view ip) = 0;
  // The serving worker's entries; an address added twice is listed twice.
  virtual Result<std::vector<std::string>> Entries() = 0;
  // Writes the whole list of banned addresses to the file.
  virtual Status WriteBanList(const std::vector<std::string>& ips) = 0;
};

// The HAProxy manager as enforcer (it must outlive the adapter).
std::unique_ptr<BanEnforcer> HAProxyBanEnforcer(haproxy::Manager& mgr);

// An IP address; IPv4 and IPv4-mapped IPv6 addresses are kept as IPv4. Default: invalid.
struct NetAddr {
  bool valid = false;
  bool v4 = false;
  std::array<uint8_t, 16> b{};
  // One address, IPv4 or IPv6 (a zone "%eth0" is dropped); no prefix length.
  static NetAddr Parse(std::string_view s);
};

// A network as typed: the host bits stay, containment looks only at the first `bits` bits.
struct NetPrefix {
  NetAddr addr;
  int bits = 0;
  // "10.0.0.5/8", "fd00::/8", or one address (a full-length prefix); nullopt otherwise.
  static std::optional<NetPrefix> Parse(std::string_view s);
  bool Contains(const NetAddr& a) const;
};

// An address under watch, as served by the monitoring endpoint.
struct WatchedIP {
  std::string ip;
  int64_t count = 0;
  int threshold = 0;
  std::string top_host;
  bool direct_ip = false;
  clock::TimePoint first_seen{};
  clock::TimePoint last_seen{};
};
void to_json(nlohmann::json& j, const WatchedIP& w);

class BanManager {
 public:
  // Most addresses watched at once, most targets kept per address, history rows kept.
  static constexpr size_t kMaxWindows = 4096;
  static constexpr size_t kMaxTargets = 32;
  static constexpr int kHistoryKeep = 2000;

  // trusted_proxies: the networks of --trusted-proxies (texts that do not parse are skipped).
  // Loads settings and allowlist once.
  BanManager(store::DB& db, BanEnforcer& enforcer, const std::vector<std::string>& trusted_proxies);
  ~BanManager();
  BanManager(const BanManager&) = delete;
  BanManager& operator=(const BanManager&) = delete;

  // Re-adds the active bans, then starts "ban-sweep" (every 30 s until Stop).
  void Start();
  void Stop();

  // One logged response: addr parsed from ip (invalid when it does not parse), ip the client
  // address as logged, target the backend name without its prefix (empty: none), status the
  // HTTP status, at when the line was processed.
  void Record(const NetAddr& addr, std::string_view ip, std::string_view target, int status,
              clock::TimePoint at);
  void Record(std::string_view ip, std::string_view target, int status, clock::TimePoint at) {
    Record(NetAddr::Parse(ip), ip, target, status, at);
  }

  // Addresses with at least one bad response inside the window, most first.
  std::vector<WatchedIP> Snapshot() const;

  // The file first, then the runtime entry, then the row; a failure of any undoes the steps
  // before it and is returned. Drops the window.
  Status ManualBan(std::string_view ip, std::string_view reason,
                   std::optional<clock::TimePoint> until);
  // The file without the address and the row; a failure of either is returned with nothing
  // changed. The runtime entry then follows the row; a failure there is logged and retried.
  // Any stored row can be lifted by its exact text, also one that is no address.
  Status Unban(std::string_view ip);
  // Rereads settings and allowlist.
  void RefreshConfig();
  // The reload hook, also run for a worker that a reload or restart made elsewhere started:
  // writes the active bans to the file and makes the serving worker's entries equal to them
  // ("show acl" against the rows: what is missing is added, what is extra deleted, each once).
  void ReapplyBans();
  // One pass of the sweep task: settings, expired bans, history trim, the serving worker's
  // entries made equal to the rows, idle windows.
  void SweepOnce();
  // Retries what failed since: the file write, and a runtime change (by making the serving
  // worker's entries equal to the rows). True when nothing is left to retry.
  bool RetryOnce();
  bool RetryPending() const { return file_dirty_ || resync_; }

  // True when the address is never tracked (invalid, loopback, own networks, trusted proxies,
  // allowlist).
  bool Allowed(const NetAddr& a) const;
  store::BanSettings Settings() const;
  // Number of addresses under watch.
  size_t Watched() const;

 private:
  struct Slot {
    int64_t sec = 0;
    uint32_t count = 0;
    uint32_t total = 0;
  };
  struct Window {
    std::vector<Slot> slots;
    clock::TimePoint lastSeen{};
    clock::TimePoint firstSeen{};
    std::vector<std::pair<std::string, uint32_t>> hosts;
  };
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using WindowMap = std::unordered_map<std::string, Window, StringHash, std::equal_to<>>;

  void ban(std::string_view ip, const store::BanSettings& cfg, int64_t bad, int64_t total,
           std::vector<std::pair<std::string, uint32_t>> hosts, clock::TimePoint first_seen,
           clock::TimePoint at);
  void dropWindow(std::string_view ip);
  // The active bans of the store that are addresses, with `add` and without `drop`, written to
  // the file (under list_mu_). A failure after the rows changed leaves the write to the retry.
  Status writeList(std::string_view add = {}, std::string_view drop = {});
  // Makes the serving worker's entry of `ip` follow its row (under rt_mu_): present while an
  // active ban holds it, absent otherwise. A failure leaves a full resync to the retry.
  Status settle(std::string_view ip);
  // The runtime entry of `ip` in the serving worker, before its row is stored (under rt_mu_).
  Status ensureEntry(std::string_view ip);
  // Makes the serving worker's entries equal to the active bans (under rt_mu_); with
  // `name_skipped` a stored row that is no address is named in the log (once per new worker,
  // not at every sweep).
  Status reconcile(bool name_skipped = false);

  store::DB& db_;
  BanEnforcer& enforcer_;
  // The ban lock: held across one change of rows and file (never across the runtime socket),
  // so that the file always holds the rows plus at most the one change under way.
  std::mutex list_mu_;
  // Runtime changes of the banned ACL, one at a time: each reads the rows after taking it, so
  // the last one after a change of rows leaves the worker as the rows say.
  std::mutex rt_mu_;
  // A file write after a change of rows failed, or a runtime change failed: retried by the
  // sweep task (within a second, then backing off).
  std::atomic<bool> file_dirty_{false};
  std::atomic<bool> resync_{false};
  // Writes of the file (guarded by list_mu_): a ban whose file write is still the last one
  // needs no second write once its row is stored.
  uint64_t file_writes_ = 0;
  mutable std::mutex mu_;
  WindowMap events_;
  // The oldest lastSeen found by the last scan of a full map (guarded by mu_).
  clock::TimePoint full_oldest_{};
  mutable std::shared_mutex cfg_mu_;
  store::BanSettings cfg_;
  mutable std::shared_mutex allow_mu_;
  std::vector<NetPrefix> allow_;
  std::vector<NetPrefix> static_allow_;
  std::mutex stop_mu_;
  std::shared_ptr<safe::StopSignal> stop_;
};

}  // namespace dodive::monitor
