// Mail profiles: a person's mailbox written down once (the account fields of an Apple
// configuration profile), pointing at the proxy host that serves it.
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
#include "store/proxy_hosts.h"

namespace dodive::store {

struct MailProfile {
  int64_t ID = 0;
  int64_t PersonID = 0;
  std::string Name;
  int64_t ProxyHostID = 0;  // 0 = none
  std::string Mail;
  std::string EASUser;
  std::string EASDomain;
  std::string EASUPN;
  std::string EWSPath;
  std::string Source;  // "manual" or "ldap"
  clock::TimePoint CreatedAt{};
  clock::TimePoint UpdatedAt{};
};

void to_json(nlohmann::json& j, const MailProfile& m);

Status CreateMailProfile(DB& db, MailProfile& m);
Status UpdateMailProfile(DB& db, MailProfile& m);
Status DeleteMailProfile(DB& db, int64_t id);
Result<std::optional<MailProfile>> GetMailProfile(DB& db, int64_t id);
Result<std::vector<MailProfile>> ListPersonMailProfiles(DB& db, int64_t person_id);
Status EnsureDirectoryMailProfile(DB& db, int64_t person_id, int64_t proxy_host_id,
                                  std::string_view name, std::string_view mail,
                                  std::string_view eas_user, std::string_view eas_domain);
Result<std::optional<ProxyHost>> FindProxyHostByMailDomain(DB& db, std::string_view mail);
Result<std::optional<ProxyHost>> FindProxyHostByHostname(DB& db, std::string_view hostname);

}  // namespace dodive::store
