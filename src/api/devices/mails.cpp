// The end-user mails, their sender and POST /api/devices/{id}/mail.
#include "api/devices/mails.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "alert/mailkit.h"
#include "api/devices/internal.h"
#include "api/guides/guides.h"
#include "api/middleware.h"
#include "auth/auth.h"
#include "deviceca/ca.h"
#include "deviceca/status.h"
#include "log/log.h"
#include "secret/box.h"
#include "store/alerts.h"
#include "store/enrollments.h"
#include "store/proxy_hosts.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

using alert::Esc;
using alert::FormatCopy;
using alert::MailCopy;
using textfmt::TrimSpace;

namespace {

// Builds the HTML and plain-text halves of the setup, password and bundle mails, picks an SMTP
// sender and serves the POST that mails a waiting package. The handler loads the device and its
// latest enrollment, forms the link from the request's base address and hands both to
// enrollmentMail; a package that is not a "mobileconfig" gets a second mail from passwordMail. The
// builders send nothing and read no database: they return MailParts, which the handler wraps in an
// alert::Mail. Both halves of a mail are assembled separately from one language table, so a change
// of content has to be made in each.
constexpr const char* kMuted = "<span style=\"color:#5a6a84;font-size:13px;\">{}</span>";

// Escapes the text itself, so callers pass plain copy; text escaped beforehand would show its
// entities to the reader.
std::string Muted(std::string_view text) {
  return fmt::format(fmt::runtime(kMuted), Esc(text));
}

// Returns a reference into t, so the result is valid only as long as the language table. A
// platform without its own list, including an empty one, gets the general steps.
const std::vector<std::string>& StepsFor(const MailCopy& t, std::string_view platform) {
  if (platform == "ios") return t.StepsIOS;
  if (platform == "macos") return t.StepsMac;
  if (platform == "android") return t.StepsAndroid;
  if (platform == "windows") return t.StepsWindows;
  return t.StepsOther;
}

using Facts = std::vector<std::pair<std::string, std::string>>;

}  // namespace

