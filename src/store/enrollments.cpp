/*
 * Keeps delivery packages in device_enrollments and moves them through their life with conditional
 * SQL: created, optionally bound to a client or handed off to a child copy, claimed once,
 * refetchable for a short while, then purged. The state lives in the row's columns, so a WHERE
 * clause that matches no row is how a wrong state or a lost race shows, mostly as an empty
 * optional or false rather than an error. Lookups by token go through TokenDigest, and FromRow
 * turns rows with differing column sets into one record while opening what was sealed. A root and
 * its hand-off copies form a family that delivers its payload to one claimer.
 */
#include "store/enrollments.h"

#include <chrono>

#include <nlohmann/json.hpp>
#include "secret/box.h"
#include "store/device_records_internal.h"

namespace dodive::store {

using internal::TokenDigest;

namespace {

// Shared by RefetchDeviceEnrollment and PurgeDeviceEnrollments with complementary comparisons. For
// a claim at 10:00, a refetch at 10:14 still finds the row; at 10:15 the refetch refuses it and
// the purge may delete it.
constexpr auto kRefetchWindow = std::chrono::minutes(15);
// PurgeDeviceEnrollments keeps expired rows for an hour through its own literal. Raising this
// value alone would have EnrollmentForPasswordMail look for rows the purge has already deleted.
constexpr auto kPasswordMailGrace = std::chrono::hours(1);

// Sealing through the store's box; without one the values pass unchanged.
Result<Blob> SealPayload(DB& db, const Blob& b) {
  if (!db.SecretBox()) return b;
  return db.SecretBox()->EncryptBytes(b);
}
Result<std::string> SealPassword(DB& db, const std::string& s) {
  if (!db.SecretBox()) return s;
  return db.SecretBox()->EncryptString(s);
}
// The return type has no room for an error, so FromRow takes an empty result as a failed
// decryption. A package whose payload really is empty is therefore unreadable too.
Blob OpenPayload(DB& db, const Blob& b) {
  if (!db.SecretBox()) return b;
  return db.SecretBox()->DecryptBytes(b);
}
Result<std::string> OpenPassword(DB& db, const std::string& s) {
  if (!db.SecretBox()) return s;
  auto r = db.SecretBox()->DecryptStringErr(s);
  if (!r) return std::unexpected(r.error().Wrap("Kennwort des Auslieferungspakets"));
  return r;
}

// Reads whichever package columns the row carries; opens password and payload when present.
Result<DeviceEnrollment> FromRow(DB& db, const Row& r) {
  DeviceEnrollment e;
  // A negative index means the query did not select the column, and the field then keeps its
  // default. An empty BoundTo proves a package unbound only if the query listed the binding
  // columns; the RETURNING list in ClaimDeviceEnrollment, for one, does not.
  auto has = [&](std::string_view c) { return r.Index(c) >= 0; };
  e.TokenDigest = r.Text("token");
  e.DeviceCertID = r.Int("device_cert_id");
  e.Kind = r.Text("kind");
  e.ExpiresAt = r.Time("expires_at").value_or(clock::TimePoint{});
  if (has("claimed_at")) e.ClaimedAt = r.Time("claimed_at");
  e.CreatedAt = r.Time("created_at").value_or(clock::TimePoint{});
  if (has("parent_token")) e.ParentToken = r.Text("parent_token");
  if (has("via_rollout")) e.ViaRollout = r.Bool("via_rollout");
  if (has("pw_mailed_at")) e.PwMailedAt = r.Time("pw_mailed_at");
  if (has("mail_lang")) e.MailLang = r.Text("mail_lang");
  if (has("bound_to")) {
    e.BoundTo = r.Text("bound_to");
    e.BoundAt = r.Time("bound_at");
    e.BoundAgent = r.Text("bound_agent");
    e.BoundIP = r.Text("bound_ip");
  }
  if (has("password_enc")) {
    auto pw = OpenPassword(db, r.Text("password_enc"));
    if (!pw) return std::unexpected(pw.error());
    e.Password = std::move(*pw);
  }
  if (has("token_enc")) {
    std::string sealed = r.Text("token_enc");
    // Only a sealed copy counts: without the box the raw token is never stored.
    if (!sealed.empty() && db.SecretBox() && secret::IsEncrypted(sealed)) {
      auto raw = db.SecretBox()->DecryptStringErr(sealed);
      // A sealed copy that does not open, or whose digest differs from the row's, leaves Token
      // empty instead of failing the read. The digest check keeps a link from being shown that
      // would not find this row. A password that does not open, by contrast, fails the whole
      // record.
      if (raw && TokenDigest(*raw) == e.TokenDigest) e.Token = std::move(*raw);
    }
  }
  if (has("payload_enc")) {
    e.Payload = OpenPayload(db, r.Bytes("payload_enc"));
    if (e.Payload.empty()) return Err("Auslieferungspaket konnte nicht entschlüsselt werden");
  }
  return e;
}

// Keeps three outcomes apart: a database or decryption error, no matching row (an empty optional),
// and a record. A raw_token given by the caller replaces whatever FromRow opened, since a query by
// token has already proved that it belongs to the row.
Result<std::optional<DeviceEnrollment>> ReadOne(DB& db, std::string_view sql, const Args& args,
                                                std::string_view raw_token = {}) {
  auto row = db.QueryRow(sql, args);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<DeviceEnrollment>{};
  auto e = FromRow(db, **row);
  if (!e) return std::unexpected(e.error());
  if (!raw_token.empty()) e->Token = std::string(raw_token);
  return std::optional<DeviceEnrollment>(std::move(*e));
}

// The sealed raw token of a root package; empty without the box.
Result<std::string> SealToken(DB& db, std::string_view token) {
  // Unlike SealPassword and SealPayload, this never passes the value through: without a box the
  // column gets an empty string, so a plain token cannot reach the table.
  if (!db.SecretBox() || token.empty()) return std::string();
  return db.SecretBox()->EncryptString(token);
}

constexpr const char* kBindingCols = "bound_to, bound_at, bound_agent, bound_ip";

// The package's device is not revoked (a package stored before revoking removed them).
constexpr const char* kLiveDevice =
    "device_cert_id IN (SELECT id FROM device_certs WHERE revoked_at IS NULL)";

// True while no package of the row's family (its root and the root's hand-off copies) has been
// claimed: the private key leaves the appliance once per family. `t` names the row's table.
std::string FamilyUnclaimed(std::string_view t) {
  // Resolves the row to its root digest. For a root R with a copy C (parent_token R), both rows
  // yield R, and the subquery then looks at R itself and at every row whose parent is R. A claim
  // on either one blocks the other. The argument must be the table name or alias used by the outer
  // statement, otherwise the subquery is not tied to the outer row.
  std::string root =
      fmt::format("(CASE WHEN {0}.parent_token = '' THEN {0}.token ELSE {0}.parent_token END)", t);
  return fmt::format(
      "NOT EXISTS (SELECT 1 FROM device_enrollments fam WHERE fam.claimed_at IS NOT NULL AND "
      "(fam.token = {0} OR fam.parent_token = {0}))",
      root);
}

}  // namespace

// Needs the raw token in e.Token. Sealing comes before the transaction, so an encryption failure
// leaves the stored packages alone. The record is changed only after the commit, when CreatedAt
// and TokenDigest are filled in; on an error it stays as the caller passed it.
Status CreateDeviceEnrollment(DB& db, DeviceEnrollment& e) {
  auto payload = SealPayload(db, e.Payload);
  if (!payload) return std::unexpected(payload.error());
  auto password = SealPassword(db, e.Password);
  if (!password) return std::unexpected(password.error());
  std::string lang = e.MailLang.empty() ? "de" : e.MailLang;
  std::string digest = TokenDigest(e.Token);
  auto sealed_token = SealToken(db, e.Token);
  if (!sealed_token) return std::unexpected(sealed_token.error());
  // Removing the earlier packages and inserting the new one is one step: a failed insert
  // must not leave the device without its previous package.
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  // Takes hand-off copies and claimed rows along as well. With them goes the mark that the old
  // family was delivered, so the new package starts as an unclaimed family of its own.
  DODIVE_TRY(tx->Exec("DELETE FROM device_enrollments WHERE device_cert_id = ?", {e.DeviceCertID}));
  auto row = tx->QueryRow(
      "INSERT INTO device_enrollments (token, device_cert_id, kind, payload_enc, password_enc, "
      "expires_at, via_rollout, mail_lang, created_at, token_enc) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING created_at",
      {digest, e.DeviceCertID, e.Kind, std::move(*payload), std::move(*password), e.ExpiresAt,
       e.ViaRollout, lang, internal::NowPlain(), std::move(*sealed_token)});
  if (!row) return std::unexpected(row.error());
  DODIVE_TRY(tx->Commit());
  // Taken from RETURNING, so the record carries the creation time as the table holds it.
  if (*row) e.CreatedAt = (*row)->Time(0).value_or(clock::TimePoint{});
  e.TokenDigest = digest;
  return Ok();
}

// Test and claim are a single UPDATE: of two requests with the same token, only one finds
// claimed_at still NULL and gets the row back. Unknown, expired, revoked and already delivered
// packages all give the same empty optional, so the caller cannot tell them apart from this
// result.
Result<std::optional<DeviceEnrollment>> ClaimDeviceEnrollment(DB& db, std::string_view token) {
  auto now = clock::Now();
  auto row = db.QueryRow(
      "UPDATE device_enrollments SET claimed_at = ? WHERE token = ? AND claimed_at IS NULL AND "
      "expires_at > ? AND " +
          std::string(kLiveDevice) + " AND " + FamilyUnclaimed("device_enrollments") +
          " RETURNING token, device_cert_id, kind, payload_enc, password_enc, expires_at, "
          "claimed_at, "
          "created_at",
      {now, TokenDigest(token), now});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<DeviceEnrollment>{};
  auto e = FromRow(db, **row);
  if (!e) return std::unexpected(e.error());
  e->Token = std::string(token);
  // The NULL test keeps the time of the first delivery when a later package of the same device is
  // claimed. A set provisioned_at also lets PurgeDeviceEnrollments drop the device's unclaimed
  // root packages.
  auto r =
      db.Exec("UPDATE device_certs SET provisioned_at = ? WHERE id = ? AND provisioned_at IS NULL",
              {now, e->DeviceCertID});
  if (!r) return std::unexpected(r.error());
  return std::optional<DeviceEnrollment>(std::move(*e));
}

// Applies the same conditions as ClaimDeviceEnrollment but changes nothing and leaves Payload
// empty, as payload_enc is not selected. A hit is no reservation: another request can claim the
// package before the caller does.
Result<std::optional<DeviceEnrollment>> PeekDeviceEnrollment(DB& db, std::string_view token) {
  return ReadOne(
      db,
      fmt::format("SELECT token, device_cert_id, kind, password_enc, expires_at, created_at, {}, "
                  "parent_token, via_rollout FROM device_enrollments e "
                  "WHERE token = ? AND claimed_at IS NULL AND expires_at > ? AND {} AND {}",
                  kBindingCols, kLiveDevice, FamilyUnclaimed("e")),
      {TokenDigest(token), clock::Now()}, token);
}

// Serves a repeated download after the claim, when ClaimDeviceEnrollment no longer matches. The
// package must still be unexpired, so the window can end early: claimed at 10:00 with expiry at
// 10:05, it is refused from 10:05 on.
Result<std::optional<DeviceEnrollment>> RefetchDeviceEnrollment(DB& db, std::string_view token) {
  auto now = clock::Now();
  return ReadOne(
      db,
      fmt::format(
          "SELECT token, device_cert_id, kind, payload_enc, password_enc, expires_at, claimed_at, "
          "created_at, {}, parent_token FROM device_enrollments "
          "WHERE token = ? AND claimed_at IS NOT NULL AND claimed_at > ? AND expires_at > ? AND {}",
          kBindingCols, kLiveDevice),
      {TokenDigest(token), now - kRefetchWindow, now}, token);
}

// Considers unclaimed roots only, bound ones included, and does not look at revocation. Token
// comes from the sealed copy here, because the caller has just a device id; it is empty when there
// is none to open.
Result<std::optional<DeviceEnrollment>> LatestDeviceEnrollment(DB& db, int64_t device_id,
                                                               bool also_expired) {
  std::string sql = fmt::format(
      "SELECT token, device_cert_id, kind, password_enc, expires_at, claimed_at, created_at, {}, "
      "parent_token, via_rollout, pw_mailed_at, mail_lang, token_enc FROM device_enrollments "
      "WHERE device_cert_id = ? AND claimed_at IS NULL AND parent_token = ''",
      kBindingCols);
  Args args{device_id};
  if (!also_expired) {
    // The condition and its argument are added together, since placeholders are matched by
    // position.
    sql += " AND expires_at > ?";
    args.emplace_back(clock::Now());
  }
  // The rowid decides between packages with an equal created_at, so that the later insert wins.
  sql += " ORDER BY created_at DESC, rowid DESC LIMIT 1";
  return ReadOne(db, sql, args);
}

// Reads the payload without claiming it, so the package stays available to the link. Expiry is not
// tested and hand-off copies count as well; a package already bound to a client is left out. Token
// stays empty, as token_enc is not selected.
Result<std::optional<DeviceEnrollment>> AdminReadDeviceEnrollment(DB& db, int64_t device_id) {
  return ReadOne(
      db,
      fmt::format(
          "SELECT token, device_cert_id, kind, payload_enc, password_enc, expires_at, claimed_at, "
          "created_at, {}, parent_token, via_rollout, pw_mailed_at, mail_lang "
          "FROM device_enrollments WHERE device_cert_id = ? AND claimed_at IS NULL AND bound_to = "
          "'' "
          "ORDER BY created_at DESC, rowid DESC LIMIT 1",
          kBindingCols),
      {device_id});
}

// The old expiry is not tested, so a package that has run out becomes usable again as long as its
// row has not been purged. False covers an unknown token as well as a claimed or bound package.
Result<bool> RenewDeviceEnrollment(DB& db, std::string_view token, clock::TimePoint new_expiry) {
  auto r = db.Exec(
      "UPDATE device_enrollments SET expires_at = ? WHERE token = ? AND claimed_at IS NULL AND "
      "bound_to = ''",
      {new_expiry, TokenDigest(token)});
  if (!r) return std::unexpected(r.error());
  return r->rows_affected > 0;
}

// Takes the stored digest of the old token, not the raw one, and must not hash it again. Replacing
// the digest ends the old link at once. Without a box token_enc becomes empty, and the caller's
// new_token is then the only raw copy.
Result<bool> ReissueEnrollmentToken(DB& db, std::string_view old_digest, std::string_view new_token,
                                    clock::TimePoint new_expiry) {
  auto sealed = SealToken(db, new_token);
  if (!sealed) return std::unexpected(sealed.error());
  auto r = db.Exec(
      "UPDATE device_enrollments SET token = ?, token_enc = ?, expires_at = ? "
      "WHERE token = ? AND claimed_at IS NULL AND bound_to = ''",
      {TokenDigest(new_token), *sealed, new_expiry, old_digest});
  if (!r) return std::unexpected(r.error());
  return r->rows_affected > 0;
}

// The first client wins: the test for an empty bound_to sits in the UPDATE itself, so a second
// bind returns false even with the same secret. Once bound, a package is out of reach for
// RenewDeviceEnrollment, ReissueEnrollmentToken and AdminReadDeviceEnrollment.
Result<bool> BindDeviceEnrollment(DB& db, std::string_view token, std::string_view binding_secret,
                                  std::string_view user_agent, std::string_view client_ip) {
  // An empty secret would leave the package looking unbound.
  if (binding_secret.empty()) return false;
  auto now = clock::Now();
  auto r = db.Exec(
      "UPDATE device_enrollments SET bound_to = ?, bound_at = ?, bound_agent = ?, bound_ip = ? "
      "WHERE token = ? AND bound_to = '' AND claimed_at IS NULL AND expires_at > ?",
      {binding_secret, now, user_agent, client_ip, TokenDigest(token), now});
  if (!r) return std::unexpected(r.error());
  return r->rows_affected > 0;
}

// Replaces the root's unclaimed copy by a new one, so at most one open copy exists per root.
// Payload and password are copied in their stored form and need no opening. The test for an empty
// parent_token stops a copy from handing off in turn, which keeps families one level deep, as
// FamilyUnclaimed assumes.
Result<std::optional<DeviceEnrollment>> HandOffDeviceEnrollment(DB& db, std::string_view root_token,
                                                                std::string_view child_token,
                                                                clock::TimePoint child_expiry) {
  auto root = TokenDigest(root_token);
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  // A claimed copy stays: it is what marks the family as delivered.
  DODIVE_TRY(tx->Exec(
      "DELETE FROM device_enrollments WHERE parent_token = ? AND claimed_at IS NULL", {root}));
  // Only a live root whose family delivered nothing hands off.
  auto ins = tx->Exec(
      "INSERT INTO device_enrollments (token, device_cert_id, kind, payload_enc, password_enc, "
      "expires_at, "
      "parent_token, created_at) "
      "SELECT ?, device_cert_id, kind, payload_enc, password_enc, ?, token, ? FROM "
      "device_enrollments "
      "WHERE token = ? AND claimed_at IS NULL AND parent_token = '' AND expires_at > ? AND " +
          std::string(kLiveDevice) +
          " AND NOT EXISTS (SELECT 1 FROM device_enrollments c WHERE c.parent_token = ? AND "
          "c.claimed_at IS NOT NULL)",
      {TokenDigest(child_token), child_expiry, internal::NowPlain(), root, clock::Now(), root});
  if (!ins) return std::unexpected(ins.error());
  // No inserted row means the root did not qualify. The rollback then brings back the copy deleted
  // above.
  if (ins->rows_affected == 0) {
    tx->Rollback();
    return Err("kein übergebbares Paket");
  }
  DODIVE_TRY(tx->Commit());
  // Only the token fields and the expiry are filled in; device id, kind, payload and password stay
  // at their defaults. ParentToken holds the raw root token here, whereas a row read back gives
  // its digest.
  DeviceEnrollment child;
  child.Token = std::string(child_token);
  child.TokenDigest = TokenDigest(child_token);
  child.ExpiresAt = child_expiry;
  child.ParentToken = std::string(root_token);
  return std::optional<DeviceEnrollment>(std::move(child));
}

// Three rules apply: claimed rows go once the refetch window has passed, any row goes an hour
// after its expiry, and unclaimed roots go regardless of expiry when their device was provisioned
// or seen. Open hand-off copies are exempt from the third rule. Returns the number of deleted
// rows.
Result<int64_t> PurgeDeviceEnrollments(DB& db) {
  auto now = clock::Now();
  auto r = db.Exec(
      "DELETE FROM device_enrollments WHERE (claimed_at IS NOT NULL AND claimed_at <= ?) OR "
      "expires_at <= ? "
      "OR (claimed_at IS NULL AND parent_token = '' AND device_cert_id IN "
      "(SELECT id FROM device_certs WHERE provisioned_at IS NOT NULL OR last_seen IS NOT NULL))",
      {now - kRefetchWindow, now - std::chrono::hours(1)});
  if (!r) return std::unexpected(r.error());
  return r->rows_affected;
}

// Answers from the rows still present, copies included. After the purge or a new
// CreateDeviceEnrollment has removed the claimed row, the answer is false again.
Result<bool> DeviceEnrollmentWasFetched(DB& db, int64_t device_id) {
  auto row = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM device_enrollments WHERE device_cert_id = ? AND claimed_at IS "
      "NOT NULL)",
      {device_id});
  if (!row) return std::unexpected(row.error());
  return *row && (*row)->Bool(0);
}

