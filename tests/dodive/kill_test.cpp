// The real binary killed with SIGKILL in the middle of bursts of device issues, device
// re-issues and host creates (beside a real HAProxy, private network namespace), then started
// again: no live device is left without its enrollment package, every re-issued label has
// exactly one live certificate, no host is without its server, and every write that was
// answered as done is there. A full restore killed before its database is swapped in is taken
// back at the next start, one killed after it is finished.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "exec/exec.h"
#include "store/db.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"
#include "testutil/live_binary.h"
#include "testutil/raw_zip.h"

using namespace dodive;

namespace {

class KillDuringWrites : public testutil::LiveBinaryTest {
 protected:
  void Seed(store::DB& db) override {
    store::Person owner;
    owner.DisplayName = "Owner";
    owner.Source = "manual";
    ASSERT_TRUE(store::CreatePerson(db, owner));
    ownerID = owner.ID;
  }

  apitest::Reply Call(const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& type = "") {
    std::vector<std::string> headers = {CookieOf("admin"), CSRFOf("admin")};
    if (!type.empty()) headers.push_back("Content-Type: " + type);
    return Send(method, target, headers, body);
  }

  int64_t Count(store::DB& db, const std::string& sql) {
    auto r = db.QueryRow(sql);
    EXPECT_TRUE(r && *r);
    return r && *r ? (*r)->Int(0) : -1;
  }

  int64_t ownerID = 0;
};

}  // namespace

constexpr int kWriteDelayMicros = 50000;

// The first child of `parent`, 0 when there is none.
pid_t ChildOf(pid_t parent) {
  std::ifstream f(fmt::format("/proc/{}/task/{}/children", parent, parent));
  pid_t child = 0;
  f >> child;
  return child;
}

// Kills the process at the end of the scope, also when the test stops early.
struct KillAtEnd {
  pid_t pid = 0;
  ~KillAtEnd() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
};

