// The certificate renewer: once a day it corrects each record's expiry from its bundle, renews
// what ends within the renew window (ACME certificates at the CA, self-signed ones anew; uploads
// are only reported), puts everything it renewed in force with one reload of HAProxy, and then
// records the outcome. Renewals write into the record's own file.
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

// A bundle a renewal wrote in place that is not yet in force: its path and the content it
// replaced (none when there was no file).
struct WrittenBundle {
  std::string path;
  std::optional<std::string> previous;
};
// Puts written bundles in force together, with one apply; one outcome per bundle, in their
// order. When the apply fails, every bundle's earlier content is back (a file that was not there
// removed) and each outcome says why in the pages' words.
using BundlesInForce = std::function<std::vector<Status>(const std::vector<WrittenBundle>&)>;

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
  // Held from the check that the record is still the one being renewed through its new file,
  // and again from the same check through the apply to the record's update: the lock under
  // which everything else changes a certificate's file and record (a deletion, an upload, a
  // request's result). Unset: none.
  std::function<std::unique_lock<std::recursive_timed_mutex>()> lock;
  // Puts the new files in force, under that lock, before the records say so. A file it could
  // not put in force is back as it was: that renewal counts as failed with its outcome, the
  // record keeps the certificate served. Unset: the files count as in force once written.
  BundlesInForce inForce;
};

// ACME renewals through `acme` (none when absent), self-signed ones written by `bundles`.
RenewOps DefaultRenewOps(Manager* acme, pki::Manager bundles);

// What the renewal of one record came to.
struct RenewOutcome {
  enum class Kind {
    Unsupported,  // a type that is not renewed here (or whose renewal `ops` lacks): untouched
    Failed,       // stored as "failed" with the cause
    Written,      // the new bundle lies in place, neither in force nor recorded yet
    Renewed,      // stored as "active" with the new expiry, unless that could not be read
    Stopped,      // cut off by the stop of the service: the record is left as it was
    Superseded,   // the record or its file was changed meanwhile: left to what took its place
  };
  Kind kind = Kind::Unsupported;
  store::Certificate record;               // the record renewed, its expiry as the pass read it
  size_t names = 0;                        // the names of the renewed bundle
  std::string path;                        // the bundle renewed into
  std::string error;                       // Failed: the cause; Renewed: why no expiry was read
  std::optional<clock::TimePoint> expiry;  // Renewed: the bundle's new expiry
  Status stored = Ok();                    // the status update of the record
  // Written: the file's content before the renewal and the one it wrote (none: no file).
  std::optional<std::string> previous, written;
};

// Renews one record and stores the outcome: the names of its bundle (else its domain), written
// into the record's own file (else the first name's bundle path of `bundles`). ACME records
// through the issuance their validation method names, self-signed ones made anew for 3650 days;
// on failure the record keeps its expiry and last renewal. The new file and the outcome are
// taken over only while the record still names the same file with the same kind (under
// `ops.lock`): a record deleted or replaced meanwhile keeps what took its place, and no file is
// left without a record. Logs nothing: each caller words it. WriteRenewal and then
// PutRenewalsInForce of that one.
RenewOutcome RenewCertificate(store::DB& db, const RenewOps& ops, const pki::Manager& bundles,
                              const IssueOptions& o, const store::Certificate& c);

// The first half of a renewal: the new bundle written into the record's file (kind Written),
// not yet put in force and not recorded; or the renewal's failure, stored as RenewCertificate
// stores it.
RenewOutcome WriteRenewal(store::DB& db, const RenewOps& ops, const pki::Manager& bundles,
                          const IssueOptions& o, const store::Certificate& c);

// The second half, for written renewals (kind Written; others are left alone) together, under
// `ops.lock`: those whose record still names the same file with the same kind, and whose file
// still holds what the renewal wrote, are put in force with one `ops.inForce`, and then each is
// recorded: "active" with its new expiry (kind Renewed), or, when it could not be put in force,
// "failed" with the reason and the expiry and last renewal it had (kind Failed; its earlier file
// is back). Any other became someone else's meanwhile (kind Superseded): neither put back nor
// recorded. `applying`, when set, hears how many go to the apply just before it runs (none when
// nothing is left to apply).
void PutRenewalsInForce(store::DB& db, const RenewOps& ops, std::vector<RenewOutcome>& written,
                        const std::function<void(size_t)>& applying = {});

class Renewer {
 public:
  Renewer(store::DB& db, Manager& manager, HAProxyReloader* reloader, std::chrono::hours interval,
          std::chrono::hours warnWin);

  // The body of the supervised task "cert-renewer": the first pass after 60 s, then one per
  // interval, until Stop. A pass under way ends after the record it is at and puts in force
  // what it renewed; the service's stop of the ACME manager cuts that record's issuance short.
  void loop();
  void Stop();
  // One pass; returns the number of renewed certificates.
  int runOnce();
  // Renews one record, puts it in force and records the outcome; true when it renewed.
  bool renewOne(const IssueOptions& o, const store::Certificate& c);

  // The lock under which the renewals take their results over (RenewOps::lock).
  void SetCommitLock(std::function<std::unique_lock<std::recursive_timed_mutex>()> lock) {
    lock_ = std::move(lock);
  }
  // Puts the files a pass renewed in force together before their records say so
  // (RenewOps::inForce), in place of the reloader.
  void SetInForce(BundlesInForce in_force) { in_force_ = std::move(in_force); }
  // Seams for tests: the renewals and the wait before the first pass.
  void SetOps(RenewOps ops) { ops_ = std::move(ops); }
  void SetFirstDelay(std::chrono::milliseconds d) { first_delay_ = d; }

 private:
  store::DB& db_;
  Manager& manager_;
  RenewOps ops_;
  // The renewals with the lock and the apply of this renewer.
  RenewOps ops() const;
  // Logs what the renewal of `c` came to; true when it renewed.
  static bool report(const store::Certificate& c, const RenewOutcome& r);

  std::function<std::unique_lock<std::recursive_timed_mutex>()> lock_;
  BundlesInForce in_force_;
  HAProxyReloader* reloader_;
  std::chrono::hours interval_;
  std::chrono::hours warnWin_;
  std::chrono::milliseconds first_delay_{60000};
  safe::StopSignal stop_;
};

std::unique_ptr<Renewer> NewRenewer(store::DB& db, Manager& manager, HAProxyReloader* reloader,
                                    std::chrono::hours interval, std::chrono::hours warnWin);

}  // namespace dodive::acme
