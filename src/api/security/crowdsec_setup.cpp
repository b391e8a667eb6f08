// The CrowdSec guided setup: hands a request to the privileged setup tool through files,
// starts its unit detached, reports the tool's progress, and once the tool reports success
// stores the new bouncer key (sealed) and switches enforcement on — once per key.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "api/middleware.h"
#include "api/pages.h"
#include "api/security/security.h"
#include "api/system/update.h"
#include "crowdsec/client.h"
#include "exec/exec.h"
#include "exec/process.h"
#include "fsutil/fsutil.h"
#include "haproxy/acl.h"
#include "haproxy/switches.h"
#include "log/log.h"
#include "paths/paths.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::api {
namespace {

constexpr std::string_view kSetupUnit = "dodi-ve-crowdsec-setup.service";
// Both setup modes end up with this address; applyCrowdSecFromSetup stores it together with the
// new key.
constexpr std::string_view kLocalLAPI = "http://127.0.0.1:8090";
// The digest of the bouncer key the last finished setup applied (never the key itself).
constexpr std::string_view kAppliedDigestKey = "crowdsec_setup_applied_digest";

std::string DataDir() {
  return paths::Get().data_dir;
}
std::string RequestFile() {
  return DataDir() + "/crowdsec-setup-request.json";
}
std::string ModeFile() {
  return DataDir() + "/crowdsec-setup-mode";
}
std::string StateDir() {
  return DataDir() + "/cs-state";
}

// Returns at most the last max bytes of a file, and an empty text if it can't be read. For a log
// of 10000 bytes and a limit of 8192, the first 1808 bytes are dropped.
std::string Tail(const std::string& path, size_t max) {
  auto t = fsutil::ReadFile(path);
  if (!t) return "";
  return t->size() > max ? t->substr(t->size() - max) : *t;
}

// SHA-256 as 64 hex characters. It lets a key be recognised again without storing a second copy of
// it.
std::string Digest(std::string_view key) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
  return textfmt::HexEncode(d, sizeof d);
}

// Modification time in nanoseconds, or -1 if the file can't be examined. Whole seconds would be
// too coarse to order a request and a state written shortly after each other.
int64_t MTimeNS(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The status code must be set before writeJSON sends the body.
void JSONStatus(Response& w, int code, const nlohmann::json& v) {
  w.WriteHeader(code);
  writeJSON(w, v);
}

}  // namespace

// Returns why the guided setup can't run here, or an empty text if it can. The page, the preflight
// and the start all ask this function, so they agree.
std::string crowdsecSetupReason() {
  if (!exec::IsExecutable(paths::Get().tool_crowdsec))
    return "CrowdSec-Setup-Helper nicht installiert (/usr/local/sbin/dodi-ve-crowdsec). Bitte "
           "install.sh ausführen oder CrowdSec manuell einrichten (Erweitert).";
  if (!exec::UnitFileExists(std::string(kSetupUnit), unitRoot()))
    return "CrowdSec-Setup-Dienst nicht installiert (dodi-ve-crowdsec-setup.service).";
  // The existence of this marker file is what counts as running inside Docker; its content is not
  // read.
  struct stat st {};
  if (::stat(paths::Get().dockerenv.c_str(), &st) == 0)
    return "Hintergrund-Setup ist in Docker nicht verfügbar — CrowdSec bitte manuell einrichten "
           "(Erweitert).";
  return "";
}