// Fetched describes this one row: if a copy was claimed, the root's token still reports false.
// Used compares with the package's creation, so a device last seen at 09:00 does not count for a
// package created at 10:00. COALESCE turns a NULL comparison into 0, and an unknown token yields
// false for both.
Result<EnrollmentState> EnrollmentProgress(DB& db, std::string_view token) {
  auto row = db.QueryRow(
      "SELECT e.claimed_at IS NOT NULL, COALESCE(d.last_seen IS NOT NULL AND d.last_seen > "
      "e.created_at, 0) "
      "FROM device_enrollments e LEFT JOIN device_certs d ON d.id = e.device_cert_id WHERE e.token "
      "= ?",
      {TokenDigest(token)});
  if (!row) return std::unexpected(row.error());
  EnrollmentState s;
  if (*row) {
    s.Fetched = (*row)->Bool(0);
    s.Used = (*row)->Bool(1);
  }
  return s;
}

// Expired roots count as pending until they are purged, since expiry is not tested.
Result<std::set<int64_t>> ListPendingEnrollmentCertIDs(DB& db) {
  std::set<int64_t> ids;
  auto st = db.ForEach(
      "SELECT DISTINCT device_cert_id FROM device_enrollments WHERE claimed_at IS NULL AND "
      "parent_token = ''",
      {}, [&](const Row& r) {
        ids.insert(r.Int(0));
        return true;
      });
  if (!st) return std::unexpected(st.error());
  return ids;
}

