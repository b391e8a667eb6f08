// HAProxy's check of new certificate bundles before they replace anything. Every bundle the
// process writes (upload, self-signed, ACME result, renewal) passes the bundle gate: the new
// file lies staged beside its place while HAProxy checks its running configuration with the
// staged file loaded on one more TLS bind, and only a bundle HAProxy accepts is renamed into
// place. Check and rename happen under the apply lock, so no deploy runs between them and no
// deploy ever loads a bundle HAProxy refuses; a kill in between leaves only the staged file,
// which the next start removes with the other leftovers of interrupted writes.
#include <unistd.h>

#include <filesystem>

#include "api/apply.h"
#include "fsutil/fsutil.h"
#include "haproxy/manager.h"
#include "log/log.h"
#include "pki/bundle.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

// Used when there is no running configuration to check against (before the first deploy) or
// when it no longer passes HAProxy's check by itself.
constexpr std::string_view kBareConfig =
    "global\n"
    "    log stdout format raw local0\n"
    "defaults\n"
    "    mode http\n"
    "    timeout connect 5s\n"
    "    timeout client 30s\n"
    "    timeout server 30s\n";

std::string checkFrontend(const std::vector<std::string>& files) {
  std::string o = "\nfrontend dodive_bundle_check\n    bind abns@dodive-bundle-check ssl";
  for (const auto& f : files) o += " crt " + f;
  o += " alpn h2,http/1.1\n";
  return o;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// HAProxy's check of one configuration text, written beside the live configuration (its
// leftovers are removed at start like those of a deploy), else in the temporary folder.
Status validateText(HAProxyControl& h, const std::string& text) {
  fsutil::WriteOptions o{.mode = 0600, .sync = false};
  auto tmp = fsutil::WriteFileStaged(h.ConfigPath(), text, o);
  if (!tmp) {
    tmp = fsutil::WriteFileStaged(
        (std::filesystem::temp_directory_path() / "dodive-bundle-check.cfg").string(), text, o);
  }
  if (!tmp) return Wrapped(tmp.error(), "Prüfkonfiguration schreiben");
  Status st = h.ValidateFile(*tmp);
  ::unlink(tmp->c_str());
  return st;
}

}  // namespace

std::string haproxyReasons(std::string_view out) {
  std::string reasons;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string_view line = out.substr(pos, nl == std::string_view::npos ? out.npos : nl - pos);
    pos = nl == std::string_view::npos ? out.size() : nl + 1;
    if (!line.starts_with("[ALERT]") || line.find("rror(s) found in") != line.npos ||
        line.find("Fatal errors found") != line.npos) {
      continue;
    }
    for (std::string_view prefix : {std::string_view(") : "), std::string_view("config : ")}) {
      if (size_t at = line.find(prefix); at != std::string_view::npos) {
        line.remove_prefix(at + prefix.size());
      }
    }
    // "parsing [file:line] : 'bind ...' in section 'frontend' : <reason>": the reason.
    if (line.starts_with("parsing [")) {
      if (size_t at = line.rfind("' : "); at != std::string_view::npos) line.remove_prefix(at + 4);
    }
    if (!reasons.empty()) reasons += " / ";
    reasons += textfmt::TrimSpace(line);
  }
  return reasons.empty() ? std::string(textfmt::TrimSpace(out)) : reasons;
}

Status checkBundlesWithHAProxy(HAProxyControl& h, const std::vector<StagedBundle>& bundles) {
  if (bundles.empty()) return Ok();
  std::vector<std::string> files;
  for (const auto& b : bundles) files.push_back(b.staged);
  const std::string frontend = checkFrontend(files);
  Status st = Ok();
  auto running = fsutil::ReadFile(h.ConfigPath());
  if (running) {
    st = validateText(h, *running + "\n" + frontend);
    if (st) return Ok();
    // Refused with the running configuration: the bundle's fault only when the running
    // configuration passes by itself.
    if (!validateText(h, *running)) running.reset();
  }
  if (!running) st = validateText(h, std::string(kBareConfig) + frontend);
  if (st) return Ok();
  // HAProxy never ran: nothing is known about the bundles, none is blamed.
  if (st.error().Is(haproxy::kErrCheckNotRun)) {
    return Err(
        "HAProxy konnte nicht gestartet werden, um das Zertifikat zu prüfen: " + st.error().message,
        haproxy::kErrCheckNotRun);
  }
  std::string reasons = haproxyReasons(st.error().message);
  bool replaces = false;
  for (const auto& b : bundles) {
    replaceAll(reasons, b.staged, b.path);
    std::error_code ec;
    replaces = replaces || std::filesystem::exists(b.path, ec);
  }
  // What of a single bundle HAProxy's TLS library commonly refuses, when it is so: said in
  // words beside HAProxy's own.
  std::string weakness;
  if (bundles.size() == 1) {
    if (auto text = fsutil::ReadFile(bundles.front().staged)) weakness = pki::BundleWeakness(*text);
  }
  return Errf("HAProxy lehnt das Zertifikat ab{} — es wurde nicht übernommen{}. HAProxy meldet: {}",
              weakness.empty() ? "" : " (" + weakness + ")",
              replaces ? ", das bisherige bleibt in Kraft" : "", reasons);
}

void installBundleGate(HAProxyControl* h) {
  if (!h) {
    pki::SetBundleGate(nullptr);
    return;
  }
  pki::SetBundleGate([h](const std::string& staged, const std::string& path,
                         const std::function<Status()>& install) -> Status {
    // Held across check and rename: no deploy reads the bundle's place in between.
    auto lock = LockApply();
    DODIVE_TRY(checkBundlesWithHAProxy(*h, {{staged, path}}));
    return install();
  });
}

}  // namespace dodive::api
