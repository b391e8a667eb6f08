// Passkeys (WebAuthn credentials) registered by users, and the failed sign-in attempts that
// the login rate limiter keeps across restarts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"

namespace dodive::store {

struct WebAuthnCredential {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string CredentialID;  // unpadded Base64url of the raw credential id
  std::string Name;
  std::string Data;  // the relying party's credential record as JSON; never serialised
  clock::TimePoint CreatedAt{};
  std::optional<clock::TimePoint> LastUsedAt;
};

void to_json(nlohmann::json& j, const WebAuthnCredential& c);

// An empty name is stored as "Passkey"; a known credential id is the unique-constraint error.
Status AddWebAuthnCredential(DB& db, int64_t user_id, std::string_view credential_id,
                             std::string_view name, std::string_view data);
// The user's passkeys, newest first.
Result<std::vector<WebAuthnCredential>> ListWebAuthnCredentials(DB& db, int64_t user_id);
// Deletes the passkey only when it belongs to the user.
Status DeleteWebAuthnCredential(DB& db, int64_t user_id, int64_t id);
// Replaces the record after a sign-in and sets last_used_at to now.
Status UpdateWebAuthnCredentialData(DB& db, std::string_view credential_id, std::string_view data);

Status RecordLoginAttempt(DB& db, std::string_view key);
// Attempts of the key at or after `since` (to the second).
Result<int64_t> CountRecentLoginAttempts(DB& db, std::string_view key, clock::TimePoint since);
Status ResetLoginAttempts(DB& db, std::string_view key);
// Counts the key's attempts at or after `since` and, while they are fewer than `limit`, records
// one more, in one write transaction: parallel callers get exactly `limit` true answers.
Result<bool> TakeLoginAttempt(DB& db, std::string_view key, clock::TimePoint since, int64_t limit);
// Deletes attempts older than now minus `age`.
Status PruneLoginAttempts(DB& db, clock::Duration age);

}  // namespace dodive::store
