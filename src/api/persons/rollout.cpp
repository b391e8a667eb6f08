// The bulk rollout: the worker that serves one queued person per 5-second tick (one
// certificate and package per platform family, one bundle mail with every link) with batched
// HAProxy applies, and the endpoints that queue persons, report the queue, keep the defaults
// and preview the mail.
#include <algorithm>
#include <set>

#include "alert/mail.h"
#include "alert/mailkit.h"
#include "api/devices/devices.h"
#include "api/devices/internal.h"
#include "api/devices/mails.h"
#include "api/guides/guides.h"
#include "api/middleware.h"
#include "api/persons/persons.h"
#include "deviceca/ca.h"
#include "deviceca/package.h"
#include "deviceca/status.h"
#include "directory/config.h"
#include "log/log.h"
#include "safe/safe.h"
#include "secret/box.h"
#include "store/device_certs.h"
#include "store/mail_profiles.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"
#include "store/rollout.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using devices::decodeObject;
using devices::pathID;
using devices::writeOrdered;
using ojson = nlohmann::ordered_json;
using textfmt::Quote;

// Queueing and serving meet only in the database: the handlers write queue rows and settings, and
// the worker reads both afresh for each person, so changed defaults take effect from the next one
// served. Each tick runs rolloutStep, which takes an item, lets rolloutOne issue certificates,
// store devices and send the mail, and then records the outcome. The resulting RolloutStep goes to
// a RolloutApplier, whose pending flag gathers the changes of several persons into one HAProxy
// sync. The setting readers at the top answer unusable stored values with a default instead of an
// error, and the settings and preview handlers share them with the worker.
constexpr int kMaxDays = 1095;
constexpr int kMaxAttempts = 5;
constexpr auto kBackoff = std::chrono::minutes(10);
// handleRolloutStatus reports a fixed 12 per minute, which is 60 / 5; the two have to change
// together.
constexpr auto kTick = std::chrono::seconds(5);
// The SMTP conversation has its own limit below the worker's 60 seconds, so no send goes on
// after the worker has given up and discarded the certificates.
constexpr auto kSendLimit = std::chrono::seconds(50);
// The preview builds its links on this fixed base, so it does not call publicBase and works before
// an administration host name is set.
constexpr const char* kPreviewBase = "https://zugang.example.org";

struct Family {
  const char* key;
  const char* label;
};
// The order here is the order of the mail's entries and of the stored platform list, because
// KeepFamilies walks this table. A new key also needs a look at DevicePlatform and at the Apple
// test in handleRolloutPreview.
constexpr Family kFamilies[] = {{"ios", "iPhone"},
                                {"ipad", "iPad"},
                                {"macos", "Mac"},
                                {"android", "Android"},
                                {"windows", "Windows"}};

// An unknown key gives an empty string and not null, so the result can be appended to a
// std::string without a check.
const char* LabelOf(std::string_view key) {
  for (const auto& f : kFamilies)
    if (key == f.key) return f.label;
  return "";
}

// The device platform of a family: iPads are iOS devices.
std::string DevicePlatform(std::string_view family) {
  return family == "ipad" ? "ios" : std::string(family);
}

// Walks the table and not the input, which drops unknown names and fixes the order: {"windows",
// "foo", "ios"} becomes ios, windows. The result is empty when no name is known, and callers must
// handle that.
std::vector<std::string> KeepFamilies(const std::set<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& f : kFamilies)
    if (wanted.contains(f.key)) out.push_back(f.key);
  return out;
}

}  // namespace

// Never returns an empty list: a missing, unreadable or non-array setting, or one without a known
// name, means all families. A single non-string element voids the whole list, while an unknown
// string is merely dropped.
std::vector<std::string> rolloutFamilySet(store::DB& db) {
  std::vector<std::string> all;
  for (const auto& f : kFamilies) all.push_back(f.key);
  auto raw = store::GetSetting(db, "rollout_platforms");
  if (!raw || textfmt::Trimmed(*raw).empty()) return all;
  // With exceptions switched off, broken JSON comes back as a discarded value, which the next line
  // tests.
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return all;
  std::set<std::string> wanted;
  for (const auto& v : j) {
    if (!v.is_string()) return all;
    std::string k = v.get<std::string>();
    // A stored "apple" stands for three families, so ["apple","windows"] gives ios, ipad, macos,
    // windows. KeepFamilies does not know the name and would drop it, so the expansion has to
    // happen before that call.
    if (k == "apple") {
      wanted.insert({"ios", "ipad", "macos"});
    } else {
      wanted.insert(k);
    }
  }
  auto kept = KeepFamilies(wanted);
  return kept.empty() ? all : kept;
}

