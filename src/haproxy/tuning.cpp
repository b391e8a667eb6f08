// Performance settings as configuration text: the managed GLOBAL and DEFAULTS blocks inside
// the operator's own sections, the TLS-ticket edit, the experimental-directives line, and the
// whole pipeline that a deploy and the preview share.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "exec/exec.h"
#include "haproxy/names.h"
#include "haproxy/render.h"
#include "haproxy/render_parts.h"
#include "haproxy/validate.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {

namespace {

// Keeps the empty piece behind a final line feed, so joining the result with "\n" gives back the
// same text: "a\n" becomes "a" and "", and an empty text becomes one empty line. The edits below
// rely on this to leave untouched lines as they were.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(pos));
      break;
    }
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

std::mutex g_probe_mu;
std::function<bool()> g_caps_probe;

bool CapsNow() {
  std::function<bool()> p;
  {
    // The lock covers only the copy. The probe runs after it is released, so a slow probe holds
    // nobody up and one that calls SetCapsProbe does not deadlock.
    std::lock_guard l(g_probe_mu);
    p = g_caps_probe;
  }
  return p ? p() : DetectCaps();
}

}  // namespace

RenderOptions RenderOptionsFromPerf(const store::PerfSettings& perf, const Layout& layout) {
  RenderOptions o;
  o.Cache = CacheConfig{static_cast<int64_t>(perf.CacheMaxSizeMB),
                        static_cast<int64_t>(perf.CacheMaxObjectKB),
                        static_cast<int64_t>(perf.CacheMaxAge)};
  // The system's resolver file is consulted only when the setting is on; otherwise the name server
  // list keeps its default.
  if (perf.DNSResolvers) o.Resolvers.Nameservers = SystemNameservers(layout.resolv_conf);
  o.ConnGuard.Limit = static_cast<int64_t>(perf.ConnGuardLimit);
  // Every value except "off" turns compression on, the empty one included.
  o.Compression = perf.Compression != "off";
  return o;
}

// A zero means "not set" and writes no line, which leaves the matter to the operator's own lines
// or HAProxy's default. With nothing set the result is empty, and ApplySectionBlock then removes
// the managed block without writing a new one.
std::string RenderGlobalTuning(const store::PerfSettings& p, const Layout& layout) {
  std::string o;
  if (p.MaxConn > 0) o += fmt::format("    maxconn {}\n", p.MaxConn);
  if (p.SSLCacheSize > 0) o += fmt::format("    tune.ssl.cachesize {}\n", p.SSLCacheSize);
  if (p.NbThread > 0) o += fmt::format("    nbthread {}\n", p.NbThread);
  if (p.BufSize > 0) o += fmt::format("    tune.bufsize {}\n", p.BufSize);
  if (p.HardStopAfter > 0) o += fmt::format("    hard-stop-after {}s\n", p.HardStopAfter);
  if (p.ServerStatePersist)
    o += fmt::format("    server-state-file {}\n", layout.server_state_file);
  return o;
}

std::string RenderDefaultsTuning(const store::PerfSettings& p) {
  std::string o;
  if (p.TimeoutConnect > 0) o += fmt::format("    timeout connect {}s\n", p.TimeoutConnect);
  if (p.TimeoutClient > 0) o += fmt::format("    timeout client {}s\n", p.TimeoutClient);
  if (p.TimeoutServer > 0) o += fmt::format("    timeout server {}s\n", p.TimeoutServer);
  // Unlike the three timeouts above, this one and the next are written even when unset, with 10
  // and 120 seconds. Together with the fixed queue timeout they keep this body from ever being
  // empty, so a plain "defaults" section always receives its block.
  o += fmt::format("    timeout http-request {}s\n",
                   p.TimeoutHTTPRequest > 0 ? static_cast<int64_t>(p.TimeoutHTTPRequest) : 10);
  o += fmt::format("    timeout http-keep-alive {}s\n",
                   p.TimeoutKeepAlive > 0 ? static_cast<int64_t>(p.TimeoutKeepAlive) : 120);
  o += "    timeout queue 10s\n";
  // No compression here: what the defaults section sets, every frontend inherits, and HAProxy
  // runs a frontend's compression before the backend's asset cache, which then stores nothing
  // it compressed. The HTTP backends carry the compression lines instead (RenderCompression),
  // where HAProxy compresses after the cache has stored the answer. The operator's own
  // sections set their own compression.
  if (p.ServerStatePersist) o += "    load-server-state-from-file global\n";
  return o;
}

std::string RenderCompression() {
  std::string o = "    compression algo gzip\n";
  o += "    compression type text/html text/plain text/css text/xml text/javascript "
       "application/javascript application/x-javascript application/json application/xml "
       "application/soap+xml application/rss+xml application/atom+xml "
       "application/manifest+json application/vnd.api+json image/svg+xml\n";
  // Written only when the probe, or without one the installed version (3.2 or later), says the
  // keyword is known: HAProxy refuses to load a configuration with a keyword it does not know. The
  // size is in bytes.
  if (CapsNow()) o += fmt::format("    compression minsize-res {}\n", 1024);
  return o;
}

