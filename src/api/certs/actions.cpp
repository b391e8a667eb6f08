// The write actions of the certificate pages: self-signed certificate, upload, directory sync,
// renewal and deletion.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "acme/acme.h"
#include "acme/renewer.h"
#include "api/apply.h"
#include "api/certs/certs.h"
#include "api/middleware.h"
#include "api/proxies/form.h"
#include "api/server.h"
#include "fsutil/fsutil.h"
#include "haproxy/certs.h"
#include "haproxy/validate.h"
#include "log/log.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "store/proxy_hosts.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

constexpr std::string_view kNoCertificate = "404 page not found";
constexpr int kSelfSignedDays = 3650;

pki::Manager bundles() {
  return pki::Manager(paths::Get().haproxy_certs_dir);
}

clock::TimePoint expiryOrZero(const std::string& path) {
  auto e = pki::ParseExpiry(path);
  return e ? *e : clock::TimePoint{};
}

// The answer of the self-signed form: to the return address when there is one.
void answerCert(Response& w, const std::string& returnTo, bool ok, std::string_view value) {
  if (returnTo.empty()) {
    w.Redirect(
        303, std::string("/certificates?") + (ok ? "success=" : "error=") + queryEscapePlus(value));
  } else {
    w.Redirect(303, appendQuery(returnTo, ok ? "cert_success" : "cert_error", value));
  }
}

// The converter's refusals of a PKCS#12 file in the words of the page; the tool's own text
// stays in brackets for the administrator who needs it.
std::string p12Refusal(const std::string& msg) {
  if (msg.starts_with("openssl pkcs12") || msg.starts_with("no certificate found in P12")) {
    return "PKCS#12-Datei nicht lesbar — Passwort falsch oder Datei beschädigt (" + msg + ")";
  }
  if (msg.starts_with("no private key found in P12")) {
    return "Die PKCS#12-Datei enthält keinen privaten Schlüssel";
  }
  return msg;
}

Status upsertLogged(store::DB& db, store::Certificate& c) {
  auto st = store::UpsertCertificate(db, c);
  if (!st) log::Warn("UpsertCertificate: {}", st.error().message);
  return st;
}

// The renewal task: the record renewed as the daily renewer does it, in the words of the
// certificate pages. Its new file is put in force before the record says so, under the apply
// lock; a record deleted or replaced meanwhile keeps what took its place.
void renewTask(Server& s, const acme::IssueOptions& o, const store::Certificate& c) {
  acme::RenewOps ops = acme::DefaultRenewOps(s.acme, bundles());
  ops.lock = [] { return LockApply(); };
  ops.inForce = certInForce(s);
  auto r = acme::RenewCertificate(*s.db, ops, bundles(), o, c);
  auto warnStored = [&r] {
    if (!r.stored) log::Warn("UpdateCertificateStatus: {}", r.stored.error().message);
  };
  switch (r.kind) {
    case acme::RenewOutcome::Kind::Written:  // not left so: RenewCertificate settles it
      return;
    case acme::RenewOutcome::Kind::Unsupported:
      log::Printf("[cert-renew] {}: Typ {} kann nicht automatisch erneuert werden", c.Domain,
                  textfmt::Quote(c.Type));
      return;
    case acme::RenewOutcome::Kind::Stopped:
    case acme::RenewOutcome::Kind::Superseded:
      log::Printf("[cert-renew] {}: Erneuerung {}", c.Domain, r.error);
      return;
    case acme::RenewOutcome::Kind::Failed:
      log::Printf("[cert-renew] {} fehlgeschlagen: {}", c.Domain, r.error);
      warnStored();
      return;
    case acme::RenewOutcome::Kind::Renewed:
      if (!r.expiry) {
        log::Printf("[cert-renew] {} erneuert, Ablaufdatum aber nicht lesbar ({}): {}", c.Domain,
                    r.path, r.error);
        return;
      }
      warnStored();
      log::Printf("[cert-renew] {} erneuert ({} Name(n)) — neues Ablaufdatum {}", c.Domain, r.names,
                  textfmt::FormatRFC3339(*r.expiry));
      return;
  }
}

