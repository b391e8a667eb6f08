/*
 * Keeps the banned addresses, the allowlist of networks and the ban history, and renders them as
 * JSON. A ban counts as active by comparing its expiry with the current time in each query, so an
 * expired row stops counting before PruneExpiredBans deletes it. Adding an address or network that
 * is already present updates the row and keeps its created_at. The history is separate: AddBan
 * writes no event, so a caller that wants one must call AddBanEvent too.
 */
#include "store/bans.h"

#include <nlohmann/json.hpp>

#include "store/detail/records.h"

namespace dodive::store {

namespace {

// The indexes follow the SELECT in ListBanEvents; a column inserted there shifts the ones after
// it.
BanEvent ScanBanEvent(const Row& r) {
  BanEvent e;
  e.ID = r.Int(0);
  e.IP = r.Text(1);
  e.BannedAt = detail::TimeAt(r, 2);
  e.Source = r.Text(3);
  e.Reason = r.Text(4);
  e.BadCount = r.Int(5);
  e.Threshold = r.Int(6);
  e.WindowSeconds = r.Int(7);
  e.ReactionMS = r.Int(8);
  e.TopHost = r.Text(9);
  e.DirectIP = r.Bool(10);
  e.HostBreakdown = r.Text(11);
  return e;
}

}  // namespace

void to_json(nlohmann::json& j, const BannedIP& b) {
  j = nlohmann::json{{"ip", b.IP},
                     {"reason", b.Reason},
                     {"source", b.Source},
                     {"created_at", detail::JsonTime(b.CreatedAt)},
                     {"expires_at", detail::JsonTime(b.ExpiresAt)}};
}

void to_json(nlohmann::json& j, const BanAllowlistEntry& e) {
  j = nlohmann::json{
      {"cidr", e.CIDR}, {"note", e.Note}, {"created_at", detail::JsonTime(e.CreatedAt)}};
}

// HostBreakdown goes out as a string containing JSON, not as a nested object.
void to_json(nlohmann::json& j, const BanEvent& e) {
  j = nlohmann::json{{"id", e.ID},
                     {"ip", e.IP},
                     {"banned_at", detail::JsonTime(e.BannedAt)},
                     {"source", e.Source},
                     {"reason", e.Reason},
                     {"bad_count", e.BadCount},
                     {"threshold", e.Threshold},
                     {"window_seconds", e.WindowSeconds},
                     {"reaction_ms", e.ReactionMS},
                     {"top_host", e.TopHost},
                     {"direct_ip", e.DirectIP},
                     {"host_breakdown", e.HostBreakdown}};
}

Status AddBan(DB& db, std::string_view ip, std::string_view reason, std::string_view source,
              std::optional<clock::TimePoint> expires_at) {
  // An absent expiry stays absent and is stored as NULL, which the queries read as permanent. A
  // given one is converted with Plain because it is later compared with PlainNow(), and both sides
  // need the same form.
  std::optional<std::string> exp;
  if (expires_at) exp = detail::Plain(*expires_at);
  return detail::ExecStatus(
      db.Exec("INSERT INTO banned_ips (ip, reason, source, created_at, expires_at) "
              "VALUES (?, ?, ?, CURRENT_TIMESTAMP, ?) "
              "ON CONFLICT(ip) DO UPDATE SET reason=excluded.reason, source=excluded.source, "
              "expires_at=excluded.expires_at",
              {ip, reason, source, exp}));
}

Status RemoveBan(DB& db, std::string_view ip) {
  return detail::ExecStatus(db.Exec("DELETE FROM banned_ips WHERE ip = ?", {ip}));
}

Result<bool> HasActiveBan(DB& db, std::string_view ip) {
  auto row = db.QueryRow(
      "SELECT 1 FROM banned_ips WHERE ip = ? AND (expires_at IS NULL OR expires_at > ?)",
      {ip, detail::PlainNow()});
  if (!row) return std::unexpected(row.error());
  // The selected 1 carries no information; whether a row came back is the answer.
  return row->has_value();
}

// Since a refreshed ban keeps its created_at, it also keeps its place in this order.
Result<std::vector<BannedIP>> ListActiveBans(DB& db) {
  return detail::QueryList<BannedIP>(
      db,
      "SELECT ip, reason, source, created_at, expires_at FROM banned_ips "
      "WHERE expires_at IS NULL OR expires_at > ? ORDER BY created_at DESC",
      {detail::PlainNow()}, [](const Row& r) {
        BannedIP b;
        b.IP = r.Text(0);
        b.Reason = r.Text(1);
        b.Source = r.Text(2);
        b.CreatedAt = detail::TimeAt(r, 3);
        b.ExpiresAt = r.Time(4);
        return b;
      });
}

// The condition is the exact complement of the one in HasActiveBan: a ban expiring at this very
// instant is no longer active and is removed here. Deleting and returning in one statement
// matters, as with a separate SELECT a ban extended in between could still be deleted.
Result<std::vector<std::string>> PruneExpiredBans(DB& db) {
  return detail::QueryList<std::string>(
      db, "DELETE FROM banned_ips WHERE expires_at IS NOT NULL AND expires_at <= ? RETURNING ip",
      {detail::PlainNow()}, [](const Row& r) { return r.Text(0); });
}

Result<std::vector<BanAllowlistEntry>> ListBanAllowlist(DB& db) {
  return detail::QueryList<BanAllowlistEntry>(
      db, "SELECT cidr, note, created_at FROM ban_allowlist ORDER BY created_at DESC", {},
      [](const Row& r) {
        return BanAllowlistEntry{r.Text(0), r.Text(1), detail::TimeAt(r, 2)};
      });
}

// The network is matched as text and not normalised, so two spellings of one network make two
// rows.
Status AddBanAllowlist(DB& db, std::string_view cidr, std::string_view note) {
  return detail::ExecStatus(
      db.Exec("INSERT INTO ban_allowlist (cidr, note, created_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
              "ON CONFLICT(cidr) DO UPDATE SET note=excluded.note",
              {cidr, note}));
}

Status RemoveBanAllowlist(DB& db, std::string_view cidr) {
  return detail::ExecStatus(db.Exec("DELETE FROM ban_allowlist WHERE cidr = ?", {cidr}));
}

Status ReplaceBanAllowlist(DB& db, std::string_view old_cidr, std::string_view cidr,
                           std::string_view note) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  // When only the note changes, the delete is skipped, so the row keeps its created_at and its
  // place in the list. A changed network gets a new created_at. An old_cidr that matches no row is
  // not an error.
  if (!old_cidr.empty() && old_cidr != cidr) {
    if (auto r = tx->Exec("DELETE FROM ban_allowlist WHERE cidr = ?", {old_cidr}); !r)
      return std::unexpected(r.error());
  }
  if (auto r = tx->Exec(
          "INSERT INTO ban_allowlist (cidr, note, created_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
          "ON CONFLICT(cidr) DO UPDATE SET note=excluded.note",
          {cidr, note});
      !r)
    return std::unexpected(r.error());
  // Both changes take effect only here; the error returns above leave without committing.
  return tx->Commit();
}

