/*
 * Counts requests per country and blocklist hits per address, feed and host in memory, and writes
 * them to the store at intervals. Record runs per request and only touches the maps; a supervised
 * background loop refreshes the block settings, then takes the counts out and inserts them. In
 * both trackers one mutex guards the counts and a separate shared one the settings, and the two
 * are not held together.
 */
#include "monitor/geo_trackers.h"

#include "log/log.h"
#include "monitor/ban_manager.h"
#include "store/blocklist.h"
#include "store/settings.h"

namespace dodive::monitor {

using namespace std::chrono_literals;

// Requests without a valid address or a known country are not counted. Whether one counts as
// blocked is decided now, by the set loaded last.
void GeoTracker::Record(std::string_view ip) {
  if (!geo_ || !NetAddr::Parse(ip).valid) return;
  std::string cc = geo_->LookupCountry(ip);
  if (cc.empty()) return;
  bool isBlocked;
  {
    std::shared_lock l(blockMu_);
    isBlocked = blocked_.count(cc) > 0;
  }
  std::lock_guard l(mu_);
  Count& c = counts_[cc];
  ++c.req;
  if (isBlocked) ++c.blocked;
}

void GeoTracker::RefreshBlocked() {
  if (!db_) return;
  auto rows = store::ListBlockedCountries(*db_);
  // A failed read keeps the previous set.
  if (!rows) return;
  std::set<std::string, std::less<>> next;
  for (const auto& r : *rows) {
    std::string cc = r.CountryCode;
    for (char& ch : cc)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    next.insert(std::move(cc));
  }
  // The new set is built before locking, and the old one is freed after the lock is released, as
  // next was declared first.
  std::unique_lock l(blockMu_);
  blocked_.swap(next);
}

void GeoTracker::flush() {
  std::vector<store::GeoStatRow> rows;
  {
    std::lock_guard l(mu_);
    if (counts_.empty()) return;
    for (const auto& [cc, c] : counts_) rows.push_back({cc, c.req, c.blocked});
    // The counts are taken out under the lock and the insert runs without it, so Record does not
    // wait for the database. They are not put back if the insert fails.
    counts_.clear();
  }
  if (!db_) return;
  if (auto st = store::InsertGeoStats(*db_, rows); !st)
    log::Warn("geo stats flush: {}", st.error().message);
}

void GeoTracker::flushLoop() {
  // WaitFor returns true on the stop signal; the flush after the loop then writes the last partial
  // interval.
  while (!stop_.WaitFor(60s)) {
    RefreshBlocked();
    flush();
  }
  flush();
}

// The thread uses this object, which must outlive it.
void GeoTracker::Start() {
  safe::GoSupervised("geo-flush", [this] { flushLoop(); });
}

void BlocklistTracker::Record(std::string_view ip, std::string_view host) {
  if (!bl_ || !NetAddr::Parse(ip).valid) return;
  auto feeds = bl_->Lookup(ip);
  if (feeds.empty()) return;
  std::lock_guard l(mu_);
  // An address listed in two feeds adds one hit to each.
  for (const auto& f : feeds) {
    std::string key;
    key.reserve(ip.size() + f.size() + host.size() + 2);
    // NUL separates the three parts so that flush can split the key again.
    key.append(ip).push_back('\0');
    key.append(f).push_back('\0');
    key.append(host);
    if (auto it = counts_.find(key); it != counts_.end())
      ++it->second;
    else if (counts_.size() < kMaxKeys)
      counts_.emplace(std::move(key), 1);
  }
}

void BlocklistTracker::RefreshEnforce() {
  if (!db_) return;
  auto s = store::GetBlocklistSettings(*db_);
  if (!s) return;
  std::unique_lock l(enfMu_);
  enforce_ = s->Enforce;
}

void BlocklistTracker::flush() {
  std::unordered_map<std::string, int64_t> taken;
  {
    std::lock_guard l(mu_);
    if (counts_.empty()) return;
    taken.swap(counts_);
  }
  bool blocked;
  {
    std::shared_lock l(enfMu_);
    // The setting at the time of the flush applies to every hit in the batch, unlike the country
    // counts.
    blocked = enforce_;
  }
  std::vector<store::BlocklistHit> rows;
  rows.reserve(taken.size());
  for (const auto& [k, n] : taken) {
    size_t a = k.find('\0');
    // The host is what follows the second NUL, and may be empty.
    size_t b = k.find('\0', a + 1);
    store::BlocklistHit h;
    h.IP = k.substr(0, a);
    h.FeedID = k.substr(a + 1, b - a - 1);
    h.Host = k.substr(b + 1);
    h.Hits = n;
    h.Blocked = blocked;
    rows.push_back(std::move(h));
  }
  if (!db_) return;
  if (auto st = store::InsertBlocklistHits(*db_, rows); !st)
    log::Warn("blocklist hits flush: {}", st.error().message);
}

void BlocklistTracker::flushLoop() {
  while (!stop_.WaitFor(30s)) {
    RefreshEnforce();
    flush();
  }
  flush();
}

void BlocklistTracker::Start() {
  safe::GoSupervised("blocklist-flush", [this] { flushLoop(); });
}

}  // namespace dodive::monitor
