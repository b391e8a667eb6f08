// The resolvers section and the name servers it lists.
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "haproxy/render_parts.h"
#include "pki/ipnet.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {

namespace {}  // namespace

// An unreadable file gives an empty list, which makes ResolverConfig inactive and leaves the
// resolvers section out.
std::vector<std::string> SystemNameservers(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  if (!in) return out;
  std::set<std::string> seen;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string_view line = textfmt::TrimSpace(raw);
    size_t cut = line.find_first_of("#;");
    if (cut != std::string_view::npos) line = textfmt::TrimSpace(line.substr(0, cut));
    if (!line.starts_with("nameserver") || line.size() <= 10) continue;
    // The keyword is 10 characters long, so index 10 must be the separator; a word such as
    // "nameservers" is skipped.
    if (line[10] != ' ' && line[10] != '\t') continue;
    std::string addr(textfmt::TrimSpace(line.substr(10)));
    // Addresses with a zone, such as "fe80::1%eth0", are left out.
    if (addr.empty() || addr.find('%') != std::string::npos || !pki::IsIP(addr)) continue;
    if (!seen.insert(addr).second) continue;
    out.push_back(pki::IsIPv4(addr) ? addr + ":53" : "[" + addr + "]:53");
  }
  return out;
}

std::string RenderResolvers(const ResolverConfig& res) {
  if (!res.Active()) return "";
  std::string o = "resolvers zerv\n";
  for (size_t i = 0; i < res.Nameservers.size(); ++i) {
    // Numbering starts at 1 and follows the order of the list.
    o += fmt::format("    nameserver dns{} {}\n", i + 1, res.Nameservers[i]);
  }
  o += "    resolve_retries 3\n"
       "    timeout resolve 1s\n"
       "    timeout retry 1s\n"
       "    hold valid 30s\n"
       "    hold nx 30s\n"
       "    hold timeout 30s\n"
       "    hold refused 30s\n"
       "    hold other 30s\n"
       "    hold obsolete 30s\n"
       "\n";
  return o;
}

bool IsHostname(std::string_view address) {
  std::string_view t = textfmt::TrimSpace(address);
  return !t.empty() && !pki::IsIP(t);
}

std::string ResolverOpt(const ResolverConfig& res, const store::ProxyBackend& b) {
  // The final "none" lets HAProxy start even if the name cannot be resolved yet; the server then
  // waits for the resolvers to supply an address.
  if (res.Active() && IsHostname(b.Address)) return " resolvers zerv init-addr last,libc,none";
  return "";
}

bool AnyResolvableBackend(const std::vector<store::ProxyHost>& hosts) {
  for (const auto& h : hosts) {
    for (const auto& b : h.Backends) {
      // Inactive backends do not count, so a hostname on a disabled one does not bring in the
      // section.
      if (b.IsActive && IsHostname(b.Address)) return true;
    }
  }
  return false;
}

}  // namespace dodive::haproxy
