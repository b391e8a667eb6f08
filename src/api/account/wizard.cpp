// The first-run wizard and the routes of the pages of this file group.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>

#include "alert/mail.h"
#include "api/account/account.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "store/users.h"

namespace dodive::api {

namespace {

// The separator goes before each entry but the first: "a" and "b" give "a", separator, "b" with
// nothing at the end, and an empty list gives "".
std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out.append(sep);
    out.append(v[i]);
  }
  return out;
}

}  // namespace

std::vector<std::string> localSubnets() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may report an interface without an address, so both pointers are tested before
    // use.
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    uint32_t addr = 0, mask = 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      // Host byte order puts the first octet in the top bits, which the loopback test and the
      // prefix count below rely on.
      addr = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
      mask = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      // IPv4-mapped addresses count as IPv4.
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      auto* m6 = reinterpret_cast<sockaddr_in6*>(a->ifa_netmask);
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      // The last 4 of the 16 bytes hold the IPv4 part, still in network order.
      std::memcpy(&addr, in6->sin6_addr.s6_addr + 12, 4);
      std::memcpy(&mask, m6->sin6_addr.s6_addr + 12, 4);
      addr = ntohl(addr);
      mask = ntohl(mask);
    } else {
      continue;
    }
    if ((addr >> 24) == 127) continue;  // loopback
    int prefix = std::countl_one(mask);
    bool canonical = prefix == 32 || (mask << prefix) == 0;
    uint32_t net = addr & mask;
    char buf[INET_ADDRSTRLEN];
    in_addr n{htonl(net)};
    inet_ntop(AF_INET, &n, buf, sizeof buf);
    std::string cidr = std::string(buf) + "/" + std::to_string(canonical ? prefix : 0);
    // Two addresses in one network give the same text, which is kept once.
    if (std::find(out.begin(), out.end(), cidr) == out.end()) out.push_back(cidr);
  }
  // Frees the whole list, so the loop above must skip entries with continue and not return.
  freeifaddrs(list);
  return out;
}

// A stored answer wins. Without one, a changed password or an existing proxy host marks an
// installation already in use; the result is stored, so the next start reads it instead of
// deriving it again.
void InitOnboarding(Server& s) {
  if (!s.db) return;
  std::string raw = store::OnboardingDoneRaw(*s.db);
  if (!raw.empty()) {
    s.onboardingDone.store(store::LenientBool(raw));
    return;
  }
  bool done = store::GetOnboardingPwChanged(*s.db);
  if (!done) {
    auto hosts = store::ListProxyHosts(*s.db);
    done = hosts && !hosts->empty();
  }
  (void)store::SetOnboardingDone(*s.db, done);
  s.onboardingDone.store(done);
}

// Settings that cannot be read fall back to defaults, so the wizard still opens.
void handleSetupPage(Server& s, Request& r, Response& w) {
  auto me = userFromCtx(r);
  auto le = store::GetLESettings(*s.db);
  store::LESettings les = le ? *le : store::DefaultLESettings();
  auto adm = store::GetAdminAccess(*s.db);
  store::AdminAccess access = adm ? *adm : store::AdminAccess{};
  auto bans = store::GetBanSettings(*s.db);
  render(s, r, w, "setup.html",
         {{"NavPage", ""},
          {"Title", "Ersteinrichtung – " + s.appName},
          {"User", me ? UserData(*me) : nlohmann::json(nullptr)},
          {"Username", me ? me->Username : ""},
          {"TOTPEnabled", me && me->TOTPEnabled},
          {"PwChanged", store::GetOnboardingPwChanged(*s.db)},
          {"LEEmail", les.Email},
          {"LECAServer", les.CAServer},
          {"LEProd", les.CAServer != "letsencrypt_test"},
          {"LEStaging", les.CAServer == "letsencrypt_test"},
          {"LERegistered",
           !les.AccountRegisteredFor.empty() && les.AccountRegisteredFor == les.CAServer},
          {"AdminHostname", access.Hostname},
          {"AdminEnabled", access.Enabled},
          {"AdminCIDRs", Join(access.AllowedCIDRs, "\n")},
          {"Fail2banOn", bans && bans->Enabled},
          {"HasSMTP", alert::LoadSMTP(*s.db).second},
          {"Subnets", localSubnets()},
          {"Success", r.Query().Get("success")},
          {"Error", r.Query().Get("error")}});
}

void handleSetupComplete(Server& s, Request&, Response& w) {
  // handleProfilePassword sets this mark, and its return_to can lead back to "/setup".
  if (!store::GetOnboardingPwChanged(*s.db)) {
    w.Redirect(303, "/setup?error=pw_required");
    return;
  }
  (void)store::SetOnboardingDone(*s.db, true);
  // The flag in memory must follow the stored one, which InitOnboarding reads at the next start.
  s.onboardingDone.store(true);
  w.Redirect(303, "/?success=setup_done");
}

// Leaves the password mark alone, so finishing again needs no further password change.
void handleSetupReopen(Server& s, Request&, Response& w) {
  (void)store::SetOnboardingDone(*s.db, false);
  s.onboardingDone.store(false);
  w.Redirect(303, "/setup");
}

}  // namespace dodive::api