// Asks the setup tool to examine the host before the user starts anything. Failures come back as
// normal JSON answers, so the page can show them in place.
void handleCrowdSecPreflight(Server&, Request& r, Response& w) {
  if (denyViewer(w, r)) return;
  if (auto reason = crowdsecSetupReason(); !reason.empty())
    return writeJSON(w, {{"available", false}, {"reason", reason}});
  exec::Options o;
  // The request waits for the tool, so both its run time and its output (1 MiB) are limited.
  o.timeout = std::chrono::seconds(30);
  o.max_output = 1 << 20;
  auto out = exec::Run(exec::WithSudo({paths::Get().tool_crowdsec, "preflight"}), o);
  if (!out || !out->Ok())
    return writeJSON(w, {{"available", true}, {"error", "preflight fehlgeschlagen"}});
  // Parsing without exceptions turns bad output into a value that is not an object, and the page
  // then gets null as the probe.
  auto j = nlohmann::json::parse(out->out, nullptr, false);
  writeJSON(w, {{"available", true}, {"probe", j.is_object() ? j : nlohmann::json(nullptr)}});
}

void handleCrowdSecSetupRun(Server&, Request& r, Response& w) {
  // Checked again here, because a request can arrive without the page or the preflight having been
  // used.
  if (auto reason = crowdsecSetupReason(); !reason.empty())
    return JSONStatus(w, 400, {{"error", reason}});
  (void)r.Form();
  std::string mode(textfmt::TrimSpace(r.FormValue("mode")));
  std::string token(textfmt::TrimSpace(r.FormValue("token")));
  if (mode != "local" && mode != "account")
    return JSONStatus(w, 400, {{"error", "Ungültiger Modus"}});
  // The whole token must match: 1 to 200 letters, digits, dots, underscores or hyphens. Spaces,
  // quotes and line breaks thus never reach the request file. The pattern is compiled once and
  // reused.
  static const std::regex kToken("^[A-Za-z0-9._-]{1,200}$");
  if (mode == "account" && !std::regex_match(token, kToken))
    return JSONStatus(
        w, 400,
        {{"error", "Account-Modus benötigt ein gültiges Enrollment-Token (alphanumerisch)."}});
  // Local mode needs no token, so one left in the form is not written to disk.
  if (mode == "local") token.clear();
  nlohmann::ordered_json req;
  req["mode"] = mode;
  req["token"] = token;
  fsutil::WriteOptions secret_file;
  // The request can hold the enrollment token, so only the file's owner may read it.
  secret_file.mode = 0600;
  // Must be complete before the unit starts. Its modification time also marks the start of this
  // run: handleCrowdSecSetupStatus ignores any state older than it.
  if (auto st = fsutil::WriteFileAtomic(RequestFile(), req.dump(), secret_file); !st)
    return JSONStatus(
        w, 500, {{"error", "Anfrage konnte nicht geschrieben werden: " + st.error().message}});
  // The mode is stored a second time without the token, in a file others may read.
  // applyCrowdSecFromSetup takes it from there once the setup is done.
  fsutil::WriteOptions shared;
  shared.mode = 0644;
  (void)fsutil::WriteFileAtomic(ModeFile(), mode, shared);
  // With --no-block, systemctl returns once the job is queued, so the request does not wait for
  // the setup itself. The three seconds serve to catch a start that fails at once.
  auto started = exec::StartDetachedWatched(
      exec::WithSudo({"systemctl", "start", "--no-block", std::string(kSetupUnit)}),
      std::chrono::seconds(3));
  // Stays empty when the start worked. Both an error from the launch and a reported systemctl
  // result fill it, and either one ends in a 500.
  std::string why;
  if (!started)
    why = started.error().message;
  else if (*started)
    why = fmt::format("systemctl endete mit Status {}: {}", (*started)->exit_code,
                      std::string(textfmt::TrimSpace((*started)->out)));
  if (!why.empty())
    return JSONStatus(w, 500, {{"error", "Setup konnte nicht gestartet werden: " + why}});
  auditDetail(r, "CrowdSec-Setup gestartet (mode={})", mode);
  writeJSON(w, {{"ok", true}});
}

