// The layout's status menu: pending Debian package updates and the states of the units the
// appliance depends on, each kept in a short cache on the web object.
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include "api/pages.h"
#include "api/system/system.h"
#include "exec/exec.h"
#include "paths/paths.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::vector<std::string> kWatchedUnits = {"haproxy", "dodi-ve", "crowdsec", "fail2ban",
                                                "nftables"};

bool watchedPackage(std::string_view name) {
  static const std::set<std::string, std::less<>> w = {"haproxy",  "crowdsec",       "openssl",
                                                       "libssl3",  "libssl3t64",     "nftables",
                                                       "fail2ban", "ca-certificates"};
  return w.contains(name);
}

json pkgJSON(const PkgUpdate& u) {
  return {{"name", u.name}, {"from", u.from}, {"to", u.to}, {"security", u.security}};
}

std::optional<fs::file_time_type> aptIndexTime() {
  std::error_code ec;
  const auto& p = paths::Get();
  auto t = fs::last_write_time(p.apt_update_stamp, ec);
  if (!ec) return t;
  std::optional<fs::file_time_type> newest;
  for (auto it = fs::directory_iterator(p.apt_lists_dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().find("Packages") == std::string::npos) continue;
    std::error_code e2;
    auto m = fs::last_write_time(it->path(), e2);
    if (!e2 && (!newest || m > *newest)) newest = m;
  }
  return newest;
}

json serviceStatesJSON(const std::vector<ServiceState>& states) {
  json list = json::array();
  for (const auto& s : states)
    list.push_back({{"name", s.name}, {"state", s.state}, {"detail", s.detail}});
  return list;
}

}  // namespace

struct StatusCaches {
  std::mutex updMu;
  std::chrono::steady_clock::time_point updAt{};
  std::optional<json> upd;
  std::mutex svcMu;
  std::chrono::steady_clock::time_point svcAt{};
  std::optional<json> svc;
};

std::shared_ptr<StatusCaches> NewStatusCaches() {
  return std::make_shared<StatusCaches>();
}

std::vector<PkgUpdate> parseAptSimulation(std::string_view out) {
  static const std::regex re(R"(^Inst (\S+) \[([^\]]*)\] \(([^\s]+) ([^)]*)\))");
  std::vector<PkgUpdate> list;
  size_t b = 0;
  while (b <= out.size()) {
    size_t e = out.find('\n', b);
    if (e == std::string_view::npos) e = out.size();
    std::string line(textfmt::TrimSpace(out.substr(b, e - b)));
    b = e + 1;
    std::smatch m;
    if (!std::regex_search(line, m, re)) continue;
    std::string origin = textfmt::AsciiLower(m[4].str());
    list.push_back({m[1], m[2], m[3], origin.find("-security") != std::string::npos});
  }
  return list;
}

std::pair<int, bool> aptIndexAgeFrom(std::optional<clock::TimePoint> t, clock::TimePoint now) {
  if (!t) return {-1, true};
  int hours = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(now - *t).count());
  return {hours, hours > 47};
}

json readSystemUpdates() {
  std::optional<clock::TimePoint> stamp;
  if (auto t = aptIndexTime())
    stamp = std::chrono::time_point_cast<clock::Duration>(std::chrono::file_clock::to_sys(*t));
  auto [age, stale] = aptIndexAgeFrom(stamp, clock::Now());
  json out = {{"total", 0},         {"security_count", 0},    {"security", nullptr},
              {"watched", nullptr}, {"index_age_hours", age}, {"index_stale", stale}};
  auto r = exec::Run({"apt-get", "-s", "dist-upgrade"},
                     {.env = {{"LC_ALL", "C"}, {"DEBIAN_FRONTEND", "noninteractive"}},
                      .timeout = std::chrono::seconds(25)});
  std::string text = r ? r->out : "";
  if ((!r || !r->Ok()) && text.empty()) {
    std::string err = !r ? r.error().message : "exit status " + std::to_string(r->exit_code);
    out["error"] = "apt nicht abfragbar: " + err;
    return out;
  }
  int total = 0, sec = 0;
  for (const auto& u : parseAptSimulation(text)) {
    ++total;
    if (u.security) {
      ++sec;
      if (out["security"].is_null()) out["security"] = json::array();
      out["security"].push_back(pkgJSON(u));
    }
    if (watchedPackage(u.name)) {
      if (out["watched"].is_null()) out["watched"] = json::array();
      out["watched"].push_back(pkgJSON(u));
    }
  }
  out["total"] = total;
  out["security_count"] = sec;
  return out;
}