// Replaces the block between two markers in the first section whose trimmed line is exactly the
// keyword; "defaults web" does not match "defaults". Old blocks are removed first, wherever they
// stand, so repeated runs do not pile them up. An empty body only removes, and a text without the
// section comes back without a block.
std::string ApplySectionBlock(std::string_view text, std::string_view keyword,
                              std::string_view begin, std::string_view end, std::string_view body) {
  // 1. every earlier block goes: the line feed before its begin marker through its end marker
  std::string t;
  {
    // The line feed in front belongs to the match because the join at the end puts one there.
    // Cutting both together keeps blank lines from growing with each run.
    std::string b = "\n" + std::string(begin);
    size_t pos = 0;
    while (true) {
      size_t s = text.find(b, pos);
      if (s == std::string_view::npos) break;
      size_t e = text.find(end, s + b.size());
      // A begin marker without its end marker stops the removal, and everything from there on is
      // kept instead of being cut to the end of the text.
      if (e == std::string_view::npos) break;
      t.append(text.substr(pos, s - pos));
      pos = e + end.size();
    }
    t.append(text.substr(pos));
  }
  if (textfmt::TrimSpace(body).empty()) return t;
  auto lines = SplitLines(t);
  size_t kw = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (textfmt::TrimSpace(lines[i]) == keyword) {
      kw = i;
      break;
    }
  }
  if (kw == lines.size()) return t;
  // Steps over the section's body, meaning blank and indented lines, and stops at the first line
  // that starts in column one. For "global", "    daemon", "", "defaults" the index ends at 3, so
  // the block goes right before "defaults" and still belongs to "global".
  size_t at = kw + 1;
  while (at < lines.size() &&
         (lines[at].empty() || lines[at].front() == ' ' || lines[at].front() == '\t')) {
    ++at;
  }
  std::vector<std::string> block;
  block.emplace_back(begin);
  // The rendered body ends in a line feed, which SplitLines would turn into an empty line before
  // the end marker.
  std::string b(body);
  while (!b.empty() && b.back() == '\n') b.pop_back();
  for (auto& l : SplitLines(b)) block.push_back(std::move(l));
  block.emplace_back(end);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
  return textfmt::Join(lines, "\n");
}

// Rewrites each ssl-default-bind-options line in the text: the indentation stays, the words are
// joined by single blanks, and "no-tls-tickets" is dropped before it is added again for off. A
// second run therefore changes nothing more.
std::string ApplyTLSTickets(std::string_view text, bool on) {
  auto lines = SplitLines(text);
  bool found = false;
  for (auto& line : lines) {
    std::string_view t = textfmt::TrimSpace(line);
    if (!t.starts_with("ssl-default-bind-options")) continue;
    found = true;
    size_t lead = line.find_first_not_of(" \t");
    std::string out = line.substr(0, lead);
    std::istringstream words{std::string(t)};
    std::string w;
    bool first = true;
    while (words >> w) {
      if (w == "no-tls-tickets") continue;
      if (!first) out += ' ';
      out += w;
      first = false;
    }
    if (!on) out += " no-tls-tickets";
    line = out;
  }
  // Turning tickets off needs a line to carry the option, so one is added directly below "global"
  // if none exists. Turning them on needs no line.
  if (!on && !found) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (textfmt::TrimSpace(lines[i]) == "global") {
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                     "    ssl-default-bind-options no-tls-tickets");
        break;
      }
    }
  }
  return textfmt::Join(lines, "\n");
}

namespace {

// HAProxy 2.6 accepts normalize-uri only behind this global switch.
std::string InsertExperimentalDirectives(std::string_view text) {
  auto lines = SplitLines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (textfmt::TrimSpace(lines[i]) == "global") {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                   "    expose-experimental-directives");
      return textfmt::Join(lines, "\n");
    }
  }
  return std::string(text);
}

}  // namespace

// Both searches cover the whole text as plain substrings, so a mention inside a comment counts
// too. An existing directive prevents a second one.
std::string EnsureExperimentalDirectives(std::string_view text) {
  if (text.find("normalize-uri") == std::string_view::npos ||
      text.find("expose-experimental-directives") != std::string_view::npos) {
    return std::string(text);
  }
  return InsertExperimentalDirectives(text);
}

