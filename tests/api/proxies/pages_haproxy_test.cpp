// The proxy-host pages end to end: a signed-in administrator drives the real web object over
// HTTP, and every write reaches a real HAProxy on loopback (private network namespace), which
// serves the host to a loopback backend. A change HAProxy refuses leaves the deployed files
// as they were and the list page says why.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>

#include "acme/pebble.h"
#include "api/account/account.h"
#include "api/client.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/server.h"
#include "auth/auth.h"
#include "clock/clock.h"
#include "exec/exec.h"
#include "health/engine.h"
#include "http/listener.h"
#include "log/log.h"
#include "loopback.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/live_web.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;
using apitest::Reply;

class ProxyPagesHAProxy : public testutil::LiveWebTest {
 protected:
  static std::string HostForm(const std::string& name, const std::string& hostname, int backendPort,
                              bool active = true, const std::string& extra = "") {
    return "name=" + QueryEscape(name) + "&hostnames=" + QueryEscape(hostname) + "&mode=http" +
           (active ? "&is_active=on" : "") +
           "&listen_address=127.0.0.1&listen_port=8088&health_check_type=tcp" +
           "&backend_name%5B%5D=app&backend_address%5B%5D=127.0.0.1&backend_port%5B%5D=" +
           std::to_string(backendPort) + extra;
  }
  // The answer of HAProxy for the host once it is `want` (or the last answer after 30 s).
  std::pair<int, std::string> Served(const std::string& host, bool want200,
                                     const std::string& body = "") {
    // Asked again until the change shows, within a ceiling a busy host does not reach.
    std::pair<int, std::string> a;
    const auto end = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      a = Get(8088, host);
      bool ok = a.first == 200 && (body.empty() || a.second == body);
      if (ok == want200 || std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(100ms);
    }
    return a;
  }
  store::ActivityLog LastAuditRow() {
    auto rows = store::ListActivity(*db, 1);
    EXPECT_TRUE(rows && !rows->empty());
    return rows && !rows->empty() ? rows->front() : store::ActivityLog{};
  }
  std::vector<std::string> DeployedFiles() {
    const auto& p = paths::Get();
    return {testutil::ReadFile(p.haproxy_cfg), testutil::ReadFile(p.crt_list),
            testutil::ReadFile(p.crt_list_devicecerts)};
  }
};

// A `sleep` of this test's own, running the sleep binary by the time it is made (a pid file
// naming another program, as a pid taken over by it would), ended and reaped at the end.
class Sleeper {
 public:
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until;) {
      std::error_code ec;
      exe_ = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec).string();
      if (!ec && exe_ != self) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  const std::string& exe() const { return exe_; }
  bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  std::string exe_;
};

