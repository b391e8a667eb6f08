// The key/value settings table and its typed groups. A group is read with one statement and
// written in one transaction; getters never cache and turn absent or unusable values into
// the group's defaults.
//
// Group getters return Result<Group>: on a failed read the caller falls back to the group's
// defaults (`DefaultLESettings()`, `DefaultBanSettings()`, ... or an empty group), which is
// what `value_or` gives.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"

namespace dodive::store {

// ---- generic ----

// The values of the given keys that have a row; an empty key list runs no query.
Result<std::map<std::string, std::string>> getSettings(DB& db,
                                                       const std::vector<std::string>& keys);
// All pairs in one transaction with one prepared upsert; any failure rolls everything back.
Status setSettings(DB& db, const std::map<std::string, std::string>& pairs);
// The value of one key, the empty text when it has no row.
Result<std::string> GetSetting(DB& db, std::string_view key);
Status SetSetting(DB& db, std::string_view key, std::string_view value);

// ---- value rules ----

// "1" or "true" in any letter case.
bool LenientBool(std::string_view v);
// Exactly "true" or "1".
bool StrictBool(std::string_view v);
// A decimal integer above 0 (an optional sign, digits only), else nullopt.
std::optional<int64_t> PositiveInt(std::string_view v);

// ---- ACME ----

struct LESettings {
  std::string Email;
  std::string CAServer;
  std::string KeyType;
  bool AutoRenew = true;
  int RenewDays = 30;
  std::string AccountRegisteredFor;
};
LESettings DefaultLESettings();
Result<LESettings> GetLESettings(DB& db);
// Writes le_email, le_ca_server, le_key_type, le_auto_renew and le_renew_days.
Status SaveLESettings(DB& db, const LESettings& s);
Status MarkLEAccountRegistered(DB& db, std::string_view ca_server);

// ---- publication of the interface itself ----

struct AdminAccess {
  std::string Hostname;
  bool Enabled = false;
  std::vector<std::string> AllowedCIDRs;
  std::string CertMode;  // "letsencrypt", "self-signed" or empty
};
bool ValidAdminCertMode(std::string_view mode);
Result<AdminAccess> GetAdminAccess(DB& db);
Status SaveAdminAccess(DB& db, const AdminAccess& a);

// ---- HAProxy tuning (0, empty or false: not set) ----

struct PerfSettings {
  int MaxConn = 0;
  int SSLCacheSize = 0;
  int NbThread = 0;
  int BufSize = 0;
  int TimeoutConnect = 0;
  int TimeoutClient = 0;
  int TimeoutServer = 0;
  int TimeoutHTTPRequest = 0;
  int TimeoutKeepAlive = 0;
  int HardStopAfter = 0;
  std::string TLSTickets;   // "on", "off" or empty
  std::string Compression;  // "on", "off" or empty
  int CacheMaxSizeMB = 0;
  int CacheMaxObjectKB = 0;
  int CacheMaxAge = 0;
  bool ServerStatePersist = false;
  int ConnGuardLimit = 0;
  bool DNSResolvers = false;
};
Result<PerfSettings> GetPerfSettings(DB& db);
Status SavePerfSettings(DB& db, const PerfSettings& p);

// ---- CrowdSec bouncer ----

inline constexpr const char* kDefaultCrowdSecLAPIURL = "http://127.0.0.1:8090";
struct CrowdSecSettings {
  bool Enabled = false;
  std::string LAPIURL = kDefaultCrowdSecLAPIURL;
  std::string APIKey;  // opened
  std::string Mode;
};
Result<CrowdSecSettings> GetCrowdSecSettings(DB& db);
// The key is sealed with the handle's box first; a sealing failure writes nothing.
Status SaveCrowdSecSettings(DB& db, const CrowdSecSettings& c);

// ---- alert rules ----

struct AlertRuleSettings {
  bool BackendDownEnabled = false;
  bool CertExpiryEnabled = false;
  int CertExpiryDays = 14;
  bool CertRenewEnabled = false;
  bool CPUEnabled = false;
  int CPUThreshold = 90;
  bool RAMEnabled = false;
  int RAMThreshold = 90;
  bool DiskEnabled = false;
  int DiskThreshold = 90;
  bool HandshakeEnabled = false;
  int HandshakeThreshold = 600;
  int SustainSeconds = 120;
  int CooldownMinutes = 30;
};
AlertRuleSettings DefaultAlertRuleSettings();
Result<AlertRuleSettings> GetAlertRuleSettings(DB& db);
Status SaveAlertRuleSettings(DB& db, const AlertRuleSettings& s);

// ---- automatic bans ----

struct BanSettings {
  bool Enabled = false;
  int Threshold = 30;
  int WindowSeconds = 60;
  int DurationMinutes = 60;
  int MinRatioPercent = 60;
};
BanSettings DefaultBanSettings();
Result<BanSettings> GetBanSettings(DB& db);
Status SaveBanSettings(DB& db, const BanSettings& s);
// The numbers of the Fail2ban page in its order, each with the bounds the page takes and the
// field it fills.
struct BanBound {
  const char* key;  // the settings key, also the form field
  int min;
  int max;
  int BanSettings::*field;
};
const std::vector<BanBound>& BanBounds();
// The stored ban settings rows as the page stores them: each number within its bounds and the
// switch "true" or "false" (also "1", "0"); an absent row is the default. A text the getter
// would quietly read as the default is refused, German, naming the row and its text.
Status CheckBanSettingRows(DB& db);

// ---- threat-intel blocklists and geo-blocking ----

struct BlocklistSettings {
  bool Enforce = false;
  int RefreshHours = 24;
};
Result<BlocklistSettings> GetBlocklistSettings(DB& db);
Status SetBlocklistEnforce(DB& db, bool on);

struct GeoSettings {
  bool Enabled = false;
  int RefreshDays = 30;
  clock::TimePoint DataUpdatedAt{};  // the zero time: never fetched
};
Result<GeoSettings> GetGeoSettings(DB& db);
Status SetGeoEnabled(DB& db, bool on);
// Written as RFC 3339 in UTC with whole seconds.
Status SetGeoDataUpdatedAt(DB& db, clock::TimePoint t);

// ---- single values ----

Result<std::string> GetUIDesignDefault(DB& db);
Status SetUIDesignDefault(DB& db, std::string_view json);
// A read failure counts as false.
bool GetDebugEnabled(DB& db);
Status SetDebugEnabled(DB& db, bool on);
// The raw value; empty when absent or on a read failure (never decided).
std::string OnboardingDoneRaw(DB& db);
Status SetOnboardingDone(DB& db, bool done);
bool GetOnboardingPwChanged(DB& db);
Status SetOnboardingPwChanged(DB& db, bool changed);

}  // namespace dodive::store