// The first active host that would serve the bundle: by its stored certificate path, or
// through the host-name fallback of the certificate lists.
std::optional<std::string> activeUserOf(store::DB& db, const std::string& path) {
  auto hosts = store::ListProxyHosts(db);
  if (!hosts) return std::nullopt;
  const std::string dir = paths::Get().haproxy_certs_dir;
  std::error_code ec;
  auto same = [&](const std::string& a) {
    return a == path || std::filesystem::equivalent(a, path, ec);
  };
  for (const auto& h : *hosts) {
    if (!h.IsActive) continue;
    if (h.CertificatePath == path) return h.Name;
    if (!h.TLSTermination) continue;
    auto found = haproxy::ResolveHostCertWithWarnings(dir, h);
    if (found.found && same(found.path)) return h.Name;
  }
  return std::nullopt;
}

// Takes back a bundle written by an action whose record could not be stored: the previous
// file is put back, or the new one removed, so no key lies there that no record names.
// Whether the previous file (or no file) is in place again.
bool undoBundle(const std::string& path, const std::optional<std::string>& previous) {
  auto back = pki::PutBackBundle(path, previous);
  if (!back)
    log::Warn("Zertifikat {}: bisherige Datei nicht zurückgelegt: {}", path, back.error().message);
  return back.has_value();
}

// The record of a name before a new certificate is put in place for it; a failure to read it
// refuses the new certificate before anything is written.
Result<std::optional<store::Certificate>> recordBefore(store::DB& db, const std::string& name) {
  auto c = store::GetCertificateByDomain(db, name);
  if (!c) return std::unexpected(c.error().Wrap("bisheriger Zertifikatseintrag nicht lesbar"));
  return *c;
}

// Puts the record of a name back after its new certificate was not put in force: the earlier
// row as it was, or no row when there was none (`made`: the row written for the new one).
void restoreRecord(store::DB& db, const std::optional<store::Certificate>& before, int64_t made) {
  Status st = Ok();
  if (before) {
    store::Certificate c = *before;
    st = store::UpsertCertificate(db, c);
  } else if (made != 0) {
    st = store::DeleteCertificate(db, made);
  }
  if (!st)
    log::Warn("Zertifikat: bisheriger Eintrag nicht wiederhergestellt: {}", st.error().message);
}

// Whether the record held a running HTTP-01 request, whose challenge route the apply keeps.
bool routedRequest(const std::optional<store::Certificate>& c) {
  return c && c->RequestStatus == "pending" && c->RequestMethod != "dns";
}

// A bundle write that failed only at the folder's sync after the rename left the new file in
// place, unrecorded: it is taken back, and the answer says which file is in force.
std::string notDurableRefusal(const std::string& path, const std::optional<std::string>& previous,
                              const Error& e) {
  if (undoBundle(path, previous)) {
    return fmt::format(
        "Zertifikat nicht übernommen: der Zertifikatsordner ließ sich nicht sicher auf den "
        "Datenträger schreiben ({}). {}",
        e.message,
        previous ? "Das bisherige Zertifikat ist wieder in Kraft."
                 : "Es liegt keine neue Datei im Ordner.");
  }
  return fmt::format(
      "Zertifikat nur zum Teil übernommen: der Zertifikatsordner ließ sich nicht sicher auf den "
      "Datenträger schreiben ({}). Die neue Datei {} liegt bereits im Ordner und wird von HAProxy "
      "beim nächsten Laden gelesen, ist aber nicht eingetragen — bitte erneut hochladen.",
      e.message, path);
}

bool confirmed(std::string_view v) {
  return v == "1" || v == "on" || v == "true";
}

}  // namespace

std::vector<std::string> parseCertDomains(Request& r, bool& valid) {
  std::string text = r.FormValue("domains");
  if (textfmt::TrimSpace(text).empty()) text = r.FormValue("domain");
  std::vector<std::string> names;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find_first_of(" \t\r\n,;", i);
    if (j == std::string::npos) j = text.size();
    // Host names are stored lower-cased: the bundle's file, the row and the hosts that look
    // them up agree whatever case was typed.
    std::string n =
        textfmt::AsciiLower(textfmt::TrimSpace(std::string_view(text).substr(i, j - i)));
    if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    i = j + 1;
  }
  valid = std::all_of(names.begin(), names.end(),
                      [](const std::string& n) { return haproxy::ValidateHostname(n); });
  return names;
}

std::string queryEscapePlus(std::string_view text) {
  return textfmt::PercentEncode(text, {}, /*space_as_plus=*/true);
}

