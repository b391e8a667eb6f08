// Blocklists: which catalogue feeds are in use and whether HAProxy enforces them, the hits the
// traffic tracker recorded, and the ACL files of the blocklist and the allowlist.
#include <nlohmann/json.hpp>

#include "api/apply.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/security/security.h"
#include "blocklist/blocklist.h"
#include "download/download.h"
#include "haproxy/acl.h"
#include "haproxy/switches.h"
#include "log/log.h"
#include "safe/safe.h"
#include "store/blocklist.h"
#include "store/db.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

// A time point still at its default value means the time was never set. It becomes an empty text
// instead of a formatted date.
std::string RFC3339OrEmpty(clock::TimePoint t) {
  return t == clock::TimePoint{} ? "" : textfmt::FormatRFC3339(t);
}

// Three layers build each entry: the catalogue decides which feeds appear and in what order, the
// stored row overwrites the defaults, and the list held in memory overwrites the row. A stored row
// whose feed is not in the catalogue is therefore not shown.
nlohmann::json BlocklistPayload(Server& s) {
  auto st = store::GetBlocklistSettings(*s.db);
  store::BlocklistSettings b = st ? *st : store::BlocklistSettings{};
  auto rows = store::ListBlocklistSources(*s.db);
  auto sources = nlohmann::json::array();
  for (const auto& f : blocklist::Catalogue()) {
    // These defaults stand for a feed that has no stored row yet, so the page gets the same fields
    // for each feed.
    nlohmann::json v = {{"id", f.ID},
                        {"name", f.Name},
                        {"category", f.Category},
                        {"description", f.Description},
                        {"enabled", false},
                        {"entry_count", 0},
                        {"last_error", ""},
                        {"updated_at", ""},
                        {"loaded", false}};
    // A failed read of the rows does not fail the answer; the feeds then show the defaults and
    // what memory holds.
    if (rows) {
      if (auto it = rows->find(f.ID); it != rows->end()) {
        v["enabled"] = it->second.Enabled;
        v["entry_count"] = it->second.EntryCount;
        v["last_error"] = it->second.LastError;
        v["updated_at"] = RFC3339OrEmpty(it->second.UpdatedAt);
      }
    }
    // This must come after the row, because the numbers in memory win. With 0 in the row and 1200
    // networks loaded, entry_count is 1200, while last_error still comes from the row.
    if (s.blocklists && s.blocklists->Loaded(f.ID)) {
      auto stat = s.blocklists->Stats(f.ID);
      v["loaded"] = true;
      v["entry_count"] = stat.count;
      // Without a time in memory the stored one stays.
      if (stat.updated != clock::TimePoint{}) v["updated_at"] = RFC3339OrEmpty(stat.updated);
    }
    sources.push_back(std::move(v));
  }
  return {
      {"enforce", b.Enforce}, {"refresh_hours", b.RefreshHours}, {"sources", std::move(sources)}};
}

// The download of one feed in the background, independent of the request; shutdown cancels it
// and waits for it.
void FetchFeedAsync(Server& s, const blocklist::Feed& feed) {
  if (!s.blocklists) return;
  // The feed is captured by value because the task outlives the request. The server is captured by
  // reference, which holds because shutdown waits for the task.
  auto started = s.SpawnTask("blocklist-fetch", [&s, feed] {
    // The download ends after five minutes or when the server's stop signal fires, whichever comes
    // first.
    auto ctx = download::Context::WithTimeout(std::chrono::minutes(5), &s.stopCh);
    auto n = s.blocklists->RefreshFeed(ctx, dataDir(s), feed);
    if (!n) {
      if (s.stopCh.Fired()) return;  // cancelled by the shutdown: no error of the feed
      log::Warn("blocklist: fetch {}: {}", feed.ID, n.error().message);
      (void)store::UpdateBlocklistSourceMeta(*s.db, feed.ID, 0, {}, n.error().message);
      return;
    }
    (void)store::UpdateBlocklistSourceMeta(*s.db, feed.ID, static_cast<int64_t>(*n), clock::Now(),
                                           "");
    // The download's result is already recorded at this point, so stopping here skips no more than
    // the HAProxy step.
    if (s.stopCh.Fired()) return;  // the next start applies it
    // A failed apply goes to the log alone. The feed's own error stays empty, since its download
    // worked.
    if (auto st = applyBlocklistState(s); !st)
      log::Warn("blocklist: apply after fetch {}: {}", feed.ID, st.error().message);
    log::Printf("blocklist: {} aktualisiert — {} Einträge", feed.ID, *n);
  });
  // Not started: the feed shows why, as after a failed download.
  if (!started) {
    log::Warn("blocklist: fetch {}: {}", feed.ID, started.error().message);
    (void)store::UpdateBlocklistSourceMeta(*s.db, feed.ID, 0, {}, started.error().message);
  }
}

}  // namespace

// Writes the file of blocked networks from the enabled feeds, then the allowlist file. It changes
// neither the enforcement flag nor the running HAProxy; applyBlocklistState does that afterwards.
Status rebuildBlocklistACL(Server& s) {
  std::vector<std::string> cidrs;
  if (s.blocklists) {
    auto ids = store::EnabledFeedIDs(*s.db);
    // Returning before the write keeps the previous file when the enabled feeds can't be read.
    // Going on with an empty list would unblock everything.
    if (!ids) return std::unexpected(ids.error());
    cidrs = s.blocklists->CombinedCIDRs(*ids);
  }
  DODIVE_TRY(haproxy::WriteBlocklistCIDRs(cidrs));
  return rebuildWhitelistACL(*s.db);
}

