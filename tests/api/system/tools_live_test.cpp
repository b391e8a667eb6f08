// The network tools, the port self-test and the diagnostics file over HTTP, against real peers
// inside this binary's own network namespace: ping, traceroute, tracepath, dig and whois on
// loopback, dnsmasq as the name server (the namespace's resolver configuration points at it),
// small Python servers for the HTTP probe and the whois answer, openssl s_server for the TLS
// inspection, and a real HAProxy reached through a veth address.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "acme/pebble.h"
#include "api/pages.h"
#include "api/system/system.h"
#include "exec/exec.h"
#include "log/log.h"
#include "store/proxy_hosts.h"
#include "testutil/live_web.h"

namespace dodive::api::testing {
namespace {

using namespace std::chrono_literals;
using apitest::Reply;
using json = nlohmann::json;
using ::testing::HasSubstr;

constexpr int kHttpPort = 8181;
// A public (documentation) address on a veth end of the test's own namespace.
constexpr const char* kVethAddr = "203.0.113.10";

bool RunOK(const std::vector<std::string>& argv) {
  auto r = exec::Run(argv, {.timeout = 20s});
  if (!r || !r->Ok())
    ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": "
                  << (r ? r->Combined() : r.error().message);
  return r && r->Ok();
}

bool WaitTCP(int port, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The peers every test of this binary shares; started once per process (each test runs in a
// process and network namespace of its own).
class Peers : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string d = dir_.str();
    // The namespace's resolver is dnsmasq on 127.0.0.1 (the mount namespace is private).
    testutil::WriteFile(d + "/resolv.conf", "nameserver 127.0.0.1\n");
    ASSERT_EQ(::mount((d + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr),
              0)
        << std::strerror(errno);
    ASSERT_TRUE(
        dns_.Start({"dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts",
                    "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces",
                    "--port=53", "--user=root", "--group=root", "--pid-file=" + d + "/dnsmasq.pid",
                    "--local=/diag.test/", "--host-record=a.diag.test,192.0.2.7,2001:db8::7",
                    "--mx-host=diag.test,mail.diag.test,10", "--txt-record=diag.test,v=spf1 -all",
                    "--srv-host=_sip._tcp.diag.test,sip.diag.test,5060,10,20",
                    "--cname=www.diag.test,a.diag.test"},
                   d + "/dnsmasq.log"));
    ASSERT_TRUE(
        web_.Start({"/usr/bin/python3", testutil::SourceDir() + "/tests/api/system/diag_peers.py",
                    std::to_string(kHttpPort), "43", "10.0.0.99"},
                   d + "/peers.log"));
    // A self-signed certificate on 443 of both loopback addresses.
    RunOK({"openssl", "req", "-x509", "-nodes", "-days", "30", "-subj", "/CN=diag.test", "-newkey",
           "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-addext",
           "subjectAltName=DNS:diag.test,IP:127.0.0.1", "-keyout", d + "/tls.key", "-out",
           d + "/tls.crt"});
    for (auto [srv, addr] : {std::pair{&tls_, "127.0.0.1:443"}, std::pair{&tls6_, "[::1]:443"}})
      ASSERT_TRUE(srv->Start({"openssl", "s_server", "-accept", addr, "-cert", d + "/tls.crt",
                              "-key", d + "/tls.key", "-www", "-quiet"},
                             d + "/s_server.log"));
    // The appliance's "public" address: a veth end in this namespace.
    RunOK({"ip", "link", "add", "dv0", "type", "veth", "peer", "name", "dv1"});
    RunOK({"ip", "addr", "add", std::string(kVethAddr) + "/24", "dev", "dv0"});
    RunOK({"ip", "link", "set", "dv0", "up"});
    RunOK({"ip", "link", "set", "dv1", "up"});
    ASSERT_TRUE(WaitTCP(kHttpPort)) << testutil::ReadFile(d + "/peers.log");
    ASSERT_TRUE(WaitTCP(443)) << testutil::ReadFile(d + "/s_server.log");
    ASSERT_TRUE(WaitTCP(43));
    // The first public-address service answers a private address, which must not count; the
    // second reports the veth address.
    SetExternalIPServices({"http://127.0.0.1:" + std::to_string(kHttpPort) + "/ip",
                           "http://127.0.0.1:" + std::to_string(kHttpPort) + "/ip/" + kVethAddr},
                          "");
  }
  void TearDown() override {
    tls_.Stop();
    tls6_.Stop();
    web_.Stop();
    dns_.Stop();
  }

 private:
  testutil::TempDir dir_;
  testutil::Child dns_, web_, tls_, tls6_;
};

const auto* const g_peers = ::testing::AddGlobalTestEnvironment(new Peers);

std::string Esc(const std::string& v) {
  char* e = curl_easy_escape(nullptr, v.c_str(), static_cast<int>(v.size()));
  std::string out = e;
  curl_free(e);
  return out;
}

// The data lines of an event stream, in order.
std::vector<std::string> DataLines(const std::string& body) {
  std::vector<std::string> out;
  size_t b = 0;
  while (b < body.size()) {
    size_t e = body.find("\n\n", b);
    if (e == std::string::npos) break;
    std::string ev = body.substr(b, e - b);
    if (ev.starts_with("data: ")) out.push_back(ev.substr(6));
    b = e + 2;
  }
  return out;
}

// Whether any process runs with all of `words` in its command line.
bool ProcessRunning(const std::vector<std::string>& words) {
  DIR* d = ::opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::string cmd;
    try {
      cmd = testutil::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    } catch (...) {
      continue;
    }
    std::vector<std::string> argv;
    for (size_t b = 0; b < cmd.size();) {
      size_t z = cmd.find('\0', b);
      if (z == std::string::npos) z = cmd.size();
      argv.push_back(cmd.substr(b, z - b));
      b = z + 1;
    }
    bool all = !argv.empty();
    for (const auto& w : words) all = all && std::find(argv.begin(), argv.end(), w) != argv.end();
    if (all) found = true;
  }
  ::closedir(d);
  return found;
}

class ToolsLive : public testutil::LiveWebTest {
 protected:
  void AfterWeb() override {
    exec::SetBinary("traceroute", "");
    exec::SetBinary("tracepath", "");
    exec::SetBinary("whois", "");
  }
  Reply Tool(const std::string& path, std::vector<std::string> headers = {}) {
    headers.push_back(web_.admin.cookie);
    return apitest::Get(web_.base + path, headers);
  }
  json ToolJSON(const std::string& path) {
    Reply r = Tool(path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.Header("Content-Type"), "application/json") << path;
    return json::parse(r.body, nullptr, false);
  }
};

TEST_F(ToolsLive, PingStreamsLinesAndEnds) {
  Reply r = Tool("/api/tools/ping?host=127.0.0.1&count=2", {"Accept-Encoding: gzip"});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(r.Header("X-Accel-Buffering"), "no");
  EXPECT_EQ(r.Header("Content-Encoding"), "");
  auto lines = DataLines(r.body);
  ASSERT_FALSE(lines.empty()) << r.body;
  EXPECT_THAT(lines.front(), HasSubstr("PING 127.0.0.1"));
  EXPECT_EQ(lines.back(), "__DONE__");
  EXPECT_THAT(r.body, HasSubstr("2 packets transmitted, 2 received"));

  // A count outside 1-20, or no number, pings four times.
  std::vector<std::future<Reply>> runs;
  for (const char* count : {"0", "21", "x"})
    runs.push_back(std::async(std::launch::async, [this, count] {
      return Tool(std::string("/api/tools/ping?host=127.0.0.1&count=") + count);
    }));
  for (auto& f : runs) EXPECT_THAT(f.get().body, HasSubstr("4 packets transmitted"));
}

TEST_F(ToolsLive, ClosingTheStreamKillsTheCommand) {
  // A raw connection reads the first event and goes away, as a closed event source does.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(web_.base.substr(web_.base.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /api/tools/ping?host=127.0.0.19&count=19 HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                    web_.admin.cookie + "\r\n\r\n";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  while (got.find("data: ") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(ProcessRunning({"ping", "19", "127.0.0.19"}));
  ::close(fd);
  auto end = std::chrono::steady_clock::now() + 30s;
  while (ProcessRunning({"ping", "19", "127.0.0.19"}) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ProcessRunning({"ping", "19", "127.0.0.19"}));
}

TEST_F(ToolsLive, TracerouteTracepathAndWhois) {
  struct Case {
    std::string path;
    std::string traceroute, tracepath, whois;  // "-": the binary is taken away
    std::string want;
  } cases[] = {
      {"/api/tools/traceroute?host=127.0.0.1", "", "", "", "traceroute to 127.0.0.1"},
      {"/api/tools/traceroute?host=127.0.0.1", "-", "", "", "reached"},
      {"/api/tools/traceroute?host=127.0.0.1", "-", "-", "",
       "Error: neither traceroute nor tracepath found"},
      // whois asks the registry of .com, which resolves to the peer on loopback here.
      {"/api/tools/whois?host=diag-test.com", "", "", "", "domain: domain diag-test.com"},
      {"/api/tools/whois?host=diag-test.com", "", "", "-", "Error: whois not installed"},
  };
  for (const auto& c : cases) {
    exec::SetBinary("traceroute", c.traceroute == "-" ? "/nonexistent/traceroute" : "");
    exec::SetBinary("tracepath", c.tracepath == "-" ? "/nonexistent/tracepath" : "");
    exec::SetBinary("whois", c.whois == "-" ? "/nonexistent/whois" : "");
    Reply r = Tool(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    auto lines = DataLines(r.body);
    ASSERT_FALSE(lines.empty()) << c.want;
    EXPECT_EQ(lines.back(), "__DONE__") << c.want;
    EXPECT_THAT(r.body, HasSubstr(c.want)) << r.body;
  }
}

TEST_F(ToolsLive, RefusalsOfInputViewersAndOtherSites) {
  for (const char* tool : {"ping", "traceroute", "whois"}) {
    for (const char* host : {"-c", " -v", "a;b", ""}) {
      Reply r = Tool(std::string("/api/tools/") + tool + "?host=" + Esc(host));
      EXPECT_EQ(r.status, 400) << tool << " " << host;
      EXPECT_EQ(r.body.substr(0, 12), "invalid host") << tool << " " << host;
    }
  }
  struct {
    std::string path, error;
  } jsonCases[] = {
      {"/api/tools/dns?host=-c", "invalid host"},
      {"/api/tools/dns?host=diag.test&type=" + Esc("a;b"), "invalid record type"},
      {"/api/tools/portcheck?host=127.0.0.1&port=0", "invalid port (1–65535)"},
      {"/api/tools/portcheck?host=127.0.0.1&port=65536", "invalid port (1–65535)"},
      {"/api/tools/ssl?host=" + Esc(" -v"), "invalid host"},
      {"/api/tools/http?url=" + Esc("ftp://127.0.0.1/"),
       "invalid URL (must start with http:// or https://)"},
  };
  for (const auto& c : jsonCases) EXPECT_EQ(ToolJSON(c.path), json({{"error", c.error}})) << c.path;

  for (const char* path : {"/api/tools/ping?host=127.0.0.1", "/api/tools/dns?host=a.diag.test",
                           "/api/tools/portcheck?host=127.0.0.1&port=443",
                           "/api/tools/http?url=http%3A%2F%2F127.0.0.1%2F"}) {
    for (const char* site : {"cross-site", "cross-origin"}) {
      Reply r = Tool(path, {std::string("Sec-Fetch-Site: ") + site});
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_THAT(r.body, HasSubstr("Forbidden – cross-site request")) << path;
    }
    Reply v = apitest::Get(web_.base + path, {web_.viewer.cookie});
    EXPECT_EQ(v.status, 403) << path;
    EXPECT_THAT(v.body, HasSubstr("Forbidden: viewers cannot use this tool")) << path;
  }
  Reply v = apitest::Get(web_.base + "/api/porttest", {web_.viewer.cookie});
  EXPECT_EQ(v.status, 403);
  // The page itself is open to viewers.
  EXPECT_EQ(apitest::Get(web_.base + "/tools", {web_.viewer.cookie}).status, 200);
}

TEST_F(ToolsLive, DNSThroughTheConfiguredNameServer) {
  struct {
    std::string host, type;
    json records;
    std::string shownType;
  } cases[] = {
      {"a.diag.test", "", {"192.0.2.7"}, "A"},
      {"a.diag.test", "aaaa", {"2001:db8::7"}, "AAAA"},
      {"diag.test", "MX", {"10 mail.diag.test."}, "MX"},
      {"diag.test", "TXT", {"v=spf1 -all"}, "TXT"},
      {"www.diag.test", "CNAME", {"a.diag.test."}, "CNAME"},
      {"192.0.2.7", "PTR", {"a.diag.test."}, "PTR"},
      // Types without a resolver call of their own go through dig.
      {"_sip._tcp.diag.test", "srv", {"10 20 5060 sip.diag.test."}, "SRV"},
  };
  for (const auto& c : cases) {
    json v = ToolJSON("/api/tools/dns?host=" + c.host + "&type=" + c.type);
    EXPECT_EQ(v["type"], c.shownType);
    EXPECT_EQ(v["host"], c.host);
    EXPECT_EQ(v["records"], c.records) << v.dump();
    EXPECT_FALSE(v.contains("error")) << v.dump();
    EXPECT_TRUE(v["ms"].is_number_integer());
  }
  json nx = ToolJSON("/api/tools/dns?host=nx.diag.test&type=A");
  EXPECT_TRUE(nx["records"].is_null());
  EXPECT_THAT(nx.value("error", ""), HasSubstr("DNS-Abfrage für nx.diag.test fehlgeschlagen"))
      << nx.dump();
}

TEST_F(ToolsLive, PortCheckAndTLSBehindTheDialGuard) {
  json open = ToolJSON("/api/tools/portcheck?host=127.0.0.1&port=443");
  EXPECT_EQ(open["open"], true) << open.dump();
  EXPECT_EQ(open["proto"], "tcp");
  EXPECT_EQ(open["port"], 443);
  EXPECT_FALSE(open.contains("error"));
  json closed = ToolJSON("/api/tools/portcheck?host=127.0.0.1&port=9");
  EXPECT_EQ(closed["open"], false);
  EXPECT_EQ(closed.value("error", ""),
            "Verbindung zu 127.0.0.1:9 fehlgeschlagen: Verbindung abgelehnt (kein Dienst auf "
            "diesem Port)")
      << closed.dump();
  // A failed dial or handshake of the TLS inspection says what failed, in German, and carries
  // no certificate.
  struct {
    std::string query, error;
  } failures[] = {
      {"host=127.0.0.1&port=9",
       "Verbindung zu 127.0.0.1:9 fehlgeschlagen: Verbindung abgelehnt (kein Dienst auf diesem "
       "Port)"},
      {"host=nx.diag.test",
       "Verbindung zu nx.diag.test:443 nicht möglich: nx.diag.test lässt sich nicht auflösen: "
       "Name unbekannt"},
  };
  for (const auto& f : failures) {
    json t = ToolJSON("/api/tools/ssl?" + f.query);
    EXPECT_EQ(t.value("error", ""), f.error) << t.dump();
    EXPECT_TRUE(t["certs"].is_null()) << t.dump();
    EXPECT_EQ(t["tls_version"], "") << t.dump();
  }
  // A bracketed IPv6 address is dialled once bracketed.
  json v6 = ToolJSON("/api/tools/portcheck?host=" + Esc("[::1]") + "&port=443");
  EXPECT_EQ(v6["open"], true) << v6.dump();
  EXPECT_EQ(v6["host"], "::1");

  for (const char* ip : {"169.254.169.254", "224.0.0.1"}) {
    std::string guard = std::string("blocked: destination ") + ip +
                        " is in a forbidden range (link-local/multicast)";
    json p = ToolJSON(std::string("/api/tools/portcheck?host=") + ip + "&port=80");
    EXPECT_EQ(p["open"], false);
    EXPECT_THAT(p.value("error", ""), HasSubstr(guard)) << p.dump();
    json t = ToolJSON(std::string("/api/tools/ssl?host=") + ip + "&port=443");
    EXPECT_TRUE(t["certs"].is_null());
    EXPECT_THAT(t.value("error", ""), HasSubstr(guard)) << t.dump();
    json h = ToolJSON("/api/tools/http?url=" + Esc(std::string("http://") + ip + "/"));
    EXPECT_THAT(h.value("error", ""), HasSubstr(guard)) << h.dump();
  }

  // A port past 65535, or none, inspects 443.
  for (const char* port : {"99999", ""}) {
    json t = ToolJSON(std::string("/api/tools/ssl?host=127.0.0.1&port=") + port);
    EXPECT_EQ(t["port"], "443");
    EXPECT_FALSE(t.contains("error")) << t.dump();
    EXPECT_EQ(t["tls_version"], "TLS 1.3");
    EXPECT_THAT(t["cipher"].get<std::string>(), ::testing::StartsWith("TLS_"));
    ASSERT_EQ(t["certs"].size(), 1u) << t.dump();
    const json& c = t["certs"][0];
    EXPECT_EQ(c["subject"], "diag.test");
    EXPECT_EQ(c["issuer"], "diag.test");
    EXPECT_EQ(c["self_signed"], true);
    EXPECT_EQ(c["expired"], false);
    EXPECT_EQ(c["sans"], json({"diag.test", "127.0.0.1"}));
    EXPECT_THAT(c["days_left"].get<int>(), ::testing::AllOf(::testing::Ge(28), ::testing::Le(30)));
    EXPECT_TRUE(std::regex_match(c["not_after"].get<std::string>(),
                                 std::regex(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d)")));
  }
  json v6t = ToolJSON("/api/tools/ssl?host=" + Esc("[::1]") + "&port=443");
  EXPECT_EQ(v6t["tls_version"], "TLS 1.3") << v6t.dump();
}

TEST_F(ToolsLive, HTTPProbeFollowsRedirectsItself) {
  const std::string base = "http://127.0.0.1:" + std::to_string(kHttpPort);
  json ok = ToolJSON("/api/tools/http?url=" + Esc(base + "/hop/3"));
  EXPECT_FALSE(ok.contains("error")) << ok.dump();
  EXPECT_EQ(ok["status"], 200);
  EXPECT_EQ(ok["status_text"], "200 OK");
  EXPECT_EQ(ok["final_url"], base + "/hop/0");
  EXPECT_EQ(ok["size"], "10 B");
  EXPECT_EQ(ok["server"], "diag-peer");
  EXPECT_EQ(ok["headers"]["x-frame-options"], "DENY");
  EXPECT_EQ(ok["content_type"], "text/plain; charset=utf-8");
  EXPECT_EQ(ok["dns_ms"], 0);  // an address needs no lookup
  EXPECT_EQ(ok["tls_ms"], 0);
  ASSERT_EQ(ok["redirects"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ok["redirects"][i]["url"], base + "/hop/" + std::to_string(3 - i));
    EXPECT_EQ(ok["redirects"][i]["status"], 302);
  }
  // Ten requests at most: nine redirects are followed, a tenth is refused.
  json nine = ToolJSON("/api/tools/http?url=" + Esc(base + "/hop/9"));
  EXPECT_EQ(nine["status"], 200) << nine.dump();
  EXPECT_EQ(nine["redirects"].size(), 9u);
  json ten = ToolJSON("/api/tools/http?url=" + Esc(base + "/hop/10"));
  EXPECT_EQ(ten.value("error", ""),
            "Abruf von " + base + "/hop/0 abgebrochen: zu viele Weiterleitungen (mehr als 9)")
      << ten.dump();
  EXPECT_EQ(ten["status"], 0);
  EXPECT_TRUE(ten["redirects"].is_null());

  json big = ToolJSON("/api/tools/http?url=" + Esc(base + "/big"));
  EXPECT_EQ(big["size"], "1.0 MB") << big.dump();
  json markup = ToolJSON("/api/tools/http?url=" + Esc(base + "/markup"));
  EXPECT_EQ(markup["server"], "<img src=x onerror=\"alert(1)\">nginx");
  EXPECT_EQ(markup["headers"]["server"], markup["server"]);

  json refused = ToolJSON("/api/tools/http?url=" + Esc("http://127.0.0.1:9/"));
  EXPECT_THAT(refused.value("error", ""), HasSubstr("127.0.0.1:9")) << refused.dump();
}

TEST_F(ToolsLive, PortTestThroughTheVethAddressAndTheRealHAProxy) {
  ASSERT_TRUE(web_.srv->syncHAProxy());
  RunOK({"openssl", "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=other.test", "-newkey",
         "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout", tmp / "other.key", "-out",
         tmp / "other.crt"});
  Reply r = Tool("/api/porttest");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  json v = json::parse(r.body);
  auto ok = [&](const char* key) { return v[key].value("ok", false); };
  EXPECT_TRUE(ok("1_haproxy_socket")) << v.dump(2);
  EXPECT_EQ(v["1_haproxy_socket"]["msg"], "Socket erreichbar: " + paths::Get().haproxy_socket);
  EXPECT_TRUE(ok("2_haproxy_bound_80")) << v.dump(2);
  EXPECT_EQ(v["2_haproxy_bound_80"]["msg"], "HAProxy lauscht auf Port 80");
  EXPECT_TRUE(ok("3_port_8888_free")) << v.dump(2);
  // The first service's private answer does not count; the second one's does.
  EXPECT_EQ(v["4_external_ip"]["msg"], std::string("Externe IP: ") + kVethAddr);
  EXPECT_TRUE(ok("5_external_port_80")) << v.dump(2);
  EXPECT_EQ(v["6_external_port_80_verified"]["msg"],
            "Port 80 bestätigt — Traffic kommt auf diesem Server an")
      << v.dump(2);
  EXPECT_TRUE(ok("9_acme")) << v.dump(2);
  EXPECT_EQ(v["7_external_port_443"]["msg"], "Port 443 nicht erreichbar — Firewall/NAT prüfen");
  EXPECT_EQ(v["8_external_port_443_verified"]["msg"], "Übersprungen — Port nicht erreichbar");

  // Another TLS server answers 443 on the public address (a router forwarding to another
  // machine), and the ACME challenge port is taken.
  testutil::Child other;
  ASSERT_TRUE(other.Start({"openssl", "s_server", "-accept", std::string(kVethAddr) + ":443",
                           "-cert", tmp / "other.crt", "-key", tmp / "other.key", "-WWW", "-quiet"},
                          tmp / "other.log"));
  int acme = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8888);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(acme, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(acme, 1), 0);
  for (int i = 0; i < 600 && !apitest::Get(std::string("https://") + kVethAddr + "/").status; ++i)
    std::this_thread::sleep_for(50ms);
  v = ToolJSON("/api/porttest");
  ::close(acme);
  EXPECT_EQ(v["3_port_8888_free"]["msg"],
            "Port 8888 belegt — die ACME-HTTP-Challenge könnte fehlschlagen");
  EXPECT_EQ(v["7_external_port_443"]["msg"], "Port 443 von außen erreichbar") << v.dump(2);
  EXPECT_EQ(v["8_external_port_443_verified"]["msg"],
            "Port 443 offen, aber Fingerprints unterschiedlich — möglicherweise anderer Server "
            "dahinter")
      << v.dump(2);

  // No service reports a public address: the host's own address is named, but no way in from
  // outside is claimed (the port is open on that address, and from here it would look reachable).
  SetExternalIPServices({"http://127.0.0.1:" + std::to_string(kHttpPort) + "/ip"}, "");
  v = ToolJSON("/api/porttest");
  SetExternalIPServices({"http://127.0.0.1:" + std::to_string(kHttpPort) + "/ip",
                         "http://127.0.0.1:" + std::to_string(kHttpPort) + "/ip/" + kVethAddr},
                        "");
  EXPECT_FALSE(ok("4_external_ip"));
  EXPECT_THAT(
      v["4_external_ip"]["msg"].get<std::string>(),
      ::testing::StartsWith("Externe IP nicht ermittelbar — kein Adressdienst hat geantwortet"));
  for (const char* key : {"5_external_port_80", "6_external_port_80_verified",
                          "7_external_port_443", "8_external_port_443_verified"}) {
    EXPECT_FALSE(ok(key)) << key << v.dump(2);
    EXPECT_THAT(v[key]["msg"].get<std::string>(), ::testing::HasSubstr("von außen nicht")) << key;
  }
  EXPECT_TRUE(ok("9_acme")) << v.dump(2);

  // With HAProxy gone, the socket and its ports fail and the outside check is skipped.
  peer_->Stop();
  v = ToolJSON("/api/porttest");
  EXPECT_FALSE(ok("1_haproxy_socket"));
  EXPECT_THAT(v["1_haproxy_socket"]["msg"].get<std::string>(),
              ::testing::StartsWith("Socket nicht erreichbar: "));
  EXPECT_FALSE(ok("2_haproxy_bound_80"));
  EXPECT_EQ(v["2_haproxy_bound_443"]["msg"], "HAProxy lauscht NICHT auf Port 443");
  EXPECT_FALSE(ok("5_external_port_80"));
  EXPECT_EQ(v["6_external_port_80_verified"]["msg"], "Übersprungen — Port nicht erreichbar");
}

// The switch over HTTP: debug lines of the backend status with HAProxy's real server rows reach
// standard error and the ring; the stored switch holds over a restart; no field switches off.
TEST_F(ToolsLive, DebugSwitchWithRealServerRows) {
  // A plain-HTTP host (443 belongs to the TLS peer here, 80 to the redirect).
  store::ProxyHost h;
  h.Name = "shop";
  h.Hostnames = {"shop.test"};
  h.IsActive = true;
  h.ListenPort = 8088;
  ASSERT_NO_FATAL_FAILURE(ServeHost(h, 8001, "s1"));
  auto rows = control_->GetBackendStatus();
  ASSERT_TRUE(rows);
  ASSERT_GT(rows->size(), 0u);
  auto ring = LogWriter();
  auto post = [&](const std::string& form) {
    return apitest::Post(web_.base + "/settings/debug", form + "&csrf_token=" + web_.admin.csrf,
                         {web_.admin.cookie, "Content-Type: application/x-www-form-urlencoded"});
  };
  EXPECT_EQ(post("debug_enabled=1").Header("Location"), "/settings/debug?success=debug_an");
  // Standard error goes to a file while the status is asked.
  std::string errFile = tmp / "stderr.txt";
  int saved = ::dup(2);
  int f = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(f, 2);
  Reply st = Tool("/api/backends/status");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(f);
  ASSERT_EQ(st.status, 200);
  std::string want =
      "[DEBUG] /api/backends/status → " + std::to_string(rows->size()) + " HAProxy server rows";
  EXPECT_THAT(testutil::ReadFile(errFile), HasSubstr(want));
  EXPECT_THAT(ring->Dump(), HasSubstr(want));
  EXPECT_THAT(ring->Dump(), ::testing::ContainsRegex("[0-9]{2}:[0-9]{2}:[0-9]{2} \\[DEBUG\\] "));
  // A restart: a new web object on the same store loads the switch.
  web_.srv->debugOn = false;
  log::SetDebug(false);
  LoadDebugSwitch(*web_.srv);
  EXPECT_TRUE(web_.srv->debugOn.load());
  Reply page = Tool("/settings/debug");
  EXPECT_THAT(page.body, HasSubstr("id=\"debug-switch\" data-submit-on-change checked"));
  // The switch posted without its field (unchecked box) switches off.
  EXPECT_EQ(post("x=1").Header("Location"), "/settings/debug?success=debug_aus");
  EXPECT_FALSE(web_.srv->debugOn.load());
  EXPECT_FALSE(log::DebugOn());
}

// A hand-written stats listener with a password and a userlist in the running configuration:
// the diagnostics file shows HAProxy's check and its live statistics, never the passwords.
TEST_F(ToolsLive, DiagnosticsFileAgainstTheRealHAProxy) {
  ASSERT_TRUE(web_.srv->syncHAProxy());
  const std::string cfg = paths::Get().haproxy_cfg;
  testutil::WriteFile(cfg, testutil::ReadFile(cfg) +
                               "\nuserlist ops\n    user anna insecure-password klartext-9\n"
                               "\nlisten stats_ops\n    mode http\n    bind 127.0.0.1:9009\n"
                               "    stats enable\n    stats uri /\n"
                               "    stats auth admin:Geheim-Stats-1\n");
  ASSERT_TRUE(control_->Reload());
  ASSERT_EQ(apitest::Get("http://admin:Geheim-Stats-1@127.0.0.1:9009/").status, 200);

  Reply r = Tool("/settings/debug/download");
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(
      r.Header("Content-Disposition"),
      ::testing::MatchesRegex("attachment; filename=\"dodi-ve-diagnose-[0-9]{8}-[0-9]{6}\\.txt\""));
  const std::string& f = r.body;
  size_t last = 0;
  for (const std::string& part :
       {std::string("===== HAProxy Config-Check (haproxy -c) ====="), "config: " + cfg,
        std::string("Configuration file is valid"),
        std::string("===== HAProxy show stat (Socket) ====="), std::string("# pxname,svname"),
        std::string("stats_ops,FRONTEND"), std::string("===== Backend-Status"),
        std::string("===== haproxy.cfg ====="), std::string("listen stats_ops"),
        std::string("stats auth admin:"), std::string("===== App-Log (letzte ~2 MiB) =====")}) {
    size_t at = f.find(part, last);
    EXPECT_NE(at, std::string::npos) << part;
    if (at != std::string::npos) last = at;
  }
  EXPECT_EQ(f.find("Geheim-Stats-1"), std::string::npos);
  EXPECT_EQ(f.find("klartext-9"), std::string::npos);
}

}  // namespace
}  // namespace dodive::api::testing
