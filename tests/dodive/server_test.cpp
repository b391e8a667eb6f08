// Starts the built server as an operator would: first start, shutdown on SIGTERM, and a
// restored data folder that starts and opens its sealed values.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/thread.h"
#include "dodive_cli.h"
#include "exec/exec.h"
#include "secret/box.h"
#include "store/db.h"
#include "testutil/rawsocket.h"
#include "testutil/server_process.h"
#include "testutil/testutil.h"

using namespace dodive;
using namespace std::chrono_literals;

namespace {

using clitest::Dodive;

std::vector<std::string> ServerArgs(const std::string& data) {
  return {"-db",
          data + "/zerv.db",
          "--addr",
          "127.0.0.1:0",
          "-haproxy-config",
          data + "/haproxy.cfg",
          "-haproxy-socket",
          data + "/admin.sock",
          "-cert-dir",
          data + "/certs"};
}

// A data folder with a database holding one admin and a sealed value.
void MakeDataFolder(const testutil::TempDir& dir, const std::string& data) {
  testutil::ServerProcess s(dir, dir / "root", ServerArgs(data), {"ZERV_ADMIN_PASS=correct horse"});
  ASSERT_TRUE(s.Await("READY=1")) << s.Log();
  ASSERT_EQ(s.Stop(SIGTERM, 30s), 0) << s.Log();
  auto db = store::DB::Open(data + "/zerv.db");
  ASSERT_TRUE(db);
  auto box = secret::Box::Load(data + "/secret.key");
  ASSERT_TRUE(box);
  auto sealed = (*box)->EncryptString("geheim");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE((*db)->Exec("INSERT OR REPLACE INTO settings(key, value) VALUES('test_sealed', ?)",
                          {store::Arg(*sealed)}));
  (*db)->Close();
}

}  // namespace

TEST(Server, FirstStartNeedsAPasswordThenStopsCleanlyOnSIGTERM) {
  testutil::TempDir dir;
  std::string data = dir / "data";
  auto none = Dodive(ServerArgs(data), {.unset_env = {"ZERV_ADMIN_PASS", "NOTIFY_SOCKET"}});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_NE(
      none.err.find("No users in database. Set --admin-pass to create the initial admin user."),
      std::string::npos)
      << none.err;

  auto short_pass = ServerArgs(data);
  short_pass.push_back("--admin-pass=short");
  auto refused = Dodive(short_pass, {.unset_env = {"ZERV_ADMIN_PASS", "NOTIFY_SOCKET"}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("create admin: password must be at least 8 bytes"), std::string::npos);

  auto args = ServerArgs(data);
  testutil::ServerProcess s(dir, dir / "root", args, {"ZERV_ADMIN_PASS=correct horse"});
  args.push_back("--admin-pass=correct horse");
  ASSERT_TRUE(s.Await("READY=1")) << s.Log();
  EXPECT_EQ(testutil::ReadFile(data + "/.schema-version").back(), '\n');
  // The password given in the environment is gone from the process's environment block.
  std::string environ_text = testutil::ReadFile(fmt::format("/proc/{}/environ", s.pid()));
  EXPECT_EQ(environ_text.find("correct horse"), std::string::npos);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(s.Stop(SIGTERM, 20s), 0) << s.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 16s);
  EXPECT_NE(s.Log().find("Shutting down..."), std::string::npos);

  // A later start with users and a password changes nothing and says so; over HTTPS it makes
  // its own certificate and serves.
  int port = testutil::FreeLoopbackPort();
  args.insert(args.end(), {"--addr", fmt::format("127.0.0.1:{}", port), "--tls-cert",
                           data + "/cert.pem", "--tls-key", data + "/key.pem"});
  testutil::ServerProcess again(dir, dir / "root", args);
  ASSERT_TRUE(again.Await("READY=1")) << again.Log();
  auto health = exec::Run({"curl", "-ks", "-o", "/dev/null", "-w", "%{http_code}",
                           fmt::format("https://127.0.0.1:{}/healthz", port)},
                          {.timeout = 20s});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->out, "200") << again.Log();
  EXPECT_NE(again.Log().find("Self-signed TLS certificate generated: " + data + "/cert.pem"),
            std::string::npos);
  EXPECT_NE(again.Log().find(fmt::format("listening on 127.0.0.1:{} (HTTPS)", port)),
            std::string::npos);
  kill(again.pid(), SIGTERM);
  EXPECT_TRUE(again.Await("STOPPING=1"));
  EXPECT_EQ(again.Stop(SIGTERM, 20s), 0);
  EXPECT_NE(again.Log().find("Admin user 'admin' already exists, skipping creation."),
            std::string::npos);
}