TEST_F(ProxyPagesHAProxy, WritesThroughThePagesReachHAProxy) {
  TinyBackend one(9101, "hello one"), two(9102, "hello two");
  ASSERT_TRUE(one.ok() && two.ok());

  // A refused form is shown again with its message; nothing is stored.
  Reply bad = PostForm("/proxies", HostForm("Shop", "shop.test", 9101, true,
                                            "&allowed_cidrs=10.0.0.0%2F8%0Akein-netz"));
  EXPECT_EQ(bad.status, 200);
  EXPECT_NE(bad.body.find("Ungültige IP/CIDR"), std::string::npos);
  EXPECT_TRUE(store::ListProxyHosts(*db)->empty());

  Reply created = PostForm("/proxies", HostForm("Shop", "shop.test", 9101));
  ASSERT_EQ(created.status, 303) << created.body;
  EXPECT_EQ(created.Header("Location"), "/proxies?success=created");
  auto a = Served("shop.test", true, "hello one");
  EXPECT_EQ(a.first, 200) << peer_->Log();
  EXPECT_EQ(a.second, "hello one");
  EXPECT_EQ(LastAuditRow().Detail, "Proxy-Host \"Shop\" angelegt (127.0.0.1:8088)");
  auto hosts = store::ListProxyHosts(*db);
  ASSERT_TRUE(hosts && hosts->size() == 1u);
  std::string id = std::to_string(hosts->front().ID);
  Reply list = GetPage("/proxies?success=created");
  EXPECT_NE(list.body.find("Proxy-Host angelegt."), std::string::npos);
  EXPECT_NE(list.body.find("shop.test"), std::string::npos);

  struct Case {
    std::string name, path, form, location;
    bool served;           // HAProxy serves shop.test afterwards
    std::string body;      // ... with this answer
    std::string detail;    // the audit text
    std::string changeOf;  // a field label in the audit row's change list
  } cases[] = {
      {"edit", "/proxies/" + id, HostForm("Shop", "shop.test", 9102, true, "&description=neu"),
       "/proxies?success=updated", true, "hello two", "Proxy-Host \"Shop\" (#" + id + ") geändert",
       "Beschreibung"},
      {"toggle off", "/proxies/" + id + "/toggle", "", "/proxies", false, "",
       "Proxy-Host \"Shop\" deaktiviert", ""},
      {"toggle on", "/proxies/" + id + "/toggle", "", "/proxies", true, "hello two",
       "Proxy-Host \"Shop\" aktiviert", ""},
      {"duplicate", "/proxies/" + id + "/duplicate", "",
       "/proxies/" + std::to_string(hosts->front().ID + 1) + "/edit?success=duplicated", true,
       "hello two", "Proxy-Host \"Shop (copy)\" dupliziert", ""},
      {"delete", "/proxies/" + id + "/delete", "", "/proxies?success=deleted", false, "",
       "Proxy-Host \"Shop\" (#" + id + ") gelöscht", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = PostForm(c.path, c.form);
    ASSERT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.Header("Location"), c.location);
    auto ans = Served("shop.test", c.served, c.body);
    EXPECT_EQ(ans.first == 200, c.served) << peer_->Log();
    if (c.served) {
      EXPECT_EQ(ans.second, c.body);
    }
    auto audit = LastAuditRow();
    EXPECT_EQ(audit.Detail, c.detail);
    EXPECT_EQ(audit.Action, "POST " + c.path);
    if (!c.changeOf.empty()) {
      EXPECT_NE(audit.Changes.find(c.changeOf), std::string::npos) << audit.Changes;
    }
  }
  // The copy is stored inactive with the source's server.
  auto copy = store::GetProxyHost(*db, hosts->front().ID + 1);
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ((*copy)->Name, "Shop (copy)");
  EXPECT_FALSE((*copy)->IsActive);
  ASSERT_EQ((*copy)->Backends.size(), 1u);
  EXPECT_EQ((*copy)->Backends[0].Port, 9102);

  // Saving a host that does not exist changes nothing.
  Reply missing = PostForm("/proxies/9999", HostForm("Ghost", "ghost.test", 9101));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(store::ListProxyHosts(*db)->size(), 1u);
}