// The two blocks are rebuilt on each call, even when their body is empty, so that old ones
// disappear. A ticket setting other than "on" or "off" leaves the operator's line alone.
std::string ApplyTuning(std::string_view text, const store::PerfSettings& perf,
                        const Layout& layout) {
  std::string t =
      ApplySectionBlock(text, "global", kGlobalBegin, kGlobalEnd, RenderGlobalTuning(perf, layout));
  t = ApplySectionBlock(t, "defaults", kDefaultsBegin, kDefaultsEnd, RenderDefaultsTuning(perf));
  if (perf.TLSTickets == "on") t = ApplyTLSTickets(t, true);
  if (perf.TLSTickets == "off") t = ApplyTLSTickets(t, false);
  return t;
}

Result<std::string> ReadConfig(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    // A file that does not exist reads as an empty configuration, not as an error.
    if (errno == ENOENT) return std::string();
    return Errf("open {}: {}", path, std::strerror(errno));
  }
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  int e = errno;
  std::fclose(f);
  if (failed) return Errf("read {}: {}", path, std::strerror(e));
  return out;
}

// Takes the first two numbers after "version ": "HAProxy version 2.6.12" gives 2 and 6. Text
// without a match, or a number too large for an int, gives a default Version.
Version ParseVersion(std::string_view text) {
  static const std::regex re(R"(version (\d+)\.(\d+))");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, re)) return {};
  try {
    return Version{std::stoi(m[1].str()), std::stoi(m[2].str())};
  } catch (...) {
    return {};
  }
}

// Runs the binary once per process and remembers the answer, a failed attempt included. A HAProxy
// upgraded or installed later is noticed only after a restart of this process.
Version DetectVersion() {
  static std::once_flag once;
  static Version v;
  std::call_once(once, [] {
    auto bin = exec::LookPath("haproxy");
    if (!bin) return;
    auto r = exec::Run({*bin, "-v"}, exec::Options{.timeout = std::chrono::seconds(10)});
    if (!r) return;
    std::string out = r->Combined();
    // A non-zero exit alone does not discard the output; the version is still looked for in
    // whatever was printed.
    if (!r->Ok() && out.empty()) return;
    v = ParseVersion(out);
  });
  return v;
}

bool DetectCaps() {
  return DetectVersion().AtLeast(3, 2);
}

// Replaces the version check behind CapsNow; an empty function brings DetectCaps back.
void SetCapsProbe(std::function<bool()> probe) {
  std::lock_guard l(g_probe_mu);
  g_caps_probe = std::move(probe);
}

Result<std::string> RenderFullConfig(std::string_view base,
                                     const std::vector<store::ProxyHost>& hosts,
                                     const store::PerfSettings& perf, const CertGateSet& gates,
                                     const Layout& layout, bool fix_stats_socket_group) {
  // Markers in the base are checked before anything else, because the later steps find and replace
  // blocks by them.
  DODIVE_TRY_CTX(CheckMarkers(base), "render config");
  RenderOptions opt = RenderOptionsFromPerf(perf, layout);
  auto block = RenderConfigGated(hosts, opt, gates, layout);
  if (!block) return Wrapped(block.error(), "render config");
  DODIVE_TRY_CTX(CheckPerfBounds(perf), "render config");
  // The edits below touch only the operator's own sections (global, defaults, the stats socket);
  // the generated block never holds such lines. They run on the base with an empty managed block
  // in place of the generated one, so the large text is copied once instead of once per edit.
  std::string empty_block = fmt::format("{}\n{}\n", kManagedBegin, kManagedEnd);
  std::string text = ApplyManagedBlock(base, empty_block);
  if (fix_stats_socket_group) text = EnsureStatsSocketGroup(text);
  text = ApplyTuning(text, perf, layout);
  // Looks at the edited base and the generated block separately, since the text still holds only
  // the empty block at this point. A directive in either one is enough to skip the insertion.
  auto mentions = [&](std::string_view word) {
    return text.find(word) != std::string::npos || block->find(word) != std::string::npos;
  };
  if (mentions("normalize-uri") && !mentions("expose-experimental-directives")) {
    text = InsertExperimentalDirectives(text);
  }
  return ApplyManagedBlock(text, *block);
}

Result<GeneratedConfig> GenerateConfigText(std::string_view base,
                                           const std::vector<store::ProxyHost>& hosts,
                                           const store::PerfSettings& perf, const Layout& layout) {
  // The gates come first because the render needs them; they depend on the hosts and on the
  // environment read from the base. Their warnings do not stop the render and are handed back
  // beside the text.
  auto gates = ResolveCertGates(hosts, ParseBaseEnv(base), layout);
  if (!gates) return Wrapped(gates.error(), "device certificates");
  auto text = RenderFullConfig(base, hosts, perf, gates->Set, layout, false);
  // Passed on unchanged, since RenderFullConfig has already put its context on the error.
  if (!text) return std::unexpected(text.error());
  return GeneratedConfig{std::move(*text), std::move(gates->Warnings)};
}

}  // namespace dodive::haproxy
