// The host's time: status from timedatectl and chronyc (or systemd-timesyncd), the zone list,
// and setting the zone through the privileged network tool. Also the tool's call convention.
#include <sys/stat.h>
#include <time.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <regex>

#include "api/middleware.h"
#include "api/pages.h"
#include "api/render.h"
#include "api/system/system.h"
#include "exec/exec.h"
#include "paths/paths.h"
#include "textfmt/rfc3339.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

// "Key : value" lines split at the first colon, both sides trimmed.
std::vector<std::pair<std::string, std::string>> colonLines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t b = 0;
  while (b <= text.size()) {
    size_t e = text.find('\n', b);
    if (e == std::string_view::npos) e = text.size();
    std::string_view line = text.substr(b, e - b);
    if (auto c = line.find(':'); c != std::string_view::npos)
      out.emplace_back(textfmt::Trimmed(line.substr(0, c)), textfmt::Trimmed(line.substr(c + 1)));
    b = e + 1;
  }
  return out;
}

// The text after the first "(" without a closing ")" at the end; the whole value without "(".
std::string parenServer(const std::string& v) {
  auto p = v.find('(');
  if (p == std::string::npos) return v;
  std::string s = v.substr(p + 1);
  if (!s.empty() && s.back() == ')') s.pop_back();
  return s;
}

bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  double d = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

CmdResult runCmd(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CmdResult res;
  auto r = exec::Run(argv, {.timeout = limit});
  if (!r) {
    res.err = r.error().message;
    return res;
  }
  res.output = textfmt::Trimmed(r->Combined());
  if (!r->Ok()) {
    if (r->exit_code > 128)
      res.err = "signal: " + std::to_string(r->exit_code - 128);
    else
      res.err = "exit status " + std::to_string(r->exit_code);
  }
  return res;
}

CmdResult runNetcfgTimeout(std::chrono::seconds limit, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {paths::Get().tool_netcfg};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCmd(exec::WithSudo(std::move(argv)), limit);
}

