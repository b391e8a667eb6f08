#include "monitor/ban_manager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "haproxy/acl.h"
#include "haproxy/layout.h"
#include "haproxy/manager.h"
#include "log/log.h"
#include "pki/ipnet.h"
#include "safe/safe.h"
#include "store/bans.h"
#include "textfmt/rfc3339.h"
#include "textfmt/textfmt.h"

namespace dodive::monitor {

using namespace std::chrono_literals;

namespace {

class ManagerEnforcer final : public BanEnforcer {
 public:
  explicit ManagerEnforcer(haproxy::Manager& m) : m_(m) {}
  Status BanIP(std::string_view ip) override { return m_.BanIP(ip); }
  Status UnbanIP(std::string_view ip) override { return m_.UnbanIP(ip); }
  Result<bool> Holds(std::string_view ip) override {
    return m_.ACLHolds(haproxy::CurrentLayout().acl_banned, ip);
  }
  Result<std::vector<std::string>> Entries() override {
    return m_.ACLEntries(haproxy::CurrentLayout().acl_banned);
  }
  Status WriteBanList(const std::vector<std::string>& ips) override {
    return haproxy::WriteBannedIPs(ips);
  }

 private:
  haproxy::Manager& m_;
};

constexpr std::array<uint8_t, 12> kV4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

NetAddr FromV4(const uint8_t* p) {
  NetAddr a;
  a.valid = true;
  a.v4 = true;
  std::memcpy(a.b.data(), p, 4);
  return a;
}

NetAddr FromV6(const uint8_t* p) {
  if (std::memcmp(p, kV4Mapped.data(), kV4Mapped.size()) == 0) return FromV4(p + 12);
  NetAddr a;
  a.valid = true;
  std::memcpy(a.b.data(), p, 16);
  return a;
}

int MaskBits(const sockaddr* mask) {
  if (!mask) return -1;
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(p[i]);
  return bits;
}

// The networks of the host's own interfaces (address with its mask length).
std::vector<NetPrefix> InterfaceNetworks() {
  std::vector<NetPrefix> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    NetPrefix p;
    if (i->ifa_addr->sa_family == AF_INET) {
      p.addr = FromV4(reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      p.addr = FromV6(reinterpret_cast<const uint8_t*>(
          &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr));
    } else {
      continue;
    }
    int bits = MaskBits(i->ifa_netmask);
    int full = p.addr.v4 ? 32 : 128;
    // A mapped address with an IPv6 mask keeps its IPv4 part of the mask.
    if (p.addr.v4 && i->ifa_addr->sa_family == AF_INET6) bits -= 96;
    p.bits = bits < 0 ? full : std::clamp(bits, 0, full);
    out.push_back(p);
  }
  ::freeifaddrs(list);
  return out;
}

// The target with the most bad responses; equal counts go to the name that sorts first.
std::string TopTarget(const std::vector<std::pair<std::string, uint32_t>>& hosts) {
  const std::pair<std::string, uint32_t>* best = nullptr;
  for (const auto& h : hosts) {
    if (!best || h.second > best->second || (h.second == best->second && h.first < best->first))
      best = &h;
  }
  return best ? best->first : std::string();
}

// RFC 3339 in UTC with the fraction of the second (trailing zeros dropped).
std::string RFC3339NanoUTC(clock::TimePoint t) {
  return textfmt::FormatRFC3339Nano(t, true);
}

int64_t UnixSecond(clock::TimePoint t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

int WindowOf(const store::BanSettings& c) {
  return c.WindowSeconds > 0 ? c.WindowSeconds : 1;
}

bool IsBad(int status) {
  return status == 401 || status == 403 || status == 404 || status == 429;
}

// HAProxy's answer to "del acl" for an entry the worker does not hold: the state wanted.
bool NotHeld(const Status& st) {
  return !st && st.error().message.starts_with("Key not found");
}

}  // namespace

std::unique_ptr<BanEnforcer> HAProxyBanEnforcer(haproxy::Manager& mgr) {
  return std::make_unique<ManagerEnforcer>(mgr);
}

NetAddr NetAddr::Parse(std::string_view s) {
  if (s.empty() || s.size() > 64) return {};
  std::string t(s);
  uint8_t buf[16];
  if (t.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, t.c_str(), buf) == 1) return FromV4(buf);
    return {};
  }
  if (auto pct = t.find('%'); pct != std::string::npos) t.resize(pct);
  if (::inet_pton(AF_INET6, t.c_str(), buf) == 1) return FromV6(buf);
  return {};
}

