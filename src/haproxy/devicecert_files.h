// The files that hosts behind the device-certificate gate need beside HAProxy's
// configuration: the device CA copy, its revocation list and one serial allowlist per gated
// host. A deploy publishes them, keeps what they were before so that a failed deploy can put
// them back, and removes what no longer belongs to any host after a successful reload.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "deviceca/ca.h"
#include "haproxy/gate.h"
#include "store/proxy_hosts.h"

namespace dodive::haproxy {

// The state of one file before a deploy changed it. The previous file itself is kept under
// a hidden name beside it (a hard link, or a copy where links are impossible), so restoring
// is a rename: the file comes back with its own content, mode and owner.
struct fileSnapshot {
  std::string path;
  std::string keep;  // the kept previous file, empty when there was none
  bool existed = false;

  // Puts the previous file back, or removes the file when there was none. The error reads
  // "restore <path>: <cause>" or "remove <path>: <cause>".
  Status restore() const;
  // Drops the kept copy (the deploy succeeded).
  void discard() const;
};

fileSnapshot snapshotFile(const std::string& path);

// The snapshots of one deploy, restored newest first.
//
// With a marker path, every snapshot is also written down in that file (synced to disk)
// before the file it keeps is replaced, and the marker goes away only once the deploy is
// either committed or undone. A process killed in between leaves the marker behind, and
// RecoverDeploy puts the previous files back at the next start.
class rollbackSet {
 public:
  rollbackSet() = default;
  explicit rollbackSet(std::string marker) : marker_(std::move(marker)) {}
  rollbackSet(const rollbackSet&) = delete;
  rollbackSet& operator=(const rollbackSet&) = delete;
  ~rollbackSet();

  void add(const std::string& path);
  // Several files at once, with one write of the marker.
  void add(const std::vector<std::string>& paths);
  // Called for a file that could not be put back, with the error; true when it has said so
  // itself (otherwise the failure is logged as a warning).
  using RestoreFailed = std::function<bool(const fileSnapshot&, const Error&)>;
  // Restores every snapshot from the last to the first; failures are logged and skipped.
  void restore(const RestoreFailed& failed = {});
  // Keeps the new files: forgets the snapshots and removes the kept copies.
  void commit();
  // Keeps the new files like commit(), but without waiting for the disk: the marker is
  // removed and its folder not synced, and the kept copies are handed to the caller, who
  // removes them with discardKept() later. Until then a marker that a power loss brings back
  // still finds every kept copy it names.
  std::vector<fileSnapshot> release();
  // Like release(), but the marker stays in place for the caller to remove (with the same
  // guarantee: until the kept copies are discarded, a marker still finds every one it names).
  std::vector<fileSnapshot> releaseKeepingMarker();
  size_t size() const { return snaps_.size(); }

 private:
  void writeMarker();
  void dropMarker();

  std::string marker_;
  std::vector<fileSnapshot> snaps_;
};

// Undoes a deploy that a killed process left half done: when `marker` exists, every file it
// names gets its previous version back (or is removed when it did not exist before), newest
// first, and the marker is removed. Then the leftovers of interrupted writes beside the
// configuration are removed: "*.new" files of the configuration and the certificate lists,
// hidden temporary files (".*.tmp") and kept copies no marker names (".*.keep").
// Returns the number of files put back.
Result<int> RecoverDeploy(const std::string& marker, const std::string& config_path);

// Ensures the device CA exists and publishes its certificate (mode 0644).
Status publishDeviceCA(rollbackSet& rb);
// Issues a new CRL with the given revocations and publishes it (mode 0644).
Status publishDeviceCRL(const std::vector<deviceca::Revocation>& revocations, rollbackSet& rb);
// Writes one allowlist per gate (mode 0640) into the allowlist directory.
Status publishDeviceAllowlists(rollbackSet& rb, const CertGateSet& gates);
// The allowlist file of `gate`: one serial a line as the device records hold it, only those
// that are hex numbers (a stored text with a line break would add entries of its own). With
// `name_refused` a serial left out is named in the log.
std::string allowlistText(const CertGate& gate, bool name_refused);
// Makes the removal of a released deploy's marker durable, then removes the kept copies.
void discardKept(const std::string& marker, std::vector<fileSnapshot>& kept);

// What a successful reload leaves stale: allowlists of hosts without a gate, and when no host
// asks for device certificates any more, the device certificate list, the CA copy, the CRL
// and the TLS-leg sockets in socket_dir.
std::vector<std::string> staleDeviceCertFiles(const std::vector<store::ProxyHost>& hosts,
                                              const std::string& socket_dir,
                                              const CertGateSet& gates);
// Removes the files staleDeviceCertFiles named.
void pruneDeviceCertFiles(const std::vector<std::string>& stale);

}  // namespace dodive::haproxy
