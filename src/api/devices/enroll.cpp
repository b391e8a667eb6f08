// The public side of an enrollment link: the page, the one download (bound to the first device
// that really opens the link), the re-fetch window of the bound device, the hand-off copy for
// the phone, the progress poll and the password mail. No sign-in: the token is the key.
#include "api/devices/enroll.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "alert/mailkit.h"
#include "api/devices/internal.h"
#include "api/devices/mails.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/server.h"
#include "api/web.h"
#include "auth/auth.h"
#include "deviceca/package.h"
#include "deviceca/status.h"
#include "log/log.h"
#include "pki/download.h"
#include "store/device_certs.h"
#include "store/enrollments.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

// Serves an enrollment link from first view to download, with the token in the path as the only
// credential. Page and download requests first peek at the enrollment. While it is still open, the
// iOS browser check runs first, then the binding decision, and a download finally claims the
// package. Once the peek finds nothing, both paths fall back to the re-fetch, which must recognise
// the bound device. The binding itself is a random secret kept in the enrollment record and in a
// cookie, so hand-off and later requests depend on that cookie having been set earlier.
constexpr const char* kCookie = "zerv_enroll";
constexpr const char* kFetchError = "Fehler beim Abruf";
// The hand-off answer repeats this value as the literal 300 in its "seconds" field, so both have
// to change together.
constexpr auto kHandOffLife = std::chrono::seconds(300);

// Log lines carry only the first eight characters because the whole token would open the link. A
// shorter token is logged in full, since substr stops at its end.
std::string shortTok(std::string_view token) {
  return std::string(token.substr(0, 8)) + "…";
}