// Each way HAProxy can refuse a host: the form comes back with the entered values and the
// reason, nothing of the host is stored, the deployed files stay as they were, and the next
// good change deploys (one refused host never blocks the rest).
TEST_F(ProxyPagesHAProxy, ARefusedHostIsNotStoredAndNeverBlocksTheNext) {
  TinyBackend one(9101, "hello one");
  ASSERT_TRUE(one.ok());
  // An inactive host never collides by its internal name (switching it on is tried below).
  Reply off = PostForm("/proxies", HostForm("shop", "other.test", 9101, false));
  ASSERT_EQ(off.Header("Location"), "/proxies?success=created") << off.body;
  const int64_t clash = store::ListProxyHosts(*db)->front().ID;
  ASSERT_EQ(PostForm("/proxies", HostForm("Shop", "shop.test", 9101)).status, 303);
  ASSERT_EQ(Served("shop.test", true, "hello one").first, 200) << peer_->Log();
  const int64_t shop = clash + 1;
  testutil::PortBlocker taken(8091);
  ASSERT_TRUE(taken.ok());
  // A second HAProxy of the same user on 8092: it binds with SO_REUSEPORT, as the driven one
  // would, and the two would share the port.
  const std::string od = tmp / "other-haproxy";
  std::filesystem::create_directories(od);
  testutil::WriteFile(od + "/haproxy.cfg",
                      "global\n    stats socket " + od +
                          "/stats.sock level admin\n"
                          "defaults\n    mode http\n    timeout connect 2s\n"
                          "    timeout client 10s\n    timeout server 10s\n"
                          "frontend other\n    bind 127.0.0.1:8092\n"
                          "    http-request return status 200 content-type text/plain "
                          "string other\n");
  testutil::HAProxyPeer second(od + "/haproxy.cfg", od + "/haproxy.pid", od + "/stats.sock", od);
  ASSERT_TRUE(second.Start()) << second.Log();

  auto other = [](const std::string& name, const std::string& fields) {
    return "name=" + name +
           "&hostnames=x.test&mode=http&is_active=on&health_check_type=tcp"
           "&backend_name%5B%5D=app&backend_address%5B%5D=127.0.0.1&backend_port%5B%5D=9101" +
           fields;
  };
  struct Case {
    const char* name;
    std::string form;
    const char* reason;  // part of the German text on the form
  } cases[] = {
      {"server name that does not resolve",
       "name=Bad&hostnames=x.test&mode=http&is_active=on&health_check_type=tcp"
       "&listen_address=127.0.0.1&listen_port=8090&backend_name%5B%5D=app"
       "&backend_address%5B%5D=nowhere.invalid&backend_port%5B%5D=9101",
       "HAProxy hat die Konfiguration abgelehnt"},
      {"listen address not on this machine",
       other("Bad", "&listen_address=192.0.2.10&listen_port=8090"),
       "HAProxy konnte die neue Konfiguration nicht in Betrieb nehmen"},
      {"port another program holds", other("Bad", "&listen_address=127.0.0.1&listen_port=8091"),
       "HAProxy konnte die neue Konfiguration nicht in Betrieb nehmen"},
      {"port a second HAProxy serves", other("Bad", "&listen_address=127.0.0.1&listen_port=8092"),
       "HAProxy konnte die neue Konfiguration nicht in Betrieb nehmen"},
      {"TLS on a host name without certificate",
       other("Bad", "&listen_address=127.0.0.1&listen_port=8090&tls_termination=on"),
       "Die Änderung konnte nicht auf HAProxy übertragen werden und wurde nicht gespeichert: "
       "TLS-Terminierung auf 127.0.0.1:8090 ist aktiv, aber für keinen Host wurde ein "
       "Zertifikat gefunden"},
      {"custom line HAProxy rejects",
       other("Bad", "&listen_address=127.0.0.1&listen_port=8090&custom_config=timeout+server+abc"),
       "HAProxy hat die Konfiguration abgelehnt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = DeployedFiles();
    log::Capture cap;
    Reply r = PostForm("/proxies", c.form);
    EXPECT_EQ(r.status, 200) << r.Header("Location");
    // A refused form changed nothing: a warning, no ERROR (kept for a change left half-applied).
    EXPECT_FALSE(cap.Contains("ERROR")) << cap.Text();
    EXPECT_TRUE(cap.Contains("refused, nothing changed")) << cap.Text();
    EXPECT_NE(r.body.find(c.reason), std::string::npos) << r.body.substr(0, 4000);
    for (const char* internal : {"render config: ", "haproxy reload: ", "config validation failed"})
      EXPECT_EQ(r.body.find(internal), std::string::npos) << "the operator reads " << internal;
    EXPECT_NE(r.body.find("value=\"Bad\""), std::string::npos) << "the entered values come back";
    auto hosts = store::ListProxyHosts(*db);
    ASSERT_OK(hosts);
    EXPECT_EQ(hosts->size(), 2u) << "nothing of the refused host is stored";
    EXPECT_TRUE(store::ListAllBackends(*db)->count(shop));
    EXPECT_EQ(DeployedFiles(), before);
    EXPECT_EQ(Served("shop.test", true, "hello one").first, 200);
  }
  EXPECT_EQ(Get(8092, "x.test"), std::make_pair(200, std::string("other")))
      << "the second HAProxy keeps its port to itself";

  // An edit HAProxy refuses puts the host and its server back as they were.
  auto stored = store::GetProxyHost(*db, shop);
  Reply edit =
      PostForm("/proxies/" + std::to_string(shop),
               HostForm("Shop", "shop.test", 9101, true, "&custom_config=timeout+server+abc"));
  EXPECT_EQ(edit.status, 200);
  auto after = store::GetProxyHost(*db, shop);
  ASSERT_TRUE(after && *after && stored && *stored);
  EXPECT_EQ((*after)->CustomConfig, (*stored)->CustomConfig);
  ASSERT_EQ((*after)->Backends.size(), 1u);
  EXPECT_EQ((*after)->Backends[0].ID, (*stored)->Backends[0].ID);

  // Switching on a host whose internal name clashes with an active host is refused by the
  // checks of saving; haproxy.cfg does not change.
  auto before = DeployedFiles();
  Reply t = PostForm("/proxies/" + std::to_string(clash) + "/toggle", "");
  ASSERT_EQ(t.status, 303);
  std::string loc = t.Header("Location");
  EXPECT_EQ(loc.rfind("/proxies?error=Nicht+aktiviert%3A+", 0), 0u) << loc;
  EXPECT_EQ(loc.find("%20"), std::string::npos) << "blanks travel as +";
  EXPECT_EQ(DeployedFiles(), before);
  EXPECT_FALSE(store::GetProxyHost(*db, clash)->value().IsActive);
  Reply page = GetPage(loc);
  EXPECT_NE(page.body.find("Nicht aktiviert: "), std::string::npos);

  // A good host saved afterwards deploys.
  TinyBackend two(9102, "hello two");
  ASSERT_TRUE(two.ok());
  Reply good = PostForm("/proxies",
                        "name=Blog&hostnames=blog.test&mode=http&is_active=on"
                        "&listen_address=127.0.0.1&listen_port=8088"
                        "&health_check_type=tcp&backend_name%5B%5D=app"
                        "&backend_address%5B%5D=127.0.0.1&backend_port%5B%5D=9102");
  ASSERT_EQ(good.Header("Location"), "/proxies?success=created") << good.body.substr(0, 4000);
  EXPECT_EQ(Served("blog.test", true, "hello two").second, "hello two") << peer_->Log();

  Reply evil = GetPage("/proxies?error=" + QueryEscape("<script>alert(1)</script>"));
  EXPECT_EQ(evil.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(evil.body.find("&lt;script&gt;alert(1)"), std::string::npos);
}

// HAProxy stopped cleanly or killed leaves its master socket file, and its pid file names a
// process that no longer runs; in a container whose first process never reaps, the ended master
// stays a zombie. On every layout that runs HAProxy (scripts/run.sh's, Debian's unit's, the
// unit under the account's drop-in, which puts pid file and master socket into HAProxy's own
// folder) a save is refused at once (long before the reload time-out, with no second wait for a
// rollback) with a German reason that names the pid file and the process, German to its end;
// nothing stored or deployed changes, a second save right after fares the same, and once
// HAProxy runs again the next save is served, confirmed by that layout's own master CLI. A
// killed master whose pid another program took over is down all the same, and said so.
TEST_F(ProxyPagesHAProxy, WithHAProxyStoppedASaveIsRefusedAtOnce) {
  TinyBackend one(9101, "hello one");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(PostForm("/proxies", HostForm("Shop", "shop.test", 9101)).Header("Location"),
            "/proxies?success=created");
  ASSERT_EQ(Served("shop.test", true, "hello one").first, 200) << peer_->Log();
  // The reload time-out the manager of this fixture waits for a new worker.
  constexpr auto kReloadTimeout = 90s;
  const paths::Paths& p = paths::Get();
  constexpr const char* kGone = "der nicht mehr läuft";
  constexpr const char* kZombie =
      "der beendet ist und nur noch als Zombie auf seinen Elternprozess wartet";
  struct Layout {
    const char* name;
    std::string pidfile;  // where the master writes its pid
    std::string master;   // its master CLI socket
    int sig;
    bool reaped;
    std::string state;    // how the refusal names the process
    bool reused = false;  // the master's pid is taken over by another program
  } layouts[] = {
      {"run.sh, stopped", p.haproxy_master_pid, p.haproxy_master_socket, SIGTERM, true, kGone},
      {"run.sh, killed", p.haproxy_master_pid, p.haproxy_master_socket, SIGKILL, true, kGone},
      {"Debian's unit", p.haproxy_debian_pid, p.haproxy_master_socket, SIGTERM, true, kGone},
      {"the account's drop-in", p.haproxy_dropin_pid, p.haproxy_run_dir + "/master.sock", SIGKILL,
       true, kGone},
      {"a zombie in a container", p.haproxy_master_pid, p.haproxy_master_socket, SIGTERM, false,
       kZombie},
      {"Debian's unit, killed, its pid taken over by another program", p.haproxy_debian_pid,
       p.haproxy_master_socket, SIGKILL, true, "", true},
  };
  Sleeper other;
  ASSERT_TRUE(other.alive());
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.name);
    peer_->Stop();
    for (const std::string& f : {p.haproxy_master_pid, p.haproxy_debian_pid, p.haproxy_dropin_pid,
                                 p.haproxy_master_socket})
      std::filesystem::remove(f);
    peer_.emplace(p.haproxy_cfg, l.pidfile, p.haproxy_socket, tmp.str(), l.master);
    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    ASSERT_EQ(Served("shop.test", true, "hello one").first, 200) << peer_->Log();

    const int master = peer_->MasterPid();
    if (l.reaped) {
      peer_->Stop(l.sig);
    } else {
      ASSERT_EQ(peer_->StopUnreaped(l.sig), master);
      ASSERT_EQ(::kill(master, 0), 0) << "the zombie answers kill(pid, 0)";
    }
    ASSERT_TRUE(std::filesystem::exists(l.master));
    ASSERT_EQ(testutil::ReadFile(l.pidfile), std::to_string(master) + "\n");
    pid_t named = master;
    std::string state = l.state;
    if (l.reused) {
      // The workers are gone with their master: nothing answers on the stats socket.
      for (const auto until = std::chrono::steady_clock::now() + 120s; peer_->WorkerPid() != 0;)
        ASSERT_LT(std::chrono::steady_clock::now(), until);
      named = other.pid();
      state = "der " + other.exe() + " ausführt, nicht HAProxy";
      testutil::WriteFile(l.pidfile, std::to_string(named) + "\n");
    }
    const std::string refusal =
        "HAProxy läuft nicht (gestoppt oder beendet), die Änderung wurde nicht gespeichert. "
        "HAProxy starten und die Änderung erneut speichern. Meldung: die Pid-Datei " +
        l.pidfile + " nennt den Prozess " + std::to_string(named) + ", " + state +
        "; es wurde kein Signal gesendet";
    auto before = DeployedFiles();
    for (const char* attempt : {"first save", "second save right after"}) {
      SCOPED_TRACE(attempt);
      const auto started = std::chrono::steady_clock::now();
      Reply r = PostForm("/proxies", HostForm("Blog", "blog.test", 9101));
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_LT(took, kReloadTimeout / 3);
      EXPECT_EQ(r.status, 200) << r.Header("Location");
      EXPECT_NE(r.body.find(refusal + "<"), std::string::npos) << r.body.substr(0, 4000);
      EXPECT_NE(r.body.find("value=\"Blog\""), std::string::npos);
      EXPECT_EQ(store::ListProxyHosts(*db)->size(), 1u);
      EXPECT_EQ(DeployedFiles(), before);
      EXPECT_TRUE(other.alive());
    }

    ASSERT_TRUE(peer_->Start()) << peer_->Log();
    Reply again = PostForm("/proxies", HostForm("Blog", "blog.test", 9101));
    ASSERT_EQ(again.Header("Location"), "/proxies?success=created") << again.body.substr(0, 4000);
    EXPECT_EQ(Served("blog.test", true, "hello one").first, 200) << peer_->Log();
    EXPECT_EQ(GetPage("/proxies?success=created").body.find(kApplyUnconfirmedText),
              std::string::npos);
    auto hosts = store::ListProxyHosts(*db);
    ASSERT_TRUE(hosts && hosts->size() == 2u);
    auto blog = std::find_if(hosts->begin(), hosts->end(),
                             [](const store::ProxyHost& h) { return h.Name == "Blog"; });
    ASSERT_NE(blog, hosts->end());
    ASSERT_EQ(PostForm("/proxies/" + std::to_string(blog->ID) + "/delete", "").Header("Location"),
              "/proxies?success=deleted");
  }
}