std::optional<NetPrefix> NetPrefix::Parse(std::string_view s) {
  auto slash = s.find('/');
  NetPrefix p;
  if (slash == std::string_view::npos) {
    p.addr = NetAddr::Parse(s);
    if (!p.addr.valid) return std::nullopt;
    p.bits = p.addr.v4 ? 32 : 128;
    return p;
  }
  std::string_view a = s.substr(0, slash), n = s.substr(slash + 1);
  // A zone belongs to the address only, not to a network.
  if (a.find('%') != std::string_view::npos) return std::nullopt;
  p.addr = NetAddr::Parse(a);
  if (!p.addr.valid || n.empty() || n.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  bool mapped = p.addr.v4 && a.find(':') != std::string_view::npos;
  int full = mapped ? 128 : (p.addr.v4 ? 32 : 128);
  if (bits > full) return std::nullopt;
  // ::ffff:10.0.0.0/104 is the IPv4 network 10.0.0.0/8.
  if (mapped) bits = std::max(0, bits - 96);
  p.bits = bits;
  return p;
}

bool NetPrefix::Contains(const NetAddr& a) const {
  if (!a.valid || !addr.valid || a.v4 != addr.v4) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.b.data(), addr.b.data(), static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a.b[full] & mask) == (addr.b[full] & mask);
}

void to_json(nlohmann::json& j, const WatchedIP& w) {
  j = nlohmann::json{{"ip", w.ip},
                     {"count", w.count},
                     {"threshold", w.threshold},
                     {"top_host", w.top_host},
                     {"direct_ip", w.direct_ip},
                     {"first_seen", RFC3339NanoUTC(w.first_seen)},
                     {"last_seen", RFC3339NanoUTC(w.last_seen)}};
}

BanManager::BanManager(store::DB& db, BanEnforcer& enforcer,
                       const std::vector<std::string>& trusted_proxies)
    : db_(db), enforcer_(enforcer), cfg_(store::DefaultBanSettings()) {
  static_allow_.push_back(*NetPrefix::Parse("127.0.0.0/8"));
  static_allow_.push_back(*NetPrefix::Parse("::1/128"));
  for (const auto& p : InterfaceNetworks()) static_allow_.push_back(p);
  for (const auto& t : trusted_proxies) {
    if (auto p = NetPrefix::Parse(textfmt::TrimSpace(t))) static_allow_.push_back(*p);
  }
  RefreshConfig();
}

BanManager::~BanManager() {
  Stop();
}

void BanManager::Start() {
  std::shared_ptr<safe::StopSignal> stop;
  {
    std::lock_guard l(stop_mu_);
    stop_ = std::make_shared<safe::StopSignal>();
    stop = stop_;
  }
  ReapplyBans();
  safe::GoSupervised("ban-sweep", [this, stop] {
    using Steady = std::chrono::steady_clock;
    constexpr std::chrono::seconds kSweep = 30s;
    auto next_sweep = Steady::now() + kSweep;
    auto next_retry = Steady::now();
    std::chrono::seconds backoff = 1s;
    // Wakes every second: what failed is tried again at once and then less and less often
    // (up to every 30 seconds); the sweep itself runs every 30 seconds.
    while (!stop->WaitFor(1s)) {
      if (Steady::now() >= next_sweep) {
        SweepOnce();
        next_sweep = Steady::now() + kSweep;
      }
      if (RetryPending() && Steady::now() >= next_retry) {
        backoff = RetryOnce() ? 1s : std::min<std::chrono::seconds>(backoff * 2, kSweep);
        next_retry = Steady::now() + backoff;
      }
    }
  });
}

void BanManager::Stop() {
  std::lock_guard l(stop_mu_);
  if (stop_) stop_->Fire();
}

