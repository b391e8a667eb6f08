/*
 * Stores alert channels, the alert history and the per-rule state in three tables, and turns the
 * records into JSON. Reads select columns in a fixed order and copy each row by position into a
 * struct. Channels are edited by id, events are appended and later pruned by age, and a state is
 * written whole under its rule key. LoadAlertStates and SaveAlertState form a pair: what one
 * saves, the other returns in a map by rule key.
 */
#include "store/alerts.h"

#include <nlohmann/json.hpp>

#include "store/detail/records.h"

namespace dodive::store {

namespace {

// ScanChannel reads these columns by position, so a change in their order or number must be made
// in both places.
constexpr const char* kChannelColumns = "id, name, type, enabled, config, created_at, updated_at";

AlertChannel ScanChannel(const Row& r) {
  AlertChannel c;
  c.ID = r.Int(0);
  c.Name = r.Text(1);
  c.Type = r.Text(2);
  c.Enabled = r.Int(3) != 0;
  c.Config = r.Text(4);
  c.CreatedAt = detail::TimeAt(r, 5);
  c.UpdatedAt = detail::TimeAt(r, 6);
  return c;
}

// The indexes follow the SELECT in ListAlertEvents, not the order of columns in the table.
AlertEvent ScanAlertEvent(const Row& r) {
  AlertEvent e;
  e.ID = r.Int(0);
  e.RuleKey = r.Text(1);
  e.Kind = r.Text(2);
  e.Severity = r.Text(3);
  e.Title = r.Text(4);
  e.Body = r.Text(5);
  e.CreatedAt = detail::TimeAt(r, 6);
  return e;
}

}  // namespace

// Config is emitted as a JSON string holding JSON text, not as a nested object, so a consumer has
// to parse it a second time.
void to_json(nlohmann::json& j, const AlertChannel& c) {
  j = nlohmann::json{{"id", c.ID},
                     {"name", c.Name},
                     {"type", c.Type},
                     {"enabled", c.Enabled},
                     {"config", c.Config},
                     {"created_at", detail::JsonTime(c.CreatedAt)},
                     {"updated_at", detail::JsonTime(c.UpdatedAt)}};
}

void to_json(nlohmann::json& j, const AlertEvent& e) {
  j = nlohmann::json{{"id", e.ID},
                     {"rule_key", e.RuleKey},
                     {"kind", e.Kind},
                     {"severity", e.Severity},
                     {"title", e.Title},
                     {"body", e.Body},
                     {"created_at", detail::JsonTime(e.CreatedAt)}};
}

void to_json(nlohmann::json& j, const AlertState& s) {
  j = nlohmann::json{{"rule_key", s.RuleKey},
                     {"active", s.Active},
                     {"since", detail::JsonTime(s.Since)},
                     {"last_fired", detail::JsonTime(s.LastFired)}};
}

Result<std::vector<AlertChannel>> ListAlertChannels(DB& db) {
  return detail::QueryList<AlertChannel>(
      db, std::string("SELECT ") + kChannelColumns + " FROM alert_channels ORDER BY id", {},
      ScanChannel);
}

Result<std::vector<AlertChannel>> ListEnabledAlertChannels(DB& db) {
  auto all = ListAlertChannels(db);
  if (!all) return all;
  // Disabled channels are dropped in memory after the full read, which keeps the id order of
  // ListAlertChannels.
  std::erase_if(*all, [](const AlertChannel& c) { return !c.Enabled; });
  return all;
}

Result<std::optional<AlertChannel>> GetAlertChannel(DB& db, int64_t id) {
  return detail::QueryOne<AlertChannel>(
      db, std::string("SELECT ") + kChannelColumns + " FROM alert_channels WHERE id = ?", {id},
      ScanChannel);
}

Status CreateAlertChannel(DB& db, AlertChannel& c) {
  auto row = db.QueryRow(
      "INSERT INTO alert_channels (name, type, enabled, config) VALUES (?, ?, ?, ?) "
      "RETURNING id, created_at, updated_at",
      {c.Name, c.Type, c.Enabled, c.Config});
  // Two layers are tested: the outer Result carries a failed statement, the inner optional a
  // statement that gave no row. c is written only after both, so a failed insert leaves it
  // untouched.
  if (!row) return std::unexpected(row.error());
  if (!*row) return Err("alert channel insert returned no row");
  c.ID = (*row)->Int(0);
  c.CreatedAt = detail::TimeAt(**row, 1);
  c.UpdatedAt = detail::TimeAt(**row, 2);
  return {};
}

// CreatedAt and UpdatedAt in c are ignored: the database sets updated_at itself, and the caller's
// struct keeps its older value.
Status UpdateAlertChannel(DB& db, const AlertChannel& c) {
  return detail::OneRow(
      db.Exec("UPDATE alert_channels SET name = ?, enabled = ?, config = ?, updated_at = "
              "CURRENT_TIMESTAMP WHERE id = ?",
              {c.Name, c.Enabled, c.Config, c.ID}),
      fmt::format("Benachrichtigungskanal {} nicht gefunden", c.ID));
}

Status DeleteAlertChannel(DB& db, int64_t id) {
  return detail::OneRow(db.Exec("DELETE FROM alert_channels WHERE id = ?", {id}),
                        fmt::format("Benachrichtigungskanal {} nicht gefunden", id));
}

// ID and CreatedAt of e are not written; the columns left out take their values from the database.
Status InsertAlertEvent(DB& db, const AlertEvent& e) {
  return detail::ExecStatus(db.Exec(
      "INSERT INTO alert_events (rule_key, kind, severity, title, body) VALUES (?, ?, ?, ?, ?)",
      {e.RuleKey, e.Kind, e.Severity, e.Title, e.Body}));
}

Result<std::vector<AlertEvent>> ListAlertEvents(DB& db, int limit) {
  return detail::QueryList<AlertEvent>(
      db,
      "SELECT id, rule_key, kind, severity, title, body, created_at FROM alert_events "
      "ORDER BY id DESC LIMIT ?",
      {detail::ClampLimit(limit, 1, 500, 100)}, ScanAlertEvent);
}

Status PruneAlertEvents(DB& db, clock::Duration age) {
  // The comparison is strict, so an event created exactly at the cut-off stays.
  return detail::ExecStatus(
      db.Exec("DELETE FROM alert_events WHERE created_at < ?", {detail::CutOff(age)}));
}

Result<std::map<std::string, AlertState>> LoadAlertStates(DB& db) {
  auto rows = db.Query("SELECT rule_key, active, since, last_fired FROM alert_state");
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, AlertState> out;
  for (const auto& r : *rows) {
    AlertState s;
    s.RuleKey = r.Text(0);
    s.Active = r.Int(1) != 0;
    s.Since = r.Time(2);
    s.LastFired = r.Time(3);
    // std::move is only a cast here, so the key is still intact when the map looks it up, and the
    // move happens afterwards. Building a new AlertState from s on the right would empty the key
    // first, because the right side is evaluated before the left.
    out[s.RuleKey] = std::move(s);
  }
  return out;
}

// The conflict clause needs a unique rule_key. Each field is overwritten, with no merging: a state
// saved without Since clears the stored one, so a caller changing one field must pass the others
// along.
Status SaveAlertState(DB& db, const AlertState& s) {
  return detail::ExecStatus(
      db.Exec("INSERT INTO alert_state (rule_key, active, since, last_fired, updated_at) "
              "VALUES (?, ?, ?, ?, CURRENT_TIMESTAMP) "
              "ON CONFLICT(rule_key) DO UPDATE SET active=excluded.active, since=excluded.since, "
              "last_fired=excluded.last_fired, updated_at=CURRENT_TIMESTAMP",
              {s.RuleKey, s.Active, s.Since, s.LastFired}));
}

}  // namespace dodive::store
