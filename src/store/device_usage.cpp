#include "store/device_usage.h"

#include <chrono>

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>
#include "store/device_records_internal.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

std::string UsageDay(clock::TimePoint t) {
  return textfmt::FormatUTC(t, "%Y-%m-%d");
}

Status AddDeviceCertUsage(DB& db, std::string_view serial, std::string_view day,
                          std::string_view host, int64_t requests, int64_t bytes) {
  auto r = db.Exec(
      "INSERT INTO device_cert_usage (device_cert_id, day, host, requests, bytes) "
      "SELECT id, ?, ?, ?, ? FROM device_certs WHERE serial = ? "
      "ON CONFLICT (device_cert_id, day, host) DO UPDATE SET requests = requests + "
      "excluded.requests, "
      "bytes = bytes + excluded.bytes",
      {day, host, requests, bytes, serial});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Status RecordDeviceCertEvent(DB& db, std::string_view serial, std::string_view host,
                             std::string_view src_ip, clock::TimePoint at) {
  auto r = db.Exec(
      "INSERT INTO device_cert_events (device_cert_id, seen_at, host, src_ip) "
      "SELECT id, ?, ?, ? FROM device_certs WHERE serial = ?",
      {at, host, src_ip, serial});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Status RecordDeviceCertSightings(DB& db, std::span<const Sighting> sightings,
                                 std::span<SightingFailures> failed) {
  if (sightings.empty()) return Ok();
  if (failed.size() < sightings.size())
    return Err(fmt::format("device sightings: {} failure slots for {} sightings", failed.size(),
                           sightings.size()));
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  // Some failures (a full disk, an I/O error) roll the whole transaction back: the statements
  // after one would run on their own, outside it, and the caller would write them again.
  auto rolledBack = [&](const Error& e) -> std::optional<Error> {
    if (!sqlite3_get_autocommit(tx->conn().raw())) return std::nullopt;
    return Error{"device sightings: transaction rolled back: " + e.message, e.kind};
  };
  for (size_t i = 0; i < sightings.size(); ++i) {
    const Sighting& s = sightings[i];
    SightingFailures& f = failed[i];
    auto known = tx->QueryRow("SELECT 1 FROM device_certs WHERE serial = ?", {s.Serial});
    if (!known) {
      if (auto rb = rolledBack(known.error())) return std::unexpected(*rb);
      f.seen = known.error();
      continue;
    }
    if (!*known) continue;
    if (auto r = tx->Exec(
            "UPDATE device_certs SET last_seen = ?, last_src_ip = ?, last_host = ?, "
            "provisioned_at = COALESCE(provisioned_at, ?) WHERE serial = ? AND (last_seen IS "
            "NULL OR last_seen < ?)",
            {s.At, s.SrcIP, s.Host, s.At, s.Serial, s.At});
        !r) {
      if (auto rb = rolledBack(r.error())) return std::unexpected(*rb);
      f.seen = r.error();
    }
    if (s.Requests <= 0) continue;
    if (auto r = tx->Exec("INSERT INTO device_cert_events (device_cert_id, seen_at, host, src_ip) "
                          "SELECT id, ?, ?, ? FROM device_certs WHERE serial = ?",
                          {s.At, s.Host, s.SrcIP, s.Serial});
        !r) {
      if (auto rb = rolledBack(r.error())) return std::unexpected(*rb);
      f.event = r.error();
    }
    if (auto r =
            tx->Exec("INSERT INTO device_cert_usage (device_cert_id, day, host, requests, bytes) "
                     "SELECT id, ?, ?, ?, ? FROM device_certs WHERE serial = ? "
                     "ON CONFLICT (device_cert_id, day, host) DO UPDATE SET requests = requests + "
                     "excluded.requests, bytes = bytes + excluded.bytes",
                     {UsageDay(s.At), s.Host, s.Requests, s.Bytes, s.Serial});
        !r) {
      if (auto rb = rolledBack(r.error())) return std::unexpected(*rb);
      f.usage = r.error();
    }
  }
  return tx->Commit();
}

Status RecordDeviceCertSighting(DB& db, std::string_view serial, std::string_view src_ip,
                                std::string_view host, clock::TimePoint at, int64_t requests,
                                int64_t bytes, SightingFailures& failed) {
  const Sighting s{serial, src_ip, host, at, requests, bytes};
  return RecordDeviceCertSightings(db, std::span(&s, 1), std::span(&failed, 1));
}

Result<std::vector<DeviceEvent>> ListDeviceEventsForPerson(DB& db, int64_t person_id,
                                                           clock::TimePoint since, int limit) {
  if (limit < 1 || limit > 5000) limit = 2000;
  auto rows = db.Query(
      "SELECT e.device_cert_id, e.seen_at, e.host, e.src_ip FROM device_cert_events e "
      "JOIN device_certs d ON d.id = e.device_cert_id WHERE d.person_id = ? AND e.seen_at >= ? "
      "ORDER BY e.seen_at DESC, e.rowid DESC LIMIT ?",
      {person_id, since, limit});
  if (!rows) return std::unexpected(rows.error());
  std::vector<DeviceEvent> out;
  out.reserve(rows->size());
  for (const auto& r : *rows)
    out.push_back(
        DeviceEvent{r.Int(0), r.Time(1).value_or(clock::TimePoint{}), r.Text(2), r.Text(3)});
  return out;
}

Status PruneDeviceCertEvents(DB& db, clock::Duration age) {
  auto r = db.Exec("DELETE FROM device_cert_events WHERE seen_at < ?", {clock::Now() - age});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Result<std::vector<DeviceUsage>> ListDeviceUsage(DB& db, clock::TimePoint now) {
  auto today = UsageDay(now);
  auto week_start = UsageDay(now - std::chrono::days(6));
  std::vector<DeviceUsage> out;
  auto st = db.ForEach(
      fmt::format("SELECT {}, "
                  "COALESCE(SUM(CASE WHEN u.day = ?1 THEN u.requests END), 0) AS rt, "
                  "COALESCE(SUM(CASE WHEN u.day = ?1 THEN u.bytes END), 0) AS bt, "
                  "COALESCE(SUM(CASE WHEN u.day >= ?2 THEN u.requests END), 0) AS rw, "
                  "COALESCE(SUM(CASE WHEN u.day >= ?2 THEN u.bytes END), 0) AS bw, "
                  "COALESCE(SUM(u.requests), 0) AS ra, COALESCE(SUM(u.bytes), 0) AS ba "
                  "FROM device_certs d LEFT JOIN device_cert_usage u ON u.device_cert_id = d.id "
                  "GROUP BY d.id ORDER BY d.last_seen IS NULL, d.last_seen DESC, d.id DESC",
                  internal::kDeviceCertColumns),
      {today, week_start}, [&](const Row& r) {
        DeviceUsage u;
        static_cast<DeviceCert&>(u) = internal::DeviceCertFromRow(r);
        u.RequestsToday = r.Int("rt");
        u.BytesToday = r.Int("bt");
        u.RequestsWeek = r.Int("rw");
        u.BytesWeek = r.Int("bw");
        u.RequestsTotal = r.Int("ra");
        u.BytesTotal = r.Int("ba");
        out.push_back(std::move(u));
        return true;
      });
  if (!st) return std::unexpected(st.error());
  return out;
}

void to_json(nlohmann::json& j, const DeviceEvent& e) {
  j = nlohmann::json{{"device_id", e.DeviceCertID},
                     {"seen_at", internal::JsonTime(e.SeenAt)},
                     {"host", e.Host},
                     {"src_ip", e.SrcIP}};
}

void to_json(nlohmann::json& j, const DeviceUsage& u) {
  to_json(j, static_cast<const DeviceCert&>(u));
  j["status"] = u.Status;
  j["requests_today"] = u.RequestsToday;
  j["bytes_today"] = u.BytesToday;
  j["requests_week"] = u.RequestsWeek;
  j["bytes_week"] = u.BytesWeek;
  j["requests_total"] = u.RequestsTotal;
  j["bytes_total"] = u.BytesTotal;
}

}  // namespace dodive::store
