/*
 * Maps rows of the key/value table settings to typed structs and back. A getter fetches its keys
 * in one getSettings call, starts from the struct's defaults and overwrites what it can read; a
 * saver turns the whole group into text and hands it to setSettings, which writes it in one
 * transaction. Reading is forgiving: a number that does not parse leaves the default in place
 * without an error. CheckBanSettingRows is the strict counterpart, which reports such rows
 * instead. The CrowdSec key is sealed on the way in and opened on the way out with the handle's
 * box.
 */
#include "store/settings.h"

#include <charconv>
#include <climits>
#include <ctime>

#include "secret/box.h"
#include "store/migrations.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

// ---- generic ----

Result<std::map<std::string, std::string>> getSettings(DB& db,
                                                       const std::vector<std::string>& keys) {
  // Keys without a row are absent from the map, so a caller can tell a missing key from one stored
  // with an empty value.
  std::map<std::string, std::string> out;
  if (keys.empty()) return out;
  std::string sql = "SELECT key, value FROM settings WHERE key IN (";
  Args args;
  for (size_t i = 0; i < keys.size(); ++i) {
    // Only placeholders enter the SQL text; three keys give "IN (?,?,?)" and the names themselves
    // are bound through args.
    sql += i ? ",?" : "?";
    args.emplace_back(keys[i]);
  }
  sql += ")";
  auto s = db.ForEach(sql, args, [&](const Row& r) {
    out[r.Text(0)] = r.Text(1);
    return true;
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

// One transaction for all pairs, so a group of settings that belong together is not left half
// saved. Keys not named in `pairs` keep their rows.
Status setSettings(DB& db, const std::map<std::string, std::string>& pairs) {
  auto tx = db.Begin();
  if (!tx) return std::unexpected(tx.error());
  for (const auto& [k, v] : pairs) {
    auto r = tx->Exec(
        "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = CURRENT_TIMESTAMP",
        {k, v});
    if (!r) return std::unexpected(r.error());  // the transaction rolls back when dropped
  }
  return tx->Commit();
}

// A missing key and a stored empty value both come back as an empty string; use getSettings where
// the difference matters.
Result<std::string> GetSetting(DB& db, std::string_view key) {
  auto m = getSettings(db, {std::string(key)});
  if (!m) return std::unexpected(m.error());
  auto it = m->find(std::string(key));
  return it == m->end() ? std::string() : it->second;
}

Status SetSetting(DB& db, std::string_view key, std::string_view value) {
  return setSettings(db, {{std::string(key), std::string(value)}});
}

// ---- value rules ----

bool LenientBool(std::string_view v) {
  // Accepts "1" and "true" in any ASCII case. Everything else is false, including "on", "yes" and
  // a value with blanks around it, since nothing is trimmed here.
  if (v == "1") return true;
  return textfmt::EqualFoldASCII(v, "true");
}

// Differs from LenientBool in case: "TRUE" is true there and false here.
bool StrictBool(std::string_view v) {
  return v == "true" || v == "1";
}

namespace {

// A decimal integer: an optional sign and digits, nothing else, within the range of int.
std::optional<int64_t> DecimalInt(std::string_view v) {
  // std::from_chars takes a leading minus but rejects a plus, so the plus is removed first; a lone
  // "+" is then empty and refused.
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The parse must reach the end of the text: "12x" yields 12 but stops at the x and is refused.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  // Keeps the result within int, so the callers' casts to int lose nothing.
  if (n > INT_MAX || n < INT_MIN) return std::nullopt;
  return n;
}

// Fills `field` from a trimmed positive integer when the key is present and usable.
void TrimmedPositive(const std::map<std::string, std::string>& m, const char* key, int& field) {
  // Leaves `field` untouched when the key is missing or its value is zero, negative or no number,
  // so the default already in the struct survives: " 25 " sets 25, "0" changes nothing.
  auto it = m.find(key);
  if (it == m.end()) return;
  if (auto n = PositiveInt(textfmt::Trimmed(it->second))) field = static_cast<int>(*n);
}

// Unlike TrimmedPositive this always assigns: a missing key sets the field to false, even where
// the struct's default is true.
void Lenient(const std::map<std::string, std::string>& m, const char* key, bool& field) {
  auto it = m.find(key);
  field = it != m.end() && LenientBool(it->second);
}

const char* TF(bool b) {
  return b ? "true" : "false";
}
const char* OneZero(bool b) {
  return b ? "1" : "0";
}

// RFC 3339 ("2026-03-01T12:00:00Z", fractions and numeric offsets allowed).
std::optional<clock::TimePoint> ParseRFC3339(std::string_view s) {
  int Y, M, D, h, m, sec, n = 0;
  std::string str(s);
  // %n stores the number of characters read. It must be 19, the length of "2026-03-01T12:00:00",
  // so a date with shortened fields such as "2026-3-1T12:00:00" is refused, and the substr(19)
  // below starts right after the seconds.
  if (std::sscanf(str.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6 ||
      n != 19)
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::string_view rest = s.substr(19);
  std::chrono::nanoseconds frac{0};
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    // Each digit counts a tenth of the one before: ".25" gives 2 * 100000000 + 5 * 10000000 =
    // 250000000 ns. After nine digits scale is 0 and further digits are read but ignored.
    int64_t scale = 100000000, ns = 0;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) {
      if (scale > 0) ns += (rest[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A dot without a digit after it is not a fraction.
    if (i == 1) return std::nullopt;
    frac = std::chrono::nanoseconds(ns);
    rest.remove_prefix(i);
  }
  int offset = 0;
  // UTC needs no correction, so offset stays 0.
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh, om;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &oh, &om) != 2)
      return std::nullopt;
    // The offset in seconds east of UTC: "+02:00" gives 7200 and "-02:00" gives -7200. It is
    // subtracted at the end, so 12:00:00+02:00 becomes 10:00:00 UTC.
    offset = (oh * 60 + om) * 60 * (rest[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would shift them by the time zone of the process.
  time_t t = timegm(&tm);
  return clock::TimePoint(std::chrono::seconds(t - offset)) +
         std::chrono::duration_cast<clock::TimePoint::duration>(frac);
}

}  // namespace

// Does not trim: a value with blanks around it is refused unless the caller trims it first, as
// TrimmedPositive does.
std::optional<int64_t> PositiveInt(std::string_view v) {
  auto n = DecimalInt(v);
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

// ---- ACME ----

LESettings DefaultLESettings() {
  // GetLESettings starts from these values, so they also apply to keys that are missing or stored
  // empty.
  LESettings s;
  s.Email = kPlaceholderAdminEmail;
  s.CAServer = "letsencrypt";
  s.KeyType = "ec-256";
  s.AutoRenew = true;
  s.RenewDays = 30;
  return s;
}

Result<LESettings> GetLESettings(DB& db) {
  auto m = getSettings(db, {"le_email", "le_ca_server", "le_key_type", "le_auto_renew",
                            "le_renew_days", "le_account_registered_for"});
  if (!m) return std::unexpected(m.error());
  LESettings s = DefaultLESettings();
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = m->find(k);
    if (it == m->end()) return std::nullopt;
    return it->second;
  };
  // An empty value counts as not set throughout this group. A missing le_auto_renew therefore
  // keeps the default true, where Lenient would make it false.
  if (auto v = get("le_email"); v && !v->empty()) s.Email = *v;
  if (auto v = get("le_ca_server"); v && !v->empty()) s.CAServer = *v;
  if (auto v = get("le_key_type"); v && !v->empty()) s.KeyType = *v;
  if (auto v = get("le_auto_renew"); v && !v->empty()) s.AutoRenew = LenientBool(*v);
  if (auto v = get("le_renew_days"); v && !v->empty()) {
    // A stored "0" or "abc" gives no positive number and leaves the default of 30 days.
    if (auto n = PositiveInt(*v)) s.RenewDays = static_cast<int>(*n);
  }
  if (auto v = get("le_account_registered_for")) s.AccountRegisteredFor = *v;
  return s;
}

// Does not write le_account_registered_for, so saving the form values leaves that mark as it is;
// MarkLEAccountRegistered sets it.
Status SaveLESettings(DB& db, const LESettings& s) {
  return setSettings(db, {{"le_email", s.Email},
                          {"le_ca_server", s.CAServer},
                          {"le_key_type", s.KeyType},
                          {"le_auto_renew", TF(s.AutoRenew)},
                          {"le_renew_days", std::to_string(s.RenewDays)}});
}

Status MarkLEAccountRegistered(DB& db, std::string_view ca_server) {
  return SetSetting(db, "le_account_registered_for", ca_server);
}

// ---- publication of the interface itself ----

bool ValidAdminCertMode(std::string_view mode) {
  return mode == "letsencrypt" || mode == "self-signed";
}

Result<AdminAccess> GetAdminAccess(DB& db) {
  auto m = getSettings(
      db, {"admin_hostname", "admin_https_enabled", "admin_allowed_cidrs", "admin_cert_mode"});
  if (!m) return std::unexpected(m.error());
  AdminAccess a;
  auto val = [&](const char* k) {
    auto it = m->find(k);
    return it == m->end() ? std::string() : it->second;
  };
  a.Hostname = textfmt::Trimmed(val("admin_hostname"));
  a.Enabled = LenientBool(val("admin_https_enabled"));
  std::string cidrs = val("admin_allowed_cidrs");
  size_t start = 0;
  // Splits at newlines and commas. The loop runs one step past the last character so that the
  // final entry, which has no separator behind it, is taken too; blank entries are dropped, so
  // "a,, b" gives "a" and "b".
  for (size_t i = 0; i <= cidrs.size(); ++i) {
    if (i == cidrs.size() || cidrs[i] == '\n' || cidrs[i] == ',') {
      std::string item = textfmt::Trimmed(std::string_view(cidrs).substr(start, i - start));
      if (!item.empty()) a.AllowedCIDRs.push_back(item);
      start = i + 1;
    }
  }
  std::string mode = textfmt::Trimmed(val("admin_cert_mode"));
  // An unknown or missing mode leaves the struct's own default instead of passing on text no
  // caller expects.
  if (ValidAdminCertMode(mode)) a.CertMode = mode;
  return a;
}

Status SaveAdminAccess(DB& db, const AdminAccess& a) {
  std::string cidrs;
  for (size_t i = 0; i < a.AllowedCIDRs.size(); ++i) {
    // Joined with newlines, one of the two separators GetAdminAccess splits at.
    if (i) cidrs += "\n";
    cidrs += a.AllowedCIDRs[i];
  }
  return setSettings(db, {{"admin_hostname", textfmt::Trimmed(a.Hostname)},
                          {"admin_https_enabled", OneZero(a.Enabled)},
                          {"admin_allowed_cidrs", cidrs},
                          {"admin_cert_mode", a.CertMode}});
}

// ---- HAProxy tuning ----

namespace {
// Ties a settings key to the struct member it fills. GetPerfSettings and SavePerfSettings both
// walk the table below, so a new integer setting needs one row there and is then read and written
// alike.
struct PerfInt {
  const char* key;
  int PerfSettings::*field;
};
constexpr PerfInt kPerfInts[] = {
    {"perf_maxconn", &PerfSettings::MaxConn},
    {"perf_ssl_cachesize", &PerfSettings::SSLCacheSize},
    {"perf_nbthread", &PerfSettings::NbThread},
    {"perf_bufsize", &PerfSettings::BufSize},
    {"perf_timeout_connect", &PerfSettings::TimeoutConnect},
    {"perf_timeout_client", &PerfSettings::TimeoutClient},
    {"perf_timeout_server", &PerfSettings::TimeoutServer},
    {"perf_timeout_http_request", &PerfSettings::TimeoutHTTPRequest},
    {"perf_timeout_keep_alive", &PerfSettings::TimeoutKeepAlive},
    {"perf_hard_stop_after", &PerfSettings::HardStopAfter},
    {"perf_cache_size_mb", &PerfSettings::CacheMaxSizeMB},
    {"perf_cache_object_kb", &PerfSettings::CacheMaxObjectKB},
    {"perf_cache_max_age", &PerfSettings::CacheMaxAge},
    {"perf_conn_guard_limit", &PerfSettings::ConnGuardLimit},
};
}  // namespace

Result<PerfSettings> GetPerfSettings(DB& db) {
  std::vector<std::string> keys;
  for (auto& p : kPerfInts) keys.emplace_back(p.key);
  for (const char* k :
       {"perf_tls_tickets", "perf_compression", "perf_server_state", "perf_dns_resolvers"})
    keys.emplace_back(k);
  auto m = getSettings(db, keys);
  if (!m) return std::unexpected(m.error());
  PerfSettings p;
  for (auto& pi : kPerfInts) TrimmedPositive(*m, pi.key, p.*(pi.field));
  auto val = [&](const char* k) {
    auto it = m->find(k);
    return it == m->end() ? std::string() : textfmt::Trimmed(it->second);
  };
  // Anything but exactly "on" or "off", a missing key included, becomes the empty string.
  auto onoff = [](const std::string& v) { return v == "on" || v == "off" ? v : std::string(); };
  p.TLSTickets = onoff(val("perf_tls_tickets"));
  p.Compression = onoff(val("perf_compression"));
  p.ServerStatePersist = StrictBool(val("perf_server_state"));
  p.DNSResolvers = StrictBool(val("perf_dns_resolvers"));
  return p;
}

Status SavePerfSettings(DB& db, const PerfSettings& p) {
  std::map<std::string, std::string> m;
  // A 0 is stored as "0", which TrimmedPositive skips on reading, so such a field comes back with
  // the struct's default.
  for (auto& pi : kPerfInts) m[pi.key] = std::to_string(p.*(pi.field));
  m["perf_tls_tickets"] = p.TLSTickets;
  m["perf_compression"] = p.Compression;
  m["perf_server_state"] = TF(p.ServerStatePersist);
  m["perf_dns_resolvers"] = TF(p.DNSResolvers);
  return setSettings(db, m);
}

// ---- CrowdSec ----

Result<CrowdSecSettings> GetCrowdSecSettings(DB& db) {
  auto m = getSettings(
      db, {"crowdsec_enabled", "crowdsec_lapi_url", "crowdsec_api_key", "crowdsec_mode"});
  if (!m) return std::unexpected(m.error());
  auto val = [&](const char* k) {
    auto it = m->find(k);
    return it == m->end() ? std::string() : it->second;
  };
  CrowdSecSettings c;
  c.Enabled = StrictBool(val("crowdsec_enabled"));
  // A missing or blank URL keeps the default of the struct.
  if (auto u = textfmt::Trimmed(val("crowdsec_lapi_url")); !u.empty()) c.LAPIURL = u;
  if (auto k = val("crowdsec_api_key"); !k.empty())
    c.APIKey = secret::DecryptString(db.SecretBox().get(), k);
  c.Mode = textfmt::Trimmed(val("crowdsec_mode"));
  return c;
}

Status SaveCrowdSecSettings(DB& db, const CrowdSecSettings& c) {
  // Sealing comes before the write, so when it fails none of the four rows is changed.
  auto key = secret::EncryptString(db.SecretBox().get(), c.APIKey);
  if (!key) return std::unexpected(key.error());
  std::string url = textfmt::Trimmed(c.LAPIURL);
  // A cleared URL is stored as the default address rather than as an empty value.
  if (url.empty()) url = kDefaultCrowdSecLAPIURL;
  return setSettings(db, {{"crowdsec_enabled", TF(c.Enabled)},
                          {"crowdsec_lapi_url", url},
                          {"crowdsec_api_key", *key},
                          {"crowdsec_mode", textfmt::Trimmed(c.Mode)}});
}

// ---- alert rules ----

AlertRuleSettings DefaultAlertRuleSettings() {
  return AlertRuleSettings{};
}

namespace {
// Key and member pairs as for the HAProxy tuning: the getter and the saver of the alert rules
// share both tables, so neither can miss a key the other handles.
struct AlertBool {
  const char* key;
  bool AlertRuleSettings::*field;
};
struct AlertInt {
  const char* key;
  int AlertRuleSettings::*field;
};
constexpr AlertBool kAlertBools[] = {
    {"alert_backend_down_enabled", &AlertRuleSettings::BackendDownEnabled},
    {"alert_cert_expiry_enabled", &AlertRuleSettings::CertExpiryEnabled},
    {"alert_cert_renew_enabled", &AlertRuleSettings::CertRenewEnabled},
    {"alert_cpu_enabled", &AlertRuleSettings::CPUEnabled},
    {"alert_ram_enabled", &AlertRuleSettings::RAMEnabled},
    {"alert_disk_enabled", &AlertRuleSettings::DiskEnabled},
    {"alert_handshake_enabled", &AlertRuleSettings::HandshakeEnabled},
};
constexpr AlertInt kAlertInts[] = {
    {"alert_cert_expiry_days", &AlertRuleSettings::CertExpiryDays},
    {"alert_cpu_threshold", &AlertRuleSettings::CPUThreshold},
    {"alert_ram_threshold", &AlertRuleSettings::RAMThreshold},
    {"alert_disk_threshold", &AlertRuleSettings::DiskThreshold},
    {"alert_handshake_threshold", &AlertRuleSettings::HandshakeThreshold},
    {"alert_sustain_seconds", &AlertRuleSettings::SustainSeconds},
    {"alert_cooldown_minutes", &AlertRuleSettings::CooldownMinutes},
};
}  // namespace

Result<AlertRuleSettings> GetAlertRuleSettings(DB& db) {
  std::vector<std::string> keys;
  for (auto& b : kAlertBools) keys.emplace_back(b.key);
  for (auto& i : kAlertInts) keys.emplace_back(i.key);
  auto m = getSettings(db, keys);
  if (!m) return std::unexpected(m.error());
  AlertRuleSettings s = DefaultAlertRuleSettings();
  // Every switch without a stored row ends up false here, whatever DefaultAlertRuleSettings holds
  // for it; the numbers in the next line keep their defaults instead.
  for (auto& b : kAlertBools) Lenient(*m, b.key, s.*(b.field));
  for (auto& i : kAlertInts) TrimmedPositive(*m, i.key, s.*(i.field));
  // Sustain and cooldown have a meaning for 0 (fire in the first alerting cycle, no
  // cooldown), which the alerts page accepts and stores: read it back instead of the default.
  for (const char* k : {"alert_sustain_seconds", "alert_cooldown_minutes"}) {
    auto it = m->find(k);
    if (it == m->end()) continue;
    // TrimmedPositive has already taken positive values and skipped the rest, so only an exact 0
    // is left to handle. For the cooldown "30" gives 30, "0" gives 0, and "-5" or "abc" keep the
    // default.
    if (auto n = DecimalInt(textfmt::Trimmed(it->second)); n && *n == 0)
      (std::string_view(k) == "alert_sustain_seconds" ? s.SustainSeconds : s.CooldownMinutes) = 0;
  }
  return s;
}

Status SaveAlertRuleSettings(DB& db, const AlertRuleSettings& s) {
  std::map<std::string, std::string> m;
  for (auto& b : kAlertBools) m[b.key] = TF(s.*(b.field));
  for (auto& i : kAlertInts) m[i.key] = std::to_string(s.*(i.field));
  return setSettings(db, m);
}

// ---- automatic bans ----

BanSettings DefaultBanSettings() {
  return BanSettings{};
}

Result<BanSettings> GetBanSettings(DB& db) {
  auto m = getSettings(db, {"ban_enabled", "ban_threshold", "ban_window_seconds",
                            "ban_duration_minutes", "ban_min_ratio"});
  if (!m) return std::unexpected(m.error());
  BanSettings s = DefaultBanSettings();
  Lenient(*m, "ban_enabled", s.Enabled);
  TrimmedPositive(*m, "ban_threshold", s.Threshold);
  TrimmedPositive(*m, "ban_window_seconds", s.WindowSeconds);
  TrimmedPositive(*m, "ban_duration_minutes", s.DurationMinutes);
  // Read apart from the other numbers because 0 is a valid ratio, which TrimmedPositive would
  // skip. A value outside 0 to 100, such as "101", keeps the default.
  if (auto it = m->find("ban_min_ratio"); it != m->end()) {
    if (auto n = DecimalInt(textfmt::Trimmed(it->second)); n && *n >= 0 && *n <= 100)
      s.MinRatioPercent = static_cast<int>(*n);
  }
  return s;
}

// The ranges, both ends included, that CheckBanSettingRows applies. The list is static, so the
// returned reference stays valid after the call.
const std::vector<BanBound>& BanBounds() {
  static const std::vector<BanBound> b = {
      {"ban_threshold", 1, 100000, &BanSettings::Threshold},
      {"ban_window_seconds", 1, 3600, &BanSettings::WindowSeconds},
      {"ban_duration_minutes", 1, 525600, &BanSettings::DurationMinutes},
      {"ban_min_ratio", 0, 100, &BanSettings::MinRatioPercent},
  };
  return b;
}

// Reports what GetBanSettings would quietly replace by a default or read as false. Missing rows
// are fine, since the defaults cover them; the first bad row ends the check, and its message names
// the key and quotes the value.
Status CheckBanSettingRows(DB& db) {
  std::vector<std::string> keys = {"ban_enabled"};
  for (const auto& b : BanBounds()) keys.emplace_back(b.key);
  auto m = getSettings(db, keys);
  if (!m) return std::unexpected(m.error());
  if (auto it = m->find("ban_enabled"); it != m->end()) {
    const std::string& v = it->second;
    // Compared without trimming, as LenientBool does, so " true" is refused here rather than read
    // as off later.
    if (!textfmt::EqualFoldASCII(v, "true") && !textfmt::EqualFoldASCII(v, "false") && v != "1" &&
        v != "0")
      return Errf("Fail2ban-Einstellung ban_enabled: {} ist weder true noch false",
                  textfmt::QuoteStart(v));
  }
  for (const auto& b : BanBounds()) {
    auto it = m->find(b.key);
    if (it == m->end()) continue;
    auto n = DecimalInt(textfmt::Trimmed(it->second));
    // Both bounds are allowed: a ban_window_seconds of 3600 passes, 3601 is refused, and so is
    // text that is no number.
    if (!n || *n < b.min || *n > b.max)
      return Errf("Fail2ban-Einstellung {}: {} liegt nicht zwischen {} und {}", b.key,
                  textfmt::QuoteStart(it->second), b.min, b.max);
  }
  return Ok();
}

Status SaveBanSettings(DB& db, const BanSettings& s) {
  return setSettings(db, {{"ban_enabled", TF(s.Enabled)},
                          {"ban_threshold", std::to_string(s.Threshold)},
                          {"ban_window_seconds", std::to_string(s.WindowSeconds)},
                          {"ban_duration_minutes", std::to_string(s.DurationMinutes)},
                          {"ban_min_ratio", std::to_string(s.MinRatioPercent)}});
}

// ---- blocklists and geo ----

Result<BlocklistSettings> GetBlocklistSettings(DB& db) {
  auto m = getSettings(db, {"blocklist_enforce", "blocklist_refresh_hours"});
  if (!m) return std::unexpected(m.error());
  BlocklistSettings s;
  // Without a stored row enforcement is off, while the refresh interval below keeps its default.
  Lenient(*m, "blocklist_enforce", s.Enforce);
  TrimmedPositive(*m, "blocklist_refresh_hours", s.RefreshHours);
  return s;
}

// Writes the switch alone, so the refresh interval stays as stored.
Status SetBlocklistEnforce(DB& db, bool on) {
  return SetSetting(db, "blocklist_enforce", TF(on));
}

Result<GeoSettings> GetGeoSettings(DB& db) {
  auto m = getSettings(db, {"geo_enabled", "geo_refresh_days", "geo_data_updated_at"});
  if (!m) return std::unexpected(m.error());
  GeoSettings s;
  Lenient(*m, "geo_enabled", s.Enabled);
  TrimmedPositive(*m, "geo_refresh_days", s.RefreshDays);
  if (auto it = m->find("geo_data_updated_at"); it != m->end()) {
    // A time that does not parse is treated like a missing one: DataUpdatedAt keeps its initial
    // value and the call still succeeds.
    if (auto t = ParseRFC3339(it->second)) s.DataUpdatedAt = *t;
  }
  return s;
}

Status SetGeoEnabled(DB& db, bool on) {
  return SetSetting(db, "geo_enabled", TF(on));
}

Status SetGeoDataUpdatedAt(DB& db, clock::TimePoint t) {
  // Written in RFC 3339 form because GetGeoSettings reads it back with ParseRFC3339.
  return SetSetting(db, "geo_data_updated_at", textfmt::FormatRFC3339(t));
}

// ---- single values ----

Result<std::string> GetUIDesignDefault(DB& db) {
  // The text is handed through as stored; an empty result means that no default was saved or that
  // it was saved empty.
  return GetSetting(db, "ui_design_default");
}
Status SetUIDesignDefault(DB& db, std::string_view json) {
  return SetSetting(db, "ui_design_default", json);
}

// A failed read counts as off, so callers get a plain bool and no error.
bool GetDebugEnabled(DB& db) {
  auto v = GetSetting(db, "debug_enabled");
  return v && LenientBool(*v);
}
Status SetDebugEnabled(DB& db, bool on) {
  return SetSetting(db, "debug_enabled", OneZero(on));
}

// Returns the stored text instead of a bool so that the caller can tell "" (no row, or the read
// failed) from the "0" that SetOnboardingDone writes for false.
std::string OnboardingDoneRaw(DB& db) {
  return GetSetting(db, "onboarding_done").value_or("");
}
Status SetOnboardingDone(DB& db, bool done) {
  return SetSetting(db, "onboarding_done", OneZero(done));
}

// False also when the row is missing or cannot be read.
bool GetOnboardingPwChanged(DB& db) {
  auto v = GetSetting(db, "onboarding_pw_changed");
  return v && LenientBool(*v);
}
Status SetOnboardingPwChanged(DB& db, bool changed) {
  return SetSetting(db, "onboarding_pw_changed", OneZero(changed));
}

}  // namespace dodive::store