void BanManager::RefreshConfig() {
  if (auto s = store::GetBanSettings(db_)) {
    std::unique_lock l(cfg_mu_);
    cfg_ = *s;
  }
  std::vector<NetPrefix> allow = static_allow_;
  if (auto rows = store::ListBanAllowlist(db_)) {
    for (const auto& r : *rows) {
      // Only what the allowlist form takes: a stored row covering every address (an old or
      // restored database) would switch the detector off.
      if (pki::BanAllowlistRefusal(r.CIDR)) continue;
      if (auto p = NetPrefix::Parse(r.CIDR)) allow.push_back(*p);
    }
  }
  std::unique_lock l(allow_mu_);
  allow_ = std::move(allow);
}

store::BanSettings BanManager::Settings() const {
  std::shared_lock l(cfg_mu_);
  return cfg_;
}

bool BanManager::Allowed(const NetAddr& a) const {
  if (!a.valid) return true;
  std::shared_lock l(allow_mu_);
  for (const auto& p : allow_) {
    if (p.Contains(a)) return true;
  }
  return false;
}

size_t BanManager::Watched() const {
  std::lock_guard l(mu_);
  return events_.size();
}

void BanManager::Record(const NetAddr& addr, std::string_view ip, std::string_view target,
                        int status, clock::TimePoint at) {
  if (ip.empty()) return;
  store::BanSettings cfg = Settings();
  if (!cfg.Enabled || Allowed(addr)) return;
  const bool bad = IsBad(status);
  const int w = WindowOf(cfg);
  const int64_t s = UnixSecond(at);

  int64_t b = 0, t = 0;
  std::vector<std::pair<std::string, uint32_t>> hosts;
  clock::TimePoint first_seen;
  {
    std::lock_guard l(mu_);
    auto it = events_.find(ip);
    if (it == events_.end()) {
      if (!bad) return;
      if (events_.size() >= kMaxWindows) {
        // A full map is scanned only when a window can have gone idle: none can while the
        // oldest lastSeen of the last scan is inside the window (lastSeen only grows, and
        // windows added since are newer).
        auto cutoff = at - std::chrono::seconds(w);
        if (full_oldest_ >= cutoff) return;
        std::erase_if(events_, [&](const auto& e) { return e.second.lastSeen < cutoff; });
        if (events_.size() >= kMaxWindows) {
          full_oldest_ = at;
          for (const auto& e : events_) full_oldest_ = std::min(full_oldest_, e.second.lastSeen);
          return;
        }
      }
      Window fresh;
      fresh.slots.assign(static_cast<size_t>(w), Slot{});
      fresh.firstSeen = at;
      it = events_.emplace(std::string(ip), std::move(fresh)).first;
    }
    Window& win = it->second;
    if (win.slots.size() != static_cast<size_t>(w))
      win.slots.assign(static_cast<size_t>(w), Slot{});
    win.lastSeen = at;
    if (bad) {
      auto h = std::find_if(win.hosts.begin(), win.hosts.end(),
                            [&](const auto& e) { return e.first == target; });
      if (h != win.hosts.end()) {
        ++h->second;
      } else if (win.hosts.size() < kMaxTargets) {
        win.hosts.emplace_back(std::string(target), 1);
      }
    }
    Slot& slot = win.slots[static_cast<size_t>(((s % w) + w) % w)];
    if (slot.sec != s) slot = Slot{s, 0, 0};
    ++slot.total;
    if (bad) ++slot.count;
    for (const auto& sl : win.slots) {
      if (sl.sec > s - w) {
        b += sl.count;
        t += sl.total;
      }
    }
    if (b < cfg.Threshold) return;
    if (cfg.MinRatioPercent > 0 && b * 100 < int64_t{cfg.MinRatioPercent} * t) return;
    hosts = win.hosts;
    first_seen = win.firstSeen;
  }
  ban(ip, cfg, b, t, std::move(hosts), first_seen, at);
}

