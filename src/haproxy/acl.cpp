#include "haproxy/acl.h"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>

#include "haproxy/filewriter.h"
#include "haproxy/layout.h"
#include "log/log.h"
#include "pki/ipnet.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {
namespace {

constexpr mode_t kACLMode = 0640;

// Any failure to read the metadata counts as missing.
bool Missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0;
}

Status EnsureFile(const std::string& path, const std::string& content) {
  if (!Missing(path)) return Ok();
  return WriteFileWithPerms(path, content, kACLMode);
}

// Writes the list unless the file already holds it: the start writes every list again from
// the store, and an unchanged list would only cost a sync.
Status WriteList(const std::string& path, const std::string& content) {
  if (HoldsWithPerms(path, content, kACLMode)) return Ok();
  return WriteFileWithPerms(path, content, kACLMode);
}

// One entry a line. An entry with a blank, line break or other control character inside (a
// row that never passed a form, restored from a backup) is left out and said in the log: it
// would split into entries of its own, "0.0.0.0/0" among them.
std::string ACLText(const std::vector<std::string>& entries) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  std::string out;
  for (const auto& e : entries) {
    std::string_view v(e);
    size_t b = v.find_first_not_of(ws);
    if (b == std::string_view::npos) continue;
    v = v.substr(b, v.find_last_not_of(ws) - b + 1);
    bool split = std::any_of(v.begin(), v.end(), [](char ch) {
      auto c = static_cast<unsigned char>(ch);
      return c <= ' ' || c == 127;
    });
    if (split) {
      log::Warn("ACL-Eintrag {} wird nicht übernommen: er enthält Leer- oder Steuerzeichen",
                textfmt::Quote(v));
      continue;
    }
    out.append(v);
    out.push_back('\n');
  }
  return out;
}

}  // namespace

Status EnsureBannedACL() {
  std::string path = CurrentLayout().acl_banned;
  if (auto s = EnsureFile(path, ""); !s)
    return Errf("create banned ACL {}: {}", path, s.error().message);
  return Ok();
}

Status EnsureGeoBlockACL() {
  std::string path = CurrentLayout().acl_geoblock;
  if (auto s = EnsureFile(path, ""); !s) {
    return Errf("create geo-block ACL {}: {}", path, s.error().message);
  }
  return Ok();
}

Status EnsureACLFiles() {
  Layout l = CurrentLayout();
  for (const auto& path : {l.acl_blocklist, l.acl_crowdsec, l.acl_whitelist}) {
    if (auto s = EnsureFile(path, ""); !s)
      return Errf("create ACL {}: {}", path, s.error().message);
  }
  if (auto s = EnsureFile(l.server_state_file, "1\n"); !s) {
    return Errf("create server-state file {}: {}", l.server_state_file, s.error().message);
  }
  return Ok();
}

Status writeCIDRACL(const std::string& path, const std::vector<std::string>& entries) {
  if (auto s = WriteList(path, ACLText(entries)); !s) {
    return Errf("write ACL {}: {}", path, s.error().message);
  }
  return Ok();
}

Status WriteBlocklistCIDRs(const std::vector<std::string>& entries) {
  return writeCIDRACL(CurrentLayout().acl_blocklist, entries);
}

Status WriteCrowdSecCIDRs(const std::vector<std::string>& entries) {
  return writeCIDRACL(CurrentLayout().acl_crowdsec, entries);
}

Status WriteWhitelistCIDRs(const std::vector<std::string>& entries) {
  // The allowlist's rows as the page takes them: a row that is no address or network (an old
  // or restored database) would make HAProxy refuse the configuration, and one covering every
  // address would lift every block layer.
  std::vector<std::string> admitted;
  admitted.reserve(entries.size());
  for (const auto& e : entries) {
    if (textfmt::TrimSpace(e).empty()) continue;
    if (auto refusal = pki::BanAllowlistRefusal(e)) {
      log::Warn("Allowlist-Eintrag {} wird nicht übernommen: {}", textfmt::QuoteStart(e), *refusal);
      continue;
    }
    admitted.push_back(e);
  }
  return writeCIDRACL(CurrentLayout().acl_whitelist, admitted);
}

Status WriteBannedIPs(const std::vector<std::string>& ips) {
  const std::string path = CurrentLayout().acl_banned;
  if (auto s = WriteList(path, ACLText(ips)); !s) {
    return Errf("write banned ACL {}: {}", path, s.error().message);
  }
  return Ok();
}

Status WriteGeoBlockCIDRs(const std::vector<std::string>& entries) {
  std::string path = CurrentLayout().acl_geoblock;
  if (auto s = WriteList(path, ACLText(entries)); !s) {
    return Errf("write geo-block ACL {}: {}", path, s.error().message);
  }
  return Ok();
}

}  // namespace dodive::haproxy