std::string safeReturnTo(std::string_view text) {
  std::string_view t = textfmt::TrimSpace(text);
  if (t.empty() || t.front() != '/' || t.starts_with("//")) return "";
  for (unsigned char c : t) {
    if (c == '\\' || c < 0x20 || c == 0x7f) return "";
  }
  return std::string(t);
}

std::string appendQuery(std::string_view address, std::string_view key, std::string_view value) {
  std::string out(address);
  out += address.find('?') == std::string_view::npos ? '?' : '&';
  out.append(key).append("=").append(queryEscapePlus(value));
  return out;
}

std::string caIssuedRefusal(std::string_view name) {
  return fmt::format(
      "Für „{}“ liegt ein Zertifikat einer Zertifizierungsstelle vor. Ein selbstsigniertes "
      "würde es samt Schlüssel ersetzen, und Browser warnen dann vor der Seite. Nur wenn das "
      "gewollt ist: „Zertifikat der Zertifizierungsstelle ersetzen“ ankreuzen — das bisherige "
      "wird als Kopie aufbewahrt.",
      name);
}

bool replaceConfirmed(Request& r) {
  return confirmed(textfmt::TrimSpace(r.FormValue("replace_ca")));
}

void handleCertSelfSigned(Server& s, Request& r, Response& w) {
  std::string ret = safeReturnTo(r.FormValue("return_to"));
  bool valid = false;
  auto names = parseCertDomains(r, valid);
  if (names.empty()) return answerCert(w, ret, false, "missing_domain");
  if (!valid) return answerCert(w, ret, false, "invalid_domain");

  auto file = bundles().BundlePath(names.front());
  if (!file) return answerCert(w, ret, false, file.error().message);
  // File, record and HAProxy change together, apart from every other change of the name's
  // certificate (a request's result, a deletion).
  auto lock = LockApply();
  auto before = recordBefore(*s.db, names.front());
  if (!before) return answerCert(w, ret, false, before.error().message);
  std::optional<std::string> previous = fsutil::ReadFile(*file);
  auto path = bundles().CreateSelfSignedMulti(names, kSelfSignedDays, {}, replaceConfirmed(r));
  if (!path && path.error().Is(fsutil::kErrNotDurable)) {
    return answerCert(w, ret, false, notDurableRefusal(*file, previous, path.error()));
  }
  if (!path) {
    return answerCert(
        w, ret, false,
        path.error().Is(pki::kErrCAIssued) ? caIssuedRefusal(names.front()) : path.error().message);
  }
  store::Certificate c;
  c.Domain = names.front();
  c.Type = "self-signed";
  c.Status = "active";
  c.Path = *path;
  c.ExpiresAt = expiryOrZero(*path);
  c.LastRenewedAt = clock::Now();
  if (auto st = upsertLogged(*s.db, c); !st) {
    undoBundle(*path, previous);
    return answerCert(w, ret, false, st.error().message);
  }
  // The record names the new certificate only once HAProxy serves it: a failed apply leaves
  // the earlier file and record in force, and the answer says why.
  if (auto st = putCertInForce(s, *path, previous); !st) {
    log::Warn("Self-Signed-Zertifikat für {}: {}", textfmt::Quote(names.front()),
              st.error().message);
    restoreRecord(*s.db, *before, c.ID);
    return answerCert(w, ret, false, "Zertifikat nicht übernommen — " + st.error().message);
  }
  // The new certificate takes the name: a Let's Encrypt request that ran for it ends (and its
  // challenge route with it).
  if (auto st = endCertRequestFor(*s.db, c.Domain); !st) log::Warn("{}", st.error().message);
  if (routedRequest(*before)) {
    if (auto st = s.syncHAProxy(); !st)
      log::Warn("HAProxy-Abgleich nach dem Ende der Anfrage: {}", st.error().message);
  }
  auditDetail(r, "Self-Signed-Zertifikat für {} erstellt", textfmt::Quote(names.front()));
  answerCert(w, ret, true, "created");
}

