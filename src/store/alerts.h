// What the alert evaluator keeps across restarts: notification channels, the event history,
// the state of every rule instance, and the rule settings group.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"
#include "store/settings.h"  // AlertRuleSettings with its getter and saver

namespace dodive::store {

struct AlertChannel {
  int64_t ID = 0;
  std::string Name;
  std::string Type;  // "email", "webhook" or "slack"
  bool Enabled = true;
  std::string Config = "{}";  // the transport's fields as JSON (a password inside is sealed)
  clock::TimePoint CreatedAt{};
  clock::TimePoint UpdatedAt{};
};

struct AlertEvent {
  int64_t ID = 0;
  std::string RuleKey;
  std::string Kind = "firing";  // "firing" or "resolved"
  std::string Severity = "warning";
  std::string Title;
  std::string Body;
  clock::TimePoint CreatedAt{};
};

struct AlertState {
  std::string RuleKey;
  bool Active = false;
  std::optional<clock::TimePoint> Since;
  std::optional<clock::TimePoint> LastFired;
};

void to_json(nlohmann::json& j, const AlertChannel& c);
void to_json(nlohmann::json& j, const AlertEvent& e);
void to_json(nlohmann::json& j, const AlertState& s);

// Every channel ordered by id.
Result<std::vector<AlertChannel>> ListAlertChannels(DB& db);
Result<std::vector<AlertChannel>> ListEnabledAlertChannels(DB& db);
Result<std::optional<AlertChannel>> GetAlertChannel(DB& db, int64_t id);
// Fills ID, CreatedAt and UpdatedAt.
Status CreateAlertChannel(DB& db, AlertChannel& c);
// Name, enabled flag and config; the type never changes.
Status UpdateAlertChannel(DB& db, const AlertChannel& c);
Status DeleteAlertChannel(DB& db, int64_t id);

Status InsertAlertEvent(DB& db, const AlertEvent& e);
// Newest first, at most `limit` (outside 1..500: 100).
Result<std::vector<AlertEvent>> ListAlertEvents(DB& db, int limit);
// Deletes events created before now minus `age`.
Status PruneAlertEvents(DB& db, clock::Duration age);

Result<std::map<std::string, AlertState>> LoadAlertStates(DB& db);
// Inserts or replaces the state of the rule key.
Status SaveAlertState(DB& db, const AlertState& s);

}  // namespace dodive::store
