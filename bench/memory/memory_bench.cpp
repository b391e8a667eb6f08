// Memory of the server process beside a real HAProxy, with 1,000 stored hosts, 20,000 persons
// and the built-in country data, each figure printed beside its goal:
//   - idle RSS after the start (goal: at most 30 MB);
//   - a public guide page of 256 KiB of unclosed links "[a](http://x" and one of ordinary text
//     of the same size, served whole (median time, goal: at most 5 ms each);
//   - peak RSS under 200 clients for 30 s on pages and JSON, two thirds of them signed in
//     (goal: at most 300 MB), and RSS after the load (goal: back to at most 1.5 x idle within
//     30 s).
// The clients speak HTTP/1.1 with keep-alive and accept gzip, as browsers do.
//
// Needs haproxy and the right to create a network namespace; run by hand, not by CI:
//   build/bench/memory/bench_memory [seconds of load] [clients]
// (DODIVE_ROOTED_BIN names another build of dodive_rooted to measure instead.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../haproxy_root.h"
#include "../timing.h"
#include "auth/auth.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/guides.h"
#include "store/proxy_hosts.h"
#include "store/users.h"
#include "testutil/server_process.h"
#include "testutil/testutil.h"

using namespace dodive;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::ms;

namespace {

constexpr int kHosts = 1000, kPersons = 20000;
constexpr uint16_t kPort = 9090;
constexpr double kIdleGoalMB = 30, kPeakGoalMB = 300, kAfterFactor = 1.5, kGuideGoalMs = 5;

// A field of /proc/PID/status in MB ("VmRSS", "VmHWM").
double statusMB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0 && line[std::strlen(field)] == ':')
      return std::atof(line.c_str() + std::strlen(field) + 1) / 1024.0;
  }
  return -1;
}

// ---- a small keep-alive HTTP/1.1 client ----

int connectLoopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

class Client {
 public:
  explicit Client(std::string cookie) : cookie_(std::move(cookie)) {}
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // One GET; the status (0 on a connection failure). The body is read and dropped.
  int Get(const std::string& path, size_t* bodyBytes = nullptr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0) fd_ = connectLoopback();
      if (fd_ < 0) return 0;
      std::string req = "GET " + path +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n"
                        "User-Agent: bench\r\n";
      if (!cookie_.empty()) req += "Cookie: zerv_session=" + cookie_ + "\r\n";
      req += "\r\n";
      if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
        int status = readResponse(bodyBytes);
        if (status > 0) return status;
      }
      ::close(fd_);  // the server closed a kept connection: once more on a new one
      fd_ = -1;
      buf_.clear();
    }
    return 0;
  }

 private:
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int readResponse(size_t* bodyBytes) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    int status = std::atoi(head.c_str() + 9);
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool close = lower.find("connection: close") != std::string::npos;
    size_t got = 0;
    if (auto p = lower.find("content-length:"); p != std::string::npos) {
      size_t len = std::strtoull(lower.c_str() + p + 15, nullptr, 10);
      while (buf_.size() < len)
        if (!fill()) return 0;
      buf_.erase(0, len);
      got = len;
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      for (;;) {
        size_t nl;
        while ((nl = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) return 0;
        size_t len = std::strtoull(buf_.c_str(), nullptr, 16);
        while (buf_.size() < nl + 2 + len + 2)
          if (!fill()) return 0;
        buf_.erase(0, nl + 2 + len + 2);
        got += len;
        if (len == 0) break;
      }
    }
    if (bodyBytes) *bodyBytes = got;
    if (close) {
      ::close(fd_);
      fd_ = -1;
      buf_.clear();
    }
    return status;
  }

  std::string cookie_;
  int fd_ = -1;
  std::string buf_;
};

std::string fill(size_t size, const std::string& unit) {
  std::string s;
  while (s.size() < size) s += unit;
  s.resize(size);
  return s;
}

