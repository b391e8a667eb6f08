// The real binary killed with SIGKILL in the middle of bursts of device issues, device
// re-issues and host creates (beside a real HAProxy, private network namespace), then started
// again: no live device is left without its enrollment package, every re-issued label has
// exactly one live certificate, no host is without its server, and every write that was
// answered as done is there.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "store/db.h"
#include "store/persons.h"
#include "testutil/live_binary.h"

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
