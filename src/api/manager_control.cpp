/*
 * Adapts haproxy::Manager to the HAProxyControl interface, so users of the interface need not know
 * the manager. A deploy has its revocations and its result translated between the types of the two
 * sides. Questions about worker processes go to a WorkerWatch built from the manager's socket and
 * config paths; the other calls pass straight through.
 */
#include "api/manager_control.h"

#include "deviceca/ca.h"
#include "haproxy/manager.h"
#include "haproxy/workers.h"

namespace dodive::api {

namespace {

class ManagerControl final : public HAProxyControl {
 public:
  // Both paths are asked of the manager once, at construction.
  explicit ManagerControl(haproxy::Manager& m) : m_(m), workers_(m.SocketPath(), m.ConfigPath()) {}
  Status SyncConfig(const std::vector<store::ProxyHost>& hosts, const store::PerfSettings& perf,
                    const std::vector<Revocation>& revocations, DeployResult& result) override {
    // The interface has its own Revocation type; serial and time are carried over, with the
    // entries in the same order.
    std::vector<deviceca::Revocation> revs;
    revs.reserve(revocations.size());
    for (const auto& r : revocations) revs.push_back({r.Serial, r.At});
    auto res = m_.SyncConfig(hosts, perf, revs);
    // Warnings and the unconfirmed value are handed over before the status is returned, so the
    // caller gets them for a failed deploy too.
    result.Warnings = std::move(res.Warnings);
    result.Unconfirmed = res.Unconfirmed;
    return res.status;
  }
  // The server states the deploy hands to the next worker are asked for while the hosts
  // are read.
  void PrepareDeploy() override { m_.StartStateDump(); }
  Result<std::string> GenerateConfig(const std::vector<store::ProxyHost>& hosts,
                                     const store::PerfSettings& perf) override {
    return m_.GenerateConfig(hosts, perf);
  }
  Status CheckDeploy(const std::vector<store::ProxyHost>& hosts,
                     const store::PerfSettings& perf) override {
    return m_.CheckDeploy(hosts, perf);
  }
  std::string ConfigPath() const override { return m_.ConfigPath(); }
  Status ValidateFile(const std::string& path) override { return m_.ValidateFile(path); }
  Status Reload() override { return m_.Reload(); }
  std::string SocketPath() const override { return m_.SocketPath(); }
  std::optional<std::vector<int>> WorkerPids() override { return workers_.Pids(); }
  std::optional<std::vector<uint32_t>> WorkerUsers() override { return workers_.Users(); }
  std::optional<std::set<std::string>> GetBoundPorts() override { return m_.GetBoundPorts(); }
  Result<std::vector<haproxy::BackendServerStatus>> GetBackendStatus() override {
    return m_.GetBackendStatus();
  }
  Result<std::vector<haproxy::Session>> GetSessions() override { return m_.GetSessions(); }
  Status SetServerState(std::string_view backend, std::string_view server,
                        std::string_view state) override {
    return m_.SetServerState(backend, server, state);
  }

 private:
  haproxy::Manager& m_;
  haproxy::WorkerWatch workers_;
};

}  // namespace

// The caller owns the result but not the manager behind it, which has to stay alive as long as the
// result is used.
std::unique_ptr<HAProxyControl> NewManagerControl(haproxy::Manager& m) {
  return std::make_unique<ManagerControl>(m);
}

}  // namespace dodive::api
