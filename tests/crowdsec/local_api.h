// A real CrowdSec Local API for the tests: crowdsec -no-cs -no-capi with a private
// configuration in a temporary folder, listening on 127.0.0.1:8090 (tests using it run in their
// own network namespace), and cscli on the same configuration.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "exec/exec.h"
#include "testutil/testutil.h"

namespace dodive::crowdsec {

using namespace std::chrono_literals;

// One object stands for one server run: the constructor only writes files, Start() registers a
// machine and launches the child process, the destructor ends it. Bouncer() and Cscli() pass the
// same config file to cscli, so keys and decisions land in the sqlite database the server uses.
class LocalAPI {
 public:
  explicit LocalAPI(const std::string& dir) : dir_(dir), cfg_(dir + "/config.yaml") {
    // Creating the data folder also creates dir itself, which must exist before the config file is
    // written into it.
    std::filesystem::create_directories(dir + "/data");
    testutil::WriteFile(cfg_,
                        "common:\n  daemonize: false\n  log_media: stdout\n"
                        "  log_level: warning\n  working_dir: .\n"
                        "config_paths:\n  config_dir: " +
                            dir + "/\n  data_dir: " + dir +
                            "/data/\n  simulation_path: /etc/crowdsec/simulation.yaml\n"
                            "  hub_dir: /var/lib/crowdsec/hub/\n"
                            "  index_path: /var/lib/crowdsec/hub/.index.json\n"
                            "  plugin_dir: /usr/lib/crowdsec/plugins/\n"
                            "crowdsec_service:\n  acquisition_path: " +
                            dir +
                            "/acquis.yaml\n"
                            "db_config:\n  type: sqlite\n  db_path: " +
                            dir +
                            "/data/crowdsec.db\n  use_wal: false\n"
                            "api:\n  client:\n    credentials_path: " +
                            dir +
                            "/local_api_credentials.yaml\n"
                            "  server:\n    log_level: warning\n"
                            "    listen_uri: 127.0.0.1:8090\n"
                            "    profiles_path: /etc/crowdsec/profiles.yaml\n"
                            "    trusted_ips: [127.0.0.1]\n"
                            "prometheus:\n  enabled: false\n");
  }
  ~LocalAPI() {
    // The check matters beyond "not started": kill() with pid -1 would signal every process the
    // test is allowed to signal. The waitpid() after it blocks until the child has gone, so the
    // port is free again when the destructor returns.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The machine is registered first because that writes the credentials file named in the config.
  // False means the registration failed or the port did not open in time; a child already forked
  // then stays until the destructor stops it.
  bool Start() {
    if (!Cscli({"machines", "add", "t", "--auto", "--force", "-f",
                dir_ + "/local_api_credentials.yaml"}))
      return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      std::string log = dir_ + "/crowdsec.log";
      FILE* f = std::fopen(log.c_str(), "w");
      // The copies on descriptors 1 and 2 survive the exec, so the server's output goes to the
      // log.
      if (f) {
        ::dup2(fileno(f), 1);
        ::dup2(fileno(f), 2);
      }
      ::execlp("crowdsec", "crowdsec", "-c", cfg_.c_str(), "-no-cs", "-no-capi", nullptr);
      ::_exit(127);
    }
    // 100 tries with 100 ms between them give the server about ten seconds to open its port.
    for (int i = 0; i < 100; ++i) {
      if (Listening()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // Returns the new key, or an empty string on failure without failing the test, so the caller has
  // to check for empty.
  std::string Bouncer(const std::string& name) {
    auto r =
        exec::Run({"cscli", "-c", cfg_, "bouncers", "add", name, "-o", "raw"}, {.timeout = 30s});
    return r && r->Ok() ? std::string(textfmt_trim(r->out)) : "";
  }
  bool Cscli(std::vector<std::string> args) {
    args.insert(args.begin(), {"cscli", "-c", cfg_});
    auto r = exec::Run(args, {.timeout = 30s});
    // Records a failure but does not stop the test; callers that cannot go on assert the returned
    // value.
    EXPECT_TRUE(r && r->Ok()) << (r ? r->Combined() : r.error().message);
    return r && r->Ok();
  }

 private:
  // The view points into the argument; Bouncer() copies it while the command's output is still
  // alive.
  static std::string_view textfmt_trim(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    return s;
  }
  static bool Listening() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(8090);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
  }
  std::string dir_, cfg_;
  pid_t pid_ = -1;
};

}  // namespace dodive::crowdsec
