// Persons and host assignments: the owners of devices, the hosts granted to them and each
// device's own host list, which the person's grants steer as a difference.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "clock/clock.h"
#include "store/db.h"

namespace dodive::store {

struct Person {
  int64_t ID = 0;
  std::string DisplayName;
  std::string Mail;
  std::string Source;  // "manual", "ldap" or "import"
  std::string ExtID;
  std::string UPN;
  std::string EASUser;
  std::string EASDomain;
  std::string DirStatus;  // "active", "disabled" or "gone"
  std::optional<clock::TimePoint> DirChangedAt;
  std::optional<clock::TimePoint> LastSyncedAt;
  bool Rollout = false;
  clock::TimePoint CreatedAt{};
  clock::TimePoint UpdatedAt{};
  std::vector<int64_t> HostIDs;  // grants, ascending; filled by list and get
  int DeviceCount = 0;           // filled by list and get

  bool FromDirectory() const { return Source == "ldap"; }
};

void to_json(nlohmann::json& j, const Person& p);

// Error kind and text of a refused rename of a directory person.
inline constexpr const char* kErrDirectoryPersonName = "directory_person_name";
inline constexpr const char* kDirectoryPersonNameText =
    "diese Person kommt aus dem Verzeichnis — ihr Name wird dort gepflegt und beim nächsten "
    "Abgleich ohnehin "
    "überschrieben";

Status CreatePerson(DB& db, Person& p);
Status UpdatePerson(DB& db, const Person& p);
Status DeletePerson(DB& db, int64_t id);
Result<std::vector<Person>> ListPersons(DB& db);
// The persons of ListPersons one at a time, in the same order and with the same fields, for
// lists too long to hold whole; fn returns false to stop. The read stays open during the calls:
// fn must not use the store.
Status ForEachPerson(DB& db, const std::function<bool(const Person&)>& fn);
Result<std::optional<Person>> GetPerson(DB& db, int64_t id);
Result<std::optional<Person>> FindPersonByExtID(DB& db, std::string_view source,
                                                std::string_view ext_id);
Result<std::optional<Person>> FindPersonByMail(DB& db, std::string_view mail,
                                               const std::vector<std::string>& sources);
Status AdoptPerson(DB& db, const Person& p, std::string_view display_name, std::string_view mail,
                   std::string_view upn, std::string_view eas_user);
Status TouchPersonSync(DB& db, int64_t id);
Status SetPersonDirStatus(DB& db, int64_t id, std::string_view status);

Status SetPersonHosts(DB& db, int64_t person_id, const std::vector<int64_t>& host_ids);
Status SetHostPersons(DB& db, int64_t host_id, const std::vector<int64_t>& person_ids);
Status SetDeviceHosts(DB& db, int64_t device_id, const std::vector<int64_t>& host_ids);
Status SeedDeviceHostsFromPerson(DB& db, int64_t device_id, int64_t person_id);
Status SetDevicePerson(DB& db, int64_t device_id, int64_t person_id);
Result<int64_t> SetPersonDevicesPaused(DB& db, int64_t person_id, bool pause);
// The hosts each person reaches through a grant or one of its devices, as (person, host)
// pairs in ascending order (a pair per person and host: no map node per person).
Result<std::vector<std::pair<int64_t, int64_t>>> EffectivePersonHostIDs(DB& db);
Result<std::vector<int64_t>> ListPersonHostIDs(DB& db, int64_t person_id);
Result<std::vector<int64_t>> ListHostPersonIDs(DB& db, int64_t host_id);
Result<std::vector<int64_t>> ListDeviceHostIDs(DB& db, int64_t device_id);
Result<std::vector<int64_t>> ListAutoAssignHostIDs(DB& db);

namespace internal {
// Person rows read by the person queries, with grants and device counts filled (used by the
// rollout backlog as well).
Result<std::vector<Person>> QueryPersons(DB& db, std::string_view where_order, const Args& args);
}  // namespace internal

}  // namespace dodive::store
