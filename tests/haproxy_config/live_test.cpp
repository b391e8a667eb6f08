// The rendered configuration in a running HAProxy, on loopback inside a private network
// namespace: host matching, allowed networks, the asset cache and the device-certificate gate
// with client certificates that are valid, unlisted and revoked.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "haproxy/gate.h"
#include "haproxy/render.h"
#include "haproxy/switches.h"
#include "store/settings.h"
#include "testutil/haproxy_layout.h"
#include "testutil/loopback_server.h"
#include "testutil/rawsocket.h"

namespace dodive::haproxy {
namespace {

using testing::Backend;
using testing::Run;

// A child process owned by the test, stopped when it goes out of scope.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

 private:
  pid_t pid_ = -1;
};

// A backend that keeps every byte it receives and answers each request head with 200: it shows
// what HAProxy forwards, whatever a real server would make of it.
class RawBackend {
 public:
  explicit RawBackend(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0;
    if (ok_) accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~RawBackend() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    ::close(fd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard l(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }
  RawBackend(const RawBackend&) = delete;
  RawBackend& operator=(const RawBackend&) = delete;
  bool ok() const { return ok_; }
  std::string Received() const {
    std::lock_guard l(mu_);
    return received_;
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard l(mu_);
      open_.push_back(c);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string pending;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
      {
        std::lock_guard l(mu_);
        received_.append(buf, static_cast<size_t>(n));
      }
      pending.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
        pending.erase(0, end + 4);
        static const std::string kOK = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        ::send(c, kOK.data(), kOK.size(), MSG_NOSIGNAL);
      }
    }
    ::close(c);
  }

  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  mutable std::mutex mu_;
  std::string received_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
};

struct Reply {
  int status = 0;
  std::string body;
  std::string headers;
};

// curl with the given extra arguments; the status code comes from -w.
Reply Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "-m",          "30", "-D",
                                   "-",    "-o", "/dev/stdout", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto [rc, out] = Run(argv);
  Reply r;
  size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.status = std::atoi(out.c_str() + nl + 1);
  std::string rest = out.substr(0, nl);
  size_t sep = rest.find("\r\n\r\n");
  if (sep != std::string::npos) {
    r.headers = rest.substr(0, sep);
    r.body = rest.substr(sep + 4);
  }
  return r;
}

class LiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Everything below runs on a loopback of its own.
    if (::unshare(CLONE_NEWNET) != 0) {
      setup_error_ = "unshare(CLONE_NEWNET) failed: cannot isolate the test network";
      return;
    }
    auto [rc, out] = testing::Run({"ip", "link", "set", "lo", "up"});
    if (rc != 0) setup_error_ = "ip link set lo up: " + out;
  }
  void SetUp() override {
    // Without its own network the test would bind ports on the machine's: a failure, not a
    // reason to pass silently.
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  void StartBackends() {
    for (auto [port, body] : {std::pair{9001, "A"}, std::pair{9002, "B"}}) {
      std::string dir = side_.path("www" + std::to_string(port));
      testutil::WriteFile(dir + "/index.html", body);
      testutil::WriteFile(dir + "/app.js", std::string("console.log('") + body + "');");
      backends_.push_back(std::make_unique<Child>(
          std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port), "--bind",
                                   "127.0.0.1", "--directory", dir}));
    }
    // HAProxy's first health check must find the backends listening, or the first requests
    // meet a server marked down (a slow interpreter start on a loaded machine).
    for (int port : {9001, 9002}) WaitFor({"http://127.0.0.1:" + std::to_string(port) + "/"});
  }

  // Renders as a deploy does and starts HAProxy on the result.
  void StartHAProxy(const std::vector<store::ProxyHost>& hosts) {
    std::string base = testutil::MinimalHAProxyConfig(side_.path("admin.sock"));
    auto gates = ResolveCertGates(hosts, ParseBaseEnv(base), side_.layout());
    ASSERT_TRUE(gates) << gates.error().message;
    auto text =
        RenderFullConfig(base, hosts, store::PerfSettings{}, gates->Set, side_.layout(), true);
    ASSERT_TRUE(text) << text.error().message;
    side_.WriteCrtLists(hosts, gates->Set);
    std::string cfg = side_.path("haproxy.cfg");
    testutil::WriteFile(cfg, *text);
    ASSERT_EQ(testing::HAProxyCheck(cfg), "");
    haproxy_ = std::make_unique<Child>(std::vector<std::string>{"haproxy", "-db", "-f", cfg});
  }

  // Waits until `probe` answers with something other than a refused connection (or with
  // `status`, when given); a failure when it never does.
  static void WaitFor(const std::vector<std::string>& probe, int status = 0) {
    int got = 0;
    bool ok = testutil::WaitUntil(
        [&] {
          got = Curl(probe).status;
          return status == 0 ? got != 0 : got == status;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(ok) << probe.back() << " answered " << got;
  }

  static std::string setup_error_;
  testing::HAProxySide side_;
  std::vector<std::unique_ptr<Child>> backends_;
  std::unique_ptr<Child> haproxy_;
};

std::string LiveTest::setup_error_;

store::ProxyHost Host(int64_t id, const std::string& name, std::vector<std::string> names,
                      int64_t port, int64_t backend_port) {
  store::ProxyHost h;
  h.ID = id;
  h.Name = name;
  h.Hostnames = std::move(names);
  h.ListenPort = port;
  h.Backends = {Backend("app", "127.0.0.1", backend_port)};
  return h;
}

TEST_F(LiveTest, HostsNetworksAndCache) {
  SetBanEnforce(false);
  StartBackends();
  auto a = Host(1, "Site A", {"a.test"}, 8081, 9001);
  auto b = Host(2, "Site B", {"b.test"}, 8081, 9002);
  auto intra = Host(3, "Intranet", {"intra.test"}, 8081, 9001);
  intra.AllowedCIDRs = {"127.0.0.2/32"};
  auto cached = Host(4, "Static", {"static.test"}, 8081, 9002);
  cached.CacheEnabled = true;
  StartHAProxy({a, b, intra, cached});
  // HAProxy listens and its servers count as up.
  WaitFor({"-H", "Host: a.test", "http://127.0.0.1:8081/"}, 200);
  WaitFor({"-H", "Host: b.test", "http://127.0.0.1:8081/"}, 200);

  EXPECT_EQ(Curl({"-H", "Host: a.test", "http://127.0.0.1:8081/"}).body, "A");
  EXPECT_EQ(Curl({"-H", "Host: B.test.:8081", "http://127.0.0.1:8081/"}).body, "B");
  EXPECT_EQ(Curl({"-H", "Host: other.test", "http://127.0.0.1:8081/"}).status, 503);

  EXPECT_EQ(Curl({"-H", "Host: intra.test", "http://127.0.0.1:8081/"}).status, 403);
  auto inside =
      Curl({"--interface", "127.0.0.2", "-H", "Host: intra.test", "http://127.0.0.1:8081/"});
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "A");

  std::vector<std::string> js = {"-H", "Host: static.test", "-H", "Accept-Encoding: gzip",
                                 "http://127.0.0.1:8081/app.js"};
  auto first = Curl(js);
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(lower(first.headers).find("x-cache-status: miss"), std::string::npos) << first.headers;
  // The stored copy is complete once HAProxy has ended the first answer, which may come a
  // moment after the client has it.
  Reply second;
  testutil::WaitUntil([&] {
    second = Curl(js);
    return lower(second.headers).find("x-cache-status: hit") != std::string::npos;
  });
  EXPECT_EQ(second.body, "console.log('B');");
  EXPECT_NE(lower(second.headers).find("x-cache-status: hit"), std::string::npos) << second.headers;
  SetBanEnforce(true);
}

// What HeaderBackend answers: long enough that every HAProxy version compresses it.
const std::string kAssetBody = [] {
  std::string b;
  for (int i = 0; i < 256; ++i) b += "body;\n";
  return b;
}();

