// Web backup and restore over HTTP against a real HAProxy (own network namespace): the full
// archive's entries and their order, a restore into a changed instance that brings users,
// certificates, the device CA and the key back and lets a TOTP user sign in at once, and the
// refusals that change nothing.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "auth/auth.h"
#include "backup/archive.h"
#include "deviceca/ca.h"
#include "exec/exec.h"
#include "haproxy/validate.h"
#include "pki/bundle.h"
#include "secret/box.h"
#include "store/proxy_hosts.h"
#include "store/restore.h"
#include "store/users.h"
#include "testutil/live_web.h"
#include "testutil/rawsocket.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;
using apitest::Reply;
namespace fs = std::filesystem;

// A multipart body with one file field "backup".
std::pair<std::string, std::string> Multipart(const std::string& name, const std::string& data) {
  std::string b = "----dodiveTestBoundary7";
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"" +
                     name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data +
                     "\r\n--" + b + "--\r\n";
  return {"Content-Type: multipart/form-data; boundary=" + b, body};
}

std::string Location(const Reply& r) {
  auto loc = r.Header("Location");
  auto q = loc.find('=');
  auto v = http::PercentDecode(q == std::string::npos ? "" : loc.substr(q + 1), true);
  return v.value_or(loc);
}

class BackupRestore : public testutil::LiveWebTest {
 protected:
  void BeforeWeb() override {
    std::array<uint8_t, secret::kKeySize> key{};
    key.fill(3);
    testutil::WriteFile(tmp.str() + "/secret.key",
                        secret::Base64Encode(key.data(), key.size()) + "\n");
    db->SetSecret(*secret::Box::Load(tmp.str() + "/secret.key", false));
  }
  void WireWeb(api::Server& srv) override { ASSERT_TRUE(srv.syncHAProxy()); }
  void AfterWeb() override { store::SetRestoreDrainTimeout(10s); }
  Reply PostAdmin(const std::string& path, const std::string& body = "",
                  std::vector<std::string> headers = {}) {
    headers.push_back(web_.admin.cookie);
    headers.push_back("X-CSRF-Token: " + web_.admin.csrf);
    return apitest::Post(web_.base + path, body, headers);
  }
  Reply Restore(const std::string& path, const std::string& name, const std::string& data) {
    auto [ct, body] = Multipart(name, data);
    return PostAdmin(path, body, {ct});
  }
  std::string CertDir() { return paths::Get().haproxy_certs_dir; }
  // An archive written with the system's own writer: (name, content) in order.
  std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string path = tmp.str() + "/built-" + std::to_string(++zips_) + ".zip";
    auto w = backup::Writer::Create(path);
    EXPECT_TRUE(w);
    for (const auto& [n, c] : entries) EXPECT_TRUE((*w)->AddData(n, c));
    EXPECT_TRUE((*w)->Close());
    return testutil::ReadFile(path);
  }
  // A copy of the live database, as a backup would hold it.
  std::string DBCopy() {
    std::string p = tmp.str() + "/copy-" + std::to_string(++zips_) + ".db";
    EXPECT_TRUE(store::VacuumInto(*db, p));
    return testutil::ReadFile(p);
  }
  // Sign-in with password and the TOTP code; true when it reaches the start page.
  bool TOTPSignIn(const std::string& user, const std::string& secret) {
    Reply r = apitest::Post(web_.base + "/login", "username=" + user + "&password=right-pass-1",
                            {"Content-Type: application/x-www-form-urlencoded"});
    if (r.status != 303 || r.Header("Location") != "/login/2fa") return false;
    std::string set = r.Header("Set-Cookie");
    std::string cookie = "Cookie: " + set.substr(0, set.find(';'));
    Reply page = apitest::Get(web_.base + "/login/2fa", {cookie});
    std::smatch m;
    std::string csrf;
    if (std::regex_search(page.body, m, std::regex(R"(name="csrf_token" value="([^"]+)\")")))
      csrf = m[1];
    auto code = auth::TOTPCode(secret, std::time(nullptr) / 30);
    Reply done =
        apitest::Post(web_.base + "/login/2fa", "code=" + code.value_or("") + "&csrf_token=" + csrf,
                      {cookie, "Content-Type: application/x-www-form-urlencoded"});
    return done.status == 303 && done.Header("Location") == "/";
  }

  // A self-signed bundle for `cn`, as HAProxy loads it.
  std::string Bundle(const std::string& cn) {
    auto path = pki::Manager(tmp.str() + "/made").CreateSelfSigned(cn, 30);
    EXPECT_TRUE(path);
    return path ? testutil::ReadFile(*path) : "";
  }

  // The subject HAProxy serves for the bundle at `cert` when it runs, master and workers, as
  // another user than this test's, whose only group is haproxy (as it runs under the service's
  // account): the bundle reaches it only through that group. On failure, HAProxy's words.
  std::string ServedAsAnotherUser(const std::string& cert) {
    const struct group* g = ::getgrnam("haproxy");
    const struct passwd* nobody = ::getpwnam("nobody");
    if (!g || !nobody) return "no group haproxy or user nobody on this host";
    const gid_t gid = g->gr_gid;
    const uid_t uid = nobody->pw_uid;
    // The other user passes through this test's folders to the certificate folder, no more.
    for (fs::path d = fs::path(cert).parent_path(); d.string().starts_with(tmp.str());
         d = d.parent_path()) {
      fs::permissions(d, fs::perms::others_exec, fs::perm_options::add);
    }
    const std::string dir = tmp.str() + "/as-another-user";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms(0755));
    const std::string cfg = dir + "/haproxy.cfg", log = dir + "/haproxy.log";
    testutil::WriteFile(cfg,
                        "defaults\n  mode http\n  timeout connect 5s\n  timeout client 10s\n"
                        "  timeout server 10s\nfrontend tls\n  bind 127.0.0.1:18443 ssl crt " +
                            cert +
                            "\n  http-request return status 200 content-type text/plain "
                            "string served\n");
    fs::permissions(cfg, fs::perms(0644));
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (::setgroups(1, &gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(126);
      ::execlp("haproxy", "haproxy", "-W", "-db", "-f", cfg.c_str(), nullptr);
      ::_exit(127);
    }
    if (pid < 0) return "fork failed";
    struct Stop {
      pid_t pid;
      ~Stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    } stop{pid};
    // Until it serves, or it has ended (a bundle it cannot read ends its start).
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        stop.pid = -1;
        return "HAProxy ended: " + testutil::ReadFile(log);
      }
      auto r = exec::Run(
          {"openssl", "s_client", "-connect", "127.0.0.1:18443", "-servername", "site.test"},
          {.timeout = std::chrono::seconds(20)});
      std::smatch m;
      const std::string text = r ? r->Combined() : "";
      if (std::regex_search(text, m, std::regex(R"(subject=CN ?= ?([^\n]+))"))) {
        // The master is the other user's indeed.
        const std::string status = testutil::ReadFile("/proc/" + std::to_string(pid) + "/status");
        if (status.find("\nUid:\t" + std::to_string(uid) + "\t") == std::string::npos)
          return "HAProxy's master does not run as the other user";
        return m[1];
      }
      std::this_thread::sleep_for(50ms);
    }
    return "HAProxy did not serve within a minute: " + testutil::ReadFile(log);
  }

  int zips_ = 0;
};

