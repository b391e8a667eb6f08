/*
 * Turns stored hosts into the managed block and splices that block into the operator's haproxy.cfg
 * text. RenderConfigGated validates the hosts, groups them by address, port and mode, and writes
 * the shared sections first, then each group's frontend text followed by its hosts' backends.
 * CheckMarkers has to pass before ApplyManagedBlock runs, because the latter pairs markers by
 * plain text search. BuildCrtLists serves both the missing-certificate refusal and the lists a
 * deploy needs, so both see the same certificates.
 */
#include "haproxy/render.h"

#include <algorithm>
#include <map>
#include <regex>
#include <unordered_set>

#include <fmt/format.h>

#include "haproxy/certs.h"
#include "haproxy/names.h"
#include "haproxy/render_parts.h"
#include "haproxy/validate.h"

namespace dodive::haproxy {

namespace {

// The groups hold pointers into `hosts`, so that vector must outlive them and stay unchanged.
// Groups keep the order of first appearance: http hosts on *:443, *:80 and *:443 give two groups,
// the first with two hosts. The map stores positions rather than pointers because `groups` may
// reallocate as it grows.
std::vector<FrontendGroup> GroupHosts(const std::vector<store::ProxyHost>& hosts) {
  std::vector<FrontendGroup> groups;
  std::map<std::string, size_t> index;
  for (const auto& h : hosts) {
    std::string key = fmt::format("{}:{}|{}", h.ListenAddress, h.ListenPort, h.Mode);
    auto it = index.find(key);
    if (it == index.end()) {
      index.emplace(key, groups.size());
      groups.push_back(
          FrontendGroup{fmt::format("{}:{}", h.ListenAddress, h.ListenPort), h.Mode, {}});
      groups.back().Hosts.push_back(&h);
    } else {
      groups[it->second].Hosts.push_back(&h);
    }
  }
  return groups;
}

std::string RenderBackendOf(const store::ProxyHost& h, const RenderOptions& opt,
                            const Layout& layout) {
  // Any mode other than "http" is rendered as TCP. The cache values are resolved here again
  // because `opt` still carries the raw settings, where an unset age is 0.
  if (h.Mode == "http")
    return RenderHTTPBackend(h, opt.Cache.Resolve().MaxAge, opt.Compression, opt.Resolvers, layout);
  return RenderTCPBackend(h, opt.Resolvers, layout);
}

}  // namespace

// Works on a copy and treats each field by itself: {0, 512, 60} becomes {256, 512, 60}.
CacheConfig CacheConfig::Resolve() const {
  CacheConfig c = *this;
  if (c.MaxSizeMB < 1) c.MaxSizeMB = 256;
  if (c.MaxObjectKB < 1) c.MaxObjectKB = 10240;
  if (c.MaxAge < 1) c.MaxAge = 86400;
  return c;
}

Result<std::string> RenderConfigGated(const std::vector<store::ProxyHost>& hosts,
                                      const RenderOptions& opt, const CertGateSet& gates,
                                      const Layout& layout) {
  // Nothing half-valid deploys: one host whose stored values the form would refuse stops the
  // whole render, and the message names it.
  DODIVE_TRY(CheckStoredHosts(hosts));
  auto groups = GroupHosts(hosts);
  bool any_cache = false;
  // A TCP host with the cache flag set does not bring in the cache section.
  for (const auto& h : hosts) any_cache = any_cache || (h.CacheEnabled && h.Mode == "http");
  CacheConfig cache = opt.Cache.Resolve();

  // What HAProxy itself would refuse is refused here, with a message the operator can act on.
  if (any_cache && cache.MaxObjectKB * 1024 > cache.MaxSizeMB * 1048576 / 2) {
    // Both sides are compared in bytes. With a 256 MB cache the bound is 134217728 bytes, so
    // 131072 KB still passes and 131073 KB is refused.
    return Errf(
        "Asset-Cache: die maximale Objektgröße ({} KB) darf höchstens halb so groß sein wie der "
        "Cache ({} MB) — bitte die Performance-Einstellungen anpassen",
        cache.MaxObjectKB, cache.MaxSizeMB);
  }
  for (const auto& g : groups) {
    bool tls = false;
    for (const auto* h : g.Hosts) tls = tls || (g.Mode == "http" && h->TLSTermination);
    if (!tls) continue;
    // The list is built from all hosts, not from this group alone, so one certificate found
    // anywhere is enough. A further TLS group would get the same answer, which is why the loop
    // ends after the first.
    if (BuildCrtLists(layout.certs_dir, hosts, gates).Main.empty()) {
      return Errf(
          "TLS-Terminierung auf {} ist aktiv, aber für keinen Host wurde ein Zertifikat gefunden "
          "— {}. Bitte zuerst ein Zertifikat hinterlegen.",
          g.Bind, kNoCertRefusal);
    }
    break;
  }

  std::string o;
  o.reserve(hosts.size() * 3000 + 1024);
  o += kManagedBegin;
  o += '\n';
  // The section is needed when a server line refers to it, and HAProxy rejects a reference to a
  // resolvers section that does not exist. This condition must stay at least as wide as the one in
  // ResolverOpt.
  if (opt.Resolvers.Active() && AnyResolvableBackend(hosts)) o += RenderResolvers(opt.Resolvers);
  if (any_cache) {
    // HAProxy takes total-max-size in megabytes but max-object-size in bytes, hence the factor:
    // 10240 KB is written as 10485760.
    o += fmt::format(
        "cache dodive_cache\n    total-max-size {}\n    max-object-size {}\n    max-age {}\n    "
        "process-vary on\n\n",
        cache.MaxSizeMB, cache.MaxObjectKB * 1024, cache.MaxAge);
  }
  // The backend name is spelled out here and again as kACMEBackend in names.h; the two must change
  // together.
  o += "backend be_acme_challenge\n    mode http\n    server acme_standalone 127.0.0.1:8888\n\n";
  o += RenderHTTP80(hosts, layout);
  for (const auto& g : groups) {
    o += RenderGroup(g, opt, gates, layout);
    for (const auto* h : g.Hosts) o += RenderBackendOf(*h, opt, layout);
  }
  o += kManagedEnd;
  o += '\n';
  return o;
}

namespace {

// One kind of marker pair: the marker texts as they are searched for, and the words that make
// a line a marker whatever its form.
struct MarkerPair {
  std::string_view begin;       // as the apply step finds it ("\n" first for a section block)
  std::string_view end;         // likewise
  std::string_view begin_word;  // "# BEGIN DODI-VE-..."
  std::string_view end_word;    // "# END DODI-VE-..."
  bool once;                    // at most one pair in a file
};

size_t LineAt(std::string_view text, size_t pos) {
  return static_cast<size_t>(std::count(text.begin(), text.begin() + pos, '\n')) + 1;
}

// Whether the marker word at `pos` stands in the form the apply step looks for.
bool InSearchedForm(std::string_view text, size_t pos, std::string_view form,
                    std::string_view word) {
  // `form` must end with `word`, or this subtraction wraps around. For "\n    # BEGIN
  // DODI-VE-GLOBAL" the lead is 5 characters, so a marker on the very first line of the file fails
  // the check.
  size_t lead = form.size() - word.size();
  return pos >= lead && text.substr(pos - lead, form.size()) == form;
}

// Collects every occurrence of both marker words, refuses those in another form, then walks them
// in file order, where begin and end must alternate.
Status CheckPairs(std::string_view text, const MarkerPair& m) {
  struct Mark {
    size_t pos;
    bool begin;
  };
  std::vector<Mark> marks;
  for (bool begin : {true, false}) {
    std::string_view word = begin ? m.begin_word : m.end_word;
    std::string_view form = begin ? m.begin : m.end;
    for (size_t p = text.find(word); p != std::string_view::npos; p = text.find(word, p + 1)) {
      if (!InSearchedForm(text, p, form, word)) {
        return Errf(
            "haproxy.cfg, Zeile {}: die Markierung „{}“ steht nicht in der Form, in der sie "
            "gesetzt wird (eigene Zeile, Einrückung) — bitte die Zeile in der Datei von Hand "
            "entfernen oder richtigstellen; nichts wurde geschrieben",
            LineAt(text, p), word);
      }
      marks.push_back({p, begin});
    }
  }
  // All begins were gathered before all ends, so only sorting restores the order of the file.
  std::sort(marks.begin(), marks.end(), [](const Mark& a, const Mark& b) { return a.pos < b.pos; });
  auto unclosed = [&](size_t pos) {
    return Errf(
        "haproxy.cfg, Zeile {}: „{}“ ohne folgendes „{}“ — alles bis zur nächsten "
        "Ende-Markierung würde beim Schreiben ersetzt; bitte die Datei von Hand bereinigen, "
        "nichts wurde geschrieben",
        LineAt(text, pos), m.begin_word, m.end_word);
  };
  // Even positions must be begins and odd ones ends. For begin, begin, end the mark at index 1 is
  // a begin where an end was due, and the message points at index 0, the one left open.
  for (size_t i = 0; i < marks.size(); ++i) {
    const Mark& k = marks[i];
    bool want_begin = i % 2 == 0;
    if (k.begin && !want_begin) return unclosed(marks[i - 1].pos);
    if (!k.begin && want_begin) {
      return Errf(
          "haproxy.cfg, Zeile {}: „{}“ ohne vorangehendes „{}“ — die Markierungen passen nicht "
          "zusammen; bitte die Datei von Hand bereinigen, nichts wurde geschrieben",
          LineAt(text, k.pos), m.end_word, m.begin_word);
    }
    if (k.begin && m.once && i > 0) {
      return Errf(
          "haproxy.cfg, Zeile {}: „{}“ steht ein zweites Mal in der Datei — es gibt nur einen "
          "verwalteten Bereich; bitte die Datei von Hand bereinigen, nichts wurde geschrieben",
          LineAt(text, k.pos), m.begin_word);
    }
  }
  // The loop has proved strict alternation, so an odd count means that the last mark is a begin.
  if (marks.size() % 2 != 0) return unclosed(marks.back().pos);
  return Ok();
}

}  // namespace

Status CheckMarkers(std::string_view base) {
  // The begin forms of the tuning blocks repeat kGlobalBegin and kDefaultsBegin with a line feed
  // in front; a change to those constants has to be carried over here.
  const MarkerPair pairs[] = {
      {kManagedBegin, kManagedEnd, kManagedBegin, kManagedEnd, true},
      {"\n    # BEGIN DODI-VE-GLOBAL", kGlobalEnd, "# BEGIN DODI-VE-GLOBAL", "# END DODI-VE-GLOBAL",
       false},
      {"\n    # BEGIN DODI-VE-DEFAULTS", kDefaultsEnd, "# BEGIN DODI-VE-DEFAULTS",
       "# END DODI-VE-DEFAULTS", false},
  };
  for (const auto& m : pairs) DODIVE_TRY(CheckPairs(base, m));
  return Ok();
}

std::string ApplyManagedBlock(std::string_view base, std::string_view block) {
  auto appended = [&] {
    std::string out;
    out.reserve(base.size() + 2 + block.size());
    out.append(base);
    out += "\n\n";
    out.append(block);
    return out;
  };
  if (base.find(kManagedBegin) == std::string_view::npos) return appended();
  // The text after the old end marker is kept, including its line feed. Leaving the block's own
  // trailing line feeds in place would add an empty line with every deploy.
  std::string_view trimmed = block;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
  std::string out;
  out.reserve(base.size() + trimmed.size());
  size_t pos = 0;
  bool replaced = false;
  while (true) {
    size_t s = base.find(kManagedBegin, pos);
    if (s == std::string_view::npos) break;
    // The search for the end starts behind the begin marker, so a stray end marker further up is
    // not paired with it.
    size_t e = base.find(kManagedEnd, s + kManagedBegin.size());
    if (e == std::string_view::npos) break;
    out.append(base.substr(pos, s - pos));
    out.append(trimmed);
    pos = e + kManagedEnd.size();
    replaced = true;
  }
  if (!replaced) return appended();
  out.append(base.substr(pos));
  return out;
}

std::string EnsureStatsSocketGroup(std::string_view text) {
  static const std::regex re(R"(^(\s*stats socket\s+\S+)(.*)$)");
  std::string out;
  out.reserve(text.size() + 64);
  size_t pos = 0;
  // The comparison includes equality so that a text ending in a line feed yields one last empty
  // line. That line adds nothing, and the original ending is preserved.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line(text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos));
    std::smatch m;
    // The plain search spares most lines the regex. "stats socket /run/h.sock mode 660" becomes
    // "stats socket /run/h.sock group haproxy mode 660"; a commented-out line does not match,
    // since only white space may precede the keyword.
    if (line.find("stats socket") != std::string::npos && std::regex_match(line, m, re) &&
        line.find(" group ") == std::string::npos) {
      line = m[1].str() + " group haproxy" + m[2].str();
    }
    out += line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

CrtLists BuildCrtLists(const std::string& cert_dir, const std::vector<store::ProxyHost>& hosts,
                       const CertGateSet& gates) {
  CrtLists r;
  std::unordered_set<std::string> in_main, in_device;
  for (const auto& h : hosts) {
    if (!h.TLSTermination) continue;
    auto cert = ResolveHostCertWithWarnings(cert_dir, h);
    // Warnings are taken over before the `found` check, so the caller also learns why a host ended
    // up without a certificate.
    for (auto& w : cert.warnings) r.Warnings.push_back(std::move(w));
    if (!cert.found) continue;
    if (in_main.insert(cert.path).second) r.Main.push_back(cert.path);
    // Reached only for hosts whose own certificate was found. Hosts sharing a path add it once, at
    // the position of the first.
    if (const CertGate* g = gates.Get(h.ID); g && in_device.insert(g->CertPath).second) {
      r.Device.push_back(g->CertPath);
    }
  }
  return r;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

Result<std::string> RenderHostSection(const store::ProxyHost& h, const Layout& layout) {
  DODIVE_TRY(CheckStoredHost(h));
  BaseEnv env = DefaultBaseEnv();
  // The group below points into this vector, so it has to live until both render calls are done.
  std::vector<store::ProxyHost> one{h};
  auto gates = ResolveCertGates(one, env, layout);
  if (!gates) return std::unexpected(gates.error());
  // Resolvers and connection guard stay off here and the cache values are fixed, so the preview
  // can differ from what a deploy writes under the stored settings.
  RenderOptions opt;
  opt.Cache = CacheConfig{256, 10240, 86400};
  opt.Compression = true;  // the setting's default, like the cache values above
  FrontendGroup g{fmt::format("{}:{}", h.ListenAddress, h.ListenPort), h.Mode, {&one.front()}};
  std::string o = RenderGroup(g, opt, gates->Set, layout);
  o += RenderBackendOf(one.front(), opt, layout);
  return o;
}

}  // namespace dodive::haproxy
