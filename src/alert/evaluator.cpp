/*
 * Turns measurements, certificate records and handshake rates into alarms that fire once and later
 * resolve. A cycle reads the rule settings, builds a list of conditions, feeds them one by one
 * through the state kept per key, and stores, records and sends what changed; then it drops idle
 * keys. The state map is shared under one mutex that is not recursive, so it is released before
 * the store is touched or a send is started. Persisted states have to be loaded before the first
 * cycle, or alarms still active would fire a second time.
 */
#include "alert/evaluator.h"

#include <set>

#include "log/log.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "secret/box.h"
#include "store/alerts.h"
#include "store/certificates.h"
#include "store/db.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::alert {

namespace {

constexpr auto kSendLimit = std::chrono::seconds(15);
constexpr auto kCycle = std::chrono::seconds(30);
constexpr auto kPruneEvery = std::chrono::hours(6);
constexpr auto kKeepEvents = std::chrono::hours(24 * 30);

std::string Q(std::string_view s) {
  return textfmt::Quote(s);
}

// Alerts at the threshold itself: with 90, a value of 90.0 alerts and 89.9 does not, although the
// text rounds both to 90 %. A NaN, the default of a figure that was not filled in, does not alert.
// The sustain time is passed along; applyTransition does the waiting.
Condition ResourceCondition(const std::string& key, const std::string& label, int threshold,
                            std::chrono::seconds sustain, double value) {
  Condition c;
  c.Key = key;
  c.Alerting = !std::isnan(value) && value >= static_cast<double>(threshold);
  c.Severity = "warning";
  c.Title = label + " über Schwellwert";
  c.Body = fmt::format("{} liegt bei {:.0f} % (Schwelle {} %, anhaltend ≥ {}).", label, value,
                       threshold, textfmt::FormatDuration(sustain));
  c.Sustain = sustain;
  return c;
}

// The title and body of a resolution for a subject that no longer exists.
std::pair<std::string, std::string> GoneTexts(const std::string& key) {
  // The first colon ends the kind and the rest is the name, so an IPv6 address in a handshake key
  // keeps its own colons.
  auto colon = key.find(':');
  std::string kind = key.substr(0, colon);
  std::string name = colon == std::string::npos ? "" : key.substr(colon + 1);
  if (kind == "backend_down")
    return {fmt::format("Backend {} ist DOWN", Q(name)),
            fmt::format("Das Backend {} gibt es nicht mehr.", Q(name))};
  if (kind == "cert_expiry")
    return {fmt::format("Zertifikat {} läuft ab", Q(name)),
            fmt::format("Das Zertifikat {} gibt es nicht mehr.", Q(name))};
  if (kind == "cert_renew")
    return {fmt::format("Zertifikatserneuerung für {} fehlgeschlagen", Q(name)),
            fmt::format("Das Zertifikat {} gibt es nicht mehr.", Q(name))};
  // What remains is a handshake key, the one other prefix that collectConditions marks as
  // complete.
  return {"TLS-Aushandlungen brechen ab: " + name,
          name + " bricht keine TLS-Verbindungen mehr ab."};
}

// The end of the certificate a record stands for. A new ACME request clears the record's expiry
// and path while it runs (and leaves them clear when it fails), but the bundle it replaces stays
// on disk and in use until the issuance overwrites it: then the bundle file says when it ends.
std::optional<clock::TimePoint> CertEnd(const store::Certificate& c) {
  if (c.ExpiresAt) return c.ExpiresAt;
  const pki::Manager bundles(paths::Get().haproxy_certs_dir);
  // A record naming a file outside the folder (a restored backup) is not read.
  auto file = c.Path.empty() ? bundles.BundlePath(c.Domain) : bundles.StoredFile(c.Path);
  if (!file) return std::nullopt;
  const std::string& path = *file;
  auto end = pki::ParseExpiry(path);
  if (!end) return std::nullopt;
  return *end;
}

}  // namespace

std::string FirstLine(std::string_view text) {
  // Trimming comes first, so leading blank lines do not hide the first line with text.
  std::string_view t = textfmt::TrimSpace(text);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  if (t.empty()) return "(kein Fehlertext)";
  return std::string(t.substr(0, 200));
}

void Evaluator::loadState() {
  auto rows = store::LoadAlertStates(db_);
  if (!rows) {
    log::Warn("alert: load state: {}", rows.error().message);
    return;
  }
  std::lock_guard l(mu_);
  for (const auto& [key, row] : *rows) {
    // Texts and OverSince are not persisted: a sustain period starts over after a restart, and the
    // title stays empty until a cycle sees the key.
    Transition t;
    t.Active = row.Active;
    t.Since = row.Since;
    t.LastFired = row.LastFired;
    state_[key] = t;
  }
}

