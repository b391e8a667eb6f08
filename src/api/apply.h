// The apply operation: the one road from the stored proxy hosts to a deployed HAProxy
// configuration. Every change that alters the generated configuration ends in syncHAProxy;
// the configuration diff uses the same gathering (buildSyncHosts) so it compares the live file
// with exactly what an apply would render.
//
// One apply runs at a time in the process: the apply lock is held from gathering the hosts to
// the end of the deploy, so an older gathered state can never be deployed after a newer one.
// A change of one proxy host holds the same lock from its first store write to the end of its
// apply (HostChange), and is taken back in the store when HAProxy refuses it: what is stored
// always matches what HAProxy runs, and one refused host never blocks the next change.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"
#include "haproxy/socket.h"
#include "store/certificates.h"
#include "store/host_snapshot.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"

namespace dodive::store {
class DB;
}

namespace dodive::api {

// One entry of the device-certificate revocation list handed to the deploy.
struct Revocation {
  std::string Serial;  // upper-case hex, as stored for the device certificate
  clock::TimePoint At{};
};

struct DeployResult {
  std::vector<std::string> Warnings;
  // The deploy succeeded, but that HAProxy loaded it is not confirmed (no master CLI).
  bool Unconfirmed = false;
};

// What the apply, the diff and the proxy pages need of the HAProxy manager.
class HAProxyControl {
 public:
  virtual ~HAProxyControl() = default;
  // Renders, checks and deploys the whole configuration; puts the previous files back when the
  // check or the reload fails. Warnings are returned also on failure.
  virtual Status SyncConfig(const std::vector<store::ProxyHost>& hosts,
                            const store::PerfSettings& perf,
                            const std::vector<Revocation>& revocations, DeployResult& result) = 0;
  // Called by the apply before it gathers what it deploys, on the thread that then calls
  // SyncConfig: work of the deploy that needs nothing gathered can start meanwhile.
  virtual void PrepareDeploy() {}
  // The complete configuration text a deploy would write, writing nothing.
  virtual Result<std::string> GenerateConfig(const std::vector<store::ProxyHost>& hosts,
                                             const store::PerfSettings& perf) = 0;
  // What a deploy of these hosts is held to before it replaces anything (the render, HAProxy's
  // check of the configuration with the files it names, the bind check), writing nothing
  // HAProxy serves from and reloading nothing. Errors as SyncConfig's. Without a manager that
  // can check, the render alone.
  virtual Status CheckDeploy(const std::vector<store::ProxyHost>& hosts,
                             const store::PerfSettings& perf) {
    auto text = GenerateConfig(hosts, perf);
    if (!text) return std::unexpected(text.error());
    return Ok();
  }
  // The haproxy.cfg the manager deploys to.
  virtual std::string ConfigPath() const = 0;
  // HAProxy's own check of a configuration file; the error text is its trimmed output.
  virtual Status ValidateFile(const std::string& path) = 0;
  // The server rows of all backends, asked of HAProxy's runtime socket.
  virtual Result<std::vector<haproxy::BackendServerStatus>> GetBackendStatus() {
    return Err("keine HAProxy-Statistik verfügbar");
  }
  // HAProxy's current client sessions ("show sess").
  virtual Result<std::vector<haproxy::Session>> GetSessions() {
    return Err("keine HAProxy-Sitzungsliste verfügbar");
  }
  // HAProxy's runtime socket ("" when unknown).
  virtual std::string SocketPath() const { return ""; }
  // The pids of the HAProxy workers this manager drives (haproxy::WorkerWatch): the processes
  // whose connections to the interface are relayed clients. None without HAProxy; nothing
  // when they cannot be told.
  virtual std::optional<std::vector<int>> WorkerPids() { return std::vector<int>{}; }
  // The users those workers run as (haproxy::WorkerWatch::Users), for where they cannot be
  // seen; nothing when that is not known.
  virtual std::optional<std::vector<uint32_t>> WorkerUsers() { return std::nullopt; }
  // The TCP ports HAProxy listens on; nothing when they cannot be asked.
  virtual std::optional<std::set<std::string>> GetBoundPorts() { return std::nullopt; }
  // A plain reload of the running configuration (the files it names are read again).
  virtual Status Reload() { return Err("kein HAProxy-Laufzeitzugang verfügbar"); }
  // "set server <backend>/<server> state <state>" at runtime; no reload, nothing stored.
  virtual Status SetServerState(std::string_view backend, std::string_view server,
                                std::string_view state) {
    (void)backend, (void)server, (void)state;
    return Err("kein HAProxy-Laufzeitzugang verfügbar");
  }
};

// Where the administration interface is reached from HAProxy (set once at start-up).
struct AdminBackend {
  std::string Host = "127.0.0.1";
  int Port = 8443;
  bool SSL = false;
  // The hop secret the administration host's backend sets (Server::adminHopSecret).
  std::string HopSecret;
};

// The text key of the certificate index: "path:<base name>" and "dom:<lower-case domain>".
using CertIndex = std::map<std::string, store::Certificate>;

struct SyncInput {
  std::vector<store::ProxyHost> Hosts;
  store::PerfSettings Perf;
};

// Cheap to build: holds references only; build one per call.
class Applier {
 public:
  Applier(store::DB& db, HAProxyControl* haproxy, AdminBackend admin)
      : db_(db), haproxy_(haproxy), admin_(std::move(admin)) {}