void handleCertUpload(Server& s, Request& r, Response& w) {
  auto mp = r.Multipart();
  if (!mp) return w.Redirect(303, "/certificates?error=parse");
  const MultipartForm& form = **mp;
  auto refuse = [&w](std::string_view text) {
    w.Redirect(303, "/certificates?error=" + queryEscapePlus(text));
  };
  // The name may stay empty: the certificate's own first name is taken then.
  std::string name(textfmt::TrimSpace(form.fields.Get("domain")));
  if (!name.empty() && !haproxy::ValidateHostname(name))
    return w.Redirect(303, "/certificates?error=invalid_domain");

  const FormFile* cert = form.File("cert_file");
  const FormFile* key = form.File("key_file");
  Result<std::string> text;
  std::string lower = cert ? textfmt::AsciiLower(cert->filename) : "";
  if (cert && (lower.ends_with(".p12") || lower.ends_with(".pfx"))) {
    auto data = cert->ReadAll();
    if (!data) return w.Redirect(303, "/certificates?error=read_error");
    text = pki::P12Bundle(*data, form.fields.Get("p12_password"));
    if (!text) text = Err(p12Refusal(text.error().message));
  } else {
    if (!cert || !key) return w.Redirect(303, "/certificates?error=missing_fields");
    auto certText = cert->ReadAll();
    auto keyText = key->ReadAll();
    if (!certText || !keyText) return w.Redirect(303, "/certificates?error=read_error");
    text = pki::PEMPairBundle(*certText, *keyText);
  }
  if (!text) return refuse(text.error().message);

  // The bundle is stored under a name the certificate covers (a wildcard covers one label).
  std::vector<std::string> names = pki::BundleDomains(*text).value_or(std::vector<std::string>{});
  if (name.empty()) {
    for (const auto& n : names) {
      if (haproxy::ValidateHostname(n)) {
        name = n;
        break;
      }
    }
    if (name.empty()) {
      return refuse(
          "Das Zertifikat nennt keinen gültigen Domainnamen (weder als Common Name noch als "
          "alternativen Namen) — für welche Domain es gilt, lässt sich so nicht bestimmen.");
    }
  } else if (!pki::NamesCover(names, name)) {
    std::string listed;
    for (const auto& n : names) listed += (listed.empty() ? "" : ", ") + n;
    return refuse(fmt::format(
        "Das Zertifikat gilt nicht für „{}“ — es nennt {}. Bitte einen dieser Namen als "
        "Domain angeben oder das Feld leer lassen, dann wird der erste übernommen.",
        name, listed.empty() ? "keinen Domainnamen" : listed));
  }

  // Stored under the lower-cased name (file and row), as every host looks it up.
  name = textfmt::AsciiLower(name);
  auto file = bundles().BundlePath(name);
  if (!file) return refuse(file.error().message);
  // File, record and HAProxy change together, apart from every other change of the name's
  // certificate (a request's result, a deletion).
  auto lock = LockApply();
  auto before = recordBefore(*s.db, name);
  if (!before) return refuse(before.error().message);
  std::optional<std::string> previous = fsutil::ReadFile(*file);
  auto path = bundles().InstallBundle(name, *text);
  if (!path && path.error().Is(fsutil::kErrNotDurable))
    return refuse(notDurableRefusal(*file, previous, path.error()));
  if (!path) return refuse(path.error().message);
  store::Certificate c;
  c.Domain = name;
  c.Type = "custom";
  c.Status = "active";
  c.Path = *path;
  c.ExpiresAt = expiryOrZero(*path);
  c.LastRenewedAt = clock::Now();
  if (auto st = upsertLogged(*s.db, c); !st) {
    undoBundle(*path, previous);
    return refuse(st.error().message);
  }
  // A host that serves the name's file (or finds it by its host name) serves the new one now;
  // a failed apply leaves the earlier file and record in force, and the answer says why.
  if (auto st = putCertInForce(s, *path, previous); !st) {
    log::Warn("Import des Zertifikats für {}: {}", textfmt::Quote(name), st.error().message);
    restoreRecord(*s.db, *before, c.ID);
    return refuse("Zertifikat nicht übernommen — " + st.error().message);
  }
  // The uploaded certificate takes the name: a Let's Encrypt request that ran for it ends (and
  // its challenge route with it).
  if (auto st = endCertRequestFor(*s.db, name); !st) log::Warn("{}", st.error().message);
  if (routedRequest(*before)) {
    if (auto st = s.syncHAProxy(); !st)
      log::Warn("HAProxy-Abgleich nach dem Ende der Anfrage: {}", st.error().message);
  }
  auditDetail(r, "Zertifikat für {} importiert", textfmt::Quote(name));
  w.Redirect(303, "/certificates?success=imported");
}