// Does not test claimed_at, so the password can still be mailed after the package was fetched,
// while the row exists. The cutoff is moved back an hour: a package that expired at 12:00 is found
// until just before 13:00.
Result<std::optional<DeviceEnrollment>> EnrollmentForPasswordMail(DB& db, std::string_view token) {
  return ReadOne(
      db,
      std::string("SELECT token, device_cert_id, kind, password_enc, expires_at, created_at, "
                  "via_rollout, pw_mailed_at, mail_lang FROM device_enrollments "
                  "WHERE token = ? AND parent_token = '' AND expires_at > ? AND ") +
          kLiveDevice,
      {TokenDigest(token), clock::Now() - kPasswordMailGrace}, token);
}

Status MarkEnrollmentPasswordMailed(DB& db, std::string_view token) {
  auto r = db.Exec("UPDATE device_enrollments SET pw_mailed_at = ? WHERE token = ?",
                   {clock::Now(), TokenDigest(token)});
  return detail::OneRow(r, "Auslieferungspaket nicht gefunden");
}

void to_json(nlohmann::json& j, const DeviceEnrollment& e) {
  using internal::JsonTime;
  // The token is the raw one and is empty when the record was read without a caller's token or a
  // sealed copy that opens.
  j = nlohmann::json{{"token", e.Token},
                     {"device_cert_id", e.DeviceCertID},
                     {"kind", e.Kind},
                     {"expires_at", JsonTime(e.ExpiresAt)},
                     {"claimed_at", JsonTime(e.ClaimedAt)},
                     {"created_at", JsonTime(e.CreatedAt)},
                     {"bound_at", JsonTime(e.BoundAt)},
                     {"bound_agent", e.BoundAgent},
                     {"bound_ip", e.BoundIP}};
}

}  // namespace dodive::store
