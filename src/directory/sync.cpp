/*
 * Brings the stored directory persons in line with a search of the directory. The scheduled loop
 * and RunNow both end in run, which holds runMu_ throughout, loads the settings, searches, drops
 * excluded mails and passes the rest to apply. There the brake is checked before anything is
 * written, then found users are upserted and missing or disabled ones retired. A pending HAProxy
 * reload is remembered across runs until it succeeds. The last result has its own mutex, so
 * reading it does not wait for a run.
 */
#include "directory/sync.h"

#include <map>

#include "log/log.h"
#include "store/db.h"
#include "store/device_certs.h"
#include "store/mail_profiles.h"
#include "store/persons.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::directory {
namespace {

using textfmt::Quote;

// Bounds the directory search alone; the store work after it has no limit here.
constexpr auto kSearchLimit = std::chrono::minutes(5);

std::string Label(const std::string& kind) {
  if (kind == "created") return "neu angelegt";
  if (kind == "adopted") return "übernommen";
  return "geändert";
}

// A failed audit entry is only logged: the change to the person is already stored, and the run
// should go on.
void Protocol(store::DB& db, const Change& c) {
  std::string detail = fmt::format("LDAP-Sync: Person {} {}", Quote(c.Name), Label(c.Kind));
  if (!c.Detail.empty()) detail += " — " + c.Detail;
  store::ActivityLog a;
  a.Action = "directory-sync";
  a.Target = "/personen";
  a.Detail = detail;
  if (auto st = store::InsertActivity(db, a); !st)
    log::Warn("Änderung nicht ins Audit-Log geschrieben: {}", st.error().message);
}

// Lists only the fields that differ, joined by "; ". A person with status "gone" who returns with
// a new mail gets a Mail part followed by "wieder im Verzeichnis". It needs the person as read
// before AdoptPerson writes the new values.
std::string DiffWords(const store::Person& p, const Entry& u) {
  std::vector<std::string> parts;
  auto add = [&](const char* label, const std::string& was, const std::string& now) {
    if (was != now) parts.push_back(fmt::format("{}: {} → {}", label, Quote(was), Quote(now)));
  };
  add("Name", p.DisplayName, u.DisplayName);
  add("Mail", p.Mail, u.Mail);
  add("UPN", p.UPN, u.UPN);
  add("Anmeldename", p.EASUser, u.SAMAccount);
  if (p.DirStatus != "active") parts.push_back("wieder im Verzeichnis");
  std::string out;
  for (const auto& s : parts) out += (out.empty() ? "" : "; ") + s;
  return out;
}

// An empty kind means there is nothing to report: apply then counts no change and writes no audit
// entry.
struct Upserted {
  std::string kind, detail;
};

// A person or device that an administrator deleted while the run was under way: the run
// leaves it alone (the next run sees the store as it is now).
bool Gone(const Status& st) {
  return !st && st.error().Is(store::kErrNotFound);
}

// Matches by directory ID first, then by mail, and creates a person only when both fail. The ID
// comes first so that a renamed user or a changed mail address updates the same person instead of
// making a second one.
Result<Upserted> Upsert(store::DB& db, const Entry& u) {
  // Disabled entries are neither created nor updated; apply retires the ones it knows as active.
  if (u.Disabled) return Upserted{};
  auto found = store::FindPersonByExtID(db, "ldap", u.ExtID);
  if (!found) return std::unexpected(found.error());
  if (!*found && !u.Mail.empty()) {
    // Only manual or imported persons are asked for, so an entry does not take over a person who
    // already belongs to another directory ID.
    auto other = store::FindPersonByMail(db, u.Mail, {"manual", "import"});
    if (!other) return std::unexpected(other.error());
    if (*other) {
      // The copy takes the new source and ID, while the original keeps the old display name for
      // the messages below.
      store::Person p = **other;
      p.Source = "ldap";
      p.ExtID = u.ExtID;
      auto adopted = store::AdoptPerson(db, p, u.DisplayName, u.Mail, u.UPN, u.SAMAccount);
      if (Gone(adopted)) return Upserted{};
      DODIVE_TRY(adopted);
      log::Printf("Verzeichnis: {} ({}) übernommen — war bisher {}", Quote(u.DisplayName), u.Mail,
                  Quote((*other)->DisplayName));
      return Upserted{"adopted", fmt::format("aus dem Bestand übernommen — hieß bisher {}",
                                             Quote((*other)->DisplayName))};
    }
  }
  if (*found) {
    const store::Person& p = **found;
    if (p.DisplayName == u.DisplayName && p.Mail == u.Mail && p.UPN == u.UPN &&
        p.EASUser == u.SAMAccount && p.DirStatus == "active") {
      // Nothing differs, so only the sync mark is touched. The empty kind keeps an unchanged
      // person from causing a HAProxy reload on every run.
      auto touched = store::TouchPersonSync(db, p.ID);
      if (!Gone(touched)) DODIVE_TRY(touched);
      return Upserted{};
    }
    std::string detail = DiffWords(p, u);
    auto adopted = store::AdoptPerson(db, p, u.DisplayName, u.Mail, u.UPN, u.SAMAccount);
    if (Gone(adopted)) return Upserted{};
    DODIVE_TRY(adopted);
    return Upserted{"updated", detail};
  }
  store::Person p;
  p.DisplayName = u.DisplayName;
  p.Mail = u.Mail;
  p.Source = "ldap";
  p.ExtID = u.ExtID;
  p.UPN = u.UPN;
  p.EASUser = u.SAMAccount;
  p.DirStatus = "active";
  DODIVE_TRY(store::CreatePerson(db, p));
  return Upserted{"created", "neu aus dem Verzeichnis (" + u.Mail + ")"};
}

// Must run after Upsert: it looks the person up again by directory ID, because Upsert does not
// return the stored ID. Without a mail, a serving host or a stored person it does nothing and
// reports success.
Status EnsureMailProfile(store::DB& db, const Config& cfg, const Entry& u,
                         const std::optional<store::ProxyHost>& mail_host) {
  if (u.Mail.empty()) return {};
  auto host = store::FindProxyHostByMailDomain(db, u.Mail);
  if (!host) return std::unexpected(host.error());
  // The host found for the mail's own domain wins; the configured mail host is only the fallback.
  std::optional<store::ProxyHost> serving = *host ? *host : mail_host;
  if (!serving) return {};
  auto p = store::FindPersonByExtID(db, "ldap", u.ExtID);
  if (!p) return std::unexpected(p.error());
  if (!*p) return {};
  return store::EnsureDirectoryMailProfile(db, (*p)->ID, serving->ID, serving->Name, u.Mail,
                                           u.SAMAccount, cfg.DomainNetBIOS);
}

// Revokes the certificates first and changes the status last. If a revocation fails, the person is
// still "active", so the next run finds them leaving again and carries on; certificates already
// revoked are skipped.
Result<std::string> Retire(store::DB& db, const std::string& kind, const store::Person& p) {
  auto devices = store::ListPersonDevices(db, p.ID);
  if (!devices) return std::unexpected(devices.error());
  for (const auto& d : *devices) {
    if (d.RevokedAt) continue;
    auto revoked = store::RevokeDeviceCert(db, d.ID);
    if (!Gone(revoked)) DODIVE_TRY(revoked);
  }
  auto marked = store::SetPersonDirStatus(db, p.ID, kind);
  if (!Gone(marked)) DODIVE_TRY(marked);
  std::string reason =
      kind == "disabled" ? "im Verzeichnis deaktiviert" : "nicht mehr im Verzeichnis";
  std::string detail = fmt::format("{} — {} Zertifikat(e) gesperrt", reason, devices->size());
  log::Printf("Verzeichnis: {} ist {}", Quote(p.DisplayName), detail);
  store::ActivityLog a;
  a.Action = "directory-sync";
  a.Target = "/personen";
  a.Detail = fmt::format("LDAP-Sync: Person {} {}", Quote(p.DisplayName), detail);
  if (auto st = store::InsertActivity(db, a); !st)
    log::Warn("Abgang nicht ins Audit-Log geschrieben: {}", st.error().message);
  return detail;
}

}  // namespace