// HAProxy under Debian's unit, its master CLI answering, while the master pid file names what is
// not that master: another HAProxy, a `sleep`, a fifo. The master that answers is the one
// reloaded: each save is served by it and confirmed, the other HAProxy is never reloaded, the
// sleep lives on, and no pid file is read.
TEST_F(ProxyPagesHAProxy, ASaveReloadsTheMasterThatAnswersWhateverThePidFileNames) {
  TinyBackend one(9101, "hello one");
  ASSERT_TRUE(one.ok());
  const paths::Paths& p = paths::Get();
  peer_->Stop();
  for (const std::string& f : {p.haproxy_master_pid, p.haproxy_debian_pid, p.haproxy_dropin_pid})
    std::filesystem::remove(f);
  peer_.emplace(p.haproxy_cfg, p.haproxy_debian_pid, p.haproxy_socket, tmp.str(),
                p.haproxy_master_socket);
  ASSERT_TRUE(peer_->Start()) << peer_->Log();

  const std::string od = tmp / "other-haproxy";
  std::filesystem::create_directories(od);
  testutil::WriteFile(od + "/haproxy.cfg", "global\n    stats socket " + od +
                                               "/stats.sock level admin\n"
                                               "defaults\n    mode http\n    timeout connect 2s\n"
                                               "    timeout client 10s\n    timeout server 10s\n");
  testutil::HAProxyPeer second(od + "/haproxy.cfg", od + "/haproxy.pid", od + "/stats.sock", od);
  ASSERT_TRUE(second.Start()) << second.Log();
  Sleeper sleeper;

  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"another HAProxy",
       [&](const std::string& f) {
         testutil::WriteFile(f, std::to_string(second.MasterPid()) + "\n");
       }},
      {"a sleep",
       [&](const std::string& f) { testutil::WriteFile(f, std::to_string(sleeper.pid()) + "\n"); }},
      {"a fifo", [](const std::string& f) { ::mkfifo(f.c_str(), 0644); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(p.haproxy_master_pid);
    c.plant(p.haproxy_master_pid);
    const int64_t reloads = peer_->MasterReloads();
    const std::string name = "site" + std::to_string(++n);
    log::Capture cap;
    Reply r = PostForm("/proxies", HostForm(name, name + ".test", 9101));
    ASSERT_EQ(r.Header("Location"), "/proxies?success=created") << r.body.substr(0, 4000);
    EXPECT_EQ(Served(name + ".test", true, "hello one").first, 200) << peer_->Log();
    EXPECT_EQ(GetPage("/proxies?success=created").body.find(kApplyUnconfirmedText),
              std::string::npos);
    EXPECT_GT(peer_->MasterReloads(), reloads);
    EXPECT_FALSE(cap.Contains("passed over")) << cap.Text();
  }
  EXPECT_EQ(second.MasterReloads(), 0) << "the other HAProxy was never reloaded";
  EXPECT_TRUE(sleeper.alive());
}