// A backend that answers each path with the headers a real application might send: a cookie
// on every answer, the type by the file's extension (images and fonts, which HAProxy does not
// compress, stylesheets, else a script), and by path a private or no-store Cache-Control, an
// attachment, or a 404. It counts the requests per path, so a test sees which ones the cache
// answered.
class HeaderBackend {
 public:
  explicit HeaderBackend(int port)
      : server_(port, 64, [this](int c) {
          std::string req;
          char buf[4096];
          ssize_t n;
          while (req.find("\r\n\r\n") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0)
            req.append(buf, static_cast<size_t>(n));
          size_t sp = req.find(' '), sp2 = req.find(' ', sp + 1);
          if (sp == std::string::npos || sp2 == std::string::npos) return (void)::close(c);
          std::string path = req.substr(sp + 1, sp2 - sp - 1);
          {
            std::lock_guard l(mu_);
            ++seen_[path];
          }
          std::string status = "200 OK", extra;
          if (path.find("private") != std::string::npos) extra = "Cache-Control: private\r\n";
          if (path.find("nostore") != std::string::npos) extra = "Cache-Control: no-store\r\n";
          if (path.find("attach") != std::string::npos)
            extra = "Content-Disposition: attachment; filename=\"x.js\"\r\n";
          if (path.find("missing") != std::string::npos) status = "404 Not Found";
          std::string file = path.substr(0, path.find('?'));
          std::string type = file.ends_with(".png")     ? "image/png"
                             : file.ends_with(".woff2") ? "font/woff2"
                             : file.ends_with(".css")   ? "text/css"
                                                        : "text/javascript";
          std::string resp = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                             "\r\nSet-Cookie: sid=1\r\n" + extra +
                             "Content-Length: " + std::to_string(kAssetBody.size()) +
                             "\r\nConnection: close\r\n\r\n" + kAssetBody;
          (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
          ::close(c);
        }) {}
  bool ok() const { return server_.ok(); }
  int Seen(const std::string& path) {
    std::lock_guard l(mu_);
    return seen_[path];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> seen_;
  testutil::LoopbackServer server_;
};

// What HAProxy's asset cache does to answers: the lifetime it sets (the immutable one for
// fingerprinted files where the host asks for it), the cookie it strips from what it stores,
// the answers it leaves alone, and the compressed ones that it stores and hands out compressed
// again.
TEST_F(LiveTest, CacheResponseRules) {
  SetBanEnforce(false);
  HeaderBackend be(9004);
  ASSERT_TRUE(be.ok());
  auto imm = Host(5, "Immutable", {"imm.test"}, 8082, 9004);
  imm.CacheEnabled = true;
  imm.CacheImmutable = true;
  auto plain = Host(6, "Plain", {"plain.test"}, 8082, 9004);
  plain.CacheEnabled = true;
  StartHAProxy({imm, plain});
  WaitFor({"-H", "Host: plain.test", "http://127.0.0.1:8082/up.html"}, 200);

  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The value of the header `name` in an answer, "(none)" when it has none.
  auto header = [&](const Reply& r, const std::string& name) {
    std::string out = "(none)";
    for (size_t at = 0; at < r.headers.size();) {
      size_t end = r.headers.find("\r\n", at);
      if (end == std::string::npos) end = r.headers.size();
      std::string line = r.headers.substr(at, end - at);
      size_t colon = line.find(':');
      if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(name))
        out = line.substr(line.find_first_not_of(' ', colon + 1));
      at = end + 2;
    }
    return out;
  };
  const std::string year = "public, max-age=31536000, immutable", day = "public, max-age=86400";
  struct Case {
    std::string host, path;
    bool gzip;
    std::string status, cacheControl;
    bool stored;      // stored without its cookie, answered from the cache the next time
    bool compressed;  // the client gets it gzipped, from the cache too
  } cases[] = {
      // Fingerprinted names and versioned addresses: the immutable lifetime, on that host only.
      {"imm.test", "/font.3f9a1b2c4d.woff2", true, "200", year, true, false},
      {"imm.test", "/icons.woff2?v=3", true, "200", year, true, false},
      {"imm.test", "/sprite.chunk.png", true, "200", year, true, false},
      {"imm.test", "/logo.png", true, "200", day, true, false},
      {"plain.test", "/font.3f9a1b2c4d.woff2", true, "200", day, true, false},
      {"plain.test", "/icons.woff2?v=3", true, "200", day, true, false},
      // Scripts and stylesheets, which HAProxy compresses: stored all the same.
      {"plain.test", "/app.js", true, "200", day, true, true},
      {"imm.test", "/theme.5e6f7a8b9c.css", true, "200", year, true, true},
      // What the application keeps to itself, what is no file, what failed, who cannot take
      // gzip, and the application paths: passed on as the backend sent it (compressed where
      // the client takes gzip and the type allows).
      {"imm.test", "/private.png", true, "200", "private", false, false},
      {"imm.test", "/nostore.png", true, "200", "no-store", false, false},
      {"imm.test", "/attach.png", true, "200", "(none)", false, false},
      {"imm.test", "/missing.png", true, "404", "(none)", false, false},
      {"imm.test", "/plain-client.png", false, "200", "(none)", false, false},
      {"plain.test", "/plain-client.css", false, "200", "(none)", false, false},
      {"imm.test", "/page.html", true, "200", "(none)", false, true},
      {"imm.test", "/remote.php/dav/app.png", true, "200", "(none)", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path);
    std::vector<std::string> req = {"-H", "Host: " + c.host};
    // curl decodes what comes gzipped; the headers still say how it came.
    if (c.gzip) req.insert(req.end(), {"--compressed", "-H", "Accept-Encoding: gzip"});
    req.push_back("http://127.0.0.1:8082" + c.path);
    const std::string encoding = c.compressed ? "gzip" : "(none)";
    Reply first = Curl(req);
    EXPECT_EQ(std::to_string(first.status), c.status.substr(0, 3));
    EXPECT_EQ(header(first, "Cache-Control"), c.cacheControl) << first.headers;
    EXPECT_EQ(header(first, "Set-Cookie"), c.stored ? "(none)" : "sid=1") << first.headers;
    EXPECT_EQ(header(first, "Content-Encoding"), encoding) << first.headers;
    EXPECT_EQ(first.body, kAssetBody);
    if (c.stored) {
      // The stored copy is complete once HAProxy has ended the first answer, which may come a
      // moment after the client has it.
      Reply again;
      EXPECT_TRUE(testutil::WaitUntil([&] {
        again = Curl(req);
        return lower(header(again, "X-Cache-Status")) == "hit";
      })) << again.headers;
      EXPECT_EQ(header(again, "Cache-Control"), c.cacheControl);
      EXPECT_EQ(header(again, "Set-Cookie"), "(none)");
      EXPECT_EQ(header(again, "Content-Encoding"), encoding) << again.headers;
      EXPECT_EQ(again.body, kAssetBody);
    } else {
      Reply again = Curl(req);
      EXPECT_NE(lower(header(again, "X-Cache-Status")), "hit") << again.headers;
      EXPECT_EQ(header(again, "Set-Cookie"), "sid=1");
    }
  }
  // The answers the cache must not keep reached the backend both times.
  for (std::string path : {"/private.png", "/nostore.png", "/attach.png", "/missing.png"})
    EXPECT_EQ(be.Seen(path), 2) << path;
  SetBanEnforce(true);
}

TEST_F(LiveTest, DeviceCertificateGate) {
  SetBanEnforce(false);
  StartBackends();
  const Layout& l = side_.layout();
  testing::MakeServerBundle(l.certs_dir + "/portal.test.pem", "portal.test");
  testing::MakeServerBundle(l.certs_dir + "/shop.test.pem", "shop.test");
  auto ca = testing::MakeDeviceCA(side_.path("ca"));
  auto valid = ca.Issue("1001", "valid device");
  auto unlisted = ca.Issue("1002", "unlisted device");
  auto revoked = ca.Issue("1003", "revoked device");
  ca.Revoke(revoked.first);
  ca.WriteCRL(l.device_ca_crl);
  std::filesystem::copy_file(ca.ca_pem, l.device_ca_pem);
  testutil::WriteFile(l.DeviceCertACLPath(9), "1001\n1003\n");

  auto portal = Host(9, "Portal", {"portal.test"}, 8443, 9001);
  portal.TLSTermination = true;
  portal.DeviceCertAccess = true;
  portal.AllowedCIDRs = {"127.0.0.2/32"};
  portal.DeviceCertSerials = {"1001", "1003"};
  auto shop = Host(2, "Shop", {"shop.test"}, 8443, 9002);
  shop.TLSTermination = true;
  StartHAProxy({portal, shop});

  auto req = [&](const std::string& host, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--resolve", host + ":8443:127.0.0.1", "--cacert",
                                     l.certs_dir + "/" + host + ".pem"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("https://" + host + ":8443/");
    return Curl(args);
  };
  WaitFor({"-k", "https://127.0.0.1:8443/"});
  testutil::WaitUntil([&] {
    return req("shop.test", {}).status == 200 &&
           req("portal.test", {"--interface", "127.0.0.2"}).status == 200;
  });

  EXPECT_EQ(req("shop.test", {}).body, "B");  // not gated: the plain leg
  EXPECT_EQ(req("portal.test", {}).status, 403);
  auto ok = req("portal.test", {"--cert", valid.first, "--key", valid.second});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "A");
  EXPECT_EQ(req("portal.test", {"--cert", unlisted.first, "--key", unlisted.second}).status, 403);
  EXPECT_EQ(req("portal.test", {"--cert", revoked.first, "--key", revoked.second}).status, 403);
  // An allowed network passes without a certificate.
  auto lan = req("portal.test", {"--interface", "127.0.0.2"});
  EXPECT_EQ(lan.status, 200);
  EXPECT_EQ(lan.body, "A");
  SetBanEnforce(true);
}

