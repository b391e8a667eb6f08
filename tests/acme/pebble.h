// A real ACME CA for tests: Debian's pebble with its own TLS certificate, and
// pebble-challtestsrv as its DNS server (a name resolves only after AddA). Runs on loopback
// inside the test binary's own network namespace.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "exec/exec.h"
#include "testutil/testutil.h"

namespace dodive::testutil {

// A background child process with its output in a log file; stopped with the object.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  ~Child() { Stop(); }
  bool Start(std::vector<std::string> args, const std::string& log,
             const std::vector<std::pair<std::string, std::string>>& env = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int in = ::open("/dev/null", O_RDONLY);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    return true;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// True when this process runs in a network namespace of its own (the test main unshares one
// and says so in DODIVE_PRIVATE_NETNS): only then may a test put addresses on loopback.
inline bool InPrivateNetns() {
  const char* v = std::getenv("DODIVE_PRIVATE_NETNS");
  return v && std::string(v) == "1";
}

class Pebble {
 public:
  // `httpPort`: where pebble validates HTTP-01 challenges.
  // `validity`: the lifetime of issued certificates in seconds (0: pebble's default).
  Pebble(const std::string& dir, int httpPort, uint64_t validity = 0) : dir_(dir) {
    cert_ = dir + "/pebble.crt";
    std::string key = dir + "/pebble.key";
    auto made =
        exec::Run({"openssl", "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=localhost",
                   "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-addext",
                   "subjectAltName=DNS:localhost,IP:127.0.0.1", "-keyout", key, "-out", cert_});
    ok_ = made && made->Ok();
    WriteFile(dir + "/pebble.json",
              "{\"pebble\": {\"listenAddress\": \"127.0.0.1:14000\", "
              "\"managementListenAddress\": \"127.0.0.1:15000\", \"certificate\": \"" +
                  cert_ + "\", \"privateKey\": \"" + key + "\", \"httpPort\": " +
                  std::to_string(httpPort) + ", \"tlsPort\": 5001, \"ocspResponderURL\": \"\", " +
                  (validity ? "\"certificateValidityPeriod\": " + std::to_string(validity) + ", "
                            : std::string()) +
                  "\"externalAccountBindingRequired\": false}}\n");
    // Inside the test's network namespace the mock DNS also answers as the three public
    // resolvers (their addresses put on loopback), for the pre-check and the DNS-01 wait.
    std::string dnsAddrs = "127.0.0.1:8053";
    for (const char* a : {"1.1.1.1", "8.8.8.8", "9.9.9.9"}) {
      if (!InPrivateNetns()) break;
      auto r = exec::Run({"ip", "addr", "replace", std::string(a) + "/32", "dev", "lo"});
      if (r && r->Ok()) dnsAddrs += std::string(",") + a + ":53";
    }
    ok_ = ok_ && dns_.Start({"pebble-challtestsrv", "-defaultIPv4", "", "-defaultIPv6", "",
                             "-http01", "", "-https01", "", "-tlsalpn01", "", "-dns01", dnsAddrs,
                             "-management", "127.0.0.1:8055"},
                            dir + "/challtestsrv.log");
    ok_ = ok_ &&
          ca_.Start({"pebble", "-config", dir + "/pebble.json", "-dnsserver", "127.0.0.1:8053"},
                    dir + "/pebble.log", {{"PEBBLE_VA_NOSLEEP", "1"}});
    ok_ = ok_ && WaitReady();
  }
  bool ok() const { return ok_; }
  // pebble's TLS certificate: the CA bundle of our ACME client in tests.
  const std::string& TLSCert() const { return cert_; }
  std::string DirectoryURL() const { return "https://127.0.0.1:14000/dir"; }
  bool AddA(const std::string& host, const std::string& addr = "127.0.0.1") {
    auto r = exec::Run({"curl", "-sf", "-d",
                        "{\"host\":\"" + host + ".\",\"addresses\":[\"" + addr + "\"]}",
                        "http://127.0.0.1:8055/add-a"});
    return r && r->Ok();
  }
  bool SetTXT(const std::string& host, const std::string& value) {
    auto r =
        exec::Run({"curl", "-sf", "-d", "{\"host\":\"" + host + ".\",\"value\":\"" + value + "\"}",
                   "http://127.0.0.1:8055/set-txt"});
    return r && r->Ok();
  }
  bool ClearTXT(const std::string& host) {
    auto r = exec::Run(
        {"curl", "-sf", "-d", "{\"host\":\"" + host + ".\"}", "http://127.0.0.1:8055/clear-txt"});
    return r && r->Ok();
  }
  // How many DNS questions for `host` (no trailing dot) the mock DNS has answered so far; -1
  // when its management API does not tell.
  int DNSQuestions(const std::string& host) {
    auto r = exec::Run({"curl", "-sf", "-d", "{\"host\":\"" + host + "\"}",
                        "http://127.0.0.1:8055/dns-request-history"});
    if (!r || !r->Ok()) return -1;
    int n = 0;
    for (size_t at = r->out.find("\"Question\""); at != std::string::npos;
         at = r->out.find("\"Question\"", at + 1))
      ++n;
    return n;
  }
  // The root that the issued chains verify against.
  std::string Root() const {
    auto r = exec::Run({"curl", "-sf", "--cacert", cert_, "https://127.0.0.1:15000/roots/0"});
    return r && r->Ok() ? r->out : "";
  }
  std::string Log() const { return ReadFile(dir_ + "/pebble.log"); }
  // The CA goes away (its DNS server stays): every later order fails, whatever pebble would
  // have reused.
  void StopCA() { ca_.Stop(); }

 private:
  bool WaitReady() {
    for (int i = 0; i < 100; ++i) {
      auto r = exec::Run({"curl", "-sf", "--cacert", cert_, DirectoryURL()});
      auto d = exec::Run({"curl", "-sf", "-d", "{}", "http://127.0.0.1:8055/clear-txt"});
      if (r && r->Ok() && d) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  std::string dir_, cert_;
  bool ok_ = false;
  Child dns_, ca_;
};

}  // namespace dodive::testutil