// SIGTERM while a request's body is still arriving: the request gets its answer, then the
// process ends with code 0.
TEST(Server, SIGTERMLetsARunningRequestAnswer) {
  testutil::TempDir dir;
  std::string data = dir / "data";
  int port = testutil::FreeLoopbackPort();
  auto args = ServerArgs(data);
  args.insert(args.end(), {"--addr", fmt::format("127.0.0.1:{}", port)});
  testutil::ServerProcess s(dir, dir / "root", args, {"ZERV_ADMIN_PASS=correct horse"});
  ASSERT_TRUE(s.Await("READY=1")) << s.Log();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string form = "username=admin&password=falsch-falsch";
  // The header asks for "100 Continue", which comes once the handler reads the body: from then
  // on the request runs (a header not yet read would leave the connection idle).
  std::string head = fmt::format(
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Expect: 100-continue\r\nContent-Length: {}\r\n\r\n",
      form.size());
  ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  char buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0) << s.Log();
  ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  kill(s.pid(), SIGTERM);
  ASSERT_TRUE(s.Await("STOPPING=1")) << s.Log();
  // The body follows while the shutdown runs.
  ASSERT_EQ(send(fd, form.data(), form.size(), MSG_NOSIGNAL), static_cast<ssize_t>(form.size()));
  std::string answer;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 303")) << answer << s.Log();
  EXPECT_EQ(s.Stop(SIGTERM, 30s), 0) << s.Log();
}

// CPU seconds the process has used (user and system).
double CPUSeconds(pid_t pid) {
  std::string stat = testutil::ReadFile(fmt::format("/proc/{}/stat", pid));
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// 2,000 idle connections against an open-file limit of 1,024: the connection cap (half the
// limit) keeps descriptors free, the longest-idle connections make room, new requests are
// answered and the process stays near idle.
TEST(Server, TwoThousandIdleConnectionsAgainstAnOpenFileLimitOf1024) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_GE(own.rlim_max, 2200u) << "the test needs 2,200 descriptors of its own";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
  testutil::TempDir dir;
  std::string data = dir / "data";
  int port = testutil::FreeLoopbackPort();
  auto args = ServerArgs(data);
  args.insert(args.end(), {"--addr", fmt::format("127.0.0.1:{}", port)});
  testutil::ServerProcess s(dir, dir / "root", args, {"ZERV_ADMIN_PASS=correct horse"},
                            {"prlimit", "--nofile=1024:1024", "--"});
  ASSERT_TRUE(s.Await("READY=1")) << s.Log();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  double before = CPUSeconds(s.pid());
  std::this_thread::sleep_for(1s);
  EXPECT_LT(CPUSeconds(s.pid()) - before, 0.3) << "the server spins";
  for (int i = 0; i < 5; ++i) {
    auto health = exec::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                             fmt::format("http://127.0.0.1:{}/healthz", port)},
                            {.timeout = 20s});
    ASSERT_TRUE(health);
    EXPECT_EQ(health->out, "200") << s.Log();
  }
  EXPECT_EQ(s.Log().find("retrying with back-off"), std::string::npos) << "ran out of descriptors";
  for (int fd : idle) close(fd);
  EXPECT_EQ(s.Stop(SIGTERM, 30s), 0) << s.Log();
}

// A plain request on a connection of its own, read until the server closes it ("<no close>"
// at the end when it did not within 20 s).
std::string Exchange(int port, const std::string& method, const std::string& target,
                     const std::string& headers = "", const std::string& body = "") {
  return testutil::ExchangeToClose(
      port, fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{}"
                        "Content-Length: {}\r\n\r\n{}",
                        method, target, headers, body.size(), body));
}

// Exchange, from a socket made under the file-system user `owner` (this thread's alone, so
// other threads keep theirs): the owner the kernel's socket table names for the client's end.
std::string ExchangeAs(uid_t owner, int port, const std::string& method, const std::string& target,
                       const std::string& headers = "", const std::string& body = "") {
  const auto was = static_cast<uid_t>(::syscall(SYS_setfsuid, owner));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::syscall(SYS_setfsuid, was);
  if (fd < 0) return "<no socket>";
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "<refused>";
  }
  const std::string bytes = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n{}Content-Length: {}\r\n\r\n{}",
      method, target, headers, body.size(), body);
  std::string out;
  if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    out = "<short send>";
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  if (n < 0) out += "<no close>";
  ::close(fd);
  return out;
}

