/*
 * Keeps the directory settings as one JSON text in the settings store and derives the search
 * filter and the sync schedule from them. Save checks the connection fields, seals the bind
 * password and writes; Load reads, decodes, unseals and returns a configuration only if each step
 * succeeds. The password is in plain text only in the Config in memory, not in the stored text.
 * Load asks for more than Save does: a configuration without bind DN or base DN can be saved, but
 * Load returns nothing for it.
 */
#include "directory/config.h"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "secret/box.h"
#include "store/db.h"
#include "store/rollout.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::directory {
namespace {

// The keys must match those in DecodeJSON, so a new field has to be added in both places. The
// password is written as it stands in c; sealing it is up to Encoded.
nlohmann::ordered_json ToJSON(const Config& c) {
  nlohmann::ordered_json j;
  j["host"] = c.Host;
  j["port"] = c.Port;
  j["tls_mode"] = c.TLSMode;
  j["pin_sha256"] = c.PinSHA256;
  j["pin_subject"] = c.PinSubject;
  j["pin_issuer"] = c.PinIssuer;
  j["pin_not_after"] = c.PinNotAfter;
  j["base_dn"] = c.BaseDN;
  j["bind_dn"] = c.BindDN;
  j["bind_password"] = c.BindPassword;
  j["scope"] = c.Scope;
  j["group_dn"] = c.GroupDN;
  j["filter"] = c.Filter;
  j["exclude_group_dn"] = c.ExcludeGroupDN;
  // An empty list is written as null, which DecodeJSON skips like a missing key, so it comes back
  // as an empty list.
  j["exclude_mails"] = c.ExcludeMails.empty() ? nlohmann::ordered_json(nullptr)
                                              : nlohmann::ordered_json(c.ExcludeMails);
  j["exclude_disabled"] = c.ExcludeDisabled;
  j["skip_blocked"] = c.SkipBlocked;
  j["mail_host"] = c.MailHost;
  j["domain_netbios"] = c.DomainNetBIOS;
  j["sync_enabled"] = c.SyncEnabled;
  j["sync_minutes"] = c.SyncMinutes;
  j["sync_at"] = c.SyncAt;
  j["auto_devices"] = c.AutoDevices;
  j["auto_rollout"] = c.AutoRollout;
  return j;
}

}  // namespace

Config SetupDefaults() {
  Config c;
  c.Scope = "group";
  c.SyncEnabled = true;
  c.SyncMinutes = 60;
  c.SyncAt = "11:00";
  return c;
}

std::string EncodeJSON(const Config& c) {
  return ToJSON(c).dump();
}

std::optional<Config> DecodeJSON(std::string_view text) {
  // The false turns parse exceptions off; broken text gives a discarded value, which the next line
  // rejects.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Config c;
  try {
    // A missing or null key leaves the field's default, so older or partial texts still load. A
    // value of the wrong type throws and makes the whole text invalid.
    auto str = [&](const char* k, std::string& out) {
      if (j.contains(k) && !j[k].is_null()) out = j[k].get<std::string>();
    };
    auto boolean = [&](const char* k, bool& out) {
      if (j.contains(k) && !j[k].is_null()) out = j[k].get<bool>();
    };
    auto integer = [&](const char* k, int64_t& out) {
      if (j.contains(k) && !j[k].is_null()) out = j[k].get<int64_t>();
    };
    str("host", c.Host);
    integer("port", c.Port);
    str("tls_mode", c.TLSMode);
    str("pin_sha256", c.PinSHA256);
    str("pin_subject", c.PinSubject);
    str("pin_issuer", c.PinIssuer);
    str("pin_not_after", c.PinNotAfter);
    str("base_dn", c.BaseDN);
    str("bind_dn", c.BindDN);
    str("bind_password", c.BindPassword);
    str("scope", c.Scope);
    str("group_dn", c.GroupDN);
    str("filter", c.Filter);
    str("exclude_group_dn", c.ExcludeGroupDN);
    if (j.contains("exclude_mails") && !j["exclude_mails"].is_null())
      c.ExcludeMails = j["exclude_mails"].get<std::vector<std::string>>();
    boolean("exclude_disabled", c.ExcludeDisabled);
    boolean("skip_blocked", c.SkipBlocked);
    str("mail_host", c.MailHost);
    str("domain_netbios", c.DomainNetBIOS);
    boolean("sync_enabled", c.SyncEnabled);
    integer("sync_minutes", c.SyncMinutes);
    str("sync_at", c.SyncAt);
    boolean("auto_devices", c.AutoDevices);
    boolean("auto_rollout", c.AutoRollout);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return c;
}

bool Config::Configured() const {
  return !Host.empty() && Port > 0 && !BindDN.empty() && !BaseDN.empty();
}

// Minutes between syncs: 0 or less gives the default of 60, 1 to 14 are raised to 15, and larger
// values stay as they are.
int64_t Config::Interval() const {
  if (SyncMinutes <= 0) return 60;
  if (SyncMinutes < 15) return 15;
  return SyncMinutes;
}

std::optional<std::pair<int, int>> ParseSyncAt(std::string_view text) {
  std::string t = textfmt::Trimmed(text);
  auto colon = t.find(':');
  // One or two digits, a colon and exactly two more characters: "7:05" has its colon at 1 and a
  // length of 4, while "7:5" and "007:05" fail. This also keeps the numbers small enough for stoi.
  if (colon == std::string::npos || colon == 0 || colon > 2 || t.size() != colon + 3)
    return std::nullopt;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i != colon && !std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
  }
  int h = std::stoi(t.substr(0, colon));
  int m = std::stoi(t.substr(colon + 1));
  if (h > 23 || m > 59) return std::nullopt;
  return std::pair{h, m};
}

