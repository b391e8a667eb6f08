// Shared pieces of the device, enrollment, person and rollout records (store-internal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "store/detail/records.h"
#include "store/device_certs.h"
#include "store/sql.h"

namespace dodive::store::internal {

// Columns of a device row in the order DeviceCertFromRow reads them (by name), for
// "SELECT <kDeviceCertColumns> FROM device_certs d".
extern const char* const kDeviceCertColumns;
DeviceCert DeviceCertFromRow(const Row& r);

// Lower-case hex SHA-256 of a one-time token: tokens are stored only as this digest.
std::string TokenDigest(std::string_view raw_token);

// Ids above 0, each once at its first position.
std::vector<int64_t> CleanIDs(const std::vector<int64_t>& ids);

// "?, ?, ?" for n placeholders.
std::string Placeholders(size_t n);

// Plain UTC form of the current clock, the value CURRENT_TIMESTAMP would write.
std::string NowPlain();

// JSON time values: RFC 3339 in UTC; an absent optional time is null.
using detail::JsonTime;

}  // namespace dodive::store::internal
