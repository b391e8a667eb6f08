// The persons topic: the directory connection (setup token, script, callback, manual setup,
// pin, status, lookups and sync) and the persons settings page.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/server.h"
#include "api/web.h"
#include "base/error.h"
#include "http/compress.h"

namespace dodive::directory {
struct SyncResult;
}
namespace dodive::store {
struct Person;
struct DeviceCert;
struct DeviceUsage;
struct RolloutItem;
class DB;
}  // namespace dodive::store

namespace dodive::api {

void registerPersonRoutes(Server& s, const RouteGroups& g);

// The JSON view of a sync run (both sync endpoints).
nlohmann::ordered_json syncView(const directory::SyncResult& r);

// The request's own scheme and host for links an administrator hands out: the host must be
// a plain host[:port]; X-Forwarded-Proto counts only from a trusted proxy. Empty when the
// Host header is not acceptable.
std::string checkedBaseURL(const Server& s, const Request& r);
// SHA-256 of the certificate a script meets at this request's address: the HAProxy bundle of
// the administration host name when the page was opened under it, else the first
// certificate of the listener's --tls-cert file. Empty when none can be read.
std::string ownTLSFingerprint(const Server& s, const Request& r);

// The person status of the persons pages and the usage monitor, with the number of unusable
// devices and of all devices.
struct PersonStatus {
  std::string status;
  int unusable = 0;
  int total = 0;
};
PersonStatus personStatus(const store::Person& p, const std::vector<store::DeviceCert>& devices);
// The states of one person's devices, counted one device at a time: the status needs no more
// of the device records.
struct DeviceTally {
  int total = 0, live = 0, paused = 0, unusable = 0;
  int worst = 0;  // 0 ok, 1 expiring, 2 revoked or paused, 3 expired
  bool expiring = false;
  void Add(const store::DeviceCert& d);
};
PersonStatus personStatus(const store::Person& p, const DeviceTally& devices);
// Every person as the lists show it (mail-account fields only when `may_edit`).
Result<nlohmann::ordered_json> personViews(store::DB& db, bool may_edit);
// The same views handed to `fn` one at a time, in list order, as the persons are read: `fn`
// must not use the store. An error of the reads before the first person comes back before
// anything is handed on; a read that fails later (a disk error) ends the list early.
Status forEachPersonView(store::DB& db, bool may_edit,
                         const std::function<void(const nlohmann::ordered_json&)>& fn);
// The device views of one person's devices.
Result<nlohmann::ordered_json> personDeviceViews(store::DB& db, int64_t person_id, bool may_edit);
// The usage rows of every device with its status, and the usage views of every person.
Result<std::vector<store::DeviceUsage>> deviceUsage(Server& s);
Result<nlohmann::ordered_json> personUsage(Server& s);
// The same views handed to `fn` one at a time, in list order, as the persons are read: `fn`
// must not use the store. An error of the reads before the first person comes back before
// anything is handed on; a read that fails later (a disk error) ends the list early.
Status forEachPersonUsage(Server& s, const std::function<void(const nlohmann::ordered_json&)>& fn);

// A JSON array written one element at a time into the (compressed) body, in the bytes
// writeOrdered gives for the whole answer. The body is opened with the first element (or at
// Close), so a failure before that can still answer with an error status. `open` is the text
// up to and with the array's "[", Close's text begins with its "]".
class JSONArrayStream {
 public:
  JSONArrayStream(const Request& r, Response& w, std::string open)
      : r_(r), w_(w), open_(std::move(open)) {}
  void Add(const nlohmann::ordered_json& v);
  // Drops what was written so far (a read failed midway), so the answer can still become an
  // error instead of half a list.
  void Discard() {
    if (body_) body_->Discard();
    body_.reset();
  }
  void Close(std::string_view close);

 private:
  void start();

  const Request& r_;
  Response& w_;
  std::string open_;
  std::optional<EncodedBody> body_;
  std::string chunk_;
};

// The rollout defaults as the worker reads them.
std::vector<std::string> rolloutFamilySet(store::DB& db);
std::vector<std::string> rolloutPlatformSet(store::DB& db);
std::optional<std::vector<int64_t>> rolloutHostIDs(store::DB& db);
int rolloutValidityDays(store::DB& db);

// One served person: whether a certificate was stored (also by a run that failed later), and
// the failure text.
struct RolloutRun {
  bool changed = false;
  std::string err;
  // The mail may have reached the person (sent whole, never confirmed): the certificates
  // stay and the item is not tried again.
  bool final = false;
};
RolloutRun rolloutOne(Server& s, const store::Person& p, const store::RolloutItem& item);
// At most one queue item.
struct RolloutStep {
  bool processed = false;
  bool changed = false;
  std::string err;
};
RolloutStep rolloutStep(Server& s);
// The worker's batched HAProxy apply: the dirty flag and the time of the last successful
// apply, owned by the worker task alone.
class RolloutApplier {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RolloutApplier(std::function<Status()> apply) : apply_(std::move(apply)) {}
  // After one tick's step: certificates changed set the flag; then an unforced apply after a
  // processed item or a failed step, a forced one when the queue was idle.
  void AfterStep(const RolloutStep& step, Clock::time_point now);
  // Nothing when clean; unforced, nothing within 60 s of the last successful apply (the first
  // is never held back). A failure keeps the flag for a later tick.
  void Apply(bool forced, Clock::time_point now);
  bool Dirty() const { return dirty_; }

 private:
  std::function<Status()> apply_;
  bool dirty_ = false;
  std::optional<Clock::time_point> last_;
};
// The worker's ticker: `now` reads its clock, `waitUntil` sleeps until a time on it and
// reports whether the worker was stopped meanwhile.
struct RolloutTicker {
  std::function<RolloutApplier::Clock::time_point()> now;
  std::function<bool(RolloutApplier::Clock::time_point)> waitUntil;
};
// One step per 5-second tick (a tick's step runs on the tick, whatever the steps before
// cost), then the batched apply; once stopped, a forced apply.
void runRolloutLoop(const RolloutTicker& t, const std::function<RolloutStep()>& step,
                    RolloutApplier& applier);
// The task body over the steady clock and the web object's stop signal: HAProxy applied at
// most once a minute while the queue is busy and once when it runs dry or the web object stops.
void rolloutLoop(Server& s);
// Starts the supervised task "rollout-worker"; it ends with the web object's stop signal.
void StartRolloutWorker(Server& s);

void registerPersonAPIRoutes(Server& s, const RouteGroups& g);
void registerRolloutRoutes(Server& s, const RouteGroups& g);
void registerPersonPageRoutes(Server& s, const RouteGroups& g);
void registerUsageRoutes(Server& s, const RouteGroups& g);

}  // namespace dodive::api