// Brakes on an empty search while persons are known, or when more than 10 persons and more than a
// quarter of the known ones would leave. With 40 known, 10 leaving pass and 11 are stopped (44 >
// 40); with 44 known, 11 pass, since 44 > 44 is false. With nobody known there is nobody to
// retire, so a first run always passes.
std::string suspicious(int64_t found, int64_t known, int64_t leaving) {
  if (known == 0) return {};
  if (found == 0)
    return fmt::format(
        "die Suche lieferte keinen einzigen Treffer, während {} Personen aus dem Verzeichnis "
        "bekannt sind — angewandt wurde nichts",
        known);
  if (leaving > 10 && leaving * 4 > known)
    return fmt::format(
        "{} von {} Personen wären aus dem Verzeichnis abgemeldet und ihre Zertifikate gesperrt "
        "worden — angewandt wurde nichts",
        leaving, known);
  return {};
}

Syncer::Syncer(store::DB& db, Resync resync, SearchFn search)
    : db_(db), resync_(std::move(resync)), search_(std::move(search)) {
  if (!search_) search_ = [](const Config& c, Deadline d) { return Search(c, d); };
}

void Syncer::Start() {
  safe::GoSupervised("ldap-sync", [this] { loop(); });
}

void Syncer::Stop() {
  std::call_once(stopOnce_, [this] { stop_.Fire(); });
}

