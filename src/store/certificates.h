// TLS certificates the system manages for the published sites and its own administration
// host. The DNS provider credentials are sealed at rest and opened on every read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"

namespace dodive::store {

struct Certificate {
  int64_t ID = 0;
  std::string Domain;  // primary name; the key of the upsert
  std::string Type;    // "self-signed", "letsencrypt" or "custom"
  std::string Status;  // "active", "pending" or "failed"
  std::string Path;    // file of the certificate bundle
  std::optional<clock::TimePoint> ExpiresAt;
  std::optional<clock::TimePoint> LastRenewedAt;
  std::string ErrorMessage;
  std::string ValidationMethod;  // "http" or "dns"
  std::string DNSProvider;
  std::string DNSCredentials;  // the opened JSON object; sealed in the database, never serialised
  clock::TimePoint CreatedAt{};
  clock::TimePoint UpdatedAt{};
  std::vector<std::string> SANs;  // filled by the certificate pages from the bundle; not stored
  // A Let's Encrypt request for this name while the row's own certificate stays in use:
  // "pending" while it runs, "failed" after it failed, "" when there is none.
  std::string RequestStatus;
  std::string RequestError;
  std::string RequestMethod;  // "http" or "dns", as the request form sent it
  std::optional<clock::TimePoint> RequestedAt;
};

// The JSON form never carries DNSCredentials. Its keys keep the record's order in the ordered
// form; the other is the same object for callers that build sorted JSON.
void to_json(nlohmann::ordered_json& j, const Certificate& c);
void to_json(nlohmann::json& j, const Certificate& c);

// Every certificate ordered by domain (byte order); credentials opened.
Result<std::vector<Certificate>> ListCertificates(DB& db);
Result<std::optional<Certificate>> GetCertificate(DB& db, int64_t id);
// The domain compared without regard to ASCII case (a row stored before names were lower-cased
// still matches); the exact spelling wins where both exist.
Result<std::optional<Certificate>> GetCertificateByDomain(DB& db, std::string_view domain);
// Inserts, or updates the row of the same domain; fills ID, CreatedAt and UpdatedAt. The domain
// is stored lower-cased (c.Domain too); a row of the same name in another case is taken over.
// The credentials are sealed in the database and stay plain in c.
Status UpsertCertificate(DB& db, Certificate& c);
Status UpdateCertificateExpiry(DB& db, int64_t id, clock::TimePoint expires_at);
// An absent expiry or renewal time writes NULL.
Status UpdateCertificateStatus(DB& db, int64_t id, std::string_view status,
                               std::string_view error_message,
                               std::optional<clock::TimePoint> expires_at,
                               std::optional<clock::TimePoint> last_renewed_at);
Status DeleteCertificate(DB& db, int64_t id);

// The request beside a working certificate: started ("pending", stamped now), or ended as
// "failed" with its error text (only while it is still pending: a request the administrator
// dismissed meanwhile stays gone). The rest of the row is left as it is.
Status StartCertificateRequest(DB& db, int64_t id, std::string_view method);
Status FailCertificateRequest(DB& db, int64_t id, std::string_view error_message);
// Forgets the request; the row and its certificate stay.
Status ClearCertificateRequest(DB& db, int64_t id);

}  // namespace dodive::store