std::vector<std::string> rolloutPlatformSet(store::DB& db) {
  return rolloutFamilySet(db);
}

// No value means that no host list is set, and rolloutOne then takes the hosts from the person.
// The text "null", which the settings handler stores for an absent list, ends here too, as does an
// empty array. One element that is not an integer voids the whole list, so a partly readable list
// is never applied.
std::optional<std::vector<int64_t>> rolloutHostIDs(store::DB& db) {
  auto raw = store::GetSetting(db, "rollout_host_ids");
  if (!raw || textfmt::Trimmed(*raw).empty()) return std::nullopt;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_array() || j.empty()) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& v : j) {
    if (!v.is_number_integer()) return std::nullopt;
    out.push_back(v.get<int64_t>());
  }
  return out;
}

// 0 stands for the default validity, which the settings form words as 10 years. The whole text
// must be a number in range: "30" gives 30, while "30d" stops at the d and "1096" exceeds
// kMaxDays, so both give 0. strtol clamps an overflowing number, which then fails the range test
// as well.
int rolloutValidityDays(store::DB& db) {
  auto raw = store::GetSetting(db, "rollout_validity_days");
  if (!raw) return 0;
  std::string t = textfmt::Trimmed(*raw);
  if (t.empty()) return 0;
  char* end = nullptr;
  long v = std::strtol(t.c_str(), &end, 10);
  if (!end || *end != '\0' || v < 0 || v > kMaxDays) return 0;
  return static_cast<int>(v);
}

namespace {

// "https://" and the administration host name: where the rollout's links point.
Result<std::string> publicBase(store::DB& db) {
  auto a = store::GetAdminAccess(db);
  if (!a) return std::unexpected(a.error());
  std::string host = textfmt::Trimmed(a->Hostname);
  if (host.empty())
    return Err(
        "kein Hostname für die Verwaltungsoberfläche hinterlegt — ohne ihn lässt sich kein "
        "Einrichtungslink erzeugen, den ein Gerät erreichen kann (Einstellungen → Allgemein)");
  return "https://" + host;
}

// Revokes first and deletes the row only if that worked, so a certificate whose revocation failed
// stays on record. Failures are logged and not returned: the caller is already reporting the error
// that led here.
void discardRolloutCert(store::DB& db, const store::DeviceCert& d) {
  if (auto st = store::RevokeDeviceCert(db, d.ID); !st) {
    log::Warn("Rollout: fehlgeschlagenes Zertifikat {} nicht gesperrt: {}", Quote(d.Label),
              st.error().message);
    return;
  }
  if (auto st = db.Exec("DELETE FROM device_certs WHERE id=?", {d.ID}); !st)
    log::Warn("Rollout: fehlgeschlagenes Zertifikat {} nicht entfernt: {}", Quote(d.Label),
              st.error().message);
}

// The rollout host list with ids of hosts that no longer exist dropped.
Result<std::optional<std::vector<int64_t>>> ExistingRolloutHosts(store::DB& db) {
  auto ids = rolloutHostIDs(db);
  // No list and an empty list differ for the caller. If all configured hosts are gone, the result
  // is an empty list that still counts as set, so rolloutOne stores no hosts and does not fall
  // back on the person's.
  if (!ids) return std::optional<std::vector<int64_t>>{};
  auto hosts = store::ListProxyHosts(db);
  if (!hosts) return std::unexpected(hosts.error());
  std::set<int64_t> known;
  for (const auto& h : *hosts) known.insert(h.ID);
  std::vector<int64_t> kept;
  for (int64_t id : *ids) {
    if (known.contains(id))
      kept.push_back(id);
    else
      log::Warn("Rollout: Host {} aus den Rollout-Vorgaben gibt es nicht mehr — übergangen", id);
  }
  return std::optional<std::vector<int64_t>>(std::move(kept));
}

}  // namespace