// CRYPTO_memcmp takes the same time wherever the first difference lies, but it needs equal
// lengths, hence the size test before it. An empty value never matches, so a missing cookie cannot
// equal an unset binding.
bool sameSecret(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string cookieOf(const Request& r) {
  return r.Cookie(kCookie).value_or("");
}

// Stricter than sameDeviceAsBinding: only the cookie counts here, with no fallback to address and
// browser.
bool holdsBinding(const Request& r, const store::DeviceEnrollment& e) {
  return !e.BoundTo.empty() && sameSecret(cookieOf(r), e.BoundTo);
}

bool isLoopback(std::string_view ip) {
  return ip.starts_with("127.") || ip == "::1" || ip.starts_with("::ffff:127.");
}

// Same device as the binding: the cookie, or the stored address and User-Agent together. The
// fallback never applies to a loopback or trusted-proxy address: that is HAProxy or this
// machine speaking, which says nothing about the device.
std::pair<bool, std::string> sameDeviceAsBinding(const Server& s, const Request& r,
                                                 const store::DeviceEnrollment& e) {
  if (e.BoundTo.empty()) return {false, ""};
  // The second value names the evidence and goes into the log line of a repeated delivery.
  if (sameSecret(cookieOf(r), e.BoundTo)) return {true, "Cookie"};
  std::string ip = enrollClientIP(s, r);
  // An enrollment without a stored address must not match by this route, so the empty test comes
  // first. The User-Agent has to be identical to the stored one, so a browser update between the
  // two fetches makes the fallback fail.
  if (!e.BoundIP.empty() && e.BoundIP == ip && !isLoopback(ip) && !s.isTrustedProxy(ip) &&
      e.BoundAgent == r.headers.Get("User-Agent")) {
    return {true, "Adresse und Browser"};
  }
  return {false, ""};
}

// Applies only while the link is unbound and holds a configuration profile. Once it is bound, the
// cookie decides, and a .p12 package is not held back in any browser.
bool safariOnly(const store::DeviceEnrollment& e, const Request& r) {
  return e.BoundTo.empty() && e.Kind == "mobileconfig" &&
         iosWithoutProfileInstall(r.headers.Get("User-Agent"));
}

// The date form that the cookie's Expires attribute needs, for example "Tue, 05 Mar 2030 14:00:00
// GMT".
std::string httpDate(clock::TimePoint t) {
  return textfmt::FormatUTC(t, "%a, %d %b %Y %H:%M:%S GMT");
}

// The binding decision: true when the request may see the page or download the file.
bool enrollBinding(Server& s, const Request& r, Response& w, const store::DeviceEnrollment& e,
                   std::string_view token, bool download) {
  // A bound link accepts the cookie alone. The address fallback is reserved for the re-fetch after
  // the package has been claimed.
  if (!e.BoundTo.empty()) return sameSecret(cookieOf(r), e.BoundTo);
  // A prefetch or preview may see the page but neither binds the link nor gets the file; otherwise
  // a mail program's preview could use up the link before its owner opens it.
  if (isSpeculative(r)) return !download;
  // A view without "Sec-Fetch-Dest: document" shows the page and leaves the link unbound. Browsers
  // that do not send this header are therefore bound by the download instead.
  if (!download && !bindsOnView(r)) return true;
  std::string ip = enrollClientIP(s, r);
  std::string ua = r.headers.Get("User-Agent");
  // A browser that sends Sec-Fetch-Site must have come from a page of this site, so "none"
  // (address typed or opened directly) and "cross-site" are refused. Clients without the header
  // skip this test and go on to the binding.
  if (download && r.headers.Has("Sec-Fetch-Site")) {
    std::string site = r.headers.Get("Sec-Fetch-Site");
    if (site != "same-origin" && site != "same-site") {
      log::Printf("enrollment {}: Download ohne Seitenaufruf abgewiesen ({}, {})", shortTok(token),
                  ip, ua);
      return false;
    }
  }
  auto secret = deviceca::RandToken();
  if (!secret) return false;
  // Two first requests can both have seen the link unbound. The store's answer decides between
  // them, and a request that gets false is treated as a foreign device and receives no cookie.
  auto bound = store::BindDeviceEnrollment(*s.db, token, *secret, ua, ip);
  if (!bound || !*bound) return false;
  // The path limits the cookie to this one link, so several enrollments in one browser keep
  // separate secrets, and it covers the page as well as its sub-paths. SameSite=Lax still sends it
  // when the link is opened again from a mail, which Strict would prevent.
  std::string cookie = fmt::format("{}={}; Path=/enroll/{}; Expires={}; HttpOnly; SameSite=Lax",
                                   kCookie, *secret, token, httpDate(e.ExpiresAt));
  if (s.isSecure(r)) cookie += "; Secure";
  w.headers.Add("Set-Cookie", cookie);
  log::Printf("enrollment {} bound to {} ({})", shortTok(token), ip, ua);
  return true;
}

// Starts with all four view flags off; each render function below switches on exactly one of them.
PageData basePage(std::string_view title) {
  return PageData{{"Title", title},  {"Hosts", PageData::array()},
                  {"Gone", false},   {"Bound", false},
                  {"Safari", false}, {"Normal", false}};
}

void renderBound(Request& r, Response& w) {
  PageData d = basePage("An ein anderes Gerät gebunden");
  d["Bound"] = true;
  w.WriteHeader(403);
  renderStandalone(r, w, "enroll.html", std::move(d));
}

// Also the answer for a re-fetch by a device that was not recognised, so that device sees the same
// page as for an expired link.
void renderGone(Request& r, Response& w) {
  PageData d = basePage("Link nicht mehr gültig");
  d["Gone"] = true;
  w.WriteHeader(404);
  renderStandalone(r, w, "enroll.html", std::move(d));
}

struct SafariTexts {
  const char *htmllang, *title, *heading, *body, *open, *copy, *copied, *manual;
};
// Returns references to function-local statics, so the caller may keep the reference. Any language
// other than "en" and "zh" gets the German texts, the same default as enrollPageLang.
const SafariTexts& safariTexts(std::string_view lang) {
  static const SafariTexts de{
      "de",
      "In Safari öffnen",
      "Bitte in Safari öffnen",
      "Dieser Browser kann auf dem iPhone kein Profil installieren — das kann nur Safari. Der "
      "Link ist noch unbenutzt: in Safari öffnen oder kopieren und dort einfügen.",
      "In Safari öffnen",
      "Link kopieren",
      "Kopiert — jetzt Safari öffnen und den Link einfügen.",
      "Falls das Kopieren nicht klappt, den Link hier markieren:"};
  static const SafariTexts en{
      "en",
      "Open in Safari",
      "Please open in Safari",
      "This browser cannot install a profile on the iPhone — only Safari can. The link has not "
      "been used yet: open it in Safari, or copy it and paste it there.",
      "Open in Safari",
      "Copy link",
      "Copied — now open Safari and paste the link.",
      "If copying does not work, select the link here:"};
  static const SafariTexts zh{
      "zh-Hans",
      "在 Safari 中打开",
      "请在 Safari 中打开",
      "此浏览器无法在 iPhone 上安装描述文件，只有 Safari 可以。该链接尚未使用：请在 Safari "
      "中打开，或复制链接后粘贴到 Safari 中。",
      "在 Safari 中打开",
      "复制链接",
      "已复制，请打开 Safari 并粘贴链接。",
      "如果无法复制，请在此处选中链接："};
  if (lang == "en") return en;
  if (lang == "zh") return zh;
  return de;
}

// Runs before any binding or claim, so the link can still be opened in Safari afterwards. The link
// is built from this request's own scheme and host.
void renderSafari(Request& r, Response& w, std::string_view token) {
  std::string lang = enrollPageLang(r);
  const SafariTexts& t = safariTexts(lang);
  log::Printf("enrollment {}: iOS-Browser ohne Profilinstallation, nach Safari verwiesen ({})",
              shortTok(token), r.headers.Get("User-Agent"));
  std::string link = devices::publicBaseURL(r) + "/enroll/" + std::string(token);
  PageData d = basePage(t.title);
  d["Safari"] = true;
  d["HTMLLang"] = t.htmllang;
  d["T"] = {{"heading", t.heading}, {"body", t.body},     {"open", t.open},
            {"copy", t.copy},       {"copied", t.copied}, {"manual", t.manual}};
  d["SafariURL"] = link;
  // The page script puts this into the link: the URL check of the templates would turn the
  // scheme into "#".
  d["OpenInSafari"] = "x-safari-" + link;
  w.headers.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  renderStandalone(r, w, "enroll.html", std::move(d));
}

void renderNormal(Server& s, Request& r, Response& w, std::string_view token,
                  const store::DeviceEnrollment& e, bool pw_on_demand) {
  // These placeholder values keep the page usable when the device record cannot be read; the page
  // then shows no hosts, no expiry date and no mailbox hint.
  store::DeviceCert d;
  d.Label = "Gerät";
  d.Platform = "other";
  bool have_device = false;
  if (auto got = store::GetDeviceCert(*s.db, e.DeviceCertID); got && *got) {
    d = std::move(**got);
    have_device = true;
  }
  std::vector<std::pair<std::string, std::string>> hosts;  // name, host names
  if (have_device) {
    // Hosts are only informational here: if the list cannot be loaded, the page is still rendered,
    // without them.
    if (auto all = store::ListProxyHosts(*s.db)) {
      for (const auto& h : *all) {
        // Keeps only the proxy hosts assigned to this device. A host with the names "a.example"
        // and "b.example" becomes the single entry "a.example, b.example".
        if (std::find(d.HostIDs.begin(), d.HostIDs.end(), h.ID) == d.HostIDs.end()) continue;
        std::string joined;
        for (const auto& n : h.Hostnames) joined += (joined.empty() ? "" : ", ") + n;
        hosts.emplace_back(joined, joined);
      }
    }
  }
  std::sort(hosts.begin(), hosts.end());
  PageData list = PageData::array();
  for (const auto& h : hosts) list.push_back(h.second);
  auto ca = devices::loadCA();
  bool apple = deviceca::ProfilePlatform(d.Platform);
  PageData p = basePage("Zertifikat installieren");
  p["Normal"] = true;
  p["Label"] = d.Label;
  p["Platform"] = d.Platform;
  p["IsApple"] = apple;
  // An Apple profile sets up a mailbox (and so asks for its password) only when the device
  // carries a complete mail account; otherwise it holds the certificate alone.
  p["HasMail"] = apple && have_device && !textfmt::TrimSpace(d.EASHost).empty() &&
                 !textfmt::TrimSpace(d.EASEmail).empty();
  p["IsMac"] = d.Platform == "macos";
  p["IsIOS"] = d.Platform == "ios";
  p["IsAndroid"] = d.Platform == "android";
  p["IsOther"] = !apple && d.Platform != "android";
  p["NotAfter"] = have_device ? tmpl::formatDateTime(d.NotAfter) : "";
  // Without a readable CA the test is given a null pointer instead of stopping the page.
  p["Unlimited"] = have_device && deviceca::IsUnlimited(d.NotAfter, ca ? &*ca : nullptr);
  p["HasHosts"] = !list.empty();
  p["Hosts"] = list;
  p["ExpiresAt"] = tmpl::formatDateTime(e.ExpiresAt);
  p["Download"] = "/enroll/" + std::string(token) + "/download";
  p["Token"] = std::string(token);
  p["IsHandOff"] = !e.ParentToken.empty();
  p["PwOnDemand"] = pw_on_demand;
  w.headers.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  renderStandalone(r, w, "enroll.html", std::move(p));
}

// The bound device's second fetch within 15 minutes of the download. Nothing (and the gone
// page or the store error answered) otherwise.
std::optional<store::DeviceEnrollment> enrollRefetch(Server& s, Request& r, Response& w,
                                                     std::string_view token) {
  // The store decides whether the token still lies in the re-fetch window; the device check below
  // comes on top of that, and both must pass.
  auto got = store::RefetchDeviceEnrollment(*s.db, token);
  if (!got) {
    w.Error(500, kFetchError);
    return std::nullopt;
  }
  if (!*got) {
    renderGone(r, w);
    return std::nullopt;
  }
  auto [same, how] = sameDeviceAsBinding(s, r, **got);
  std::string ip = enrollClientIP(s, r);
  if (!same) {
    log::Printf("enrollment {}: erneuter Abruf abgewiesen, nicht das gebundene Gerät ({}, {})",
                shortTok(token), ip, r.headers.Get("User-Agent"));
    renderGone(r, w);
    return std::nullopt;
  }
  log::Printf("enrollment {}: erneut ausgeliefert an dasselbe Gerät ({}, erkannt an: {})",
              shortTok(token), ip, how);
  return std::move(**got);
}

// The order matters: the Safari hint comes before enrollBinding, because a view that binds would
// tie the link to a browser that cannot install the profile. The enrollment is claimed only by the
// download, so the page can be reloaded by the bound device until then.
void handleEnrollPage(Server& s, Request& r, Response& w) {
  std::string token = r.Param("token");
  auto peek = store::PeekDeviceEnrollment(*s.db, token);
  if (!peek) return w.Error(500, kFetchError);
  if (*peek) {
    const auto& e = **peek;
    if (safariOnly(e, r)) return renderSafari(r, w, token);
    if (!enrollBinding(s, r, w, e, token, false)) return renderBound(r, w);
    // Offers the password mail under the same conditions that handleEnrollPasswordMail checks
    // again on its own: a rollout package that is not a configuration profile. The re-fetch view
    // below does not offer it.
    return renderNormal(s, r, w, token, e, e.ViaRollout && e.Kind != "mobileconfig");
  }
  auto again = enrollRefetch(s, r, w, token);
  if (!again) return;
  renderNormal(s, r, w, token, *again, false);
}

void sendPackage(Server& s, Response& w, const store::DeviceEnrollment& e) {
  // This name is used when the device cannot be read; a missing label does not stop the delivery.
  std::string base = "geraet";
  if (auto d = store::GetDeviceCert(*s.db, e.DeviceCertID); d && *d) {
    base = pki::SafeFileBase((*d)->Label);
  }
  bool profile = e.Kind == "mobileconfig";
  // The body contains the device's key material, so neither browser nor intermediate caches should
  // keep a copy.
  w.headers.Set("Cache-Control", "no-store, private");
  w.headers.Set("Pragma", "no-cache");
  w.headers.Set("Content-Type",
                profile ? "application/x-apple-aspen-config" : "application/x-pkcs12");
  w.headers.Set("Content-Disposition",
                "attachment; filename=\"" + base + (profile ? ".mobileconfig" : ".p12") + "\"");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  w.Write(std::string_view(reinterpret_cast<const char*>(e.Payload.data()), e.Payload.size()));
}

void handleEnrollDownload(Server& s, Request& r, Response& w) {
  std::string token = r.Param("token");
  if (token.empty()) return w.Error(404, "Nicht gefunden");
  auto peek = store::PeekDeviceEnrollment(*s.db, token);
  if (!peek) return w.Error(500, kFetchError);
  if (*peek) {
    const auto& e = **peek;
    if (safariOnly(e, r)) return renderSafari(r, w, token);
    // The binding has to succeed before the claim. The other way round, a refused device would
    // already have used up the package.
    if (!enrollBinding(s, r, w, e, token, true)) return renderBound(r, w);
    // Peek and claim are separate steps, so a parallel download may have claimed the package in
    // between. An empty result then leads to the gone page, and the file sent is the one the claim
    // returned.
    auto claimed = store::ClaimDeviceEnrollment(*s.db, token);
    if (!claimed) return w.Error(500, kFetchError);
    if (!*claimed) return renderGone(r, w);
    log::Printf("enrollment {}: abgeholt ({})", shortTok(token), enrollClientIP(s, r));
    return sendPackage(s, w, **claimed);
  }
  auto again = enrollRefetch(s, r, w, token);
  if (!again) return;
  sendPackage(s, w, *again);
}

void handleEnrollStatus(Server& s, Request& r, Response& w) {
  auto st = store::EnrollmentProgress(*s.db, r.Param("token"));
  if (!st) return w.Error(500, kFetchError);
  writeJSON(w, {{"fetched", st->Fetched}, {"used", st->Used}});
}

void handleEnrollHandOff(Server& s, Request& r, Response& w) {
  std::string token = r.Param("token");
  auto peek = store::PeekDeviceEnrollment(*s.db, token);
  if (!peek) return w.Error(500, kFetchError);
  if (!*peek) return w.Error(410, "Dieser Link gilt nicht mehr.");
  // Only the device holding the cookie may pass the link on, and a link that is itself a copy
  // cannot be copied again, so hand-offs do not chain. An unbound link is refused as well.
  if (!holdsBinding(r, **peek) || !(*peek)->ParentToken.empty()) {
    return w.Error(403, "Nicht für dieses Gerät.");
  }
  auto copy = deviceca::RandToken();
  if (!copy) return w.Error(500, copy.error().message);
  auto expiry = clock::Now() + kHandOffLife;
  auto made = store::HandOffDeviceEnrollment(*s.db, token, *copy, expiry);
  if (!made) return w.Error(500, made.error().message);
  std::string url = devices::publicBaseURL(r) + "/enroll/" + *copy;
  auto qr = auth::QRCodeDataURI(url, 256);
  if (!qr) return w.Error(500, qr.error().message);
  writeJSON(w, {{"url", url},
                {"qr", *qr},
                {"expires_at", textfmt::FormatRFC3339(expiry)},
                {"seconds", 300}});
}

// "e…@example.org": the first character before the last "@" when there are at least two.
std::string maskAddress(std::string_view addr) {
  auto at = addr.rfind('@');
  if (at == std::string_view::npos) return "…" + std::string(addr);
  if (at > 1) {
    size_t first = 1;
    while (first < at && (static_cast<unsigned char>(addr[first]) & 0xC0) == 0x80) ++first;
    return std::string(addr.substr(0, first)) + "…" + std::string(addr.substr(at));
  }
  return "…" + std::string(addr.substr(at));
}

// The recipient comes from the person record and never from the request, so holding the link does
// not let anyone choose where the password goes. The answer and the log contain only the masked
// address.
void handleEnrollPasswordMail(Server& s, Request& r, Response& w) {
  std::string token = r.Param("token");
  auto pkg = store::EnrollmentForPasswordMail(*s.db, token);
  if (!pkg) return w.Error(500, kFetchError);
  if (!*pkg || !(*pkg)->ViaRollout || (*pkg)->Kind == "mobileconfig") {
    return w.Error(404, "Für diesen Link gibt es hier kein Kennwort.");
  }
  // Allows one mail in two minutes per link: after a mail at 12:00:00, a request at 12:01:59 is
  // answered 429 and one at 12:02:00 goes through. The mark is set only after a successful send,
  // so a failed attempt can be repeated at once.
  if ((*pkg)->PwMailedAt && clock::Now() - *(*pkg)->PwMailedAt < std::chrono::seconds(120)) {
    return w.Error(429,
                   "Die Kennwort-Mail wurde gerade erst verschickt — bitte kurz ins Postfach "
                   "schauen.");
  }
  auto d = store::GetDeviceCert(*s.db, (*pkg)->DeviceCertID);
  if (!d || !*d) return w.Error(500, kFetchError);
  auto p = store::GetPerson(*s.db, (*d)->PersonID);
  if (!p || !*p || textfmt::TrimSpace((*p)->Mail).empty()) {
    return w.Error(409,
                   "Für dieses Gerät ist kein Postfach hinterlegt — bitte beim Administrator "
                   "melden.");
  }
  auto sink = mailSink(*s.db);
  if (!sink) {
    return w.Error(503,
                   "Der Mailversand ist gerade nicht eingerichtet — bitte beim Administrator "
                   "melden.");
  }
  std::string to(textfmt::TrimSpace((*p)->Mail));
  MailParts parts = passwordMail(**d, (*pkg)->Password, (*pkg)->MailLang);
  alert::Mail m{{to}, parts.Subject, parts.HTML, parts.Text, {}};
  // The request waits for the mail server, for at most the 30 seconds of this deadline.
  auto st = sink->SendMail(alert::WithMailLogo(std::move(m)),
                           alert::DeadlineIn(std::chrono::seconds(30)));
  if (!st)
    return w.Error(502, "Die Kennwort-Mail ließ sich nicht verschicken: " + st.error().message);
  (void)store::MarkEnrollmentPasswordMailed(*s.db,
                                            token);  // a failed mark only loosens the throttle
  std::string masked = maskAddress(to);
  log::Printf("enrollment {}…: Importkennwort auf Anforderung an {} geschickt", token.substr(0, 8),
              masked);
  writeJSON(w, {{"to", masked}});
}

}  // namespace

