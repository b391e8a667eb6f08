// The pieces of the managed block, each a pure function of its inputs. The render pipeline
// (render.h) puts them together; tests check them one by one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "haproxy/gate.h"
#include "haproxy/layout.h"
#include "haproxy/render_types.h"
#include "store/proxy_hosts.h"

namespace dodive::haproxy {

// Backend sections.
std::string RenderHTTPBackend(const store::ProxyHost& h, int64_t cache_max_age, bool compression,
                              const ResolverConfig& res, const Layout& layout);
std::string RenderTCPBackend(const store::ProxyHost& h, const ResolverConfig& res,
                             const Layout& layout);
std::string IndentCustomConfig(std::string_view text);
std::string SSLServerOpts(const store::ProxyBackend& b, const std::string& ca_bundle);

// Resolvers.
std::vector<std::string> SystemNameservers(const std::string& path);
std::string RenderResolvers(const ResolverConfig& res);
std::string ResolverOpt(const ResolverConfig& res, const store::ProxyBackend& b);
bool IsHostname(std::string_view address);
bool AnyResolvableBackend(const std::vector<store::ProxyHost>& hosts);

// Frontends. `leg` is "" for an ordinary frontend, "plain" or "cert" for the legs of a gated
// group.
std::string RenderHTTP80(const std::vector<store::ProxyHost>& hosts, const Layout& layout);
std::string RenderHTTPFrontend(const FrontendGroup& g, const RenderOptions& opt,
                               const CertGateSet& gates, std::string_view leg,
                               const Layout& layout);
std::string RenderTCPFrontend(const FrontendGroup& g);
std::string RenderConnGuardTable(int64_t limit, const Layout& layout);
std::string RenderTLSRouter(const FrontendGroup& g, int64_t guard_limit, const CertGateSet& gates,
                            const Layout& layout);
// The frontend text of a group: a gated HTTP group gives the TLS router and both legs.
std::string RenderGroup(const FrontendGroup& g, const RenderOptions& opt, const CertGateSet& gates,
                        const Layout& layout);

// The cert leg's log format: HAProxy's HTTP format plus the uploaded bytes.
inline constexpr std::string_view kCertLegLogFormat =
    "%ci:%cp [%tr] %ft %b/%s %TR/%Tw/%Tc/%Tr/%Ta %ST %B %CC %CS %tsc %ac/%fc/%bc/%sc/%rc "
    "%sq/%bq %hr %hs %{+Q}r %U";

// Allowed networks as rendered: trimmed, empty entries left out.
std::vector<std::string> CleanCIDRs(const std::vector<std::string>& cidrs);

}  // namespace dodive::haproxy
