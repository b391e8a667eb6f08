// The certificate renewer: once a day it corrects each record's expiry from its bundle, renews
// what ends within the renew window (ACME certificates at the CA, self-signed ones anew; uploads
// are only reported), records the outcome, and reloads HAProxy once when anything was renewed.
// Renewals write into the record's own file.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "acme/acme.h"
#include "base/error.h"
#include "clock/clock.h"
#include "pki/bundle.h"
#include "safe/safe.h"
#include "store/certificates.h"
#include "store/db.h"

namespace dodive::acme {

// Reloads HAProxy so that renewed bundles are served.
class HAProxyReloader {
 public:
  virtual ~HAProxyReloader() = default;
  virtual Status Reload() = 0;
};

// The renewals a pass performs; by default those of the ACME manager and its bundle writer.
struct RenewOps {
  std::function<Status(const std::vector<std::string>& names, const IssueOptions& o,
                       const std::string& target)>
      issueHTTP;
  std::function<Status(const std::vector<std::string>& names, const std::string& provider,
                       const std::map<std::string, std::string>& creds, const IssueOptions& o,
                       const std::string& target)>
      issueDNS;
  std::function<Status(const std::vector<std::string>& names, int days, const std::string& target)>
      selfSigned;
  // Held from the check that the record is still the one being renewed, through its new file,
  // to its update: the lock under which everything else changes a certificate's file and
  // record (a deletion, an upload, a request's result). Unset: none.
  std::function<std::unique_lock<std::recursive_timed_mutex>()> lock;
  // Puts the new file (its path, and its content before the renewal, none when there was no
  // file) in force, under that lock, before the record says so. When that fails, it has put the
  // earlier file back: the renewal counts as failed with its error, the record keeps the
  // certificate served. Unset: the caller does it afterwards (one reload after the pass).
  std::function<Status(const std::string& path, const std::optional<std::string>& previous)>
      inForce;
};

// ACME renewals through `acme` (none when absent), self-signed ones written by `bundles`.
RenewOps DefaultRenewOps(Manager* acme, pki::Manager bundles);

// What the renewal of one record came to.
struct RenewOutcome {
  enum class Kind {
    Unsupported,  // a type that is not renewed here (or whose renewal `ops` lacks): untouched
    Failed,       // stored as "failed" with the cause
    Renewed,      // stored as "active" with the new expiry, unless that could not be read
    Stopped,      // cut off by the stop of the service: the record is left as it was
    Superseded,   // the record was deleted or changed meanwhile: nothing written or stored
  };
  Kind kind = Kind::Unsupported;
  size_t names = 0;                        // the names of the renewed bundle
  std::string path;                        // the bundle renewed into
  std::string error;                       // Failed: the cause; Renewed: why no expiry was read
  std::optional<clock::TimePoint> expiry;  // Renewed: the bundle's new expiry
  Status stored = Ok();                    // the status update of the record
};

// Renews one record and stores the outcome: the names of its bundle (else its domain), written
// into the record's own file (else the first name's bundle path of `bundles`). ACME records
// through the issuance their validation method names, self-signed ones made anew for 3650 days;
// on failure the record keeps its expiry and last renewal. The new file and the outcome are
// taken over only while the record still names the same file with the same kind (under
// `ops.lock`): a record deleted or replaced meanwhile keeps what took its place, and no file is
// left without a record. Logs nothing: each caller words it.
RenewOutcome RenewCertificate(store::DB& db, const RenewOps& ops, const pki::Manager& bundles,
                              const IssueOptions& o, const store::Certificate& c);

class Renewer {
 public:
  Renewer(store::DB& db, Manager& manager, HAProxyReloader* reloader, std::chrono::hours interval,
          std::chrono::hours warnWin);

  // The body of the supervised task "cert-renewer": the first pass after 60 s, then one per
  // interval, until Stop. A pass under way ends after the record it is at; the service's stop
  // of the ACME manager cuts that record's issuance short.
  void loop();
  void Stop();
  // One pass; returns the number of renewed certificates.
  int runOnce();
  // Renews one record and records the outcome; true when it renewed.
  bool renewOne(const IssueOptions& o, const store::Certificate& c);

  // The lock under which the renewals take their results over (RenewOps::lock).
  void SetCommitLock(std::function<std::unique_lock<std::recursive_timed_mutex>()> lock) {
    lock_ = std::move(lock);
  }
  // Puts each renewed file in force before its record says so (RenewOps::inForce); the pass
  // then reloads nothing at its end.
  void SetInForce(decltype(RenewOps::inForce) in_force) { in_force_ = std::move(in_force); }
  // Seams for tests: the renewals and the wait before the first pass.
  void SetOps(RenewOps ops) { ops_ = std::move(ops); }
  void SetFirstDelay(std::chrono::milliseconds d) { first_delay_ = d; }

 private:
  store::DB& db_;
  Manager& manager_;
  RenewOps ops_;
  std::function<std::unique_lock<std::recursive_timed_mutex>()> lock_;
  decltype(RenewOps::inForce) in_force_;
  HAProxyReloader* reloader_;
  std::chrono::hours interval_;
  std::chrono::hours warnWin_;
  std::chrono::milliseconds first_delay_{60000};
  safe::StopSignal stop_;
};

std::unique_ptr<Renewer> NewRenewer(store::DB& db, Manager& manager, HAProxyReloader* reloader,
                                    std::chrono::hours interval, std::chrono::hours warnWin);

}  // namespace dodive::acme
