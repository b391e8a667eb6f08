// Debug mode (the switch that lets "[DEBUG] " lines into the log, kept across restarts) and the
// diagnostics download with build, services, HAProxy check and state, configuration and log.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "api/apply.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/proxies/configdiff.h"
#include "api/render.h"
#include "api/system/system.h"
#include "haproxy/socket.h"
#include "log/log.h"
#include "monitor/collector.h"
#include "paths/paths.h"
#include "store/settings.h"
#include "store/users.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using nlohmann::json;

std::string localStamp(std::time_t t, const char* fmt) {
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[64];
  strftime(buf, sizeof buf, fmt, &lt);
  return buf;
}

// The configuration with the values of "stats auth" and of userlist passwords masked.
std::string maskConfig(std::string_view cfg) {
  std::string out;
  out.reserve(cfg.size());
  size_t b = 0;
  while (b < cfg.size()) {
    size_t e = cfg.find('\n', b);
    bool nl = e != std::string_view::npos;
    if (!nl) e = cfg.size();
    out += maskSecretLine(cfg.substr(b, e - b));
    if (nl) out += '\n';
    b = e + 1;
  }
  return out;
}

}  // namespace

void LoadDebugSwitch(Server& s) {
  bool on = s.db && store::GetDebugEnabled(*s.db);
  s.debugOn = on;
  log::SetDebug(on);
}

std::string runCmdShort(std::chrono::milliseconds limit, const std::vector<std::string>& argv) {
  auto r = runCmd(argv, limit);
  if (r.err) {
    if (!r.output.empty()) return r.output + "  (exit: " + *r.err + ")";
    return "(fehler: " + *r.err + ")";
  }
  return r.output.empty() ? "(keine Ausgabe)" : r.output;
}

void handleDebugPage(Server& s, Request& r, Response& w) {
  json data = {{"NavPage", "debug"},
               {"Title", "Debug – " + s.appName},
               {"InfoTitle", "Debug / Diagnose"},
               {"Debug", s.debugOn.load()},
               {"Success", r.Query().Get("success")},
               {"SuccessOn", r.Query().Get("success") == "debug_an"},
               {"SuccessOff", r.Query().Get("success") == "debug_aus"},
               {"Error", r.Query().Get("error")}};
  if (auto me = userFromCtx(r)) data["User"] = UserData(*me);
  render(s, r, w, "debug.html", std::move(data));
}

void handleDebugToggle(Server& s, Request& r, Response& w) {
  r.Form();
  if (!r.FormError().empty())
    return w.Redirect(303, "/settings/debug?error=" + errMsgEscape(r.FormError()));
  std::string v = r.FormValue("debug_enabled");
  bool on = v == "on" || v == "1";
  if (auto st = store::SetDebugEnabled(*s.db, on); !st)
    return w.Redirect(303, "/settings/debug?error=" + errMsgEscape(st.error().message));
  s.debugOn = on;
  log::SetDebug(on);
  auto me = userFromCtx(r);
  std::string who = me ? me->Username : "?";
  if (on)
    log::Printf("debug mode ENABLED via UI by {}", who);
  else
    log::Printf("debug mode disabled via UI by {}", who);
  w.Redirect(303, std::string("/settings/debug?success=") + (on ? "debug_an" : "debug_aus"));
}