// The QR section only refers to an inline image by the id "zerv-qr"; a caller that passes with_qr
// must attach that image itself. The wording follows the device's platform, not the kind of the
// stored package, which this function never sees.
MailParts enrollmentMail(const store::DeviceCert& d, const std::vector<std::string>& hosts,
                         std::string_view link, clock::TimePoint link_expiry,
                         clock::TimePoint cert_end, bool unlimited, bool with_qr,
                         std::string_view guide_url, std::string_view lang) {
  const MailCopy& t = alert::MailTexts(lang);
  MailParts m;
  m.Subject = FormatCopy(t.EnrollSubject, d.Label);
  std::string headline = FormatCopy(t.EnrollHeadline, d.Label);
  // Decides two things below: which closing text is used, and that Apple devices get no table of
  // mail account data.
  bool apple = d.Platform == "ios" || d.Platform == "macos";

  Facts overview;
  // Without hosts the row is left out, so no label stands there with an empty value.
  if (!hosts.empty()) {
    std::string joined;
    // The separator depends on what has been joined so far: "mail" and "cloud" become "mail,
    // cloud", and a single host gets no comma.
    for (const auto& h : hosts) joined += (joined.empty() ? "" : ", ") + h;
    overview.emplace_back(t.FactHosts, joined);
  }
  // For an unlimited certificate the end date is replaced by a fixed wording, so cert_end is not
  // shown at all.
  overview.emplace_back(t.FactValid,
                        unlimited ? t.Unlimited : alert::FormatMailTime(cert_end, lang));
  overview.emplace_back(t.FactLinkExpires, alert::FormatMailTime(link_expiry, lang));
  const std::string& closing = apple ? t.ClosingProfile : t.ClosingP12;

  std::string qr;
  // Windows gets no QR section even when with_qr is set. The handler skips creating the image for
  // the same platform, and the two conditions have to stay in step.
  if (with_qr && d.Platform != "windows") {
    qr = alert::MailSectionTitle(t.QRTitle) +
         fmt::format(
             "<tr><td align=\"center\" style=\"padding-bottom:6px;\"><table "
             "role=\"presentation\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td "
             "bgcolor=\"#ffffff\" style=\"background-color:#ffffff;padding:12px;border:1px solid "
             "#d6deea;border-radius:12px;line-height:0;font-size:0;\"><img src=\"cid:zerv-qr\" "
             "width=\"180\" height=\"180\" alt=\"{}\" style=\"display:block;width:180px;"
             "height:180px;border:0;\"></td></tr></table></td></tr>"
             "<tr><td align=\"center\" style=\"padding-bottom:20px;font-family:{};"
             "font-size:12px;line-height:18px;color:#5a6a84;mso-line-height-rule:exactly;\">{}"
             "</td></tr>",
             Esc(t.QRAlt), alert::kMailSans, Esc(t.QRHint));
  }

  // Stays empty for Apple devices and for devices without a mail address; both the HTML and the
  // text half test this to decide whether the account section appears.
  Facts account;
  std::string email(TrimSpace(d.EASEmail));
  if (!apple && !email.empty()) {
    account.emplace_back(t.AccEmail, email);
    std::string host(TrimSpace(d.EASHost)), user(TrimSpace(d.EASUser)),
        domain(TrimSpace(d.EASDomain));
    if (!host.empty()) account.emplace_back(t.AccServer, host);
    // The user row is never blank: without a separate user name the mail address stands in. Server
    // and domain have no such fallback and are dropped when blank.
    account.emplace_back(t.AccUser, user.empty() ? email : user);
    if (!domain.empty()) account.emplace_back(t.AccDomain, domain);
  }

  std::string rows = alert::MailButton(t.Button, link) + qr + alert::MailSectionTitle(t.HowTitle) +
                     alert::MailSteps(StepsFor(t, d.Platform));
  if (!guide_url.empty()) {
    // The fragment is finished markup when it reaches MailText, so each inserted value is escaped
    // here.
    rows += alert::MailText(fmt::format(
        "<a href=\"{}\" style=\"color:#2563eb;font-weight:600;text-decoration:underline;\">{}</a>"
        "<span style=\"color:#5a6a84;\">{}</span>",
        Esc(guide_url), Esc(t.GuideLink), Esc(t.GuideSuffix)));
  }
  if (!account.empty()) {
    rows += alert::MailSectionTitle(t.AccountTitle) + alert::MailFacts(account) +
            alert::MailText(Muted(t.AccPwNote));
  }
  // A divider drawn as a one-pixel table cell; the zero font size and line height keep the
  // non-breaking space from stretching it.
  rows +=
      "<tr><td style=\"padding:4px 0 18px 0;\"><table role=\"presentation\" width=\"100%\" "
      "border=\"0\" cellpadding=\"0\" cellspacing=\"0\"><tr><td height=\"1\" "
      "style=\"height:1px;font-size:0;line-height:0;background-color:#d6deea;\">&nbsp;</td></tr>"
      "</table></td></tr>";
  // BindingNote is asked for its HTML form here (true) and its text form further down (false). Its
  // result is inserted as it comes, while the closing text is plain copy and needs Esc.
  rows += alert::MailSectionTitle(t.Overview) + alert::MailFacts(overview) +
          alert::MailText(Muted(t.FallbackLink)) + alert::MailMonoHTML(alert::SplitLink(link)) +
          alert::MailNote(alert::BindingNote(d.Platform, true, lang) + t.Sep + Esc(closing));
  m.HTML = alert::MailPageLang(lang, m.Subject, t.EnrollEyebrow, headline, Esc(t.EnrollLead), rows);

  // The text half reuses the overview and account pairs collected for the HTML, so the facts agree
  // in both. The link stands alone on its line, with no punctuation that a mail program could take
  // as part of it.
  std::string text = headline + "\n\n" + t.TextOpen + "\n\n" + std::string(link) + "\n\n";
  for (const auto& [k, v] : overview) text += k + t.Colon + v + "\n";
  if (!account.empty()) {
    // No value follows the heading on this line, so blanks around the colon are trimmed: ": "
    // would become ":".
    text += "\n" + t.AccountTitle + std::string(TrimSpace(t.Colon)) + "\n";
    for (const auto& [k, v] : account) text += k + t.Colon + v + "\n";
    text += t.AccPwText + "\n";
  }
  // Only iOS gets the Safari note, although macOS counts as Apple above.
  if (d.Platform == "ios") text += "\n" + alert::StripEmphasis(t.SafariNote) + "\n";
  text += "\n" + alert::BindingNote(d.Platform, false, lang) + t.Sep + closing + "\n";
  if (!guide_url.empty()) text += "\n" + t.TextGuide + std::string(guide_url) + "\n";
  m.Text = std::move(text);
  return m;
}