void Evaluator::Start() {
  loadState();
  safe::GoSupervised("alert-evaluator", [this] { loop(); });
}

// Evaluates at once and then after each wait, until the stop ends the waiting. Pruning goes by the
// steady clock, so setting the wall clock does not shift it; it first runs six hours after the
// start.
void Evaluator::loop() {
  evaluate(clock::Now());
  auto next_prune = std::chrono::steady_clock::now() + kPruneEvery;
  while (!stop_.WaitFor(kCycle)) {
    evaluate(clock::Now());
    if (std::chrono::steady_clock::now() >= next_prune) {
      next_prune += kPruneEvery;
      if (auto st = store::PruneAlertEvents(db_, kKeepEvents); !st)
        log::Warn("alert: prune events: {}", st.error().message);
    }
  }
}

size_t Evaluator::StateSize() {
  std::lock_guard l(mu_);
  return state_.size();
}

// Works in two stages: first a condition for each subject the enabled rules can judge, then a
// non-alerting one for active keys whose subject has vanished. A source that could not be read
// proves no absence, so its prefix stays out of the complete set and its alarms stay untouched.
std::vector<Condition> Evaluator::collectConditions(clock::TimePoint now,
                                                    const store::AlertRuleSettings& s) {
  std::vector<Condition> out;
  // Rule key prefixes whose subjects this cycle saw completely: an active key of such a
  // prefix that is missing here belongs to a subject that is gone.
  std::set<std::string> complete;
  // Keys whose subject exists but cannot be judged this cycle: their state stays as it is.
  std::set<std::string> held;
  // Without a snapshot the backend and resource rules produce nothing, which leaves their alarms
  // as they are.
  std::optional<SnapshotView> snap;
  if (col_) snap = col_();

  if (s.BackendDownEnabled && snap) {
    for (const auto& b : snap->Backends) {
      if (b.ServerStatus.empty()) continue;
      // One server that is UP keeps the backend up: DOWN, UP, DOWN does not alert; three times
      // DOWN does, and the text reads 0/3 UP.
      bool up = false;
      for (const auto& st : b.ServerStatus)
        if (textfmt::EqualFoldASCII(st, "UP")) up = true;
      std::string name = b.DisplayName.empty() ? b.Name : b.DisplayName;
      size_t n = b.ServerStatus.size();
      // Keyed by the backend's own name; the display name serves the texts alone, so changing it
      // does not start a new alarm.
      out.push_back({"backend_down:" + b.Name,
                     !up,
                     "critical",
                     fmt::format("Backend {} ist DOWN", Q(name)),
                     fmt::format("Alle {} Server des Backends {} sind nicht erreichbar (0/{} UP).",
                                 n, Q(name), n),
                     {}});
    }
    if (snap->ReachedHAProxy) complete.insert("backend_down:");
  }

  if (snap) {
    auto sustain = std::chrono::seconds(s.SustainSeconds);
    if (s.CPUEnabled)
      out.push_back(ResourceCondition("resource:cpu", "CPU-Auslastung", s.CPUThreshold, sustain,
                                      snap->CPUPercent));
    if (s.RAMEnabled)
      out.push_back(ResourceCondition("resource:ram", "RAM-Auslastung", s.RAMThreshold, sustain,
                                      snap->RAMPercent));
    if (s.DiskEnabled)
      out.push_back(ResourceCondition("resource:disk", "Festplatten-Auslastung", s.DiskThreshold,
                                      sustain, snap->DiskPercent));
  }

  if (s.CertExpiryEnabled || s.CertRenewEnabled) {
    auto certs = store::ListCertificates(db_);
    // A failed listing marks neither prefix complete; taken for an empty list, it would resolve
    // the active certificate alarms as gone.
    if (!certs) {
      log::Warn("alert: list certs: {}", certs.error().message);
    } else {
      if (s.CertExpiryEnabled) complete.insert("cert_expiry:");
      if (s.CertRenewEnabled) complete.insert("cert_renew:");
      for (const auto& c : *certs) {
        std::optional<clock::TimePoint> end;
        if (s.CertExpiryEnabled) end = CertEnd(c);
        // A record whose end is not known (a request without an earlier bundle) is still
        // there: an alarm it has keeps its state instead of being resolved as gone.
        if (s.CertExpiryEnabled && !end) held.insert("cert_expiry:" + c.Domain);
        if (end) {
          // Whole hours, then whole days, both cut toward zero: 335 hours left give 13 days, so a
          // limit of 14 alerts, while 336 hours give 14 and do not.
          auto hours = std::chrono::duration_cast<std::chrono::hours>(*end - now).count();
          int64_t days = hours / 24;
          Condition k{"cert_expiry:" + c.Domain,
                      days < s.CertExpiryDays,
                      "warning",
                      fmt::format("Zertifikat {} läuft ab", Q(c.Domain)),
                      "",
                      {}};
          if (days < 0) {
            k.Severity = "critical";
            k.Body = fmt::format("Zertifikat für {} ist seit {} Tag(en) abgelaufen.", Q(c.Domain),
                                 -days);
          } else {
            k.Body = fmt::format("Zertifikat für {} läuft in {} Tag(en) ab (am {}).", Q(c.Domain),
                                 days, textfmt::FormatLocal(*end, "%Y-%m-%d"));
          }
          out.push_back(std::move(k));
        }
        if (s.CertRenewEnabled) {
          bool failed = textfmt::EqualFoldASCII(c.Status, "failed") ||
                        !textfmt::TrimSpace(c.ErrorMessage).empty();
          out.push_back({"cert_renew:" + c.Domain,
                         failed,
                         "warning",
                         fmt::format("Zertifikatserneuerung für {} fehlgeschlagen", Q(c.Domain)),
                         fmt::format("Letzte Erneuerung von {} schlug fehl: {}", Q(c.Domain),
                                     FirstLine(c.ErrorMessage)),
                         {}});
        }
      }
    }
  }

  // A threshold of 0 switches the rule off; otherwise a rate of 0 would already reach it.
  if (s.HandshakeEnabled && handshakes_ && s.HandshakeThreshold > 0) {
    complete.insert("handshake:");
    for (const auto& h : handshakes_(now)) {
      out.push_back(
          {"handshake:" + h.Addr,
           h.RatePerMinute >= static_cast<double>(s.HandshakeThreshold),
           "critical",
           "TLS-Aushandlungen brechen ab: " + h.Addr,
           fmt::format("{} bricht {:.0f} TLS-Verbindungen je Minute ab ({} im Fenster, {} seit "
                       "dem Start des Dienstes, zuletzt um {} an {}). Typisch ist ein Geraet, "
                       "dessen Zertifikat fehlt oder nicht mehr passt; es laeuft dann in eine "
                       "Wiederholungsschleife und kommt nie zum Zug.",
                       h.Addr, h.RatePerMinute, h.Count, h.Total,
                       textfmt::FormatLocal(h.Last, "%H:%M:%S"), h.Frontend),
           {}});
    }
  }

  // Active alarms whose subject is gone resolve (a deleted host, certificate, or an address
  // that left the handshake window); without this they would stay active for good.
  std::set<std::string> seen = held;
  for (const auto& c : out) seen.insert(c.Key);
  // Taken this late so that the certificate listing and file reads above run without it, and
  // released on return, because applyTransition locks the same mutex next.
  std::lock_guard l(mu_);
  for (const auto& [key, t] : state_) {
    if (!t.Active || seen.count(key)) continue;
    std::string prefix = key.substr(0, key.find(':') + 1);
    if (!complete.count(prefix)) continue;
    auto [title, body] = GoneTexts(key);
    // The last known title is reused so that the resolution matches the message that fired; after
    // a restart it may still be empty, and GoneTexts supplies one.
    out.push_back({key, false, "info", t.Title.empty() ? title : t.Title, body, {}});
  }
  return out;
}