// Takes over the key the setup tool left behind. The status handler calls it on each poll that
// finds the phase "done", so it has to cope with repeated calls.
Status applyCrowdSecFromSetup(Server& s) {
  auto raw = fsutil::ReadFile(StateDir() + "/bouncer-key");
  if (!raw) return Errf("Bouncer-Key nicht lesbar: {}", textfmt::ErrnoText(errno));
  // Removes the line end that a text file usually carries; a break inside the key is refused
  // below.
  std::string key(textfmt::TrimSpace(*raw));
  if (key.empty()) return Errf("leerer Bouncer-Key");
  if (key.find_first_of("\r\n") != std::string::npos)
    return Errf("Bouncer-Key enthält Zeilenumbrüche");
  // Each key the tool produced is applied once: a later switch-off or manual key stays.
  std::string digest = Digest(key);
  // A known digest returns success without touching the settings, so later polls still report the
  // setup as applied.
  if (auto done = store::GetSetting(*s.db, kAppliedDigestKey); done && *done == digest) return Ok();
  std::string mode(textfmt::TrimSpace(fsutil::ReadFile(ModeFile()).value_or("")));
  store::CrowdSecSettings c;
  // Starts from the stored settings, so fields not set below keep their values.
  if (auto cur = store::GetCrowdSecSettings(*s.db)) c = *cur;
  c.Enabled = true;
  c.LAPIURL = std::string(kLocalLAPI);
  c.APIKey = key;
  // Anything but "account" counts as "local", including a mode file that is missing or unreadable.
  c.Mode = mode == "account" ? "account" : "local";
  if (auto st = store::SaveCrowdSecSettings(*s.db, c); !st) return st;
  // Recorded after the settings were saved. The other way round, a failed save would leave the key
  // marked as applied and the next poll would skip it.
  if (auto st = store::SetSetting(*s.db, kAppliedDigestKey, digest); !st) return st;
  if (s.crowdsecClient) {
    s.crowdsecClient->SetConfig(c.LAPIURL, c.APIKey);
    // A failed poll does not stop the setup; the ACL file then stays as it was.
    if (auto p = s.crowdsecClient->Poll(); p)
      (void)haproxy::WriteCrowdSecCIDRs(s.crowdsecClient->CIDRs());
  }
  haproxy::SetCrowdSecEnforce(true);
  return s.syncHAProxy();
}

void handleCrowdSecSetupStatus(Server& s, Request& r, Response& w) {
  if (denyViewer(w, r)) return;
  std::string phase = "idle", message;
  const std::string state_file = StateDir() + "/setup-state.json";
  // A state older than the latest request belongs to an earlier run.
  int64_t req_at = MTimeNS(RequestFile());
  int64_t state_at = MTimeNS(state_file);
  // Without a state file nothing is current; without a request file any state counts. Equal times
  // count as current. A request at 200 and a state at 150 give "idle" and an empty log, so the
  // last run's "done" can't show up for the new one.
  bool current = state_at >= 0 && (req_at < 0 || state_at >= req_at);
  if (current) {
    if (auto t = fsutil::ReadFile(state_file)) {
      // Unreadable JSON or fields of another type leave the defaults in place, so the poll still
      // gets an answer.
      auto j = nlohmann::json::parse(*t, nullptr, false);
      if (j.is_object()) {
        if (j.contains("phase") && j["phase"].is_string()) phase = j["phase"];
        if (j.contains("message") && j["message"].is_string()) message = j["message"];
      }
    }
    if (phase.empty()) phase = "idle";
  }
  nlohmann::json out = {{"phase", phase},
                        {"message", message},
                        {"log", current ? Tail(StateDir() + "/setup.log", 8192) : ""}};
  // The poll itself triggers the takeover, so the new key comes into use when someone asks for the
  // status after the tool has finished. An error is added beside the phase, which stays "done".
  if (phase == "done") {
    if (auto st = applyCrowdSecFromSetup(s); st)
      out["applied"] = true;
    else
      out["applyError"] = st.error().message;
  }
  writeJSON(w, out);
}

}  // namespace dodive::api