// The server running as an account of its own that may make no more threads or processes at
// all (`prlimit --nproc` below what it runs): requests are answered from the threads it has,
// one that needs a thread of its own (a streamed tool run) is answered 503 with the reason in
// German, and the process stays up. Once the limit is lifted the same request streams, and a
// stop ends cleanly: nothing refused was left behind counted as running.
TEST(Server, UnderAThreadLimitItAnswersAndStaysUp) {
  testutil::TempDir dir;
  // An account of this test alone, so that only the server's own threads count.
  const uid_t account = 200000 + static_cast<uid_t>(getpid() % 100000);
  ASSERT_EQ(chown(dir.str().c_str(), account, account), 0);
  ASSERT_EQ(chmod(dir.str().c_str(), 0755), 0);
  const int port = testutil::FreeLoopbackPort();
  auto args = ServerArgs(dir / "data");
  args[3] = fmt::format("127.0.0.1:{}", port);
  const std::string as = fmt::format("{}", account);
  // The test's requests come from sockets of the account too: the server looks at whoever
  // holds the other end of a loopback connection, and a socket of root's might be held by any
  // HAProxy worker running as root on this machine, which an unprivileged server cannot see
  // into, so it would refuse them. A socket of its own user is none of theirs.
  testutil::ServerProcess s(dir, dir / "root", args, {"ZERV_ADMIN_PASS=correct horse"},
                            {"sh", "-c",
                             "chown " + as + " \"$0\" && exec setpriv --reuid=" + as +
                                 " --regid=" + as + " --clear-groups -- \"$@\"",
                             dir / "notify.sock"});
  ASSERT_TRUE(s.Await("READY=1")) << s.Log();
  std::string signIn = ExchangeAs(account, port, "POST", "/login",
                                  "Content-Type: application/x-www-form-urlencoded\r\n",
                                  "username=admin&password=correct+horse");
  ASSERT_TRUE(signIn.starts_with("HTTP/1.1 303")) << signIn << s.Log();
  auto at = signIn.find("zerv_session=");
  ASSERT_NE(at, std::string::npos) << signIn;
  const std::string cookie = "Cookie: " + signIn.substr(at, signIn.find(';', at) - at) +
                             "\r\nSec-Fetch-Site: same-origin\r\n";
  const std::string ping = "/api/tools/ping?host=127.0.0.1&count=1";
  const std::string pid = std::to_string(s.pid());

  // Set by the account itself (this machine gives root no right over other processes' limits):
  // the soft limit, which the account may lower and raise again up to the hard one.
  auto setNproc = [&](const std::string& soft) {
    return exec::Run({"setpriv", "--reuid=" + as, "--regid=" + as, "--clear-groups", "--",
                      "prlimit", "--pid", pid, "--nproc=" + soft + ":"});
  };
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NPROC, &own), 0);
  auto limit = setNproc("1");
  ASSERT_TRUE(limit && limit->Ok()) << (limit ? limit->Combined() : limit.error().message);
  std::string refused = ExchangeAs(account, port, "GET", ping, cookie);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503")) << refused << s.Log();
  EXPECT_NE(refused.find(kNoThreadText), std::string::npos) << refused;
  // Pages and health checks, many at once, are answered by the threads already there.
  std::vector<std::thread> clients;
  std::vector<std::string> answers(16);
  for (size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] {
      answers[i] = ExchangeAs(account, port, "GET", i % 2 ? "/healthz" : "/proxies", cookie);
    });
  }
  for (auto& c : clients) c.join();
  for (const auto& a : answers) {
    const bool served = a.starts_with("HTTP/1.1 200") || a.starts_with("HTTP/1.1 303");
    const bool told = a.starts_with("HTTP/1.1 503") && a.find(kNoThreadText) != std::string::npos;
    EXPECT_TRUE(served || told) << a.substr(0, 300);
  }
  EXPECT_FALSE(s.Exited()) << s.Log();

  auto lifted =
      setNproc(own.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_cur));
  ASSERT_TRUE(lifted && lifted->Ok()) << (lifted ? lifted->Combined() : lifted.error().message);
  std::string streamed = ExchangeAs(account, port, "GET", ping, cookie);
  EXPECT_TRUE(streamed.starts_with("HTTP/1.1 200")) << streamed;
  EXPECT_NE(streamed.find("text/event-stream"), std::string::npos) << streamed;
  EXPECT_EQ(s.Stop(SIGTERM, 30s), 0) << s.Log();
}