// Waits until the next local SyncAt time if that can be parsed, otherwise for the plain interval.
clock::Duration Config::NextSyncWait(clock::TimePoint now) const {
  if (auto hm = ParseSyncAt(SyncAt)) {
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm lt{};
    localtime_r(&t, &lt);
    std::tm at = lt;
    at.tm_hour = hm->first;
    at.tm_min = hm->second;
    at.tm_sec = 0;
    // -1 lets mktime work out whether daylight saving applies at that moment, instead of taking
    // over the current state.
    at.tm_isdst = -1;
    auto moment = std::chrono::system_clock::from_time_t(std::mktime(&at));
    // A time at most 60 seconds ahead counts as today's run already done: at 10:59:30 with SyncAt
    // 11:00 the wait goes to tomorrow. This keeps a run that wakes slightly early from starting
    // twice.
    if (moment <= now + std::chrono::seconds(60)) {
      std::tm next = lt;
      // Moves the calendar day instead of adding 24 hours, so the clock time holds across a
      // daylight saving change; mktime carries day 32 into the next month.
      next.tm_mday += 1;
      next.tm_hour = hm->first;
      next.tm_min = hm->second;
      next.tm_sec = 0;
      next.tm_isdst = -1;
      moment = std::chrono::system_clock::from_time_t(std::mktime(&next));
    }
    return std::chrono::duration_cast<clock::Duration>(moment - now);
  }
  return std::chrono::minutes(Interval());
}

std::string escapeFilter(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // These characters have a meaning in LDAP filters and are written as a backslash and two hex
    // digits: "(" is 0x28 and becomes "\28". Other bytes, including UTF-8, pass unchanged.
    if (c == 0 || c == '(' || c == ')' || c == '*' || c == '\\') {
      out += '\\';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Config::SearchFilter() const {
  std::string custom = textfmt::Trimmed(Filter);
  // A custom filter replaces the built one completely, so scope, blocked accounts and exclusions
  // have no effect on it.
  if (!custom.empty()) return custom;
  std::string f = "(&(objectCategory=person)(objectClass=user)(mail=*)";
  if (SkipBlocked) f += "(!(userAccountControl:1.2.840.113556.1.4.803:=2))";
  if (Scope == "group" && !GroupDN.empty()) f += "(memberOf=" + escapeFilter(GroupDN) + ")";
  // ExcludeDisabled switches the exclusions themselves off, both the group and the addresses; it
  // has nothing to do with disabled accounts, which SkipBlocked handles.
  if (!ExcludeDisabled) {
    std::string g = textfmt::Trimmed(ExcludeGroupDN);
    if (!g.empty()) f += "(!(memberOf=" + escapeFilter(g) + "))";
    for (const auto& m : ExcludeMails) {
      std::string t = textfmt::Trimmed(m);
      if (!t.empty()) f += "(!(mail=" + escapeFilter(t) + "))";
    }
  }
  return f + ")";
}

bool Config::ExcludedMail(std::string_view mail) const {
  if (ExcludeDisabled) return false;
  std::string m = textfmt::AsciiLower(textfmt::Trimmed(mail));
  // A blank address matches nothing, not even a blank entry in the list.
  if (m.empty()) return false;
  return std::any_of(ExcludeMails.begin(), ExcludeMails.end(), [&](const std::string& e) {
    return textfmt::AsciiLower(textfmt::Trimmed(e)) == m;
  });
}

std::optional<Config> Load(store::DB& db) {
  auto raw = store::GetSetting(db, kSettingKey);
  if (!raw || textfmt::TrimSpace(*raw).empty()) return std::nullopt;
  auto c = DecodeJSON(*raw);
  if (!c) return std::nullopt;
  // The store holds the password sealed; if it cannot be opened, the whole configuration counts as
  // absent.
  auto plain = secret::DecryptStringErr(db.SecretBox().get(), c->BindPassword);
  if (!plain) return std::nullopt;
  c->BindPassword = *plain;
  if (!c->Configured()) return std::nullopt;
  return c;
}

namespace {

// The stored form of a configuration (the bind password sealed), after the checks of Save.
Result<std::string> Encoded(store::DB& db, const Config& c) {
  if (c.Host.empty() || c.Port <= 0) return Err("Host und Port sind nötig");
  if (c.TLSMode != "ldaps" && c.TLSMode != "starttls")
    return Err("ohne TLS wird hier nichts verbunden — das Bind-Kennwort geht über diese Leitung");
  // Works on a copy, so the caller's configuration keeps its plain password.
  Config stored = c;
  if (!stored.BindPassword.empty()) {
    auto sealed = secret::EncryptString(db.SecretBox().get(), stored.BindPassword);
    if (!sealed) return std::unexpected(sealed.error());
    stored.BindPassword = *sealed;
  }
  return EncodeJSON(stored);
}

}  // namespace

Status Save(store::DB& db, const Config& c) {
  auto text = Encoded(db, c);
  if (!text) return std::unexpected(text.error());
  return store::SetSetting(db, kSettingKey, *text);
}

}  // namespace dodive::directory
