// Prints two comparisons:
// - 1 M log lines through the process logger with the diagnostics ring attached, beside
//   standard error alone (standard error goes to /dev/null for both); the ring's held bytes and
//   the resident memory after 1 M and after 2 M lines (flat: the ring keeps 2 MiB);
// - building the diagnostics file for a 10,000-host configuration, with a real HAProxy running
//   it in a private network namespace (its "show stat" and backend rows in the file), beside
//   `haproxy -c` of that file alone (which the file runs once itself).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../netns.h"
#include "api/debug_ring.h"
#include "api/manager_control.h"
#include "api/pages.h"
#include "api/server.h"
#include "api/system/system.h"
#include "exec/exec.h"
#include "haproxy/gate.h"
#include "haproxy/manager.h"
#include "haproxy/render.h"
#include "haproxy/socket.h"
#include "log/log.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/settings.h"

namespace fs = std::filesystem;
using namespace dodive;
using Clock = std::chrono::steady_clock;

namespace {

// The callback's result is dropped, so callers pass lambdas that write what they need into
// captured variables. The steady clock keeps a change of system time out of the measurement.
double MillisOf(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Keeps the shortest run, because other load on the machine can only add time. Variables the
// callback captures hold the values of the last run, not of the best one. With runs at 0 the start
// value 1e18 comes back.
double BestMillis(const std::function<void()>& f, int runs) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) best = std::min(best, MillisOf(f));
  return best;
}

// Cuts the six characters of "VmRSS:" off; std::stol then skips the blanks and stops before the
// unit. Gives -1 when the line is absent.
long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

void LogMillion(int offset) {
  for (int i = 0; i < 1000000; ++i)
    log::Printf(
        "[DEBUG] /api/backends/status → {} HAProxy server rows (request {} from 10.0.{}.{})",
        i % 400, offset + i, (i >> 8) & 255, i & 255);
}

void RingBench() {
  // Keeps the real standard error so that it can be put back once the measurements are done.
  int saved = ::dup(2);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 2);
  // Has to run before LogWriter() below, which attaches the ring to the logger for everything
  // logged afterwards.
  double alone = BestMillis([] { LogMillion(0); }, 3);
  auto ring = api::LogWriter();  // creates the 2 MiB ring and attaches it after stderr
  double with = BestMillis([] { LogMillion(0); }, 3);
  long rss1 = RssKiB();
  LogMillion(1000000);
  long rss2 = RssKiB();
  // The ring is read out only after both memory readings, so the copy made by the dump does not
  // count in them.
  size_t held = ring->Bytes();
  std::string dump = ring->Dump();
  ::dup2(saved, 2);
  ::close(saved);
  ::close(null);
  std::printf(
      "1M log lines: stderr alone %.0f ms, with the ring %.0f ms, ring/stderr = %.2f; ring holds "
      "%zu bytes (limit 2097152), starts with a whole line: %s; RSS after 1M %ld KiB, after 2M "
      "%ld KiB (+%ld KiB)\n",
      alone, with, with / alone, held, dump.starts_with("20") ? "yes" : "no", rss1, rss2,
      rss2 - rss1);
  std::fflush(stdout);
}

// The temporary stream is closed at the end of the statement, so the text has left its buffer
// before another process opens the file.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// 10,000 hosts over 20 HTTP ports (half with TLS) and 5 TCP ports, one checked server each on
// a loopback address where nothing listens (one check socket per server must fit the
// descriptor limit of 20,000 here).
std::string WriteConfig(const std::string& root, const std::string& sock) {
  // Takes the folders from the global paths, so paths::Set must have run before this function is
  // called.
  auto layout = haproxy::Layout::FromPaths(paths::Get());
  fs::create_directories(layout.certs_dir);
  fs::create_directories(layout.devicecerts_dir);
  std::string key = root + "/k.pem", crt = root + "/c.pem";
  (void)exec::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                   "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", crt, "-days", "30",
                   "-subj", "/CN=bench.test"});
  // Certificate and key go into one PEM file, the form in which HAProxy loads a pair from a single
  // path.
  std::ifstream a(crt), b(key);
  std::string bundle((std::istreambuf_iterator<char>(a)), {});
  bundle.append((std::istreambuf_iterator<char>(b)), {});
  Write(layout.certs_dir + "/shared.pem", bundle);
  // HAProxy refuses a configuration that names a missing ACL file; an empty one is a valid list
  // without entries.
  for (const auto* f : {&layout.acl_banned, &layout.acl_geoblock, &layout.acl_blocklist,
                        &layout.acl_crowdsec, &layout.acl_whitelist})
    Write(*f, "");
  std::string base = "global\n    stats socket " + sock +
                     " mode 660 level admin\n    maxconn 2000\n\ndefaults\n    mode http\n"
                     "    timeout connect 5s\n    timeout client 30s\n    timeout server 30s\n";
  std::vector<store::ProxyHost> hosts;
  for (int i = 0; i < 10000; ++i) {
    store::ProxyHost h;
    h.ID = i + 1;
    h.Name = "host " + std::to_string(i);
    bool tcp = i % 10 == 9;
    h.Mode = tcp ? "tcp" : "http";
    // Port and TLS both follow from i % 20, so a port never mixes TLS and plain hosts: i = 23
    // gives port 10003 with TLS, i = 35 gives port 10015 without.
    h.ListenPort = tcp ? 20000 + i % 5 : 10000 + i % 20;
    h.Hostnames = {"h" + std::to_string(i) + ".example.test"};
    h.TLSTermination = !tcp && (i % 20) < 10;
    h.CertificatePath = h.TLSTermination ? "shared" : "";
    h.HealthCheckType = "tcp";
    store::ProxyBackend b;
    b.Name = "app";
    b.Address = "127.0.1." + std::to_string(i % 250 + 1);
    b.Port = 8080;
    h.Backends = {b};
    hosts.push_back(std::move(h));
  }
  store::PerfSettings perf;
  auto gates = haproxy::ResolveCertGates(hosts, haproxy::ParseBaseEnv(base), layout);
  auto text = haproxy::RenderFullConfig(base, hosts, perf, gates->Set, layout, true);
  if (!text) {
    std::fprintf(stderr, "render: %s\n", text.error().message.c_str());
    std::exit(1);
  }
  auto lists = haproxy::BuildCrtLists(layout.certs_dir, hosts, {});
  Write(layout.crt_list, haproxy::JoinLines(lists.Main));
  Write(paths::Get().haproxy_cfg, *text);
  return paths::Get().haproxy_cfg;
}

