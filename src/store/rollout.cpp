/*
 * Rows of person_rollout_queue move from 'queued' to 'done' or 'failed': QueueRollout inserts
 * them, NextRolloutItem reads the first due one, and FinishRolloutItem or FailRolloutItem records
 * how it went. The read changes nothing, so the same item comes back until one of those two is
 * called for it. A failed attempt below the limit stays 'queued' with a later run_after and is
 * found again by the same read. The setup tokens follow a separate path: they are matched by
 * digest, and a claim is a single UPDATE that both tests the token and marks it used.
 */
#include "store/rollout.h"

#include "store/device_records_internal.h"

namespace dodive::store {

// Returns the number of rows really inserted. A platform that already has a queued row for this
// person is skipped, while a done or failed row does not block a new one: for platforms a and b
// with a already queued the result is 1. All inserts share one transaction, so an error on one
// platform leaves none of them queued.
Result<int64_t> QueueRollout(DB& db, int64_t person_id, const std::vector<std::string>& platforms,
                             std::string_view lang) {
  std::string l = lang.empty() ? "de" : std::string(lang);
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  int64_t n = 0;
  auto now = internal::NowPlain();
  for (const auto& p : platforms) {
    // The test is part of the INSERT, so a platform listed twice in one call is queued once: the
    // second pass already sees the row of the first.
    auto r = tx->Exec(
        "INSERT INTO person_rollout_queue (person_id, platform, lang, run_after, created_at) "
        "SELECT ?, ?, ?, ?, ? WHERE NOT EXISTS (SELECT 1 FROM person_rollout_queue "
        "WHERE person_id = ? AND platform = ? AND state = 'queued')",
        {person_id, p, l, now, now, person_id, p});
    if (!r) {
      tx->Rollback();
      return std::unexpected(r.error());
    }
    n += r->rows_affected;
  }
  DODIVE_TRY(tx->Commit());
  return n;
}

Result<std::optional<RolloutItem>> NextRolloutItem(DB& db) {
  // Rows whose run_after still lies ahead are passed over, so an item waiting for its retry does
  // not hold up those with higher ids.
  auto row = db.QueryRow(
      "SELECT id, person_id, platform, attempts, last_error, lang FROM person_rollout_queue "
      "WHERE state = 'queued' AND run_after <= ? ORDER BY id LIMIT 1",
      {clock::Now()});
  if (!row) return std::unexpected(row.error());
  // Nothing due is a normal result, told apart from a failed query by the empty optional.
  if (!*row) return std::optional<RolloutItem>{};
  const Row& r = **row;
  return std::optional<RolloutItem>(
      RolloutItem{r.Int(0), r.Int(1), r.Text(2), static_cast<int>(r.Int(3)), r.Text(4), r.Text(5)});
}

// Clears last_error, so a finished row does not keep the text of an earlier failed attempt; the
// attempts count stays.
Status FinishRolloutItem(DB& db, int64_t id) {
  return detail::OneRow(
      db.Exec("UPDATE person_rollout_queue SET state = 'done', last_error = '' WHERE id = ?", {id}),
      fmt::format("Rollout-Eintrag {} nicht gefunden", id));
}

// Counts the attempt that just failed, then reschedules or gives up. With max_attempts 3, stored
// counts 0 and 1 become 1 and 2 and the row stays queued; a stored 2 becomes 3, which is no longer
// below the limit, and the row turns 'failed'.
Status FailRolloutItem(DB& db, int64_t id, std::string_view error_text, int max_attempts,
                       clock::Duration backoff) {
  auto row = db.QueryRow("SELECT attempts FROM person_rollout_queue WHERE id = ?", {id});
  if (!row) return std::unexpected(row.error());
  if (!*row) return Err(fmt::format("Rollout-Eintrag {} nicht gefunden", id), kErrNotFound);
  int64_t attempts = (*row)->Int(0) + 1;
  Result<ExecResult> r;
  // The retry branch leaves state alone: moving run_after is enough to keep the row from
  // NextRolloutItem until the backoff is over.
  if (attempts < max_attempts)
    r = db.Exec(
        "UPDATE person_rollout_queue SET attempts = ?, last_error = ?, run_after = ? WHERE id = ?",
        {attempts, error_text, clock::Now() + backoff, id});
  else
    r = db.Exec(
        "UPDATE person_rollout_queue SET state = 'failed', attempts = ?, last_error = ? WHERE id = "
        "?",
        {attempts, error_text, id});
  return detail::OneRow(r, fmt::format("Rollout-Eintrag {} nicht gefunden", id));
}

Result<RolloutCounts> RolloutSummary(DB& db) {
  // A comparison yields 0 or 1 in SQLite, so SUM counts the matches; over an empty table SUM is
  // NULL, which COALESCE turns into 0.
  auto row = db.QueryRow(
      "SELECT COALESCE(SUM(state = 'queued'), 0), COALESCE(SUM(state = 'failed'), 0) FROM "
      "person_rollout_queue");
  if (!row) return std::unexpected(row.error());
  RolloutCounts c;
  if (*row) {
    c.Queued = (*row)->Int(0);
    c.Failed = (*row)->Int(1);
  }
  return c;
}

// The query does not read lang, so Lang is empty in the returned items.
Result<std::vector<RolloutItem>> PersonRolloutErrors(DB& db, int64_t person_id) {
  auto rows = db.Query(
      "SELECT id, person_id, platform, attempts, last_error FROM person_rollout_queue "
      "WHERE person_id = ? AND state = 'failed' ORDER BY id",
      {person_id});
  if (!rows) return std::unexpected(rows.error());
  std::vector<RolloutItem> out;
  for (const auto& r : *rows)
    out.push_back(
        RolloutItem{r.Int(0), r.Int(1), r.Text(2), static_cast<int>(r.Int(3)), r.Text(4), ""});
  return out;
}

// Only a queued row excludes a person here: someone whose rollout failed, or finished without
// leaving a device certificate, is listed again.
Result<std::vector<Person>> PersonsWithoutProfiles(DB& db) {
  return internal::QueryPersons(
      db,
      "WHERE p.dir_status = 'active' "
      "AND NOT EXISTS (SELECT 1 FROM device_certs d WHERE d.person_id = p.id) "
      "AND NOT EXISTS (SELECT 1 FROM person_rollout_queue q WHERE q.person_id = p.id "
      "AND q.state = 'queued') ORDER BY p.id",
      {});
}

Status CreateLDAPSetupToken(DB& db, std::string_view token, std::string_view host, int port,
                            std::string_view created_by, clock::Duration lifetime) {
  auto now = clock::Now();
  auto r = db.Exec(
      "INSERT INTO ldap_setup_tokens (token, host, port, created_by, expires_at, created_at) "
      "VALUES (?, ?, ?, ?, ?, ?)",
      {internal::TokenDigest(token), host, port, created_by, now + lifetime, internal::NowPlain()});
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Result<std::optional<LDAPSetupToken>> ClaimLDAPSetupToken(DB& db, std::string_view token,
                                                          std::string_view caller_ip) {
  auto now = clock::Now();
  // Test and mark happen in one statement, so a second claim of the same token matches no row and
  // gets an empty optional. An unknown or expired token ends the same way.
  auto row = db.QueryRow(
      "UPDATE ldap_setup_tokens SET used_at = ?, used_ip = ? WHERE token = ? AND used_at IS NULL "
      "AND expires_at > ? "
      "RETURNING host, port, created_at",
      {now, caller_ip, internal::TokenDigest(token), now});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<LDAPSetupToken>{};
  const Row& r = **row;
  // The table holds only the digest, so Token is filled from the caller's raw text.
  return std::optional<LDAPSetupToken>(LDAPSetupToken{std::string(token), r.Text(0),
                                                      static_cast<int>(r.Int(1)),
                                                      r.Time(2).value_or(clock::TimePoint{})});
}

Result<std::optional<LDAPSetupToken>> PendingLDAPSetupToken(DB& db, std::string_view token) {
  auto row = db.QueryRow(
      "SELECT host, port, created_at FROM ldap_setup_tokens WHERE token = ? AND used_at IS NULL "
      "AND expires_at > ?",
      {internal::TokenDigest(token), clock::Now()});
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<LDAPSetupToken>{};
  const Row& r = **row;
  return std::optional<LDAPSetupToken>(LDAPSetupToken{std::string(token), r.Text(0),
                                                      static_cast<int>(r.Int(1)),
                                                      r.Time(2).value_or(clock::TimePoint{})});
}

// Used tokens go at once, unused ones an hour after they expire: a token that ran out at 12:00 is
// deleted by a purge after 13:00.
Result<int64_t> PurgeLDAPSetupTokens(DB& db) {
  auto r = db.Exec("DELETE FROM ldap_setup_tokens WHERE used_at IS NOT NULL OR expires_at < ?",
                   {clock::Now() - std::chrono::hours(1)});
  if (!r) return std::unexpected(r.error());
  return r->rows_affected;
}

}  // namespace dodive::store