TEST(Server, RestoredFolderServesTheSameUsersAndOpensSealedValues) {
  testutil::TempDir dir;
  std::string a = dir / "a", b = dir / "b";
  MakeDataFolder(dir, a);
  std::string zip = dir / "backup.zip";
  auto w = Dodive({"backup", "-db", a + "/zerv.db", "-cert-dir", a + "/certs", "-device-ca",
                   a + "/device-ca", "-haproxy-cfg", a + "/haproxy.cfg", "-crt-list",
                   a + "/crt-list.txt", "--out", zip});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  std::filesystem::create_directories(b);
  auto r = Dodive({"restore", "-db", b + "/zerv.db", "-cert-dir", b + "/certs", "-device-ca",
                   b + "/device-ca", "-haproxy-cfg", b + "/haproxy.cfg", "-crt-list",
                   b + "/crt-list.txt", zip});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Starts without a password: the restored admin exists.
  testutil::ServerProcess s(dir, dir / "root", ServerArgs(b));
  ASSERT_TRUE(s.Await("READY=1")) << s.Log();
  ASSERT_EQ(s.Stop(SIGTERM, 20s), 0) << s.Log();
  auto db = store::DB::Open(b + "/zerv.db");
  ASSERT_TRUE(db);
  auto box = secret::Box::Load(b + "/secret.key", false);
  ASSERT_TRUE(box) << box.error().message;
  auto row = (*db)->QueryRow("SELECT value FROM settings WHERE key='test_sealed'");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*box)->DecryptString((*row)->Text(0)), "geheim");
  auto users = (*db)->QueryRow("SELECT username FROM users");
  ASSERT_TRUE(users && *users);
  EXPECT_EQ((*users)->Text(0), "admin");
  (*db)->Close();
}

// The data folder as a service account may leave it behind when the administrator moves the
// service back to root: links at the names of the files dodive keeps there, to files only root
// should change. dodive started as root follows none of them: the files it writes anew are
// replaced, the ones it cannot replace are refused with the reason, and no target changes.
TEST(Server, FollowsNoLinkAtTheNamesOfItsOwnFiles) {
  testutil::TempDir dir;
  std::string data = dir / "data";
  MakeDataFolder(dir, data);
  const std::string victims = dir / "victims";
  std::filesystem::create_directories(victims);
  auto victim = [&](const std::string& name, const std::string& content) {
    std::string path = victims + "/" + name;
    testutil::WriteFile(path, content);
    ::chmod(path.c_str(), 0640);
    return path;
  };
  auto unchanged = [&](const std::string& path, const std::string& content) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, 0640u) << path;
    EXPECT_EQ(testutil::ReadFile(path), content) << path;
  };
  auto link = [&](const std::string& to, const std::string& name) {
    std::filesystem::remove(data + "/" + name);
    std::filesystem::create_symlink(to, data + "/" + name);
  };

  // Written anew at every start: the link is replaced, its target stays as it was.
  const std::string shadow = victim("shadow", "root:$6$x:19000::::::\n");
  const std::string token = victim("token", std::string(40, 'k'));
  link(shadow, ".schema-version");
  link(token, "csrf.key");
  {
    testutil::ServerProcess s(dir, dir / "root", ServerArgs(data));
    ASSERT_TRUE(s.Await("READY=1")) << s.Log();
    ASSERT_EQ(s.Stop(SIGTERM, 30s), 0) << s.Log();
    EXPECT_NE(s.Log().find("csrf.key ist ein symbolischer Link — nicht gefolgt"), std::string::npos)
        << s.Log();
  }
  unchanged(shadow, "root:$6$x:19000::::::\n");
  unchanged(token, std::string(40, 'k'));
  for (const char* name : {".schema-version", "csrf.key"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((data + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
  }

  // The key of the sealed values and the database cannot be made anew: the start is refused,
  // saying why, and the file behind the link keeps its content and mode.
  struct Row {
    const char* name;
    std::string expect;
  };
  for (const Row& row : {Row{"secret.key", "secret.key ist ein symbolischer Link — nicht gefolgt"},
                         Row{"zerv.db", "zerv.db ist ein symbolischer Link — nicht gefolgt"}}) {
    SCOPED_TRACE(row.name);
    const std::string own = data + "/" + row.name;
    const std::string content = testutil::ReadFile(own);
    const std::string target = victim(row.name, content);
    std::filesystem::rename(own, own + ".aside");
    std::filesystem::create_symlink(target, own);
    {
      testutil::ServerProcess s(dir, dir / "root", ServerArgs(data));
      EXPECT_FALSE(s.Await("READY=1")) << s.Log();
      EXPECT_EQ(s.Stop(SIGTERM, 30s), 1) << s.Log();
      EXPECT_NE(s.Log().find(row.expect), std::string::npos) << s.Log();
    }
    unchanged(target, content);
    std::filesystem::remove(own);
    std::filesystem::rename(own + ".aside", own);
  }
  // The folder as it was serves again.
  testutil::ServerProcess s(dir, dir / "root", ServerArgs(data));
  ASSERT_TRUE(s.Await("READY=1")) << s.Log();
  EXPECT_EQ(s.Stop(SIGTERM, 30s), 0) << s.Log();
}