// An empty err in the result means the mail was sent. The checks on link base, person, address and
// mail sink come before the CA is touched, so a person who cannot be served costs no certificate.
RolloutRun rolloutOne(Server& s, const store::Person& p, const store::RolloutItem& item) {
  store::DB& db = *s.db;
  RolloutRun run;
  // Returns a copy of run with whatever flags are set by then, so changed and final must be set
  // before this is called.
  auto fail = [&](std::string text) {
    run.err = std::move(text);
    return run;
  };
  auto base = publicBase(db);
  if (!base) return fail(base.error().message);
  std::string lang = alert::MailLang(item.Lang);
  // Queueing makes the same test, but the directory status can change while the item waits.
  if (p.FromDirectory() && (p.DirStatus == "gone" || p.DirStatus == "disabled"))
    return fail("Diese Person ist im Verzeichnis gesperrt oder nicht mehr vorhanden");
  if (textfmt::Trimmed(p.Mail).empty())
    return fail(
        "die Person hat keine Mailadresse — es gibt niemanden, an den die Einrichtung "
        "gehen könnte");
  auto to = alert::ValidAddress(p.Mail);
  if (!to) return fail("Mailadresse der Person: " + to.error().message);
  auto sink = mailSink(db);
  if (!sink) return fail("kein E-Mail-Versand eingerichtet");
  auto ca = deviceca::Ensure("");
  if (!ca) return fail(ca.error().Wrap("Geräte-CA").message);

  // Holds committed devices only. The device being built is undone by its own unit and must not be
  // listed here before the commit.
  std::vector<store::DeviceCert> made;
  auto failAndDiscard = [&](std::string text) {
    for (const auto& d : made) discardRolloutCert(db, d);
    return fail(std::move(text));
  };
  int days = rolloutValidityDays(db);
  auto hosts = ExistingRolloutHosts(db);
  if (!hosts) return fail(hosts.error().message);
  auto families = rolloutFamilySet(db);
  std::string eas_host;
  // A directory configuration that does not load leaves the host empty and does not stop the
  // rollout.
  if (auto cfg = directory::Load(db)) eas_host = cfg->MailHost;
  std::optional<store::MailProfile> profile;
  if (auto profiles = store::ListPersonMailProfiles(db, p.ID); profiles && !profiles->empty()) {
    // Starts with the first profile and switches to the first one whose Source is "ldap", if there
    // is one. With two profiles of which the second is from ldap, the second wins. A failed read
    // counts as having no profile.
    profile = profiles->front();
    for (const auto& m : *profiles) {
      if (m.Source == "ldap") {
        profile = m;
        break;
      }
    }
  }
  std::vector<BundleEntry> entries;
  for (const auto& fam : families) {
    std::string label = p.DisplayName + " – " + LabelOf(fam);
    auto ident = ca->Issue(label, days);
    if (!ident) return failAndDiscard(ident.error().message);
    store::DeviceCert d;
    d.Label = label;
    // An iPad is stored with platform ios; only its label still tells it from an iPhone.
    d.Platform = DevicePlatform(fam);
    d.PersonID = p.ID;
    d.Serial = ident->Serial;
    d.Fingerprint = ident->Fingerprint;
    d.CertPEM = ident->CertPEM;
    d.NotAfter = ident->NotAfter;
    d.EASHost = eas_host;
    d.EASEmail = p.Mail;
    d.EASUser = p.EASUser;
    d.EASDomain = p.EASDomain;
    d.EASUPN = p.UPN;
    if (profile) {
      if (auto st = applyMailProfile(db, d, profile->ID, p.ID); !st)
        log::Warn("Rollout: Mail-Profil {} nicht anwendbar: {}", Quote(profile->Name),
                  st.error().message);
    }
    // The device, its hosts and its package are stored together or not at all.
    auto unit = db.Unit();
    if (!unit) return failAndDiscard(unit.error().message);
    // The earlier devices are discarded outside this one's unit.
    auto abandon = [&](std::string text) {
      unit->Rollback();
      return failAndDiscard(std::move(text));
    };
    // Has to precede the host and package calls, which refer to the device by d.ID.
    if (auto st = store::CreateDeviceCert(db, d); !st) return abandon(st.error().message);
    // The inner value may be an empty list; that still selects the first branch.
    auto st = *hosts ? store::SetDeviceHosts(db, d.ID, **hosts)
                     : store::SeedDeviceHostsFromPerson(db, d.ID, p.ID);
    if (!st) return abandon(st.error().message);
    // The link token comes from the package just built: the store keeps only its digest.
    auto pkg = deviceca::BuildPackage(db, d, *ident, *base, true, lang);
    if (!pkg) return abandon(pkg.error().message);
    if (pkg->Token.empty()) return abandon("Einrichtungspaket nicht gefunden");
    if (auto c = unit->Commit(); !c) return failAndDiscard(c.error().message);
    made.push_back(d);
    // Stays true even if the devices are discarded later: they were committed for a while, and a
    // sync in between could have picked them up, so HAProxy needs another one.
    run.changed = true;
    // The guide follows d.Platform, so an iPad entry carries its own label but the ios guide.
    entries.push_back({LabelOf(fam), *base + "/enroll/" + pkg->Token,
                       guideURLFor(db, d.Platform, *base, lang), pkg->Kind});
  }
  // The mail goes out after all units are committed, so each link in it already has its stored
  // package when the person opens it.
  MailParts parts = rolloutBundleMail(p.DisplayName, entries, lang);
  alert::Mail m{{*to}, parts.Subject, parts.HTML, parts.Text, {}};
  if (auto st = sink->SendMail(alert::WithMailLogo(std::move(m)), alert::DeadlineIn(kSendLimit));
      !st) {
    // Sent whole but never confirmed: the person may already hold these links. Keep the
    // certificates and packages and send nothing again; a second mail would carry other links.
    if (st.error().Is(alert::kDeliveryUncertain)) {
      run.final = true;
      return fail("Einrichtungsmail: " + st.error().message);
    }
    // Any other send error counts as not delivered. The certificates go, and a later attempt
    // issues new ones instead of adding a second set beside the first.
    return failAndDiscard("Einrichtungsmail: " + st.error().message);
  }
  log::Printf("Rollout: {} Geräte für {} an {} verschickt (eine Mail, {})", entries.size(),
              Quote(p.DisplayName), *to, textfmt::AsciiUpper(lang));
  return run;
}