// Brings the ACL files, the enforcement flag and HAProxy in line with the store. Callers must save
// their change first, because the wanted state is read from the database and not passed in.
Status applyBlocklistState(Server& s) {
  // One lock serves all callers, since background downloads and requests can arrive together. It
  // is not recursive, so nothing called from here, the refresh hook included, may call this
  // function again.
  static std::mutex mu;
  std::lock_guard l(mu);
  // The files come first, so that the sync or reload below picks up the new networks.
  DODIVE_TRY(rebuildBlocklistACL(s));
  if (s.blocklistRefreshEnforce) s.blocklistRefreshEnforce();
  auto b = store::GetBlocklistSettings(*s.db);
  bool want = b && b->Enforce;
  // The old flag must be read before it is overwritten, or the comparison below would never see a
  // change.
  bool was = haproxy::BlocklistEnforced();
  haproxy::SetBlocklistEnforce(want);
  // A changed switch needs a full sync. If it stays on, a reload is enough to make HAProxy read
  // the new file; if it stays off, the files are written and HAProxy is left alone.
  if (was != want) return s.syncHAProxy();
  if (want) {
    if (!s.haproxy) return Err("kein HAProxy-Manager verfügbar");
    return s.haproxy->Reload();
  }
  return Ok();
}

void handleBlocklistPage(Server& s, Request& r, Response& w) {
  auto me = userFromCtx(r);
  auto st = store::GetBlocklistSettings(*s.db);
  bool enforce = st && st->Enforce;
  render(s, r, w, "blocklists.html",
         {{"NavPage", "blocklists"},
          {"Title", "Blocklists – " + s.appName},
          {"User", me ? UserData(*me) : nlohmann::json(nullptr)},
          {"Enforce", enforce},
          {"Switch",
           {{"On", enforce}, {"Endpoint", "/api/blocklists/enforce"}, {"Label", "Blocklists"}}},
          {"InfoTitle", "So funktionieren Blocklists"}});
}

void handleBlocklistSettings(Server& s, Request&, Response& w) {
  writeJSON(w, BlocklistPayload(s));
}

// Stores the switch of one feed and starts what follows from it. The answer does not wait for a
// download, so a feed just switched on can still show its former count.
void handleBlocklistToggleSource(Server& s, Request& r, Response& w) {
  std::string id = r.FormValue("feed_id");
  const blocklist::Feed* feed = blocklist::FindFeed(id);
  if (!feed) return w.Error(400, "unbekannte Liste");
  bool on = switchOn(r.FormValue("enabled"));
  // Saved before the fetch or the apply, because both end in a rebuild that asks the store which
  // feeds are enabled.
  if (auto st = store::SetBlocklistSourceEnabled(*s.db, feed->ID, on); !st)
    return w.Error(500, st.error().message);
  if (on) {
    FetchFeedAsync(s, *feed);
  } else {
    // Unloading frees the list in memory and needs no download, so the apply can run within the
    // request. If it fails, the feed still stays disabled in the store.
    if (s.blocklists) s.blocklists->Unload(feed->ID);
    if (auto st = applyBlocklistState(s); !st)
      log::Warn("blocklist: apply after disable {}: {}", feed->ID, st.error().message);
  }
  auditDetail(r, "Blocklist {}: {}", on ? "aktiviert" : "deaktiviert", feed->Name);
  writeJSON(w, BlocklistPayload(s));
}

void handleBlocklistEnforce(Server& s, Request& r, Response& w) {
  bool on = switchOn(r.FormValue("enabled"));
  if (auto st = store::SetBlocklistEnforce(*s.db, on); !st) return w.Error(500, st.error().message);
  if (auto st = applyBlocklistState(s); !st)
    log::Warn("blocklist: apply after enforce toggle: {}", st.error().message);
  auditDetail(r, "Blocklist-Enforcement {}", on ? "aktiviert" : "deaktiviert");
  nlohmann::json out = BlocklistPayload(s);
  out["enabled"] = on;  // what the page's layer switch reads
  writeJSON(w, out);
}

void handleBlocklistRefresh(Server& s, Request& r, Response& w) {
  auto ids = store::EnabledFeedIDs(*s.db);
  // A failed read counts as no enabled feeds, and the answer then reports 0 started.
  std::vector<std::string> list = ids ? *ids : std::vector<std::string>{};
  for (const auto& id : list) {
    // Each feed gets its own task and applies its own result, so three feeds can lead to three
    // applies, which the lock in applyBlocklistState runs one after another.
    if (const auto* f = blocklist::FindFeed(id)) FetchFeedAsync(s, *f);
  }
  auditDetail(r, "Blocklists aktualisieren angestoßen ({})", list.size());
  writeJSON(w, {{"ok", true}, {"started", list.size()}});
}

void handleMonitoringBlocklist(Server& s, Request&, Response& w) {
  auto hits = store::RecentBlocklistHits(*s.db, 200);
  if (!hits) return w.Error(500, hits.error().message);
  auto out = nlohmann::json::array();
  for (const auto& h : *hits) {
    // A recorded hit can name a feed that the catalogue does not know; its ID then serves as the
    // name.
    const auto* f = blocklist::FindFeed(h.FeedID);
    out.push_back({{"ip", h.IP},
                   {"feed_id", h.FeedID},
                   {"feed_name", f ? f->Name : h.FeedID},
                   {"host", h.Host},
                   {"hits", h.Hits},
                   {"blocked", h.Blocked},
                   {"recorded_at", textfmt::FormatRFC3339(h.RecordedAt)}});
  }
  writeJSON(w, {{"hits", std::move(out)}});
}

}  // namespace dodive::api