void handleCertSync(Server& s, Request& r, Response& w) {
  if (denyViewer(w, r)) return;
  const std::string dir = paths::Get().haproxy_certs_dir;
  std::error_code ec;
  std::vector<std::filesystem::directory_entry> entries;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return w.Redirect(303, "/certificates?error=" + queryEscapePlus(ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  const pki::Manager folder(dir);
  // Each file left out, with why: the answer names every one of them.
  std::vector<std::string> passed_over;
  // Apart from a request's result: a record that waits for a running request is left to it.
  auto lock = LockApply();
  auto leaveOut = [&](const std::string& file, const std::string& why) {
    log::Warn("Zertifikate synchronisieren: {} nicht übernommen: {}", textfmt::Quote(file), why);
    passed_over.push_back(textfmt::QuoteStart(file) + " (" + why + ")");
  };
  // The files the name rule takes, by their certificate name in lower case (a record's name):
  // of names that differ only in letter case one file is adopted, the one spelt in lower case
  // (as bundles are written) or else the first, and the others are named.
  std::map<std::string, std::string> adopted;  // lower-case name -> file
  std::vector<std::string> files;
  for (const auto& e : entries) {
    std::string file = e.path().filename().string();
    if (e.is_directory(ec) || !file.ends_with(".pem")) continue;
    // Only a file the name rule takes becomes a record: every other road (restore, backup,
    // the certificate lists) takes the same names.
    auto name = pki::Manager::NameOfFile(file);
    if (!name) {
      leaveOut(file, file.size() > pki::kMaxBundleFileName
                         ? fmt::format("Name mit {} Zeichen zu lang, erlaubt sind höchstens {}",
                                       file.size(), pki::kMaxBundleFileName)
                         : "als Name im Zertifikatsordner erlaubt sind Buchstaben, Ziffern und . "
                           "_ - * @ +, nicht mit einem Punkt beginnend, kein „..“");
      continue;
    }
    files.push_back(file);
    auto [it, fresh] = adopted.emplace(textfmt::AsciiLower(*name), file);
    if (!fresh && file == textfmt::AsciiLower(file)) it->second = file;
  }
  for (const auto& file : files) {
    std::string name = file.substr(0, file.size() - 4);
    const std::string& chosen = adopted.at(textfmt::AsciiLower(name));
    if (chosen != file) {
      leaveOut(file, fmt::format("gleicher Name wie {} bis auf Groß- und Kleinschreibung — "
                                 "übernommen ist {}",
                                 textfmt::Quote(chosen), textfmt::Quote(chosen)));
      continue;
    }
    auto path = folder.BundlePath(name);
    if (!path) {
      leaveOut(file, path.error().message);
      continue;
    }
    store::Certificate c;
    auto existing = store::GetCertificateByDomain(*s.db, name);
    // The kind comes from the certificate itself: one that issued itself is self-signed, one
    // from a CA counts as uploaded (nothing renews it into a self-signed one). A record that
    // already named its file keeps its kind where the file agrees (an upload may be either);
    // a request that never produced a file decides nothing.
    auto self = pki::SelfIssued(*path);
    if (existing && *existing && (*existing)->Status == "pending" && certRequestRunning(name))
      continue;
    if (existing && *existing) {
      c = **existing;
      bool hadFile = !c.Path.empty() && c.Status != "pending";
      if (self &&
          (!hadFile || (*self && c.Type == "letsencrypt") || (!*self && c.Type == "self-signed"))) {
        c.Type = *self ? "self-signed" : "custom";
      }
    } else {
      c.Domain = name;
      c.Type = self && !*self ? "custom" : "self-signed";
    }
    c.Status = "active";
    c.ErrorMessage.clear();
    c.Path = *path;
    c.ExpiresAt = expiryOrZero(c.Path);
    (void)upsertLogged(*s.db, c);
  }
  if (!passed_over.empty()) {
    return w.Redirect(303, "/certificates?error=" +
                               queryEscapePlus(fmt::format(
                                   "Synchronisiert — nicht übernommen: {}. Bitte die Dateien "
                                   "umbenennen oder entfernen und erneut synchronisieren.",
                                   textfmt::Join(passed_over, "; "))));
  }
  w.Redirect(303, "/certificates?success=synced");
}

void handleCertRenew(Server& s, Request& r, Response& w) {
  auto c = store::GetCertificate(*s.db, pathID(r));
  if (!c || !*c) return w.Error(404, kNoCertificate);
  acme::IssueOptions o;
  if (auto le = store::GetLESettings(*s.db)) o = {le->Email, le->CAServer, le->KeyType};
  Server* srv = &s;
  if (auto st = srv->SpawnTask("cert-renew", [srv, o, rec = **c] { renewTask(*srv, o, rec); }); !st)
    return w.Redirect(303, "/certificates?error=" + queryEscapePlus(st.error().message));
  auditDetail(r, "Zertifikat {} erneuert", textfmt::Quote((*c)->Domain));
  w.Redirect(303, "/certificates?success=renewal_started");
}

void handleCertDelete(Server& s, Request& r, Response& w) {
  int64_t id = pathID(r);
  // Record, file, a request running for the name and HAProxy change together, apart from any
  // result of that request.
  auto lock = LockApply();
  auto loaded = store::GetCertificate(*s.db, id);
  std::optional<store::Certificate> c = loaded ? *loaded : std::nullopt;
  // A record whose file cannot be one of the certificate folder (restored from a crafted
  // backup) loses its row; the file it names is none of this system's and stays.
  std::optional<std::string> own_file;
  if (c && !c->Path.empty()) {
    if (auto file = bundles().StoredFile(c->Path)) {
      own_file = *file;
    } else {
      log::Warn("Zertifikat {}: {} — nur der Eintrag wird gelöscht", textfmt::Quote(c->Domain),
                file.error().message);
    }
  }
  if (own_file) {
    if (auto host = activeUserOf(*s.db, *own_file)) {
      return w.Redirect(
          303, "/certificates?error=" +
                   queryEscapePlus("„" + c->Domain + "“ wird noch von Proxy-Host „" + *host +
                                   "“ benutzt — " + "dort erst ein anderes Zertifikat wählen."));
    }
    std::error_code ec;
    std::filesystem::remove(*own_file, ec);
  }
  // A request that runs for the name ends with its certificate: its result changes nothing.
  if (c) endCertRequest(c->Domain);
  if (c) auditDetail(r, "Zertifikat {} gelöscht", textfmt::Quote(c->Domain));
  if (auto st = store::DeleteCertificate(*s.db, id); !st) {
    log::Warn("DeleteCertificate: {}", st.error().message);
  }
  if (auto st = s.syncHAProxy(); !st) {
    log::Warn("haproxy resync after cert delete: {}", st.error().message);
    return w.Redirect(
        303, "/certificates?error=" +
                 queryEscapePlus("Gelöscht, aber HAProxy konnte nicht neu geladen werden — der "
                                 "laufende Worker bedient das Zertifikat noch: " +
                                 st.error().message));
  }
  w.Redirect(303, "/certificates?success=deleted");
}

void handleCertRequestDelete(Server& s, Request& r, Response& w) {
  // Apart from the request's own result: a dismissal either ends it before its result is taken
  // over, or finds it over.
  auto lock = LockApply();
  auto c = store::GetCertificate(*s.db, pathID(r));
  if (!c || !*c) return w.Error(404, kNoCertificate);
  const store::Certificate& rec = **c;
  if (rec.RequestStatus.empty()) {
    return w.Redirect(
        303, "/certificates?error=" +
                 queryEscapePlus("Für „" + rec.Domain +
                                 "“ läuft keine Let's-Encrypt-Anfrage mehr — die Liste zeigt, "
                                 "welches Zertifikat in Gebrauch ist."));
  }
  endCertRequest(rec.Domain);
  if (auto st = store::ClearCertificateRequest(*s.db, rec.ID); !st) {
    return w.Redirect(303, "/certificates?error=" + queryEscapePlus(st.error().message));
  }
  auditDetail(r, "Let's-Encrypt-Anfrage für {} verworfen", textfmt::Quote(rec.Domain));
  // The challenge route the running request opened goes with it.
  if (rec.RequestStatus == "pending" && rec.RequestMethod != "dns") {
    if (auto st = s.syncHAProxy(); !st)
      log::Warn("HAProxy-Abgleich nach dem Verwerfen: {}", st.error().message);
  }
  w.Redirect(303, "/certificates?success=request_deleted");
}

}  // namespace dodive::api
