/*
 * Stores the state of the blocklist feeds, the hits against them, the blocked countries and the
 * request counts per country. A feed row has two independent writers: SetBlocklistSourceEnabled
 * changes the switch, UpdateBlocklistSourceMeta the result of a fetch, and on an existing row
 * neither touches the other's columns. Hits and country counts arrive in batches, each written in
 * one transaction, and are later pruned by age. Country codes are upper-cased on the way in, so
 * that lookups and grouping meet a single spelling.
 */
#include "store/blocklist.h"

#include <nlohmann/json.hpp>

#include "store/detail/records.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

namespace {}  // namespace

void to_json(nlohmann::json& j, const BlocklistHit& h) {
  j = nlohmann::json{{"ip", h.IP},           {"feed_id", h.FeedID},
                     {"host", h.Host},       {"hits", h.Hits},
                     {"blocked", h.Blocked}, {"recorded_at", detail::JsonTime(h.RecordedAt)}};
}

void to_json(nlohmann::json& j, const BlockedCountry& c) {
  j = nlohmann::json{{"country_code", c.CountryCode},
                     {"note", c.Note},
                     {"created_at", detail::JsonTime(c.CreatedAt)}};
}

void to_json(nlohmann::json& j, const CountryCount& c) {
  j = nlohmann::json{
      {"country_code", c.CountryCode}, {"requests", c.Requests}, {"blocked", c.Blocked}};
}

// Keyed by feed id. A feed known only through SetBlocklistSourceEnabled shows the column defaults
// until its first fetch result is stored.
Result<std::map<std::string, BlocklistSource>> ListBlocklistSources(DB& db) {
  auto rows = db.Query(
      "SELECT feed_id, enabled, entry_count, updated_at, last_error FROM blocklist_sources");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, BlocklistSource> out;
  for (const auto& r : *rows) {
    BlocklistSource s;
    s.FeedID = r.Text(0);
    s.Enabled = r.Bool(1);
    s.EntryCount = r.Int(2);
    s.UpdatedAt = detail::TimeAt(r, 3);
    s.LastError = r.Text(4);
    out[s.FeedID] = std::move(s);
  }
  return out;
}

// The query sets no order, so callers must not rely on one.
Result<std::vector<std::string>> EnabledFeedIDs(DB& db) {
  return detail::QueryList<std::string>(db,
                                        "SELECT feed_id FROM blocklist_sources WHERE enabled = 1",
                                        {}, [](const Row& r) { return r.Text(0); });
}

// Inserts the row if the feed has none yet, so a feed can be switched before its first fetch.
Status SetBlocklistSourceEnabled(DB& db, std::string_view feed_id, bool on) {
  return detail::ExecStatus(
      db.Exec("INSERT INTO blocklist_sources (feed_id, enabled) VALUES (?, ?) "
              "ON CONFLICT(feed_id) DO UPDATE SET enabled=excluded.enabled",
              {feed_id, on}));
}

// The 1 for enabled applies to a new row only; the conflict branch leaves the column out, so a
// fetch result does not switch a disabled feed back on.
Status UpdateBlocklistSourceMeta(DB& db, std::string_view feed_id, int64_t entry_count,
                                 clock::TimePoint fetched_at, std::string_view error_text) {
  std::optional<clock::TimePoint> at;
  // A default time point means there is no new fetch time: it is bound as absent, and COALESCE
  // keeps the stored updated_at. entry_count has no such fallback, so a caller reporting a failure
  // must pass the count that should remain. With a default time, 500 entries and "timeout", the
  // old time stays while 500 and "timeout" are written.
  if (fetched_at != clock::TimePoint{}) at = fetched_at;
  std::optional<std::string> err;
  // An empty text is stored as NULL, which clears the error of an earlier attempt.
  if (!error_text.empty()) err = std::string(error_text);
  return detail::ExecStatus(db.Exec(
      "INSERT INTO blocklist_sources (feed_id, enabled, entry_count, updated_at, last_error) "
      "VALUES (?, 1, ?, ?, ?) "
      "ON CONFLICT(feed_id) DO UPDATE SET entry_count=excluded.entry_count, "
      "updated_at=COALESCE(excluded.updated_at, blocklist_sources.updated_at), "
      "last_error=excluded.last_error",
      {feed_id, entry_count, at, err}));
}

