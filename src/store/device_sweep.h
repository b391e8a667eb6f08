// Devices that were issued but never set up: listed by age, revoked in bulk by the hourly
// sweep, or removed on an administrator's confirmed request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"

namespace dodive::store {

struct UnusedDevice {
  int64_t ID = 0;
  std::string Label;
  std::string Platform;
  int64_t PersonID = 0;
  std::string Person;
  clock::TimePoint CreatedAt{};
  int AgeDays = 0;
};

void to_json(nlohmann::json& j, const UnusedDevice& u);

Result<std::vector<UnusedDevice>> ListUnusedDevices(DB& db, clock::Duration age);

// Number of devices fully handled; on an error, the number handled before it.
struct SweepResult {
  int64_t Handled = 0;
  std::optional<Error> Failure;
};

// Revokes every listed device and deletes its enrollment packages.
SweepResult RotUnusedDevices(DB& db, clock::Duration age);
// Revokes and deletes the listed devices, but only when the list still holds exactly the
// devices the administrator was shown (`expected_ids`, in any order); otherwise the failure
// names the devices that came into the list and those that left it.
SweepResult PruneUnusedDevices(DB& db, clock::Duration age,
                               const std::vector<int64_t>& expected_ids);

}  // namespace dodive::store
