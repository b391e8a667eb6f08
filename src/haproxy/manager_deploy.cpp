// The deploy: one transaction that ends either with every new file in place and a new HAProxy
// worker serving them, or with every file back as it was.
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "base/thread.h"
#include "clock/clock.h"
#include "deviceca/ca.h"
#include "fsutil/fsutil.h"
#include "haproxy/acl.h"
#include "haproxy/bindcheck.h"
#include "haproxy/devicecert_files.h"
#include "haproxy/filewriter.h"
#include "haproxy/gate.h"
#include "haproxy/layout.h"
#include "haproxy/manager.h"
#include "haproxy/render.h"
#include "log/log.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {
namespace {

constexpr size_t kArchiveKeep = 20;
// How old the server states asked for ahead of a deploy (Manager::StartStateDump) may be for
// the deploy to use them: long enough for its caller to gather ten thousand hosts.
constexpr std::chrono::seconds kEarlyStatesFresh{2};

// Puts what was written to `path` on disk.
Status SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errf("open {}: {}", path, std::strerror(errno));
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Errf("sync {}: {}", path, std::strerror(e));
  }
  ::close(fd);
  return Ok();
}

Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Errf("rename {} {}: {}", from, to, std::strerror(errno));
  }
  return Ok();
}

void Remove(const std::string& path) {
  ::unlink(path.c_str());
}

}  // namespace

Result<int> Manager::RecoverInterruptedDeploy() {
  std::lock_guard deploy_lock(mu_);
  if (afterwork_.joinable()) afterwork_.join();
  return RecoverDeploy(DeployMarker(), config_path_);
}

void Manager::Settle() {
  std::lock_guard deploy_lock(mu_);
  if (afterwork_.joinable()) afterwork_.join();
}

Result<std::string> Manager::CurrentConfig() {
  return ReadConfig(config_path_);
}

Result<std::string> Manager::GenerateConfig(const std::vector<store::ProxyHost>& hosts,
                                            const store::PerfSettings& perf) {
  auto base = ReadConfig(config_path_);
  if (!base) return Wrapped(base.error(), "read config");
  auto gen = GenerateConfigText(*base, hosts, perf, CurrentLayout());
  if (!gen) return std::unexpected(gen.error());
  return gen->Text;
}

Status Manager::CheckDeploy(const std::vector<store::ProxyHost>& hosts,
                            const store::PerfSettings& perf) {
  std::lock_guard deploy_lock(mu_);
  auto prev = ReadConfig(config_path_);
  if (!prev) return Wrapped(prev.error(), "read config");
  // The files the checked configuration names in place of those a deploy writes.
  const std::string dir = config_path_ + ".check";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!std::filesystem::create_directory(dir, ec))
    return Errf("check folder {}: {}", dir, ec ? ec.message() : "exists");
  struct Drop {
    std::string dir;
    ~Drop() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } drop{dir};
  ::chmod(dir.c_str(), 0750);
  Layout layout = CurrentLayout();
  layout.crt_list = dir + "/crt-list.txt";
  layout.crt_list_devicecerts = dir + "/crt-list-devicecerts.txt";
  layout.device_ca_pem = dir + "/device-ca.pem";
  layout.device_ca_crl = dir + "/device-ca.crl";  // not written: the list is the deploy's own
  layout.devicecerts_dir = dir + "/devicecerts";
  if (AnyDeviceCertAccess(hosts)) {
    // The device CA in place, or, where there is none yet (the deploy makes one), one made
    // for the check alone.
    auto ca = deviceca::Load(deviceca::DefaultDir());
    if (!ca) ca = deviceca::Ensure(dir + "/ca");
    if (!ca) return Wrapped(ca.error(), "Geräte-CA");
    DODIVE_TRY(WriteFileFreshWithPerms(layout.device_ca_pem, ca->CertPEM(), 0644, false));
  }
  auto gates = ResolveCertGates(hosts, ParseBaseEnv(*prev), layout);
  if (!gates) return std::unexpected(gates.error().Wrap("device certificates"));
  const CertGateSet& gs = gates->Set;
  if (gs.Active()) {
    std::filesystem::create_directory(layout.devicecerts_dir, ec);
    for (int64_t id : gs.Order) {
      const CertGate& g = gs.Gates.at(id);
      DODIVE_TRY(WriteFileFreshWithPerms(g.ACLPath, allowlistText(g, false), 0640, false));
    }
  }
  auto text = RenderFullConfig(*prev, hosts, perf, gs, layout, true);
  if (!text) return std::unexpected(text.error());
  CrtLists lists = BuildCrtLists(layout.certs_dir, hosts, gs);
  if (gs.Active() && lists.Device.empty())
    return Err("das Zertifikats-Frontend bekäme eine leere crt-list — Deploy abgebrochen");
  DODIVE_TRY(WriteFileFreshWithPerms(layout.crt_list, JoinLines(lists.Main), 0640, false));
  DODIVE_TRY(
      WriteFileFreshWithPerms(layout.crt_list_devicecerts, JoinLines(lists.Device), 0640, false));
  const std::string cfg = dir + "/haproxy.cfg";
  DODIVE_TRY(WriteFileFreshWithPerms(cfg, *text, 0640, /*sync=*/false));
  if (auto checked = ValidateFile(cfg); !checked) {
    return std::unexpected(checked.error().Wrap("config validation failed"));
  }
  if (auto s = CheckNewBinds(*prev, *text, [this] { return OwnListenPorts(); }); !s) {
    return std::unexpected(s.error().Wrap("haproxy reload"));
  }
  return Ok();
}