// ID and BannedAt of e are not written; the database fills those columns. An empty HostBreakdown
// becomes "{}", so that readers find a JSON object instead of empty text.
Status AddBanEvent(DB& db, const BanEvent& e) {
  return detail::ExecStatus(db.Exec(
      "INSERT INTO ban_events (ip, source, reason, bad_count, threshold, window_seconds, "
      "reaction_ms, top_host, direct_ip, host_breakdown) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {e.IP, e.Source, e.Reason, e.BadCount, e.Threshold, e.WindowSeconds, e.ReactionMS, e.TopHost,
       e.DirectIP, e.HostBreakdown.empty() ? std::string("{}") : e.HostBreakdown}));
}

// The id settles the order of events that share a banned_at. There is no upper bound: a large
// limit is used as given.
Result<std::vector<BanEvent>> ListBanEvents(DB& db, int limit) {
  return detail::QueryList<BanEvent>(
      db,
      "SELECT id, ip, banned_at, source, reason, bad_count, threshold, window_seconds, "
      "reaction_ms, top_host, direct_ip, host_breakdown FROM ban_events "
      "ORDER BY banned_at DESC, id DESC LIMIT ?",
      {limit <= 0 ? 200 : limit}, ScanBanEvent);
}

Status PruneBanEvents(DB& db, int keep) {
  // Without this return, a keep of 0 would give an empty subquery, and NOT IN would then match and
  // delete every event.
  if (keep <= 0) return {};
  // With ids 1 to 5 banned in that order and keep = 2, the subquery yields 5 and 4, and 1 to 3 are
  // deleted. The order must match ListBanEvents, or the events kept would not be the ones listed
  // first.
  return detail::ExecStatus(
      db.Exec("DELETE FROM ban_events WHERE id NOT IN "
              "(SELECT id FROM ban_events ORDER BY banned_at DESC, id DESC LIMIT ?)",
              {keep}));
}

}  // namespace dodive::store