// step.err reports trouble with the queue or the store, not a failed person: that error is logged
// and written to the item. processed stays false when the queue is empty or could not be read.
RolloutStep rolloutStep(Server& s) {
  store::DB& db = *s.db;
  RolloutStep step;
  auto item = store::NextRolloutItem(db);
  if (!item) {
    step.err = item.error().message;
    return step;
  }
  if (!*item) return step;
  step.processed = true;
  auto person = store::GetPerson(db, (*item)->PersonID);
  if (!person) {
    step.err = person.error().message;
    return step;
  }
  auto done = [&] {
    if (auto r = db.Exec("UPDATE person_rollout_queue SET state=?, last_error='' WHERE id=?",
                         {"done", (*item)->ID});
        !r)
      step.err = r.error().message;
  };
  // The person was deleted after queueing. The item is closed as done, since another attempt could
  // not succeed either.
  if (!*person) {
    done();
    return step;
  }
  auto run = rolloutOne(s, **person, **item);
  // Copied before the error test because a failed run may have changed devices too.
  step.changed = run.changed;
  if (!run.err.empty()) {
    log::Warn("Rollout für {} ({}): {}", Quote((*person)->DisplayName), (*item)->Platform, run.err);
    int attempts = run.final ? 1 : kMaxAttempts;  // 1: failed at once, no further try
    if (auto st = store::FailRolloutItem(db, (*item)->ID, run.err, attempts, kBackoff); !st)
      step.err = st.error().message;
    return step;
  }
  done();
  return step;
}

// While persons are being served, syncs are held to one a minute; the first tick that finds the
// queue empty forces the pending one. With quick steps, 24 persons served at seconds 5 to 120
// cause syncs at about 5, 65 and 125, the last by force, instead of 24. An error is not taken for
// an empty queue and forces nothing.
void RolloutApplier::AfterStep(const RolloutStep& step, Clock::time_point now) {
  if (step.changed) dirty_ = true;
  if (!step.err.empty()) {
    log::Warn("Rollout: {}", step.err);
    Apply(false, now);
  } else {
    Apply(!step.processed, now);
  }
}

// forced skips the 60-second wait but not the dirty_ test, so without a pending change nothing is
// reloaded. last_ is the time of the last successful sync; a failed one leaves both fields as they
// were, and a later call tries again.
void RolloutApplier::Apply(bool forced, Clock::time_point now) {
  if (!dirty_) return;
  if (!forced && last_ && now - *last_ < std::chrono::seconds(60)) return;
  if (auto st = apply_(); !st) {
    log::Warn("HAProxy nach Rollout nicht neu geladen: {}", st.error().message);
    return;
  }
  dirty_ = false;
  last_ = now;
}