  // Active hosts with their servers (by name), then the administration host when ready, with
  // the ACME-route flags set; and the performance settings.
  Result<SyncInput> buildSyncHosts();
  // The administration interface's own host, when it is published over HTTPS and its
  // certificate file exists.
  std::optional<store::ProxyHost> adminProxyHostIfReady();
  // Empty when the certificates cannot be listed.
  CertIndex certIndex();
  // The one apply operation (see the file comment).
  Status syncHAProxy();

  HAProxyControl* haproxy() const { return haproxy_; }

 private:
  store::DB& db_;
  HAProxyControl* haproxy_;
  AdminBackend admin_;
};

// Whether an apply of the stored state of `db` would pass: the hosts and settings gathered as
// syncHAProxy gathers them and held to everything its deploy is held to before it replaces
// anything (HAProxyControl::CheckDeploy: the render against the running configuration and the
// certificate folder as they are, HAProxy's check of the configuration, the bind check),
// writing nothing HAProxy serves from and reloading nothing. The refusal is German, for example
// a TLS listener for whose hosts no certificate is found, a line HAProxy refuses (with its
// reasons) or a listen port another program holds. A restore holds the database it is about
// to put in place to it; without a running configuration to render against there is nothing
// to hold it to.
Status checkApplicable(store::DB& db, HAProxyControl& h, const AdminBackend& admin);

// The process-wide apply lock. syncHAProxy takes it; a caller that holds it already (on the
// same thread) may call syncHAProxy.
std::unique_lock<std::recursive_timed_mutex> LockApply();
// The apply lock, waited for at most `limit`; the lock does not own it when the time ran out.
std::unique_lock<std::recursive_timed_mutex> TryLockApply(std::chrono::milliseconds limit);

// Whether the last successful apply of this process wrote the configuration and reloaded
// HAProxy without confirming that HAProxy serves it (no master CLI to tell its new worker from
// one of a reload made elsewhere).
bool LastApplyUnconfirmed();
// What the pages say then.
inline constexpr const char* kApplyUnconfirmedText =
    "Die letzte Änderung wurde geschrieben und HAProxy neu geladen, aber nicht bestätigt: "
    "HAProxy hat keinen Master-Socket (Option -S), über den sich prüfen ließe, dass der neue "
    "Prozess diese Konfiguration geladen hat. Details unter Zustand.";

// The kind of a failed change that could not be taken back: the store holds part of it.
inline constexpr const char* kErrUndoFailed = "undo_failed";

// One change of one proxy host under the apply lock: the snapshot of the host is taken first,
// the caller writes the store, then apply() deploys; when the deploy fails, or the caller
// gives up after a partial write (undo()), the host is put back as the snapshot holds it.
class HostChange {
 public:
  // `id` 0: a host about to be created (call created() once it has its ID).
  HostChange(store::DB& db, int64_t id);
  // Whether the snapshot could be read; without it nothing may be written.
  const Status& ready() const { return ready_; }
  void created(int64_t id);
  // Runs `sync`; on failure undoes the change and returns the deploy's error (with the undo's
  // failure appended and the kind kErrUndoFailed, when that fails too).
  Status apply(const std::function<Status()>& sync);
  // Takes the change back without deploying.
  Status undo();

 private:
  std::unique_lock<std::recursive_timed_mutex> lock_;
  store::DB& db_;
  store::HostSnapshot snap_;
  Status ready_;
};

// The German text shown for a change HAProxy refused (the change is not stored): what went
// wrong in words, then HAProxy's own output.
std::string applyRefusalText(const Error& e);

// A new certificate bundle written beside its place (`staged`) and the place it is to take.
struct StagedBundle {
  std::string staged;
  std::string path;
};
// HAProxy's check of new bundles before they go live: the running configuration with the
// staged files loaded on one more TLS bind (a bare configuration when there is none, or when
// the running one no longer passes by itself). The caller holds the apply lock until the
// files are in place. The refusal is German and carries HAProxy's reasons.
Status checkBundlesWithHAProxy(HAProxyControl& h, const std::vector<StagedBundle>& bundles);
// Makes every bundle writer of the process (pki::SetBundleGate) pass that check under the
// apply lock; nullptr: no check.
void installBundleGate(HAProxyControl* h);
// HAProxy's reasons out of its check output: the text of its ALERT lines without the level,
// process id and parsing position, and without its closing summary lines; the whole output
// when it has none.
std::string haproxyReasons(std::string_view out);

// Sets SkipACMERoute of each host whose certificate is not issued over HTTP-01.
void markACMERoutes(std::vector<store::ProxyHost>& hosts, const CertIndex& index);

}  // namespace dodive::api