// Names the device and gives the password but not the setup link, so this mail alone does not lead
// to the package.
MailParts passwordMail(const store::DeviceCert& d, std::string_view password,
                       std::string_view lang) {
  const MailCopy& t = alert::MailTexts(lang);
  MailParts m;
  m.Subject = FormatCopy(t.PwSubject, d.Label);
  std::string headline = FormatCopy(t.PwHeadline, d.Label);
  std::string rows = alert::MailMonoBox(password) + alert::MailNote(Esc(t.PwNote));
  m.HTML = alert::MailPageLang(lang, m.Subject, t.PwEyebrow, headline, Esc(t.PwLead), rows);
  // The four spaces only set the password apart on its line; they are not part of it.
  m.Text = headline + "\n\n" + t.PwTextAsk + "\n\n    " + std::string(password) + "\n\n" +
           t.PwTextNote + "\n";
  return m;
}

// One pass over the entries fills the HTML rows and the text lines together, which keeps their
// order the same. An empty list still yields a complete mail, just without links.
MailParts rolloutBundleMail(std::string_view person, const std::vector<BundleEntry>& entries,
                            std::string_view lang) {
  const MailCopy& t = alert::MailTexts(lang);
  MailParts m;
  m.Subject = t.BundleSubject;
  std::string headline = FormatCopy(t.BundleHeadline, person);
  bool profile = false;
  std::string devices;
  std::string text = headline + "\n\n" + t.BundleTextOpen + "\n\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Once one entry is a profile this stays true, so the Safari note appears once for the whole
    // mail and not per device.
    profile = profile || e.Kind == "mobileconfig";
    // Draws a line under each row but the last: of three entries, 0 and 1 get the border and 2
    // does not.
    std::string border = i + 1 < entries.size() ? "border-bottom:1px solid #d6deea;" : "";
    std::string guide;
    if (!e.Guide.empty()) {
      guide = fmt::format(
          " &nbsp;·&nbsp; <a href=\"{}\" style=\"color:#5a6a84;text-decoration:underline;\">{}</a>",
          Esc(e.Guide), Esc(t.BundleGuide));
    }
    // The name is put into the "open on" sentence first and the whole sentence escaped afterwards,
    // so markup characters in a name are covered too. Any kind other than "mobileconfig" is
    // labelled as a certificate.
    devices += fmt::format(
        "<tr><td class=\"m-txt\" style=\"padding:12px 0;{}font-family:{};font-size:15px;"
        "line-height:22px;\">"
        "<span style=\"color:#0f172a;font-weight:700;\">{}</span> "
        "<span style=\"color:#5a6a84;font-size:13px;\"> — {}</span><br>"
        "<a href=\"{}\" style=\"color:#2563eb;font-weight:600;text-decoration:underline;\">{}</a>"
        "{}</td></tr>",
        border, alert::kMailSans, Esc(e.Name),
        Esc(e.Kind == "mobileconfig" ? t.BundleProfile : t.BundleCert), Esc(e.URL),
        Esc(FormatCopy(t.BundleOpenOn, e.Name)), guide);
    text += "  " + e.Name + t.Colon + e.URL + "\n";
    if (!e.Guide.empty()) text += "    " + t.BundleTextGuide + e.Guide + "\n";
  }
  // Goes into the HTML as it stands, without Esc, so the emphasis in the Safari note takes effect;
  // the text half strips it instead.
  std::string note = t.BundleNote;
  if (profile) note += t.Sep + t.SafariNote;
  std::string rows = alert::MailSectionTitle(t.BundleSection) +
                     "<tr><td style=\"padding-bottom:6px;\"><table role=\"presentation\" "
                     "width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" "
                     "style=\"border-collapse:collapse;\">" +
                     devices + "</table></td></tr>" + alert::MailNote(note);
  m.HTML = alert::MailPageLang(lang, t.BundleSubject, t.BundleEyebrow, headline, Esc(t.BundleLead),
                               rows);
  text += "\n" + t.BundleTextFoot;
  if (profile) text += alert::StripEmphasis(t.SafariNote) + "\n";
  m.Text = std::move(text);
  return m;
}