// HAProxy runs in master-worker mode, where the operator's base configuration may hold a
// `program` section (a helper the master starts beside its workers): a save is checked the way
// HAProxy runs and served.
TEST_F(ProxyPagesHAProxy, ASaveBesideAProgramSectionIsServed) {
  TinyBackend one(9101, "hello one");
  ASSERT_TRUE(one.ok());
  const paths::Paths& p = paths::Get();
  peer_->Stop();
  testutil::WriteFile(p.haproxy_cfg, testutil::MinimalHAProxyConfig(p.haproxy_socket) +
                                         "\nprogram keeper\n    command sleep 600\n");
  ASSERT_TRUE(peer_->Start()) << peer_->Log();
  Reply r = PostForm("/proxies", HostForm("Shop", "shop.test", 9101));
  ASSERT_EQ(r.Header("Location"), "/proxies?success=created") << r.body.substr(0, 4000);
  EXPECT_EQ(Served("shop.test", true, "hello one").first, 200) << peer_->Log();
  EXPECT_NE(testutil::ReadFile(p.haproxy_cfg).find("program keeper"), std::string::npos);
}

// Without HAProxy's master CLI (HAProxy started without -S where the service looks) a deploy
// cannot tell its own new worker from that of a reload made elsewhere at the same time: the save
// is stored and HAProxy reloaded, but the list says that this is not confirmed, and the health
// report names the missing master socket. With the master CLI back, the next save is confirmed
// and the finding is gone.
TEST_F(ProxyPagesHAProxy, WithoutTheMasterSocketASaveIsNotClaimedAsServed) {
  TinyBackend one(9101, "hello one");
  ASSERT_TRUE(one.ok());
  health::Sources src;
  src.MissingMasterSocket = [this] { return mgr_->MissingMasterCLI(); };
  health::Engine engine(std::move(src), health::Config{});
  web_.srv->SetHealthEngine(&engine);
  struct Unset {
    Server& s;
    ~Unset() { s.SetHealthEngine(nullptr); }
  } unset{*web_.srv};
  auto report = [&] {
    engine.EvaluateNow(clock::Now());
    return GetPage("/api/monitoring/zustand").body;
  };
  const paths::Paths with = paths::Get();
  paths::Paths without = with;
  without.haproxy_master_socket = tmp / "no-master.sock";
  paths::Set(without);

  Reply created = PostForm("/proxies", HostForm("Shop", "shop.test", 9101));
  ASSERT_EQ(created.Header("Location"), "/proxies?success=created") << created.body;
  EXPECT_EQ(Served("shop.test", true, "hello one").first, 200) << peer_->Log();
  Reply list = GetPage("/proxies?success=created");
  EXPECT_NE(list.body.find(kApplyUnconfirmedText), std::string::npos);
  std::string health = report();
  EXPECT_NE(health.find("HAProxy ohne Master-Socket"), std::string::npos) << health;
  EXPECT_NE(health.find("Unter " + without.haproxy_master_socket +
                        " antwortet kein Master-Socket von HAProxy"),
            std::string::npos)
      << health;

  paths::Set(with);
  const std::string id = std::to_string(store::ListProxyHosts(*db)->front().ID);
  Reply edited =
      PostForm("/proxies/" + id, HostForm("Shop", "shop.test", 9101, true, "&description=neu"));
  ASSERT_EQ(edited.Header("Location"), "/proxies?success=updated") << edited.body;
  list = GetPage("/proxies?success=updated");
  EXPECT_EQ(list.body.find(kApplyUnconfirmedText), std::string::npos);
  EXPECT_EQ(report().find("HAProxy ohne Master-Socket"), std::string::npos);
}

