#include "store/passkeys.h"

#include <nlohmann/json.hpp>

#include "store/detail/records.h"

namespace dodive::store {

void to_json(nlohmann::json& j, const WebAuthnCredential& c) {
  j = nlohmann::json{{"id", c.ID},
                     {"user_id", c.UserID},
                     {"credential_id", c.CredentialID},
                     {"name", c.Name},
                     {"created_at", detail::JsonTime(c.CreatedAt)}};
  if (c.LastUsedAt) j["last_used_at"] = detail::JsonTime(*c.LastUsedAt);
}

Status AddWebAuthnCredential(DB& db, int64_t user_id, std::string_view credential_id,
                             std::string_view name, std::string_view data) {
  return detail::ExecStatus(db.Exec(
      "INSERT INTO webauthn_credentials (user_id, credential_id, name, data) VALUES (?, ?, ?, ?)",
      {user_id, credential_id, name.empty() ? std::string_view("Passkey") : name, data}));
}

Result<std::vector<WebAuthnCredential>> ListWebAuthnCredentials(DB& db, int64_t user_id) {
  return detail::QueryList<WebAuthnCredential>(
      db,
      "SELECT id, user_id, credential_id, name, data, created_at, last_used_at "
      "FROM webauthn_credentials WHERE user_id = ? ORDER BY created_at DESC, id DESC",
      {user_id}, [](const Row& r) {
        WebAuthnCredential c;
        c.ID = r.Int(0);
        c.UserID = r.Int(1);
        c.CredentialID = r.Text(2);
        c.Name = r.Text(3);
        c.Data = r.Text(4);
        c.CreatedAt = detail::TimeAt(r, 5);
        c.LastUsedAt = r.Time(6);
        return c;
      });
}

Status DeleteWebAuthnCredential(DB& db, int64_t user_id, int64_t id) {
  return detail::OneRow(
      db.Exec("DELETE FROM webauthn_credentials WHERE id = ? AND user_id = ?", {id, user_id}),
      fmt::format("Passkey {} nicht gefunden", id));
}

Status UpdateWebAuthnCredentialData(DB& db, std::string_view credential_id, std::string_view data) {
  return detail::OneRow(
      db.Exec("UPDATE webauthn_credentials SET data = ?, last_used_at = ? WHERE credential_id = ?",
              {data, clock::Now(), credential_id}),
      "Passkey nicht gefunden");
}

Status RecordLoginAttempt(DB& db, std::string_view key) {
  return detail::ExecStatus(db.Exec("INSERT INTO login_attempts (attempt_key) VALUES (?)", {key}));
}

Result<int64_t> CountRecentLoginAttempts(DB& db, std::string_view key, clock::TimePoint since) {
  auto row =
      db.QueryRow("SELECT COUNT(*) FROM login_attempts WHERE attempt_key = ? AND attempted_at >= ?",
                  {key, detail::Plain(since)});
  if (!row) return std::unexpected(row.error());
  return *row ? (*row)->Int(0) : 0;
}

Result<bool> TakeLoginAttempt(DB& db, std::string_view key, clock::TimePoint since, int64_t limit) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  auto row = tx->QueryRow(
      "SELECT COUNT(*) FROM login_attempts WHERE attempt_key = ? AND attempted_at >= ?",
      {key, detail::Plain(since)});
  if (!row) return std::unexpected(row.error());
  if ((*row ? (*row)->Int(0) : 0) >= limit) return false;
  if (auto r = tx->Exec("INSERT INTO login_attempts (attempt_key) VALUES (?)", {key}); !r)
    return std::unexpected(r.error());
  if (auto st = tx->Commit(); !st) return std::unexpected(st.error());
  return true;
}

Status ResetLoginAttempts(DB& db, std::string_view key) {
  return detail::ExecStatus(db.Exec("DELETE FROM login_attempts WHERE attempt_key = ?", {key}));
}

Status PruneLoginAttempts(DB& db, clock::Duration age) {
  return detail::ExecStatus(
      db.Exec("DELETE FROM login_attempts WHERE attempted_at < ?", {detail::CutOff(age)}));
}

}  // namespace dodive::store
