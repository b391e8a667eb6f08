// The one directory connection and synchronisation setting (settings key "ldap_server"): where
// the LDAP or Active Directory server is, how the connection is secured and pinned, how the
// service account binds, whom the synchronisation takes over, and when it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"

namespace dodive::store {
class DB;
}

namespace dodive::directory {

inline constexpr const char* kSettingKey = "ldap_server";

struct Config {
  std::string Host;
  int64_t Port = 0;
  std::string TLSMode;  // "ldaps" or "starttls"
  std::string PinSHA256;
  std::string PinSubject;
  std::string PinIssuer;
  std::string PinNotAfter;
  std::string BaseDN;
  std::string BindDN;
  std::string BindPassword;
  std::string Scope;  // "group" or "mail"
  std::string GroupDN;
  std::string Filter;
  std::string ExcludeGroupDN;
  std::vector<std::string> ExcludeMails;
  bool ExcludeDisabled = false;  // true: the exclusions are switched off
  bool SkipBlocked = false;      // true: disabled accounts are left out of the search
  std::string MailHost;
  std::string DomainNetBIOS;
  bool SyncEnabled = false;
  int64_t SyncMinutes = 0;
  std::string SyncAt;  // HH:MM local time; empty = interval mode
  bool AutoDevices = false;
  bool AutoRollout = false;

  // Host, port, bind DN and base DN are set (the pin is the client's business).
  bool Configured() const;
  // Effective interval in minutes: 60 for 0 or less, 15 for 1 to 14, else SyncMinutes.
  int64_t Interval() const;
  // How long the sync task sleeps from `now` until its next run.
  clock::Duration NextSyncWait(clock::TimePoint now) const;
  // The filter of the user search.
  std::string SearchFilter() const;
  // Whether a found user's mail is on the exclusion list (and the exclusions are on).
  bool ExcludedMail(std::string_view mail) const;
};

// Defaults of a record made by the setup endpoints: scope "group", sync on, 60 minutes,
// daily at 11:00.
Config SetupDefaults();

// The JSON text of the stored form (every key, in field order); the password as given.
std::string EncodeJSON(const Config& c);
// Decodes the stored form; nullopt when it is not a JSON object of that shape.
std::optional<Config> DecodeJSON(std::string_view text);

// The usable stored record with its password opened, or nullopt (blank, undecodable,
// password that does not open, or not Configured).
std::optional<Config> Load(store::DB& db);
// Checks host, port and TLS mode, seals the password and writes the whole record.
Status Save(store::DB& db, const Config& c);

// "H:MM" or "HH:MM" (blanks around allowed), hour 0-23, minutes 00-59.
std::optional<std::pair<int, int>> ParseSyncAt(std::string_view text);
// RFC 4515 escaping of NUL, "(", ")", "*" and "\".
std::string escapeFilter(std::string_view text);

}  // namespace dodive::directory
