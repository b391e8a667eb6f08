/*
 * Stores the client certificates of devices, their revoked and paused states and their links to
 * proxy hosts. The links live in two tables: device_hosts supplies HostIDs, while
 * device_cert_hosts is a mirror that RebuildDeviceCertHosts refills from it and
 * LoadDeviceCertSerials reads to give hosts the serials they accept. The two setters write only
 * the mirror, so a later rebuild replaces what they stored. Lists that carry HostIDs load the
 * devices first and add the hosts in a second query. Revoking is final here: neither pause nor
 * resume changes a revoked device.
 */
#include "store/device_certs.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "store/device_records_internal.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

using internal::DeviceCertFromRow;
using internal::kDeviceCertColumns;

namespace {

std::string PlatformOrOther(const std::string& p) {
  return p.empty() ? "other" : p;
}

// A path of blanks counts as missing; any other path is stored trimmed.
std::string EWSPathOrDefault(const std::string& p) {
  auto t = textfmt::Trimmed(p);
  return t.empty() ? std::string(kDefaultEWSPath) : t;
}

// In the record 0 stands for no person or no mail profile; the column gets NULL instead.
std::optional<int64_t> NullIfZero(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

// The clause is pasted into the SQL and must use the alias d. Hosts are filled in after the loop
// because ForEach holds its connection while the callback runs. The id settles the order of
// devices created at the same time.
Result<std::vector<DeviceCert>> ListWhere(DB& db, std::string_view where, const Args& args) {
  std::vector<DeviceCert> out;
  DODIVE_TRY(db.ForEach(
      fmt::format("SELECT {} FROM device_certs d {} ORDER BY d.created_at DESC, d.id DESC",
                  kDeviceCertColumns, where),
      args, [&](const Row& r) {
        out.push_back(DeviceCertFromRow(r));
        return true;
      }));
  DODIVE_TRY(FillDeviceHosts(db, out));
  return out;
}

Result<std::vector<int64_t>> IDList(DB& db, std::string_view sql, int64_t arg) {
  auto rows = db.Query(sql, {arg});
  if (!rows) return std::unexpected(rows.error());
  std::vector<int64_t> out;
  for (const auto& r : *rows) out.push_back(r.Int(0));
  return out;
}

// Replaces the mirror rows on one axis: delete by `key_col`, insert every id above 0.
Status ReplaceMirror(DB& db, const char* key_col, int64_t key, const std::vector<int64_t>& ids,
                     bool ids_are_hosts) {
  // Delete and inserts share one transaction, so readers see either the old set or the new one,
  // and an early return leaves the old one in place.
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  // A column name cannot be bound as a parameter, so it goes into the text; the callers in this
  // file pass fixed names.
  DODIVE_TRY(tx->Exec(fmt::format("DELETE FROM device_cert_hosts WHERE {} = ?", key_col), {key}));
  for (auto id : ids) {
    if (id <= 0) continue;
    // Puts the pair in column order whichever side the key is on. Key 5 with id 3 becomes device
    // 5, host 3 when the ids are hosts, and device 3, host 5 otherwise.
    int64_t dev = ids_are_hosts ? key : id, host = ids_are_hosts ? id : key;
    DODIVE_TRY(tx->Exec(
        "INSERT OR IGNORE INTO device_cert_hosts (device_cert_id, proxy_host_id) VALUES (?, ?)",
        {dev, host}));
  }
  return tx->Commit();
}

}  // namespace

// Reads the first certificate in the text. The memory BIO does not copy cert_pem, which must
// therefore stay alive until parsing is done. Each OpenSSL object has an owner that frees it on
// every return path.
Result<CertIdentity> DeviceCertIdentity(std::string_view cert_pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())), BIO_free);
  if (!bio) return Err("Zertifikat konnte nicht gelesen werden");
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return Err("Zertifikat konnte nicht gelesen werden: kein gültiges PEM-Zertifikat");
  CertIdentity id;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(
      ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr), BN_free);
  if (!bn) return Err("Seriennummer des Zertifikats nicht lesbar");
  // A serial of zero has no bytes in minimal form; it is written as one zero byte.
  int len = std::max(BN_num_bytes(bn.get()), 1);
  // The length comes from the number, not from its encoding, so a sign byte is dropped: a serial
  // encoded as 00 8F gives the single byte 8F. Padding to `len` makes the zero serial one 00 byte.
  std::vector<unsigned char> bytes(static_cast<size_t>(len));
  BN_bn2binpad(bn.get(), bytes.data(), len);
  id.Serial = textfmt::HexEncode(bytes.data(), bytes.size(), true);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &n) != 1)
    return Err("Fingerabdruck des Zertifikats nicht berechenbar");
  // The digest covers the DER form, so line breaks or text around the PEM block do not change the
  // fingerprint.
  id.Fingerprint = "sha256:" + textfmt::HexEncode(md, n);
  return id;
}