// Moves one key through its states and returns the notification this caused. Over the threshold
// the key first collects sustain time and then fires, unless its last firing lies within the
// cooldown. Example with 120 s sustain and a 30-minute cooldown: over since 10:00, it fires at
// 10:02; resolved at 10:05 and over again from 10:06, it would be due at 10:08 but fires at 10:32.
std::optional<Notification> Evaluator::applyTransition(clock::Duration cooldown,
                                                       clock::TimePoint now, const Condition& c) {
  std::optional<Notification> n;
  store::AlertState saved;
  {
    std::lock_guard l(mu_);
    Transition& t = state_[c.Key];
    t.Title = c.Title;
    t.Body = c.Body;
    if (c.Alerting) {
      if (!t.OverSince) t.OverSince = now;
      bool sustained = c.Sustain <= clock::Duration::zero() || now - *t.OverSince >= c.Sustain;
      if (!t.Active && sustained) {
        // During the cooldown the key stays inactive while OverSince keeps running, so it fires in
        // the first cycle after the cooldown if it is still over.
        if (!(t.LastFired && now - *t.LastFired < cooldown)) {
          t.Active = true;
          t.Since = now;
          t.LastFired = now;
          n = Notification{c.Key, "firing", c.Severity, c.Title, c.Body, now};
        }
      }
    } else {
      t.OverSince.reset();
      // LastFired is kept, as the cooldown counts from the firing and not from the resolution.
      if (t.Active) {
        t.Active = false;
        n = Notification{c.Key, "resolved", "info", "Behoben: " + c.Title, c.Body, now};
      }
    }
    // Copied under the lock, because saving and sending happen after its release, when the
    // reference into the map must not be used any more.
    saved = {c.Key, t.Active, t.Since, t.LastFired};
  }
  if (n) {
    // Saved before anything is sent, so a restart in between does not fire the same alarm again. A
    // failed save is logged and the notification still goes out.
    if (auto st = store::SaveAlertState(db_, saved); !st)
      log::Warn("alert: save state {}: {}", c.Key, st.error().message);
    record(*n);
    dispatch(*n);
  }
  return n;
}

