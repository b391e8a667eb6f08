// The live log stream /ws/logs and the health page ("Zustand") with its JSON.
#include <nlohmann/json.hpp>

#include "api/middleware.h"
#include "api/monitor/monitor.h"
#include "api/pages.h"
#include "api/server.h"
#include "health/engine.h"
#include "monitor/loghub.h"

namespace dodive::api {

void handleLogsWS(Server& s, Request& r, Response& w) {
  // The refusal has to come before the upgrade, while a plain HTTP answer is still possible.
  if (denyViewer(w, r)) return;
  monitor::LogHub* hub = s.logHub;
  Server* sp = &s;
  std::string token = sessionToken(r);
  w.Upgrade(r, [hub, sp, token](std::shared_ptr<WebSocket> ws) {
    ws->OnMessage([](std::string_view) {});
    sp->TrackStream(token, ws, true);
    // Without a log hub the connection stays open but carries no lines.
    if (!hub) return;
    monitor::LogClient c = streamClient(ws);
    // Registering may start the tailer (it only starts a task). A close that comes first wins.
    auto id = std::make_shared<std::atomic<uint64_t>>(0);
    // The id is 0 while nothing is registered, so the hub must not hand out 0 as a real id. The
    // state is shared because the close handler can outlive this callback.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto mu = std::make_shared<std::mutex>();
    ws->OnClose([hub, id, closed, mu] {
      std::lock_guard l(*mu);
      closed->store(true);
      // The exchange clears the id as it reads it, so the client is unregistered at most once, and
      // not at all when the close came before the registration.
      if (uint64_t v = id->exchange(0)) hub->Unregister(v);
    });
    // The lock spans the check, the registration and the storing of the id. A close arriving in
    // the middle waits and then finds the id to remove; without the lock it could read 0 and leave
    // the client in the hub. The mutex is not recursive, so Register must not run the close
    // handler on this thread.
    std::lock_guard l(*mu);
    if (!closed->load()) id->store(hub->Register(std::move(c)));
  });
}

void handleHealthPage(Server& s, Request& r, Response& w) {
  auto u = userFromCtx(r);
  auto rep = health::LatestOf(s.healthEngine);
  // Report is passed as JSON text and not as an object, dumped the same way as in
  // handleHealthJSON.
  render(s, r, w, "zustand.html",
         {{"NavPage", "monitoring-health"},
          {"Title", "Zustand – " + s.appName},
          {"InfoTitle", "Was diese Seite prüft"},
          {"User", u ? UserData(*u) : nlohmann::json(nullptr)},
          {"Report",
           health::ToJSON(*rep).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
}

void handleHealthJSON(Server& s, Request&, Response& w) {
  auto rep = health::LatestOf(s.healthEngine);
  w.headers.Set("Content-Type", "application/json");
  w.Write(health::ToJSON(*rep).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
          "\n");
}

}  // namespace dodive::api
