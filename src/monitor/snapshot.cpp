/*
 * Turns a metrics sample into compact JSON text. EncodeSnapshot fills an ordered JSON value
 * through to_json, which builds the nested objects with one small helper per part and runs both
 * lists through listJSON, then dumps the result. The helpers only read the sample and share no
 * state, so the work needs no lock here.
 */
#include "monitor/snapshot.h"

#include <nlohmann/json.hpp>

namespace dodive::monitor {

namespace {

using ojson = nlohmann::ordered_json;

ojson statsJSON(const haproxy::Stats& v) {
  // The braces become an object only because each element is a pair that starts with a string; one
  // element of another shape would turn the whole value into an array. The ordered type writes
  // keys as listed, so moving a line changes the output.
  return ojson{{"connections", v.Connections},
               {"bytes_in", v.BytesIn},
               {"bytes_out", v.BytesOut},
               {"requests_per_sec", v.RequestsPerSec},
               {"req_total", v.ReqTotal}};
}

ojson frontendJSON(const haproxy::FrontendStat& v) {
  return ojson{{"name", v.Name},
               {"display_name", v.DisplayName},
               {"mode", v.Mode},
               {"status", v.Status},
               {"connections", v.Connections},
               {"bytes_in", v.BytesIn},
               {"bytes_out", v.BytesOut},
               {"requests_per_sec", v.RequestsPerSec},
               {"sessions_total", v.SessionsTotal}};
}

ojson serverJSON(const haproxy::BackendServerStatus& v) {
  return ojson{{"proxy", v.Proxy},        {"server", v.Server},
               {"status", v.Status},      {"check_status", v.CheckStatus},
               {"cur_sessions", v.Cur},   {"max_sessions", v.Max},
               {"bytes_in", v.BytesIn},   {"bytes_out", v.BytesOut},
               {"last_check", v.LastChk}, {"downtime", v.Downtime},
               {"address", v.Address}};
}

// An empty list is null, as the stream's readers expect.
template <class T, class F>
ojson listJSON(const std::vector<T>& list, F each) {
  if (list.empty()) return nullptr;
  ojson a = ojson::array();
  for (const auto& v : list) a.push_back(each(v));
  return a;
}

ojson backendJSON(const haproxy::BackendAgg& v) {
  return ojson{{"name", v.Name},
               {"display_name", v.DisplayName},
               {"mode", v.Mode},
               {"status", v.Status},
               {"connections", v.Connections},
               {"bytes_in", v.BytesIn},
               {"bytes_out", v.BytesOut},
               {"servers", listJSON(v.Servers, serverJSON)}};
}

ojson infoJSON(const haproxy::HAProxyInfo& v) {
  return ojson{{"version", v.Version},      {"uptime", v.Uptime},
               {"uptime_sec", v.UptimeSec}, {"pid", v.Pid},
               {"nbthread", v.Nbthread},    {"maxconn", v.Maxconn},
               {"curr_conns", v.CurrConns}, {"idle_pct", v.IdlePct}};
}

}  // namespace

// Replaces whatever j held. The name and signature are the ones nlohmann looks up, so a Snapshot
// also converts to ordered_json implicitly.
void to_json(nlohmann::ordered_json& j, const Snapshot& s) {
  j = ojson{
      {"time", s.Time},
      {"time_iso", s.TimeISO},
      {"stats", statsJSON(s.Stats)},
      {"system", ojson{{"cpu", s.System.CPU}, {"ram", s.System.RAM}, {"disk", s.System.Disk}}},
      {"frontends", listJSON(s.Frontends, frontendJSON)},
      {"backends", listJSON(s.Backends, backendJSON)},
      {"info", infoJSON(s.Info)}};
}

std::string EncodeSnapshot(const Snapshot& s) {
  ojson j;
  to_json(j, s);
  // An indent of -1 gives a single line, and false leaves non-ASCII characters unescaped. The
  // default error handler would throw on invalid UTF-8.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace dodive::monitor
