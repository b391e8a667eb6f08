// The update page's endpoints: status for the badge, the direct check, the preflight, the two
// steps run by the privileged update tool, its protocol, and the automatic-update settings.
#include "api/system/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/middleware.h"
#include "api/pages.h"
#include "api/render.h"
#include "exec/exec.h"
#include "exec/process.h"
#include "log/log.h"
#include "monitor/logline.h"
#include "paths/paths.h"
#include "textfmt/textfmt.h"
#include "update/release.h"
#include "update/state.h"

namespace dodive::api {
namespace {

// The run and activate handlers start the first two units through StartUnit. The auto-update pair
// is never started here: AutoUpdateReason only checks that its unit files exist, so the page can
// explain why unattended runs are impossible.
constexpr std::string_view kUpdateUnit = "dodi-ve-update.service";
constexpr std::string_view kActivateUnit = "dodi-ve-activate.service";
constexpr std::string_view kAutoUnit = "dodi-ve-autoupdate.service";
constexpr std::string_view kAutoTimer = "dodi-ve-autoupdate.timer";
// How long StartUnit watches the systemctl call for an early end. A start request waits on this
// before it answers, so a larger value can delay the response to the browser.
constexpr auto kStartGrace = std::chrono::seconds(3);

// Detects Docker by the presence of a marker file under the configured path. Any stat failure, not
// just a missing file, reads as "not Docker".
bool IsDocker() {
  struct stat st {};
  return ::stat(paths::Get().dockerenv.c_str(), &st) == 0;
}

// The release key the update tool needs before it downloads anything.
bool ReleaseKeyInstalled() {
  struct stat st {};
  // Requires a regular file, so a directory at that path does not count. stat follows symlinks, so
  // a link to a regular file does.
  return ::stat(paths::Get().release_key.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void JSONStatus(Response& w, int code, const nlohmann::json& v) {
  w.WriteHeader(code);
  writeJSON(w, v);
}
void JSONError(Response& w, int code, std::string_view msg) {
  JSONStatus(w, code, nlohmann::json{{"error", msg}});
}

// The refusal gate of both steps; true when the request may go on.
bool UpdateAllowed(Server& s, Response& w) {
  // The flag is tested before Docker, so a container started without it answers 403 with the
  // general hint, and the Docker text with status 400 appears only once the flag is set. On
  // refusal the response is already written and the caller must simply return.
  if (!s.build.AllowSelfUpdate) {
    JSONError(w, 403,
              "In-App-Update ist deaktiviert. Aktualisiere über dein Paket-/Deployment-System "
              "(z. B. erneutes Ausführen von install.sh oder Container-Image neu ziehen). Zum "
              "bewussten Aktivieren: Dienst mit --allow-self-update starten.");
    return false;
  }
  if (IsDocker()) {
    JSONError(w, 400,
              "In-app Updates sind in Docker deaktiviert. Neues Image ziehen und Container neu "
              "erstellen — deine Volumes bleiben erhalten:\n\n"
              "  docker pull ghcr.io/dodi-ve/dodi-ve:latest\n"
              "  docker stop dodi-ve && docker rm dodi-ve\n"
              "  docker run … (gleiche Flags + Volumes wie vorher)");
    return false;
  }
  return true;
}

// Returns the text to show when a web-triggered update cannot work, or an empty string when it
// can. Preflight shows it as triggerReason, and the run and activate handlers refuse with it.
std::string UpdateTriggerReason() {
  if (!exec::IsExecutable(paths::Get().tool_update))
    return "Updater-Helper nicht installiert (/usr/local/sbin/dodi-ve-update). Bitte install.sh "
           "ausführen oder einmalig per CLI updaten.";
  // Both units are required for either step, so a download is not started on a host that could not
  // activate it afterwards. unitRoot() makes the lookup follow the same root as the configured
  // systemd directory.
  if (!exec::UnitFileExists(std::string(kUpdateUnit), unitRoot()) ||
      !exec::UnitFileExists(std::string(kActivateUnit), unitRoot()))
    return "Update-Dienste nicht (vollständig) installiert (dodi-ve-update.service / "
           "dodi-ve-activate.service). Bitte einmalig per CLI updaten (build + activate) — danach "
           "funktionieren die Web-Buttons.";
  return "";
}

// Why no unattended run can happen on this host, or "" when the tool and the timer that starts
// it are installed (install-tools.sh installs them only where systemd runs).
std::string AutoUpdateReason() {
  if (!exec::IsExecutable(paths::Get().tool_update))
    return "Updater-Helper nicht installiert (/usr/local/sbin/dodi-ve-update).";
  if (!exec::UnitFileExists(std::string(kAutoTimer), unitRoot()) ||
      !exec::UnitFileExists(std::string(kAutoUnit), unitRoot()))
    return "Auto-Update-Dienst nicht installiert (dodi-ve-autoupdate.timer / "
           "dodi-ve-autoupdate.service).";
  return "";
}

// The tool's own preflight: its JSON object, or nullopt.
std::optional<nlohmann::json> ToolPreflight() {
  // Every failure here ends in nullopt: tool not executable, launch error or timeout, non-zero
  // exit, or output that is not a JSON object. Callers then fall back to their own probing, so a
  // broken tool degrades the page instead of failing it.
  if (!exec::IsExecutable(paths::Get().tool_update)) return std::nullopt;
  exec::Options o;
  o.timeout = std::chrono::seconds(30);
  o.max_output = 1 << 20;
  auto out = exec::Run(exec::WithSudo({paths::Get().tool_update, "preflight"}), o);
  if (!out || !out->Ok()) return std::nullopt;
  // With exceptions turned off, malformed text gives a discarded value rather than a throw, and
  // the is_object test below rejects that along with arrays and plain values.
  auto j = nlohmann::json::parse(out->out, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  return j;
}

// Stands in for the tool's preflight when that gives no answer. It checks the two ways to get a
// binary, a release download or a build from source, and reports the method as "download" whenever
// a release asset is available.
nlohmann::json OwnProbe(Server& s) {
  nlohmann::json j;
  bool release_ok = update::ReleaseAssetAvailable();
  j["releaseOk"] = release_ok;
  j["arch"] = "amd64";
  j["method"] = release_ok ? "download" : "source";
  auto src = update::FindSourceDir(s.build.SourceDir);
  j["sourceDir"] = src.dir;
  j["sourceDirOk"] = src.ok;
  j["sourceDirError"] = src.error;
  auto tc = update::ProbeToolchain();
  j["compiler"] = tc.path;
  j["compilerOk"] = tc.ok;
  j["compilerError"] = tc.error;
  if (tc.ok) j["compilerVersion"] = tc.version;
  // Git is asked only when the source directory is usable, so gitRemote, gitOk and repoCommit are
  // absent from the result otherwise. Each of the two git calls has its own five-second limit.
  if (src.ok) {
    exec::Options o;
    o.timeout = std::chrono::seconds(5);
    auto remote = exec::Run({"git", "-C", src.dir, "remote", "get-url", "origin"}, o);
    bool git_ok = remote && remote->Ok();
    j["gitRemote"] = remote ? textfmt::Trimmed(remote->out) : "";
    j["gitOk"] = git_ok;
    if (!git_ok) j["gitError"] = "kein git remote 'origin' konfiguriert";
    auto head = exec::Run({"git", "-C", src.dir, "rev-parse", "--short", "HEAD"}, o);
    j["repoCommit"] = head && head->Ok() ? textfmt::Trimmed(head->out) : "";
  }
  j["selfUpdateEnabled"] = s.build.AllowSelfUpdate;
  // One complete route is enough. Without a release asset, a good source tree but no working
  // compiler gives false || (true && false), so not ready; with an asset, source and compiler do
  // not matter. The git findings are informational and do not enter the result.
  j["ready"] = s.build.AllowSelfUpdate && (release_ok || (src.ok && tc.ok));
  return j;
}

// Adds what this server process knows to either preflight result. It runs last on purpose: a
// selfUpdateEnabled value from the tool is overwritten by this process's own flag, which is what
// UpdateAllowed enforces.
void AddTrigger(Server& s, nlohmann::json& j) {
  std::string reason = UpdateTriggerReason();
  j["selfUpdateEnabled"] = s.build.AllowSelfUpdate;
  j["isDocker"] = IsDocker();
  j["triggerReady"] = reason.empty();
  j["triggerReason"] = reason;
}

std::string LocalClock() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // The formatted time takes eight characters plus the terminating null, nine of the sixteen
  // bytes.
  char buf[16];
  std::strftime(buf, sizeof(buf), "%H:%M:%S", &tm);
  return buf;
}

// Starts a unit through sudo and systemctl; an early refusal (sudo, unknown unit) marks the
// step failed, goes to the protocol and is returned as text.
std::optional<std::string> StartUnit(std::string_view unit, std::string_view failedPhase) {
  // --no-block makes systemctl return once the job is queued, so success means the start was
  // accepted, not that the update finished. The result has two layers: an outer error means the
  // call could not be launched, an empty inner value counts as started, and a filled one is
  // treated as a refusal.
  auto r = exec::StartDetachedWatched(
      exec::WithSudo({"systemctl", "start", "--no-block", std::string(unit)}), kStartGrace);
  if (!r) return r.error().message;
  if (!*r) return std::nullopt;
  std::string out = textfmt::Trimmed((*r)->out);
  // The colon is added only when there is output: status 5 with the output "not found" ends in
  // "Status 5: not found", and with no output in "Status 5".
  std::string text = fmt::format("systemctl start {} endete mit Status {}{}{}", unit,
                                 (*r)->exit_code, out.empty() ? "" : ": ", out);
  (void)update::WriteUpdatePhase(failedPhase);
  (void)update::AppendLog("[update] " + text);
  return text;
}

}  // namespace

// Derives the filesystem prefix for unit lookups by cutting the fixed suffix from the configured
// runtime directory. "/tmp/t/run/systemd/system" has 25 characters, the suffix 19, leaving
// "/tmp/t". The plain system path leaves an empty prefix, and so does a path without that suffix.
std::string unitRoot() {
  const std::string& run = paths::Get().systemd_run_dir;
  constexpr std::string_view kRun = "/run/systemd/system";
  if (run.ends_with(kRun)) return run.substr(0, run.size() - kRun.size());
  return "";
}

// Status 303 makes the browser fetch the page with GET, so a reload does not repeat the form post.
// handleUpdatePage reads only the keys "success" and "error". Only the text is escaped; the key
// goes into the URL as given and must already be URL-safe.
void redirectMsg(Response& w, std::string_view key, std::string_view text) {
  w.Redirect(303, "/update?" + std::string(key) + "=" + errMsgEscape(text));
}

void handleUpdatePage(Server& s, Request& r, Response& w) {
  auto me = userFromCtx(r);
  // The source tree and compiler the tool reports, else this host's own search.
  std::string source_dir, toolchain;
  // The type checks keep a null or numeric field from throwing on conversion to a string. An empty
  // string from the tool is accepted here but still triggers the fallback below.
  if (auto tool = ToolPreflight()) {
    if (tool->contains("sourceDir") && (*tool)["sourceDir"].is_string())
      source_dir = (*tool)["sourceDir"];
    if (tool->contains("compiler") && (*tool)["compiler"].is_string())
      toolchain = (*tool)["compiler"];
  }
  // Source directory and compiler fall back independently, so a tool answer with only one of them
  // is completed by the local search for the other.
  if (source_dir.empty()) source_dir = update::FindSourceDir(s.build.SourceDir).dir;
  if (toolchain.empty()) toolchain = update::ProbeToolchain().path;
  // Last resort for display, when neither the tool nor the search found anything: the configured
  // directory if set, otherwise the conventional one.
  if (source_dir.empty())
    source_dir = s.build.SourceDir.empty() ? "/opt/dodi-ve" : s.build.SourceDir;
  if (toolchain.empty()) toolchain = "c++";
  auto repo = update::UpdateRepo();
  auto st = update::ReadAutoUpdateStatus();
  auto cfg = update::ReadAutoUpdateConfig();
  render(s, r, w, "update.html",
         {{"NavPage", "update"},
          {"Title", "Update – " + s.appName},
          {"User", me ? UserData(*me) : nlohmann::json(nullptr)},
          {"Build",
           {{"Version", s.build.Version},
            {"Commit", s.build.Commit},
            {"SourceDir", s.build.SourceDir},
            {"AllowSelfUpdate", s.build.AllowSelfUpdate}}},
          {"IsDocker", IsDocker()},
          {"SelfUpdateEnabled", s.build.AllowSelfUpdate},
          {"SourceDir", source_dir},
          {"Toolchain", toolchain},
          {"TargetBin", "/usr/local/bin/dodi-ve"},
          {"UpdateServer", repo.base},
          {"RepoSlug", repo.slug},
          {"RepoURL", repo.URL()},
          {"ReleaseKey", ReleaseKeyInstalled()},
          {"ReleaseKeyPath", paths::Get().release_key},
          {"AutoReason", AutoUpdateReason()},
          {"AutoStatus",
           {{"Result", st.result},
            {"Detail", st.detail},
            {"CheckedAt", st.checkedAt},
            {"Running", st.running},
            {"Available", st.available}}},
          {"AutoUpdate",
           {{"Enabled", cfg.enabled}, {"WindowFrom", cfg.windowFrom}, {"WindowTo", cfg.windowTo}}},
          {"InfoTitle", "So funktionieren Updates"},
          {"Success", r.Query().Get("success")},
          {"Error", r.Query().Get("error")}});
}

void handleUpdateStatus(Server& s, Request&, Response& w) {
  update::StatusData st;
  // Without a status provider only the running commit is filled in, and the other fields keep
  // their defaults.
  if (s.updateStatus)
    st = s.updateStatus->Get();
  else
    st.current = update::ShortCommit(s.build.Commit);
  writeOrderedJSON(w, update::ToJSON(st));
}

// Queries the release source during the request itself, and no-store keeps a browser from showing
// an earlier answer. An unreachable source gives 503, an HTTP error from it 502, and an unusable
// body 500.
void handleUpdateCheck(Server& s, Request&, Response& w) {
  w.headers.Set("Cache-Control", "no-store");
  auto a = update::GiteaGet(update::LatestReleasePath(update::UpdateRepo()));
  if (!a) return JSONError(w, 503, "Bezugsquelle nicht erreichbar: " + a.error().message);
  std::string current = update::ShortCommit(s.build.Commit);
  // Must come before the general error test below, because 404 means that nothing has been
  // released yet. That is reported as up to date rather than as a failure.
  if (a->status == 404)
    return writeJSON(w, {{"current", current},
                         {"latest", ""},
                         {"upToDate", true},
                         {"message", "Es ist noch kein Release veröffentlicht."}});
  if (a->status >= 400)
    return JSONError(w, 502, fmt::format("Bezugsquelle antwortete mit HTTP {}", a->status));
  // An oversized body is not parsed at all. Its null value, like the discarded value from
  // malformed JSON, is no object, so every str() lookup yields an empty string and the request
  // ends in the 500 for a missing tag.
  auto j = a->tooLarge ? nlohmann::json() : nlohmann::json::parse(a->body, nullptr, false);
  auto str = [&](const char* k) {
    // A missing field, a null and a wrong type all become an empty string, which is what the
    // fallbacks below test for.
    return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>()
                                                              : std::string();
  };
  std::string tag = str("tag_name");
  if (tag.empty())
    return JSONError(w, 500, "Antwort der Bezugsquelle konnte nicht verarbeitet werden");
  // The message is the first line of the release notes, or the release name if that is empty. The
  // date likewise prefers publication over creation.
  std::string msg = update::FirstLine(str("body"));
  if (msg.empty()) msg = str("name");
  std::string date = str("published_at");
  if (date.empty()) date = str("created_at");
  writeJSON(w, {{"current", current},
                {"latest", tag},
                {"message", msg},
                {"date", date},
                {"upToDate", update::ReleaseIsCurrent(tag, s.build.Version, s.build.Commit)}});
}

void handleUpdatePreflight(Server& s, Request&, Response& w) {
  nlohmann::json j;
  if (auto tool = ToolPreflight()) {
    j = std::move(*tool);
  } else {
    j = OwnProbe(s);
  }
  AddTrigger(s, j);
  writeJSON(w, j);
}

// Starts the download step and returns without waiting for it. The phase and a fresh log are
// written before the unit starts; written afterwards, they could overwrite the failure phase and
// message that StartUnit records.
void handleUpdateRun(Server& s, Request&, Response& w) {
  if (!UpdateAllowed(s, w)) return;
  // Both gates run before anything is written, so a refused request leaves the phase and log of an
  // earlier run untouched.
  if (auto reason = UpdateTriggerReason(); !reason.empty()) return JSONError(w, 424, reason);
  (void)update::WriteUpdatePhase("building");
  (void)update::StartLog("[update] Angefordert " + LocalClock() +
                         " — lade & verifiziere das neue Binary, gleich erscheinen die Schritte …");
  if (auto err = StartUnit(kUpdateUnit, "build_failed"))
    return JSONError(w, 500, "Update konnte nicht ausgelöst werden: " + *err);
  writeJSON(w, {{"ok", true},
                {"phase", "building"},
                {"message",
                 "Download gestartet — der Dienst bleibt online. Danach bitte das Log prüfen und "
                 "»Jetzt aktivieren« bestätigen."}});
}

// The second step, kept apart so that the user can read the log before the service restarts.
void handleUpdateActivate(Server& s, Request&, Response& w) {
  if (!UpdateAllowed(s, w)) return;
  if (auto reason = UpdateTriggerReason(); !reason.empty()) return JSONError(w, 424, reason);
  auto st = update::ReadUpdateState();
  // Only the phase "built" may be activated. A second click after a start finds "activating" and
  // gets 409, and "activate_failed" is refused too, so a failed activation needs a new download
  // first.
  if (st.phase != "built")
    return JSONError(
        w, 409,
        "Kein aktivierbares Update bereit (Phase: " + st.phase + "). Bitte zuerst herunterladen.");
  (void)update::WriteUpdatePhase("activating");
  if (auto err = StartUnit(kActivateUnit, "activate_failed"))
    return JSONError(w, 500, "Aktivierung konnte nicht ausgelöst werden: " + *err);
  writeJSON(w, {{"ok", true},
                {"phase", "activating"},
                {"message",
                 "Aktivierung gestartet — kurzer Neustart, die Seite verbindet sich automatisch "
                 "wieder."}});
}

void handleUpdateLog(Server&, Request&, Response& w) {
  w.headers.Set("Cache-Control", "no-store");
  auto st = update::ReadUpdateState();
  auto tail = update::ReadLogTail();
  // The outer error means the log could not be read. A missing log is no error: the inner value is
  // empty, and the answer carries exists false with an empty text.
  if (!tail) return JSONError(w, 500, tail.error().message);
  std::string log = tail->value_or("");
  // A character cut at the start shows as a replacement character (the JSON encoder would
  // refuse invalid UTF-8).
  writeJSON(w, {{"phase", st.phase},
                {"version", st.version},
                {"commit", st.commit},
                {"exists", tail->has_value()},
                {"log", monitor::ToValidUTF8(log)}});
}

// Serves both methods of the route: GET returns the stored settings, and any other method is
// handled as a save.
void handleAutoUpdateConfig(Server&, Request& r, Response& w) {
  if (r.method == "GET") {
    auto c = update::ReadAutoUpdateConfig();
    nlohmann::ordered_json j{{"enabled", c.enabled}};
    // An unset window bound is left out of the answer instead of being sent as an empty string.
    if (!c.windowFrom.empty()) j["window_from"] = c.windowFrom;
    if (!c.windowTo.empty()) j["window_to"] = c.windowTo;
    return writeOrderedJSON(w, j);
  }
  auto body = r.body.ReadAll();
  // A body of exactly 4096 bytes still passes; 4097 is refused.
  if (!body || body->size() > 4096) return JSONError(w, 400, "ungültige Anfrage");
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (!j.is_object()) return JSONError(w, 400, "ungültige Anfrage");
  // Starts from a fresh configuration, not the stored one, so a save replaces everything. A body
  // without "enabled" turns automatic updates off, and one without window fields does not keep the
  // saved window.
  update::AutoUpdateConfig c;
  c.enabled = false;
  // get throws on a wrong type, for example "enabled" sent as the string "true" or as null.
  // Catching it turns that into a 400 with nothing saved.
  try {
    if (j.contains("enabled")) c.enabled = j.at("enabled").get<bool>();
    if (j.contains("window_from")) c.windowFrom = j.at("window_from").get<std::string>();
    if (j.contains("window_to")) c.windowTo = j.at("window_to").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return JSONError(w, 400, "ungültige Anfrage");
  }
  if (!update::ValidHHMM(c.windowFrom) || !update::ValidHHMM(c.windowTo))
    return JSONError(w, 400, "Zeit muss HH:MM sein (oder leer)");
  if (auto st = update::WriteAutoUpdateConfig(c); !st)
    return JSONError(w, 500, "konnte nicht gespeichert werden: " + st.error().message);
  // Reached only after a successful write, so the audit entry never records settings that were
  // refused or failed to save.
  auditDetail(r, "Auto-Update: enabled={} Fenster={}-{}", c.enabled, textfmt::Quote(c.windowFrom),
              textfmt::Quote(c.windowTo));
  writeJSON(w, {{"ok", true}});
}

// Every route here sits in the signed-in group. Steps that change something are registered as
// POST, and the autoconfig path binds one handler under both methods, which is why that handler
// looks at the method itself.
void registerUpdateRoutes(Server& s, const RouteGroups& g) {
  auto h = bindHandlers(s);
  g.signedIn.Get("/update", h(handleUpdatePage));
  g.signedIn.Get("/api/update/status", h(handleUpdateStatus));
  g.signedIn.Get("/api/update/check", h(handleUpdateCheck));
  g.signedIn.Get("/api/update/preflight", h(handleUpdatePreflight));
  g.signedIn.Post("/api/update/run", h(handleUpdateRun));
  g.signedIn.Post("/api/update/activate", h(handleUpdateActivate));
  g.signedIn.Get("/api/update/log", h(handleUpdateLog));
  g.signedIn.Get("/api/update/autoconfig", h(handleAutoUpdateConfig));
  g.signedIn.Post("/api/update/autoconfig", h(handleAutoUpdateConfig));
  g.signedIn.Post("/api/backup", h(handleBackupDownload));
  g.signedIn.Post("/api/backup/full", h(handleFullBackupDownload));
  g.signedIn.Post("/api/restore", h(handleBackupRestore));
  g.signedIn.Post("/api/restore/full", h(handleFullBackupRestore));
}

}  // namespace dodive::api
