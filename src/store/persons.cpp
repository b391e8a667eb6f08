#include "store/persons.h"

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "store/device_records_internal.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

using internal::CleanIDs;

namespace {

constexpr const char* kPersonColumns =
    "p.id, p.display_name, p.mail, p.source, p.ext_id, p.upn, p.eas_user, p.eas_domain, "
    "p.dir_status, "
    "p.dir_changed_at, p.last_synced_at, p.rollout, p.created_at, p.updated_at";

std::string PersonMissing(int64_t id) {
  return fmt::format("Person {} nicht gefunden", id);
}

Person PersonFromRow(const Row& r) {
  Person p;
  p.ID = r.Int("id");
  p.DisplayName = r.Text("display_name");
  p.Mail = r.Text("mail");
  p.Source = r.Text("source");
  p.ExtID = r.Text("ext_id");
  p.UPN = r.Text("upn");
  p.EASUser = r.Text("eas_user");
  p.EASDomain = r.Text("eas_domain");
  p.DirStatus = r.Text("dir_status");
  p.DirChangedAt = r.Time("dir_changed_at");
  p.LastSyncedAt = r.Time("last_synced_at");
  p.Rollout = r.Bool("rollout");
  p.CreatedAt = r.Time("created_at").value_or(clock::TimePoint{});
  p.UpdatedAt = r.Time("updated_at").value_or(clock::TimePoint{});
  int dc = r.Index("device_count");
  if (dc >= 0) p.DeviceCount = static_cast<int>(r.Int(dc));
  return p;
}

Result<std::optional<Person>> FindOne(DB& db, std::string_view where, const Args& args) {
  auto row = db.QueryRow(
      fmt::format("SELECT {} FROM persons p {} ORDER BY p.id LIMIT 1", kPersonColumns, where),
      args);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Person>{};
  return std::optional<Person>(PersonFromRow(**row));
}

Result<std::vector<int64_t>> IDs(DB& db, std::string_view sql, const Args& args) {
  auto rows = db.Query(sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<int64_t> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(r.Int(0));
  return out;
}

Result<std::vector<int64_t>> TxIDs(Tx& tx, std::string_view sql, const Args& args) {
  auto rows = tx.Query(sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<int64_t> out;
  for (const auto& r : *rows) out.push_back(r.Int(0));
  return out;
}

bool Contains(const std::vector<int64_t>& v, int64_t x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Adds the host to every device of the person that lacks it, in any state.
Status AddHostToPersonDevices(Tx& tx, int64_t person_id, int64_t host_id) {
  auto r = tx.Exec(
      "INSERT OR IGNORE INTO device_hosts (device_cert_id, proxy_host_id) "
      "SELECT id, ? FROM device_certs WHERE person_id = ?",
      {host_id, person_id});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Status RemoveHostFromPersonDevices(Tx& tx, int64_t person_id, int64_t host_id) {
  auto r = tx.Exec(
      "DELETE FROM device_hosts WHERE proxy_host_id = ? AND device_cert_id IN "
      "(SELECT id FROM device_certs WHERE person_id = ?)",
      {host_id, person_id});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

}  // namespace

namespace internal {

namespace {

std::string PersonQuery(std::string_view where_order) {
  // The device counts in one grouped pass (device_certs has no index on person_id: a count
  // per person would scan the table once per person).
  return fmt::format(
      "SELECT {}, COALESCE(dc.n, 0) AS device_count FROM persons p LEFT JOIN "
      "(SELECT person_id, COUNT(*) AS n FROM device_certs WHERE person_id IS NOT NULL "
      "GROUP BY person_id) dc ON dc.person_id = p.id {}",
      kPersonColumns, where_order);
}

// (person, host) grant pairs in ascending order, of one person or (0) of all.
Result<std::vector<std::pair<int64_t, int64_t>>> Grants(DB& db, int64_t person_id) {
  std::vector<std::pair<int64_t, int64_t>> out;
  auto collect = [&](const Row& r) {
    out.emplace_back(r.Int(0), r.Int(1));
    return true;
  };
  Status st = person_id > 0 ? db.ForEach(
                                  "SELECT person_id, proxy_host_id FROM person_hosts WHERE "
                                  "person_id = ? ORDER BY proxy_host_id",
                                  {person_id}, collect)
                            : db.ForEach(
                                  "SELECT person_id, proxy_host_id FROM person_hosts ORDER BY "
                                  "person_id, proxy_host_id",
                                  {}, collect);
  if (!st) return std::unexpected(st.error());
  return out;
}

void FillGrants(Person& p, const std::vector<std::pair<int64_t, int64_t>>& grants) {
  auto lo = std::lower_bound(grants.begin(), grants.end(), std::pair<int64_t, int64_t>{p.ID, 0},
                             [](const auto& a, const auto& b) { return a.first < b.first; });
  p.HostIDs.clear();
  for (auto it = lo; it != grants.end() && it->first == p.ID; ++it) p.HostIDs.push_back(it->second);
}

}  // namespace

// The rows are read straight from the statement and the grants kept as sorted pairs: with tens
// of thousands of persons neither a copy of every row nor a map node per person is made.
Result<std::vector<Person>> QueryPersons(DB& db, std::string_view where_order, const Args& args) {
  std::vector<Person> out;
  auto st = db.ForEach(PersonQuery(where_order), args, [&](const Row& r) {
    out.push_back(PersonFromRow(r));
    return true;
  });
  if (!st) return std::unexpected(st.error());
  if (out.empty()) return out;
  auto grants = Grants(db, out.size() == 1 ? out.front().ID : 0);
  if (!grants) return std::unexpected(grants.error());
  for (auto& p : out) FillGrants(p, *grants);
  return out;
}

}  // namespace internal

Status CreatePerson(DB& db, Person& p) {
  if (p.Source.empty()) p.Source = "manual";
  if (p.DirStatus.empty()) p.DirStatus = "active";
  auto now = internal::NowPlain();
  auto row = db.QueryRow(
      "INSERT INTO persons (display_name, mail, source, ext_id, upn, eas_user, eas_domain, "
      "dir_status, "
      "dir_changed_at, last_synced_at, rollout, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, "
      "?, ?, ?, ?, ?, ?, ?) "
      "RETURNING id, created_at, updated_at",
      {p.DisplayName, p.Mail, p.Source, p.ExtID, p.UPN, p.EASUser, p.EASDomain, p.DirStatus,
       p.DirChangedAt, p.LastSyncedAt, p.Rollout, now, now});
  if (!row) return std::unexpected(row.error());
  if (*row) {
    p.ID = (*row)->Int(0);
    p.CreatedAt = (*row)->Time(1).value_or(clock::TimePoint{});
    p.UpdatedAt = (*row)->Time(2).value_or(clock::TimePoint{});
  }
  return Ok();
}

Status UpdatePerson(DB& db, const Person& p) {
  auto stored = FindOne(db, "WHERE p.id = ?", {p.ID});
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return Err(PersonMissing(p.ID), kErrNotFound);
  if ((*stored)->FromDirectory() && (*stored)->DisplayName != p.DisplayName)
    return Err(kDirectoryPersonNameText, kErrDirectoryPersonName);
  auto r = db.Exec(
      "UPDATE persons SET display_name = ?, mail = ?, upn = ?, eas_user = ?, eas_domain = ?, "
      "rollout = ?, "
      "updated_at = ? WHERE id = ?",
      {p.DisplayName, p.Mail, p.UPN, p.EASUser, p.EASDomain, p.Rollout, clock::Now(), p.ID});
  return detail::OneRow(r, PersonMissing(p.ID));
}

Status DeletePerson(DB& db, int64_t id) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto row = tx->QueryRow("SELECT COUNT(*) FROM device_certs WHERE person_id = ?", {id});
  if (!row) return std::unexpected(row.error());
  int64_t n = *row ? (*row)->Int(0) : 0;
  if (n > 0) return Errf("die Person hat noch {} Gerät(e) — erst löschen oder verschieben", n);
  DODIVE_TRY(detail::OneRow(tx->Exec("DELETE FROM persons WHERE id = ?", {id}), PersonMissing(id)));
  return tx->Commit();
}

Status ForEachPerson(DB& db, const std::function<bool(const Person&)>& fn) {
  auto grants = internal::Grants(db, 0);
  if (!grants) return std::unexpected(grants.error());
  Person p;
  return db.ForEach(internal::PersonQuery("ORDER BY p.display_name COLLATE NOCASE, p.id"), {},
                    [&](const Row& r) {
                      p = PersonFromRow(r);
                      internal::FillGrants(p, *grants);
                      return fn(p);
                    });
}

Result<std::vector<Person>> ListPersons(DB& db) {
  std::vector<Person> out;
  auto st = ForEachPerson(db, [&](const Person& p) {
    out.push_back(p);
    return true;
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::optional<Person>> GetPerson(DB& db, int64_t id) {
  auto v = internal::QueryPersons(db, "WHERE p.id = ?", {id});
  if (!v) return std::unexpected(v.error());
  if (v->empty()) return std::optional<Person>{};
  return std::optional<Person>(std::move(v->front()));
}

Result<std::optional<Person>> FindPersonByExtID(DB& db, std::string_view source,
                                                std::string_view ext_id) {
  if (ext_id.empty()) return std::optional<Person>{};
  return FindOne(db, "WHERE p.source = ? AND p.ext_id = ?", {source, ext_id});
}

Result<std::optional<Person>> FindPersonByMail(DB& db, std::string_view mail,
                                               const std::vector<std::string>& sources) {
  auto m = textfmt::Trimmed(mail);
  if (m.empty() || sources.empty()) return std::optional<Person>{};
  Args args{m};
  for (const auto& s : sources) args.emplace_back(s);
  return FindOne(db,
                 fmt::format("WHERE p.mail = ? COLLATE NOCASE AND p.source IN ({})",
                             internal::Placeholders(sources.size())),
                 args);
}

Status AdoptPerson(DB& db, const Person& p, std::string_view display_name, std::string_view mail,
                   std::string_view upn, std::string_view eas_user) {
  auto now = clock::Now();
  auto r = db.Exec(
      "UPDATE persons SET display_name = ?, mail = ?, upn = ?, eas_user = ?, source = 'ldap', "
      "ext_id = ?, "
      "dir_status = 'active', dir_changed_at = ?, last_synced_at = ?, updated_at = ? WHERE id = ?",
      {display_name, mail, upn, eas_user, p.ExtID, now, now, now, p.ID});
  return detail::OneRow(r, PersonMissing(p.ID));
}

Status TouchPersonSync(DB& db, int64_t id) {
  return detail::OneRow(
      db.Exec("UPDATE persons SET last_synced_at = ? WHERE id = ?", {clock::Now(), id}),
      PersonMissing(id));
}

Status SetPersonDirStatus(DB& db, int64_t id, std::string_view status) {
  auto now = clock::Now();
  auto r =
      db.Exec("UPDATE persons SET dir_status = ?, dir_changed_at = ?, updated_at = ? WHERE id = ?",
              {status, now, now, id});
  return detail::OneRow(r, PersonMissing(id));
}

Status SetPersonHosts(DB& db, int64_t person_id, const std::vector<int64_t>& host_ids) {
  auto next = CleanIDs(host_ids);
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto old = TxIDs(
      *tx, "SELECT proxy_host_id FROM person_hosts WHERE person_id = ? ORDER BY proxy_host_id",
      {person_id});
  if (!old) return std::unexpected(old.error());
  DODIVE_TRY(tx->Exec("DELETE FROM person_hosts WHERE person_id = ?", {person_id}));
  for (auto h : next)
    DODIVE_TRY(tx->Exec("INSERT INTO person_hosts (person_id, proxy_host_id) VALUES (?, ?)",
                        {person_id, h}));
  for (auto h : next)
    if (!Contains(*old, h)) DODIVE_TRY(AddHostToPersonDevices(*tx, person_id, h));
  for (auto h : *old)
    if (!Contains(next, h)) DODIVE_TRY(RemoveHostFromPersonDevices(*tx, person_id, h));
  return tx->Commit();
}

Status SetHostPersons(DB& db, int64_t host_id, const std::vector<int64_t>& person_ids) {
  auto next = CleanIDs(person_ids);
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto old =
      TxIDs(*tx, "SELECT person_id FROM person_hosts WHERE proxy_host_id = ? ORDER BY person_id",
            {host_id});
  if (!old) return std::unexpected(old.error());
  DODIVE_TRY(tx->Exec("DELETE FROM person_hosts WHERE proxy_host_id = ?", {host_id}));
  for (auto p : next)
    DODIVE_TRY(tx->Exec("INSERT INTO person_hosts (person_id, proxy_host_id) VALUES (?, ?)",
                        {p, host_id}));
  for (auto p : next)
    if (!Contains(*old, p)) DODIVE_TRY(AddHostToPersonDevices(*tx, p, host_id));
  for (auto p : *old)
    if (!Contains(next, p)) DODIVE_TRY(RemoveHostFromPersonDevices(*tx, p, host_id));
  return tx->Commit();
}

Status SetDeviceHosts(DB& db, int64_t device_id, const std::vector<int64_t>& host_ids) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto row = tx->QueryRow("SELECT 1 FROM device_certs WHERE id = ?", {device_id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return Err(fmt::format("Gerät {} nicht gefunden", device_id), kErrNotFound);
  DODIVE_TRY(tx->Exec("DELETE FROM device_hosts WHERE device_cert_id = ?", {device_id}));
  for (auto h : CleanIDs(host_ids))
    DODIVE_TRY(tx->Exec("INSERT INTO device_hosts (device_cert_id, proxy_host_id) VALUES (?, ?)",
                        {device_id, h}));
  return tx->Commit();
}

Status SeedDeviceHostsFromPerson(DB& db, int64_t device_id, int64_t person_id) {
  if (person_id == 0) return Ok();
  auto r = db.Exec(
      "INSERT OR IGNORE INTO device_hosts (device_cert_id, proxy_host_id) "
      "SELECT ?, proxy_host_id FROM person_hosts WHERE person_id = ?",
      {device_id, person_id});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Status SetDevicePerson(DB& db, int64_t device_id, int64_t person_id) {
  std::optional<int64_t> pid;
  if (person_id != 0) pid = person_id;
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto r = tx->Exec("UPDATE device_certs SET person_id = ? WHERE id = ?", {pid, device_id});
  if (!r) return std::unexpected(r.error());
  if (r->rows_affected != 1)
    return Err(fmt::format("Gerät {} nicht gefunden", device_id), kErrNotFound);
  DODIVE_TRY(tx->Exec("DELETE FROM device_hosts WHERE device_cert_id = ?", {device_id}));
  DODIVE_TRY(
      tx->Exec("INSERT INTO device_hosts (device_cert_id, proxy_host_id) SELECT ?, proxy_host_id "
               "FROM person_hosts "
               "WHERE person_id = ?",
               {device_id, person_id}));
  return tx->Commit();
}

Result<int64_t> SetPersonDevicesPaused(DB& db, int64_t person_id, bool pause) {
  auto r = pause ? db.Exec(
                       "UPDATE device_certs SET paused_at = ? WHERE person_id = ? AND paused_at IS "
                       "NULL AND "
                       "revoked_at IS NULL",
                       {clock::Now(), person_id})
                 : db.Exec(
                       "UPDATE device_certs SET paused_at = NULL WHERE person_id = ? AND paused_at "
                       "IS NOT NULL AND "
                       "revoked_at IS NULL",
                       {person_id});
  if (!r) return std::unexpected(r.error());
  return r->rows_affected;
}

Result<std::vector<std::pair<int64_t, int64_t>>> EffectivePersonHostIDs(DB& db) {
  std::vector<std::pair<int64_t, int64_t>> out;
  auto st = db.ForEach(
      "SELECT person_id, proxy_host_id FROM person_hosts UNION "
      "SELECT d.person_id, dh.proxy_host_id FROM device_hosts dh JOIN device_certs d ON d.id = "
      "dh.device_cert_id "
      "WHERE d.person_id IS NOT NULL ORDER BY 1, 2",
      {}, [&](const Row& r) {
        out.emplace_back(r.Int(0), r.Int(1));
        return true;
      });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<int64_t>> ListPersonHostIDs(DB& db, int64_t person_id) {
  return IDs(db,
             "SELECT proxy_host_id FROM person_hosts WHERE person_id = ? ORDER BY proxy_host_id",
             {person_id});
}

Result<std::vector<int64_t>> ListHostPersonIDs(DB& db, int64_t host_id) {
  return IDs(db, "SELECT person_id FROM person_hosts WHERE proxy_host_id = ? ORDER BY person_id",
             {host_id});
}

Result<std::vector<int64_t>> ListDeviceHostIDs(DB& db, int64_t device_id) {
  return IDs(
      db, "SELECT proxy_host_id FROM device_hosts WHERE device_cert_id = ? ORDER BY proxy_host_id",
      {device_id});
}

Result<std::vector<int64_t>> ListAutoAssignHostIDs(DB& db) {
  return IDs(db,
             "SELECT id FROM proxy_hosts WHERE device_cert_auto = 1 AND device_cert_access = 1 "
             "ORDER BY id",
             {});
}

void to_json(nlohmann::json& j, const Person& p) {
  using internal::JsonTime;
  j = nlohmann::json{{"id", p.ID},
                     {"display_name", p.DisplayName},
                     {"mail", p.Mail},
                     {"source", p.Source},
                     {"ext_id", p.ExtID},
                     {"upn", p.UPN},
                     {"eas_user", p.EASUser},
                     {"eas_domain", p.EASDomain},
                     {"dir_status", p.DirStatus},
                     {"dir_changed_at", JsonTime(p.DirChangedAt)},
                     {"last_synced_at", JsonTime(p.LastSyncedAt)},
                     {"rollout", p.Rollout},
                     {"created_at", JsonTime(p.CreatedAt)},
                     {"updated_at", JsonTime(p.UpdatedAt)},
                     {"host_ids", p.HostIDs},
                     {"device_count", p.DeviceCount}};
}

}  // namespace dodive::store