// HAProxy 2.6 reads a Content-Length of 2^64 as 0 and would pass the body on as a second
// request; every HTTP frontend refuses such a head, so nothing of it reaches a backend: neither
// a host's backend nor the ACME route of the port-80 frontend.
TEST_F(LiveTest, OverlongContentLengthNeverReachesABackend) {
  SetBanEnforce(false);
  RawBackend site(9003), acme(8888);
  ASSERT_TRUE(site.ok() && acme.ok());
  StartHAProxy({Host(1, "Raw", {"raw.test"}, 8081, 9003)});
  WaitFor({"-H", "Host: raw.test", "http://127.0.0.1:8081/"}, 200);
  WaitFor({"http://127.0.0.1:80/.well-known/acme-challenge/probe"}, 200);

  struct Case {
    int port;
    std::string target, host;
    const RawBackend* backend;
  } cases[] = {{8081, "/", "raw.test", &site},
               {80, "/.well-known/acme-challenge/x", "any.test", &acme}};
  for (const auto& c : cases) {
    for (std::string length : {"18446744073709551616", "00000000000000000000007"}) {
      std::string answer = testutil::ExchangeToClose(
          c.port, "POST " + c.target + " HTTP/1.1\r\nHost: " + c.host + "\r\nContent-Length: " +
                      length + "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n");
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << c.port << " " << length << ": " << answer;
    }
    // A request of 19 digits' room still passes; once it has arrived, anything forwarded
    // before it would have too.
    std::string ok = testutil::ExchangeToClose(
        c.port, "POST " + c.target + "?after HTTP/1.1\r\nHost: " + c.host +
                    "\r\nContent-Length: 0000000000000000002\r\n"
                    "Connection: close\r\n\r\nab");
    EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << c.port << ": " << ok;
    EXPECT_TRUE(testutil::WaitUntil(
        [&] { return c.backend->Received().find("?after") != std::string::npos; }));
    std::string got = c.backend->Received();
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << c.port << ": " << got;
    EXPECT_EQ(got.find("18446744073709551616"), std::string::npos) << c.port << ": " << got;
    EXPECT_EQ(got.find("00000000000000000000"), std::string::npos) << c.port << ": " << got;
  }
  SetBanEnforce(true);
}

}  // namespace
}  // namespace dodive::haproxy
