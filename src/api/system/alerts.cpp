// The notifications page (/settings/alerts): the central mail server with its test mail, the
// alert rules with the test alert, and the newest alert events. Administrator subgroup.
#include <charconv>
#include <limits>

#include "alert/evaluator.h"
#include "alert/mail.h"
#include "alert/mailkit.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/render.h"
#include "api/system/alerts.h"
#include "log/log.h"
#include "store/alerts.h"
#include "store/db.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

// This name is the only link between the form and its channel row: saving, deleting and the test
// alert all search for it. With a changed name an existing row would no longer be found, and the
// next save would create a second one.
constexpr const char* kRecipientChannel = "E-Mail (Alarme)";

// A whole decimal number within [lo, hi] (both included), after trimming.
bool parseBoundedInt(std::string_view v, int lo, int hi, int& out) {
  std::string t = textfmt::Trimmed(v);
  if (t.empty()) return false;
  int64_t n = 0;
  const char* b = t.data();
  // from_chars accepts a minus but no plus sign, so a leading plus is skipped by hand: "+80" is
  // read as 80.
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, t.data() + t.size(), n);
  // The end pointer must reach the end of the text, so "80%" and "1.5" fail instead of being read
  // as 80 and 1. The range is tested on the 64-bit value, before the cast to int could cut it, and
  // `out` keeps its old value on failure.
  if (ec != std::errc() || p != t.data() + t.size() || n < lo || n > hi) return false;
  out = static_cast<int>(n);
  return true;
}

// The form's return_to is only compared, never used as the target, so the redirect can lead to
// just these two pages. A success text wins over an error, and with both empty the page opens
// without a message. Status 303 makes the browser fetch the target with GET, so a reload does not
// post the form again.
void alertRedirect(Request& r, Response& w, std::string_view success, std::string_view error) {
  std::string target = r.FormValue("return_to") == "/setup" ? "/setup" : "/settings/alerts";
  if (!success.empty()) {
    // Query escaping with blanks as "+".
    std::string q = QueryEscape(success);
    for (size_t i = 0; (i = q.find("%20", i)) != std::string::npos;) q.replace(i, 3, "+");
    target += "?success=" + q;
  } else if (!error.empty())
    target += "?error=" + errMsgEscape(error);
  w.Redirect(303, target);
}

