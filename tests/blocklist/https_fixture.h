// The registry and feed servers as a loopback HTTPS stand-in (https_fixture.py): real TLS with
// a test CA that the download client trusts through paths' CA bundle, and the public host
// names sent to it with libcurl's CONNECT_TO, so certificate checks stay on.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "download/download.h"
#include "paths/paths.h"
#include "testutil/testutil.h"

namespace dodive::testutil {

// The constructor forks the Python server, waits for its port and then redirects the process-wide
// CA bundle and connect map to it; the destructor puts the old bundle back and empties the map.
// Keep one instance alive at a time, and check ok() before use.
class HttpsFixture {
 public:
  explicit HttpsFixture(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {
    std::filesystem::create_directories(dir_.path() / "files");
    std::string script = SourceDir() + "/tests/blocklist/https_fixture.py";
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<std::string> args = {"/usr/bin/python3", script, dir_.str()};
      for (const auto& h : hosts_) args.push_back(h);
      std::vector<char*> argv;
      // The pointers are taken once args is complete, because a later push_back could move the
      // strings.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Waits at most 200 × 50 ms = 10 seconds. If no port file appears, port_ stays 0 and ok() is
    // false.
    for (int i = 0; i < 200 && !std::filesystem::exists(dir_.path() / "port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(dir_.path() / "port");
    in >> port_;
    paths::Paths p = paths::Get();
    oldCA_ = p.ca_bundle;
    p.ca_bundle = dir_ / "ca.pem";
    paths::Set(p);
    std::vector<std::string> ct;
    for (const auto& h : hosts_) ct.push_back(h + ":443:127.0.0.1:" + std::to_string(port_));
    download::SetConnectTo(ct);
  }
  ~HttpsFixture() {
    download::SetConnectTo({});
    paths::Paths p = paths::Get();
    p.ca_bundle = oldCA_;
    paths::Set(p);
    // A failed fork leaves -1 here, and kill(-1) would signal every process the user may reach.
    // Waiting also ends the server before dir_ is deleted.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // The answer for https://<host><path>.
  void Put(const std::string& host, const std::string& path, const std::string& body) {
    // The path needs its leading slash: "a.test" and "/x/y" give files/a.test/x/y.
    auto p = dir_.path() / "files" / (host + path);
    std::filesystem::create_directories(p.parent_path());
    WriteFile(p.string(), body);
  }
  void Sidecar(const std::string& host, const std::string& path, const std::string& kind,
               const std::string& content) {
    Put(host, path + "." + kind, content);
  }
  void Remove(const std::string& host, const std::string& path) {
    std::filesystem::remove(dir_.path() / "files" / (host + path));
  }
  std::string Requests() const {
    std::ifstream in(dir_.path() / "requests.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string CAFile() const { return dir_ / "ca.pem"; }

 private:
  std::vector<std::string> hosts_;
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string oldCA_;
};

}  // namespace dodive::testutil