// Every wait is on the stop signal, so Stop ends a wait at once, but a run in progress is finished
// first. The settings are read again after each run, so a changed schedule counts from the next
// wait on and does not shorten the current one. Without a usable record the task tries again after
// an hour.
void Syncer::loop() {
  if (stop_.WaitFor(firstWait)) return;
  while (true) {
    runOnce(false);
    auto cfg = Load(db_);
    auto wait =
        cfg ? std::chrono::duration_cast<std::chrono::milliseconds>(cfg->NextSyncWait(clock::Now()))
            : std::chrono::milliseconds(std::chrono::hours(1));
    if (stop_.WaitFor(wait)) return;
  }
}

SyncResult Syncer::RunNow(bool force) {
  // A request does not queue behind a running sync; it gets the busy answer at once.
  std::unique_lock lock(runMu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    SyncResult busy;
    busy.Err = kBusyText;
    return busy;
  }
  return run(force);
}

SyncResult Syncer::runOnce(bool force) {
  // Unlike RunNow, the scheduled run waits for a run in progress and then does its own.
  std::lock_guard lock(runMu_);
  return run(force);
}

SyncResult Syncer::Last() const {
  std::lock_guard lock(lastMu_);
  return last_;
}

// The caller must hold runMu_, since two runs at once would work from outdated lists of persons.
SyncResult Syncer::run(bool force) {
  SyncResult res;
  res.StartedAt = clock::Now();
  auto began = std::chrono::steady_clock::now();
  // Each return goes through here, so each run retries a pending reload and publishes its result.
  // A failed reload leaves the flag set, and the next run tries again even if it changes nothing
  // itself. The duration includes the reload.
  auto finish = [&] {
    // Persons changed by this or an earlier run reach HAProxy, also when a later step of the
    // run failed: revoked certificates must not keep passing.
    if (resyncPending_ && resync_) {
      if (auto st = resync_(); !st)
        log::Warn("HAProxy nach dem Verzeichnis-Abgleich nicht neu geladen: {}",
                  st.error().message);
      else
        resyncPending_ = false;
    }
    res.Duration =
        std::chrono::duration_cast<clock::Duration>(std::chrono::steady_clock::now() - began);
    std::lock_guard lock(lastMu_);
    last_ = res;
    return res;
  };
  auto cfg = Load(db_);
  // With the sync switched off, an empty result is still stored as the last one and a pending
  // reload is still retried.
  if (!cfg || !cfg->SyncEnabled) return finish();
  auto users = search_(*cfg, std::chrono::steady_clock::now() + kSearchLimit);
  // A failed search ends the run before apply, so an unreachable server is not taken for an empty
  // directory.
  if (!users) {
    res.Err = IsPinError(users.error())
                  ? "das LDAPS-Zertifikat stimmt nicht mehr mit dem hinterlegten überein — der "
                    "Abgleich steht still, bis das geklärt ist"
                  : users.error().message;
    log::Warn("Verzeichnis-Abgleich: {}", res.Err);
    return finish();
  }
  std::vector<Entry> kept;
  kept.reserve(users->size());
  for (auto& u : *users) {
    // Excluded users are removed before apply sees them. A known person whose mail is put on the
    // list therefore counts as missing and is retired as "gone".
    if (!cfg->ExcludedMail(u.Mail)) kept.push_back(std::move(u));
  }
  res.Seen = static_cast<int64_t>(kept.size());
  bool changed = false;
  auto st = apply(*cfg, kept, force, res, changed);
  // Set before the error is looked at, because apply may have stored changes before it failed.
  if (changed) resyncPending_ = true;
  if (!st) {
    res.Err = st.error().message;
    log::Warn("Verzeichnis-Abgleich: {}", res.Err);
  }
  return finish();
}

