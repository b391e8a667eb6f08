// Names of everything the generated configuration contains. Every section and ACL name
// derives from Slug: the dashboard, the health recorder and the proxy pages find a host's
// sections through these names.
#pragma once

#include <string>
#include <string_view>

namespace dodive::haproxy {

// Lower-cased, "*" -> "all", ":" -> "-", every run of other characters than a-z and 0-9 -> "-",
// "-" trimmed from both ends. "*:443" -> "all-443", "Web Shop" -> "web-shop". May be empty.
std::string Slug(std::string_view s);

// "be_tcp_<slug>" for mode "tcp", "be_http_<slug>" for anything else.
std::string BackendName(std::string_view mode, std::string_view host_name);

// "fe_<mode>_<slug of bind>", e.g. fe_http_all-443.
std::string FrontendName(std::string_view mode, std::string_view bind);
std::string CertLegFrontendName(std::string_view bind);                   // fe_httpcert_<slug>
std::string TLSRouterName(std::string_view bind);                         // fe_tlsrouter_<slug>
std::string LegBackendName(std::string_view bind, std::string_view leg);  // be_tlsleg_<slug>_<leg>

inline constexpr std::string_view kACMEBackend = "be_acme_challenge";
inline constexpr std::string_view kHTTP80Frontend = "fe_http_80";
// Named ACLs of the port-80 frontend that keep each layer's file loaded.
inline constexpr std::string_view kBannedACL = "layer_banned";
inline constexpr std::string_view kGeoBlockACL = "layer_geoblock";
inline constexpr std::string_view kBlocklistACL = "layer_blocklist";
inline constexpr std::string_view kCrowdSecACL = "layer_crowdsec";
inline constexpr std::string_view kWhitelistACL = "layer_whitelist";
inline constexpr std::string_view kCacheName = "dodive_cache";
inline constexpr std::string_view kResolversName = "zerv";

// The name of the administration interface's own host (reserved for it).
inline constexpr std::string_view kAdminHostName = "system-admin-ui";

// The header by which the administration host's backend shows dodive that a request came
// through HAProxy: its value is a secret of the installation, set only by that backend and
// removed by every HTTP frontend from what clients send.
inline constexpr std::string_view kHopHeader = "X-Dodi-Ve-Hop";

}  // namespace dodive::haproxy