void BanManager::ban(std::string_view ip, const store::BanSettings& cfg, int64_t bad, int64_t total,
                     std::vector<std::pair<std::string, uint32_t>> hosts,
                     clock::TimePoint first_seen, clock::TimePoint at) {
  // A row that could not reach HAProxy is never made.
  if (!pki::IsBanAddress(ip)) {
    dropWindow(ip);
    return;
  }
  int64_t ratio = total < 1 ? 0 : bad * 100 / total;
  auto duration = std::chrono::minutes(cfg.DurationMinutes);
  std::string reason =
      fmt::format("Auto-Ban: {} von {} Anfragen fehlerhaft ({}%)", bad, total, ratio);
  std::string top = TopTarget(hosts);
  int64_t reaction = std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::milliseconds>(at - first_seen).count());
  nlohmann::json breakdown = nlohmann::json::object();
  for (const auto& [name, n] : hosts) breakdown[name] = n;
  store::BanEvent e;
  e.IP = std::string(ip);
  e.Source = "auto";
  e.Reason = reason;
  e.BadCount = bad;
  e.Threshold = cfg.Threshold;
  e.WindowSeconds = cfg.WindowSeconds;
  e.ReactionMS = reaction;
  e.TopHost = top;
  e.DirectIP = top.empty();
  e.HostBreakdown = breakdown.dump();
  bool banned_already = false;
  {
    std::lock_guard list(list_mu_);
    // A banned client keeps getting 403 from the deny rule, which would ban it again and again:
    // an address with an active ban only loses its window. Asked under the lock that makes
    // the ban, so that a manual ban made meanwhile (a permanent one) stays as it is.
    auto active = store::HasActiveBan(db_, ip);
    if (!active) {
      log::Warn("auto-ban: persist {}: {}", ip, active.error().message);
      return;
    }
    banned_already = *active;
    if (!banned_already) {
      // The file first: a ban HAProxy would lose at its next start is not made.
      if (auto w = writeList(ip); !w) {
        log::Warn("auto-ban: persist {}: {}", ip, w.error().message);
        return;
      }
      // The ban and the event that explains it are stored together or not at all.
      auto unit = db_.Unit();
      Status st = unit ? store::AddBan(db_, ip, reason, "auto", at + duration)
                       : Status(std::unexpected(unit.error()));
      if (st) st = store::AddBanEvent(db_, e);
      if (st) st = unit->Commit();
      if (!st) {
        log::Warn("auto-ban: persist {}: {}", ip, st.error().message);
        if (auto w = writeList(); !w) log::Warn("auto-ban: ban list: {}", w.error().message);
        return;
      }
    }
  }
  if (banned_already) {
    dropWindow(ip);
    return;
  }
  if (auto rt = settle(ip); !rt) log::Warn("auto-ban: runtime ban {}: {}", ip, rt.error().message);
  dropWindow(ip);
  log::Printf("auto-ban: {} banned for {} ({}/{} bad = {}% ≥ {}% / {}s, Ziel={} reaktion={})", ip,
              textfmt::FormatDuration(duration), bad, total, ratio, cfg.MinRatioPercent,
              cfg.WindowSeconds, textfmt::Quote(top),
              textfmt::FormatDuration(std::chrono::milliseconds(reaction)));
}

void BanManager::dropWindow(std::string_view ip) {
  std::lock_guard l(mu_);
  if (auto it = events_.find(ip); it != events_.end()) events_.erase(it);
}

std::vector<WatchedIP> BanManager::Snapshot() const {
  store::BanSettings cfg = Settings();
  const int w = WindowOf(cfg);
  const int64_t cutoff = UnixSecond(clock::Now()) - w;
  std::vector<WatchedIP> out;
  {
    std::lock_guard l(mu_);
    for (const auto& [ip, win] : events_) {
      int64_t b = 0;
      for (const auto& sl : win.slots) {
        if (sl.sec > cutoff) b += sl.count;
      }
      if (b == 0) continue;
      WatchedIP x;
      x.ip = ip;
      x.count = b;
      x.threshold = cfg.Threshold;
      x.top_host = TopTarget(win.hosts);
      x.direct_ip = x.top_host.empty();
      x.first_seen = win.firstSeen;
      x.last_seen = win.lastSeen;
      out.push_back(std::move(x));
    }
  }
  std::sort(out.begin(), out.end(), [](const WatchedIP& a, const WatchedIP& b) {
    return a.count != b.count ? a.count > b.count : a.ip < b.ip;
  });
  return out;
}

