// A real SMTP server (aiosmtpd, started with Debian's /usr/bin/python3) owned by one test,
// and a test CA whose certificate the mail client trusts through the CA-bundle path.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testutil/testutil.h"

namespace dodive::testutil {

// Runs a command line through the shell and returns its standard output.
inline std::string RunOut(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// A CA and a server certificate for "localhost" and 127.0.0.1, made with openssl.
struct TestCA {
  std::string ca, cert, key;
  explicit TestCA(const std::string& dir) {
    ca = dir + "/ca.pem";
    cert = dir + "/server.pem";
    key = dir + "/server.key";
    std::string d = dir;
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
        "-subj /CN=dodive-test-ca -keyout ca.key -out ca.pem 2>/dev/null"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
        "-keyout server.key -out server.csr 2>/dev/null"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile ext.cnf -out server.pem 2>/dev/null";
    ok = std::system(cmd.c_str()) == 0;
  }
  bool ok = false;
};

class SmtpPeer {
 public:
  // args: extra arguments of tests/alert/smtpd.py (--starttls CERT KEY, --auth U:P ...).
  // `script` names another server in tests/alert (smtp_faults.py for faults aiosmtpd cannot
  // show); it takes the same folder and prints the same "READY <port>".
  SmtpPeer(std::string folder, std::vector<std::string> args, std::string script = "smtpd.py")
      : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::vector<std::string> a = {"/usr/bin/python3", SourceDir() + "/tests/alert/" + script,
                                  folder_};
    a.insert(a.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      std::vector<char*> argv;
      for (auto& s : a) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[128] = "";
    if (f && ::fgets(line, sizeof line, f)) std::sscanf(line, "READY %d", &port_);
    if (f) ::fclose(f);
  }
  ~SmtpPeer() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  // How many messages arrived so far.
  int Count() const {
    int n = 0;
    while (std::filesystem::exists(folder_ + "/" + std::to_string(n + 1) + ".eml")) ++n;
    return n;
  }
  // Message i (1-based) read by Python's email package, and its envelope.
  nlohmann::json Parsed(int i) const {
    auto out = RunOut("/usr/bin/python3 " + SourceDir() + "/tests/alert/mailparse.py " + folder_ +
                      "/" + std::to_string(i) + ".eml");
    return nlohmann::json::parse(out, nullptr, false);
  }
  nlohmann::json Envelope(int i) const {
    return nlohmann::json::parse(ReadFile(folder_ + "/" + std::to_string(i) + ".json"), nullptr,
                                 false);
  }
  std::string Raw(int i) const { return ReadFile(folder_ + "/" + std::to_string(i) + ".eml"); }

 private:
  std::string folder_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace dodive::testutil