std::string buildDiagnostics(Server& s) {
  std::time_t now = std::time(nullptr);
  std::string o = "DODI-VE Diagnose-Paket\n";
  o += "erstellt:   " + localStamp(now, "%Y-%m-%d %H:%M:%S %Z") + "\n";
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  o += std::string("host:       ") + host + "\n";
  o += "version:    " + s.build.Version + " (" + s.build.Commit + ")\n";
  o += std::string("debug-mode: ") + (s.debugOn.load() ? "true" : "false") + "\n";
  unsigned cpus = std::thread::hardware_concurrency();
  long tasks = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++tasks;
  if (tasks < 1) tasks = 1;
  o += "runtime:    C++ (GCC " + std::string(__VERSION__) + "), Threads: " + std::to_string(tasks) +
       ", CPUs: " + std::to_string(cpus ? cpus : 1) + "\n";
  auto section = [&](std::string_view t) { o += "\n\n===== " + std::string(t) + " =====\n"; };

  section("Dienste (systemctl is-active)");
  for (const char* u : {"dodi-ve", "haproxy", "crowdsec", "fail2ban", "nftables", "chrony"}) {
    char line[512];
    std::string res = runCmdShort(std::chrono::seconds(2), {"systemctl", "is-active", u});
    snprintf(line, sizeof line, "  %-10s %s\n", u, res.c_str());
    o += line;
  }

  std::string cfgPath = s.haproxy ? s.haproxy->ConfigPath() : paths::Get().haproxy_cfg;
  section("HAProxy Config-Check (haproxy -c)");
  o += "config: " + cfgPath + "\n" +
       runCmdShort(std::chrono::seconds(8), {"haproxy", "-c", "-f", cfgPath}) + "\n";
  std::string cfg;
  std::string cfgErr;
  {
    if (FILE* f = std::fopen(cfgPath.c_str(), "rb")) {
      char buf[65536];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) cfg.append(buf, n);
      std::fclose(f);
    } else {
      cfgErr = "open " + cfgPath + ": " + std::strerror(errno);
    }
  }
  if (cfgErr.empty()) {
    size_t count = 0;
    for (size_t p = 0; (p = cfg.find("\nbackend be_", p)) != std::string::npos; ++p) ++count;
    o += "backend-Blöcke in der Config: " + std::to_string(count) + "\n";
  }

  section("HAProxy show stat (Socket)");
  std::string sock = s.haproxy ? s.haproxy->SocketPath() : paths::Get().haproxy_socket;
  if (sock.empty()) sock = paths::Get().haproxy_socket;
  auto stat = haproxy::SendCommand(sock, "show stat");
  if (stat) {
    o += *stat;
  } else {
    o += "FEHLER beim Lesen des Sockets " + sock + ": " + stat.error().message + "\n";
    o += "(Kein Socket-Zugriff => keine Server-Zeilen => Hosts bleiben auf WAITING)\n";
  }

  section("Backend-Status (wie /api/backends/status)");
  std::vector<haproxy::BackendServerStatus> rows;
  if (auto snap = s.collector ? s.collector->Latest() : nullptr) {
    for (const auto& b : snap->Backends)
      for (const auto& row : b.Servers) rows.push_back(row);
  }
  if (rows.empty() && s.haproxy) {
    if (auto st = s.haproxy->GetBackendStatus()) rows = *st;
  }
  // The keys in the order of the backend status answer.
  nlohmann::ordered_json answer;
  answer["backends"] = nullptr;
  if (!rows.empty()) {
    answer["backends"] = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
      nlohmann::ordered_json row;
      row["proxy"] = r.Proxy;
      row["server"] = r.Server;
      row["status"] = r.Status;
      row["check_status"] = r.CheckStatus;
      row["cur_sessions"] = r.Cur;
      row["max_sessions"] = r.Max;
      row["bytes_in"] = r.BytesIn;
      row["bytes_out"] = r.BytesOut;
      row["last_check"] = r.LastChk;
      row["downtime"] = r.Downtime;
      row["address"] = r.Address;
      answer["backends"].push_back(std::move(row));
    }
  }
  answer["count"] = rows.size();
  o += answer.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  section("haproxy.cfg");
  if (cfgErr.empty())
    o += maskConfig(cfg);
  else
    o += "FEHLER: " + cfgErr + "\n";

  section("App-Log (letzte ~2 MiB)");
  if (auto ring = LogWriter())
    o += ring->Dump();
  else
    o += "(kein Log-Puffer aktiv)\n";
  return o;
}

void handleDebugDownload(Server& s, Request&, Response& w) {
  std::string file = buildDiagnostics(s);
  std::string name = "dodi-ve-diagnose-" + localStamp(std::time(nullptr), "%Y%m%d-%H%M%S") + ".txt";
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.headers.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.headers.Set("X-Content-Type-Options", "nosniff");
  w.headers.Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(file);
}

}  // namespace dodive::api
