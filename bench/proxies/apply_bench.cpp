// One more proxy host saved through the web interface with 100 and with 1,000 stored hosts:
// the time from the POST until its answer (the answer comes once a new HAProxy worker serves
// the new configuration), beside what HAProxy itself needs for the same file in the same run:
// "haproxy -c" and SIGUSR2 to the master until the master CLI lists the new worker. Printed
// as a ratio (goal: at most 1.10). HAProxy's own check and reload vary by tens of
// milliseconds from round to round, on both roads: 21 rounds by default keep the medians
// steady.
//
// Then a host on a port another program holds: the time until the page answers with the
// refusal and the previous configuration is back in place and served (goal: at most 2 s).
//
// Needs haproxy and the right to create a network namespace; run by hand, not by CI:
//   build/bench/proxies/bench_proxies_apply [rounds]
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "../netns.h"
#include "../timing.h"
#include "api/account/account.h"
#include "api/apply.h"
#include "api/client.h"
#include "api/manager_control.h"
#include "api/server.h"
#include "api/templates.h"
#include "auth/auth.h"
#include "exec/exec.h"
#include "haproxy/acl.h"
#include "haproxy/haproxy_peer.h"
#include "haproxy/manager.h"
#include "http/http.h"
#include "http/listener.h"
#include "log/log.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "store/users.h"
#include "testutil/haproxy_layout.h"
#include "testutil/testutil.h"

using namespace dodive;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::ms;