// waitUntil returns true when the worker is to stop, which ends the loop. Clock and waiting come
// in through the ticker, so the loop itself touches neither real time nor the server. The first
// step runs one tick after the start.
void runRolloutLoop(const RolloutTicker& t, const std::function<RolloutStep()>& step,
                    RolloutApplier& applier) {
  auto next = t.now() + kTick;
  while (!t.waitUntil(next)) {
    applier.AfterStep(step(), t.now());
    // Ticks keep their 5-second grid whatever a step costs; one that a long step overran is
    // dropped, not caught up.
    next += kTick;
    // If the step due at second 10 ends at 23, next goes from 15 over 20 to 25, and the ticks at
    // 15 and 20 are lost.
    for (auto now = t.now(); next <= now;) next += kTick;
  }
  // A change may still be waiting out the 60 seconds when the stop arrives; without this call
  // HAProxy would not learn of it from this worker.
  applier.Apply(true, t.now());
}

void rolloutLoop(Server& s) {
  using Clock = RolloutApplier::Clock;
  RolloutTicker ticker{[] { return Clock::now(); },
                       [&s](Clock::time_point at) {
                         // Rounded up, since cutting 0.4 ms down to 0 would end the wait before
                         // the tick. A time already past gives a negative value, which is raised
                         // to 0 below.
                         auto left =
                             std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now());
                         return s.stopCh.WaitFor(std::max(left, std::chrono::milliseconds(0)));
                       }};
  RolloutApplier applier([&s] { return s.syncHAProxy(); });
  runRolloutLoop(
      ticker, [&s] { return rolloutStep(s); }, applier);
}

// The worker holds s by reference, so the server object must outlive it.
void StartRolloutWorker(Server& s) {
  safe::GoSupervised("rollout-worker", [&s] { rolloutLoop(s); });
}

