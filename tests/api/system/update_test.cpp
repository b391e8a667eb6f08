// The update endpoints over HTTP: status and the direct check against a Gitea stand-in on
// loopback, the refusal gates, the two steps through stand-ins of sudo, systemctl and the
// privileged update tool (which record their arguments and write phases as the real tool
// does), the protocol tail and the automatic-update settings.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "api/system/gitea_standin.h"
#include "exec/exec.h"
#include "paths/paths.h"
#include "testutil/web.h"
#include "update/release.h"
#include "update/state.h"

namespace dodive::apitest {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Creates the parent directory first, since bin/ under the test root does not exist yet, and sets
// the mode on each call. Calling it again for the same path therefore also brings back an execute
// bit that a test has taken away.
void Script(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testutil::WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

class UpdateAPI : public ::testing::Test, public testutil::SignedInWeb {
 protected:
  void SetUp() override {
    root = tmp.str() + "/root";
    // Has to come before every use of paths::Get(), update::StateFile() and the like; otherwise
    // the fixture would write to the machine's real locations.
    paths::Set(paths::Paths::UnderRoot(root));
    const auto& p = paths::Get();
    std::filesystem::create_directories(p.data_dir);
    testutil::WriteFile(p.update_server_file, gitea.Base() + "/dodi/dodi-ve.git\n");
    update::SetRequestTimeoutForTest(1500ms);
    // The body starts with an empty line on purpose. The direct check has to skip it and report
    // "Erste Zeile", while the status record reports the name, "Version zwei".
    gitea.SetRelease(
        R"({"tag_name":"v2.0.0","name":"Version zwei","body":"\nErste Zeile\nmehr",)"
        R"("published_at":"2026-12-01T10:00:00Z","assets":[{"name":"dodi-ve-linux-amd64"}]})");
    auto db = store::DB::Open(p.db_path);
    ASSERT_TRUE(db) << db.error().message;
    db_ = std::move(*db);
    api::Server::Options o;
    o.version = "1.0.0";
    // Sixteen digits, of which the JSON endpoints report the first eight, "abcdef12"; the update
    // page shows the whole value.
    o.commit = "abcdef1234567890";
    o.allowSelfUpdate = true;
    StartWeb(*db_, o);
    InstallTool();
    Listen();
  }
  // The server goes first because it still uses the database, the paths and the binaries that are
  // taken away after it. gtest also runs TearDown after a failed ASSERT in SetUp, so db_ may still
  // be null here.
  void TearDown() override {
    StopWeb();
    exec::SetBinary("sudo", "");
    exec::SetBinary("systemctl", "");
    exec::SetAssumeRoot(std::nullopt);
    update::SetRequestTimeoutForTest(0ms);
    if (db_) db_->Close();
    paths::Set(paths::Paths{});
  }
  // sudo, systemctl and the update tool; the units in /etc and /run.
  void InstallTool() {
    const auto& p = paths::Get();
    Script(root + "/bin/sudo", "echo \"$*\" >> " + root +
                                   "/sudo.argv\n[ \"$1\" = -n ] && shift\n"
                                   "if [ \"$1\" = systemctl ]; then shift; exec " +
                                   root + "/bin/systemctl \"$@\"; fi\nexec \"$@\"\n");
    // After sudo's shift the unit name is the third argument, hence $3. The tool is started in the
    // background with all three standard streams redirected: a stream left open would keep the
    // caller's pipe open until the tool ends, and the call would no longer return at once as
    // --no-block demands. If systemctl.fail exists, nothing is started and the exit code is 5.
    Script(root + "/bin/systemctl", "echo \"$*\" >> " + root +
                                        "/systemctl.argv\n"
                                        "if [ -f " +
                                        root +
                                        "/systemctl.fail ]; then echo \"Failed to start $3: Unit "
                                        "$3 not found.\" >&2; exit 5; fi\n"
                                        "case \"$3\" in\n"
                                        "  dodi-ve-update.service) " +
                                        p.tool_update +
                                        " build </dev/null >/dev/null 2>&1 & ;;\n"
                                        "  dodi-ve-activate.service) " +
                                        p.tool_update +
                                        " activate </dev/null >/dev/null 2>&1 & ;;\n"
                                        "esac\nexit 0\n");
    const std::string d = p.data_dir;
    // Preflight answers with the contents of preflight.json, or exits with 1 when a test has not
    // written that file. Build and activate append to the log with >>, which keeps the lines
    // already there, and write the phase as their last step, so a test that sees "built" or "done"
    // can rely on the log being complete.
    Script(
        p.tool_update,
        "case \"$1\" in\n"
        "  preflight) [ -f " +
            root + "/preflight.json ] || exit 1; cat " + root +
            "/preflight.json ;;\n"
            "  build) echo '[build] Lade Release v2.0.0 …' >> " +
            d +
            "/last-update.log; sleep 0.3\n"
            "    echo '[build] Signatur gültig, Prüfsumme OK' >> " +
            d +
            "/last-update.log\n"
            "    printf '{\"phase\":\"built\",\"version\":\"v2.0.0\",\"commit\":\"fedcba98\"}' > " +
            d +
            "/update-state.json ;;\n"
            "  activate) echo '[activate] Wiederherstellungspunkt geprüft' >> " +
            d +
            "/last-update.log\n"
            "    printf '{\"phase\":\"done\",\"version\":\"v2.0.0\",\"commit\":\"fedcba98\"}' > " +
            d +
            "/update-state.json ;;\n"
            "esac\n");
    // One unit lies under /etc and the other under /run, so the installed check passes only if it
    // looks in both directories.
    testutil::WriteFile(root + "/etc/systemd/system/dodi-ve-update.service", "[Unit]\n");
    testutil::WriteFile(root + "/run/systemd/system/dodi-ve-activate.service", "[Unit]\n");
    exec::SetBinary("sudo", root + "/bin/sudo");
    exec::SetBinary("systemctl", root + "/bin/systemctl");
    // Makes the calls go through sudo even when the tests themselves run as root; the checks on
    // sudo.argv depend on it.
    exec::SetAssumeRoot(false);
  }
  std::string Phase() { return update::ReadUpdateState().phase; }
  // Polls because the tool writes its phase in the background, after the HTTP answer. Gives up
  // after 600 rounds of 50 ms, about 30 seconds, and returns as soon as the phase matches.
  bool WaitPhase(const std::string& want) {
    for (int i = 0; i < 600; ++i) {
      if (Phase() == want) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::string root;
  GiteaStandIn gitea;
  // StartWeb receives the database by reference, so it has to stay open until StopWeb has
  // returned.
  std::unique_ptr<store::DB> db_;
};

TEST_F(UpdateAPI, StatusBeforeAndAfterTheFirstCheck) {
  Reply r = GetAs(viewer, "/api/update/status");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").rfind("application/json", 0), 0u);
  json j = json::parse(r.body);
  // Compares the whole object, so an additional key would fail too. A checkedAt of 0 means that no
  // check has finished yet.
  EXPECT_EQ(
      j, json::parse(
             R"({"available":false,"current":"abcdef12","latest":"","message":"","checkedAt":0})"));

  // With an interval of one hour, the result awaited below can only come from a check made right
  // at the start, not from a later round.
  srv->StartUpdatePoller(std::chrono::hours(1));
  for (int i = 0;
       i < 600 && json::parse(GetAs(viewer, "/api/update/status").body)["checkedAt"] == 0; ++i)
    std::this_thread::sleep_for(50ms);
  j = json::parse(GetAs(viewer, "/api/update/status").body);
  EXPECT_EQ(j["available"], true);
  EXPECT_EQ(j["latest"], "v2.0.0");
  EXPECT_EQ(j["message"], "Version zwei");
  EXPECT_FALSE(j.contains("error"));
}

TEST_F(UpdateAPI, DirectCheckAgainstTheReleaseServer) {
  json j = json::parse(GetAs(admin, "/api/update/check").body);
  EXPECT_EQ(j["current"], "abcdef12");
  EXPECT_EQ(j["latest"], "v2.0.0");
  EXPECT_EQ(j["message"], "Erste Zeile");  // first non-empty line of the body
  EXPECT_EQ(j["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(j["upToDate"], false);

  // The tag ends in the first eight digits of the running commit, which makes the release count as
  // installed. With an empty body the message falls back to the release name.
  gitea.SetRelease(R"({"tag_name":"build-abcdef12","name":"Der laufende Stand","body":""})");
  j = json::parse(GetAs(admin, "/api/update/check").body);
  EXPECT_EQ(j["upToDate"], true);
  EXPECT_EQ(j["message"], "Der laufende Stand");

  // Texts are compared as prefixes, because the Hang message goes on with a detail after the
  // colon. A server without a release is not an error here: it answers 200 with a message and
  // upToDate true.
  struct Case {
    GiteaStandIn::Mode mode;
    long status;
    std::string text;
  } cases[] = {
      {GiteaStandIn::Mode::None, 200, "Es ist noch kein Release veröffentlicht."},
      {GiteaStandIn::Mode::Error, 502, "Bezugsquelle antwortete mit HTTP 500"},
      {GiteaStandIn::Mode::Huge, 500, "Antwort der Bezugsquelle konnte nicht verarbeitet werden"},
      // In German, with the address asked.
      {GiteaStandIn::Mode::Hang, 503,
       "Bezugsquelle nicht erreichbar: Anfrage an " + gitea.Base() + " nicht möglich: "},
  };
  for (const auto& c : cases) {
    gitea.SetMode(c.mode);
    Reply r = GetAs(admin, "/api/update/check");
    EXPECT_EQ(r.status, c.status) << r.body;
    json a = json::parse(r.body);
    // Failures carry their text in "error", the case without a release in "message".
    std::string text = a.contains("error") ? a["error"] : a["message"];
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
    if (c.mode == GiteaStandIn::Mode::None) {
      EXPECT_EQ(a["upToDate"], true);
    }
  }
  // The poller's record for the same faults.
  gitea.SetMode(GiteaStandIn::Mode::None);
  // Called directly, without the HTTP endpoint. Here a missing release does leave an error in the
  // record, unlike the 200 of the direct check above.
  auto st = update::CheckForUpdate("1.0.0", "abcdef1234567890");
  EXPECT_EQ(st.error, "Gitea HTTP 404 Not Found");
  EXPECT_FALSE(st.available);
  gitea.SetMode(GiteaStandIn::Mode::Huge);
  EXPECT_EQ(update::CheckForUpdate("1.0.0", "abcdef1234567890").error, "unlesbare Gitea-Antwort");
}

// The service's stop ends a release check that the server never answers, instead of waiting
// for the request's limit, and publishes nothing from it.
TEST_F(UpdateAPI, StopEndsACheckTheServerNeverAnswers) {
  gitea.SetMode(GiteaStandIn::Mode::Hang);
  // Far longer than the test is willing to wait, so a quick return from Stop cannot be explained
  // by the request running into its own limit.
  update::SetRequestTimeoutForTest(120s);
  update::StatusBoard board("1.0.0", "abcdef1234567890");
  // Counted before the poller starts, so that the wait below recognises the new request.
  const size_t asked = gitea.Heads().size();
  board.StartPoller(1h);
  // Stop may only be called once the request has reached the server. Earlier, it could end the
  // poller before any check was under way, and the test would prove nothing.
  ASSERT_TRUE(testutil::WaitUntil([&] { return gitea.Heads().size() > asked; }));
  const auto t0 = std::chrono::steady_clock::now();
  board.Stop();
  // Half the request's limit: roomy enough for a slow machine, yet clearly below the 120 s that
  // waiting for the request would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << "not the request's 120 s";
  EXPECT_EQ(board.Get().checkedAt, 0);
  EXPECT_EQ(board.Get().current, "abcdef12");
}

TEST_F(UpdateAPI, TokenGoesOnlyToLoopbackOrHTTPS) {
  // The blanks and the newline around the token must be trimmed: the header expected below has
  // none of them. An empty token file must lead to a request without an Authorization header.
  testutil::WriteFile(paths::Get().update_token_file, "  geheim-123 \n");
  ASSERT_EQ(GetAs(admin, "/api/update/check").status, 200);
  testutil::WriteFile(paths::Get().update_token_file, "");
  ASSERT_EQ(GetAs(admin, "/api/update/check").status, 200);
  auto heads = gitea.Heads();
  // Exactly one request per check, so heads[0] belongs to the check with the token and heads[1] to
  // the one without.
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[0].find("Authorization: token geheim-123\r\n"), std::string::npos) << heads[0];
  EXPECT_EQ(heads[1].find("Authorization"), std::string::npos);
  EXPECT_EQ(heads[0].rfind("GET /api/v1/repos/dodi/dodi-ve/releases/latest ", 0), 0u);
}

// Several obstacles are in place at once, and the answer shows which gate comes first: disabled
// self-update before Docker, and a tool that cannot be executed before missing units. Removing one
// obstacle at a time brings the next refusal to light.
TEST_F(UpdateAPI, GatesRefuseBeforeAnythingIsWritten) {
  auto expect = [&](const std::string& path, long status, const std::string& prefix) {
    Reply r = PostJSON(admin, path, "");
    EXPECT_EQ(r.status, status) << path << " " << r.body;
    std::string err = json::parse(r.body).value("error", "");
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
  };
  EXPECT_EQ(PostJSON(viewer, "/api/update/run", "").status, 403);
  std::filesystem::remove(root + "/sudo.argv");  // the page's preflight ran the tool

  srv->build.AllowSelfUpdate = false;
  // The marker file's presence is enough to count as Docker; its content is empty.
  testutil::WriteFile(paths::Get().dockerenv, "");
  expect("/api/update/run", 403, "In-App-Update ist deaktiviert.");
  expect("/api/update/activate", 403, "In-App-Update ist deaktiviert.");
  srv->build.AllowSelfUpdate = true;
  expect("/api/update/run", 400, "In-app Updates sind in Docker deaktiviert.");
  std::filesystem::remove(paths::Get().dockerenv);

  // One of the two units is still there, so this covers the incomplete installation.
  std::filesystem::remove(root + "/run/systemd/system/dodi-ve-activate.service");
  expect("/api/update/run", 424, "Update-Dienste nicht (vollständig) installiert");
  ::chmod(paths::Get().tool_update.c_str(), 0644);
  expect("/api/update/run", 424, "Updater-Helper nicht installiert");
  // None of the refusals above may leave a trace: no phase, no log and no call of sudo.
  EXPECT_FALSE(std::filesystem::exists(update::StateFile()));
  EXPECT_FALSE(std::filesystem::exists(update::LogFile()));
  EXPECT_FALSE(std::filesystem::exists(root + "/sudo.argv"));

  // Puts back the removed unit and the tool's execute bit, so that the next refusal can only come
  // from the phase.
  InstallTool();
  // Activation requires the phase "built"; the refusal names the phase it found instead.
  testutil::WriteFile(update::StateFile(), R"({"phase":"build_failed"})");
  expect("/api/update/activate", 409,
         "Kein aktivierbares Update bereit (Phase: build_failed). Bitte zuerst herunterladen.");
}

TEST_F(UpdateAPI, RunBuildsThenActivateFinishes) {
  Reply r = PostJSON(admin, "/api/update/run", "");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  // The answer reports the phase at the time of the request. The build runs on in the background
  // and is awaited below.
  EXPECT_EQ(j["phase"], "building");
  EXPECT_EQ(j["ok"], true);
  ASSERT_TRUE(WaitPhase("built")) << Phase();
  EXPECT_NE(testutil::ReadFile(root + "/sudo.argv")
                .find("-n systemctl start --no-block dodi-ve-update.service\n"),
            std::string::npos);
  j = json::parse(GetAs(viewer, "/api/update/log").body);
  EXPECT_EQ(j["phase"], "built");
  EXPECT_EQ(j["version"], "v2.0.0");
  EXPECT_EQ(j["exists"], true);
  std::string log = j["log"];
  // The server's own line stands first, and the tool's output follows it in the same file.
  EXPECT_EQ(log.rfind("[update] Angefordert ", 0), 0u) << log;
  EXPECT_NE(log.find("[build] Signatur gültig"), std::string::npos) << log;

  // Accepted because the build has left the phase at "built"; without that wait the step would be
  // refused with 409.
  r = PostJSON(admin, "/api/update/activate", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json::parse(r.body)["phase"], "activating");
  ASSERT_TRUE(WaitPhase("done")) << Phase();
  EXPECT_NE(testutil::ReadFile(root + "/sudo.argv")
                .find("-n systemctl start --no-block dodi-ve-activate.service"),
            std::string::npos);
}

TEST_F(UpdateAPI, AStartRefusedAtOnceFailsTheStep) {
  testutil::WriteFile(root + "/systemctl.fail", "");
  Reply r = PostJSON(admin, "/api/update/run", "");
  EXPECT_EQ(r.status, 500) << r.body;
  std::string err = json::parse(r.body)["error"];
  EXPECT_EQ(err.rfind("Update konnte nicht ausgelöst werden: ", 0), 0u) << err;
  // The text comes from systemctl's stderr, so the reason reaches the user as well as the log.
  EXPECT_NE(err.find("Unit dodi-ve-update.service not found."), std::string::npos) << err;
  // The tool never ran, so the server itself must have recorded the failure. Otherwise the phase
  // would stay at "building" with nothing left to finish it.
  EXPECT_EQ(Phase(), "build_failed");
  EXPECT_NE(testutil::ReadFile(update::LogFile()).find("not found"), std::string::npos);

  // Sets the phase by hand, since activation after "build_failed" would be refused before
  // systemctl is even called.
  testutil::WriteFile(update::StateFile(), R"({"phase":"built"})");
  r = PostJSON(admin, "/api/update/activate", "");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(json::parse(r.body)["error"].get<std::string>().rfind(
                "Aktivierung konnte nicht ausgelöst werden: ", 0),
            0u);
  EXPECT_EQ(Phase(), "activate_failed");
}

TEST_F(UpdateAPI, LogTail) {
  json j = json::parse(GetAs(admin, "/api/update/log").body);
  EXPECT_EQ(j["exists"], false);
  EXPECT_EQ(j["log"], "");
  EXPECT_EQ(j["phase"], "idle");
  // With a line break every 100 bytes and "ENDE" at the end, the file has 40004 bytes. The tail of
  // 32768 bytes starts at offset 7236, in the middle of a line: the cut goes by bytes and is not
  // moved to a line start.
  std::string big(40000, 'a');
  for (size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
  big += "ENDE";
  testutil::WriteFile(update::LogFile(), big);
  j = json::parse(GetAs(admin, "/api/update/log").body);
  EXPECT_EQ(j["exists"], true);
  EXPECT_EQ(j["log"], big.substr(big.size() - 32768));
}

TEST_F(UpdateAPI, PreflightPassesTheToolsAnswerOnOrProbesItself) {
  // "custom" is a key of no meaning to the server and shows that the tool's answer is passed on
  // whole. The server adds its own keys, such as triggerReady, without touching the tool's
  // "ready": one is true here while the other stays false.
  testutil::WriteFile(root + "/preflight.json",
                      R"({"ready":false,"sourceDir":"/opt/x","custom":7})");
  json j = json::parse(GetAs(viewer, "/api/update/preflight").body);
  EXPECT_EQ(j["custom"], 7);
  EXPECT_EQ(j["ready"], false);  // the tool's own key, unchanged
  EXPECT_EQ(j["selfUpdateEnabled"], true);
  EXPECT_EQ(j["isDocker"], false);
  EXPECT_EQ(j["triggerReady"], true);
  EXPECT_EQ(j["triggerReason"], "");

  std::filesystem::remove(root + "/preflight.json");  // the tool fails: own probe
  j = json::parse(GetAs(viewer, "/api/update/preflight").body);
  EXPECT_EQ(j["releaseOk"], true);
  EXPECT_EQ(j["method"], "download");
  EXPECT_EQ(j["ready"], true);
  EXPECT_TRUE(j.contains("sourceDirOk"));
  EXPECT_TRUE(j.contains("compilerOk"));
  EXPECT_EQ(j["triggerReady"], true);
}

TEST_F(UpdateAPI, AutoConfig) {
  json j = json::parse(GetAs(viewer, "/api/update/autoconfig").body);
  // Without a settings file automatic updates are on, and unset window limits are left out of the
  // answer.
  EXPECT_EQ(j, json::parse(R"({"enabled":true})"));
  // Covers an hour out of range, a missing leading zero, a body that is no JSON, a wrong type and
  // an oversized body. The last one gets the general error and not the one about the time, so it
  // is turned away before the time is looked at.
  struct Case {
    std::string body;
    long status;
    std::string error;
  } refused[] = {
      {R"({"enabled":true,"window_from":"24:00"})", 400, "Zeit muss HH:MM sein (oder leer)"},
      {R"({"enabled":true,"window_to":"7:30"})", 400, "Zeit muss HH:MM sein (oder leer)"},
      {"nicht json", 400, "ungültige Anfrage"},
      {R"({"enabled":"ja"})", 400, "ungültige Anfrage"},
      {R"({"enabled":true,"window_from":")" + std::string(5000, '1') + R"("})", 400,
       "ungültige Anfrage"},
  };
  for (const auto& c : refused) {
    Reply r = PostJSON(admin, "/api/update/autoconfig", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.error);
  }
  // A refused request must not create the file, or the default would be replaced by half-checked
  // settings.
  EXPECT_FALSE(std::filesystem::exists(update::AutoConfigFile()));
  EXPECT_EQ(PostJSON(viewer, "/api/update/autoconfig", R"({"enabled":true})").status, 403);

  // Leaving out "enabled" stores false, although a missing file counts as true. The empty
  // window_to is valid and is dropped from the file.
  Reply r = PostJSON(admin, "/api/update/autoconfig", R"({"window_from":"23:59","window_to":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(testutil::ReadFile(update::AutoConfigFile()),
            "{\"enabled\":false,\"window_from\":\"23:59\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(update::AutoConfigFile().c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  j = json::parse(GetAs(viewer, "/api/update/autoconfig").body);
  EXPECT_EQ(j, json::parse(R"({"enabled":false,"window_from":"23:59"})"));
}

TEST_F(UpdateAPI, UpdatePageShowsInstallationAndResult) {
  // The detail contains markup, so the page has to escape it. Both checks below are needed: the
  // escaped form must appear and the raw one must not.
  testutil::WriteFile(
      update::AutoStatusFile(),
      R"({"result":"failed","detail":"<b>x</b>","checked_at":"heute","available":"v2"})");
  Reply r = GetAs(viewer, "/update");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("abcdef1234567890"), std::string::npos);
  EXPECT_NE(r.body.find(gitea.Base() + "/dodi/dodi-ve"), std::string::npos);
  EXPECT_NE(r.body.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(r.body.find("<b>x</b>"), std::string::npos);
  EXPECT_NE(r.body.find("data-result=\"failed\""), std::string::npos);
}

}  // namespace
}  // namespace dodive::apitest
