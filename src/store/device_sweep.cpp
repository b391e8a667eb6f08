#include "store/device_sweep.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/device_certs.h"
#include "store/device_records_internal.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

Result<std::vector<UnusedDevice>> ListUnusedDevices(DB& db, clock::Duration age) {
  auto now = clock::Now();
  auto rows = db.Query(
      "SELECT d.id, d.label, d.platform, COALESCE(d.person_id, 0), COALESCE(p.display_name, ''), "
      "d.created_at "
      "FROM device_certs d LEFT JOIN persons p ON p.id = d.person_id "
      "WHERE d.provisioned_at IS NULL AND d.last_seen IS NULL AND d.revoked_at IS NULL AND "
      "d.created_at <= ? "
      "ORDER BY d.created_at, d.id",
      {textfmt::FormatPlainUTC(now - age)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<UnusedDevice> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    UnusedDevice u{r.Int(0), r.Text(1), r.Text(2),
                   r.Int(3), r.Text(4), r.Time(5).value_or(clock::TimePoint{}),
                   0};
    u.AgeDays = static_cast<int>(
        std::chrono::duration_cast<std::chrono::hours>(now - u.CreatedAt).count() / 24);
    out.push_back(std::move(u));
  }
  return out;
}

SweepResult RotUnusedDevices(DB& db, clock::Duration age) {
  SweepResult res;
  auto list = ListUnusedDevices(db, age);
  if (!list) {
    res.Failure = list.error();
    return res;
  }
  for (const auto& d : *list) {
    if (auto st = RevokeDeviceCert(db, d.ID); !st) {
      // A device deleted since the list was read needs no sweeping.
      if (st.error().Is(kErrNotFound)) continue;
      res.Failure = st.error();
      return res;
    }
    if (auto r = db.Exec("DELETE FROM device_enrollments WHERE device_cert_id = ?", {d.ID}); !r) {
      res.Failure = r.error();
      return res;
    }
    ++res.Handled;
  }
  return res;
}

namespace {

// A device as the list names it: „label“, with its person in brackets.
std::string deviceName(std::string_view label, std::string_view person) {
  return person.empty() ? fmt::format("„{}“", label) : fmt::format("„{}“ ({})", label, person);
}

// What changed between the devices shown and the list now, in German: which came and which went.
std::string listChange(DB& db, const std::vector<UnusedDevice>& list,
                       const std::vector<int64_t>& shown) {
  std::vector<std::string> came, went, deleted;
  for (const auto& d : list) {
    if (!std::binary_search(shown.begin(), shown.end(), d.ID))
      came.push_back(deviceName(d.Label, d.Person));
  }
  for (int64_t id : shown) {
    if (std::any_of(list.begin(), list.end(), [id](const auto& d) { return d.ID == id; })) continue;
    auto row = db.QueryRow(
        "SELECT d.label, COALESCE(p.display_name, '') FROM device_certs d "
        "LEFT JOIN persons p ON p.id = d.person_id WHERE d.id = ?",
        {id});
    if (row && *row)
      went.push_back(deviceName((*row)->Text(0), (*row)->Text(1)));
    else
      deleted.push_back(fmt::format("Gerät Nr. {}", id));
  }
  std::vector<std::string> parts;
  if (!came.empty()) parts.push_back("neu in der Liste " + textfmt::Join(came, ", "));
  if (!went.empty())
    parts.push_back("nicht mehr in der Liste " + textfmt::Join(went, ", ") +
                    " (inzwischen eingerichtet oder gesperrt)");
  // Whether such a device was deleted meanwhile or never existed, it is not there.
  if (!deleted.empty()) parts.push_back("nicht vorhanden: " + textfmt::Join(deleted, ", "));
  std::string out = "die Liste hat sich geändert: " + textfmt::Join(parts, "; ");
  return out + " — bitte neu ansehen";
}

}  // namespace

SweepResult PruneUnusedDevices(DB& db, clock::Duration age,
                               const std::vector<int64_t>& expected_ids) {
  SweepResult res;
  auto list = ListUnusedDevices(db, age);
  if (!list) {
    res.Failure = list.error();
    return res;
  }
  std::vector<int64_t> now_ids, shown = expected_ids;
  for (const auto& d : *list) now_ids.push_back(d.ID);
  std::sort(now_ids.begin(), now_ids.end());
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  // The same number of devices is not enough: the administrator confirmed these devices.
  if (now_ids != shown) {
    res.Failure = Error(listChange(db, *list, shown));
    return res;
  }
  for (const auto& d : *list) {
    // A device deleted since the list was read is gone as asked.
    if (auto st = RevokeDeviceCert(db, d.ID); !st) {
      if (st.error().Is(kErrNotFound)) continue;
      res.Failure = st.error();
      return res;
    }
    if (auto st = DeleteDeviceCert(db, d.ID); !st) {
      if (st.error().Is(kErrNotFound)) continue;
      res.Failure = st.error();
      return res;
    }
    ++res.Handled;
  }
  return res;
}

void to_json(nlohmann::json& j, const UnusedDevice& u) {
  j = nlohmann::json{{"id", u.ID},
                     {"label", u.Label},
                     {"platform", u.Platform},
                     {"person_id", u.PersonID},
                     {"person", u.Person},
                     {"created_at", internal::JsonTime(u.CreatedAt)},
                     {"age_days", u.AgeDays}};
}

}  // namespace dodive::store