void DiagnosticsBench() {
  std::string root =
      (fs::temp_directory_path() / ("dodive-bench-diag-" + std::to_string(::getpid()))).string();
  // Must come first: the layout, the socket path and the configuration path below are all read
  // from these global paths.
  paths::Set(paths::Paths::UnderRoot(root));
  const auto& p = paths::Get();
  fs::create_directories(p.haproxy_run_dir);
  std::string cfg = WriteConfig(root, p.haproxy_socket);
  // Entered before the fork so that HAProxy inherits the namespace and its ports cannot clash with
  // those of the host. Without a namespace no HAProxy is started, and the file is still built and
  // timed.
  bool netns = bench::EnterPrivateNetns();
  pid_t hap = -1;
  if (netns) {
    hap = ::fork();
    // The child asks for SIGTERM when its parent dies, so an aborted bench leaves no HAProxy
    // behind. If exec fails it leaves through _exit, which does not flush the output buffers
    // copied from the parent.
    if (hap == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      int out = ::open((root + "/haproxy.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execlp("haproxy", "haproxy", "-W", "-db", "-f", cfg.c_str(), "-S",
               (root + "/master.sock").c_str(), nullptr);
      ::_exit(127);
    }
    // Waits until the stats socket answers, at most 600 * 100 ms = 60 s plus the time of the
    // attempts, and then goes on either way.
    for (int i = 0; i < 600 && !haproxy::SendCommand(p.haproxy_socket, "show info"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  haproxy::Manager mgr(cfg, p.haproxy_socket);
  auto control = api::NewManagerControl(mgr);
  auto db = store::DB::Open(root + "/bench.db");
  api::Server::Options o;
  o.db = db->get();
  auto srv = api::Server::New(std::move(o));
  srv->SetHAProxy(control.get());
  size_t bytes = 0;
  bool live = false;
  // The file's own error text for a failed socket read tells whether HAProxy answered; size and
  // flag come from the last of the three runs.
  double diag = BestMillis(
      [&] {
        std::string f = api::buildDiagnostics(*srv);
        bytes = f.size();
        live = f.find("FEHLER beim Lesen des Sockets") == std::string::npos;
      },
      3);
  double check = BestMillis([&] { (void)exec::Run({"haproxy", "-c", "-f", cfg}); }, 3);
  double stat = BestMillis([&] { (void)haproxy::SendCommand(p.haproxy_socket, "show stat"); }, 3);
  double rows = BestMillis([&] { (void)control->GetBackendStatus(); }, 3);
  std::printf(
      "diagnostics file for 10000 hosts (%s): %.0f ms, %zu bytes; haproxy -c of the file alone: "
      "%.0f ms; file/check = %.2f (of the file: show stat %.0f ms, backend rows %.0f ms)\n",
      live ? "live HAProxy, show stat included" : "no HAProxy socket", diag, bytes, check,
      diag / check, stat, rows);
  // Reached only when HAProxy was started but the file still reports the socket error; the log is
  // cut to its first 4000 characters.
  if (!live && netns) {
    std::ifstream in(root + "/haproxy.log");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::fprintf(stderr, "HAProxy did not answer; its log:\n%s\n", text.substr(0, 4000).c_str());
  }
  // The server was given a bare pointer to the store, so it is stopped before the store is closed.
  srv->Stop();
  // The check matters: hap stays -1 without a namespace or after a failed fork, and kill with -1
  // would signal every process it may reach. Waiting for the exit also keeps HAProxy from using
  // the folder while it is removed.
  if (hap > 0) {
    ::kill(hap, SIGTERM);
    ::waitpid(hap, nullptr, 0);
  }
  (*db)->Close();
  fs::remove_all(root);
}

}  // namespace

int main() {
  RingBench();
  DiagnosticsBench();
  return 0;
}