// The list of persons is read once, before any write, and all loops below use it. Persons created
// in this run are therefore not examined for retirement, and someone retired here as "gone" is not
// touched again by the last loop.
Status Syncer::apply(const Config& cfg, const std::vector<Entry>& users, bool force,
                     SyncResult& res, bool& changed) {
  auto persons = store::ListPersons(db_);
  if (!persons) return std::unexpected(persons.error());
  int64_t known = 0;
  for (const auto& p : *persons) {
    if (p.Source == "ldap" && p.DirStatus == "active") ++known;
  }
  // Holds pointers into users, which must not change while the index is in use. If an ID occurs
  // twice, the later entry wins.
  std::map<std::string, const Entry*> index;
  for (const auto& u : users) index[u.ExtID] = &u;
  // Counts with the same conditions as the retirement loop below; the two must stay alike, or the
  // brake judges a different number than is retired.
  int64_t leaving = 0;
  for (const auto& p : *persons) {
    if (p.Source != "ldap" || p.DirStatus != "active") continue;
    auto it = index.find(p.ExtID);
    if (it == index.end() || it->second->Disabled) ++leaving;
  }
  if (!force) {
    std::string why = suspicious(static_cast<int64_t>(users.size()), known, leaving);
    if (!why.empty()) {
      // A stopped run is not an error: the reason goes into Suspect, Err stays empty and nothing
      // has been written yet.
      res.Suspect = why;
      log::Warn("Verzeichnis-Abgleich nicht angewandt: {}", why);
      return {};
    }
  }
  std::optional<store::ProxyHost> mail_host;
  if (!cfg.MailHost.empty()) {
    auto h = store::FindProxyHostByHostname(db_, cfg.MailHost);
    if (!h) return std::unexpected(h.error());
    mail_host = *h;
  }
  for (const auto& u : users) {
    // A store error ends the run here, but persons handled before it stay changed.
    auto up = Upsert(db_, u);
    if (!up) return std::unexpected(up.error());
    // This also runs for unchanged persons, so a profile that could not be made earlier is tried
    // again. A failure is only logged and does not stop the sync.
    if (!u.Disabled) {
      if (auto st = EnsureMailProfile(db_, cfg, u, mail_host); !st)
        log::Warn("Verzeichnis: Mail-Profil für {} nicht angelegt: {}", Quote(u.DisplayName),
                  st.error().message);
    }
    if (up->kind.empty()) continue;
    if (up->kind == "created") ++res.Created;
    if (up->kind == "adopted") ++res.Adopted;
    if (up->kind == "updated") ++res.Updated;
    changed = true;
    Change c{up->kind, u.DisplayName, up->detail};
    Protocol(db_, c);
    res.Changes.push_back(std::move(c));
  }
  for (const auto& p : *persons) {
    if (p.Source != "ldap" || p.DirStatus != "active") continue;
    auto it = index.find(p.ExtID);
    std::string kind = it == index.end() ? "gone" : it->second->Disabled ? "disabled" : "";
    if (kind.empty()) continue;
    // Certificates may be revoked before a later step of the retirement fails.
    changed = true;
    auto detail = Retire(db_, kind, p);
    if (!detail) return std::unexpected(detail.error());
    (kind == "gone" ? res.Gone : res.Disabled)++;
    res.Changes.push_back({kind, p.DisplayName, *detail});
  }
  // Corrects persons recorded as "gone" whose entry now turns up as disabled, for instance after
  // SkipBlocked was switched off. Only the status changes; it is neither counted nor followed by a
  // reload.
  for (const auto& p : *persons) {
    if (p.Source != "ldap" || p.DirStatus != "gone") continue;
    auto it = index.find(p.ExtID);
    if (it == index.end() || !it->second->Disabled) continue;
    auto marked = store::SetPersonDirStatus(db_, p.ID, "disabled");
    if (Gone(marked)) continue;
    DODIVE_TRY(marked);
    log::Printf(
        "Verzeichnis: {} ist nicht verschwunden, sondern gesperrt — Zustand richtiggestellt",
        Quote(p.DisplayName));
  }
  return {};
}

}  // namespace dodive::directory
