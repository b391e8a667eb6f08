// The live device stream /ws/live: once a second, which devices send traffic right now, how
// fast, through which host, whose they are and what state their certificate is in.
#include <map>

#include <nlohmann/json.hpp>

#include "api/monitor/monitor.h"
#include "api/server.h"
#include "deviceca/status.h"
#include "monitor/device_trackers.h"
#include "monitor/error_trackers.h"
#include "safe/safe.h"
#include "store/device_certs.h"
#include "store/persons.h"

namespace dodive::api {

using namespace std::chrono_literals;

// Builds one frame by joining three sources: the current rates by certificate serial, the device
// certificates and the names of their owners. The devices follow the order of the certificate
// list.
std::string liveSnapshot(Server& s, clock::TimePoint t) {
  using ojson = nlohmann::ordered_json;
  ojson devices = ojson::array();
  double sumIn = 0, sumOut = 0;
  if (s.rateTracker && s.db) {
    auto rates = s.rateTracker->Rates(t);
    auto certs = store::ListDeviceCerts(*s.db);
    auto persons = store::ListPersons(*s.db);
    // If either read fails or no device has a rate, the frame still goes out with an empty list
    // and zero sums, so the page receives the same shape each time.
    if (certs && persons && !rates.empty()) {
      std::map<int64_t, std::string> names;
      for (const auto& p : *persons) names[p.ID] = p.DisplayName;
      for (const auto& d : *certs) {
        auto it = rates.find(d.Serial);
        // Certificates without a rate entry are left out. A rate whose serial matches no stored
        // certificate is not shown either.
        if (it == rates.end()) continue;
        const auto& r = it->second;
        // An owner id without a matching person gives an empty name and the device stays in the
        // list.
        auto n = names.find(d.PersonID);
        devices.push_back(ojson{{"id", d.ID},
                                {"label", d.Label},
                                {"platform", d.Platform},
                                {"person_id", d.PersonID},
                                {"person", n == names.end() ? std::string() : n->second},
                                {"host", r.Host},
                                {"in", r.In},
                                {"out", r.Out},
                                {"total_in", r.TotalIn},
                                {"total_out", r.TotalOut},
                                {"active", r.Active},
                                {"status", deviceca::DeviceStatus(d).first}});
        // Only listed devices are added, so the sums match the rows of the same frame.
        sumIn += r.In;
        sumOut += r.Out;
      }
    }
  }
  ojson frame{{"at", monitor::RFC3339Nano(t)},
              {"devices", std::move(devices)},
              {"sum_in", sumIn},
              {"sum_out", sumOut}};
  return frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void handleLiveWS(Server& s, Request& r, Response& w) {
  Server* sp = &s;
  std::string token = sessionToken(r);
  w.Upgrade(r, [sp, token](std::shared_ptr<WebSocket> ws) {
    ws->OnMessage([](std::string_view) {});
    sp->TrackStream(token, ws, false);
    // Links the close handler to the writer: firing it ends the writer's wait at once instead of
    // after the full second.
    auto done = std::make_shared<safe::StopSignal>();
    ws->OnClose([done] { done->Fire(); });
    // Frames are computed off the I/O thread: they read the store.
    auto started = sp->SpawnTask("live-ws-writer", [sp, ws, done] {
      auto stuckSince = std::chrono::steady_clock::time_point{};
      for (;;) {
        if (ws->Closed() || sp->stopCh.Fired()) break;
        // A new frame is computed only when the previous one has left the queue. A slow client
        // thus misses frames instead of piling them up in memory.
        if (ws->Pending() == 0) {
          stuckSince = {};
          if (!ws->Send(liveSnapshot(*sp, clock::Now()))) break;
        } else if (stuckSince == std::chrono::steady_clock::time_point{}) {
          stuckSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - stuckSince >= 10s) {
          ws->Abort();  // its writes have not moved within the write deadline
          break;
        }
        // This wait also sets the pace: the second starts after the frame was built, so the real
        // interval is one second plus the time the frame took.
        if (done->WaitFor(1s)) break;
      }
      // On server shutdown the socket is closed in the regular way; the other exits have found it
      // closed, failed or aborted already.
      if (sp->stopCh.Fired()) ws->Close();
    });
    // If the task could not be started nobody would write to this socket, so it is closed instead
    // of being left open and silent.
    if (!started) ws->Close();
  });
}

}  // namespace dodive::api
