// Certificate downloads (PEM bundle, ZIP of the usual separate files, PKCS #12) and the route
// table of the certificate pages.
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api/certs/certs.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/proxies/form.h"
#include "api/server.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "pki/download.h"
#include "pki/pfx.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

constexpr std::string_view kNotFound = "404 page not found";

// The ZIP archive in memory: members stored with Deflate, without modification time; empty
// members left out.
Result<std::string> buildZip(const std::vector<std::pair<std::string, std::string>>& members) {
  // ze only serves the calls made before an archive exists; later errors are read from z itself.
  zip_error_t ze;
  zip_error_init(&ze);
  // An empty buffer source that libzip fills with the finished archive when z is closed.
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!src) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Err(msg);
  }
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &ze);
  if (!z) {
    std::string msg = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    // A failed open leaves the source with the caller; a successful one hands it to z.
    zip_source_free(src);
    return Err(msg);
  }
  zip_error_fini(&ze);
  // zip_close gives up the archive's own reference to src. This second one keeps the buffer alive
  // so that the bytes can be read afterwards, and it's why every later exit frees src.
  zip_source_keep(src);
  for (const auto& [name, data] : members) {
    if (data.empty()) continue;
    // The data is not copied (last argument 0) and is only read during zip_close, so members must
    // stay unchanged until then.
    zip_source_t* m = zip_source_buffer(z, data.data(), data.size(), 0);
    if (!m) continue;
    zip_int64_t idx = zip_file_add(z, name.c_str(), m, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // The archive takes over m only when the add succeeds.
      zip_source_free(m);
      continue;
    }
    auto i = static_cast<zip_uint64_t>(idx);
    (void)zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 0);
    // 1980-01-01 00:00, the earliest time an entry can state (a DOS date of 0 is none).
    (void)zip_file_set_dostime(z, i, 0, (1 << 5) | 1, 0);
  }
  if (zip_close(z) != 0) {
    std::string msg = zip_strerror(z);
    // A failed close leaves z open; discarding it drops its reference, and the next line drops the
    // one kept above.
    zip_discard(z);
    zip_source_free(src);
    return Err(msg);
  }
  std::string out;
  zip_stat_t st;
  // The size is known only now, after the close has written the archive. A read that returns fewer
  // bytes is treated as an error below, so no truncated archive is handed out.
  if (zip_source_stat(src, &st) != 0 || zip_source_open(src) != 0) {
    zip_source_free(src);
    return Err("Archiv nicht lesbar");
  }
  out.resize(st.size);
  zip_int64_t n = zip_source_read(src, out.data(), out.size());
  zip_source_close(src);
  zip_source_free(src);
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) return Err("Archiv nicht lesbar");
  return out;
}

}  // namespace

// Loads the record, resolves and reads its file, then answers in the requested format. The checks
// run from record to file to format, so a missing record is 404 and a record without a usable file
// 409, whatever format was asked for.
void handleCertDownload(Server& s, Request& r, Response& w) {
  int64_t id = 0;
  if (!parseFormInt(r.Param("id"), id)) id = 0;
  auto c = store::GetCertificate(*s.db, id);
  // The outer test is a failed lookup, the inner one a lookup that found no record; both give the
  // same 404.
  if (!c || !*c) return w.Error(404, kNotFound);
  const store::Certificate& cert = **c;
  if (cert.Path.empty()) {
    return w.Error(409, "Zertifikat hat (noch) keine Datei (Status: " + cert.Status + ")");
  }
  // The path in the record is not opened directly: only the path StoredFile returns is, and its
  // refusal ends the request.
  auto file = pki::Manager(paths::Get().haproxy_certs_dir).StoredFile(cert.Path);
  if (!file) {
    return w.Error(409, file.error().message +
                            " — sie wird nicht geöffnet (Eintrag bitte löschen und das Zertifikat "
                            "neu anlegen)");
  }
  std::ifstream in(*file, std::ios::binary);
  std::ostringstream ss;
  // Inserting an empty file sets the fail bit on ss, not on in. An empty file therefore isn't
  // reported as unreadable but goes on as an empty bundle.
  if (in) ss << in.rdbuf();
  if (!in || in.bad()) {
    return w.Error(500,
                   "Zertifikatsdatei nicht lesbar: " + *file + ": " + textfmt::ErrnoText(errno));
  }
  std::string bundle = ss.str();
  std::string format = r.FormValue("format");
  std::string base = pki::SafeFileBase(cert.Domain);
  auditDetail(r, "Zertifikat exportiert: {} ({})", cert.Domain, format);

  if (format == "pem") return serveAttachment(w, base + ".pem", "application/x-pem-file", bundle);
  if (format == "pfx") {
    std::string password = r.FormValue("password");
    // Checked before the export, so that a short password is a 400 with its reason and not a
    // failed export.
    if (password.size() < 8) {
      return w.Error(400, "PFX-Export benötigt ein Passwort (mindestens 8 Zeichen)");
    }
    auto pfx = pki::ExportPFX(bundle, password);
    if (!pfx) return w.Error(500, "PFX-Export fehlgeschlagen: " + pfx.error().message);
    return serveAttachment(w, base + ".pfx", "application/x-pkcs12", *pfx);
  }
  if (format == "zip") {
    auto split = pki::SplitPEM(bundle);
    if (split.certs.empty()) return w.Error(422, "keine Zertifikate in der Datei gefunden");
    // The first certificate in the bundle is taken as the server's own, the rest as its chain.
    // With three certificates, full holds 1, 2 and 3 and chain holds 2 and 3. With a single one
    // chain stays empty and buildZip leaves that member out, as it does the key when the bundle
    // has none.
    std::string full, chain;
    for (size_t i = 0; i < split.certs.size(); ++i) {
      full += split.certs[i];
      if (i > 0) chain += split.certs[i];
    }
    auto zip = buildZip({{base + "-fullchain.pem", full},
                         {base + "-cert.pem", split.certs.front()},
                         {base + "-chain.pem", chain},
                         {base + "-privkey.pem", split.key}});
    if (!zip) return w.Error(500, "ZIP-Erstellung fehlgeschlagen: " + zip.error().message);
    return serveAttachment(w, base + ".zip", "application/zip", *zip);
  }
  // Also reached when the form names no format.
  w.Error(400, "unbekanntes Format (pem | zip | pfx)");
}

void registerCertRoutes(Server& s, const RouteGroups& g) {
  Router& r = g.signedIn;
  auto h = bindHandlers(s);
  r.Get("/certificates", h(handleCertList));
  r.Get("/certificates/settings", h(handleCertSettingsPage));
  r.Get("/api/certificates", h(handleCertListJSON));
  r.Get("/api/certificates/dns-check", h(handleCertDNSCheck));
  r.Post("/certificates/settings", h(handleCertSettingsSave));
  r.Post("/certificates/self-signed", h(handleCertSelfSigned));
  r.Post("/certificates/upload", h(handleCertUpload));
  r.Post("/certificates/sync", h(handleCertSync));
  // A POST although it only reads: the form carries the format and the PFX password.
  r.Post("/certificates/{id}/download", h(handleCertDownload));
  r.Post("/certificates/{id}/renew", h(handleCertRenew));
  r.Post("/certificates/{id}/delete", h(handleCertDelete));
  r.Post("/certificates/{id}/request/delete", h(handleCertRequestDelete));
  // No {id} route ends in "register", so this path can't be taken for a certificate's action.
  r.Post("/certificates/settings/register", h(handleCertSettingsRegister));
  r.Post("/certificates/letsencrypt", h(handleCertLetsEncrypt));
}

}  // namespace dodive::api