namespace {

// The mail language of a queueing request; a body that does not read answers 400.
std::optional<std::string> ReadLang(Request& r, Response& w) {
  auto lang = readMailLang(r);
  if (!lang) {
    w.Error(400, "Ungültige Anfrage");
    return std::nullopt;
  }
  return *lang;
}

// DirStatus counts only for persons from the directory; for others it is ignored.
bool Blocked(const store::Person& p) {
  return p.FromDirectory() && (p.DirStatus == "gone" || p.DirStatus == "disabled");
}

void handlePersonRollout(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto p = store::GetPerson(*s.db, *id);
  if (!p || !*p) return w.Error(404, "Person nicht gefunden");
  if (textfmt::Trimmed((*p)->Mail).empty())
    return w.Error(400,
                   "Diese Person hat keine Mailadresse — die Einrichtung hätte keinen Empfänger");
  // Certificates for a person the directory locked out would stay valid: the sync leaves
  // such persons alone.
  if (Blocked(**p))
    return w.Error(409, "Diese Person ist im Verzeichnis gesperrt oder nicht mehr vorhanden");
  auto lang = ReadLang(r, w);
  if (!lang) return;
  // Queues the one name "bundle" and no families: which families the person gets is decided when
  // rolloutOne reads the setting.
  auto n = store::QueueRollout(*s.db, *id, {"bundle"}, *lang);
  if (!n) return w.Error(500, n.error().message);
  auditDetail(r, "Rollout für {} eingereiht ({} Profile, Mail auf {})", Quote((*p)->DisplayName),
              *n, textfmt::AsciiUpper(*lang));
  writeOrdered(w, {{"queued", *n}});
}

void handleRolloutStatus(Server& s, Request&, Response& w) {
  auto c = store::RolloutSummary(*s.db);
  if (!c) return w.Error(500, c.error().message);
  writeOrdered(w, {{"queued", c->Queued}, {"failed", c->Failed}, {"per_minute", 12}});
}

// GET only counts and POST queues. The GET estimate multiplies persons by families, so 7 persons
// and 5 families give 35; it includes persons whom the POST then skips.
void handleRolloutBacklog(Server& s, Request& r, Response& w) {
  auto persons = store::PersonsWithoutProfiles(*s.db);
  if (!persons) return w.Error(500, persons.error().message);
  if (r.method == "GET") {
    int64_t n = static_cast<int64_t>(persons->size());
    return writeOrdered(
        w,
        {{"persons", n}, {"profiles", n * static_cast<int64_t>(rolloutPlatformSet(*s.db).size())}});
  }
  auto lang = ReadLang(r, w);
  if (!lang) return;
  int64_t queued = 0, skipped = 0, with_mail = 0;
  for (const auto& p : *persons) {
    if (textfmt::Trimmed(p.Mail).empty() || Blocked(p)) {
      ++skipped;
      continue;
    }
    ++with_mail;
    auto n = store::QueueRollout(*s.db, p.ID, {"bundle"}, *lang);
    if (!n) return w.Error(500, n.error().message);
    queued += *n;
  }
  auditDetail(r,
              "Rollout nachgeholt: {} Profile für {} Personen eingereiht ({} ohne Mailadresse "
              "übersprungen, Mail auf {})",
              queued, with_mail, skipped, textfmt::AsciiUpper(*lang));
  writeOrdered(w, {{"queued", queued}, {"skipped", skipped}});
}

// POST checks all fields before the first write, so a refused request changes nothing. It replaces
// all four settings at once: an absent validity becomes 0, absent hosts become null and an absent
// Mac preference becomes false, while absent platforms are refused.
void handleRolloutSettings(Server& s, Request& r, Response& w) {
  if (r.method == "GET") {
    auto hosts = deviceHostOptions(*s.db);
    if (!hosts) return w.Error(500, hosts.error().message);
    auto ids = rolloutHostIDs(*s.db);
    ojson families = ojson::array();
    for (const auto& f : kFamilies) families.push_back({{"key", f.key}, {"label", f.label}});
    auto pref = store::GetSetting(*s.db, "macos_identity_pref");
    return writeOrdered(w, {{"macos_identity_pref", pref && deviceca::MacIdentityPrefValue(*pref)},
                            {"host_ids", ids ? ojson(*ids) : ojson(nullptr)},
                            {"validity_days", rolloutValidityDays(*s.db)},
                            {"hosts", std::move(*hosts)},
                            {"max_days", kMaxDays},
                            {"families", families},
                            {"platforms", rolloutFamilySet(*s.db)}});
  }
  auto j = decodeObject(r, w, 16384);
  if (!j) return;
  int64_t days = 0;
  if (j->contains("validity_days") && !(*j)["validity_days"].is_null()) {
    if (!(*j)["validity_days"].is_number_integer()) return w.Error(400, "Ungültige Anfrage");
    // Read as 64 bits so that a value too large for int reaches the range test unshortened.
    days = (*j)["validity_days"].get<int64_t>();
  }
  if (days < 0 || days > kMaxDays)
    return w.Error(400, fmt::format("Bitte 0 (10 Jahre) oder 1 bis {} Tage angeben", kMaxDays));
  std::set<std::string> wanted;
  if (j->contains("platforms") && (*j)["platforms"].is_array())
    for (const auto& v : (*j)["platforms"])
      if (v.is_string()) wanted.insert(v.get<std::string>());
  auto kept = KeepFamilies(wanted);
  if (kept.empty()) return w.Error(400, "Bitte mindestens eine Plattform auswählen");
  nlohmann::json host_ids = j->contains("host_ids") ? (*j)["host_ids"] : nlohmann::json(nullptr);
  if (!host_ids.is_null() && !host_ids.is_array()) return w.Error(400, "Ungültige Anfrage");
  bool pref = j->contains("macos_identity_pref") && (*j)["macos_identity_pref"].is_boolean() &&
              (*j)["macos_identity_pref"].get<bool>();
  // Each value is written in the form its reader parses: hosts [3,7] as the JSON text "[3,7]", 90
  // days as "90". Null hosts become "null", which rolloutHostIDs reads as not set.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"rollout_host_ids", host_ids.dump()},
           {"rollout_validity_days", std::to_string(days)},
           {"rollout_platforms", nlohmann::json(kept).dump()},
           {"macos_identity_pref", pref ? "true" : "false"}}) {
    if (auto st = store::SetSetting(*s.db, k, v); !st) return w.Error(500, st.error().message);
  }
  std::string keys = "[";
  for (size_t i = 0; i < kept.size(); ++i) keys += (i ? " " : "") + kept[i];
  keys += "]";
  auditDetail(r,
              "Rollout-Vorgaben gesetzt: {} Host(s), Gültigkeit {} Tage, Plattformen {}, "
              "Zertifikatsvorschlag auf dem Mac {}",
              host_ids.is_array() ? host_ids.size() : 0, days, keys, pref ? "true" : "false");
  writeOrdered(w, {{"ok", true}});
}