TEST_F(KillDuringWrites, NoHalfMadeDeviceOrHostAfterARestart) {
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> done;      // labels and names answered as created
  std::set<std::string> reissued;  // labels of the re-issued devices
  int next = 0;
  // Three rounds: each kill lands at a random point, and a round under strace takes about 15 s
  // on a quiet machine and up to five times that on two busy cores (see the program's limit).
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // Every write of the database slowed down (strace delays each pwrite64 on its way back),
    // so the kill lands inside multi-step writes rather than between them. The binary runs as
    // the tracer's child and is killed itself: a killed tracer would leave it running. Only the
    // traced call stops the binary (a seccomp filter), every other call runs at full speed.
    auto server =
        Start({"strace", "-f", "--seccomp-bpf", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64",
               "-e", "inject=pwrite64:delay_exit=" + std::to_string(kWriteDelayMicros)});
    KillAtEnd binary{ChildOf(server->pid())};
    ASSERT_GT(binary.pid, 0) << server->Log();
    ASSERT_FALSE(who["admin"].csrf.empty()) << server->Log();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::mutex mu;
    // Devices of this round that are re-issued again and again: label -> current id.
    std::map<std::string, int64_t> current;
    for (int k = 0; k < 3; ++k) {
      std::string label = fmt::format("R{}-{}", round, k);
      auto r = Call("POST", "/api/devices",
                    fmt::format(R"({{"label":"{}","person_id":{}}})", label, ownerID),
                    "application/json");
      ASSERT_EQ(r.status, 200) << r.body;
      current[label] = nlohmann::json::parse(r.body)["id"].get<int64_t>();
      reissued.insert(label);
    }
    std::atomic<int> roundReissues{0};
    std::atomic<int64_t> reissueMicros{0};  // how long the last re-issue took
    auto reissues = [&] {
      for (int i = 0; i < 300 && !stop; ++i) {
        std::string label = fmt::format("R{}-{}", round, i % 3);
        auto began = std::chrono::steady_clock::now();
        auto r = Call("POST", fmt::format("/api/devices/{}/enrollment", current[label]), "{}",
                      "application/json");
        if (r.status != 200) continue;
        reissueMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - began)
                            .count();
        current[label] = nlohmann::json::parse(r.body)["id"].get<int64_t>();
        ++answered;
        ++roundReissues;
      }
    };
    auto burst = [&](bool devices) {
      for (int i = 0; i < 200 && !stop; ++i) {
        int n;
        {
          std::lock_guard l(mu);
          n = next++;
        }
        apitest::Reply r;
        std::string name;
        if (devices) {
          name = fmt::format("D{}", n);
          r = Call("POST", "/api/devices",
                   fmt::format(R"({{"label":"{}","person_id":{}}})", name, ownerID),
                   "application/json");
          if (r.status != 200) continue;
        } else {
          name = fmt::format("H{}", n);
          r = Call("POST", "/proxies",
                   fmt::format("name={0}&hostnames={0}.test&mode=http&is_active=on"
                               "&listen_address=127.0.0.1&listen_port=8088&health_check_type=tcp"
                               "&backend_name%5B%5D=app&backend_address%5B%5D=127.0.0.1"
                               "&backend_port%5B%5D=9000",
                               name),
                   "application/x-www-form-urlencoded");
          if (r.status != 303 || r.Header("Location") != "/proxies?success=created") continue;
        }
        std::lock_guard l(mu);
        done.insert(name);
        ++answered;
      }
    };
    int before = answered;
    std::thread a([&] { burst(true); }), b([&] { burst(false); }), c([&] { reissues(); });
    // Killed after a random number of answers, with more requests in flight; the re-issue
    // that follows its first answers is cut at a random point of its course.
    int target = before + 2 + static_cast<int>(rng() % 6);
    for (int i = 0; i < 3600 && (answered < target || roundReissues < 1) && !server->Exited(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(answered.load(), target) << server->Log();
    EXPECT_GE(roundReissues.load(), 1) << server->Log();
    std::this_thread::sleep_for(
        std::chrono::microseconds(rng() % std::max<int64_t>(1, reissueMicros.load())));
    ::kill(binary.pid, SIGKILL);
    EXPECT_EQ(server->Stop(SIGKILL, std::chrono::seconds(60)), 128 + SIGKILL);
    binary.pid = 0;  // gone: its number may be reused
    stop = true;
    a.join();
    b.join();
    c.join();
  }
  // A start after the last kill, then the check on what it opened.
  auto server = Start();
  ASSERT_EQ(server->Stop(SIGTERM, std::chrono::seconds(60)), 0) << server->Log();
  auto db = store::DB::Open(p.db_path);
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(Count(**db,
                  "SELECT COUNT(*) FROM device_certs d WHERE d.revoked_at IS NULL AND NOT EXISTS "
                  "(SELECT 1 FROM device_enrollments e WHERE e.device_cert_id = d.id)"),
            0);
  // A re-issue is whole or not at all: one live certificate per label, with its package.
  for (const auto& label : reissued) {
    auto r = (*db)->QueryRow(
        "SELECT COUNT(*), (SELECT COUNT(*) FROM device_certs d JOIN device_enrollments e ON "
        "e.device_cert_id = d.id WHERE d.label = ?1 AND d.revoked_at IS NULL) FROM "
        "device_certs WHERE label = ?1 AND revoked_at IS NULL",
        {label});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Int(0), 1) << label << ": live certificates";
    EXPECT_EQ((*r)->Int(1), 1) << label << ": the live one's package";
  }
  EXPECT_EQ(Count(**db,
                  "SELECT COUNT(*) FROM proxy_hosts h WHERE NOT EXISTS (SELECT 1 FROM "
                  "proxy_backends b WHERE b.proxy_host_id = h.id)"),
            0);
  for (const auto& name : done) {
    auto r = (*db)->QueryRow(
        "SELECT (SELECT COUNT(*) FROM device_certs WHERE label = ?1) + (SELECT COUNT(*) FROM "
        "proxy_hosts WHERE name = ?1)",
        {name});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->Int(0), 1) << name << " was answered as created";
  }
  (*db)->Close();
}

