/*
 * Keeps the rows of the certificates table and turns them into JSON. The reads share one column
 * list and one scanner, which opens the sealed DNS credentials on the way out; the upsert is the
 * one write here that seals them. The upsert also works on the caller's record, lower-casing its
 * domain and filling in the id and timestamps. A request for a new certificate lives in four
 * columns of its own, so starting, failing or clearing one leaves the certificate beside it
 * untouched.
 */
#include "store/certificates.h"

#include <nlohmann/json.hpp>

#include "store/detail/records.h"
#include "textfmt/textfmt.h"

namespace dodive::store {

namespace {

// ScanCert reads these by position, from id at 0 to requested_at at 16. A column added in the
// middle shifts every index after it, so both places must change together.
constexpr const char* kCertColumns =
    "id, domain, type, status, path, expires_at, last_renewed_at, error_message, "
    "validation_method, dns_provider, dns_credentials, created_at, updated_at, request_status, "
    "request_error, request_method, requested_at";

// The expiry, renewal and request times stay absent when the column has none, while an unreadable
// created_at or updated_at becomes the zero time. SANs are not in the table and stay empty here.
Certificate ScanCert(DB& db, const Row& r) {
  Certificate c;
  c.ID = r.Int(0);
  c.Domain = r.Text(1);
  c.Type = r.Text(2);
  c.Status = r.Text(3);
  c.Path = r.Text(4);
  c.ExpiresAt = r.Time(5);
  c.LastRenewedAt = r.Time(6);
  c.ErrorMessage = r.Text(7);
  c.ValidationMethod = r.Text(8);
  c.DNSProvider = r.Text(9);
  // Credentials that cannot be opened come back as empty text, so an empty value can mean a failed
  // opening as well as none stored.
  c.DNSCredentials = detail::OpenText(db, r.Text(10));
  c.CreatedAt = detail::TimeAt(r, 11);
  c.UpdatedAt = detail::TimeAt(r, 12);
  c.RequestStatus = r.Text(13);
  c.RequestError = r.Text(14);
  c.RequestMethod = r.Text(15);
  c.RequestedAt = r.Time(16);
  return c;
}

// The tail is pasted into the SQL as it stands; values belong in its placeholders and the bound
// arguments.
std::string Select(std::string_view rest) {
  return std::string("SELECT ") + kCertColumns + " FROM certificates " + std::string(rest);
}

}  // namespace

// The dns_credentials key is kept but its value is always empty, so the opened credentials in the
// record never reach a client. The keys "sans" and "request" appear only when there is something
// to show.
void to_json(nlohmann::ordered_json& j, const Certificate& c) {
  j = nlohmann::ordered_json{{"id", c.ID},
                             {"domain", c.Domain},
                             {"type", c.Type},
                             {"status", c.Status},
                             {"path", c.Path},
                             {"expires_at", detail::JsonTime(c.ExpiresAt)},
                             {"last_renewed_at", detail::JsonTime(c.LastRenewedAt)},
                             {"error_message", c.ErrorMessage},
                             {"validation_method", c.ValidationMethod},
                             {"dns_provider", c.DNSProvider},
                             {"dns_credentials", ""},
                             {"created_at", detail::JsonTime(c.CreatedAt)},
                             {"updated_at", detail::JsonTime(c.UpdatedAt)}};
  if (!c.SANs.empty()) j["sans"] = c.SANs;
  if (!c.RequestStatus.empty()) {
    j["request"] = {{"status", c.RequestStatus},
                    {"error_message", c.RequestError},
                    {"validation_method", c.RequestMethod},
                    {"requested_at", detail::JsonTime(c.RequestedAt)}};
  }
}

// Goes through the ordered form so that both overloads share one field list; the assignment to a
// plain json then sorts the keys.
void to_json(nlohmann::json& j, const Certificate& c) {
  nlohmann::ordered_json o;
  to_json(o, c);
  j = o;
}

// The scan hands the store to OpenText, which is why this uses QueryList rather than ReadList,
// whose scan must not use the store.
Result<std::vector<Certificate>> ListCertificates(DB& db) {
  return detail::QueryList<Certificate>(db, Select("ORDER BY domain"), {},
                                        [&](const Row& r) { return ScanCert(db, r); });
}

Result<std::optional<Certificate>> GetCertificate(DB& db, int64_t id) {
  return detail::QueryOne<Certificate>(db, Select("WHERE id = ?"), {id},
                                       [&](const Row& r) { return ScanCert(db, r); });
}

Result<std::optional<Certificate>> GetCertificateByDomain(DB& db, std::string_view domain) {
  // Names are stored lower-cased; a row stored under another case before still matches, the
  // exact spelling first.
  return detail::QueryOne<Certificate>(
      db, Select("WHERE domain = ? COLLATE NOCASE ORDER BY domain = ? DESC, id LIMIT 1"),
      {domain, domain}, [&](const Row& r) { return ScanCert(db, r); });
}

// The domain in c is changed before anything can fail, so it is lower-case even after an error.
// Sealing comes before the first write: if it fails, no row has been touched.
Status UpsertCertificate(DB& db, Certificate& c) {
  c.Domain = textfmt::AsciiLower(c.Domain);
  auto sealed = detail::SealText(db, c.DNSCredentials);
  if (!sealed) return std::unexpected(sealed.error());
  // A row stored under another case before (names were kept as typed) becomes this name's row
  // instead of standing beside it as a second one.
  if (auto st =
          db.Exec("UPDATE certificates SET domain = ? WHERE id = (SELECT id FROM certificates "
                  "WHERE domain = ? COLLATE NOCASE AND domain <> ? ORDER BY id LIMIT 1) "
                  "AND NOT EXISTS (SELECT 1 FROM certificates WHERE domain = ?)",
                  {c.Domain, c.Domain, c.Domain, c.Domain});
      !st)
    return std::unexpected(st.error());
  // A conflict on the domain keeps the id, created_at and the four request columns, since the SET
  // list leaves them out. Example: row 7 holds "Shop.example" and c.Domain is "shop.example". The
  // update above renames row 7, this insert then conflicts with it, and RETURNING yields id 7
  // instead of a new row.
  auto row = db.QueryRow(
      "INSERT INTO certificates (domain, type, status, path, expires_at, last_renewed_at, "
      "error_message, validation_method, dns_provider, dns_credentials) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(domain) DO UPDATE SET type=excluded.type, status=excluded.status, "
      "path=excluded.path, expires_at=excluded.expires_at, "
      "last_renewed_at=excluded.last_renewed_at, error_message=excluded.error_message, "
      "validation_method=excluded.validation_method, dns_provider=excluded.dns_provider, "
      "dns_credentials=excluded.dns_credentials, updated_at=CURRENT_TIMESTAMP "
      "RETURNING id, created_at, updated_at",
      {c.Domain, c.Type, c.Status, c.Path, c.ExpiresAt, c.LastRenewedAt, c.ErrorMessage,
       c.ValidationMethod, c.DNSProvider, *sealed});
  if (!row) return std::unexpected(row.error());
  if (!*row) return Err("certificate upsert returned no row");
  c.ID = (*row)->Int(0);
  c.CreatedAt = detail::TimeAt(**row, 1);
  c.UpdatedAt = detail::TimeAt(**row, 2);
  return {};
}

Status UpdateCertificateExpiry(DB& db, int64_t id, clock::TimePoint expires_at) {
  return detail::OneRow(
      db.Exec("UPDATE certificates SET expires_at = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
              {expires_at, id}),
      fmt::format("Zertifikat {} nicht gefunden", id));
}

// Both times are written as passed, so a caller that wants to keep the stored expiry or renewal
// time must hand it in again.
Status UpdateCertificateStatus(DB& db, int64_t id, std::string_view status,
                               std::string_view error_message,
                               std::optional<clock::TimePoint> expires_at,
                               std::optional<clock::TimePoint> last_renewed_at) {
  return detail::OneRow(
      db.Exec("UPDATE certificates SET status = ?, error_message = ?, expires_at = ?, "
              "last_renewed_at = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
              {status, error_message, expires_at, last_renewed_at, id}),
      fmt::format("Zertifikat {} nicht gefunden", id));
}

Status DeleteCertificate(DB& db, int64_t id) {
  return detail::OneRow(db.Exec("DELETE FROM certificates WHERE id = ?", {id}),
                        fmt::format("Zertifikat {} nicht gefunden", id));
}

// Any earlier request is overwritten, including its error text. updated_at stays as it is, because
// the certificate itself has not changed.
Status StartCertificateRequest(DB& db, int64_t id, std::string_view method) {
  return detail::OneRow(
      db.Exec("UPDATE certificates SET request_status = 'pending', request_error = '', "
              "request_method = ?, requested_at = CURRENT_TIMESTAMP WHERE id = ?",
              {method, id}),
      fmt::format("Zertifikat {} nicht gefunden", id));
}

// Changing no row is a success here: the request may have been cleared or the certificate deleted
// while it ran. The method and start time stay, so the failed request can still be shown with
// them.
Status FailCertificateRequest(DB& db, int64_t id, std::string_view error_message) {
  auto st = db.Exec(
      "UPDATE certificates SET request_status = 'failed', request_error = ? "
      "WHERE id = ? AND request_status = 'pending'",
      {error_message, id});
  if (!st) return std::unexpected(st.error());
  return {};
}

// Works in any request state and also succeeds for an unknown id. The empty status is what makes
// to_json drop the "request" object.
Status ClearCertificateRequest(DB& db, int64_t id) {
  auto st = db.Exec(
      "UPDATE certificates SET request_status = '', request_error = '', request_method = '', "
      "requested_at = NULL WHERE id = ?",
      {id});
  if (!st) return std::unexpected(st.error());
  return {};
}

}  // namespace dodive::store