std::vector<std::pair<std::string, std::string>> parseShowKVList(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t b = 0;
  while (b <= text.size()) {
    size_t e = text.find('\n', b);
    if (e == std::string_view::npos) e = text.size();
    std::string line = textfmt::Trimmed(text.substr(b, e - b));
    if (auto q = line.find('='); q != std::string::npos)
      out.emplace_back(line.substr(0, q), line.substr(q + 1));
    b = e + 1;
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> parseChronyTracking(std::string_view text) {
  std::optional<std::string> offset;
  std::string server;
  for (const auto& [k, v] : colonLines(text)) {
    if (k == "System time") {
      std::vector<std::string> f;
      std::string cur;
      for (char c : v) {
        if (c == ' ' || c == '\t') {
          if (!cur.empty()) f.push_back(std::move(cur)), cur.clear();
        } else {
          cur += c;
        }
      }
      if (!cur.empty()) f.push_back(cur);
      if (f.size() >= 3 && isDecimal(f[0])) {
        if (f[2] == "fast")
          offset = "+" + f[0];
        else if (f[2] == "slow")
          offset = "-" + f[0];
      }
    } else if (k == "Reference ID") {
      server = parenServer(v);
    }
  }
  if (!offset) return std::nullopt;
  return std::pair{*offset, server};
}

std::optional<std::string> parseSystemdDuration(std::string_view text) {
  std::string s = textfmt::Trimmed(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  double scale = 0;
  auto ends = [&](std::string_view suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
  };
  if (ends("us"))
    scale = 1e-6, s.resize(s.size() - 2);
  else if (ends("ms"))
    scale = 1e-3, s.resize(s.size() - 2);
  else if (ends("s"))
    scale = 1, s.resize(s.size() - 1);
  else
    return std::nullopt;
  s = textfmt::Trimmed(s);
  if (!isDecimal(s)) return std::nullopt;
  double d = 0;
  std::from_chars(s.data(), s.data() + s.size(), d);
  if (scale == 1e-6)
    d = d / 1e6;
  else if (scale == 1e-3)
    d = d / 1e3;
  if (neg) d = -d;
  char buf[128];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return std::nullopt;
  return std::string(buf, p);
}

std::optional<std::pair<std::string, std::string>> parseTimesyncStatus(std::string_view text) {
  std::optional<std::string> offset;
  std::string server;
  for (const auto& [k, v] : colonLines(text)) {
    if (k == "Offset") {
      if (auto d = parseSystemdDuration(v)) offset = *d;
    } else if (k == "Server") {
      server = parenServer(v);
    }
  }
  if (!offset) return std::nullopt;
  return std::pair{*offset, server};
}

bool validZoneName(std::string_view zone) {
  static const std::regex re("^[A-Za-z0-9][A-Za-z0-9/_+-]{0,63}$");
  return std::regex_match(zone.begin(), zone.end(), re);
}

nlohmann::json TimeStatusJSON(const TimeStatus& t) {
  return {{"timezone", t.timezone},       {"system_time", t.system_time},
          {"unix_millis", t.unix_millis}, {"ntp_enabled", t.ntp_enabled},
          {"synced", t.synced},           {"sync_source", t.sync_source},
          {"sync_server", t.sync_server}, {"sync_offset", t.sync_offset},
          {"can_set", t.can_set},         {"error", t.error}};
}

namespace {
// The zone without timedatectl: the name in /etc/timezone, else the part of the /etc/localtime
// link's target after "zoneinfo/"; empty when neither names a valid zone.
std::string hostZoneName() {
  const auto& p = paths::Get();
  std::ifstream in(p.etc_timezone);
  std::string line;
  if (in && std::getline(in, line)) {
    std::string z(textfmt::TrimSpace(line));
    if (validZoneName(z)) return z;
  }
  std::error_code ec;
  auto target = std::filesystem::read_symlink(p.etc_localtime, ec).string();
  if (ec) return {};
  auto at = target.find("zoneinfo/");
  if (at == std::string::npos) return {};
  std::string z = target.substr(at + 9);
  return validZoneName(z) ? z : std::string();
}
}  // namespace

TimeStatus getTimeStatus() {
  TimeStatus t;
  auto now = std::chrono::system_clock::now();
  t.system_time = textfmt::FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(now));
  t.unix_millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  auto show = runCmd({"timedatectl", "show"});
  if (!show.err) {
    for (const auto& [k, v] : parseShowKVList(show.output)) {
      if (k == "Timezone")
        t.timezone = v;
      else if (k == "NTP")
        t.ntp_enabled = v == "yes";
      else if (k == "NTPSynchronized")
        t.synced = v == "yes";
    }
  } else {
    t.error = "timedatectl nicht verfügbar";
  }
  if (t.timezone.empty()) t.timezone = hostZoneName();
  auto chrony = runCmd({"chronyc", "-n", "tracking"});
  std::optional<std::pair<std::string, std::string>> off;
  if (!chrony.err && (off = parseChronyTracking(chrony.output))) {
    t.sync_source = "chrony";
  } else {
    auto ts = runCmd({"timedatectl", "timesync-status"});
    if (!ts.err && (off = parseTimesyncStatus(ts.output))) t.sync_source = "systemd-timesyncd";
  }
  if (off) {
    t.sync_offset = off->first;
    t.sync_server = off->second;
  }
  std::error_code ec;
  t.can_set = std::filesystem::exists(paths::Get().tool_netcfg, ec);
  return t;
}

std::vector<std::string> listTimezones() {
  std::vector<std::string> out;
  auto r = runCmd({"timedatectl", "list-timezones"});
  if (r.err) return out;
  size_t b = 0;
  while (b <= r.output.size()) {
    size_t e = r.output.find('\n', b);
    if (e == std::string::npos) e = r.output.size();
    std::string z = textfmt::Trimmed(std::string_view(r.output).substr(b, e - b));
    if (validZoneName(z)) out.push_back(z);
    b = e + 1;
  }
  return out;
}

void handleTimeStatusJSON(Server&, Request&, Response& w) {
  w.headers.Set("Cache-Control", "no-store");
  writeJSON(w, TimeStatusJSON(getTimeStatus()));
}

void handleTimezoneSave(Server&, Request& r, Response& w) {
  r.Form();
  if (!r.FormError().empty())
    return w.Redirect(303, "/settings?error=" + errMsgEscape(r.FormError()));
  std::string zone = textfmt::Trimmed(r.FormValue("timezone"));
  if (!validZoneName(zone)) return w.Redirect(303, "/settings?error=Ungueltige+Zeitzone");
  // Only a zone file counts: a directory such as "Europe" is no zone.
  struct stat st {};
  std::string file = paths::Get().zoneinfo_dir + "/" + zone;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return w.Redirect(303, "/settings?error=" + errMsgEscape("Unbekannte Zeitzone: " + zone));
  auto res = runNetcfgTimeout(std::chrono::seconds(20), {"timezone", zone});
  if (res.err) {
    std::string msg = !res.output.empty() ? res.output : *res.err;
    return w.Redirect(303,
                      "/settings?error=" + errMsgEscape("Zeitzone setzen fehlgeschlagen: " + msg));
  }
  auditDetail(r, "Zeitzone auf {} gesetzt", textfmt::Quote(zone));
  w.Redirect(303, "/settings?success=Zeitzone+gesetzt");
}

}  // namespace dodive::api