void writeAlertJSON(Response& w, int status, const nlohmann::json& v) {
  w.headers.Set("Content-Type", "application/json");
  w.WriteHeader(status);
  // The replace handler turns invalid UTF-8 into a substitute character; by default dump would
  // throw on it, and error texts from other layers end up in this body.
  w.Write(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

// Keeps the one recipient channel in step with the recipients of the form.
Status syncAlertRecipients(Server& s, const std::string& to) {
  auto channels = store::ListAlertChannels(*s.db);
  if (!channels) return std::unexpected(channels.error());
  std::optional<store::AlertChannel> ch;
  for (const auto& c : *channels)
    if (c.Name == kRecipientChannel) {
      ch = c;
      break;
    }
  // No recipients means no channel, rather than a channel with an empty address. handleSMTPDelete
  // relies on this by passing an empty string; when there is no row either, the call succeeds
  // without a write.
  if (textfmt::Trimmed(to).empty()) {
    if (ch) return store::DeleteAlertChannel(*s.db, ch->ID);
    return {};
  }
  // Only the recipients go into the channel's config. Host, sender and password stay at their
  // defaults here, since the server is saved separately through SaveSMTP.
  alert::EmailConfig only;
  only.To = to;
  auto cfg = alert::EncodeEmailConfig(s.db->SecretBox().get(), only);
  if (!cfg) return std::unexpected(cfg.error());
  // An existing row is updated under its own ID, and it is switched on again even if it had been
  // disabled.
  if (ch) {
    ch->Enabled = true;
    ch->Config = *cfg;
    return store::UpdateAlertChannel(*s.db, *ch);
  }
  store::AlertChannel c;
  c.Name = kRecipientChannel;
  c.Type = "email";
  c.Enabled = true;
  c.Config = *cfg;
  return store::CreateAlertChannel(*s.db, c);
}

// The keys are what the template finds under "Rules", so a renamed key has to change there as
// well.
nlohmann::json RulesData(const store::AlertRuleSettings& r) {
  return {{"BackendDownEnabled", r.BackendDownEnabled},
          {"CertExpiryEnabled", r.CertExpiryEnabled},
          {"CertExpiryDays", r.CertExpiryDays},
          {"CertRenewEnabled", r.CertRenewEnabled},
          {"CPUEnabled", r.CPUEnabled},
          {"CPUThreshold", r.CPUThreshold},
          {"RAMEnabled", r.RAMEnabled},
          {"RAMThreshold", r.RAMThreshold},
          {"DiskEnabled", r.DiskEnabled},
          {"DiskThreshold", r.DiskThreshold},
          {"HandshakeEnabled", r.HandshakeEnabled},
          {"HandshakeThreshold", r.HandshakeThreshold},
          {"SustainSeconds", r.SustainSeconds},
          {"CooldownMinutes", r.CooldownMinutes}};
}

// UseTLS is tested first, so a config with both flags set is described as implicit TLS.
std::string ModeText(const alert::EmailConfig& c) {
  if (c.UseTLS) return "Implizites TLS (SMTPS)";
  if (c.UseSTARTTLS) return "STARTTLS";
  return "unverschlüsselt";
}

}  // namespace

// (subject, HTML, text) of the SMTP test mail.
std::tuple<std::string, std::string, std::string> smtpTestMail(std::string_view app,
                                                               const alert::EmailConfig& c) {
  // The plain text and the HTML body state the same three facts, server, sender and encryption, so
  // a change to one belongs in the other too. User name and password stay out of the mail.
  std::string subject = std::string(app) + ": Testmail";
  std::string server = c.Host + ":" + std::to_string(c.Port);
  std::string text = "Der Mailversand funktioniert.\n\nServer: " + server +
                     "\nAbsender: " + c.From + "\nVerschlüsselung: " + ModeText(c) + "\n";
  std::string rows =
      alert::MailSectionTitle("Verwendete Einstellungen") +
      alert::MailFacts(
          {{"Server", server}, {"Absender", c.From}, {"Verschlüsselung", ModeText(c)}});
  std::string html = alert::MailPageLang(
      "de", subject, "Prüfung", "Der Mailversand funktioniert",
      "Diese Nachricht ist angekommen — damit stimmen Server, Anmeldung und Absender.", rows);
  return {subject, html, text};
}

void handleAlertsPage(Server& s, Request& r, Response& w) {
  auto me = userFromCtx(r);
  auto [smtp, has] = alert::LoadSMTP(*s.db);
  bool has_password = has && !smtp.Password.empty();
  // Whether a password exists is noted first, then the password is wiped, so the page learns only
  // the yes or no and the secret never enters the template data.
  smtp.Password.clear();
  // A failed read shows the default rules instead of an error page; in the same way, a failed read
  // of the events below leaves the list empty.
  auto rules = store::GetAlertRuleSettings(*s.db).value_or(store::DefaultAlertRuleSettings());
  auto events = nlohmann::json::array();
  if (auto ev = store::ListAlertEvents(*s.db, 50)) {
    for (const auto& e : *ev) {
      // A severity other than the two named ones is labelled "Info", while SeverityClass passes on
      // the stored value unchanged.
      std::string sev = e.Severity == "critical"  ? "kritisch"
                        : e.Severity == "warning" ? "Warnung"
                                                  : "Info";
      events.push_back({{"Time", tmpl::formatDateTime(e.CreatedAt)},
                        {"Severity", sev},
                        {"SeverityClass", e.Severity},
                        {"State", e.Kind == "resolved" ? "behoben" : "ausgelöst"},
                        {"Resolved", e.Kind == "resolved"},
                        {"Title", e.Title}});
    }
  }
  // Port 0 stands for not set and is shown as 587, the same default that handleSMTPSave uses for a
  // blank field.
  nlohmann::json smtp_data = {{"Host", smtp.Host},
                              {"Address", smtp.Address},
                              {"Port", smtp.Port == 0 ? 587 : smtp.Port},
                              {"From", smtp.From},
                              {"To", smtp.To},
                              {"Username", smtp.Username},
                              {"UseTLS", smtp.UseTLS},
                              // A server not set up yet starts with STARTTLS checked.
                              {"UseSTARTTLS", smtp.UseSTARTTLS || !has}};
  render(s, r, w, "alerts.html",
         {{"NavPage", "alerts"},
          {"Title", "Einstellungen – " + s.appName},
          {"User", me ? UserData(*me) : nlohmann::json(nullptr)},
          {"SMTP", smtp_data},
          {"HasSMTP", has},
          {"SMTPHasPassword", has_password},
          {"Rules", RulesData(rules)},
          {"Events", events},
          {"HasEvents", !events.empty()},
          {"Success", r.Query().Get("success")},
          {"Error", r.Query().Get("error")}});
}

void handleAlertRulesSave(Server& s, Request& r, Response& w) {
  if (!r.FormError().empty()) return alertRedirect(r, w, "", r.FormError());
  store::AlertRuleSettings rs;
  // Each row ties a form field to its destination and its inclusive range: a cpu_threshold of 0 is
  // refused, a sustain_seconds of 0 is accepted. The values land in the local `rs`, so the first
  // bad one returns with nothing saved, even if earlier fields were fine.
  struct {
    const char* field;
    int* dst;
    int lo, hi;
  } nums[] = {{"cert_expiry_days", &rs.CertExpiryDays, 1, 365},
              {"cpu_threshold", &rs.CPUThreshold, 1, 100},
              {"ram_threshold", &rs.RAMThreshold, 1, 100},
              {"disk_threshold", &rs.DiskThreshold, 1, 100},
              {"sustain_seconds", &rs.SustainSeconds, 0, 3600},
              {"cooldown_minutes", &rs.CooldownMinutes, 0, 1440},
              {"handshake_threshold", &rs.HandshakeThreshold, 10, 100000}};
  for (auto& n : nums)
    if (!parseBoundedInt(r.FormValue(n.field), n.lo, n.hi, *n.dst))
      return alertRedirect(r, w, "", "Ungueltiger Wert");
  // Browsers leave an unchecked box out of the form, so a missing field has to count as off. The
  // whole rule set is written at once: a switch that the form does not send is turned off, not
  // kept.
  auto on = [&](const char* f) {
    std::string v = r.FormValue(f);
    return v == "on" || v == "true" || v == "1";
  };
  rs.BackendDownEnabled = on("backend_down_enabled");
  rs.CertExpiryEnabled = on("cert_expiry_enabled");
  rs.CertRenewEnabled = on("cert_renew_enabled");
  rs.CPUEnabled = on("cpu_enabled");
  rs.RAMEnabled = on("ram_enabled");
  rs.DiskEnabled = on("disk_enabled");
  rs.HandshakeEnabled = on("handshake_enabled");
  if (auto st = store::SaveAlertRuleSettings(*s.db, rs); !st)
    return alertRedirect(r, w, "", st.error().message);
  auditDetail(r, "Alarm-Regeln geändert");
  alertRedirect(r, w, "Regeln gespeichert", "");
}

void handleAlertTest(Server& s, Request& r, Response& w) {
  if (!s.alerts)
    return writeAlertJSON(w, 503, {{"ok", false}, {"error", "Alarmierung nicht verfügbar"}});
  auto channels = store::ListAlertChannels(*s.db);
  if (!channels)
    return writeAlertJSON(w, 500, {{"ok", false}, {"error", channels.error().message}});
  // Points into `channels`, which therefore has to stay alive and unchanged until SendTest is
  // done.
  const store::AlertChannel* ch = nullptr;
  for (const auto& c : *channels)
    if (c.Name == kRecipientChannel) {
      ch = &c;
      break;
    }
  // A missing recipient or a failed delivery is answered with status 200 and "ok" false, so the
  // caller has to read the body; 503 and 500 are kept for a missing alert service and a failed
  // store read.
  if (!ch)
    return writeAlertJSON(w, 200,
                          {{"ok", false},
                           {"error",
                            "Kein Empfänger eingetragen — oben unter „Alarme an“ eine Adresse "
                            "angeben."}});
  auditDetail(r, "Testalarm verschickt");
  if (auto st = s.alerts->SendTest(*ch); !st)
    return writeAlertJSON(w, 200, {{"ok", false}, {"error", st.error().message}});
  writeAlertJSON(w, 200, {{"ok", true}});
}

void handleSMTPSave(Server& s, Request& r, Response& w) {
  if (!r.FormError().empty()) return alertRedirect(r, w, "", r.FormError());
  alert::EmailConfig c;
  std::string port = textfmt::Trimmed(r.FormValue("port"));
  // 587 stays in place when the field is blank, is 0 or is not a whole number, such as "25x". A
  // whole number outside 1 to 65535, such as 70000 or -5, is refused.
  c.Port = 587;
  if (!port.empty()) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (p == port.data() + port.size()) {
      // A number too large for 64 bits still consumes all its digits but leaves `n` at 0. Without
      // this branch it would pass for an unset port and silently become 587.
      if (ec == std::errc::result_out_of_range)
        return alertRedirect(r, w, "", "Port muss zwischen 1 und 65535 liegen");
      if (ec == std::errc() && n != 0) {
        if (n < 1 || n > 65535)
          return alertRedirect(r, w, "", "Port muss zwischen 1 und 65535 liegen");
        c.Port = n;
      }
    }
  }
  c.Host = textfmt::Trimmed(r.FormValue("host"));
  c.Address = textfmt::Trimmed(r.FormValue("address"));
  c.To = textfmt::Trimmed(r.FormValue("to"));
  c.From = textfmt::Trimmed(r.FormValue("from"));
  c.Username = textfmt::Trimmed(r.FormValue("username"));
  // Taken as typed, unlike the trimmed fields above, because blanks can be part of a password.
  c.Password = r.FormValue("password");
  c.UseTLS = r.FormValue("use_tls") == "on";
  c.UseSTARTTLS = r.FormValue("use_starttls") == "on";
  if (c.Host.empty() || c.From.empty())
    return alertRedirect(r, w, "", "Host und Absender werden gebraucht");
  // A line break would let a value add an SMTP command or a header line.
  if (auto st = alert::CheckEmailConfig(c); !st) return alertRedirect(r, w, "", st.error().message);
  // The page never sends the stored password back, so a blank field means unchanged. The old one
  // has to be loaded before SaveSMTP replaces the settings.
  if (c.Password.empty()) {
    auto [old, ok] = alert::LoadSMTP(*s.db);
    if (ok) c.Password = old.Password;
  }
  if (!alert::SaveSMTP(*s.db, c))
    return alertRedirect(r, w, "", "Passwort konnte nicht verschlüsselt werden");
  // The page shows the recipients from the server settings, but the test alert goes to the
  // channel, so both are written from the same value.
  if (auto st = syncAlertRecipients(s, c.To); !st)
    return alertRedirect(r, w, "",
                         "Empfänger konnten nicht gespeichert werden: " + st.error().message);
  auditDetail(r, "SMTP-Server gespeichert ({}:{}, Absender {}, Alarme an {})", c.Host, c.Port,
              c.From, textfmt::Quote(c.To));
  alertRedirect(r, w, "SMTP-Server gespeichert", "");
}

