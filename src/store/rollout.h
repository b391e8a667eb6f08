// The rollout queue (one item per person, worked off by the rollout worker) and the
// one-time tokens of the directory setup call-back. Setup tokens are taken raw and stored
// only as their SHA-256 digest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"
#include "store/persons.h"

namespace dodive::store {

struct RolloutItem {
  int64_t ID = 0;
  int64_t PersonID = 0;
  std::string Platform;
  int Attempts = 0;
  std::string LastError;
  std::string Lang;
};

struct LDAPSetupToken {
  std::string Token;
  std::string Host;
  int Port = 0;
  clock::TimePoint CreatedAt{};
};

struct RolloutCounts {
  int64_t Queued = 0;
  int64_t Failed = 0;
};

Result<int64_t> QueueRollout(DB& db, int64_t person_id, const std::vector<std::string>& platforms,
                             std::string_view lang);
Result<std::optional<RolloutItem>> NextRolloutItem(DB& db);
Status FinishRolloutItem(DB& db, int64_t id);
Status FailRolloutItem(DB& db, int64_t id, std::string_view error_text, int max_attempts,
                       clock::Duration backoff);
Result<RolloutCounts> RolloutSummary(DB& db);
Result<std::vector<RolloutItem>> PersonRolloutErrors(DB& db, int64_t person_id);
Result<std::vector<Person>> PersonsWithoutProfiles(DB& db);

Status CreateLDAPSetupToken(DB& db, std::string_view token, std::string_view host, int port,
                            std::string_view created_by, clock::Duration lifetime);
Result<std::optional<LDAPSetupToken>> ClaimLDAPSetupToken(DB& db, std::string_view token,
                                                          std::string_view caller_ip);
// Host and port of a token that is unused and not expired (looked up by its digest); the
// token is not consumed.
Result<std::optional<LDAPSetupToken>> PendingLDAPSetupToken(DB& db, std::string_view token);
Result<int64_t> PurgeLDAPSetupTokens(DB& db);

}  // namespace dodive::store