Result<std::string> readMailLang(Request& r) {
  constexpr uint64_t kLimit = 1024;
  // Only lowers the limit: 8192 becomes 1024, while a stricter 512 set earlier stays.
  if (r.body.Limit() > kLimit) r.body.SetLimit(kLimit);
  auto body = r.body.ReadAll();
  if (!body) return Wrapped(body.error(), "Sprache");
  if (body->size() > kLimit) return Err("Sprache: Anfrage zu groß");
  if (textfmt::TrimSpace(*body).empty()) return std::string("de");
  // With exceptions off, bad input comes back as a discarded value, which has to be tested before
  // any other use of j.
  auto j = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Err("Sprache: kein gültiges JSON");
  // A bare JSON null counts as no body, whereas an array or a bare string is an error. A null
  // "lang" is likewise treated as absent.
  if (j.is_null()) return std::string("de");
  if (!j.is_object()) return Err("Sprache: ein JSON-Objekt wird erwartet");
  auto it = j.find("lang");
  if (it == j.end() || it->is_null()) return std::string("de");
  if (!it->is_string()) return Err("Sprache: \"lang\" muss ein Text sein");
  return alert::MailLang(it->get<std::string>());
}

// Settings are read and the password decrypted anew on each call, so changed settings apply to the
// next mail. A failure to list the channels also gives nullopt, which callers cannot tell from
// "nothing configured".
std::optional<alert::EmailSink> mailSink(store::DB& db) {
  auto [global, usable] = alert::LoadSMTP(db);
  if (usable) return alert::NewEmailSink(std::move(global));
  auto channels = store::ListAlertChannels(db);
  if (!channels) return std::nullopt;
  // Sorting by id makes the choice independent of the order in which the store returns the
  // channels.
  std::ranges::sort(*channels, {}, &store::AlertChannel::ID);
  // The enabled flag is not consulted: a switched-off alert channel still sends these mails.
  for (const auto& c : *channels) {
    if (c.Type != "email") continue;
    alert::EmailConfig cfg = alert::DecodeEmailConfig(c.Config);
    if (cfg.Host.empty() || cfg.From.empty()) continue;
    // A password that does not open rules out just this channel: if channel 3 fails and channel 7
    // is complete, 7 sends. This skip is logged; one for a missing host or sender is silent.
    auto pw = secret::DecryptStringErr(db.SecretBox().get(), cfg.Password);
    if (!pw) {
      log::Warn("Mailkanal {} übersprungen: {}", textfmt::Quote(c.Name), pw.error().message);
      continue;
    }
    cfg.Password = *pw;
    return alert::NewEmailSink(std::move(cfg));
  }
  return std::nullopt;
}

// A host that is gone or cannot be read is skipped without a message, so the list may be shorter
// than expected. Names shared by several hosts appear repeatedly.
std::vector<std::string> hostnamesFor(store::DB& db, const store::DeviceCert& d) {
  std::vector<std::string> out;
  for (int64_t id : d.HostIDs) {
    auto h = store::GetProxyHost(db, id);
    if (!h || !*h) continue;
    out.insert(out.end(), (*h)->Hostnames.begin(), (*h)->Hostnames.end());
  }
  return out;
}

