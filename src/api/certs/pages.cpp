// The certificate list, its JSON form and the ACME settings page with its save action.
#include <nlohmann/json.hpp>

#include "api/certs/certs.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/server.h"
#include "log/log.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

// Turns the short code of a redirect's "success" parameter into the sentence the list shows;
// "pending", for instance, is what handleCertLetsEncrypt answers with. A code without an entry
// comes back unchanged, so a new redirect code needs its line here to read as a sentence.
std::string listSuccessText(std::string_view code) {
  if (code == "created") return "Self-Signed-Zertifikat erstellt.";
  if (code == "imported") return "Zertifikat importiert.";
  if (code == "pending")
    return "Let's-Encrypt-Anfrage gestartet – das kann ein bis zwei Minuten dauern.";
  if (code == "renewal_started") return "Erneuerung läuft im Hintergrund.";
  if (code == "deleted") return "Zertifikat gelöscht.";
  if (code == "synced") return "Zertifikate aus /etc/haproxy/certs abgeglichen.";
  if (code == "request_deleted")
    return "Let's-Encrypt-Anfrage verworfen – das bestehende Zertifikat bleibt in Gebrauch.";
  return std::string(code);
}

// The refusals that reach the list as a code; any other error value is already a text.
std::string listErrorText(std::string_view code) {
  if (code == "missing_domain") return "Bitte mindestens einen Domainnamen angeben.";
  if (code == "invalid_domain") return "Mindestens ein Domainname ist ungültig.";
  if (code == "missing_fields")
    return "Bitte Zertifikat und privaten Schlüssel auswählen (oder eine PKCS#12-Datei).";
  if (code == "read_error") return "Die hochgeladene Datei konnte nicht gelesen werden.";
  if (code == "parse") return "Das Formular konnte nicht gelesen werden.";
  return std::string(code);
}

// The codes of the two settings actions: "gespeichert" from handleCertSettingsSave,
// "account_registriert" from handleCertSettingsRegister. Both ends must spell them alike, or the
// page shows the bare code.
std::string settingsSuccessText(std::string_view code) {
  if (code == "gespeichert") return "Einstellungen gespeichert.";
  if (code == "account_registriert") return "ACME-Konto bei der gewählten CA registriert.";
  return std::string(code);
}

// JSON null stands for a request without a user, so the "User" key is present in the page data
// either way.
nlohmann::json userJSON(const Request& r) {
  auto u = userFromCtx(r);
  return u ? UserData(*u) : nlohmann::json(nullptr);
}

// Checks the rough shape only: an "@" somewhere after the first character. "a@b" passes, "@b" and
// "ab" do not. The test for empty has to come first, since front() on an empty view is undefined.
bool validEmail(std::string_view e) {
  return !e.empty() && e.front() != '@' && e.find('@') != std::string_view::npos;
}

}  // namespace

// Any type other than the two named here is labelled as self-signed, so a new certificate type
// needs its own line.
std::string certTypeLabel(std::string_view type) {
  if (type == "letsencrypt") return "Let's Encrypt";
  if (type == "custom") return "Hochgeladen";
  return "Self-Signed";
}

// The records as both list handlers show them: without DNS credentials, and with the names read
// from the certificate file. A file that cannot be resolved or read does not fail the list; its
// record merely keeps the SANs it came with.
Result<std::vector<store::Certificate>> certViewWithSANs(store::DB& db) {
  auto certs = store::ListCertificates(db);
  if (!certs) return certs;
  const pki::Manager bundles(paths::Get().haproxy_certs_dir);
  for (auto& c : *certs) {
    // Stands ahead of the first continue so that records without a file lose their credentials
    // too. Only the loaded copy is changed, not the database.
    c.DNSCredentials.clear();
    if (c.Path.empty()) continue;
    auto file = bundles.StoredFile(c.Path);
    if (!file) continue;
    // A file with a single name leaves SANs alone; the list then has no further names to show
    // beside the domain.
    if (auto names = pki::CertFileDomains(*file); names && names->size() > 1) {
      c.SANs = std::move(*names);
    }
  }
  return certs;
}

