// Helpers shared by the device, package and mail-profile handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/web.h"
#include "deviceca/ca.h"
#include "store/device_certs.h"
#include "store/enrollments.h"

namespace dodive::api {
class Server;
}

namespace dodive::api::devices {

// The {id} path value; anything but a decimal integer answers 400 "Ungültige ID".
std::optional<int64_t> pathID(const Request& r, Response& w);
// The JSON object of the body within `limit` bytes; otherwise answers 400 "Ungültige Anfrage".
std::optional<nlohmann::json> decodeObject(Request& r, Response& w, size_t limit);
// A JSON answer in the key order it was built in (HTML-sensitive characters escaped).
void writeOrdered(Response& w, const nlohmann::ordered_json& v);
// The text writeOrdered writes, without its line feed, appended to `out`.
void appendOrdered(std::string& out, const nlohmann::ordered_json& v);

// The request's own scheme and host: the first X-Forwarded-Proto value, else the connection's.
std::string publicBaseURL(const Request& r);

// The view that issue, re-issue and re-show answer: link, QR code and the password in clear.
Result<nlohmann::ordered_json> enrollmentView(store::DB& db, const store::DeviceCert& d,
                                              const store::DeviceEnrollment& e,
                                              std::string_view base);

// The CA for the "unlimited" test; nothing when it cannot be read.
std::optional<deviceca::CA> loadCA();

// "Geräte-CA"-style answers of a failed apply: the change stays stored.
void answerSyncFailure(Response& w, std::string_view what, const Error& e);

// Answers 500 with the error text (store failures), 507 for a full disk, 404 for a device or
// record that is gone.
inline void storeError(Response& w, const Error& e) {
  w.Error(e.Is(kErrDiskFull) ? 507 : e.Is(store::kErrNotFound) ? 404 : 500, e.message);
}

void registerPackageRoutes(Server& s, Router& signedIn);
void registerMailProfileRoutes(Server& s, Router& signedIn);
void registerUnusedRoutes(Server& s, Router& signedIn);

}  // namespace dodive::api::devices