// Writes the stored state: an administrator with a session, the hosts, the persons (a quarter
// of them with a device) and the two guides. The session token, or empty on failure.
std::string prepare(const paths::Paths& p) {
  auto db = store::DB::Open(p.db_path);
  if (!db) return {};
  store::User u;
  u.Username = "admin";
  u.Email = "admin@localhost";
  u.PasswordHash = "$2a$10$abcdefghijklmnopqrstuuXkO2E6bXcN1mGQf3bqAdx5K.1Th4vWq";
  u.Role = "admin";
  if (!store::CreateUser(**db, u)) return {};
  auto session = auth::CreateSession(**db, u.ID, "127.0.0.1", "bench");
  if (!session) return {};
  for (int i = 1; i <= kHosts; ++i) {
    store::ProxyHost h;
    h.Name = "host" + std::to_string(i);
    h.Hostnames = {h.Name + ".bench.test"};
    h.ListenAddress = "127.0.0.1";
    h.ListenPort = 8088;
    (void)store::CreateProxyHost(**db, h);
    store::ProxyBackend b;
    b.Name = "app";
    b.Address = "127.0.0.1";
    b.Port = 9000 + i % 100;
    (void)store::ReplaceBackends(**db, h.ID, {b});
  }
  {
    auto tx = (*db)->Begin();
    if (!tx) return {};
    for (int i = 1; i <= kPersons; ++i) {
      std::string n = std::to_string(i);
      (void)tx->Exec(
          "INSERT INTO persons (display_name, mail, upn, eas_user, eas_domain) VALUES (?, ?, ?, "
          "?, 'CORP')",
          {"Person " + n, "p" + n + "@example.org", "p" + n + "@corp.example", "p" + n});
      (void)tx->Exec("INSERT OR IGNORE INTO person_hosts VALUES (?, ?)",
                     {int64_t(i), int64_t(i % kHosts + 1)});
      if (i % 4 == 0) {
        char serial[40];
        std::snprintf(serial, sizeof serial, "5%031X", i);
        (void)tx->Exec(
            "INSERT INTO device_certs (label, platform, serial, fingerprint, cert_pem, "
            "not_after, person_id) VALUES (?, 'ios', ?, 'sha256:00', '', ?, ?)",
            {"Gerät " + n, std::string(serial), clock::Now() + std::chrono::hours(24 * 300),
             int64_t(i)});
      }
    }
    if (!tx->Commit()) return {};
  }
  store::Guide hostile;
  hostile.Slug = "feindlich";
  hostile.Title = "Feindlich";
  hostile.Body = fill(256 * 1024, "[a](http://x");
  store::Guide prose;
  prose.Slug = "gewoehnlich";
  prose.Title = "Gewöhnlich";
  prose.Body = fill(256 * 1024,
                    "Die **Datei** öffnen und `Installieren` wählen, dann "
                    "[hier](https://h.test/a?b=1&c=2) weiter.\n\n");
  if (!store::CreateGuide(**db, hostile) || !store::CreateGuide(**db, prose)) return {};
  (*db)->Close();
  return session->Token;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int clients = argc > 2 ? std::max(3, std::atoi(argv[2])) : 200;
  const auto env = bench::StartHAProxyRoot();
  if (!env) return 1;
  const testutil::TempDir& tmp = env->tmp;
  const std::string& root = env->root;
  const paths::Paths& p = env->p;
  const std::string token = prepare(p);
  if (token.empty()) {
    std::fprintf(stderr, "preparing the database failed\n");
    return 1;
  }
  const char* bin = std::getenv("DODIVE_ROOTED_BIN");  // another build of it, to compare
  testutil::ServerProcess server(
      tmp.str(), {.root = root,
                  .args = testutil::ServerArgs(p, "127.0.0.1:" + std::to_string(kPort)),
                  .binary = bin ? bin : ""});
  if (!server.Await("READY=1", std::chrono::seconds(60))) {
    std::fprintf(stderr, "the server did not start:\n%s\n", server.Log().c_str());
    return 1;
  }
  const pid_t pid = server.pid();

  // Idle: the start's background work settles; the lowest of a few samples.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  double idle = 1e9;
  for (int i = 0; i < 5; ++i) {
    idle = std::min(idle, statusMB(pid, "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("%d hosts, %d persons, built-in country data; load %d s, %d clients\n", kHosts,
              kPersons, seconds, clients);
  std::printf("%-44s %10.1f MB   goal <= %.0f MB   %s\n", "idle RSS after start", idle, kIdleGoalMB,
              idle <= kIdleGoalMB ? "met" : "MISSED");

  // The two guide pages, public, each served whole.
  for (const char* slug : {"feindlich", "gewoehnlich"}) {
    Client c("");
    std::vector<double> times;
    size_t bytes = 0;
    int status = 0;
    for (int i = 0; i < 15; ++i) {
      auto t0 = Clock::now();
      status = c.Get(std::string("/anleitung/") + slug, &bytes);
      times.push_back(ms(Clock::now() - t0));
    }
    double m = median(times);
    std::string name = std::string("GET /anleitung/") + slug + " (256 KiB body)";
    std::printf("%-44s %10.2f ms   goal <= %.0f ms    %s (status %d, %zu B gzip)\n", name.c_str(),
                m, kGuideGoalMs, m <= kGuideGoalMs ? "met" : "MISSED", status, bytes);
  }

  // The load: two thirds signed in on pages and JSON, one third on the public pages.
  const std::vector<std::string> signedIn = {
      "/personen",     "/api/persons",         "/",
      "/proxies",      "/api/dashboard/hosts", "/api/persons",
      "/certificates", "/monitoring/personen", "/api/monitoring/persons",
      "/personen/1"};
  const std::vector<std::string> open = {"/login", "/anleitungen", "/anleitung/gewoehnlich",
                                         "/healthz"};
  {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";  // resets VmHWM
  }
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> done{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    bool in = i % 3 != 2;
    threads.emplace_back([&, i, in] {
      Client c(in ? token : "");
      const auto& paths = in ? signedIn : open;
      size_t k = static_cast<size_t>(i);
      while (!stop.load()) {
        int status = c.Get(paths[k++ % paths.size()]);
        (status == 200 ? done : failed).fetch_add(1);
      }
    });
  }
  double peak = 0;
  auto loadEnd = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < loadEnd) {
    peak = std::max(peak, statusMB(pid, "VmRSS"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  for (auto& t : threads) t.join();
  peak = std::max(peak, statusMB(pid, "VmHWM"));
  std::printf("%-44s %10.1f MB   goal <= %.0f MB  %s (%llu answers 200, %llu others)\n",
              "peak RSS under load", peak, kPeakGoalMB, peak <= kPeakGoalMB ? "met" : "MISSED",
              static_cast<unsigned long long>(done.load()),
              static_cast<unsigned long long>(failed.load()));

  // After the load: RSS each second for 30 s.
  const double bound = kAfterFactor * idle;
  double after = 0, reachedAt = -1;
  auto t0 = Clock::now();
  for (int s = 0; s <= 30; ++s) {
    after = statusMB(pid, "VmRSS");
    if (reachedAt < 0 && after <= bound) reachedAt = ms(Clock::now() - t0) / 1000;
    if (s == 30) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::printf("%-44s %10.1f MB   goal <= %.1f MB (1.5 x idle) within 30 s   %s\n",
              "RSS 30 s after the load", after, bound, reachedAt >= 0 ? "met" : "MISSED");
  if (reachedAt >= 0) std::printf("  (at or under the bound %.0f s after the load)\n", reachedAt);

  server.Stop(SIGTERM, std::chrono::seconds(20));
  return 0;
}