void handleCertList(Server& s, Request& r, Response& w) {
  auto certs = certViewWithSANs(*s.db);
  if (!certs) return w.Error(500, certs.error().message);
  auto user = userFromCtx(r);
  bool admin = user && user->IsAdmin();
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& c : *certs) {
    std::string sans;
    for (const auto& n : c.SANs) sans += (sans.empty() ? "" : ", ") + n;
    // MoreNames counts the names beyond the first: three SANs give 2, and the test for empty keeps
    // a record without SANs at 0 instead of -1. The template gets finished flags such as Renewable
    // and ShowError, so the rules for them live here.
    rows.push_back({
        {"ID", c.ID},
        {"Domain", c.Domain},
        {"Type", c.Type},
        {"TypeLabel", certTypeLabel(c.Type)},
        {"Status", c.Status},
        {"Path", c.Path},
        {"ExpiresAt", c.ExpiresAt ? textfmt::FormatRFC3339(*c.ExpiresAt) : std::string()},
        {"UpdatedAt", textfmt::FormatRFC3339(c.UpdatedAt)},
        {"ErrorMessage", c.ErrorMessage},
        {"SANsText", sans},
        {"MoreNames", c.SANs.empty() ? 0 : static_cast<int>(c.SANs.size()) - 1},
        {"Renewable", c.Type != "custom"},
        {"Downloadable", c.Status != "pending" && c.Status != "failed"},
        {"ShowError", c.Status == "failed" && !c.ErrorMessage.empty()},
        {"Admin", admin},
        {"Request", false},
    });
    // A Let's Encrypt request beside the certificate in use: its own row, which names the
    // certificate that stays and can only be dismissed.
    if (!c.RequestStatus.empty()) {
      // Both rows carry the same ID, and "Request" tells them apart. ExpiresAt stays empty because
      // the request has no certificate yet, while SortExpiresAt holds the expiry of the kept one.
      // The time shown is that of the request, or the record's last change when none was noted.
      rows.push_back({
          {"ID", c.ID},
          {"Domain", c.Domain},
          {"Type", "letsencrypt"},
          {"TypeLabel", certTypeLabel("letsencrypt")},
          {"Status", c.RequestStatus},
          {"Path", ""},
          {"ExpiresAt", ""},
          {"SortExpiresAt", c.ExpiresAt ? textfmt::FormatRFC3339(*c.ExpiresAt) : std::string()},
          {"UpdatedAt", textfmt::FormatRFC3339(c.RequestedAt ? *c.RequestedAt : c.UpdatedAt)},
          {"ErrorMessage", c.RequestError},
          {"SANsText", ""},
          {"MoreNames", 0},
          {"Renewable", false},
          {"Downloadable", false},
          {"ShowError", c.RequestStatus == "failed" && !c.RequestError.empty()},
          {"Admin", admin},
          {"Request", true},
          {"KeptLabel", certTypeLabel(c.Type)},
      });
    }
  }
  std::string success = r.Query().Get("success");
  PageData data = {{"NavPage", "certificates"},
                   {"Title", "Certificates – " + s.appName},
                   {"HasCerts", !rows.empty()},
                   {"Certs", rows},
                   {"User", userJSON(r)},
                   {"Success", success},
                   {"SuccessText", success.empty() ? "" : listSuccessText(success)},
                   {"Error", listErrorText(r.Query().Get("error"))}};
  render(s, r, w, "cert_list.html", std::move(data));
}

void handleCertListJSON(Server& s, Request&, Response& w) {
  auto certs = certViewWithSANs(*s.db);
  if (!certs) return w.Error(500, certs.error().message);
  nlohmann::ordered_json out = nullptr;  // no records: null, not an empty list
  // The first push_back turns the null into an array. The credentials are already cleared by
  // certViewWithSANs, so the records can be written out as they are.
  for (const auto& c : *certs) out.push_back(c);
  writeOrderedJSON(w, out);
}

