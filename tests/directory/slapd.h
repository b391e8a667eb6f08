// A real OpenLDAP slapd for the directory tests, started by the test itself: a cn=config built
// with slapadd -n0 (a small directory-like schema of our own, the memberof overlay on the
// class "group", a self-signed TLS certificate), listening on ldap:// and ldaps:// on
// loopback, logging with -d stats so tests can count BIND operations. Users are added and
// removed with ldapadd / ldapmodify / ldapdelete as an administrator would.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "directory/config.h"
#include "exec/exec.h"
#include "secret/box.h"
#include "testutil/testutil.h"

extern char** environ;

namespace dodive::dirtest {

inline const std::string kSuffix = "dc=example,dc=org";
inline const std::string kRootDN = "cn=admin,dc=example,dc=org";
inline const std::string kRootPW = "root-secret";
inline const std::string kBindDN = "cn=svc-dodive-ldap,ou=Service,dc=example,dc=org";
inline const std::string kBindPW = "svc-Pass-2026!";
inline const std::string kGroupDN = "cn=ZERV-Zugang,ou=Groups,dc=example,dc=org";

struct User {
  int n = 0;           // the GUID is derived from it
  std::string cn;      // RDN value and display name
  std::string mail;    // empty: no mail attribute
  int uac = 512;       // 514 = disabled
  bool member = true;  // member of kGroupDN
  std::vector<std::string> proxyAddresses;
};

inline std::string GUIDBytes(int n) {
  std::string g(16, '\0');
  for (int i = 0; i < 16; ++i) g[i] = static_cast<char>((n * 37 + i * 11 + (n >> 8)) & 0xff);
  g[0] = static_cast<char>(n & 0xff);
  g[1] = static_cast<char>((n >> 8) & 0xff);
  return g;
}
inline std::string GUIDHex(int n) {
  std::string g = GUIDBytes(n), out;
  for (unsigned char c : g) out += fmt::format("{:02x}", c);
  return out;
}
// RFC 4514 escaping of an attribute value inside a DN.
inline std::string EscapeDN(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (std::string_view(",+\"\\<>;=#").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}
inline std::string UserDN(const User& u) {
  return "cn=" + EscapeDN(u.cn) + ",ou=People," + kSuffix;
}

class Slapd {
 public:
  explicit Slapd(int ldap_port = 3389, int ldaps_port = 3636)
      : ldapPort(ldap_port), ldapsPort(ldaps_port) {}
  ~Slapd() { Stop(); }

  // Writes config, certificate and base entries and starts slapd; waits until it answers.
  void Start(const std::string& cn = "dc.example.org") {
    auto r = Run({"/usr/bin/python3", testutil::SourceDir() + "/tests/directory/slapd_prepare.py",
                  dir.string(), cn});
    ASSERT_EQ(r.exit_code, 0) << r.Combined();
    Launch();
    Add(testutil::ReadFile(dir / "base.ldif"));
  }

  void Launch() {
    std::string log = dir / "slapd.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string urls =
        fmt::format("ldap://127.0.0.1:{}/ ldaps://127.0.0.1:{}/", ldapPort, ldapsPort);
    std::string cfg = dir / "config";
    std::vector<std::string> args = {"/usr/sbin/slapd", "-h", urls, "-F", cfg, "-d", "stats"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 100; ++i) {
      auto r = Run({"ldapsearch", "-x", "-H", LDAPURL(), "-s", "base", "-b", "", "(objectClass=*)"},
                   false);
      if (r.exit_code == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "slapd did not start: " << testutil::ReadFile(dir / "slapd.log");
  }

  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int st = 0;
      for (int i = 0; i < 50 && ::waitpid(pid, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      pid = -1;
    }
  }

  std::string LDAPURL() const { return fmt::format("ldap://127.0.0.1:{}", ldapPort); }

  // SHA-256 of the server certificate's DER, lower-case hex.
  std::string Fingerprint() {
    auto r = Run({"openssl", "x509", "-in", dir / "cert.pem", "-noout", "-fingerprint", "-sha256"});
    std::string v = r.out.substr(r.out.find('=') + 1);
    std::string out;
    for (char c : v) {
      if (std::isxdigit(static_cast<unsigned char>(c))) out += static_cast<char>(std::tolower(c));
    }
    return out;
  }

  // Number of simple BIND requests slapd has logged so far.
  int Binds() {
    std::string log = testutil::ReadFile(dir / "slapd.log");
    static const std::regex re(R"(op=\d+ BIND dn=)");
    return static_cast<int>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
  }

  void Add(const std::string& ldif) {
    auto r =
        Run({"ldapadd", "-x", "-c", "-H", LDAPURL(), "-D", kRootDN, "-w", kRootPW}, true, ldif);
    ASSERT_EQ(r.exit_code, 0) << r.Combined().substr(0, 2000);
  }
  void Modify(const std::string& ldif) {
    auto r = Run({"ldapmodify", "-x", "-H", LDAPURL(), "-D", kRootDN, "-w", kRootPW}, true, ldif);
    ASSERT_EQ(r.exit_code, 0) << r.Combined().substr(0, 2000);
  }
  void Delete(const std::vector<std::string>& dns) {
    std::string in;
    for (const auto& d : dns) in += d + "\n";
    auto r = Run({"ldapdelete", "-x", "-H", LDAPURL(), "-D", kRootDN, "-w", kRootPW}, true, in);
    ASSERT_EQ(r.exit_code, 0) << r.Combined().substr(0, 2000);
  }

  // Adds users and then (re)writes the group's member list with the members among them.
  void AddUsers(const std::vector<User>& users) {
    std::string ldif;
    for (const auto& u : users) ldif += UserLDIF(u) + "\n";
    Add(ldif);
    std::string mod = "dn: " + kGroupDN + "\nchangetype: modify\nadd: member\n";
    bool any = false;
    for (const auto& u : users) {
      if (u.member) {
        mod += "member: " + UserDN(u) + "\n";
        any = true;
      }
    }
    if (any) Modify(mod);
  }

  static std::string UserLDIF(const User& u) {
    std::string g = GUIDBytes(u.n);
    std::string s = "dn: " + UserDN(u) + "\nobjectClass: user\ncn: " + u.cn + "\nsn: " + u.cn +
                    "\ndisplayName: " + u.cn + "\nobjectCategory: person\nobjectGUID:: " +
                    secret::Base64Encode(reinterpret_cast<const uint8_t*>(g.data()), g.size()) +
                    "\nsAMAccountName: u" + std::to_string(u.n) + "\nuserPrincipalName: u" +
                    std::to_string(u.n) + "@example.org" +
                    "\nuserAccountControl: " + std::to_string(u.uac) + "\n";
    if (!u.mail.empty()) s += "mail: " + u.mail + "\n";
    for (const auto& p : u.proxyAddresses) s += "proxyAddresses: " + p + "\n";
    return s;
  }

  testutil::TempDir tmp;
  std::filesystem::path dir = tmp.path();
  int ldapPort, ldapsPort;
  pid_t pid = -1;

  exec::Output Run(const std::vector<std::string>& argv, bool expect = true,
                   const std::string& in = {}) {
    exec::Options o;
    o.stdin_data = in;
    o.timeout = std::chrono::seconds(120);
    auto r = exec::Run(argv, o);
    if (expect) {
      EXPECT_TRUE(r) << argv[0];
    }
    return r ? *r : exec::Output{.exit_code = -1};
  }
};

// The sync's settings for `ldap` over LDAPS with its certificate pinned, the service account
// and the access group, the rest as set up.
inline directory::Config SyncConfig(Slapd& ldap) {
  directory::Config c = directory::SetupDefaults();
  c.Host = "127.0.0.1";
  c.Port = ldap.ldapsPort;
  c.TLSMode = "ldaps";
  c.PinSHA256 = ldap.Fingerprint();
  c.BaseDN = kSuffix;
  c.BindDN = kBindDN;
  c.BindPassword = kBindPW;
  c.GroupDN = kGroupDN;
  return c;
}

}  // namespace dodive::dirtest