namespace {

void addHost(store::DB& db, int i) {
  store::ProxyHost h;
  h.Name = "host" + std::to_string(i);
  h.Hostnames = {h.Name + ".bench.test"};
  h.ListenAddress = "127.0.0.1";
  h.ListenPort = 8088;
  (void)store::CreateProxyHost(db, h);
  store::ProxyBackend b;
  b.Name = "app";
  b.Address = "127.0.0.1";
  b.Port = 9000 + i % 100;
  (void)store::ReplaceBackends(db, h.ID, {b});
}

std::string hostForm(const std::string& name, int port) {
  return "name=" + http::QueryEscape(name) +
         "&hostnames=" + http::QueryEscape(name + ".bench.test") +
         "&mode=http&is_active=on&listen_address=127.0.0.1&listen_port=" + std::to_string(port) +
         "&health_check_type=tcp&backend_name%5B%5D=app&backend_address%5B%5D=127.0.0.1"
         "&backend_port%5B%5D=9001";
}

std::set<int64_t> workerPids(const std::string& master) {
  haproxy::SocketTimeouts t;
  t.dial = std::chrono::milliseconds(100);
  t.oneshot = std::chrono::milliseconds(200);
  std::set<int64_t> out;
  auto r = haproxy::SendMasterCommand(master, "show proc", t);
  if (!r) return out;
  if (auto m = haproxy::parseShowProc(*r)) {
    for (const auto& w : m->Workers) out.insert(w.Pid);
  }
  return out;
}

// Waits until the previous reload has settled (its old worker gone, the new one past its
// start), so that both roads start from the same state: right after a reload the machine is
// still busy with it, and whichever road started sooner after one would be slowed the most.
void settle(const std::string& master) {
  auto deadline = Clock::now() + std::chrono::seconds(3);
  while (workerPids(master).size() > 1 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

double g_ref_check = 0;  // the check's share of the last reference

// HAProxy's own road for the file the apply deployed: the check, then SIGUSR2 to the master
// until its CLI lists a worker that was not there before. Milliseconds, or -1.
double referenceReload(const std::string& cfg, int master_pid, const std::string& master) {
  settle(master);
  auto old = workerPids(master);
  auto t0 = Clock::now();
  auto chk = exec::Run({"haproxy", "-c", "-q", "-f", cfg}, {});
  if (!chk || !chk->Ok()) return -1;
  g_ref_check = ms(Clock::now() - t0);
  ::kill(master_pid, SIGUSR2);
  auto deadline = t0 + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    for (int64_t pid : workerPids(master)) {
      if (!old.count(pid)) return ms(Clock::now() - t0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// The web interface of one bench run, signed in as an administrator. The form is sent the
// way a browser sends it: on the connection kept open since the previous request.
struct Web {
  std::unique_ptr<api::Server> srv;
  std::unique_ptr<http::HttpServer> http;
  std::string base, cookie, csrf;
  CURL* client = nullptr;

  bool start(store::DB& db, api::HAProxyControl* control, const std::string& tmp) {
    store::User admin;
    admin.Username = "admin";
    admin.Email = "admin@localhost";
    admin.PasswordHash = *auth::HashPassword("admin-pass-1");
    admin.Role = "admin";
    if (!store::CreateUser(db, admin) || !store::SetOnboardingPwChanged(db, true) ||
        !store::SetOnboardingDone(db, true) || !api::parseTemplates())
      return false;
    api::Server::Options o;
    o.db = &db;
    srv = api::Server::New(std::move(o));
    srv->SetHAProxy(control);
    api::InitOnboarding(*srv);
    http::ListenerOptions lo;
    lo.addr = "127.0.0.1:0";
    lo.tempDir = tmp;
    http = std::make_unique<http::HttpServer>(srv->BuildHandler(), lo);
    if (!http->Listen()) return false;
    http->Start();
    base = "http://127.0.0.1:" + std::to_string(http->Port());
    auto r = apitest::Post(base + "/login", "username=admin&password=admin-pass-1",
                           {"Content-Type: application/x-www-form-urlencoded"});
    if (r.status != 303) return false;
    std::string set = r.Header("Set-Cookie");
    cookie = "Cookie: " + set.substr(0, set.find(';'));
    auto form = apitest::Get(base + "/proxies/new", {cookie});
    std::smatch m;
    if (!std::regex_search(form.body, m,
                           std::regex(R"(<meta name="csrf-token" content="([^"]+)\")")))
      return false;
    csrf = m[1];
    // The browser's connection: opened by loading the form.
    client = curl_easy_init();
    std::string page;
    std::string form_url = base + "/proxies/new";
    curl_slist* hs = curl_slist_append(nullptr, cookie.c_str());
    curl_easy_setopt(client, CURLOPT_URL, form_url.c_str());
    curl_easy_setopt(client, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(client, CURLOPT_WRITEFUNCTION, apitest::OnBody);
    curl_easy_setopt(client, CURLOPT_WRITEDATA, &page);
    CURLcode rc = curl_easy_perform(client);
    curl_easy_setopt(client, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(hs);
    return rc == CURLE_OK;
  }
  // The client's own limit is 30 s; a refused reload used to take longer than that.
  apitest::Reply post(const std::string& form) {
    apitest::Reply r;
    std::string body = form + "&csrf_token=" + csrf;
    std::string url = base + "/proxies";
    CURL* h = client;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 180L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, apitest::OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, apitest::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_slist* hs = nullptr;
    hs = curl_slist_append(hs, cookie.c_str());
    hs = curl_slist_append(hs, "Content-Type: application/x-www-form-urlencoded");
    hs = curl_slist_append(hs, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) r.error = curl_easy_strerror(rc);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(hs);
    return r;
  }
  void stop() {
    if (client) curl_easy_cleanup(client);
    client = nullptr;
    if (http) http->Shutdown();
    if (srv) srv->Stop();
    http.reset();
    srv.reset();
  }
};

// Milliseconds from the POST to each deploy step the last apply reached.
struct Steps {
  std::mutex mu;
  Clock::time_point t0;
  std::vector<std::pair<std::string, double>> at;
  void reset() {
    std::lock_guard l(mu);
    t0 = Clock::now();
    at.clear();
  }
  void mark(std::string_view step) {
    std::lock_guard l(mu);
    at.emplace_back(std::string(step), ms(Clock::now() - t0));
  }
  std::string text() {
    std::lock_guard l(mu);
    std::string s;
    for (const auto& [name, t] : at) s += fmt::format(" {} {:.1f}", name, t);
    return s;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 21;
  if (!bench::EnterPrivateNetns()) {
    std::perror("network namespace");
    return 1;
  }
  log::SetStderr(false);
  Steps steps;
  haproxy::SetDeployStepHook([&](std::string_view s) { steps.mark(s); });
  std::printf("%6s %10s %16s %7s %8s %14s\n", "hosts", "POST ms", "check+USR2 ms", "ratio",
              "paired", "refused ms");
  std::vector<std::string> breakdown;
  for (int n : {100, 1000}) {
    testutil::TempDir tmp;
    paths::Set(paths::Paths::UnderRoot(tmp.str()));
    const auto& p = paths::Get();
    (void)testutil::PrepareHAProxyLayout();
    testutil::HAProxyPeer peer(p, tmp.str());
    if (!peer.Start()) {
      std::fprintf(stderr, "haproxy did not start\n%s\n", peer.Log().c_str());
      return 1;
    }
    haproxy::Manager mgr(p.haproxy_cfg, p.haproxy_socket);
    auto control = api::NewManagerControl(mgr);
    auto db = store::DB::Open(tmp / "bench.db");
    if (!db) return 1;
    for (int i = 1; i <= n; ++i) addHost(**db, i);
    api::Applier apply(**db, control.get(), {});
    if (auto st = apply.syncHAProxy(); !st) {  // the stored hosts go live first
      std::fprintf(stderr, "apply: %s\n", st.error().message.c_str());
      return 1;
    }
    Web web;
    if (!web.start(**db, control.get(), tmp.str())) {
      std::fprintf(stderr, "web interface did not start\n");
      return 1;
    }

    std::vector<double> post, ref;
    for (int r = 0; r < rounds; ++r) {
      settle(p.haproxy_master_socket);
      steps.reset();
      auto t0 = Clock::now();
      auto reply = web.post(hostForm("new" + std::to_string(r), 8088));
      auto t1 = Clock::now();
      steps.mark("answered");
      if (reply.status != 303) {
        std::fprintf(stderr, "POST answered %ld: %s\n", reply.status,
                     reply.body.substr(0, 2000).c_str());
        return 1;
      }
      post.push_back(ms(t1 - t0));
      breakdown.push_back(fmt::format("{} hosts, round {}:{}", n, r + 1, steps.text()));
      // The deploy's work after its answer (the backup copies, the marker's removal) must
      // not run beside the reference.
      mgr.Settle();
      double rr = referenceReload(p.haproxy_cfg, peer.MasterPid(), p.haproxy_master_socket);
      if (rr < 0) {
        std::fprintf(stderr, "reference reload failed\n%s\n", peer.Log().c_str());
        return 1;
      }
      ref.push_back(rr);
      breakdown.back() += fmt::format(" | reference: check {:.1f} listed {:.1f}", g_ref_check, rr);
    }

    // A host HAProxy cannot bind: the check passes, the load fails.
    const std::string before = testutil::ReadFile(p.haproxy_cfg);
    testutil::PortBlocker taken(8099);
    steps.reset();
    auto t0 = Clock::now();
    auto refused = web.post(hostForm("taken", 8099));
    double refused_ms = ms(Clock::now() - t0);
    bool back = refused.status == 200 &&
                refused.body.find("HAProxy konnte die neue Konfiguration nicht in Betrieb") !=
                    std::string::npos &&
                testutil::ReadFile(p.haproxy_cfg) == before;
    if (!back) {
      std::fprintf(stderr, "refused host: status %ld, configuration %s\n", refused.status,
                   testutil::ReadFile(p.haproxy_cfg) == before ? "restored" : "NOT restored");
      return 1;
    }
    breakdown.push_back(fmt::format("{} hosts, refused:{}", n, steps.text()));

    double mp = median(post), mr = median(ref);
    // Each round's own ratio too: both roads of one round see the same machine, so their
    // median moves less with what else runs than the ratio of the two medians.
    std::vector<double> paired;
    for (size_t i = 0; i < post.size(); ++i) paired.push_back(post[i] / ref[i]);
    std::printf("%6d %10.1f %16.1f %7.2f %8.2f %14.1f\n", n, mp, mr, mp / mr, median(paired),
                refused_ms);
    std::fflush(stdout);
    web.stop();
    (*db)->Close();
    peer.Stop();
  }
  std::printf("\ndeploy steps, ms after the POST:\n");
  for (const auto& b : breakdown) std::printf("  %s\n", b.c_str());
  std::printf(
      "goals: ratio <= 1.10 (medians of %d rounds; paired: the median of each round's ratio), "
      "refused <= 2000 ms\n",
      rounds);
  haproxy::SetDeployStepHook(nullptr);
  paths::Set(paths::Paths{});
  return 0;
}