bool isSpeculative(const Request& r) {
  std::string sec = textfmt::AsciiLower(r.headers.Get("Sec-Purpose"));
  std::string purpose = textfmt::AsciiLower(r.headers.Get("Purpose"));
  std::string xp = textfmt::AsciiLower(r.headers.Get("X-Purpose"));
  std::string moz = textfmt::AsciiLower(r.headers.Get("X-Moz"));
  // Sec-Purpose is searched for the word because its value may carry more, as in
  // "prefetch;prerender"; the other headers are compared whole. All values are lowercased
  // beforehand.
  return sec.find("prefetch") != std::string::npos || purpose == "prefetch" ||
         purpose == "preview" || xp == "preview" || moz == "prefetch" || moz == "viewport";
}

bool bindsOnView(const Request& r) {
  return !isSpeculative(r) && r.headers.Get("Sec-Fetch-Dest") == "document";
}

bool iosWithoutProfileInstall(std::string_view ua) {
  auto has = [&](std::string_view n) { return ua.find(n) != std::string_view::npos; };
  // These tokens settle the matter before the Safari test below, because such browsers usually
  // also carry "Safari/" in their User-Agent.
  for (auto b : {"CriOS/", "FxiOS/", "EdgiOS/", "OPiOS/", "OPT/"}) {
    if (has(b)) return true;
  }
  if (!has("iPhone") && !has("iPad") && !has("iPod")) return false;
  // On an iPhone, iPad or iPod, a User-Agent without "Safari/" is typically a web view inside
  // another app. "GSA/" is tested separately so that it counts even when "Safari/" is present.
  return has("GSA/") || !has("Safari/");
}