// The platform default, the new id and the creation time are written back to d; the default for
// the EWS path goes only into the row.
Status CreateDeviceCert(DB& db, DeviceCert& d) {
  d.Platform = PlatformOrOther(d.Platform);
  auto row = db.QueryRow(
      "INSERT INTO device_certs (label, platform, serial, fingerprint, cert_pem, not_after, "
      "eas_host, eas_email, "
      "eas_user, eas_domain, eas_upn, ews_path, person_id, mail_profile_id, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id, created_at",
      {d.Label, d.Platform, d.Serial, d.Fingerprint, d.CertPEM, d.NotAfter, d.EASHost, d.EASEmail,
       d.EASUser, d.EASDomain, d.EASUPN, EWSPathOrDefault(d.EWSPath), NullIfZero(d.PersonID),
       NullIfZero(d.MailProfileID), internal::NowPlain()});
  if (!row) return std::unexpected(row.error());
  if (*row) {
    d.ID = (*row)->Int(0);
    d.CreatedAt = (*row)->Time(1).value_or(clock::TimePoint{});
  }
  return Ok();
}

namespace {

std::string DeviceMissing(int64_t id) {
  return fmt::format("Gerät {} nicht gefunden", id);
}

// Why a state change changed no row: a device that is gone is an error; one that is already
// in the state (or revoked, which no pause or resume changes) is not.
Status UnchangedDevice(DB& db, int64_t id) {
  auto row = db.QueryRow("SELECT 1 FROM device_certs WHERE id = ?", {id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return Err(DeviceMissing(id), kErrNotFound);
  return Ok();
}

}  // namespace

// Changes the label, platform, mail settings and mail profile only. Serial, fingerprint,
// certificate, person and the revoked or paused state keep their values, whatever d holds for
// them.
Status UpdateDeviceCert(DB& db, const DeviceCert& d) {
  auto r = db.Exec(
      "UPDATE device_certs SET label = ?, platform = ?, eas_host = ?, eas_email = ?, eas_user = ?, "
      "eas_domain = ?, "
      "eas_upn = ?, ews_path = ?, mail_profile_id = ? WHERE id = ?",
      {d.Label, PlatformOrOther(d.Platform), d.EASHost, d.EASEmail, d.EASUser, d.EASDomain,
       d.EASUPN, EWSPathOrDefault(d.EWSPath), NullIfZero(d.MailProfileID), d.ID});
  return detail::OneRow(r, DeviceMissing(d.ID));
}

Result<std::vector<DeviceCert>> ListDeviceCerts(DB& db) {
  return ListWhere(db, "", {});
}

// One record is reused for all rows, so fn must copy what it wants to keep. It runs while the
// query holds its connection and should not call the store. FillDeviceHosts is not called, so this
// is not the way to read HostIDs.
Status ForEachDeviceCert(DB& db, const std::function<bool(const DeviceCert&)>& fn) {
  DeviceCert d;
  return db.ForEach(
      fmt::format("SELECT {} FROM device_certs d ORDER BY d.created_at DESC, d.id DESC",
                  kDeviceCertColumns),
      {}, [&](const Row& r) {
        d = DeviceCertFromRow(r);
        return fn(d);
      });
}

Result<std::optional<DeviceCert>> GetDeviceCert(DB& db, int64_t id) {
  auto row = db.QueryRow(
      fmt::format("SELECT {} FROM device_certs d WHERE d.id = ?", kDeviceCertColumns), {id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<DeviceCert>{};
  // Wrapped in a vector of one so that FillDeviceHosts serves single devices too.
  std::vector<DeviceCert> one{DeviceCertFromRow(**row)};
  DODIVE_TRY(FillDeviceHosts(db, one));
  return std::optional<DeviceCert>(std::move(one.front()));
}

Result<std::vector<DeviceCert>> ListPersonDevices(DB& db, int64_t person_id) {
  return ListWhere(db, "WHERE d.person_id = ?", {person_id});
}

namespace {

// Revokes the device and ends its packages in one unit: its links answer as gone and its
// private key leaves the store. A device revoked before stays revoked; `already_ok` says whether
// that counts as done (a revoke asked for twice) or as a conflict (a re-issue of a device that
// another request has re-issued or revoked meanwhile). A missing device is always an error.
Status revokeDevice(DB& db, int64_t id, bool already_ok) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  // The NULL condition keeps the time of the first revocation and lets just one of two competing
  // calls change the row; the other sees zero rows.
  auto r = tx->Exec("UPDATE device_certs SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL",
                    {clock::Now(), id});
  if (!r) return std::unexpected(r.error());
  if (r->rows_affected != 1) {
    auto state = tx->QueryRow("SELECT 1 FROM device_certs WHERE id = ?", {id});
    if (!state) return std::unexpected(state.error());
    if (!*state) return Err(DeviceMissing(id), kErrNotFound);
    if (!already_ok) {
      return Err(
          "Dieses Gerät ist bereits gesperrt — es wurde inzwischen neu ausgestellt oder gesperrt. "
          "Bitte die Ansicht neu laden.",
          kErrDeviceRevoked);
    }
  }
  // Also reached for a device revoked earlier when `already_ok` is set, so asking again clears any
  // package still left. The conflict path returns before this and deletes nothing.
  DODIVE_TRY(tx->Exec("DELETE FROM device_enrollments WHERE device_cert_id = ?", {id}));
  DODIVE_TRY(tx->Commit());
  return Ok();
}

}  // namespace

Status RevokeDeviceCert(DB& db, int64_t id) {
  return revokeDevice(db, id, true);
}

// For a re-issue: of two requests for the same device, the later one gets kErrDeviceRevoked
// instead of going on to issue a second replacement.
Status RevokeLiveDeviceCert(DB& db, int64_t id) {
  return revokeDevice(db, id, false);
}

// A second pause matches no row and so keeps the first pause time. UnchangedDevice then decides
// between success and not found.
Status PauseDeviceCert(DB& db, int64_t id) {
  auto r = db.Exec(
      "UPDATE device_certs SET paused_at = ? WHERE id = ? AND paused_at IS NULL AND revoked_at IS "
      "NULL",
      {clock::Now(), id});
  if (!r) return std::unexpected(r.error());
  if (r->rows_affected == 1) return Ok();
  return UnchangedDevice(db, id);
}

// There is no check for a pause, so resuming a device that is not paused simply succeeds. A
// revoked device keeps its paused_at.
Status ResumeDeviceCert(DB& db, int64_t id) {
  auto r =
      db.Exec("UPDATE device_certs SET paused_at = NULL WHERE id = ? AND revoked_at IS NULL", {id});
  if (!r) return std::unexpected(r.error());
  if (r->rows_affected == 1) return Ok();
  return UnchangedDevice(db, id);
}

Status DeleteDeviceCert(DB& db, int64_t id) {
  return detail::OneRow(db.Exec("DELETE FROM device_certs WHERE id = ?", {id}), DeviceMissing(id));
}

// Sightings may arrive out of order: with last_seen at 10:05, one from 10:03 changes nothing.
// provisioned_at takes the time of the first recorded sighting and is then kept. An unknown serial
// is not an error.
Status RecordDeviceCertSeen(DB& db, std::string_view serial, std::string_view src_ip,
                            std::string_view host, clock::TimePoint at) {
  auto r = db.Exec(
      "UPDATE device_certs SET last_seen = ?, last_src_ip = ?, last_host = ?, "
      "provisioned_at = COALESCE(provisioned_at, ?) WHERE serial = ? AND (last_seen IS NULL OR "
      "last_seen < ?)",
      {at, src_ip, host, at, serial, at});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

// Clearing and refilling in one transaction keeps others from seeing an empty mirror. The EXISTS
// test leaves out links whose device is gone.
Status RebuildDeviceCertHosts(DB& db) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  DODIVE_TRY(tx->Exec("DELETE FROM device_cert_hosts"));
  DODIVE_TRY(
      tx->Exec("INSERT INTO device_cert_hosts (device_cert_id, proxy_host_id) "
               "SELECT dh.device_cert_id, dh.proxy_host_id FROM device_hosts dh "
               "WHERE EXISTS (SELECT 1 FROM device_certs d WHERE d.id = dh.device_cert_id)"));
  return tx->Commit();
}

// Expired certificates are left out, as their date already rules them out. HostIDs are not filled.
Result<std::vector<DeviceCert>> ListRevokedDeviceCerts(DB& db) {
  std::vector<DeviceCert> out;
  DODIVE_TRY(db.ForEach(
      fmt::format(
          "SELECT {} FROM device_certs d WHERE d.revoked_at IS NOT NULL AND d.not_after > ? "
          "ORDER BY d.id",
          kDeviceCertColumns),
      {clock::Now()}, [&](const Row& r) {
        out.push_back(DeviceCertFromRow(r));
        return true;
      }));
  return out;
}

// Fills the serials into `hosts` and returns something else: the revoked devices. Only
// certificates that are neither revoked, paused nor expired count. Every list is cleared before
// the query, so a host without devices ends up empty and stale serials do not survive an error.
Result<std::vector<DeviceCert>> LoadDeviceCertSerials(DB& db, std::vector<ProxyHost>& hosts) {
  std::map<int64_t, ProxyHost*> by_id;
  for (auto& h : hosts) {
    h.DeviceCertSerials.clear();
    if (h.ID > 0) by_id[h.ID] = &h;  // a later host with the same id wins
  }
  auto st = db.ForEach(
      "SELECT dch.proxy_host_id, d.serial FROM device_cert_hosts dch JOIN device_certs d ON d.id = "
      "dch.device_cert_id "
      "WHERE d.revoked_at IS NULL AND d.paused_at IS NULL AND d.not_after > ? ORDER BY "
      "dch.proxy_host_id, d.serial",
      {clock::Now()}, [&](const Row& r) {
        // The mirror may name hosts the caller did not pass in; their rows are skipped.
        auto it = by_id.find(r.Int(0));
        if (it != by_id.end()) it->second->DeviceCertSerials.push_back(r.Text(1));
        return true;
      });
  if (!st) return std::unexpected(st.error());
  return ListRevokedDeviceCerts(db);
}

Status FillDeviceHosts(DB& db, std::vector<DeviceCert>& devices) {
  // Also keeps the query below from being built with an empty IN list.
  if (devices.empty()) return Ok();
  // (device, host) pairs in ascending order: of the listed devices when they are few (one
  // person's), else of all.
  std::vector<std::pair<int64_t, int64_t>> pairs;
  auto collect = [&](const Row& r) {
    pairs.emplace_back(r.Int(0), r.Int(1));
    return true;
  };
  constexpr size_t kFew = 64;
  Status st;
  // Up to 64 devices are asked for by id; from 65 on the whole table is read in one query and the
  // matching below picks out what is needed.
  if (devices.size() <= kFew) {
    Args ids;
    for (const auto& d : devices) ids.emplace_back(d.ID);
    st = db.ForEach(fmt::format("SELECT device_cert_id, proxy_host_id FROM device_hosts WHERE "
                                "device_cert_id IN ({}) ORDER BY device_cert_id, proxy_host_id",
                                internal::Placeholders(ids.size())),
                    ids, collect);
  } else {
    st = db.ForEach(
        "SELECT device_cert_id, proxy_host_id FROM device_hosts ORDER BY device_cert_id, "
        "proxy_host_id",
        {}, collect);
  }
  if (!st) return st;
  for (auto& d : devices) {
    // The comparison looks at the device id alone, and the binary search relies on the ORDER BY of
    // both queries. With pairs (2,4), (5,1), (5,9), (7,3), device 5 starts at (5,1), takes hosts 1
    // and 9 and stops at 7. The devices themselves may be in any order.
    auto it = std::lower_bound(pairs.begin(), pairs.end(), std::pair<int64_t, int64_t>{d.ID, 0},
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    d.HostIDs.clear();
    for (; it != pairs.end() && it->first == d.ID; ++it) d.HostIDs.push_back(it->second);
  }
  return Ok();
}

// Replaces the hosts of one device in the mirror; an empty list removes them all.
Status SetDeviceCertHosts(DB& db, int64_t device_id, const std::vector<int64_t>& host_ids) {
  return ReplaceMirror(db, "device_cert_id", device_id, host_ids, true);
}

// The same from the host's side: the links of other hosts to these devices stay.
Status SetHostDeviceCerts(DB& db, int64_t host_id, const std::vector<int64_t>& device_ids) {
  return ReplaceMirror(db, "proxy_host_id", host_id, device_ids, false);
}

// Reads the mirror, so the answer can differ from HostIDs, which come from device_hosts.
Result<std::vector<int64_t>> ListDeviceCertHostIDs(DB& db, int64_t device_id) {
  return IDList(
      db,
      "SELECT proxy_host_id FROM device_cert_hosts WHERE device_cert_id = ? ORDER BY proxy_host_id",
      device_id);
}

Result<std::vector<int64_t>> ListHostDeviceCertIDs(DB& db, int64_t host_id) {
  return IDList(db,
                "SELECT device_cert_id FROM device_cert_hosts WHERE proxy_host_id = ? ORDER BY "
                "device_cert_id",
                host_id);
}

// The certificate text itself is left out. host_ids shows what the record holds, so the devices
// must have gone through FillDeviceHosts first.
void to_json(nlohmann::json& j, const DeviceCert& d) {
  using internal::JsonTime;
  j = nlohmann::json{{"id", d.ID},
                     {"label", d.Label},
                     {"platform", d.Platform},
                     {"serial", d.Serial},
                     {"fingerprint", d.Fingerprint},
                     {"not_after", JsonTime(d.NotAfter)},
                     {"revoked_at", JsonTime(d.RevokedAt)},
                     {"paused_at", JsonTime(d.PausedAt)},
                     {"created_at", JsonTime(d.CreatedAt)},
                     {"last_seen", JsonTime(d.LastSeen)},
                     {"last_src_ip", d.LastSrcIP},
                     {"last_host", d.LastHost},
                     {"eas_host", d.EASHost},
                     {"eas_email", d.EASEmail},
                     {"eas_user", d.EASUser},
                     {"eas_domain", d.EASDomain},
                     {"eas_upn", d.EASUPN},
                     {"ews_path", d.EWSPath},
                     {"mail_profile_id", d.MailProfileID},
                     {"provisioned_at", JsonTime(d.ProvisionedAt)},
                     {"person_id", d.PersonID},
                     {"host_ids", d.HostIDs}};
}

}  // namespace dodive::store
