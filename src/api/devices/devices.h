// The administrators' side of device certificates: the JSON endpoints behind the person pages
// that list, issue, edit, assign, pause, resume, revoke and delete devices, show and re-issue
// their delivery packages, download them by hand, keep the persons' mail profiles and set the
// two device switches (outside enrollment, CA names for browsers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "api/web.h"
#include "base/error.h"
#include "store/db.h"
#include "store/device_certs.h"

namespace dodive::api {

void registerDeviceRoutes(Server& s, const RouteGroups& g);

// The rotting age in days (`device_rot_days`): 30 when absent or unreadable, 0 = off.
int rotDays(store::DB& db);
// One sweep: revokes every never-used device older than the rotting age, with one activity
// row and one apply.
void SweepUnusedDevices(Server& s);
// The supervised task "api-housekeeping": one sweep every hour (the first an hour after
// start) until the web object's stop signal.
void StartHousekeeping(Server& s);

// Every device as the lists show it, newest first; the mail-account fields only when
// `may_edit` (used by the persons pages too).
Result<nlohmann::ordered_json> deviceViews(store::DB& db, bool may_edit);
// The same views of the given devices only.
Result<nlohmann::ordered_json> deviceViews(store::DB& db,
                                           const std::vector<store::DeviceCert>& list,
                                           bool may_edit);
// The proxy hosts with device-certificate access, by name.
Result<nlohmann::ordered_json> deviceHostOptions(store::DB& db);

// The person's mail profiles as the lists show them; the account fields only when `full`.
Result<nlohmann::ordered_json> mailProfileViews(store::DB& db, int64_t person_id, bool full);

// Signed in and not a viewer: may see and change the mail-account fields of devices.
bool canEditDevices(const Request& r);

// Error kind of a refusal meant for the user (answered 400 with its text); any other error
// is a store error (500).
inline constexpr const char* kBadRequest = "bad_request";
// Copies mail profile `profile_id` of person `person_id` into the device's mail-account
// fields (in memory). Refusals carry the kind "bad_request".
Status applyMailProfile(store::DB& db, store::DeviceCert& d, int64_t profile_id, int64_t person_id);

}  // namespace dodive::api