// A server whose certificate is to be verified never reaches HAProxy unverified. Without the
// system's CA bundle the form refuses it; saved with the bundle, HAProxy verifies it. When the
// bundle goes away later, the stored server keeps "verify required" and HAProxy refuses the next
// change, naming the file, rather than serving it unverified; once a bundle is back the next
// change deploys, and HAProxy checks the server against it.
TEST_F(ProxyPagesHAProxy, AVerifiedServerIsNeverSentUnverified) {
  const std::string d = tmp.str();
  for (const char* tag : {"backend", "foreign"}) {
    auto made = exec::Run({"openssl", "req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt",
                           "ec_paramgen_curve:P-256", "-days", "30", "-subj",
                           std::string("/CN=") + tag, "-addext", "subjectAltName=IP:127.0.0.1",
                           "-keyout", d + "/" + tag + ".key", "-out", d + "/" + tag + ".crt"});
    ASSERT_TRUE(made && made->Ok()) << (made ? made->Combined() : made.error().message);
  }
  testutil::Child tls;
  ASSERT_TRUE(tls.Start({"openssl", "s_server", "-accept", "127.0.0.1:9443", "-cert",
                         d + "/backend.crt", "-key", d + "/backend.key", "-www", "-quiet"},
                        d + "/s_server.log"));
  // Listening once a connection is taken.
  for (const auto until = std::chrono::steady_clock::now() + 60s;;) {
    int fd = testutil::ConnectLoopback(9443);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << testutil::ReadFile(d + "/s_server.log");
    std::this_thread::sleep_for(50ms);
  }
  TinyBackend plain(9102, "hello blog");
  ASSERT_TRUE(plain.ok());
  auto p = paths::Get();
  p.ca_bundle = d + "/ca-bundle.pem";
  paths::Set(p);
  const std::string bundle = p.ca_bundle;
  const std::string secure = HostForm("Secure", "secure.test", 9443, true,
                                      "&backend_ssl%5B%5D=on&backend_ssl_verify%5B%5D=on");
  const std::string blog = HostForm("Blog", "blog.test", 9102);
  auto cfg = [] { return testutil::ReadFile(paths::Get().haproxy_cfg); };

  Reply refused = PostForm("/proxies", secure);
  EXPECT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find("das CA-Bündel des Systems " + bundle +
                              " fehlt — bitte das Paket ca-certificates installieren"),
            std::string::npos)
      << refused.body.substr(0, 4000);
  EXPECT_TRUE(store::ListProxyHosts(*db)->empty());

  std::filesystem::copy_file(d + "/backend.crt", bundle);
  Reply saved = PostForm("/proxies", secure);
  ASSERT_EQ(saved.Header("Location"), "/proxies?success=created") << saved.body.substr(0, 4000);
  EXPECT_NE(cfg().find("    server app 127.0.0.1:9443 check ssl verify required ca-file " + bundle +
                       "\n"),
            std::string::npos)
      << cfg();
  EXPECT_EQ(Served("secure.test", true).first, 200) << peer_->Log();

  // The bundle is gone (the package removed): the next change is refused by HAProxy's check.
  std::filesystem::remove(bundle);
  auto before = DeployedFiles();
  Reply blocked = PostForm("/proxies", blog);
  EXPECT_EQ(blocked.status, 200);
  EXPECT_NE(blocked.body.find("ca-file"), std::string::npos) << blocked.body.substr(0, 4000);
  EXPECT_NE(blocked.body.find(bundle), std::string::npos);
  EXPECT_EQ(DeployedFiles(), before);
  EXPECT_EQ(cfg().find("verify none"), std::string::npos);
  EXPECT_EQ(Served("secure.test", true).first, 200) << "the running configuration stays";

  // A bundle that does not vouch for the server: the change deploys, and HAProxy does not send
  // a single request to a server it cannot verify.
  std::filesystem::copy_file(d + "/foreign.crt", bundle);
  Reply next = PostForm("/proxies", blog);
  ASSERT_EQ(next.Header("Location"), "/proxies?success=created") << next.body.substr(0, 4000);
  EXPECT_EQ(Served("blog.test", true, "hello blog").second, "hello blog") << peer_->Log();
  EXPECT_EQ(Get(8088, "secure.test").first, 503);
}

