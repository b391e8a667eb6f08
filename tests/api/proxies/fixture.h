// A fresh store and host paths under a temporary root for every test, and a fake HAProxy
// control that records what the apply hands over.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/apply.h"
#include "clock/clock.h"
#include "paths/paths.h"
#include "store/db.h"
#include "testutil/testutil.h"

// The loop wrapper makes the macro a single statement, and binding the result to a reference
// evaluates the expression once. ASSERT_TRUE returns from the enclosing function, so the macro
// fits only functions returning void.
#define ASSERT_OK(expr)                                                 \
  do {                                                                  \
    auto&& _r = (expr);                                                 \
    ASSERT_TRUE(_r.has_value()) << #expr << ": " << _r.error().message; \
  } while (0)

namespace dodive::api::testing {

// The arguments of one SyncConfig call, held by value so that a test can inspect them after the
// apply has finished.
struct FakeDeploy {
  std::vector<store::ProxyHost> hosts;
  store::PerfSettings perf;
  std::vector<Revocation> revocations;
};

// Answers from public fields that a test sets beforehand. An empty error string means success.
class FakeControl : public HAProxyControl {
 public:
  Status SyncConfig(const std::vector<store::ProxyHost>& hosts, const store::PerfSettings& perf,
                    const std::vector<Revocation>& revs, DeployResult& result) override {
    // Runs before the lock is taken, so a hook may look at the recorded deploys under mu without
    // deadlocking.
    if (hook) hook(hosts);
    std::lock_guard l(mu);
    // Recorded before the failure check: a deploy that fails through failWith still counts, and
    // its warnings are still handed back.
    deploys.push_back({hosts, perf, revs});
    result.Warnings = warnings;
    if (!failWith.empty()) return Err(failWith);
    return Ok();
  }
  Result<std::string> GenerateConfig(const std::vector<store::ProxyHost>& hosts,
                                     const store::PerfSettings&) override {
    if (!generated.empty()) return generated;
    std::string s = "global\n";
    for (const auto& h : hosts) s += "backend " + h.Name + "\n";
    return s;
  }
  std::string ConfigPath() const override { return cfgPath; }
  Status ValidateFile(const std::string& path) override {
    // A refused path is not added to validated.
    if (!validateErr.empty()) return Err(validateErr);
    validated.push_back(path);
    return Ok();
  }
  Result<std::vector<haproxy::BackendServerStatus>> GetBackendStatus() override {
    if (!statusErr.empty()) return Err(statusErr);
    return rows;
  }
  Status SetServerState(std::string_view backend, std::string_view server,
                        std::string_view state) override {
    std::lock_guard l(mu);
    // Noted as backend/server=state ahead of the error check, so refused calls are counted too.
    stateCalls.push_back(std::string(backend) + "/" + std::string(server) + "=" +
                         std::string(state));
    if (!stateErr.empty()) return Err(stateErr);
    return Ok();
  }

  // Taken by SyncConfig and SetServerState; the other methods read their fields without it.
  std::mutex mu;
  std::vector<FakeDeploy> deploys;
  std::vector<std::string> warnings;
  std::string failWith;
  std::string cfgPath;
  std::function<void(const std::vector<store::ProxyHost>&)> hook;
  std::string generated;  // when set, GenerateConfig answers this text
  std::string validateErr;
  std::vector<std::string> validated;
  std::vector<haproxy::BackendServerStatus> rows;
  std::string statusErr;
  std::vector<std::string> stateCalls;
  std::string stateErr;
};

class ApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the directory is created, since paths::Get() has to point below the temporary
    // root by then.
    paths::Set(paths::Paths::UnderRoot(tmp.str()));
    std::filesystem::create_directories(paths::Get().haproxy_certs_dir);
    auto opened = store::DB::Open(DBPath());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    db = std::move(*opened);
  }
  void TearDown() override {
    // db is still null when opening failed in SetUp, because TearDown runs even then.
    if (db) db->Close();
    paths::Set(paths::Paths{});
  }
  // Where the database lives (a fixture may put it on a file system of its own).
  virtual std::string DBPath() { return tmp / "test.db"; }
  // A stored host with one server on 127.0.0.1.
  store::ProxyHost addHost(const std::string& name, bool active = true,
                           std::vector<std::string> hostnames = {}) {
    store::ProxyHost h;
    h.Name = name;
    // An empty list is replaced by a name, so this helper cannot create a host without host names.
    h.Hostnames = hostnames.empty() ? std::vector<std::string>{name + ".example.org"} : hostnames;
    h.IsActive = active;
    h.ListenPort = 443;
    auto st = store::CreateProxyHost(*db, h);
    EXPECT_TRUE(st.has_value()) << st.error().message;
    store::ProxyBackend b;
    b.Name = "s1";
    b.Address = "127.0.0.1";
    b.Port = 8001;
    // Uses the ID that creating the host filled in. The server goes to the store and is not added
    // to the returned h.
    EXPECT_TRUE(store::ReplaceBackends(*db, h.ID, {b}).has_value());
    return h;
  }

  // Declared before db so that it is destroyed after it, and the database is gone before its
  // folder is removed.
  testutil::TempDir tmp;
  std::unique_ptr<store::DB> db;
  FakeControl fake;
};

}  // namespace dodive::api::testing