TEST_F(BackupRestore, FullBackupRestoredIntoAChangedInstance) {
  auto key = auth::GenerateTOTPKey("DODI-VE", "totpuser");
  ASSERT_TRUE(key);
  store::User u;
  u.Username = "totpuser";
  u.Email = "t@localhost";
  u.PasswordHash = *auth::HashPassword("right-pass-1");
  u.Role = "admin";
  u.TOTPSecret = key->secret;
  u.TOTPEnabled = true;
  ASSERT_TRUE(store::CreateUser(*db, u));
  auto made = store::GetUserByUsername(*db, "totpuser");
  ASSERT_TRUE(made && *made);
  ASSERT_TRUE(store::UpdateUserTOTP(*db, (*made)->ID, key->secret, true));
  addHost("shop");
  ASSERT_TRUE(web_.srv->syncHAProxy());
  const std::string pem_a = Bundle("a.example"), pem_b = Bundle("b.example");
  testutil::WriteFile(CertDir() + "/b.example.pem", pem_b);
  testutil::WriteFile(CertDir() + "/a.example.pem", pem_a);
  testutil::WriteFile(CertDir() + "/notes.txt", "kein Zertifikat");
  auto ca = deviceca::Ensure(deviceca::DefaultDir());
  ASSERT_TRUE(ca) << ca.error().message;
  std::string ca_pem = testutil::ReadFile(deviceca::DefaultDir() + "/ca.pem");
  std::string key_file = testutil::ReadFile(tmp.str() + "/secret.key");

  Reply zip = PostAdmin("/api/backup/full");
  ASSERT_EQ(zip.status, 200) << zip.body;
  EXPECT_EQ(zip.Header("Content-Type"), "application/zip");
  EXPECT_EQ(zip.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(std::regex_match(
      zip.Header("Content-Disposition"),
      std::regex(R"(attachment; filename="dodi-ve-full-backup-\d{4}-\d\d-\d\d_\d{6}\.zip")")));
  std::string zip_path = tmp.str() + "/full.zip";
  testutil::WriteFile(zip_path, zip.body);
  auto listing = exec::Run({"unzip", "-Z1", zip_path});
  ASSERT_TRUE(listing && listing->Ok()) << (listing ? listing->err : listing.error().message);
  EXPECT_EQ(listing->out,
            "zerv.db\nsecret.key\ndevice-ca/ca.key\ndevice-ca/ca.pem\ncerts/a.example.pem\n"
            "certs/b.example.pem\n");
  auto test = exec::Run({"unzip", "-tq", zip_path});
  EXPECT_TRUE(test && test->Ok());
  // The audit row says what the archive holds.
  EXPECT_EQ(LastAudit(),
            "Vollständige Sicherung heruntergeladen: Datenbank, Schlüssel der gespeicherten "
            "Geheimnisse, Schlüssel der Geräte-CA, 2 Zertifikate");
  // Nothing of the download stays beside the database.
  for (const auto& e : fs::directory_iterator(tmp.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with("zerv-")) << e.path();

  // The instance moves on: another key, the user and the host gone, certificates changed.
  std::array<uint8_t, secret::kKeySize> other{};
  other.fill(9);
  testutil::WriteFile(tmp.str() + "/secret.key", secret::Base64Encode(other.data(), other.size()));
  db->SetSecret(secret::Box::FromKey(other));
  auto gone = store::GetUserByUsername(*db, "totpuser");
  ASSERT_TRUE(gone && *gone);
  ASSERT_TRUE(store::DeleteUser(*db, (*gone)->ID));
  auto hosts = store::ListProxyHosts(*db);
  ASSERT_TRUE(hosts);
  for (const auto& h : *hosts) ASSERT_TRUE(store::DeleteProxyHost(*db, h.ID));
  ASSERT_TRUE(web_.srv->syncHAProxy());
  EXPECT_EQ(testutil::ReadFile(paths::Get().haproxy_cfg).find("shop.example.org"),
            std::string::npos);
  testutil::WriteFile(CertDir() + "/a.example.pem", "CHANGED\n");
  fs::remove(CertDir() + "/b.example.pem");
  fs::remove_all(deviceca::DefaultDir());
  EXPECT_FALSE(TOTPSignIn("totpuser", key->secret));

  Reply r = Restore("/api/restore/full", "full.zip", zip.body);
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location").rfind("/update?success=", 0), 0u) << r.Header("Location");
  EXPECT_EQ(Location(r),
            "Full-Backup wiederhergestellt — Datenbank + 2 Zertifikat(e) + "
            "Verschlüsselungsschlüssel importiert.");
  EXPECT_EQ(testutil::ReadFile(CertDir() + "/a.example.pem"), pem_a);
  EXPECT_EQ(testutil::ReadFile(CertDir() + "/b.example.pem"), pem_b);
  EXPECT_EQ(testutil::ReadFile(deviceca::DefaultDir() + "/ca.pem"), ca_pem);
  EXPECT_EQ(testutil::ReadFile(tmp.str() + "/secret.key"), key_file);
  struct stat st {};
  ASSERT_EQ(::stat((CertDir() + "/b.example.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat((tmp.str() + "/secret.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(tmp.str() + "/restore-staging"));
  // HAProxy runs the restored hosts; the TOTP user signs in without a restart.
  EXPECT_NE(testutil::ReadFile(paths::Get().haproxy_cfg).find("shop.example.org"),
            std::string::npos);
  EXPECT_EQ(::kill(peer_->MasterPid(), 0), 0);
  EXPECT_TRUE(TOTPSignIn("totpuser", key->secret));
}

// A full restore writes its certificates as every certificate file (group haproxy, 0640), and
// so does the rollback of one that failed: an HAProxy that runs as another user of the group
// haproxy serves the bundle put back, then the restored one.
TEST_F(BackupRestore, RestoredCertificatesAreServedByHAProxyRunningAsAnotherUser) {
  if (!::getgrnam("haproxy")) GTEST_SKIP() << "no group haproxy";
  const std::string site = CertDir() + "/site.pem";
  ASSERT_TRUE(pki::PutBackBundle(site, Bundle("old.test")));  // as the certificate pages write
  const std::string good_db = DBCopy();
  const std::string zip = Zip({{"zerv.db", good_db}, {"certs/site.pem", Bundle("new.test")}});

  // The database step fails after the certificate was placed: the previous one comes back.
  store::SetRestoreDrainTimeout(200ms);
  Reply r;
  {
    auto held = db->Begin(false);  // a connection in use: the store cannot swap in time
    ASSERT_TRUE(held);
    r = Restore("/api/restore/full", "x.zip", zip);
  }
  store::SetRestoreDrainTimeout(10s);
  EXPECT_EQ(Location(r).rfind("Datenbank-Restore fehlgeschlagen, nichts übernommen: ", 0), 0u)
      << Location(r);
  EXPECT_EQ(ServedAsAnotherUser(site), "old.test");

  r = Restore("/api/restore/full", "x.zip", zip);
  ASSERT_EQ(r.Header("Location").rfind("/update?success=", 0), 0u) << Location(r);
  EXPECT_EQ(ServedAsAnotherUser(site), "new.test");
  struct stat st {};
  ASSERT_EQ(::stat(site.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, ::getgrnam("haproxy")->gr_gid);
}

TEST_F(BackupRestore, DatabaseDownloadAndPlainRestore) {
  Reply r = PostAdmin("/api/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(std::regex_match(
      r.Header("Content-Disposition"),
      std::regex(R"(attachment; filename="dodi-ve-backup-\d{4}-\d\d-\d\d_\d{6}\.db")")));
  std::string copy = tmp.str() + "/down.db";
  testutil::WriteFile(copy, r.body);
  auto check = exec::Run(
      {"sqlite3", copy, "PRAGMA integrity_check; SELECT username FROM users ORDER BY username;"});
  ASSERT_TRUE(check && check->Ok());
  EXPECT_EQ(check->out, "ok\nadmin\nviewer\n");
  EXPECT_EQ(LastAudit(),
            "Sicherung heruntergeladen: nur Datenbank (ohne Schlüssel und Zertifikate)");

  addHost("later");
  Reply back = Restore("/api/restore", "down.db", r.body);
  ASSERT_EQ(back.status, 303);
  EXPECT_EQ(Location(back), "Datenbank wiederhergestellt — kein Neustart erforderlich.");
  EXPECT_TRUE(store::ListProxyHosts(*db)->empty());
  // The download's own row came after its snapshot: it stays, and the restore's row says what.
  EXPECT_EQ(LastAudit(),
            "Datenbank wiederhergestellt aus \"down.db\" (nur Datenbank); 1 Eintrag des "
            "Audit-Logs seit der Sicherung behalten");
  EXPECT_FALSE(fs::exists(db->Path + ".restore.tmp"));
  EXPECT_EQ(PostAdmin("/api/backup").status, 200);
  // The upload's file cannot be made: the answer names that stage.
  fs::create_directories(db->Path + ".restore.tmp/held");
  Reply held = Restore("/api/restore", "down.db", r.body);
  EXPECT_EQ(Location(held), "Temp-Datei: existiert bereits");
  fs::remove_all(db->Path + ".restore.tmp");

  // Viewers download and restore nothing.
  EXPECT_EQ(apitest::Post(web_.base + "/api/backup", "",
                          {web_.viewer.cookie, "X-CSRF-Token: " + web_.viewer.csrf})
                .status,
            403);
}

// The audit trail is the appliance's history, not its configuration: restoring an older full
// backup brings the host back, and the audit page still lists what happened since the backup
// (the download that handed out its secrets, the host's deletion), newest first under the
// restore's own row, which names the uploaded file and what it put back.
TEST_F(BackupRestore, TheAuditPageKeepsWhatHappenedSinceTheRestoredBackup) {
  const int64_t id = addHost("shop").ID;
  ASSERT_TRUE(web_.srv->syncHAProxy());
  Reply zip = PostAdmin("/api/backup/full");
  ASSERT_EQ(zip.status, 200) << zip.body;
  Reply del = PostAdmin("/proxies/" + std::to_string(id) + "/delete");
  ASSERT_EQ(del.status, 303) << del.body;
  ASSERT_TRUE(store::ListProxyHosts(*db)->empty());

  Reply r = Restore("/api/restore/full", "gestern.zip", zip.body);
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location").rfind("/update?success=", 0), 0u) << Location(r);
  EXPECT_EQ(store::ListProxyHosts(*db)->size(), 1u);

  Reply page = apitest::Get(web_.base + "/audit", {web_.admin.cookie});
  ASSERT_EQ(page.status, 200);
  const std::string& body = page.body;
  std::vector<std::string> newest_first = {
      "Vollständige Sicherung wiederhergestellt aus &quot;gestern.zip&quot;: Datenbank, Schlüssel "
      "der gespeicherten Geheimnisse, 0 Zertifikate; 2 Einträge des Audit-Logs seit der "
      "Sicherung behalten",
      "Proxy-Host &quot;shop&quot; (#" + std::to_string(id) + ") gelöscht",
      "Vollständige Sicherung heruntergeladen: Datenbank, Schlüssel der gespeicherten "
      "Geheimnisse, 0 Zertifikate",
  };
  size_t at = 0;
  for (const auto& row : newest_first) {
    size_t found = body.find(row, at);
    ASSERT_NE(found, std::string::npos) << row;
    at = found + row.size();
  }
}

// Restores racing a reload made elsewhere (kill -USR2 to the master) at moments from the
// request's start on: a restore that answers success has HAProxy serve what it restored. The
// two backups differ in the port of one host; each restore's port answers right after it.
TEST_F(BackupRestore, ARestoreRacingAnOutsideReloadIsServedWhenItAnswers) {
  for (int i = 0; i < 300; ++i) addHost("h" + std::to_string(i));
  store::ProxyHost racer = addHost("racer");
  racer.ListenAddress = "127.0.0.1";
  std::string backups[2];
  for (int i = 0; i < 2; ++i) {
    racer.ListenPort = 8097 + i;
    ASSERT_TRUE(store::UpdateProxyHost(*db, racer));
    backups[i] = DBCopy();
  }
  ASSERT_TRUE(web_.srv->syncHAProxy());
  const pid_t master = peer_->MasterPid();
  std::string table;
  int misses = 0, n = 0;
  for (int ms : {0, 100, 200, 300, 400, 600, 800}) {
    int missed = 0;
    for (int t = 0; t < 3; ++t, ++n) {
      const int which = n % 2;
      std::jthread outside([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ::kill(master, SIGUSR2);
      });
      Reply r = which == 0
                    ? Restore("/api/restore", "b.db", backups[which])
                    : Restore("/api/restore/full", "b.zip", Zip({{"zerv.db", backups[which]}}));
      outside.join();
      ASSERT_EQ(r.Header("Location").rfind("/update?success=", 0), 0u) << Location(r);
      if (testutil::HttpStatus(8097 + which) != 503) ++missed;
    }
    misses += missed;
    table += fmt::format("  {:>3} ms: {} of 3 missed\n", ms, missed);
  }
  EXPECT_EQ(misses, 0) << table;
}

// Pages loaded while restores swap the database in wait for the swap: each answers in full,
// none with an error page (before, a load in the swap met the closed database and showed its
// English text). Both roads, several times, beside four readers.
TEST_F(BackupRestore, PageLoadsDuringARestoreWaitForTheSwap) {
  for (const char* name : {"one", "two", "three"}) addHost(name);
  ASSERT_TRUE(web_.srv->syncHAProxy());
  const std::string backup = DBCopy();
  std::atomic<bool> stop{false};
  std::atomic<int> loads{0};
  std::mutex mu;
  std::vector<std::string> bad;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        Reply r = apitest::Get(web_.base + "/proxies", {web_.admin.cookie});
        ++loads;
        if (r.status != 200 || r.body.find("three.example.org") == std::string::npos) {
          std::lock_guard l(mu);
          bad.push_back(std::to_string(r.status) + ": " + r.body.substr(0, 200));
        }
      }
    });
  }
  for (int i = 0; i < 6; ++i) {
    Reply r = i % 2 == 0 ? Restore("/api/restore", "b.db", backup)
                         : Restore("/api/restore/full", "b.zip", Zip({{"zerv.db", backup}}));
    EXPECT_EQ(r.Header("Location").rfind("/update?success=", 0), 0u) << i << ": " << Location(r);
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(loads.load(), 0);
  EXPECT_TRUE(bad.empty()) << bad.size() << " of " << loads.load()
                           << " loads, first: " << (bad.empty() ? "" : bad.front());
}

// A database of another appliance holds values sealed with that appliance's key: the plain
// restore refuses it with the reason and changes nothing; with the full backup's key it would
// go in (the store's own tests show that road).
TEST_F(BackupRestore, PlainRestoreOfAnotherAppliancesDatabaseIsRefused) {
  std::array<uint8_t, secret::kKeySize> theirs{};
  theirs.fill(7);
  auto live_box = db->SecretBox();
  db->SetSecret(secret::Box::FromKey(theirs));
  store::User u;
  u.Username = "elsewhere";
  u.Email = "e@localhost";
  u.PasswordHash = "h";
  u.Role = "admin";
  ASSERT_TRUE(store::CreateUser(*db, u));
  ASSERT_TRUE(store::UpdateUserTOTP(*db, u.ID, "JBSWY3DPEHPK3PXP", true));
  std::string foreign = DBCopy();
  ASSERT_TRUE(store::DeleteUser(*db, u.ID));
  db->SetSecret(live_box);
  addHost("stays");

  Reply r = Restore("/api/restore", "other.db", foreign);
  ASSERT_EQ(r.status, 303);
  EXPECT_EQ(r.Header("Location").rfind("/update?error=", 0), 0u) << r.Header("Location");
  EXPECT_EQ(Location(r),
            "Restore fehlgeschlagen: backup-datei ungültig: verschlüsselte werte "
            "(users.totp_secret) lassen sich mit dem schlüssel dieses geräts nicht öffnen — das "
            "backup stammt von einem anderen gerät; bitte das Full-Backup mit seinem secret.key "
            "wiederherstellen");
  EXPECT_EQ(store::ListProxyHosts(*db)->size(), 1u);
  auto gone = store::GetUserByUsername(*db, "elsewhere");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(fs::exists(db->Path + ".restore.tmp"));
}

// Rows the forms would never have stored, in an otherwise sound database: both restore roads
// refuse it with the row named, the live rows stay and HAProxy keeps its configuration. A
// certificate the full backup brings along with such a database is taken back. A host is held
// to the form's whole rule (its combinations too) and to the other active hosts, its columns to
// what the form writes, the ban and tuning settings to their pages' bounds.
TEST_F(BackupRestore, CraftedRowsAreRefusedWithTheRowNamed) {
  addHost("stays");
  const std::string cfg = testutil::ReadFile(paths::Get().haproxy_cfg);
  const std::string stays =
      "backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"stays\" (ID 1): ";
  // A second host beside "stays", with its server (statements run after the case's own).
  const std::string second_server =
      "INSERT INTO proxy_backends (proxy_host_id, name, address, port) VALUES (2, 's1', "
      "'127.0.0.1', 8001)";
  struct Case {
    std::string what;
    std::string sql;
    std::string error;
    std::vector<std::string> more = {};
  } cases[] = {
      {"TLS switched on as 2", "UPDATE proxy_hosts SET tls_termination = 2",
       stays + "Spalte tls_termination hat den Wert 2 (erlaubt: 0 oder 1)"},
      {"TLS switched on as -1", "UPDATE proxy_hosts SET tls_termination = -1",
       stays + "Spalte tls_termination hat den Wert -1 (erlaubt: 0 oder 1)"},
      {"active as 2 (listed as active, never deployed)", "UPDATE proxy_hosts SET is_active = 2",
       stays + "Spalte is_active hat den Wert 2 (erlaubt: 0 oder 1)"},
      {"listen port stored as text", "UPDATE proxy_hosts SET listen_port = '8443x'",
       stays + "Spalte listen_port hat den Wert '8443x' (erwartet: eine ganze Zahl)"},
      {"server flag as 5", "UPDATE proxy_backends SET use_ssl = 5",
       "backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"stays\" (ID 1), "
       "Backend-Server \"s1\": Spalte use_ssl hat den Wert 5 (erlaubt: 0 oder 1)"},
      {"certificate outside the folder with TLS on",
       "UPDATE proxy_hosts SET tls_termination = 1, hostnames = '[]', certificate_path = "
       "'/etc/shadow'",
       stays + "Zertifikat \"/etc/shadow\" ist keine Zertifikatsdatei im Zertifikatsordner"},
      {"TLS without host name or certificate",
       "UPDATE proxy_hosts SET tls_termination = 1, hostnames = '[]'",
       stays + "TLS-Terminierung aktiviert, aber weder Hostname noch Zertifikat angegeben"},
      {"redirect to HTTPS without TLS", "UPDATE proxy_hosts SET force_https = 1",
       stays + "„HTTP erzwingen“ leitet auf HTTPS um"},
      {"immutable assets without the cache", "UPDATE proxy_hosts SET cache_immutable = 1",
       stays + "„Immutable-Assets\" benötigt den aktiven Asset-Cache"},
      {"host without servers", "DELETE FROM proxy_backends",
       stays + "Mindestens ein Backend-Server ist erforderlich"},
      {"two active hosts of one internal name",
       "INSERT INTO proxy_hosts (name, hostnames, listen_port) VALUES ('STAYS', "
       "'[\"other.example.org\"]', 443)",
       "backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"STAYS\" (ID 2): „stays“ trägt "
       "bereits denselben internen Namen (stays)",
       {second_server}},
      {"a TCP host on the port of an HTTP host",
       "INSERT INTO proxy_hosts (name, hostnames, mode, listen_port) VALUES ('tunnel', '[]', "
       "'tcp', 443)",
       stays + "Port-Konflikt: Es gibt bereits einen aktiven TCP-Proxy auf *:443.",
       {second_server}},
      {"ban threshold the page refuses",
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('ban_threshold', '0')",
       "backup-datei ungültig: Zeile in settings: Fail2ban-Einstellung ban_threshold: \"0\" "
       "liegt nicht zwischen 1 und 100000"},
      {"ban ratio that is no number",
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('ban_min_ratio', 'viel')",
       "backup-datei ungültig: Zeile in settings: Fail2ban-Einstellung ban_min_ratio: "
       "\"viel\" liegt nicht zwischen 0 und 100"},
      {"ban switch that is neither on nor off",
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('ban_enabled', 'ja')",
       "backup-datei ungültig: Zeile in settings: Fail2ban-Einstellung ban_enabled: \"ja\" ist "
       "weder true noch false"},
      {"tuning value that is no number",
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('perf_maxconn', 'viele')",
       "backup-datei ungültig: Zeile in settings: Performance-Einstellung maxconn: \"viele\" ist "
       "keine ganze Zahl ab 0"},
      {"negative tuning value",
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('perf_timeout_connect', '-1')",
       "backup-datei ungültig: Zeile in settings: Performance-Einstellung timeout_connect: "
       "\"-1\" ist keine ganze Zahl ab 0"},
      {"compression in capitals",
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('perf_compression', 'ON')",
       "backup-datei ungültig: Zeile in settings: Performance-Einstellung compression: \"ON\" "
       "ist kein gespeicherter Wert der Seite"},
      {"host name with a line break",
       "INSERT INTO proxy_hosts (name, hostnames, listen_port) VALUES ('evil', "
       "'[\"evil.test\\n    stats socket 127.0.0.1:9999 level admin\\n    http-request return "
       "status 200\"]', 8443)",
       "backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"evil\" (ID 2): Ungültiger "
       "Hostname \"evil.test\\n    stats socket 127.0.0.1:9999 level admin\\n    http-request "
       "return status 200\""},
      {"server address with a line break",
       "INSERT INTO proxy_backends (proxy_host_id, name, address, port) VALUES (1, 'b2', "
       "'127.0.0.1:1 check\n    stats socket 127.0.0.1:9999 level admin\n#', 80)",
       "backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"stays\" (ID 1): Ungültige "
       "Backend-Adresse"},
      {"certificate file that is no bundle",
       "INSERT INTO certificates (domain, type, path) VALUES ('victim.test', 'custom', "
       "'/var/lib/haproxy/victim.txt')",
       "backup-datei ungültig: Zeile in certificates: Zertifikat \"victim.test\" (ID 1): "
       "Zertifikatsdatei \"victim.txt\" ist als Name im Zertifikatsordner nicht erlaubt"},
      {"certificate name leaving the folder (renewed without a path)",
       "INSERT INTO certificates (domain, type, status, path) VALUES "
       "('../../../var/lib/dodi-ve/tls/victim', 'self-signed', 'active', '')",
       "backup-datei ungültig: Zeile in certificates: Zertifikat "
       "\"../../../var/lib/dodi-ve/tls/victim\" (ID 1): Zertifikatsdatei "
       "\"../../../var/lib/dodi-ve/tls/victim.pem\" ist als Name im Zertifikatsordner nicht "
       "erlaubt"},
      {"certificate name with a line break",
       "INSERT INTO certificates (domain, type, path) VALUES ('a.test' || char(10) || 'b', "
       "'custom', '')",
       "backup-datei ungültig: Zeile in certificates: Zertifikat \"a.test\\nb\" (ID 1): "
       "Zertifikatsdatei \"a.test\\nb.pem\" ist als Name"},
      {"hidden certificate file",
       "INSERT INTO certificates (domain, type, path) VALUES ('.hidden', 'custom', '')",
       "backup-datei ungültig: Zeile in certificates: Zertifikat \".hidden\" (ID 1): "
       "Zertifikatsdatei \".hidden.pem\" ist als Name"},
      {"upload limit whose bytes overflow",
       "UPDATE proxy_hosts SET max_upload_mb = 9223372036854775807",
       "backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"stays\" (ID 1): Max. Upload "
       "muss zwischen 0 und 1048576 MB liegen"},
      {"HSTS days whose seconds overflow", "UPDATE proxy_hosts SET hsts_days = 9223372036854775807",
       "backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"stays\" (ID 1): Ungültige "
       "HSTS-Dauer 9223372036854775807 Tage"},
      {"HSTS days the form never offers", "UPDATE proxy_hosts SET hsts_days = 90",
       "backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"stays\" (ID 1): Ungültige "
       "HSTS-Dauer 90 Tage"},
      {"server time-out HAProxy refuses",
       "UPDATE proxy_hosts SET server_timeout_seconds = 9223372036854775807",
       "backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"stays\" (ID 1): Ungültiger "
       "Server-Timeout 9223372036854775807 s (0–86400"},
      {"negative queue time-out", "UPDATE proxy_hosts SET queue_timeout_seconds = -1",
       "backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"stays\" (ID 1): Ungültiger "
       "Queue-Timeout -1 s"},
      {"host on port 80 beside the redirect", "UPDATE proxy_hosts SET listen_port = 80",
       "backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"stays\" (ID 1): Port 80 ist "
       "reserviert"},
      {"host on the challenge server's port", "UPDATE proxy_hosts SET listen_port = 8888",
       "backup-datei ungültig: Zeile in proxy_hosts: Proxy-Host \"stays\" (ID 1): Port 8888 "
       "ist reserviert (ACME-Challenge-Server dieses Systems)"},
      {"tuning time-out HAProxy refuses",
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('perf_timeout_client', "
       "'2147483647')",
       "backup-datei ungültig: Zeile in settings: Performance-Einstellung timeout_client: "
       "2147483647 liegt außerhalb von 1–86400"},
      {"ban of two addresses", "INSERT INTO banned_ips (ip) VALUES ('203.0.113.9 10.0.0.0/8')",
       "backup-datei ungültig: Zeile in banned_ips: \"203.0.113.9 10.0.0.0/8\" ist keine "
       "einzelne IP-Adresse"},
      {"ban of a network", "INSERT INTO banned_ips (ip) VALUES ('10.0.0.0/8')",
       "backup-datei ungültig: Zeile in banned_ips: \"10.0.0.0/8\" ist keine einzelne "
       "IP-Adresse"},
      {"ban of 200 KB (named by its beginning)",
       "INSERT INTO banned_ips (ip) VALUES (replace(hex(zeroblob(102400)), '0', '1'))",
       "backup-datei ungültig: Zeile in banned_ips: \"" + std::string(64, '1') +
           "\"… ist keine einzelne IP-Adresse"},
      {"administration network that is none",
       "INSERT OR REPLACE INTO settings (key, value) VALUES ('admin_allowed_cidrs', "
       "'10.0.0.0/8 if TRUE')",
       "backup-datei ungültig: Zeile in settings: Verwaltungs-Domain: Ungültige IP/CIDR: "},
      {"allowlist entry with a line break",
       "INSERT INTO ban_allowlist (cidr) VALUES ('192.0.2.1' || char(10) || '0.0.0.0/0')",
       "backup-datei ungültig: Zeile in ban_allowlist: \"192.0.2.1\\n0.0.0.0/0\" ist keine "
       "IP-Adresse und kein Netz (CIDR)"},
      {"allowlist entry that lifts every ban",
       "INSERT INTO ban_allowlist (cidr) VALUES ('0.0.0.0/0')",
       "backup-datei ungültig: Zeile in ban_allowlist: \"0.0.0.0/0\": 0.0.0.0/0 bzw. ::/0 ist "
       "nicht erlaubt"},
      {"audit counter at the top",
       "UPDATE sqlite_sequence SET seq = 9223372036854775807 WHERE name = 'activity_log'",
       "backup-datei ungültig: der zähler der tabelle activity_log steht auf "
       "9223372036854775807"},
      // Held as the form's apply holds a save: its rule for the operator's own lines, HAProxy's
      // check of the configuration, and the bind check.
      {"custom line the form refuses",
       "UPDATE proxy_hosts SET custom_config = 'http-request lua.x'",
       stays + "Eigene Konfiguration (Zeile 1): \"lua.x\" ist nicht erlaubt"},
      {"custom line HAProxy does not know",
       "UPDATE proxy_hosts SET custom_config = 'option probe-bogus'",
       "backup-datei ungültig: die Konfiguration aus dem Backup: HAProxy lehnt sie ab. Meldung "
       "von HAProxy: "},
      {"listen port another program holds",
       "UPDATE proxy_hosts SET listen_address = '127.0.0.1', listen_port = 8099",
       "backup-datei ungültig: die Konfiguration aus dem Backup: HAProxy könnte sie nicht in "
       "Betrieb nehmen: die Listen-Adresse 127.0.0.1:8099 ist von einem anderen Programm "
       "belegt"},
  };
  testutil::PortBlocker held(8099);
  ASSERT_TRUE(held.ok());
  for (const auto& c : cases) {
    std::string crafted = tmp.str() + "/crafted.db";
    testutil::WriteFile(crafted, DBCopy());
    {
      auto up = store::DB::Open(crafted);
      ASSERT_TRUE(up) << up.error().message;
      (*up)->SetSecret(db->SecretBox());
      ASSERT_TRUE((*up)->Exec("INSERT INTO activity_log (action) VALUES ('x')"));
      auto st = (*up)->Exec(c.sql);
      ASSERT_TRUE(st) << c.what << ": " << st.error().message;
      for (const auto& sql : c.more) {
        st = (*up)->Exec(sql);
        ASSERT_TRUE(st) << c.what << ": " << st.error().message;
      }
      (*up)->Close();
    }
    const std::string data = testutil::ReadFile(crafted);
    Reply plain = Restore("/api/restore", "crafted.db", data);
    EXPECT_EQ(Location(plain).rfind("Restore fehlgeschlagen: " + c.error, 0), 0u)
        << c.what << ": " << Location(plain);
    const std::string bundle = Bundle("brought.test");
    Reply full = Restore("/api/restore/full", "x.zip",
                         Zip({{"zerv.db", data}, {"certs/brought.test.pem", bundle}}));
    EXPECT_EQ(
        Location(full).rfind("Datenbank-Restore fehlgeschlagen, nichts übernommen: " + c.error, 0),
        0u)
        << c.what << ": " << Location(full);
    EXPECT_FALSE(fs::exists(CertDir() + "/brought.test.pem")) << c.what;
    auto hosts = store::ListProxyHosts(*db);
    ASSERT_TRUE(hosts);
    ASSERT_EQ(hosts->size(), 1u) << c.what;
    EXPECT_EQ(hosts->front().Name, "stays");
    EXPECT_EQ(testutil::ReadFile(paths::Get().haproxy_cfg), cfg) << c.what;
  }
  // The page lists the host that stayed.
  EXPECT_NE(GetPage("/proxies").body.find("stays.example.org"), std::string::npos);
  // The audit log still takes rows.
  EXPECT_TRUE(db->Exec("INSERT INTO activity_log (action) VALUES ('after')"));
  // A later save goes through, and HAProxy serves it.
  Reply created = PostForm("/proxies",
                           "name=later&hostnames=later.test&mode=http&is_active=on&listen_address="
                           "127.0.0.1&listen_port=8088&health_check_type=tcp&backend_name%5B%5D="
                           "app&backend_address%5B%5D=127.0.0.1&backend_port%5B%5D=9000");
  EXPECT_EQ(created.Header("Location"), "/proxies?success=created") << Location(created);
  EXPECT_EQ(testutil::HttpStatus(8088), 503);
}

// The directory sync adopts only names the certificate folder's rule takes and names every file
// it leaves out, with why: a blank in the name, a name too long for the names made from it, a
// name that differs from an adopted one only in letter case. The appliance's own backup after
// such a sync restores, full and plain, the longest name the folder takes included (its copy
// kept while the restore runs fits beside it); a backup from an appliance with another
// certificate folder is adopted here under the file's name, the host's reference with it.
TEST_F(BackupRestore, TheOwnBackupAfterASyncOfAFileWithABlankRestores) {
  const std::string good = Bundle("good.example"), upper = Bundle("upper.example");
  const std::string longest = std::string(196, 'm') + ".pem",
                    too_long = std::string(251, 'l') + ".pem";
  const std::string longest_pem = Bundle("longest.example");
  testutil::WriteFile(CertDir() + "/good.example.pem", good);
  testutil::WriteFile(CertDir() + "/my cert.pem", Bundle("mine.example"));
  testutil::WriteFile(CertDir() + "/" + too_long, Bundle("long.example"));
  testutil::WriteFile(CertDir() + "/" + longest, longest_pem);
  testutil::WriteFile(CertDir() + "/upper.pem", upper);
  testutil::WriteFile(CertDir() + "/Upper.pem", Bundle("Upper.example"));
  Reply sync = PostAdmin("/certificates/sync");
  ASSERT_EQ(sync.status, 303);
  const std::string said = Location(sync);
  EXPECT_EQ(said.rfind("Synchronisiert — nicht übernommen: ", 0), 0u) << said;
  for (const std::string& named :
       {std::string("\"my cert.pem\" (als Name im Zertifikatsordner erlaubt sind Buchstaben, "
                    "Ziffern und . _ - * @ +"),
        "\"" + std::string(64, 'l') +
            "\"… (Name mit 255 Zeichen zu lang, erlaubt sind höchstens 200)",
        std::string("\"Upper.pem\" (gleicher Name wie \"upper.pem\" bis auf Groß- und "
                    "Kleinschreibung — übernommen ist \"upper.pem\")")})
    EXPECT_NE(said.find(named), std::string::npos) << named << " in " << said;
  auto certs = store::ListCertificates(*db);
  ASSERT_TRUE(certs);
  std::set<std::string> records;
  for (const auto& c : *certs) records.insert(c.Path);
  EXPECT_EQ(records, (std::set<std::string>{CertDir() + "/good.example.pem",
                                            CertDir() + "/" + longest, CertDir() + "/upper.pem"}));

  Reply zip = PostAdmin("/api/backup/full");
  ASSERT_EQ(zip.status, 200) << zip.body;
  // The longest name is in place with other content: the restore keeps a copy of it first.
  testutil::WriteFile(CertDir() + "/" + longest, good);
  Reply full = Restore("/api/restore/full", "full.zip", zip.body);
  EXPECT_EQ(full.Header("Location").rfind("/update?success=", 0), 0u) << Location(full);
  EXPECT_EQ(testutil::ReadFile(CertDir() + "/good.example.pem"), good);
  EXPECT_EQ(testutil::ReadFile(CertDir() + "/" + longest), longest_pem);
  EXPECT_EQ(testutil::ReadFile(CertDir() + "/upper.pem"), upper);
  Reply plain = Restore("/api/restore", "zerv.db", DBCopy());
  EXPECT_EQ(Location(plain), "Datenbank wiederhergestellt — kein Neustart erforderlich.");
  // A name too long for the folder, from elsewhere, is named in the answer.
  full = Restore("/api/restore/full", "x.zip",
                 Zip({{"zerv.db", DBCopy()}, {"certs/" + too_long, good}}));
  EXPECT_EQ(Location(full).rfind("Full-Backup nur teilweise wiederhergestellt — übernommen: "
                                 "Datenbank + 0 Zertifikat(e). Nicht übernommen (unbrauchbar, die "
                                 "bisherige Datei bleibt): Zertifikatsdatei \"" +
                                     std::string(32, 'l') +
                                     "\"… ist als Name im "
                                     "Zertifikatsordner zu lang (255 "
                                     "Zeichen",
                                 0),
            0u)
      << Location(full);

  // Made where the certificates lay in another folder.
  store::ProxyHost h = addHost("served");
  std::string moved = tmp.str() + "/moved.db";
  testutil::WriteFile(moved, DBCopy());
  {
    auto up = store::DB::Open(moved);
    ASSERT_TRUE(up) << up.error().message;
    ASSERT_TRUE((*up)->Exec(
        "UPDATE certificates SET path = '/srv/elsewhere/certs/good.example.pem' WHERE domain = "
        "'good.example'"));
    ASSERT_TRUE((*up)->Exec(
        "UPDATE proxy_hosts SET certificate_path = '/srv/elsewhere/certs/good.example.pem'"));
    (*up)->Close();
  }
  Reply adopted = Restore("/api/restore", "moved.db", testutil::ReadFile(moved));
  EXPECT_EQ(Location(adopted), "Datenbank wiederhergestellt — kein Neustart erforderlich.");
  auto record = store::GetCertificateByDomain(*db, "good.example");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->Path, CertDir() + "/good.example.pem");
  auto served = store::GetProxyHost(*db, h.ID);
  ASSERT_TRUE(served && *served);
  EXPECT_EQ((*served)->CertificatePath, CertDir() + "/good.example.pem");
  Reply download = PostAdmin("/certificates/" + std::to_string((*record)->ID) + "/download",
                             "format=pem", {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(download.status, 200) << download.body;
  EXPECT_EQ(download.body, good);
}

TEST_F(BackupRestore, RefusalsChangeNothing) {
  testutil::WriteFile(CertDir() + "/keep.pem", "KEEP\n");
  std::string good_db = DBCopy();
  std::string newer = tmp.str() + "/newer.db";
  testutil::WriteFile(newer, good_db);
  ASSERT_TRUE(exec::Run({"sqlite3", newer,
                         "INSERT INTO schema_migrations (version, name) VALUES (99999, 'future')"})
                  ->Ok());
  // A key of the largest size allowed whose data is damaged in the archive: the read fails for
  // that reason, not for its size.
  std::string noise(4095, '\0');
  std::mt19937 rng(7);
  for (auto& ch : noise) ch = static_cast<char>(rng());
  std::string damaged = Zip({{"zerv.db", good_db}, {"secret.key", noise}});
  size_t at = damaged.find(noise);
  ASSERT_NE(at, std::string::npos);
  damaged[at + 2000] = static_cast<char>(damaged[at + 2000] ^ 0x5a);
  struct Case {
    std::string what;
    std::string zip;
    std::string error;
  } cases[] = {
      {"damaged key at its largest size", damaged, "secret.key entpacken: read entry secret.key: "},
      {"no database", Zip({{"certs/keep.pem", "NEW\n"}, {"backup/zerv.db", good_db}}),
       "Kein zerv.db in der ZIP-Datei — ist das ein gültiges DODI-VE Full-Backup (erstellt mit "
       "'Full-Backup herunterladen')?"},
      {"newer schema", Zip({{"zerv.db", testutil::ReadFile(newer)}, {"certs/keep.pem", "NEW\n"}}),
       "Datenbank im Backup ist nicht brauchbar: "},
      {"ca without key",
       Zip({{"zerv.db", good_db}, {"device-ca/ca.pem", "x"}, {"certs/keep.pem", "NEW\n"}}),
       "Geräte-CA im Backup: ca.key fehlt oder ist unlesbar"},
      {"bad key", Zip({{"zerv.db", good_db}, {"secret.key", "kein Schlüssel"}}),
       "secret.key im Backup ist unbrauchbar: "},
      {"key at its cap", Zip({{"zerv.db", good_db}, {"secret.key", std::string(4096, 'A')}}),
       "secret.key entpacken: secret.key ist größer als das erlaubte Maximum (4096 Bytes)"},
      {"not a zip", "das ist kein Archiv", "Keine gültige ZIP-Datei: "},
  };
  for (const auto& c : cases) {
    Reply r = Restore("/api/restore/full", "x.zip", c.zip);
    EXPECT_EQ(r.status, 303) << c.what;
    EXPECT_EQ(Location(r).rfind(c.error, 0), 0u) << c.what << ": " << Location(r);
    EXPECT_EQ(testutil::ReadFile(CertDir() + "/keep.pem"), "KEEP\n") << c.what;
  }

  // Names that climb out (with either slash) land inside the certificate folder under their
  // base names.
  const std::string x = Bundle("x.test"), evil = Bundle("evil.test");
  Reply r = Restore("/api/restore/full", "x.zip",
                    Zip({{"zerv.db", good_db},
                         {"certs/../../x.pem", x},
                         {"certs/..\\..\\evil.pem", evil},
                         {"certs/readme.txt", "t"}}));
  EXPECT_EQ(Location(r),
            "Full-Backup wiederhergestellt — Datenbank + 2 Zertifikat(e) importiert. Kein Neustart "
            "erforderlich.");
  EXPECT_EQ(testutil::ReadFile(CertDir() + "/x.pem"), x);
  EXPECT_EQ(testutil::ReadFile(CertDir() + "/evil.pem"), evil);
  EXPECT_FALSE(fs::exists(tmp.str() + "/x.pem"));
  EXPECT_FALSE(fs::exists(fs::path(CertDir()).parent_path() / "x.pem"));
  EXPECT_FALSE(fs::exists(CertDir() + "/readme.txt"));
  for (const auto& e : fs::directory_iterator(CertDir()))
    EXPECT_EQ(e.path().filename().string().find('\\'), std::string::npos) << e.path();

  // A bundle HAProxy could not load is not restored (the file in place stays); the answer is a
  // failure that names what was restored and what was not.
  const std::string fresh = Bundle("fresh.test");
  std::string broken = fresh;
  broken.insert(broken.find('\n') + 1, "!!!!\n");
  r = Restore("/api/restore/full", "x.zip",
              Zip({{"zerv.db", good_db}, {"certs/keep.pem", broken}, {"certs/fresh.pem", fresh}}));
  EXPECT_EQ(r.Header("Location").rfind("/update?error=", 0), 0u) << r.Header("Location");
  EXPECT_EQ(Location(r).rfind("Full-Backup nur teilweise wiederhergestellt — übernommen: "
                              "Datenbank + 1 Zertifikat(e). Nicht übernommen (unbrauchbar, die "
                              "bisherige Datei bleibt): keep.pem (PEM-Block 1 ist beschädigt",
                              0),
            0u)
      << Location(r);
  EXPECT_EQ(testutil::ReadFile(CertDir() + "/keep.pem"), "KEEP\n");
  EXPECT_EQ(testutil::ReadFile(CertDir() + "/fresh.pem"), fresh);
  fs::remove(CertDir() + "/fresh.pem");

  // The database step fails after the certificates were placed: the old ones come back.
  store::SetRestoreDrainTimeout(200ms);
  {
    auto held = db->Begin(false);  // a connection in use: the store cannot swap in time
    ASSERT_TRUE(held);
    r = Restore("/api/restore/full", "x.zip",
                Zip({{"zerv.db", good_db}, {"certs/keep.pem", x}, {"certs/fresh.pem", fresh}}));
  }
  EXPECT_EQ(Location(r).rfind("Datenbank-Restore fehlgeschlagen, nichts übernommen: ", 0), 0u)
      << Location(r);
  EXPECT_EQ(testutil::ReadFile(CertDir() + "/keep.pem"), "KEEP\n");
  EXPECT_FALSE(fs::exists(CertDir() + "/fresh.pem"));
}

// A backup whose configuration HAProxy could not take is refused before anything is swapped:
// its TLS host's only certificate is a bundle HAProxy refuses (an RSA key of 1024 bits), so the
// configuration rendered from it has a TLS listener without a certificate. Both roads answer
// why, the live database, the certificate folder and HAProxy's configuration stay, and the next
// change goes through. With a certificate HAProxy loads, the same backup restores and HAProxy
// serves the restored host at once, after an outside reload and after an outside restart.
TEST_F(BackupRestore, ABackupHAProxyCouldNotRunIsRefusedBeforeTheSwap) {
  store::ProxyHost h = addHost("weak", true, {"weak.test"});
  h.TLSTermination = true;
  ASSERT_TRUE(store::UpdateProxyHost(*db, h));
  const std::string with_host = DBCopy();
  ASSERT_TRUE(store::DeleteProxyHost(*db, h.ID));
  ASSERT_TRUE(web_.srv->syncHAProxy());
  const std::string key = tmp.str() + "/weak.key", crt = tmp.str() + "/weak.crt";
  ASSERT_TRUE(exec::Run({"openssl", "req", "-x509", "-nodes", "-days", "30", "-subj",
                         "/CN=weak.test", "-newkey", "rsa:1024", "-keyout", key, "-out", crt})
                  ->Ok());
  const std::string weak = testutil::ReadFile(crt) + testutil::ReadFile(key);
  const std::string running = testutil::ReadFile(paths::Get().haproxy_cfg);
  const std::string no_certificate =
      "backup-datei ungültig: die Konfiguration aus dem Backup: TLS-Terminierung auf *:443 ist "
      "aktiv, aber für keinen Host wurde ein Zertifikat gefunden";

  Reply full = Restore("/api/restore/full", "x.zip",
                       Zip({{"zerv.db", with_host}, {"certs/weak.test.pem", weak}}));
  EXPECT_EQ(Location(full).rfind("Datenbank-Restore fehlgeschlagen, nichts übernommen: Nicht "
                                 "verwendbar im Backup: weak.test.pem (von HAProxy abgelehnt, "
                                 "Gründe im Log) — " +
                                     no_certificate,
                                 0),
            0u)
      << Location(full);
  Reply plain = Restore("/api/restore", "down.db", with_host);
  EXPECT_EQ(Location(plain).rfind("Restore fehlgeschlagen: " + no_certificate, 0), 0u)
      << Location(plain);
  EXPECT_FALSE(fs::exists(CertDir() + "/weak.test.pem"));
  EXPECT_TRUE(store::ListProxyHosts(*db)->empty());
  EXPECT_EQ(testutil::ReadFile(paths::Get().haproxy_cfg), running);
  EXPECT_EQ(::kill(peer_->MasterPid(), 0), 0);
  // The next change is not refused for a host that never came in.
  Reply created = PostForm("/proxies",
                           "name=later&hostnames=later.test&mode=http&is_active=on&listen_address="
                           "127.0.0.1&listen_port=8088&health_check_type=tcp&backend_name%5B%5D="
                           "app&backend_address%5B%5D=127.0.0.1&backend_port%5B%5D=9000");
  EXPECT_EQ(created.Header("Location"), "/proxies?success=created");
  EXPECT_NE(testutil::ReadFile(paths::Get().haproxy_cfg).find("later.test"), std::string::npos);

  // A certificate HAProxy loads: the backup restores, and what HAProxy serves for the restored
  // host is that certificate, also once HAProxy was reloaded or restarted from outside.
  const std::string sound = Bundle("weak.test");
  full = Restore("/api/restore/full", "x.zip",
                 Zip({{"zerv.db", with_host}, {"certs/weak.test.pem", sound}}));
  EXPECT_EQ(full.Header("Location").rfind("/update?success=", 0), 0u) << Location(full);
  auto served = [] {
    auto r =
        exec::Run({"openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", "weak.test"},
                  {.timeout = std::chrono::seconds(20)});
    return r ? r->Combined() : r.error().message;
  };
  const std::string leaf = sound.substr(0, sound.find("-----END CERTIFICATE-----"));
  EXPECT_NE(served().find(leaf), std::string::npos);
  EXPECT_NE(GetPage("/proxies").body.find("weak.test"), std::string::npos);
  ASSERT_NE(peer_->Reload(peer_->WorkerPid()), 0) << peer_->Log();
  EXPECT_NE(served().find(leaf), std::string::npos) << "after an outside reload";
  peer_->Stop();
  ASSERT_TRUE(peer_->Start()) << peer_->Log();
  EXPECT_NE(served().find(leaf), std::string::npos) << "after an outside restart";
}

// A host stored on a port of the interface's own listeners (saved while the service ran with
// other flags) is the operator's data: it neither stops the other hosts' changes nor a restore,
// which keeps it. HAProxy serves the other hosts and leaves the port alone.
TEST_F(BackupRestore, AHostOnTheInterfacesPortIsKeptAndBlocksNothing) {
  haproxy::SetAppListenPorts({web_.Port(), 18080, 8888});
  struct Reset {
    ~Reset() { haproxy::SetAppListenPorts({8080}); }
  } reset;
  store::ProxyHost plain;
  plain.Name = "plain";
  plain.Hostnames = {"plain.test"};
  plain.ListenAddress = "127.0.0.1";
  plain.ListenPort = 18080;
  ServeHost(plain, 9);
  ServeShop(9);
  EXPECT_EQ(StatusOnceItIs("127.0.0.1", 503), 503);
  EXPECT_EQ(testutil::ReadFile(paths::Get().haproxy_cfg).find("plain.test"), std::string::npos);
  const std::string backup = DBCopy();

  ASSERT_TRUE(store::DeleteProxyHost(*db, plain.ID));
  Reply r = Restore("/api/restore", "own.db", backup);
  EXPECT_EQ(Location(r), "Datenbank wiederhergestellt — kein Neustart erforderlich.");
  auto kept = store::GetProxyHost(*db, plain.ID);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->ListenPort, 18080);
  EXPECT_TRUE((*kept)->IsActive);
  EXPECT_EQ(StatusOnceItIs("127.0.0.1", 503), 503);
  EXPECT_EQ(testutil::HttpStatus(18080), 0) << "HAProxy left the interface's port alone";
}

// A backup whose host admits devices by certificate passes the restore's check with HAProxy
// (the device CA, the allowlist and the second certificate list it names are made for the
// check), restores, and HAProxy serves the host's certificate.
TEST_F(BackupRestore, ABackupWithADeviceCertificateGateRestores) {
  store::ProxyHost h = addHost("dev", true, {"dev.test"});
  h.TLSTermination = true;
  h.DeviceCertAccess = true;
  ASSERT_TRUE(store::UpdateProxyHost(*db, h));
  const std::string with_host = DBCopy();
  ASSERT_TRUE(store::DeleteProxyHost(*db, h.ID));
  ASSERT_TRUE(web_.srv->syncHAProxy());
  const std::string bundle = Bundle("dev.test");
  Reply full = Restore("/api/restore/full", "x.zip",
                       Zip({{"zerv.db", with_host}, {"certs/dev.test.pem", bundle}}));
  ASSERT_EQ(full.Header("Location").rfind("/update?success=", 0), 0u) << Location(full);
  EXPECT_FALSE(fs::exists(paths::Get().haproxy_cfg + ".check"));
  // The gate is in the deployed configuration.
  EXPECT_NE(testutil::ReadFile(paths::Get().haproxy_cfg).find(paths::Get().crt_list_devicecerts),
            std::string::npos);
  auto served =
      exec::Run({"openssl", "s_client", "-connect", "127.0.0.1:443", "-servername", "dev.test"},
                {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(served);
  EXPECT_NE(served->Combined().find(bundle.substr(0, bundle.find("-----END CERTIFICATE-----"))),
            std::string::npos)
      << served->Combined();
}

// A second request while a restore runs: another restore is refused at once, and a change of a
// host waits until the restored state is in place and applied, then goes into it (it is neither
// lost with the database it was written to nor deployed from it). The restore is held where it
// renders the backup against HAProxy's configuration: a pipe stands in the file's place.
TEST_F(BackupRestore, ASecondRequestDuringARestoreWaitsOrIsRefused) {
  addHost("before");
  ASSERT_TRUE(web_.srv->syncHAProxy());
  const std::string backup = DBCopy();
  const std::string cfg_path = paths::Get().haproxy_cfg;
  const std::string cfg = testutil::ReadFile(cfg_path);
  const std::string pipe = tmp.str() + "/cfg.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::rename(pipe.c_str(), cfg_path.c_str()), 0);
  Reply restored;
  std::thread restore([&] { restored = Restore("/api/restore", "b.db", backup); });
  // The pipe opens for writing once the restore opens it for reading; held open without data,
  // the restore waits in its read.
  int fd = -1;
  for (int i = 0; i < 600 && fd < 0; ++i) {
    fd = ::open(cfg_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(fd, 0) << "the restore never read the configuration";

  EXPECT_EQ(Location(Restore("/api/restore", "b.db", backup)),
            "Es läuft bereits eine Wiederherstellung.");
  std::atomic<bool> saved{false};
  Reply save;
  std::thread saver([&] {
    save = PostForm("/proxies",
                    "name=during&hostnames=during.test&mode=http&is_active=on&listen_address="
                    "127.0.0.1&listen_port=8088&health_check_type=tcp&backend_name%5B%5D=app&"
                    "backend_address%5B%5D=127.0.0.1&backend_port%5B%5D=9000");
    saved = true;
  });
  // The change cannot be answered while the restore holds the apply lock.
  for (int i = 0; i < 20 && !saved; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(saved.load()) << "a change was answered in the middle of a restore";

  // The configuration back in its place, then handed to the reader that holds the pipe.
  testutil::WriteFile(tmp.str() + "/cfg.real", cfg);
  ASSERT_EQ(::rename((tmp.str() + "/cfg.real").c_str(), cfg_path.c_str()), 0);
  ASSERT_EQ(::write(fd, cfg.data(), cfg.size()), static_cast<ssize_t>(cfg.size()));
  ::close(fd);
  restore.join();
  saver.join();
  EXPECT_EQ(Location(restored), "Datenbank wiederhergestellt — kein Neustart erforderlich.");
  EXPECT_EQ(save.Header("Location"), "/proxies?success=created");
  std::set<std::string> names;
  auto hosts = store::ListProxyHosts(*db);
  ASSERT_TRUE(hosts);
  for (const auto& h : *hosts) names.insert(h.Name);
  EXPECT_EQ(names, (std::set<std::string>{"before", "during"}));
  const std::string live = testutil::ReadFile(cfg_path);
  EXPECT_NE(live.find("before.example.org"), std::string::npos);
  EXPECT_NE(live.find("during.test"), std::string::npos);
}

TEST_F(BackupRestore, PlainRestoreOverItsCap) {
  std::string big(250u << 20, 'z');
  Reply r = Restore("/api/restore", "big.db", big);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(Location(r), "Keine Datei ausgewählt oder zu groß (max 200 MB)");
  EXPECT_FALSE(fs::exists(db->Path + ".restore.tmp"));
}

}  // namespace
}  // namespace dodive::api::testing