Status BanManager::writeList(std::string_view add, std::string_view drop) {
  auto bans = store::ListActiveBans(db_);
  if (!bans) {
    file_dirty_ = true;
    return Errf("list active bans: {}", bans.error().message);
  }
  std::vector<std::string> ips;
  ips.reserve(bans->size() + 1);
  for (const auto& b : *bans) {
    // The file takes what the ban form takes: one row that is no address (an old or restored
    // database) would make HAProxy refuse every configuration.
    if (b.IP != drop && pki::IsBanAddress(b.IP)) ips.push_back(b.IP);
  }
  if (!add.empty() && pki::IsBanAddress(add)) ips.emplace_back(add);
  // In text order: the same bans always give the same file, which is then left as it is.
  std::sort(ips.begin(), ips.end());
  ips.erase(std::unique(ips.begin(), ips.end()), ips.end());
  auto st = enforcer_.WriteBanList(ips);
  file_dirty_ = !st;
  ++file_writes_;
  return st;
}

Status BanManager::settle(std::string_view ip) {
  if (!pki::IsBanAddress(ip)) return Ok();  // never sent to HAProxy
  std::lock_guard rt(rt_mu_);
  Status st = [&]() -> Status {
    auto want = store::HasActiveBan(db_, ip);
    if (!want) return std::unexpected(want.error());
    auto held = enforcer_.Holds(ip);
    if (!held) return std::unexpected(held.error());
    if (*want == *held) return Ok();
    if (*want) return enforcer_.BanIP(ip);
    auto del = enforcer_.UnbanIP(ip);
    return NotHeld(del) ? Ok() : del;
  }();
  if (!st) resync_ = true;
  return st;
}

Status BanManager::ensureEntry(std::string_view ip) {
  std::lock_guard rt(rt_mu_);
  auto held = enforcer_.Holds(ip);
  Status st = !held ? Status(std::unexpected(held.error())) : *held ? Ok() : enforcer_.BanIP(ip);
  if (!st) resync_ = true;
  return st;
}

Status BanManager::reconcile(bool name_skipped) {
  std::lock_guard rt(rt_mu_);
  resync_ = false;
  Status first = Ok();
  auto failed = [&](Error e) {
    resync_ = true;
    if (first) first = std::unexpected(std::move(e));
  };
  auto bans = store::ListActiveBans(db_);
  if (!bans) {
    failed(Error(fmt::format("list active bans: {}", bans.error().message)));
    return first;
  }
  auto entries = enforcer_.Entries();
  if (!entries) {
    failed(Error(fmt::format("show acl: {}", entries.error().message)));
    return first;
  }
  std::set<std::string_view> wanted;
  for (const auto& b : *bans) {
    // A row no ban form would have stored (an old or restored database) is never sent.
    if (!pki::IsBanAddress(b.IP)) {
      if (name_skipped)
        log::Warn("ban reapply: gespeicherte Sperre {} ist keine IP-Adresse — übergangen",
                  textfmt::QuoteStart(b.IP));
      continue;
    }
    wanted.insert(b.IP);
  }
  std::map<std::string_view, int> held;
  for (const auto& e : *entries) ++held[e];
  // What the worker holds beyond the rows leaves it; an entry held twice goes too (every copy
  // at once) and is put back once below.
  for (auto& [ip, n] : held) {
    if (n == 1 && wanted.contains(ip)) continue;
    if (!pki::IsBanAddress(ip)) continue;  // nothing this system writes
    if (auto st = enforcer_.UnbanIP(ip); !st && !NotHeld(st)) {
      failed(Error(fmt::format("runtime del {}: {}", ip, st.error().message)));
      continue;
    }
    n = 0;
  }
  int added = 0;
  for (std::string_view ip : wanted) {
    if (auto it = held.find(ip); it != held.end() && it->second > 0) continue;
    if (auto st = enforcer_.BanIP(ip); !st) {
      failed(Error(fmt::format("{}: {}", ip, st.error().message)));
      continue;
    }
    ++added;
  }
  if (added > 0) log::Printf("ban reapply: re-applied {} active ban(s) into runtime ACL", added);
  return first;
}

