// The render pipeline: stored proxy hosts become the managed block of haproxy.cfg and the two
// certificate lists. Rendering is pure text production: it writes no file and talks to no
// process; it only asks whether certain files exist and, with DNS resolvers on, reads the
// system's name-server file.
//
// A deploy (Manager::SyncConfig) runs, in order:
//   text  = ReadConfig(config path)
//   env   = ParseBaseEnv(text);  gates = ResolveCertGates(hosts, env, layout)   (gate.h)
//   ... publish device CA / CRL / allowlists, set gates.Set.HasCRL ...
//   out   = RenderFullConfig(text, hosts, perf, gates.Set, layout, /*fix_stats_group=*/true)
//   lists = BuildCrtLists(layout.certs_dir, hosts, gates.Set)
// The preview of the whole configuration is GenerateConfigText; of one host RenderHostSection.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "haproxy/gate.h"
#include "haproxy/layout.h"
#include "haproxy/render_types.h"
#include "store/proxy_hosts.h"

namespace dodive::store {
struct PerfSettings;
}

namespace dodive::haproxy {

inline constexpr std::string_view kManagedBegin = "# BEGIN DODI-VE-MANAGED";
inline constexpr std::string_view kManagedEnd = "# END DODI-VE-MANAGED";

// Cache values, name servers (read from layout.resolv_conf when DNS resolvers are on), the
// connection-guard limit and whether answers are compressed, from the performance settings.
RenderOptions RenderOptionsFromPerf(const store::PerfSettings& perf, const Layout& layout);

// The managed block, markers included. Refuses (German message) what HAProxy would refuse: a
// TLS listener without any certificate, a cache object size above half of the cache.
Result<std::string> RenderConfigGated(const std::vector<store::ProxyHost>& hosts,
                                      const RenderOptions& opt, const CertGateSet& gates,
                                      const Layout& layout);

// The base text with every managed block replaced by `block` (appended when there is none).
// Callers check the markers first (CheckMarkers): a begin marker without its end would pair
// with the end of the next block written and take the operator's lines between them along.
std::string ApplyManagedBlock(std::string_view base, std::string_view block);

// The markers of the managed block and of the tuning blocks inside global and defaults, as the
// operator's file holds them: each pair in the form the apply steps write it, begin before end,
// none left open, and one managed block at most. A refusal (German, with the line) leaves the
// file to the operator: nothing is written.
Status CheckMarkers(std::string_view base);

// Every "stats socket <path>" line without " group " gets " group haproxy" after its path.
std::string EnsureStatsSocketGroup(std::string_view text);

struct CrtLists {
  std::vector<std::string> Main;      // lines of crt-list.txt
  std::vector<std::string> Device;    // lines of crt-list-devicecerts.txt
  std::vector<std::string> Warnings;  // certificate-resolution warnings (English)
};
CrtLists BuildCrtLists(const std::string& cert_dir, const std::vector<store::ProxyHost>& hosts,
                       const CertGateSet& gates);

// Entries joined by line feeds plus one final line feed; an empty list gives "".
std::string JoinLines(const std::vector<std::string>& lines);

// The preview of one host: its frontend group alone plus its backend, without markers.
Result<std::string> RenderHostSection(const store::ProxyHost& h, const Layout& layout);

// Steps after the gate resolution: the block rendered and put into `base`, the stats-socket
// group fix (only for a deploy), the tuning blocks and the experimental-directives line.
// A render failure comes back as "render config: ...".
Result<std::string> RenderFullConfig(std::string_view base,
                                     const std::vector<store::ProxyHost>& hosts,
                                     const store::PerfSettings& perf, const CertGateSet& gates,
                                     const Layout& layout, bool fix_stats_socket_group);

// The whole configuration as a deploy would write it, without touching anything (diff and
// preview): gates from the base text's environment ("device certificates: ..."), then
// RenderFullConfig without the stats-socket fix. Gate warnings are returned beside the text.
struct GeneratedConfig {
  std::string Text;
  std::vector<std::string> Warnings;
};
Result<GeneratedConfig> GenerateConfigText(std::string_view base,
                                           const std::vector<store::ProxyHost>& hosts,
                                           const store::PerfSettings& perf, const Layout& layout);

// --- Resolvers and tuning blocks -----------------------------------------------------------

inline constexpr std::string_view kGlobalBegin = "    # BEGIN DODI-VE-GLOBAL";
inline constexpr std::string_view kGlobalEnd = "    # END DODI-VE-GLOBAL";
inline constexpr std::string_view kDefaultsBegin = "    # BEGIN DODI-VE-DEFAULTS";
inline constexpr std::string_view kDefaultsEnd = "    # END DODI-VE-DEFAULTS";

std::string ApplyTuning(std::string_view text, const store::PerfSettings& perf,
                        const Layout& layout);
std::string RenderGlobalTuning(const store::PerfSettings& perf, const Layout& layout);
std::string RenderDefaultsTuning(const store::PerfSettings& perf);
// The compression lines of an HTTP backend; "compression minsize-res" only from HAProxy 3.2 on.
std::string RenderCompression();
std::string ApplySectionBlock(std::string_view text, std::string_view keyword,
                              std::string_view begin, std::string_view end, std::string_view body);
std::string ApplyTLSTickets(std::string_view text, bool on);
std::string EnsureExperimentalDirectives(std::string_view text);

// The whole file; a missing file is empty text, other read errors are returned.
Result<std::string> ReadConfig(const std::string& path);

struct Version {
  int Major = 0;
  int Minor = 0;
  bool AtLeast(int major, int minor) const {
    return Major > major || (Major == major && Minor >= minor);
  }
};
Version ParseVersion(std::string_view text);
// "haproxy -v", probed once per process.
Version DetectVersion();
// Version 3.2 or newer ("compression minsize-res").
bool DetectCaps();
// The probe the compression lines consult; tests replace it (nullptr restores DetectCaps).
void SetCapsProbe(std::function<bool()> probe);

}  // namespace dodive::haproxy