Status InsertBlocklistHits(DB& db, const std::vector<BlocklistHit>& hits) {
  // An empty batch counts as success and opens no transaction.
  if (hits.empty()) return {};
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  for (const auto& h : hits) {
    auto r = tx->Exec(
        "INSERT INTO blocklist_hits (ip, feed_id, host, hits, blocked) VALUES (?, ?, ?, ?, ?)",
        {h.IP, h.FeedID, h.Host, h.Hits, h.Blocked});
    // Leaving before Commit keeps the batch whole: one failing row means none of the hits is
    // committed.
    if (!r) return std::unexpected(r.error());
  }
  return tx->Commit();
}

// A limit outside 1 to 1000 becomes 200 and is not cut to the nearest bound, so 5000 gives 200 as
// well. The id orders hits that share a recorded_at, as those of one batch may.
Result<std::vector<BlocklistHit>> RecentBlocklistHits(DB& db, int limit) {
  return detail::QueryList<BlocklistHit>(
      db,
      "SELECT ip, feed_id, host, hits, blocked, recorded_at FROM blocklist_hits "
      "ORDER BY recorded_at DESC, id DESC LIMIT ?",
      {detail::ClampLimit(limit, 1, 1000, 200)}, [](const Row& r) {
        BlocklistHit h;
        h.IP = r.Text(0);
        h.FeedID = r.Text(1);
        h.Host = r.Text(2);
        h.Hits = r.Int(3);
        h.Blocked = r.Bool(4);
        h.RecordedAt = detail::TimeAt(r, 5);
        return h;
      });
}

// Strictly older hits go; one recorded exactly at the cut-off stays.
Status PruneBlocklistHits(DB& db, clock::Duration age) {
  return detail::ExecStatus(
      db.Exec("DELETE FROM blocklist_hits WHERE recorded_at < ?", {detail::CutOff(age)}));
}

Result<std::vector<BlockedCountry>> ListBlockedCountries(DB& db) {
  return detail::QueryList<BlockedCountry>(
      db,
      "SELECT country_code, note, created_at FROM geo_blocked_countries ORDER BY created_at DESC",
      {}, [](const Row& r) {
        return BlockedCountry{r.Text(0), r.Text(1), detail::TimeAt(r, 2)};
      });
}

// " de " is stored as "DE". RemoveBlockedCountry must apply the same trimming and upper-casing, or
// it would miss the row. Adding a country again replaces the note and keeps created_at.
Status AddBlockedCountry(DB& db, std::string_view country_code, std::string_view note) {
  return detail::ExecStatus(db.Exec(
      "INSERT INTO geo_blocked_countries (country_code, note, created_at) "
      "VALUES (?, ?, CURRENT_TIMESTAMP) ON CONFLICT(country_code) DO UPDATE SET note=excluded.note",
      {textfmt::AsciiUpper(textfmt::TrimSpace(country_code)), note}));
}

Status RemoveBlockedCountry(DB& db, std::string_view country_code) {
  return detail::ExecStatus(db.Exec("DELETE FROM geo_blocked_countries WHERE country_code = ?",
                                    {textfmt::AsciiUpper(textfmt::TrimSpace(country_code))}));
}

// Appends rows without adding to earlier ones, so a country has one row per batch it appears in;
// GeoStatsSince does the summing.
Status InsertGeoStats(DB& db, const std::vector<GeoStatRow>& rows) {
  if (rows.empty()) return {};
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  for (const auto& s : rows) {
    auto r = tx->Exec(
        "INSERT INTO geo_request_stats (country_code, request_count, blocked_count) "
        "VALUES (?, ?, ?)",
        {textfmt::AsciiUpper(s.CountryCode), s.RequestCount, s.BlockedCount});
    if (!r) return std::unexpected(r.error());
  }
  return tx->Commit();
}

// The lower bound is inclusive. Two DE rows with 10 requests, 2 blocked and 5 requests, 1 blocked
// come back as one entry with 15 and 3. Countries with equal request counts have no fixed order.
Result<std::vector<CountryCount>> GeoStatsSince(DB& db, clock::TimePoint since) {
  return detail::QueryList<CountryCount>(
      db,
      "SELECT country_code, SUM(request_count) AS requests, SUM(blocked_count) AS blocked "
      "FROM geo_request_stats WHERE recorded_at >= ? GROUP BY country_code "
      "ORDER BY requests DESC",
      {detail::Plain(since)}, [](const Row& r) {
        // Filled by position, so the selected columns must keep the order of the struct's members.
        return CountryCount{r.Text(0), r.Int(1), r.Int(2)};
      });
}

Status PruneGeoStats(DB& db, clock::Duration age) {
  return detail::ExecStatus(
      db.Exec("DELETE FROM geo_request_stats WHERE recorded_at < ?", {detail::CutOff(age)}));
}

}  // namespace dodive::store