std::vector<ServiceState> classifyUnits(std::string_view output,
                                        const std::vector<std::string>& units) {
  std::vector<std::vector<std::pair<std::string, std::string>>> blocks;
  std::string trimmed(textfmt::TrimSpace(output));
  std::vector<std::pair<std::string, std::string>> cur;
  bool any = false;
  size_t b = 0;
  while (b <= trimmed.size()) {
    size_t e = trimmed.find('\n', b);
    if (e == std::string::npos) e = trimmed.size();
    std::string line(textfmt::TrimSpace(std::string_view(trimmed).substr(b, e - b)));
    b = e + 1;
    if (line.empty()) {
      if (any) blocks.push_back(std::move(cur));
      cur.clear();
      any = false;
      continue;
    }
    any = true;
    if (auto q = line.find('='); q != std::string::npos)
      cur.emplace_back(line.substr(0, q), line.substr(q + 1));
  }
  if (any) blocks.push_back(std::move(cur));
  std::vector<ServiceState> out;
  for (size_t i = 0; i < units.size(); ++i) {
    ServiceState st{units[i], "missing", "nicht installiert"};
    if (i < blocks.size()) {
      std::string load, active, sub, file;
      for (const auto& [k, v] : blocks[i]) {
        if (k == "LoadState")
          load = v;
        else if (k == "ActiveState")
          active = v;
        else if (k == "SubState")
          sub = v;
        else if (k == "UnitFileState")
          file = v;
      }
      if (load != "not-found" && load != "masked") {
        st.detail = active + " (" + sub + ")";
        if (active == "failed") {
          st.state = "failed";
        } else if (active == "active") {
          st.state = "running";
        } else if (file == "disabled") {
          st.state = "disabled";
          st.detail += ", deaktiviert";
        } else {
          st.state = "stopped";
        }
      }
    }
    out.push_back(st);
  }
  return out;
}

json readServiceStates() {
  std::vector<ServiceState> states;
  // Without systemd as the init system no unit can be asked (systemctl only fails there): each
  // unit's state is unknown, not missing, however its program runs.
  std::error_code ec;
  if (!fs::is_directory(paths::Get().systemd_run_dir, ec)) {
    for (const auto& u : kWatchedUnits) states.push_back({u, "unknown", "kein systemd"});
    return serviceStatesJSON(states);
  }
  std::vector<std::string> argv = {"systemctl",
                                   "show",
                                   "--property=LoadState",
                                   "--property=ActiveState",
                                   "--property=SubState",
                                   "--property=UnitFileState",
                                   "--no-pager"};
  argv.insert(argv.end(), kWatchedUnits.begin(), kWatchedUnits.end());
  auto r = exec::Run(argv, {.timeout = std::chrono::seconds(3)});
  if (!r || !r->Ok()) {
    for (const auto& u : kWatchedUnits) states.push_back({u, "unknown", "nicht abfragbar"});
  } else {
    states = classifyUnits(r->out, kWatchedUnits);
  }
  return serviceStatesJSON(states);
}

void handleSystemUpdates(Server& s, Request&, Response& w) {
  auto& c = *s.statusCaches;
  std::optional<json> v;
  {
    std::lock_guard l(c.updMu);
    if (c.upd && std::chrono::steady_clock::now() - c.updAt < std::chrono::minutes(15)) v = c.upd;
  }
  if (!v) {
    v = readSystemUpdates();
    std::lock_guard l(c.updMu);
    c.upd = v;
    c.updAt = std::chrono::steady_clock::now();
  }
  w.headers.Set("Cache-Control", "no-store");
  writeJSON(w, *v);
}

void handleServicesJSON(Server& s, Request&, Response& w) {
  auto& c = *s.statusCaches;
  std::optional<json> v;
  {
    std::lock_guard l(c.svcMu);
    if (c.svc && std::chrono::steady_clock::now() - c.svcAt < std::chrono::seconds(3)) v = c.svc;
  }
  if (!v) {
    v = readServiceStates();
    std::lock_guard l(c.svcMu);
    c.svc = v;
    c.svcAt = std::chrono::steady_clock::now();
  }
  w.headers.Set("Cache-Control", "no-store");
  writeJSON(w, *v);
}

}  // namespace dodive::api