void handleSMTPDelete(Server& s, Request& r, Response& w) {
  // The channel goes first: if its removal fails, the server settings have not been touched yet
  // and the deletion can be repeated.
  if (auto st = syncAlertRecipients(s, ""); !st) return alertRedirect(r, w, "", st.error().message);
  if (auto st = store::setSettings(*s.db, {{"smtp_server", ""}}); !st)
    return alertRedirect(r, w, "", st.error().message);
  auditDetail(r, "SMTP-Server entfernt");
  alertRedirect(r, w, "SMTP-Server entfernt", "");
}

void handleSMTPTest(Server& s, Request& r, Response& w) {
  if (!r.FormError().empty()) return alertRedirect(r, w, "", r.FormError());
  // The test address comes from this form and is not stored, so a test leaves the alert recipients
  // as they are.
  auto to = alert::ValidAddress(r.FormValue("to"));
  if (!to) return alertRedirect(r, w, "", "Empfänger: " + to.error().message);
  // The test runs with the saved settings, not with values typed into the page, so it proves what
  // later mails will use; unsaved edits have no effect on it.
  auto [cfg, ok] = alert::LoadSMTP(*s.db);
  if (!ok) return alertRedirect(r, w, "", "Erst den SMTP-Server speichern");
  auto [subject, html, text] = smtpTestMail(s.appName, cfg);
  alert::Mail m;
  m.To = {*to};
  m.Subject = subject;
  m.HTML = html;
  m.Text = text;
  m = alert::WithMailLogo(std::move(m));
  // Sending happens within the request, and the deadline of 30 seconds limits how long an
  // unresponsive mail server can hold it up.
  auto st = alert::NewEmailSink(cfg).SendMail(m, alert::DeadlineIn(std::chrono::seconds(30)));
  if (!st) return alertRedirect(r, w, "", "Testmail: " + st.error().message);
  // Reached only once the mail server has taken the mail; a failed test returns above without this
  // audit text.
  auditDetail(r, "SMTP-Testmail an {} verschickt", *to);
  alertRedirect(r, w, "Testmail an " + *to + " verschickt", "");
}

// The handlers do not check the user's role themselves; they rely on being registered in the admin
// group. Whatever changes data or sends something is a POST, and only the page itself is a GET.
void registerAlertRoutes(Server& s, const RouteGroups& g) {
  auto h = bindHandlers(s);
  Router& a = g.admin;
  a.Get("/settings/alerts", h(handleAlertsPage));
  a.Post("/settings/alerts/rules", h(handleAlertRulesSave));
  a.Post("/settings/alerts/test", h(handleAlertTest));
  a.Post("/settings/alerts/smtp", h(handleSMTPSave));
  a.Post("/settings/alerts/smtp/test", h(handleSMTPTest));
  a.Post("/settings/alerts/smtp/delete", h(handleSMTPDelete));
}

}  // namespace dodive::api