void handleCertSettingsPage(Server& s, Request& r, Response& w) {
  auto st = store::GetLESettings(*s.db);
  if (!st) return w.Error(500, st.error().message);
  nlohmann::json cas = nlohmann::json::array(), keys = nlohmann::json::array();
  // The std::pair in the first element fixes the type for the bare braces after it. The values
  // must match those handleCertSettingsSave accepts; a stored value missing from the list leaves
  // no option selected.
  for (auto [v, label] : {std::pair{"letsencrypt", "Let's Encrypt (Produktion)"},
                          {"letsencrypt_test", "Let's Encrypt (Staging/Test)"},
                          {"zerossl", "ZeroSSL"}}) {
    cas.push_back({{"Value", v}, {"Label", label}, {"Selected", st->CAServer == v}});
  }
  for (auto [v, label] : {std::pair{"ec-256", "ECDSA P-256 (empfohlen)"},
                          {"ec-384", "ECDSA P-384"},
                          {"2048", "RSA 2048"},
                          {"4096", "RSA 4096"}}) {
    keys.push_back({{"Value", v}, {"Label", label}, {"Selected", st->KeyType == v}});
  }
  std::string success = r.Query().Get("success");
  // Of AccountRegistered, AccountOther and AccountNone exactly one is true. With an account
  // registered for "letsencrypt" and "zerossl" now chosen, it is AccountOther; with no
  // registration noted, AccountNone.
  PageData data = {{"Email", st->Email},
                   {"CAServer", st->CAServer},
                   {"RenewDays", st->RenewDays},
                   {"AutoRenew", st->AutoRenew},
                   {"AccountRegisteredFor", st->AccountRegisteredFor},
                   {"NavPage", "certificates"},
                   {"Title", "Certificate Settings – " + s.appName},
                   {"Settings",
                    {{"Email", st->Email},
                     {"CAServer", st->CAServer},
                     {"KeyType", st->KeyType},
                     {"AutoRenew", st->AutoRenew},
                     {"RenewDays", st->RenewDays},
                     {"AccountRegisteredFor", st->AccountRegisteredFor}}},
                   {"CAOptions", cas},
                   {"KeyOptions", keys},
                   {"AccountRegistered",
                    !st->AccountRegisteredFor.empty() && st->AccountRegisteredFor == st->CAServer},
                   {"AccountOther",
                    !st->AccountRegisteredFor.empty() && st->AccountRegisteredFor != st->CAServer},
                   {"AccountNone", st->AccountRegisteredFor.empty()},
                   {"User", userJSON(r)},
                   {"IsAdmin",
                    [&] {
                      // A request without a user counts as not being an administrator; the
                      // pointer-like result is tested before it is used.
                      auto u = userFromCtx(r);
                      return u && u->IsAdmin();
                    }()},
                   {"Success", success},
                   {"SuccessText", success.empty() ? "" : settingsSuccessText(success)},
                   {"Error", r.Query().Get("error")}};
  render(s, r, w, "cert_settings.html", std::move(data));
}

// Checks every field before anything is stored, so a refused form leaves the saved settings as
// they were. The outcome travels back as a query parameter of a 303 redirect.
void handleCertSettingsSave(Server& s, Request& r, Response& w) {
  const Values& f = r.Form();
  // Only the exact value "/setup" changes the target; anything else leads to the settings page, so
  // the form cannot name a target of its own.
  std::string base = f.Get("return_to") == "/setup" ? "/setup" : "/certificates/settings";
  auto answer = [&](std::string_view key, std::string_view value) {
    w.Redirect(303, base + "?" + std::string(key) + "=" + queryEscapePlus(value));
  };
  if (!r.FormError().empty()) return answer("error", r.FormError());

  store::LESettings st;
  st.Email = std::string(textfmt::TrimSpace(f.Get("le_email")));
  st.CAServer = f.Get("le_ca_server");
  st.KeyType = f.Get("le_key_type");
  // Browsers send nothing for an unticked box, so everything but "on" means off.
  st.AutoRenew = f.Get("le_auto_renew") == "on";
  int64_t days = 0;
  std::string daysText = f.Get("le_renew_days");
  bool digits = !daysText.empty() && daysText.find_first_not_of("0123456789") == std::string::npos;
  // Accepts 1 to 89 and falls back to 30 without an error: "07" gives 7, while "", "0", "90" and
  // "100" give 30. The tests for digits and length run before std::stoll, which therefore can
  // neither throw nor overflow.
  st.RenewDays = digits && daysText.size() <= 2 && (days = std::stoll(daysText)) >= 1 && days <= 89
                     ? static_cast<int>(days)
                     : 30;

  if (!validEmail(st.Email)) return answer("error", "ungueltige email");
  if (st.CAServer != "letsencrypt" && st.CAServer != "letsencrypt_test" &&
      st.CAServer != "zerossl") {
    return answer("error", "ungueltige ca");
  }
  if (st.KeyType != "ec-256" && st.KeyType != "ec-384" && st.KeyType != "2048" &&
      st.KeyType != "4096") {
    return answer("error", "ungueltiger key_type");
  }
  if (auto saved = store::SaveLESettings(*s.db, st); !saved) {
    return answer("error", saved.error().message);
  }
  // Each save drops the note of the registered account, even when the CA is unchanged, and the
  // page reports no account until handleCertSettingsRegister sets it again. It runs after the
  // save, so a failed save keeps the note; if clearing fails, that is only logged, since the
  // settings are already stored.
  if (auto m = store::MarkLEAccountRegistered(*s.db, ""); !m) {
    log::Warn("MarkLEAccountRegistered: {}", m.error().message);
  }
  answer("success", "gespeichert");
}

}  // namespace dodive::api