void Evaluator::evaluate(clock::TimePoint now) {
  auto s = store::GetAlertRuleSettings(db_);
  if (!s) {
    log::Warn("alert: rule settings: {}", s.error().message);
    return;
  }
  auto cooldown =
      std::chrono::duration_cast<clock::Duration>(std::chrono::minutes(s->CooldownMinutes));
  for (const auto& c : collectConditions(now, *s)) applyTransition(cooldown, now, c);
  // Keep memory bounded: an idle key that never fired, or whose cooldown has passed, behaves
  // exactly like a new one, so it can go.
  std::lock_guard l(mu_);
  // A key in its cooldown is kept even when inactive: erasing it would lose LastFired and let it
  // fire too early.
  for (auto it = state_.begin(); it != state_.end();) {
    const auto& t = it->second;
    bool idle = !t.Active && !t.OverSince && (!t.LastFired || now - *t.LastFired >= cooldown);
    it = idle ? state_.erase(it) : std::next(it);
  }
}

void Evaluator::record(const Notification& n) {
  store::AlertEvent e;
  e.RuleKey = n.RuleKey;
  e.Kind = n.Kind;
  e.Severity = n.Severity;
  e.Title = n.Title;
  e.Body = n.Body;
  if (auto st = store::InsertAlertEvent(db_, e); !st)
    log::Warn("alert: record event: {}", st.error().message);
}

// Starts one task per enabled channel, so a slow server delays neither the cycle nor the other
// channels. A channel whose sink cannot be built is logged and passed over.
void Evaluator::dispatch(const Notification& n) {
  auto channels = store::ListEnabledAlertChannels(db_);
  if (!channels) {
    log::Warn("alert: list channels: {}", channels.error().message);
    return;
  }
  auto [central, usable] = LoadSMTP(db_);
  for (const auto& ch : *channels) {
    auto sink = SinkFromChannel(db_.SecretBox().get(), usable, ch, central);
    if (!sink) {
      log::Warn("alert: channel {} ({}): {}", ch.ID, ch.Type, sink.error().message);
      continue;
    }
    // Shared, because the task may outlive this call and the message for a failed start still asks
    // the sink for its kind.
    std::shared_ptr<Sink> sp(std::move(*sink));
    auto started = safe::Spawn("alert-send", [sp, n, name = ch.Name] {
      if (auto st = sp->Send(n, DeadlineIn(kSendLimit)); !st)
        log::Warn("alert: send via {} ({}): {}", sp->Kind(), name, st.error().message);
    });
    if (!started)
      log::Warn("alert: send via {} ({}): {}", sp->Kind(), ch.Name, started.error().message);
  }
}

// Sends in the calling thread and returns the sink's own result. State, history and the enabled
// list are not involved, so a channel can be tried before it is switched on.
Status Evaluator::SendTest(const store::AlertChannel& ch) {
  auto [central, usable] = LoadSMTP(db_);
  auto sink = SinkFromChannel(db_.SecretBox().get(), usable, ch, central);
  if (!sink) return std::unexpected(sink.error());
  Notification n{"test",
                 "firing",
                 "info",
                 "Testbenachrichtigung",
                 "Dies ist eine Testbenachrichtigung von DODI-VE. Der Kanal funktioniert.",
                 clock::Now()};
  return (*sink)->Send(n, DeadlineIn(kSendLimit));
}

}  // namespace dodive::alert
