/*
 * Runs two periodic loops that keep downloaded country and blocklist data fresh and prune old
 * statistics. Each loop does its start-up work, then sleeps in WaitNext until its refresh or prune
 * timer is due, and ends when the stop signal fires. Downloads get a context tied to the same
 * signal with a time limit for each import or feed. Failures are logged and the loop goes on, so
 * the next attempt comes with a later round.
 */
#include "cmd/dodive/maintenance.h"

#include <algorithm>

#include "blocklist/blocklist.h"
#include "clock/clock.h"
#include "geoip/geoip.h"
#include "geoip/import.h"
#include "geoip/refresh_status.h"
#include "haproxy/acl.h"
#include "log/log.h"
#include "safe/safe.h"
#include "store/blocklist.h"
#include "store/settings.h"

namespace dodive::app {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The task's context: no deadline of its own, cancelled by the stop signal.
download::Context StopContext(const safe::StopSignal& stop) {
  // The context only points at the stop signal, which must therefore outlive it; Run holds both
  // for its whole duration.
  download::Context c;
  c.stop = &stop;
  return c;
}

// Waits for the earlier of two periodic timers; returns which one fired (0 or 1), or -1 when
// the stop signal fired.
int WaitNext(const safe::StopSignal& stop, Steady::time_point& a, Steady::duration pa,
             Steady::time_point& b, Steady::duration pb) {
  // Both timers are advanced in place. A result of 2 means nothing was due, and the caller simply
  // waits again.
  auto next = std::min(a, b);
  // The cast drops fractions of a millisecond, so the wait may end just before the timer is due.
  // An overdue timer gives a negative value, raised to 0 below.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Steady::now());
  if (stop.WaitFor(std::max(left, 0ms))) return -1;
  auto now = Steady::now();
  // Missed periods collapse into one run: an hourly timer found 2.5 hours late moves on three
  // hours but fires once. If both are due, a goes first and b stays overdue, so the next call
  // returns 1 without sleeping.
  if (now >= a) {
    while (a <= now) a += pa;
    return 0;
  }
  if (now >= b) {
    while (b <= now) b += pb;
    return 1;
  }
  return 2;  // woke early: nothing due yet
}

}  // namespace

int GeoMaintenance::IntervalDays() const {
  auto g = store::GetGeoSettings(db_);
  if (!g || g->RefreshDays < 1) return 30;
  return g->RefreshDays;
}

void GeoMaintenance::Refresh(const download::Context& task) {
  // Claims the import; an empty result means another one is running. Once claimed, each path below
  // reports Failed or Succeeded.
  auto run = status_.Begin();
  if (!run) return;
  auto n = geoip::RefreshFromRIRs(geo_, task.Sub(10min), dataDir_);
  if (!n) {
    log::Warn("geo: RIR refresh: {}", n.error().message);
    run->Failed(n.error().message);
    return;
  }
  (void)store::SetGeoDataUpdatedAt(db_, clock::Now());
  run->Succeeded();
  // A failed apply is only logged: the import already counts as succeeded and its time is stored.
  if (apply_) {
    if (auto st = apply_(); !st) log::Warn("geo: apply after refresh: {}", st.error().message);
  }
  log::Printf("geo: RIR refresh done — {} allocations", *n);
}

void GeoMaintenance::Run(const safe::StopSignal& stop) {
  auto ctx = StopContext(stop);
  if (geo_.Count() == 0) Refresh(ctx);
  // Read once, so a changed setting takes effect when the task next starts. The interval counts
  // from here, not from the stored time of the last import.
  Steady::duration importEvery = std::chrono::hours(24) * IntervalDays();
  Steady::duration pruneEvery = 6h;
  auto nextImport = Steady::now() + importEvery;
  auto nextPrune = Steady::now() + pruneEvery;
  while (true) {
    int which = WaitNext(stop, nextImport, importEvery, nextPrune, pruneEvery);
    if (which < 0) return;
    if (which == 0) Refresh(ctx);
    if (which == 1) {
      if (auto st = store::PruneGeoStats(db_, std::chrono::hours(24 * 95)); !st)
        log::Warn("geo: prune stats: {}", st.error().message);
    }
  }
}

void BlocklistMaintenance::RefreshPass(const download::Context& task) {
  auto settings = store::GetBlocklistSettings(db_);
  // Unreadable settings count as enforcement off, with a 24-hour maximum age.
  bool enforce = settings && settings->Enforce;
  int hours = settings ? settings->RefreshHours : 24;
  clock::Duration maxAge = std::chrono::hours(hours > 0 ? hours : 24);
  auto ids = store::EnabledFeedIDs(db_);
  bool changed = false;
  for (const auto& id : ids ? *ids : std::vector<std::string>{}) {
    const blocklist::Feed* feed = blocklist::FindFeed(id);
    if (!feed) continue;
    // A feed is skipped only if it is loaded, has an update time and is younger than maxAge. At 24
    // hours, one updated 23.5 hours ago is left alone and fetched by the next hourly pass.
    auto stat = feeds_.Stats(id);
    if (feeds_.Loaded(id) && stat.updated != clock::TimePoint{} &&
        clock::Now() - stat.updated < maxAge)
      continue;
    auto n = feeds_.RefreshFeed(task.Sub(5min), dataDir_, *feed);
    if (!n) {
      (void)store::UpdateBlocklistSourceMeta(db_, id, 0, {}, n.error().message);
      log::Warn("blocklist: refresh {}: {}", id, n.error().message);
      continue;
    }
    (void)store::UpdateBlocklistSourceMeta(db_, id, static_cast<int64_t>(*n), clock::Now(), "");
    log::Printf("blocklist: {} aktualisiert — {} Einträge", id, *n);
    changed = true;
  }
  if (!changed) return;
  // Read again because the downloads may have taken minutes, during which feeds can be switched on
  // or off.
  auto again = store::EnabledFeedIDs(db_);
  auto cidrs = feeds_.CombinedCIDRs(again ? *again : std::vector<std::string>{});
  // The file has to be written before the reload that reads it; if writing fails, no reload
  // follows.
  if (auto st = haproxy::WriteBlocklistCIDRs(cidrs); !st) {
    log::Warn("blocklist: write ACL: {}", st.error().message);
    return;
  }
  if (enforce && reload_) {
    if (auto st = reload_(); !st)
      log::Warn("blocklist: reload after refresh: {}", st.error().message);
  }
}

void BlocklistMaintenance::Run(const safe::StopSignal& stop) {
  auto ctx = StopContext(stop);
  RefreshPass(ctx);
  Steady::duration passEvery = 1h, pruneEvery = 6h;
  auto nextPass = Steady::now() + passEvery;
  auto nextPrune = Steady::now() + pruneEvery;
  while (true) {
    int which = WaitNext(stop, nextPass, passEvery, nextPrune, pruneEvery);
    if (which < 0) return;
    if (which == 0) RefreshPass(ctx);
    if (which == 1) {
      if (auto st = store::PruneBlocklistHits(db_, std::chrono::hours(24 * 30)); !st)
        log::Warn("blocklist: prune hits: {}", st.error().message);
    }
  }
}

}  // namespace dodive::app