void Manager::archiveConfig(const std::string& previous, clock::TimePoint at) {
  if (previous.empty()) return;
  std::filesystem::path dir = std::filesystem::path(config_path_).parent_path() / "backups";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    log::Warn("config archive dir: {}", ec.message());
    return;
  }
  ::chmod(dir.c_str(), 0770);
  std::string name = "haproxy-" + textfmt::FormatLocalStamp(at) + ".cfg";
  if (auto s = WriteFileWithPerms((dir / name).string(), previous, 0640); !s) {
    log::Warn("config archive write: {}", s.error().message);
    return;
  }
  // Keep the newest ones: the time stamp in the name sorts them chronologically.
  std::vector<std::string> files;
  glob_t g{};
  if (::glob((dir / "haproxy-*.cfg").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(files.begin(), files.end());
  for (size_t i = 0; i + kArchiveKeep < files.size(); ++i) Remove(files[i]);
}

DeployResult Manager::SyncConfig(const std::vector<store::ProxyHost>& hosts,
                                 const store::PerfSettings& perf,
                                 const std::vector<deviceca::Revocation>& revocations) {
  std::lock_guard deploy_lock(mu_);
  std::lock_guard reload_lock(reload_mu_);
  // The previous deploy's marker must be gone, and its copies written, before this one
  // writes its own.
  if (afterwork_.joinable()) afterwork_.join();
  DeployResult res;
  // With HAProxy stopped the deploy is refused before it writes anything.
  if (auto up = masterRunning(); !up) {
    res.status = std::unexpected(up.error());
    return res;
  }
  // Every file is recorded in the marker before it is replaced (see RecoverInterruptedDeploy).
  rollbackSet rb(DeployMarker());
  const Layout layout = CurrentLayout();
  // Puts every replaced file back. A certificate list, or after a refused reload the
  // configuration, that cannot be put back is an error the operator must act on: HAProxy's next
  // load would read what this deploy wrote. Returns false when the configuration stayed the
  // rejected one.
  bool reload_refused = false;
  auto undo = [&] {
    bool config_back = true;
    rb.restore([&](const fileSnapshot& f, const Error& e) {
      if (f.path == layout.crt_list || f.path == layout.crt_list_devicecerts) {
        log::Error("crt-list rollback failed: {}", e.message);
        return true;
      }
      if (f.path == config_path_ && reload_refused) {
        config_back = false;
        log::Error(
            "writing the previous configuration back failed: {} — {} now holds a configuration "
            "HAProxy rejected; the previous one is in {}.bak",
            e.message, config_path_, config_path_);
        return true;
      }
      return false;
    });
    return config_back;
  };
  auto fail = [&](Error e) {
    undo();
    res.status = std::unexpected(std::move(e));
    return std::move(res);
  };

  // Every ACL file and the server-state file the configuration names must exist, or HAProxy
  // refuses the configuration.
  if (auto s = EnsureBannedACL(); !s) log::Warn("ensure banned ACL file: {}", s.error().message);
  if (auto s = EnsureGeoBlockACL(); !s) log::Warn("ensure ACL files: {}", s.error().message);
  if (auto s = EnsureACLFiles(); !s) log::Warn("ensure ACL files: {}", s.error().message);
  // The serving worker's server states go to the server-state file, which the next worker
  // reads at its start: asked for while the caller gathered the hosts (StartStateDump) or
  // else now, written while this deploy renders and writes its files, and done before the
  // check (measured per round, a dump beside "haproxy -c" slowed the check by more than the
  // dump takes).
  uint64_t server_changes = 0;
  std::future<std::optional<std::string>> states;
  {
    // The answer asked for by this deploy's caller while it gathered the hosts; one asked
    // for long ago, or by another caller, may be older than what this deploy must keep.
    std::lock_guard l(early_mu_);
    if (early_.reply.valid() && early_.owner == std::this_thread::get_id() &&
        std::chrono::steady_clock::now() - early_.at < kEarlyStatesFresh) {
      server_changes = early_.changes;
      states = std::move(early_.reply);
    }
  }
  if (!states.valid()) {
    server_changes = server_changes_.load();
    states = std::async(std::launch::deferred, [this] { return readServerState(); });
  }
  std::jthread dump = StartOrRunHere([this, states = std::move(states)]() mutable {
    if (auto reply = states.get()) writeServerState(*reply);
  });

  auto prev = ReadConfig(config_path_);
  if (!prev) return fail(prev.error().Wrap("read config"));
  const std::string& previous = *prev;

  if (AnyDeviceCertAccess(hosts)) {
    if (auto s = publishDeviceCA(rb); !s) return fail(s.error());
  }
  const BaseEnv env = ParseBaseEnv(previous);
  auto gates = ResolveCertGates(hosts, env, layout);
  if (!gates) return fail(gates.error().Wrap("device certificates"));
  for (const auto& w : gates->Warnings) {
    log::Warn("device certificates: {}", w);
    res.Warnings.push_back(w);
  }
  CertGateSet& gs = gates->Set;
  if (gs.Active()) {
    if (auto s = publishDeviceCRL(revocations, rb); !s) return fail(s.error());
    if (auto s = publishDeviceAllowlists(rb, gs); !s) return fail(s.error());
    gs.HasCRL = true;
  }

  deployStep("files-published");
  auto text = RenderFullConfig(previous, hosts, perf, gs, layout, true);
  if (!text) return fail(text.error());
  CrtLists lists = BuildCrtLists(layout.certs_dir, hosts, gs);
  for (const auto& w : lists.Warnings) {
    log::Warn("crt-list build: {}", w);
    res.Warnings.push_back(w);
  }
  if (gs.Active() && lists.Device.empty()) {
    return fail(Error("das Zertifikats-Frontend bekäme eine leere crt-list — Deploy abgebrochen"));
  }

  // A certificate list whose text is what is in place already is neither written nor swapped
  // (adding a host without TLS changes neither list).
  const auto prev_main_file = ReadConfig(layout.crt_list);
  const auto prev_device_file = ReadConfig(layout.crt_list_devicecerts);
  const std::string prev_main = prev_main_file ? *prev_main_file : std::string();
  const std::string main_text = JoinLines(lists.Main);
  const std::string device_text = JoinLines(lists.Device);
  const bool main_changed = !prev_main_file || *prev_main_file != main_text;
  const bool device_changed = !prev_device_file || *prev_device_file != device_text;
  const std::string main_new = layout.crt_list + ".new";
  const std::string device_new = layout.crt_list_devicecerts + ".new";
  const std::string config_new = config_path_ + ".new";
  if (main_changed) {
    if (auto s = WriteFileWithPerms(main_new, main_text, 0640); !s) {
      return fail(s.error().Wrap("write crt-list temp"));
    }
  }
  if (device_changed) {
    if (auto s = WriteFileWithPerms(device_new, device_text, 0640); !s) {
      Remove(main_new);
      return fail(s.error().Wrap("write device crt-list temp"));
    }
  }
  // Synced below, beside the dump and the marker: it must be on disk before it replaces the
  // configuration.
  // The configuration carries the administration host's hop secret: HAProxy's group reads it,
  // no other account.
  if (auto s = WriteFileFreshWithPerms(config_new, *text, 0640, /*sync=*/false); !s) {
    Remove(main_new);
    Remove(device_new);
    return fail(s.error().Wrap("write config temp"));
  }
  deployStep("lists-written");

  // From here on the undo also puts the replaced certificate lists and the configuration back
  // (newest snapshot first); one write of the marker names them all. The configuration is only
  // replaced after the check, until then its kept copy is the file itself.
  const bool lists_changed = main_changed || device_changed;
  std::vector<std::string> replaced;
  if (main_changed) replaced.push_back(layout.crt_list);
  if (device_changed) replaced.push_back(layout.crt_list_devicecerts);
  replaced.push_back(config_path_);
  // The marker must be on disk before the first file it names is replaced. With both lists
  // unchanged that is the configuration, replaced only after the check: the marker is then
  // written beside the sync of the new file.
  std::jthread marker;
  if (lists_changed)
    rb.add(replaced);
  else
    marker = StartOrRunHere([&] { rb.add(replaced); });
  if (main_changed) {
    if (auto s = Rename(main_new, layout.crt_list); !s) {
      Remove(main_new);
      Remove(device_new);
      Remove(config_new);
      return fail(s.error().Wrap("promote crt-list"));
    }
  }
  if (device_changed) {
    if (auto s = Rename(device_new, layout.crt_list_devicecerts); !s) {
      Remove(device_new);
      Remove(config_new);
      return fail(s.error().Wrap("promote device crt-list"));
    }
  }
  deployStep("lists-promoted");
  // Whether HAProxy can bind what the new configuration adds depends on the text alone:
  // found out beside the syncs and the check (at a thousand hosts both texts take a moment
  // to read through), acted on after the check.
  std::future<Status> binds = AsyncOrDeferred([this, &previous, &text] {
    return CheckNewBinds(previous, *text, [this] { return OwnListenPorts(); });
  });
  // What must be on disk before the swap is synced before the check, beside the dump and
  // the marker's write (their syncs share the journal's commits): synced writes beside
  // "haproxy -c" slowed the check through the file system's journal.
  Status synced = SyncFile(config_new);
  if (dump.joinable()) dump.join();
  if (marker.joinable()) marker.join();
  auto checked = ValidateFile(config_new);
  if (!checked) {
    Remove(config_new);
    return fail(checked.error().Wrap("config validation failed"));
  }
  if (!synced) {
    Remove(config_new);
    return fail(synced.error().Wrap("write config temp"));
  }
  // A new listen address another program holds would make HAProxy retry its bind for about
  // two seconds before the master reports the refused load: find it here and refuse the same
  // way, without a reload.
  if (auto s = binds.get(); !s) {
    Remove(config_new);
    Error err = s.error().Wrap("haproxy reload");
    err.message += "; die bisherige Konfiguration bleibt in Kraft";
    return fail(std::move(err));
  }
  deployStep("checked");
  // A server state or weight set at runtime since the dump began would be lost with the
  // serving worker: dump again.
  if (server_changes_.load() != server_changes) dumpServerState();

  if (auto s = Rename(config_new, config_path_); !s) {
    return fail(s.error().Wrap("promote config"));
  }
  deployStep("config-promoted");

  // The copies of the previous files (the backups and the archive), synced as before, are
  // needed by nothing on the way to the new worker: written after the answer of a deploy
  // that succeeds (their syncs beside HAProxy's load slowed it through the file system's
  // journal), before the answer of one that fails.
  auto copies = [this, crt_bak = layout.crt_list + ".bak", prev_main,
                 previous = std::string(previous), at = clock::Now()] {
    if (!prev_main.empty()) (void)WriteFileWithPerms(crt_bak, prev_main, 0640);
    if (auto s = WriteFileWithPerms(config_path_ + ".bak", previous, 0640); !s) {
      log::Warn("could not write config backup: {}", s.error().message);
    }
    archiveConfig(previous, at);
  };
  auto reloaded = reloadLocked(/*dump_state=*/false);
  if (reloaded) {
    deployStep("reloaded");
    res.Unconfirmed = unconfirmed_;
    std::string socket_dir = env.Chroot.empty() ? layout.socket_dir : env.Chroot;
    auto stale = staleDeviceCertFiles(hosts, socket_dir, gs);
    if (stale.empty()) {
      // The marker goes after the answer too (its removal can wait milliseconds for the
      // journal), and the kept copies once its removal is on disk. Should a kill or a power
      // loss leave the marker, the next start puts the previous files back and then deploys
      // the stored hosts again. The next deploy, a recovery and the destruction wait for it.
      afterwork_ = StartOrRunHere([copies = std::move(copies), marker = DeployMarker(),
                                   kept = rb.releaseKeepingMarker()]() mutable {
        copies();
        if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
          // Still naming the kept copies: they stay for the recovery at the next start.
          log::Warn("deploy marker {}: {}", marker, std::strerror(errno));
          return;
        }
        discardKept(marker, kept);
      });
    } else {
      // The previous configuration may name the files about to be removed: the marker must
      // be gone for good first.
      rb.commit();
      pruneDeviceCertFiles(stale);
      afterwork_ = StartOrRunHere(std::move(copies));
    }
    return res;
  }
  copies();

  // No new worker serves the new configuration: every file goes back, by rename, and HAProxy
  // is reloaded once more so that a worker serves the restored configuration.
  Error err = reloaded.error().Wrap("haproxy reload");
  deployStep("reload-failed");
  reload_refused = true;
  const bool config_back = undo();
  deployStep("restored");
  if (!config_back) {
    // A reload now would load the rejected configuration again.
    err.message += fmt::format(
        "; die bisherige Konfiguration ließ sich nicht zurückschreiben: {} enthält die "
        "abgelehnte, die bisherige liegt in {}.bak",
        config_path_, config_path_);
  } else if (auto again = reloadLocked(); again) {
    err.message += "; die bisherige Konfiguration wurde zurückgeschrieben und neu geladen";
  } else {
    err.message +=
        "; die bisherige Konfiguration wurde zurückgeschrieben, ihr Neuladen schlug aber "
        "ebenfalls fehl: " +
        again.error().message;
  }
  res.status = std::unexpected(std::move(err));
  return res;
}

}  // namespace dodive::haproxy
