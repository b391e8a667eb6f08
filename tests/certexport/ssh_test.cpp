// The export road end to end: a real sshd whose AuthorizedKeysFile is the generated file, the
// ssh client, and the built binary as forced command.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "certexport/authkeys.h"
#include "certexport/exporter.h"
#include "certexport/fixtures.h"
#include "certexport/grants.h"

namespace dodive::certexport {
namespace {

using namespace std::chrono_literals;

int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool Accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// sshd on 127.0.0.1 with its own host key, letting in only the keys of the generated file.
class SSHD {
 public:
  SSHD(const std::string& dir, const std::string& auth_keys) : port_(FreePort()) {
    std::filesystem::create_directories("/run/sshd");
    testing::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir + "/hostkey"});
    std::string cfg = dir + "/sshd_config";
    std::ofstream(cfg) << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir
                       << "/hostkey\nPidFile none\nAuthorizedKeysFile " << auth_keys
                       << "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                          "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                          "PermitRootLogin prohibit-password\nLogLevel VERBOSE\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string log = dir + "/sshd.log";
      std::freopen(log.c_str(), "w", stderr);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfg.c_str(), nullptr);
      ::_exit(127);
    }
    // Ready once it accepts; a process that ended cannot become ready.
    for (int i = 0; i < 1500 && !Accepts(port_); ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(20000);
    }
  }
  ~SSHD() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  bool running() const { return pid_ > 0 && Accepts(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

struct Fetch {
  int exit_code;
  std::string out, err;
};

// What a target host runs: an SSH login with the granted key, standard output into a file.
Fetch FetchBundle(int port, const std::string& key, const std::string& into) {
  const char* user = ::getpwuid(::getuid())->pw_name;
  std::string cmd = "ssh -F /dev/null -T -i '" + key + "' -p " + std::to_string(port) +
                    " -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=no"
                    " -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR " +
                    user + "@127.0.0.1 > '" + into + "'";
  auto r = exec::Run({"/bin/sh", "-c", cmd}, {.timeout = 60s});
  EXPECT_TRUE(r) << r.error().message;
  return {r ? r->exit_code : -1, testutil::ReadFile(into), r ? r->err : ""};
}

TEST(SSHExport, GrantedKeyFetchesItsBundleAndEverythingElseIsRefused) {
  testutil::TempDir dir;
  std::string store_path = dir / "certexport/grants.json";
  std::string keys_path = dir / "certexport/authorized_keys";
  std::string certs = dir / "certs", audit = dir / "log/cert-export.log";
  std::filesystem::create_directories(certs);
  std::filesystem::create_directories(dir / "log");
  auto site = testing::MakeCert(dir.str(), "site");
  std::string bundle = site.cert + site.key_pkcs8;
  testutil::WriteFile(certs + "/site.pem", bundle);

  // The forced command is the built binary, pointed at this test's store and log instead of
  // the appliance's fixed ones; the certificate folder comes from the command itself.
  std::string wrapper = dir / "dodi-ve";
  std::ofstream(wrapper) << "#!/bin/sh\nshift\nexec '" << DODIVE_BINARY << "' cert-export --store='"
                         << store_path << "' --audit='" << audit << "' \"$@\"\n";
  ::chmod(wrapper.c_str(), 0755);

  auto opened = NewJSONStore(store_path);
  ASSERT_TRUE(opened);
  std::shared_ptr<Store> store = std::move(*opened);
  Service svc(store, std::make_shared<Syncer>(store, wrapper, keys_path, certs), audit);

  std::string web1_pub = testing::SSHKey(dir / "web1");
  std::string far_pub = testing::SSHKey(dir / "far");
  auto grant = [&](std::string id, std::string key) {
    Grant g;
    g.ID = std::move(id);
    g.Name = g.ID;
    g.PublicKey = std::move(key);
    g.CertName = "site";
    g.Enabled = true;
    return g;
  };
  ASSERT_TRUE(svc.SaveGrant(grant("web1", "from=\"127.0.0.1\",no-pty " + web1_pub)));
  ASSERT_TRUE(svc.SaveGrant(grant("far", "from=\"10.9.9.9\" " + far_pub)));
  ASSERT_TRUE(svc.SetEnabled(true));
  std::string keys = testutil::ReadFile(keys_path);
  EXPECT_NE(keys.find("restrict,from=\"127.0.0.1\",command=\"" + wrapper +
                      " cert-export --grant-id=web1 --cert-dir=" + certs + "\" ssh-ed25519 "),
            std::string::npos)
      << keys;

  SSHD sshd(dir.str(), keys_path);
  ASSERT_TRUE(sshd.running()) << testutil::ReadFile(dir / "sshd.log");

  auto ok = FetchBundle(sshd.port(), dir / "web1", dir / "fetched.pem");
  ASSERT_EQ(ok.exit_code, 0) << ok.err << testutil::ReadFile(dir / "sshd.log");
  auto cmp = exec::Run({"cmp", dir / "fetched.pem", certs + "/site.pem"});
  EXPECT_TRUE(cmp && cmp->Ok()) << (cmp ? cmp->Combined() : "");
  auto log = ReadAuditLog(audit, 0);
  ASSERT_TRUE(log && log->size() == 1);
  EXPECT_EQ((*log)[0].GrantID, "web1");
  EXPECT_EQ((*log)[0].ClientIP, "127.0.0.1");
  EXPECT_TRUE((*log)[0].OK);
  EXPECT_EQ((*log)[0].Fingerprint, testing::Fingerprint(dir / "site.crt"));
  EXPECT_TRUE(store->Get("web1")->LastUsedAt);

  // A key limited to another address never gets in; the command does not run.
  auto far = FetchBundle(sshd.port(), dir / "far", dir / "far.pem");
  EXPECT_EQ(far.exit_code, 255) << far.err;
  EXPECT_TRUE(far.out.empty());
  EXPECT_EQ(ReadAuditLog(audit, 0)->size(), 1u);

  // A grant disabled in the store while its line is still in the file, then the switch off:
  // exit 1, nothing on standard output, the refusal in the log.
  Grant off = *store->Get("web1");
  off.Enabled = false;
  ASSERT_TRUE(store->Put(off));
  auto disabled = FetchBundle(sshd.port(), dir / "web1", dir / "disabled.pem");
  EXPECT_EQ(disabled.exit_code, 1);
  EXPECT_TRUE(disabled.out.empty());
  EXPECT_NE(disabled.err.find("cert-export: grant \"web1\" is disabled"), std::string::npos)
      << disabled.err;
  off.Enabled = true;
  ASSERT_TRUE(store->Put(off));
  ASSERT_TRUE(svc.SetEnabled(false));
  auto global = FetchBundle(sshd.port(), dir / "web1", dir / "global.pem");
  EXPECT_EQ(global.exit_code, 1);
  EXPECT_TRUE(global.out.empty());
  log = ReadAuditLog(audit, 2);
  ASSERT_TRUE(log && log->size() == 2);
  EXPECT_EQ((*log)[0].Err, "cert export is globally disabled");
  EXPECT_EQ((*log)[1].Err, "grant \"web1\" is disabled");
  EXPECT_FALSE((*log)[0].OK || (*log)[1].OK);
  EXPECT_EQ((*log)[0].ClientIP, "127.0.0.1");
}

// The command run by hand: usage errors, and no SSH_CONNECTION.
TEST(SSHExport, CommandByHand) {
  testutil::TempDir dir;
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), DODIVE_BINARY);
    auto r = exec::Run(args, {.unset_env = {"SSH_CONNECTION"}, .timeout = 60s});
    EXPECT_TRUE(r);
    return r ? *r : exec::Output{};
  };
  auto none = run({"cert-export"});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_NE(none.err.find("cert-export: missing --grant-id"), std::string::npos);
  EXPECT_EQ(run({"cert-export", "--bogus"}).exit_code, 2);
  // A fresh store is switched off: refused, audited with an empty client address.
  auto r = run({"cert-export", "--grant-id=web1", "--store=" + (dir / "s/grants.json"),
                "--cert-dir=" + (dir / "c"), "--audit=" + (dir / "audit.log")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(r.err, "cert-export: cert export is globally disabled\n");
  auto log = ReadAuditLog(dir / "audit.log", 0);
  ASSERT_TRUE(log && log->size() == 1);
  EXPECT_EQ((*log)[0].ClientIP, "");
  EXPECT_NE(testutil::ReadFile(dir / "audit.log").find("\"client_ip\":\"\""), std::string::npos);
  // A store that cannot be made: exit 1 with the open message.
  testutil::WriteFile(dir / "file", "x");
  auto bad = run({"cert-export", "--grant-id=a", "--store=" + (dir / "file/grants.json")});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err.rfind("cert-export: open store: create store dir: ", 0), 0u) << bad.err;
}

}  // namespace
}  // namespace dodive::certexport