// Issues no certificate and stores nothing: names and links are fixed samples. The platforms
// parameter takes precedence over the stored set, which is used when the parameter is empty or
// names no known family.
void handleRolloutPreview(Server& s, Request& r, Response& w) {
  std::string lang = alert::MailLang(r.Query().Get("lang"));
  std::vector<std::string> fams;
  std::string q = textfmt::Trimmed(r.Query().Get("platforms"));
  if (!q.empty()) {
    std::set<std::string> wanted;
    size_t start = 0;
    // The <= lets the loop handle the empty piece after a trailing comma: "ios," gives "ios" and
    // "", with start going 0, 4, 5. KeepFamilies drops the empty name.
    while (start <= q.size()) {
      size_t comma = q.find(',', start);
      if (comma == std::string::npos) comma = q.size();
      wanted.insert(textfmt::Trimmed(std::string_view(q).substr(start, comma - start)));
      start = comma + 1;
    }
    fams = KeepFamilies(wanted);
  }
  if (fams.empty()) fams = rolloutPlatformSet(*s.db);
  std::vector<BundleEntry> entries;
  for (const auto& f : fams) {
    // No package is built here, so the kind that BuildPackage would report is filled in by hand.
    bool apple = f == "ios" || f == "ipad" || f == "macos";
    entries.push_back({LabelOf(f), std::string(kPreviewBase) + "/enroll/vorschau",
                       guideURLFor(*s.db, DevicePlatform(f), kPreviewBase, lang),
                       apple ? "mobileconfig" : "p12"});
  }
  std::string html = rolloutBundleMail("Vorname Nachname", entries, lang).HTML;
  const std::string& png = alert::HeaderPNG();
  std::string data = "data:image/png;base64," +
                     secret::Base64Encode(reinterpret_cast<const uint8_t*>(png.data()), png.size());
  // A browser cannot resolve the mail's cid reference, so the image is put in as a data URI, which
  // the policy below allows. 13 is the length of "cid:zerv-topo"; the search resumes behind the
  // inserted data and does not scan it again.
  for (size_t at = html.find("cid:zerv-topo"); at != std::string::npos;
       at = html.find("cid:zerv-topo", at + data.size()))
    html.replace(at, 13, data);
  const std::string style =
      "<style>html{scrollbar-width:none}html::-webkit-scrollbar,body::-webkit-scrollbar{display:"
      "none}body{overflow-x:hidden}</style>";
  if (auto head = html.find("</head>"); head != std::string::npos)
    html.insert(head, style);
  else
    html = style + html;
  // The document brings its own policy: no scripts, inline styles and data images only,
  // framed by this interface alone.
  w.headers.Set("Content-Security-Policy",
                "default-src 'none'; img-src data:; style-src 'unsafe-inline'; frame-ancestors "
                "'self'");
  // Says the same as frame-ancestors 'self' for browsers that do not know that directive. A
  // stricter value in either header would keep the settings page from framing the preview.
  w.headers.Set("X-Frame-Options", "SAMEORIGIN");
  w.headers.Set("Content-Type", "text/html; charset=utf-8");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.Write(html);
}

}  // namespace

// The backlog and settings paths register one handler for both methods; the handler tells them
// apart by r.method and treats anything but GET as a write.
void registerRolloutRoutes(Server& s, const RouteGroups& g) {
  auto h = bindHandlers(s);
  Router& in = g.signedIn;
  in.Post("/api/persons/{id}/rollout", h(handlePersonRollout));
  in.Get("/api/rollout", h(handleRolloutStatus));
  in.Get("/api/rollout/backlog", h(handleRolloutBacklog));
  in.Post("/api/rollout/backlog", h(handleRolloutBacklog));
  in.Get("/api/rollout/settings", h(handleRolloutSettings));
  in.Post("/api/rollout/settings", h(handleRolloutSettings));
  in.Get("/api/rollout/preview", h(handleRolloutPreview));
}

}  // namespace dodive::api
