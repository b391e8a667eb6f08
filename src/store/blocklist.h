// Threat-defence sources kept in the store: public IP blocklist feeds (which are enabled,
// what their last download brought, observed hits of listed addresses) and geo-blocking
// (settings, blocked countries, per-country request counters).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"
#include "store/settings.h"  // BlocklistSettings and GeoSettings with their getters and setters

namespace dodive::store {

struct BlocklistSource {
  std::string FeedID;
  bool Enabled = false;
  int64_t EntryCount = 0;
  clock::TimePoint UpdatedAt{};  // zero: never downloaded
  std::string LastError;         // empty: none
};

struct BlocklistHit {
  std::string IP;
  std::string FeedID;
  std::string Host;
  int64_t Hits = 1;
  bool Blocked = false;
  clock::TimePoint RecordedAt{};
};

struct BlockedCountry {
  std::string CountryCode;  // ISO 3166 alpha-2, upper case
  std::string Note;
  clock::TimePoint CreatedAt{};
};

struct GeoStatRow {
  std::string CountryCode;
  int64_t RequestCount = 0;
  int64_t BlockedCount = 0;
};

struct CountryCount {
  std::string CountryCode;
  int64_t Requests = 0;
  int64_t Blocked = 0;
};

void to_json(nlohmann::json& j, const BlocklistHit& h);
void to_json(nlohmann::json& j, const BlockedCountry& c);
void to_json(nlohmann::json& j, const CountryCount& c);

Result<std::map<std::string, BlocklistSource>> ListBlocklistSources(DB& db);
Result<std::vector<std::string>> EnabledFeedIDs(DB& db);
// Inserts the feed with that flag, or sets only the flag of a known feed.
Status SetBlocklistSourceEnabled(DB& db, std::string_view feed_id, bool on);
// Records a download: a zero fetch time keeps the stored one, empty error text clears the
// error; an unknown feed is inserted enabled.
Status UpdateBlocklistSourceMeta(DB& db, std::string_view feed_id, int64_t entry_count,
                                 clock::TimePoint fetched_at, std::string_view error_text);
// One transaction for the whole batch; an empty batch does nothing.
Status InsertBlocklistHits(DB& db, const std::vector<BlocklistHit>& hits);
// Newest first; a limit outside 1..1000 means 200.
Result<std::vector<BlocklistHit>> RecentBlocklistHits(DB& db, int limit);
Status PruneBlocklistHits(DB& db, clock::Duration age);

// Newest first.
Result<std::vector<BlockedCountry>> ListBlockedCountries(DB& db);
// The code is trimmed and upper-cased; a known code only gets the new note.
Status AddBlockedCountry(DB& db, std::string_view country_code, std::string_view note);
Status RemoveBlockedCountry(DB& db, std::string_view country_code);
// One transaction for the whole batch; an empty batch does nothing.
Status InsertGeoStats(DB& db, const std::vector<GeoStatRow>& rows);
// Sums per country over the rows recorded at or after `since`, largest request sum first.
Result<std::vector<CountryCount>> GeoStatsSince(DB& db, clock::TimePoint since);
Status PruneGeoStats(DB& db, clock::Duration age);

}  // namespace dodive::store
