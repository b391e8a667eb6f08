// DNS as the certificate authority sees it: the public DNS pre-check of an HTTP-01 request
// (three public resolvers and the host's own resolver per name), and the lookups of the DNS-01
// propagation wait. Lookups go through c-ares with their own time limits.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace dodive::acme {

using Deadline = std::chrono::steady_clock::time_point;

// A public resolver; the display name is a label only.
struct PublicResolver {
  std::string name;
  std::string address;  // "ip:port"
};
// Cloudflare 1.1.1.1, Google 8.8.8.8, Quad9 9.9.9.9, in this order (all on port 53).
std::vector<PublicResolver> PublicResolvers();
// Replaces the list (tests outside a private network namespace point it at a local name
// server); an empty list restores the public one.
void SetPublicResolvers(std::vector<PublicResolver> list);

// The finding for one name.
struct DNSFinding {
  std::string Domain;
  bool OK = false;
  std::string Problem;  // "", "nxdomain" or "unchecked"
  std::optional<std::vector<std::string>> Public;
  std::optional<std::vector<std::string>> Local;
  std::string Hint;
};
void to_json(nlohmann::json& j, const DNSFinding& f);

// How long a pre-check waits: per attempt at a public resolver (a lookup has two), for each
// public lookup in all, and for the local lookup. Tests lengthen or shorten them.
struct DNSCheckLimits {
  std::chrono::milliseconds attempt{3000};
  std::chrono::milliseconds lookup{5000};
  std::chrono::milliseconds local{3000};
};
// The limits of checks that name none (tests; the default restores the values above).
void SetDNSCheckLimits(const DNSCheckLimits& l);
DNSCheckLimits GetDNSCheckLimits();

// One finding per name, in the given order, names trimmed. Every name's lookups (three public
// resolvers and the local one) go out at once and are waited for together on the calling
// thread, which c-ares drives alone: a check costs no other thread, and it ends within the
// longer of its bounds however many names it has. A lookup without an answer by then counts as
// unanswered, and so does every lookup still open when `stop` fires (the client has gone, or a
// newer check replaces this one).
std::vector<DNSFinding> CheckPublicDNS(const std::vector<std::string>& names,
                                       std::stop_token stop = {},
                                       std::optional<DNSCheckLimits> limits = std::nullopt);
// The findings of names that are not looked up now (too many checks run at once): every name
// that needs a lookup is OK, "unchecked", with `hint`; empty and wildcard names get their usual
// finding.
std::vector<DNSFinding> UncheckedDNS(const std::vector<std::string>& names, std::string_view hint);
// The names of findings that are not OK because the public resolvers know no such name.
std::vector<std::string> UnresolvableNames(const std::vector<DNSFinding>& findings);
DNSFinding checkOne(std::string_view name, std::stop_token stop = {});

// The outcome of one address lookup.
struct Lookup {
  enum Kind { Found, NotFound, Failed } kind = Failed;
  std::vector<std::string> addrs;  // answer order
  std::string error;
};
// A and AAAA of `name` through the resolver at "ip:port" only (UDP, TCP on truncation); 3 s per
// attempt, 5 s in all.
Lookup lookupVia(const std::string& resolver, std::string_view name, std::stop_token stop = {});
// The same through the host's own configuration (hosts file, then the name servers of the
// resolver configuration), 3 s in all; sorted; nothing on any failure.
std::optional<std::vector<std::string>> localAddrs(std::string_view name,
                                                   std::stop_token stop = {});

// Whether the resolver at "ip:port" returns `value` as one of the TXT records of `name` (the
// character strings of a record joined); UDP, 5 s per attempt, 6 s in all.
bool txtHasValue(const std::string& resolver, std::string_view name, std::string_view value,
                 std::stop_token stop = {});

// --- DNS-01 through the providers' HTTP APIs ---

// Creates "_acme-challenge.<domain>" (a leading "*." removed) with `value` at the provider,
// waits until the public resolvers return it, and hands back the clean-up that deletes it
// again (to be run once). Providers: "dns_cf", "dns_hetzner", "dns_do", "dns_gd", "dns_ovh".
// `deadline` and `stop` bound every provider call and the wait.
Result<std::function<void()>> setupDNS01(Deadline deadline, const std::string& provider,
                                         const std::map<std::string, std::string>& credentials,
                                         const std::string& domain, const std::string& value,
                                         std::stop_token stop = {});

// The API roots of the providers (scheme and host, plus "/1.0" for the OVH family). The
// defaults are the providers' public hosts; tests point them at local stand-ins.
struct ProviderBases {
  std::string cloudflare = "https://api.cloudflare.com";
  std::string hetzner = "https://dns.hetzner.com";
  std::string digitalocean = "https://api.digitalocean.com";
  std::string godaddy = "https://api.godaddy.com";
  // The OVH API of each OVH_END_POINT value; "ovh-eu" also for an empty or unknown value.
  std::map<std::string, std::string> ovh = {
      {"ovh-eu", "https://eu.api.ovh.com/1.0"},
      {"ovh-ca", "https://ca.api.ovh.com/1.0"},
      {"ovh-us", "https://api.us.ovhcloud.com/1.0"},
      {"kimsufi-eu", "https://eu.api.kimsufi.com/1.0"},
      {"kimsufi-ca", "https://ca.api.kimsufi.com/1.0"},
      {"soyoustart-eu", "https://eu.api.soyoustart.com/1.0"},
      {"soyoustart-ca", "https://ca.api.soyoustart.com/1.0"},
  };
};
void SetProviderBases(const ProviderBases& b);
ProviderBases GetProviderBases();
// How long the propagation wait polls at most (120 s; tests shorten it).
void SetPropagationLimit(std::chrono::seconds s);

// Zone candidates of a name, longest first: a.b.example.com → a.b.example.com, b.example.com,
// example.com; a single label gives none.
std::vector<std::string> parentDomains(std::string_view domain);
// The record's name inside the zone ("_acme-challenge.a" for "_acme-challenge.a.example.com"
// in "example.com"); the record name unchanged when it is not inside the zone.
std::string relativeName(std::string_view record, std::string_view zone);
// An answer body for a message: trimmed, cut to its first 200 bytes followed by "…".
std::string errorSnippet(std::string_view body);
// The OVH request signature: "$1$" + hex SHA-1 of secret+consumer+method+url+body+timestamp.
std::string ovhSignature(std::string_view appSecret, std::string_view consumerKey,
                         std::string_view method, std::string_view url, std::string_view body,
                         std::string_view timestamp);
// Polls the public resolvers until all return `value` for `name`, every 5 s, for at most the
// propagation limit; ends quietly at the limit, the deadline or the stop token.
void waitDNSPropagation(Deadline deadline, std::string_view name, std::string_view value,
                        std::stop_token stop = {});

}  // namespace dodive::acme
