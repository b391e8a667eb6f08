/*
 * Renews stored certificates in two phases. WriteRenewal gets a new certificate and writes it over
 * the record's file; PutRenewalsInForce then activates the written files together and updates
 * their records. RenewCertificate runs both for one record, and the Renewer's loop does so for the
 * due ones at an interval. A RenewOutcome carries the state between the phases, including the
 * file's contents before and after. The lock from RenewOps is not held while a CA is being asked,
 * so both phases compare the record with the one they started from and give way as superseded when
 * it changed.
 */
#include "acme/renewer.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clock/clock.h"
#include "fsutil/fsutil.h"
#include "log/log.h"
#include "pki/bundle.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::acme {

namespace {

constexpr int kSelfSignedDays = 3650;

std::string rfc3339(const std::optional<clock::TimePoint>& t) {
  return t ? textfmt::FormatRFC3339(*t) : "—";
}

}  // namespace

// Parsing runs without exceptions, so broken text gives a value that is no object and hence an
// empty map. Values other than strings are skipped: {"token":"x","ttl":60} yields only "token".
std::map<std::string, std::string> DecodeDNSCredentials(std::string_view json) {
  std::map<std::string, std::string> out;
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return out;
  for (auto& [k, v] : j.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// The issuing operations keep the bare pointer, so the manager has to outlive the returned value.
// Without a manager they stay empty, and WriteRenewal then passes over "letsencrypt" records. The
// lock and the step that activates files are left for the caller to set.
RenewOps DefaultRenewOps(Manager* acme, pki::Manager bundles) {
  RenewOps ops;
  if (acme) {
    ops.issueHTTP = [acme](const auto& names, const IssueOptions& o, const std::string& target) {
      return acme->IssueHTTPMulti(names, o, target);
    };
    ops.issueDNS = [acme](const auto& names, const std::string& provider, const auto& creds,
                          const IssueOptions& o, const std::string& target) {
      return acme->IssueDNSMulti(names, provider, creds, o, target);
    };
  }
  ops.selfSigned = [bundles = std::move(bundles)](const auto& names, int days,
                                                  const std::string& target) -> Status {
    auto made = bundles.CreateSelfSignedMulti(names, days, target);
    if (!made) return std::unexpected(made.error());
    return Ok();
  };
  return ops;
}

namespace {

// The lock a renewal takes its result over under (none when `ops` has none).
std::unique_lock<std::recursive_timed_mutex> held(const RenewOps& ops) {
  // A lock built without a mutex owns nothing, so callers need not tell the two cases apart. The
  // mutex is recursive, so a thread already holding it can renew without blocking itself.
  return ops.lock ? ops.lock() : std::unique_lock<std::recursive_timed_mutex>();
}

// Whether the record is still the one the renewal started from: same row, same file, same kind.
Status unchanged(store::DB& db, const store::Certificate& c) {
  // A failed lookup comes back as its own error and not as kErrSuperseded; callers treat the two
  // differently.
  auto now = store::GetCertificate(db, c.ID);
  if (!now) return std::unexpected(now.error());
  if (!*now || (*now)->Path != c.Path || (*now)->Type != c.Type)
    return Err(kSupersededText, kErrSuperseded);
  return Ok();
}

}  // namespace

// Does the first phase for one record. Kind Written means only that the new file is on disk: the
// record still shows its old state until PutRenewalsInForce has run. A record whose type has no
// matching operation comes back with the kind it was built with.
RenewOutcome WriteRenewal(store::DB& db, const RenewOps& ops, const pki::Manager& bundles,
                          const IssueOptions& o, const store::Certificate& c) {
  RenewOutcome out;
  out.record = c;
  // The record's file in the certificate folder: a name or stored path that cannot be one (a
  // restored backup) is neither read nor written to.
  auto file = c.Path.empty() ? bundles.BundlePath(c.Domain) : bundles.StoredFile(c.Path);
  if (!file) {
    out.kind = RenewOutcome::Kind::Failed;
    out.error = file.error().message + " — sie wird weder gelesen noch überschrieben";
    // Expiry and last renewal are passed back as they were, so a failure changes only the status
    // and the error text.
    out.stored =
        store::UpdateCertificateStatus(db, c.ID, "failed", out.error, c.ExpiresAt, c.LastRenewedAt);
    return out;
  }
  std::vector<std::string> names;
  if (!c.Path.empty()) {
    // The names come from the present certificate, so a bundle for two names is renewed for both
    // although the record holds only one domain. If the file cannot be read, the domain alone is
    // left.
    if (auto n = pki::CertFileDomains(*file)) names = std::move(*n);
  }
  if (names.empty()) names = {c.Domain};
  out.names = names.size();
  // The record's own file: a wildcard (common name = base name) or a bundle not named after
  // its certificate must not renew into another file.
  out.path = *file;
  // The new file is written under the lock and only while the record is still the one it
  // started from; what it replaced and what it wrote are kept for the apply.
  bool written = false;
  // The order matters: the lock keeps others out, the check comes before anything is touched, and
  // the earlier contents have to be read before write() replaces them, as they are what a failed
  // activation puts back.
  auto commit = [&](const BundleWrite& write) -> Status {
    auto lock = held(ops);
    DODIVE_TRY(unchanged(db, c));
    out.previous = fsutil::ReadFile(out.path);
    DODIVE_TRY(write());
    written = true;
    // Read back from disk, so that PutRenewalsInForce can later tell by comparison whether the
    // file was replaced in between.
    out.written = fsutil::ReadFile(out.path);
    return Ok();
  };
  Status done;
  if (c.Type == "letsencrypt" && ops.issueHTTP && ops.issueDNS) {
    // Works on a copy so the caller's options stay free of this commit, which refers to locals of
    // this call.
    IssueOptions oc = o;
    oc.Commit = commit;
    // Any validation method other than "dns" goes by HTTP.
    done = c.ValidationMethod == "dns"
               ? ops.issueDNS(names, c.DNSProvider, DecodeDNSCredentials(c.DNSCredentials), oc,
                              out.path)
               : ops.issueHTTP(names, oc, out.path);
    // A renewal that wrote its file without the commit still takes it over under it.
    if (done && !written) done = commit([] { return Ok(); });
  } else if (c.Type == "self-signed" && ops.selfSigned) {
    // No CA is involved, so the certificate is made and written inside the commit, under the lock.
    done = commit([&] { return ops.selfSigned(names, kSelfSignedDays, out.path); });
  } else {
    return out;
  }
  // A stop says nothing about the certificate, so the record is not marked as failed and stays due
  // for a later pass.
  if (!done && done.error().Is(kErrStopped)) {
    out.kind = RenewOutcome::Kind::Stopped;
    out.error = done.error().message;
    return out;
  }
  if (done) {
    out.kind = RenewOutcome::Kind::Written;
    return out;
  }
  out.error = done.error().message;
  auto lock = held(ops);
  // The record may have been replaced while the CA was being asked; the failure of an outdated
  // attempt must not be written over it. A lookup that fails for another reason does not count as
  // a change and ends in Failed.
  Status still = done.error().Is(kErrSuperseded) ? done : unchanged(db, c);
  if (!still && still.error().Is(kErrSuperseded)) {
    out.kind = RenewOutcome::Kind::Superseded;
    return out;
  }
  out.kind = RenewOutcome::Kind::Failed;
  out.stored =
      store::UpdateCertificateStatus(db, c.ID, "failed", out.error, c.ExpiresAt, c.LastRenewedAt);
  return out;
}

// Takes the outcomes of kind Written and leaves the others alone. Each one ends as Renewed, Failed
// or Superseded. The lock is held from the first check through the activation to the last record
// update, so nobody holding it can swap a file in between. `applying` is called just before the
// activation, with the number of files.
void PutRenewalsInForce(store::DB& db, const RenewOps& ops, std::vector<RenewOutcome>& written,
                        const std::function<void(size_t)>& applying) {
  auto lock = held(ops);
  // Still the renewal's own: the record unchanged and the file as the renewal left it (an
  // upload or a renewal by hand meanwhile made it someone else's).
  std::vector<RenewOutcome*> own;
  std::vector<WrittenBundle> files;
  for (auto& r : written) {
    if (r.kind != RenewOutcome::Kind::Written) continue;
    Status still = unchanged(db, r.record);
    if (still && fsutil::ReadFile(r.path) != r.written)
      still =
          Err("nicht übernommen: die Zertifikatsdatei wurde inzwischen ersetzt", kErrSuperseded);
    // Only a real change drops the renewal. After a failed lookup the new file is still on disk,
    // so it goes on to be activated.
    if (!still && still.error().Is(kErrSuperseded)) {
      r.kind = RenewOutcome::Kind::Superseded;
      r.error = still.error().message;
      continue;
    }
    // own, files and later applied run in parallel by index. The pointers lead into `written`,
    // which must not grow while they are in use.
    own.push_back(&r);
    files.push_back({r.path, r.previous});
  }
  if (own.empty()) return;
  // Without an inForce operation there is nothing to activate, and a written file counts as in
  // force.
  std::vector<Status> applied(own.size(), Ok());
  if (ops.inForce) {
    if (applying) applying(own.size());
    applied = ops.inForce(files);
    // Makes sure of one result per file: with three files and two results the third becomes an
    // error, so a file nobody vouched for is not recorded as active.
    applied.resize(own.size(), Err("kein Ergebnis der Übernahme"));
  }
  for (size_t i = 0; i < own.size(); ++i) {
    RenewOutcome& r = *own[i];
    const store::Certificate& c = r.record;
    if (!applied[i]) {
      // Not in force: the earlier file is back, and the record keeps naming it.
      r.kind = RenewOutcome::Kind::Failed;
      r.error = applied[i].error().message;
      r.stored =
          store::UpdateCertificateStatus(db, c.ID, "failed", r.error, c.ExpiresAt, c.LastRenewedAt);
      continue;
    }
    // Set before the expiry is read, because the certificate is in force either way. If reading
    // fails, the record is left as it was and r.expiry stays unset, which report() uses to tell
    // the cases apart.
    r.kind = RenewOutcome::Kind::Renewed;
    auto exp = pki::ParseExpiry(r.path);
    if (!exp) {
      r.error = exp.error().message;
      continue;
    }
    r.expiry = *exp;
    r.stored = store::UpdateCertificateStatus(db, c.ID, "active", "", *exp, clock::Now());
  }
}

// Runs both phases for a single record. An outcome that is not Written passes through the second
// phase untouched, so the caller gets the first phase's error as it was.
RenewOutcome RenewCertificate(store::DB& db, const RenewOps& ops, const pki::Manager& bundles,
                              const IssueOptions& o, const store::Certificate& c) {
  std::vector<RenewOutcome> one;
  one.push_back(WriteRenewal(db, ops, bundles, o, c));
  PutRenewalsInForce(db, ops, one);
  return std::move(one.front());
}

// Keeps references to the database and the manager, and ops_ points to the manager as well, so
// both have to outlive the renewer. `reloader` may be null.
Renewer::Renewer(store::DB& db, Manager& manager, HAProxyReloader* reloader,
                 std::chrono::hours interval, std::chrono::hours warnWin)
    : db_(db),
      manager_(manager),
      ops_(DefaultRenewOps(&manager, manager.Bundles())),
      reloader_(reloader),
      interval_(interval),
      warnWin_(warnWin) {}

std::unique_ptr<Renewer> NewRenewer(store::DB& db, Manager& manager, HAProxyReloader* reloader,
                                    std::chrono::hours interval, std::chrono::hours warnWin) {
  return std::make_unique<Renewer>(db, manager, reloader, interval, warnWin);
}

// Only gives the signal: a waiting loop ends, while a running pass finishes its current
// certificate and then activates what it has written.
void Renewer::Stop() {
  stop_.Fire();
}

void Renewer::loop() {
  if (stop_.WaitFor(first_delay_)) return;
  runOnce();
  // The interval starts when a pass ends, so passes of this loop do not overlap however long one
  // takes.
  while (!stop_.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(interval_))) {
    runOnce();
  }
}

// Put together anew on each call from the defaults and the hooks set at that moment. A hook in
// in_force_ takes precedence over the reloader; with neither, written files count as active
// without a reload.
RenewOps Renewer::ops() const {
  RenewOps ops = ops_;
  if (lock_) ops.lock = lock_;
  if (in_force_) {
    ops.inForce = in_force_;
  } else if (reloader_) {
    // A reload that fails leaves HAProxy on the files it had loaded: the earlier ones go back.
    ops.inForce = [r = reloader_](const std::vector<WrittenBundle>& files) {
      std::vector<Status> out(files.size(), Ok());
      // One reload covers the whole batch, so it succeeds or fails for all files together.
      Status st = r->Reload();
      if (st) return out;
      for (size_t i = 0; i < files.size(); ++i) {
        // Each file is put back on its own and gets its own text: one that had earlier contents
        // reports the old certificate as still in force, one that had none reports the new
        // certificate as discarded.
        Status back = pki::PutBackBundle(files[i].path, files[i].previous);
        out[i] = Err(fmt::format("HAProxy neu laden fehlgeschlagen, {}: {}",
                                 !back               ? "die bisherige Datei ließ sich nicht "
                                                       "zurücklegen"
                                 : files[i].previous ? "das bisherige Zertifikat bleibt in Kraft"
                                                     : "das neue Zertifikat wurde verworfen",
                                 st.error().message));
      }
      return out;
    };
  }
  return ops;
}

// Makes one pass over the stored certificates and returns how many were renewed. Outcomes without
// a written file are reported at once, the written ones only after the shared activation, since
// their result is not known before.
int Renewer::runOnce() {
  auto certs = store::ListCertificates(db_);
  if (!certs) {
    log::Printf("[renewer] list certs: {}", certs.error().message);
    return 0;
  }
  auto got = store::GetLESettings(db_);
  // Unreadable settings do not stop the pass; it goes on with the defaults.
  store::LESettings le = got ? *got : store::DefaultLESettings();
  auto now = clock::Now();
  auto window = std::chrono::hours(24) * le.RenewDays;
  // With RenewDays at 30, a certificate expiring in 20 days is due and one expiring in 40 is not.
  // Zero or a negative value falls back to the warning window.
  auto deadline = le.RenewDays > 0 ? now + window : now + warnWin_;
  IssueOptions o{le.Email, le.CAServer, le.KeyType};
  const RenewOps ops = this->ops();

  // Every due certificate is renewed into its file first; then all of them are put in force
  // with one reload, and only then do their records say so.
  std::vector<RenewOutcome> written;
  // A copy, because its expiry is corrected below.
  for (store::Certificate c : *certs) {
    if (stop_.Fired()) break;
    auto file =
        c.Path.empty() ? Result<std::string>(std::string()) : manager_.Bundles().StoredFile(c.Path);
    // The stored date still decides here; if the record is due, WriteRenewal refuses the same path
    // and marks the record as failed.
    if (!file) {
      log::Printf("[renewer] {}: {} — nicht gelesen", textfmt::Quote(c.Domain),
                  file.error().message);
    } else if (!file->empty()) {
      auto exp = pki::ParseExpiry(*file);
      if (!exp) {
        log::Printf(
            "[renewer] {}: Zertifikatsdatei {} nicht lesbar ({}) — verwende den "
            "gespeicherten Wert",
            c.Domain, *file, exp.error().message);
      } else {
        // The file outranks the record: a bundle replaced on disk counts with its real date.
        if (!c.ExpiresAt || *c.ExpiresAt != *exp) {
          log::Printf(
              "[renewer] {}: gespeichertes Ablaufdatum {} weicht von der Datei ab ({}) — "
              "korrigiert",
              c.Domain, rfc3339(c.ExpiresAt), textfmt::FormatRFC3339(*exp));
          if (auto st = store::UpdateCertificateExpiry(db_, c.ID, *exp); !st) {
            log::Printf("[renewer] {}: Ablaufdatum konnte nicht korrigiert werden: {}", c.Domain,
                        st.error().message);
          }
        }
        // Applies to this pass even if the database could not be corrected, and travels with the
        // record, so a later failure entry stores this date and not the outdated one.
        c.ExpiresAt = *exp;
      }
    }
    // A record with no date from either source is skipped, as nothing shows that it is due.
    if (!c.ExpiresAt || *c.ExpiresAt > deadline) continue;
    // The switch covers only certificates from a CA; self-signed ones are renewed regardless.
    if (c.Type == "letsencrypt" && !le.AutoRenew) {
      log::Printf("[renewer] {} läuft am {} ab, Auto-Erneuerung ist jedoch abgeschaltet", c.Domain,
                  textfmt::FormatUTC(*c.ExpiresAt, "%Y-%m-%d"));
      continue;
    }
    if (c.Type == "custom") {
      log::Printf(
          "[renewer] {} läuft am {} ab — hochgeladenes Zertifikat, muss von Hand ersetzt "
          "werden",
          c.Domain, textfmt::FormatUTC(*c.ExpiresAt, "%Y-%m-%d"));
      continue;
    }
    log::Printf("[renewer] {} ({}) läuft am {} ab — erneuere", c.Domain, c.Type,
                textfmt::FormatRFC3339(*c.ExpiresAt));
    auto r = WriteRenewal(db_, ops, manager_.Bundles(), o, c);
    if (r.kind == RenewOutcome::Kind::Written) {
      written.push_back(std::move(r));
    } else {
      report(c, r);
    }
  }
  // A pass cut short by the stop still puts in force what it wrote.
  bool applied = false;
  // The callback runs only when an activation is really attempted, so `applied` stays false if no
  // renewal was left to activate, and the reload messages below are then left out.
  PutRenewalsInForce(db_, ops, written, [&applied](size_t n) {
    applied = true;
    log::Printf("[renewer] {} cert(s) renewed — reloading HAProxy", n);
  });
  if (applied) {
    // The first failure stands for the batch in this line; report() below still names each
    // certificate with its own error.
    auto failed = std::find_if(written.begin(), written.end(), [](const RenewOutcome& r) {
      return r.kind == RenewOutcome::Kind::Failed;
    });
    if (failed != written.end()) {
      log::Printf("[renewer] HAProxy reload after renewal failed: {}", failed->error);
    } else {
      log::Printf("[renewer] HAProxy reloaded — new certificates are now active");
    }
  }
  int renewed = 0;
  for (const auto& r : written) {
    if (report(r.record, r)) ++renewed;
  }
  return renewed;
}

// Looks at neither the expiry nor the automatic renewal setting: the record is renewed whenever
// this is called.
bool Renewer::renewOne(const IssueOptions& o, const store::Certificate& c) {
  return report(c, RenewCertificate(db_, ops(), manager_.Bundles(), o, c));
}

// Writes the log line for an outcome and returns true only for Renewed, which is what runOnce
// counts. That includes a renewal whose new expiry could not be read.
bool Renewer::report(const store::Certificate& c, const RenewOutcome& r) {
  switch (r.kind) {
    // Neither kind is a final result worth a line: one had no operation for its type, the other
    // still waits for its activation.
    case RenewOutcome::Kind::Unsupported:
    case RenewOutcome::Kind::Written:
      return false;
    case RenewOutcome::Kind::Superseded:
      log::Printf("[renewer] {}: Erneuerung {}", c.Domain, r.error);
      return false;
    case RenewOutcome::Kind::Stopped:
      log::Printf("[renewer] {}: Erneuerung {}", c.Domain, r.error);
      return false;
    case RenewOutcome::Kind::Failed:
      log::Printf("[renewer] {} renewal failed: {}", c.Domain, r.error);
      return false;
    case RenewOutcome::Kind::Renewed:
      if (!r.expiry) {
        log::Printf("[renewer] {} renewed but ParseExpiry failed: {}", c.Domain, r.error);
      } else {
        log::Printf("[renewer] {} renewed — new expiry {}", c.Domain,
                    textfmt::FormatRFC3339(*r.expiry));
      }
      return true;
  }
  return false;
}

}  // namespace dodive::acme