namespace devices {

namespace {

// Input and sender are checked before the device is looked up, so without a sender even an unknown
// id gets 412. The package is not renewed here: the mail states the expiry already stored.
void handleDeviceMail(Server& s, Request& r, Response& w) {
  auto id = pathID(r, w);
  if (!id) return;
  auto body = decodeObject(r, w, 8192);
  if (!body) return;
  std::string to_raw, lang_raw;
  const auto& j = *body;
  // Absent and null both leave the string empty; a number, list or object is refused.
  if ((j.contains("to") && !j["to"].is_string() && !j["to"].is_null()) ||
      (j.contains("lang") && !j["lang"].is_string() && !j["lang"].is_null())) {
    return w.Error(400, "Ungültige Anfrage");
  }
  if (j.contains("to") && j["to"].is_string()) to_raw = j["to"];
  if (j.contains("lang") && j["lang"].is_string()) lang_raw = j["lang"];
  std::string lang = alert::MailLang(lang_raw);
  auto to = alert::ValidAddress(to_raw);
  if (!to) return w.Error(400, "Empfänger: " + to.error().message);
  auto sink = mailSink(*s.db);
  if (!sink) {
    return w.Error(412,
                   "Kein E-Mail-Versand eingerichtet — unter Alarme einen E-Mail-Kanal anlegen");
  }
  auto got = store::GetDeviceCert(*s.db, *id);
  if (!got) return storeError(w, got.error());
  if (!*got) return w.Error(404, "Gerät nicht gefunden");
  const store::DeviceCert& d = **got;
  auto pkg = store::LatestDeviceEnrollment(*s.db, d.ID, false);
  if (!pkg) return storeError(w, pkg.error());
  if (!*pkg || (*pkg)->Token.empty()) {
    // A package stored without its sealed link cannot be mailed: "Neu ausstellen" or showing
    // it again in the dialog gives it a link.
    return w.Error(409,
                   "Für dieses Gerät wartet kein Einrichtungspaket mehr — über „Neu ausstellen“ "
                   "eines erzeugen");
  }
  const store::DeviceEnrollment& e = **pkg;
  if (!e.BoundTo.empty()) {
    return w.Error(409,
                   "Dieses Paket gehört bereits einem Gerät, das den Link geöffnet hat. Für ein "
                   "anderes Gerät über „Neu ausstellen“ ein neues erzeugen.");
  }
  std::string base = publicBaseURL(r);
  std::string link = base + "/enroll/" + e.Token;
  auto ca = loadCA();
  // If the CA cannot be loaded, the certificate counts as limited and the mail shows its end date.
  bool unlimited = ca && deviceca::IsUnlimited(d.NotAfter, &*ca);
  // One deadline covers both mails: if the first takes 20 seconds, 10 are left for the password
  // mail.
  auto deadline = alert::DeadlineIn(std::chrono::seconds(30));

  std::string qr;
  if (d.Platform != "windows") {
    auto png = auth::QRCodePNG(link, 256);
    if (png) {
      qr = std::move(*png);
    } else {
      // A missing QR code does not stop the mail, since the link is in it as a button and as text.
      log::Warn("QR für die Einrichtungsmail nicht erzeugt: {}", png.error().message);
    }
  }
  MailParts parts =
      enrollmentMail(d, hostnamesFor(*s.db, d), link, e.ExpiresAt, d.NotAfter, unlimited,
                     !qr.empty(), guideURLFor(*s.db, d.Platform, base, lang), lang);
  alert::Mail m{{*to}, parts.Subject, parts.HTML, parts.Text, {}};
  m = alert::WithMailLogo(std::move(m));
  // The id must match the "cid:zerv-qr" reference in enrollmentMail, or the image is not shown in
  // its place.
  if (!qr.empty()) m.Inline.push_back({"zerv-qr", "image/png", qr});
  if (auto st = sink->SendMail(m, deadline); !st) {
    return w.Error(502, "Einrichtungsmail: " + st.error().message);
  }
  nlohmann::ordered_json answer{{"to", *to}, {"kind", e.Kind}, {"url", link}};
  // A profile carries its password inside, so one mail is enough and the handler ends here.
  if (e.Kind == "mobileconfig") {
    auditDetail(r, "Einrichtung für {} per Mail verschickt (an {}, {}, Kennwort steckt im Profil)",
                textfmt::Quote(d.Label), *to, textfmt::AsciiUpper(lang));
    return writeOrdered(w, answer);
  }
  MailParts pw = passwordMail(d, e.Password, lang);
  alert::Mail pm{{*to}, pw.Subject, pw.HTML, pw.Text, {}};
  // By now the link mail is out and cannot be recalled, hence the separate message. No audit
  // detail is set on this path, and a repeated request sends both mails again.
  if (auto st = sink->SendMail(alert::WithMailLogo(std::move(pm)), deadline); !st) {
    return w.Error(502, "Der Link wurde verschickt, die Kennwortmail nicht: " + st.error().message);
  }
  auditDetail(r, "Einrichtung für {} per Mail verschickt (Link und Kennwort an {}, {})",
              textfmt::Quote(d.Label), *to, textfmt::AsciiUpper(lang));
  writeOrdered(w, answer);
}

}  // namespace

void registerDeviceMailRoutes(Server& s, Router& signedIn) {
  signedIn.Post("/api/devices/{id}/mail", bindHandlers(s)(handleDeviceMail));
}

}  // namespace devices

}  // namespace dodive::api