Status BanManager::ManualBan(std::string_view ip, std::string_view reason,
                             std::optional<clock::TimePoint> until) {
  if (!pki::IsBanAddress(ip)) return Errf("invalid acl value {}", textfmt::Quote(ip));
  uint64_t written = 0;
  {
    std::lock_guard list(list_mu_);
    DODIVE_TRY(writeList(ip));
    written = file_writes_;
  }
  if (auto st = ensureEntry(ip); !st) {
    std::lock_guard list(list_mu_);
    if (auto w = writeList(); !w) log::Warn("ban undo: {}: {}", ip, w.error().message);
    return st;
  }
  Status stored;
  {
    std::lock_guard list(list_mu_);
    stored = store::AddBan(db_, ip, reason, "manual", until);
    // The file as the rows now are, when another change wrote it meanwhile or this row is
    // not stored.
    if (!stored || file_writes_ != written) {
      if (auto w = writeList(); !w) log::Warn("ban: ban list: {}", w.error().message);
    }
  }
  // The runtime entry as the row now is (an unban made meanwhile, or no row stored).
  if (auto st = settle(ip); !st) log::Warn("ban: runtime {}: {}", ip, st.error().message);
  if (!stored) return stored;
  dropWindow(ip);
  return {};
}

Status BanManager::Unban(std::string_view ip) {
  {
    std::lock_guard list(list_mu_);
    DODIVE_TRY(writeList({}, ip));
    if (auto st = store::RemoveBan(db_, ip); !st) {
      if (auto w = writeList(); !w) log::Warn("unban undo: {}: {}", ip, w.error().message);
      return st;
    }
  }
  // A worker that lacks the entry already is what an unban wants (no "Key not found" in the
  // log); a failure is tried again until the worker holds what the rows say.
  if (auto st = settle(ip); !st) log::Warn("unban: runtime del {}: {}", ip, st.error().message);
  return {};
}

void BanManager::ReapplyBans() {
  {
    std::lock_guard list(list_mu_);
    if (auto w = writeList(); !w) log::Warn("ban reapply: {}", w.error().message);
  }
  if (auto st = reconcile(true); !st) log::Warn("ban reapply: {}", st.error().message);
}

bool BanManager::RetryOnce() {
  if (file_dirty_) {
    std::lock_guard list(list_mu_);
    if (auto w = writeList(); !w) log::Warn("ban list: {}", w.error().message);
  }
  if (resync_) {
    if (auto st = reconcile(); !st) log::Warn("ban reapply: {}", st.error().message);
  }
  return !RetryPending();
}

void BanManager::SweepOnce() {
  RefreshConfig();
  std::vector<std::string> gone;
  bool pruned = false;
  {
    std::lock_guard list(list_mu_);
    if (auto expired = store::PruneExpiredBans(db_); !expired) {
      log::Warn("ban sweeper: prune expired: {}", expired.error().message);
    } else {
      pruned = true;
      gone = std::move(*expired);
      // A failed write is retried (also when no further ban expires to bring it about).
      if (!gone.empty()) {
        if (auto w = writeList(); !w) log::Warn("ban sweeper: ban list: {}", w.error().message);
      }
    }
  }
  for (const auto& ip : gone) {
    if (auto st = settle(ip); !st)
      log::Warn("ban sweeper: runtime unban {}: {}", ip, st.error().message);
  }
  if (pruned) {
    if (auto st = store::PruneBanEvents(db_, kHistoryKeep); !st)
      log::Warn("ban sweeper: prune event log: {}", st.error().message);
  }
  // At least every sweep the serving worker holds what the rows say, also a worker that a
  // reload made elsewhere started where no master CLI tells of it (the look finds it) or
  // one whose entries were changed by hand. A failure already pending is said by the retry.
  const bool pending = resync_;
  if (auto st = reconcile(); !st && !pending) log::Warn("ban sweeper: {}", st.error().message);
  const int w = WindowOf(Settings());
  auto cutoff = clock::Now() - std::chrono::seconds(w);
  std::lock_guard l(mu_);
  std::erase_if(events_, [&](const auto& e) { return e.second.lastSeen < cutoff; });
}

}  // namespace dodive::monitor