std::string enrollPageLang(const Request& r) {
  std::string v = r.headers.Get("Accept-Language");
  // Only the first entry counts and weights are ignored: "en-US,en;q=0.9" gives "en", while
  // "fr-FR,en;q=0.8" gives "de". Without a comma, find returns npos and the whole header is used.
  std::string first =
      textfmt::AsciiLower(textfmt::TrimSpace(std::string_view(v).substr(0, v.find(','))));
  if (first.starts_with("zh")) return "zh";
  if (first.starts_with("en")) return "en";
  return "de";
}

// Binding and re-fetch both take the address from here, so the stored and the compared value are
// derived the same way.
std::string enrollClientIP(const Server& s, const Request& r) {
  return s.clientIP(r);
}

void registerEnrollRoutes(Server& s, Router& pub) {
  auto h = bindHandlers(s);
  pub.Get("/enroll/{token}", h(handleEnrollPage));
  pub.Get("/enroll/{token}/download", h(handleEnrollDownload));
  // The public steps take small forms only.
  pub.Post("/enroll/{token}/handoff", smallBodyLimit()(h(handleEnrollHandOff)));
  pub.Post("/enroll/{token}/password-mail", smallBodyLimit()(h(handleEnrollPasswordMail)));
  pub.Get("/enroll/{token}/status", h(handleEnrollStatus));
}

}  // namespace dodive::api