namespace {

// A self-signed bundle for `cn` (certificate, then key), as an operator's tool writes one.
std::string SelfSignedBundle(const testutil::TempDir& dir, const std::string& cn) {
  std::string key = dir / (cn + ".key"), crt = dir / (cn + ".crt");
  auto made = exec::Run({"openssl", "req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:P-256", "-subj", "/CN=" + cn, "-days", "2", "-keyout",
                         key, "-out", crt});
  EXPECT_TRUE(made && made->Ok());
  return testutil::ReadFile(crt) + testutil::ReadFile(key);
}

// The certificate block of a bundle, as a TLS client prints the certificate it was served.
std::string LeafOf(const std::string& bundle) {
  return bundle.substr(0, bundle.find("-----END CERTIFICATE-----"));
}

// What HAProxy serves for shop.test on 127.0.0.1:9443.
std::string Served() {
  auto r =
      exec::Run({"openssl", "s_client", "-connect", "127.0.0.1:9443", "-servername", "shop.test"},
                {.timeout = std::chrono::seconds(20)});
  return r ? r->Combined() : r.error().message;
}

// The binary beside HAProxy serving shop.test over TLS (127.0.0.1:9443) with a bundle of its
// own, then killed in the middle of a full restore from the update page.
class KillDuringRestore : public testutil::LiveBinaryTest {
 protected:
  void Seed(store::DB& db) override {
    served_before = SelfSignedBundle(tmp, "shop.test");
    testutil::WriteFile(p.haproxy_certs_dir + "/shop.test.pem", served_before);
    store::ProxyHost h;
    h.Name = "shop";
    h.Hostnames = {"shop.test"};
    h.ListenAddress = "127.0.0.1";
    h.ListenPort = 9443;
    h.TLSTermination = true;
    h.HealthCheckType = "tcp";
    ASSERT_TRUE(store::CreateProxyHost(db, h));
    store::ProxyBackend b;
    b.Name = "app";
    b.Address = "127.0.0.1";
    b.Port = 9000;
    ASSERT_TRUE(store::ReplaceBackends(db, h.ID, {b}));
  }

  apitest::Reply Call(const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& type = "") {
    std::vector<std::string> headers = {CookieOf("admin"), CSRFOf("admin")};
    if (!type.empty()) headers.push_back("Content-Type: " + type);
    return Send(method, target, headers, body);
  }

