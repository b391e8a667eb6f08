// Daily usage counters per device and target host, and the device event trail behind the
// person timeline. Both are fed by the device-seen tracker from HAProxy's log.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"
#include "store/device_certs.h"

namespace dodive::store {

struct DeviceEvent {
  int64_t DeviceCertID = 0;
  clock::TimePoint SeenAt{};
  std::string Host;
  std::string SrcIP;
};

struct DeviceUsage : DeviceCert {
  std::string Status;  // left empty by the store
  int64_t RequestsToday = 0;
  int64_t BytesToday = 0;
  int64_t RequestsWeek = 0;
  int64_t BytesWeek = 0;
  int64_t RequestsTotal = 0;
  int64_t BytesTotal = 0;
};

// JSON forms; the usage record carries the device's keys at the top level.
void to_json(nlohmann::json& j, const DeviceEvent& e);
void to_json(nlohmann::json& j, const DeviceUsage& u);

// The UTC calendar day of t as "YYYY-MM-DD".
std::string UsageDay(clock::TimePoint t);

Status AddDeviceCertUsage(DB& db, std::string_view serial, std::string_view day,
                          std::string_view host, int64_t requests, int64_t bytes);
Status RecordDeviceCertEvent(DB& db, std::string_view serial, std::string_view host,
                             std::string_view src_ip, clock::TimePoint at);
// One sighting of a device as the device-seen tracker writes it: RecordDeviceCertSeen and,
// when Requests is above zero, RecordDeviceCertEvent and AddDeviceCertUsage for the day of At.
// A serial no device carries costs one indexed read and writes nothing (the three statements
// would change no row).
struct Sighting {
  std::string_view Serial, SrcIP, Host;
  clock::TimePoint At{};
  int64_t Requests = 0, Bytes = 0;
};
struct SightingFailures {
  std::optional<Error> seen, event, usage;
};
// Writes the sightings in order in one transaction. A statement that fails leaves its error
// in failed[i] (the existence read's under `seen`; the sighting's other statements are then
// skipped) and the next one still runs. failed holds one entry per sighting. The returned
// status is that of the transaction itself: on an error none of the sightings is written.
Status RecordDeviceCertSightings(DB& db, std::span<const Sighting> sightings,
                                 std::span<SightingFailures> failed);
// The same for one sighting.
Status RecordDeviceCertSighting(DB& db, std::string_view serial, std::string_view src_ip,
                                std::string_view host, clock::TimePoint at, int64_t requests,
                                int64_t bytes, SightingFailures& failed);
Result<std::vector<DeviceEvent>> ListDeviceEventsForPerson(DB& db, int64_t person_id,
                                                           clock::TimePoint since, int limit);
Status PruneDeviceCertEvents(DB& db, clock::Duration age);
Result<std::vector<DeviceUsage>> ListDeviceUsage(DB& db, clock::TimePoint now);

}  // namespace dodive::store
