// Source addresses banned at the HAProxy edge, the networks never banned automatically, the
// append-only ban history and the ban detector's settings.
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
#include "store/settings.h"  // BanSettings with its getter and saver

namespace dodive::store {

struct BannedIP {
  std::string IP;
  std::string Reason;
  std::string Source;  // "auto" or "manual"
  clock::TimePoint CreatedAt{};
  std::optional<clock::TimePoint> ExpiresAt;  // absent: permanent
};

struct BanAllowlistEntry {
  std::string CIDR;
  std::string Note;
  clock::TimePoint CreatedAt{};
};

struct BanEvent {
  int64_t ID = 0;
  std::string IP;
  clock::TimePoint BannedAt{};
  std::string Source = "auto";
  std::string Reason;
  int64_t BadCount = 0;
  int64_t Threshold = 0;
  int64_t WindowSeconds = 0;
  int64_t ReactionMS = 0;
  std::string TopHost;
  bool DirectIP = false;
  std::string HostBreakdown = "{}";  // JSON object host name to request count, as stored
};

void to_json(nlohmann::json& j, const BannedIP& b);
void to_json(nlohmann::json& j, const BanAllowlistEntry& e);
void to_json(nlohmann::json& j, const BanEvent& e);

// Bans the address, or refreshes reason, source and expiry of an existing ban (its first
// created_at stays). An absent expiry bans permanently.
Status AddBan(DB& db, std::string_view ip, std::string_view reason, std::string_view source,
              std::optional<clock::TimePoint> expires_at);
Status RemoveBan(DB& db, std::string_view ip);
// True when the address has a permanent ban or one expiring after now.
Result<bool> HasActiveBan(DB& db, std::string_view ip);
// Permanent bans and those expiring after now, newest first.
Result<std::vector<BannedIP>> ListActiveBans(DB& db);
// Deletes the bans that expired at or before now and returns their addresses, each to exactly
// one caller.
Result<std::vector<std::string>> PruneExpiredBans(DB& db);

Result<std::vector<BanAllowlistEntry>> ListBanAllowlist(DB& db);
// Adds the network, or replaces the note of an existing one.
Status AddBanAllowlist(DB& db, std::string_view cidr, std::string_view note);
Status RemoveBanAllowlist(DB& db, std::string_view cidr);
// In one transaction: removes the row `old_cidr` (when not empty and not `cidr`), then adds
// `cidr` or replaces its note. A failure leaves both rows as they were.
Status ReplaceBanAllowlist(DB& db, std::string_view old_cidr, std::string_view cidr,
                           std::string_view note);

Status AddBanEvent(DB& db, const BanEvent& e);
// Newest first; a limit of 0 or less means 200.
Result<std::vector<BanEvent>> ListBanEvents(DB& db, int limit);
// Keeps the newest `keep` events (0 or less: keeps everything).
Status PruneBanEvents(DB& db, int keep);

}  // namespace dodive::store