  // Posts the archive to the full restore on a thread of its own (the binary is killed while it
  // answers) with HAProxy's configuration file replaced by a pipe, then hands the configuration
  // to each reader of the pipe until `stop_at` says the next reader is where the restore is to
  // be cut: the binary is killed there, the file is put back and the binary started again.
  std::unique_ptr<testutil::ServerProcess> CutRestore(
      std::unique_ptr<testutil::ServerProcess> server, const std::string& archive,
      const std::function<bool()>& stop_at) {
    ::signal(SIGPIPE, SIG_IGN);
    const std::string cfg = testutil::ReadFile(p.haproxy_cfg);
    const std::string pipe = tmp / "cfg.pipe";
    EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_EQ(::rename(pipe.c_str(), p.haproxy_cfg.c_str()), 0);
    std::string b = "----dodiveRestoreBoundary";
    std::string body = "--" + b +
                       "\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"full.zip\""
                       "\r\nContent-Type: application/zip\r\n\r\n" +
                       archive + "\r\n--" + b + "--\r\n";
    std::thread restore(
        [&] { Call("POST", "/api/restore/full", body, "multipart/form-data; boundary=" + b); });
    // One pipe per reader: before a reader is handed its copy, a fresh pipe takes the file's
    // place, so the next reader waits on its own pipe and no copy reaches two readers.
    bool cut = false;
    for (int i = 0; i < 3000 && !cut && !server->Exited(); ++i) {
      int fd = ::open(p.haproxy_cfg.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (stop_at()) {
        cut = true;
        EXPECT_EQ(server->Stop(SIGKILL, std::chrono::seconds(60)), 128 + SIGKILL);
      } else {
        ::unlink(pipe.c_str());
        EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
        EXPECT_EQ(::rename(pipe.c_str(), p.haproxy_cfg.c_str()), 0);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        EXPECT_EQ(::write(fd, cfg.data(), cfg.size()), static_cast<ssize_t>(cfg.size()))
            << std::strerror(errno);
      }
      ::close(fd);
    }
    EXPECT_TRUE(cut) << server->Log();
    testutil::WriteFile(tmp / "cfg.real", cfg);
    EXPECT_EQ(::rename((tmp / "cfg.real").c_str(), p.haproxy_cfg.c_str()), 0);
    restore.join();
    server.reset();
    return Start();
  }

  std::string served_before;
};

}  // namespace

// A full restore killed after it put the certificates and the key file in place but before its
// database was swapped in is taken back at the next start: the key that opens the database's
// sealed values and the certificate HAProxy serves are the previous ones. Killed after the swap
// but before the apply, the next start keeps the restored files and applies the restored
// database: HAProxy serves the restored certificate and runs the restored host.
TEST_F(KillDuringRestore, IsTakenBackBeforeItsSwapAndFinishedAfterIt) {
  auto server = Start();
  const std::string key_before = testutil::ReadFile(p.data_dir + "/secret.key");
  ASSERT_NE(Served().find(LeafOf(served_before)), std::string::npos) << server->Log();

  // The backup: the database with one host more, another key and another certificate.
  auto created = Call("POST", "/proxies",
                      "name=restored&hostnames=restored.test&mode=http&is_active=on"
                      "&listen_address=127.0.0.1&listen_port=8088&health_check_type=tcp"
                      "&backend_name%5B%5D=app&backend_address%5B%5D=127.0.0.1"
                      "&backend_port%5B%5D=9000",
                      "application/x-www-form-urlencoded");
  ASSERT_EQ(created.Header("Location"), "/proxies?success=created") << created.body;
  auto backup = Call("POST", "/api/backup");
  ASSERT_EQ(backup.status, 200) << backup.body;
  int64_t restored_id = 0;
  {
    auto db = store::DB::Open(p.db_path);
    ASSERT_TRUE(db) << db.error().message;
    auto row = (*db)->QueryRow("SELECT id FROM proxy_hosts WHERE name = 'restored'");
    ASSERT_TRUE(row && *row);
    restored_id = (*row)->Int(0);
    (*db)->Close();
  }
  auto deleted = Call("POST", fmt::format("/proxies/{}/delete", restored_id));
  ASSERT_EQ(deleted.Header("Location"), "/proxies?success=deleted");
  const std::string key_after = "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=\n";
  const std::string served_after = SelfSignedBundle(tmp, "shop.test");
  std::string archive_path = tmp / "full.zip";
  testutil::RawZip(
      archive_path,
      {{"zerv.db", backup.body}, {"secret.key", key_after}, {"certs/shop.test.pem", served_after}});
  const std::string archive = testutil::ReadFile(archive_path);
  const std::string staging = p.data_dir + "/restore-staging";
  auto hostsNamed = [&](const std::string& name) {
    auto db = store::DB::Open(p.db_path);
    EXPECT_TRUE(db) << db.error().message;
    if (!db) return int64_t{-1};
    auto row = (*db)->QueryRow("SELECT COUNT(*) FROM proxy_hosts WHERE name = ?", {name});
    (*db)->Close();
    return row && *row ? (*row)->Int(0) : -1;
  };

  // Cut once both files are in place: the reader of the pipe is then the render of the backup.
  server = CutRestore(std::move(server), archive, [&] {
    auto manifest = testutil::ReadFile(staging + "/rollback/manifest");
    return std::count(manifest.begin(), manifest.end(), '\n') == 2;
  });
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_EQ(testutil::ReadFile(p.data_dir + "/secret.key"), key_before);
  EXPECT_EQ(testutil::ReadFile(p.haproxy_certs_dir + "/shop.test.pem"), served_before);
  EXPECT_NE(Served().find(LeafOf(served_before)), std::string::npos) << server->Log();
  EXPECT_EQ(hostsNamed("restored"), 0);

  // Cut once the database is swapped in: the reader is then the apply of the restored state.
  server = CutRestore(std::move(server), archive,
                      [&] { return !std::filesystem::exists(staging + "/zerv.db"); });
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_EQ(testutil::ReadFile(p.data_dir + "/secret.key"), key_after);
  EXPECT_EQ(testutil::ReadFile(p.haproxy_certs_dir + "/shop.test.pem"), served_after);
  EXPECT_NE(Served().find(LeafOf(served_after)), std::string::npos) << server->Log();
  EXPECT_EQ(hostsNamed("restored"), 1);
  EXPECT_NE(testutil::ReadFile(p.haproxy_cfg).find("restored.test"), std::string::npos);
  ASSERT_EQ(server->Stop(SIGTERM, std::chrono::seconds(60)), 0) << server->Log();
}