// A TLS host saved without a certificate of its own is taken by HAProxy, which serves it another
// site's: the save's answer and the list say so, until a certificate for its name exists.
TEST_F(ProxyPagesHAProxy, ATLSHostWithoutItsOwnCertificateIsSaidSo) {
  TinyBackend one(9101, "hello one");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(PostForm("/certificates/self-signed", "domain=a.test").Header("Location"),
            "/certificates?success=created");
  const std::string tls = "&tls_termination=on";
  Reply a = PostForm("/proxies", HostForm("A", "a.test", 9101, true, tls));
  ASSERT_EQ(a.Header("Location"), "/proxies?success=created") << a.body.substr(0, 4000);
  Reply b = PostForm("/proxies", HostForm("B", "b.test", 9101, true, tls));
  ASSERT_EQ(b.Header("Location"), "/proxies?success=created&cert=none") << b.body.substr(0, 4000);
  // What the answer says happens: b.test gets a.test's certificate.
  auto served = exec::Run({"sh", "-c",
                           "openssl s_client -connect 127.0.0.1:8088 -servername b.test "
                           "</dev/null 2>/dev/null | openssl x509 -noout -subject"},
                          {.timeout = std::chrono::seconds(20)});
  ASSERT_TRUE(served);
  EXPECT_NE(served->out.find("a.test"), std::string::npos) << served->out;

  auto cardOf = [](const std::string& page, const std::string& hostname) {
    size_t at = page.find(hostname);
    size_t start = page.rfind("<section class=\"hp-card px-card\"", at);
    return at == std::string::npos || start == std::string::npos
               ? std::string()
               : page.substr(start, page.find("</section>", at) - start);
  };
  Reply list = GetPage("/proxies?success=created&cert=none");
  EXPECT_NE(list.body.find("Proxy-Host angelegt."), std::string::npos);
  EXPECT_NE(list.body.find("Dieser Host hat kein eigenes Zertifikat: für seine Hostnamen liegt "
                           "keines vor, daher bekommen seine Besucher das Zertifikat einer "
                           "anderen Seite"),
            std::string::npos);
  EXPECT_NE(cardOf(list.body, "b.test").find("TLS · kein eigenes Zertifikat"), std::string::npos);
  EXPECT_EQ(cardOf(list.body, "a.test").find("kein eigenes Zertifikat"), std::string::npos);
  EXPECT_NE(cardOf(list.body, "a.test").find("TLS"), std::string::npos);

  auto hosts = store::ListProxyHosts(*db);
  ASSERT_TRUE(hosts && hosts->size() == 2u);
  const std::string idB = std::to_string(hosts->at(1).ID);
  Reply edit = PostForm("/proxies/" + idB, HostForm("B", "b.test", 9101, true, tls));
  EXPECT_EQ(edit.Header("Location"), "/proxies?success=updated&cert=none");
  // With a certificate of its own, neither the list nor the next save says it any more.
  ASSERT_EQ(PostForm("/certificates/self-signed", "domain=b.test").Header("Location"),
            "/certificates?success=created");
  EXPECT_EQ(GetPage("/proxies").body.find("kein eigenes Zertifikat"), std::string::npos);
  edit = PostForm("/proxies/" + idB, HostForm("B", "b.test", 9101, true, tls));
  EXPECT_EQ(edit.Header("Location"), "/proxies?success=updated");
  EXPECT_EQ(GetPage("/proxies?success=updated").body.find("Dieser Host hat kein eigenes"),
            std::string::npos);
}

}  // namespace
}  // namespace dodive::api::testing
