// The network settings page: IPv6, the host's DNS resolvers, the resolver cache and the network
// adapters, changed through the privileged network tool with its automatic rollback.
#include <fstream>
#include <regex>
#include <sstream>

#include "api/middleware.h"
#include "api/pages.h"
#include "api/render.h"
#include "api/system/system.h"
#include "paths/paths.h"
#include "pki/ipnet.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr int kRollbackSeconds = 120;

void netRedirect(Response& w, std::string_view success, std::string_view error) {
  if (!error.empty()) return w.Redirect(303, "/settings/network?error=" + errMsgEscape(error));
  w.Redirect(303, "/settings/network?success=" + std::string(success));
}

std::vector<std::string> pendingIfaces() {
  std::vector<std::string> out;
  auto r = runNetcfgTimeout(seconds(20), {"iface-pending"});
  if (r.err) return out;
  json v = json::parse(r.output, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::string ifaceMode(const std::string& name) {
  std::ifstream f(paths::Get().network_ifaces_dir + "/" + name + ".cfg");
  if (!f) return "auto";
  std::stringstream ss;
  ss << f.rdbuf();
  std::string t = ss.str();
  if (t.find("inet dhcp") != std::string::npos) return "dhcp";
  if (t.find("inet static") != std::string::npos) return "static";
  if (t.find("inet manual") != std::string::npos) return "manual";
  return "auto";
}

bool startsWith(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}

}  // namespace

std::vector<NetIface> parseIfaces(std::string_view ipJSON) {
  std::vector<NetIface> out;
  json v = json::parse(ipJSON, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& l : v) {
    if (!l.is_object()) continue;
    std::string name = l.value("ifname", "");
    if (name.empty() || name == "lo" || startsWith(name, "wg") || startsWith(name, "docker") ||
        startsWith(name, "veth") || startsWith(name, "br-"))
      continue;
    NetIface i;
    i.Name = name;
    i.MAC = l.value("address", "");
    i.State = l.value("operstate", "");
    if (auto a = l.find("addr_info"); a != l.end() && a->is_array()) {
      for (const auto& ai : *a) {
        if (!ai.is_object() || ai.value("family", "") != "inet") continue;
        int plen = ai.contains("prefixlen") && ai["prefixlen"].is_number_integer()
                       ? ai["prefixlen"].get<int>()
                       : 0;
        i.IPv4.push_back(ai.value("local", "") + "/" + std::to_string(plen));
      }
    }
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<NetIface> listIfaces(std::string* err) {
  constexpr auto kLimit = seconds(5);
  auto t0 = std::chrono::steady_clock::now();
  auto r = runCmd({"ip", "-j", "addr", "show"}, kLimit);
  if (r.err) {
    // A read that ran out is said as such: the page then lists no adapter.
    if (err)
      *err = std::chrono::steady_clock::now() - t0 >= kLimit
                 ? "keine Antwort innerhalb von 5 Sekunden (" + *r.err + ")"
                 : *r.err;
    return {};
  }
  auto list = parseIfaces(r.output);
  for (auto& i : list) i.Mode = ifaceMode(i.Name);
  return list;
}

bool validIfaceName(std::string_view name) {
  static const std::regex re("^[a-zA-Z0-9][a-zA-Z0-9._-]{0,14}$");
  return std::regex_match(name.begin(), name.end(), re);
}

std::vector<std::string> splitAddrList(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string t = textfmt::Trimmed(cur);
    if (!t.empty()) out.push_back(t);
    cur.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ';')
      flush();
    else
      cur += c;
  }
  flush();
  return out;
}

void handleNetworkPage(Server& s, Request& r, Response& w) {
  std::string ipv6 = "on", dns;
  auto st = runNetcfgTimeout(seconds(20), {"status"});
  if (!st.err) {
    json v = json::parse(st.output, nullptr, false);
    if (v.is_object()) {
      if (v.contains("ipv6") && v["ipv6"].is_string()) ipv6 = v["ipv6"].get<std::string>();
      if (v.contains("dns") && v["dns"].is_string()) dns = v["dns"].get<std::string>();
    }
  }
  for (auto& c : dns)
    if (c == ',') c = '\n';
  // Without an answer from the tool (none installed, no systemd-resolved), the resolvers in
  // force are those of the resolver configuration.
  if (textfmt::TrimSpace(dns).empty()) {
    dns.clear();
    std::ifstream in(paths::Get().resolv_conf);
    for (std::string line; in && std::getline(in, line);) {
      std::istringstream words(line);
      std::string key, addr;
      if (words >> key >> addr && key == "nameserver") dns += addr + "\n";
    }
  }
  json ifaces = json::array();
  std::string ifaceError;
  for (const auto& i : listIfaces(&ifaceError)) {
    json addrs = json::array();
    for (const auto& a : i.IPv4) addrs.push_back(a);
    ifaces.push_back({{"Name", i.Name},
                      {"MAC", i.MAC},
                      {"State", i.State},
                      {"IPv4", addrs},
                      {"FirstIPv4", i.IPv4.empty() ? "" : i.IPv4.front()},
                      {"Mode", i.Mode},
                      {"SelStatic", i.Mode == "static"},
                      {"SelDown", i.Mode == "manual"},
                      {"SelDHCP", i.Mode != "static" && i.Mode != "manual"}});
  }
  json pending = json::array();
  for (const auto& p : pendingIfaces()) pending.push_back(p);
  std::string success = r.Query().Get("success");
  static const std::map<std::string, std::string> texts = {{"ipv6_off", "IPv6 deaktiviert."},
                                                           {"ipv6_on", "IPv6 aktiviert."},
                                                           {"dns", "DNS-Resolver gespeichert."},
                                                           {"flush", "DNS-Cache geleert."}};
  std::string successText = success;
  if (auto it = texts.find(success); it != texts.end()) successText = it->second;
  json data = {{"NavPage", "network"},
               {"Title", "Netzwerk – " + s.appName},
               {"IPv6On", ipv6 != "off"},
               {"DNS", dns},
               {"Interfaces", ifaces},
               {"Pending", pending},
               {"RollbackS", kRollbackSeconds},
               {"Success", successText},
               {"Error", r.Query().Get("error")},
               {"IfaceError", ifaceError}};
  if (auto me = userFromCtx(r)) data["User"] = UserData(*me);
  render(s, r, w, "network.html", std::move(data));
}

void handleNetworkIPv6(Server&, Request& r, Response& w) {
  const Values& f = r.Form();
  bool off = f.Has("ipv6") ? f.Get("ipv6") == "off" : f.Get("enabled") == "off";
  std::string v = off ? "off" : "on";
  auto res = runNetcfgTimeout(seconds(20), {"ipv6", v});
  if (res.err) return netRedirect(w, "", "IPv6 umschalten fehlgeschlagen: " + *res.err);
  auditDetail(r, "IPv6 {} geschaltet", v);
  netRedirect(w, off ? "ipv6_off" : "ipv6_on", "");
}

void handleNetworkDNS(Server&, Request& r, Response& w) {
  auto parts = splitAddrList(r.FormValue("dns"));
  for (const auto& p : parts)
    if (!pki::IsIP(p)) return netRedirect(w, "", "Ungueltige IP: " + p);
  if (parts.empty()) return netRedirect(w, "", "Mindestens einen DNS-Server angeben");
  if (parts.size() > 6) parts.resize(6);
  std::vector<std::string> args = {"dns"};
  args.insert(args.end(), parts.begin(), parts.end());
  auto res = runNetcfgTimeout(seconds(20), args);
  if (res.err) return netRedirect(w, "", "DNS setzen fehlgeschlagen: " + *res.err);
  std::string joined;
  for (const auto& p : parts) joined += (joined.empty() ? "" : " ") + p;
  auditDetail(r, "DNS-Resolver gesetzt: {}", joined);
  netRedirect(w, "dns", "");
}

void handleNetworkFlush(Server&, Request& r, Response& w) {
  auto res = runNetcfgTimeout(seconds(90), {"flushdns"});
  if (res.err) return netRedirect(w, "", "DNS-Cache leeren fehlgeschlagen: " + *res.err);
  auditDetail(r, "DNS-Cache geleert");
  netRedirect(w, "flush", "");
}

void handleIfaceApply(Server&, Request& r, Response& w) {
  std::string iface = textfmt::Trimmed(r.FormValue("iface"));
  if (!validIfaceName(iface)) return netRedirect(w, "", "Ungueltiger Adaptername");
  for (const auto& p : pendingIfaces())
    if (p == iface)
      return netRedirect(w, "",
                         "Fuer " + iface +
                             " steht noch ein Rollback aus — bitte zuerst 'Behalten' bestaetigen "
                             "oder ~2 Min abwarten");
  std::string mode = r.FormValue("mode");
  std::vector<std::string> args = {"iface-apply", iface};
  if (mode == "dhcp" || mode == "down") {
    args.push_back(mode);
  } else if (mode == "static") {
    std::string addr = textfmt::Trimmed(r.FormValue("address"));
    if (!pki::IsCIDR(addr))
      return netRedirect(w, "", "Adresse muss CIDR sein, z.B. 192.168.0.10/24");
    std::string gw = textfmt::Trimmed(r.FormValue("gateway"));
    if (!gw.empty() && !pki::IsIP(gw)) return netRedirect(w, "", "Ungueltiges Gateway");
    std::string dns;
    for (const auto& d : splitAddrList(r.FormValue("dns"))) {
      if (!pki::IsIP(d)) return netRedirect(w, "", "Ungueltiger DNS: " + d);
      dns += (dns.empty() ? "" : ",") + d;
    }
    args.insert(args.end(), {"static", addr, gw.empty() ? "-" : gw, dns.empty() ? "-" : dns});
  } else {
    return netRedirect(w, "", "Unbekannter Modus");
  }
  auditDetail(r, "Netzwerk-Adapter {} auf {} gesetzt (Auto-Rollback in {}s)", iface, mode,
              kRollbackSeconds);
  auto res = runNetcfgTimeout(seconds(90), args);
  if (res.err) {
    std::string msg = !res.output.empty() ? res.output : *res.err;
    return netRedirect(w, "", "Anwenden fehlgeschlagen: " + msg);
  }
  w.Redirect(303, "/settings/network?success=applied&pending=" + QueryEscape(iface));
}

void handleIfaceConfirm(Server&, Request& r, Response& w) {
  std::string iface = textfmt::Trimmed(r.FormValue("iface"));
  if (!validIfaceName(iface)) return netRedirect(w, "", "Ungueltiger Adaptername");
  auto res = runNetcfgTimeout(seconds(20), {"iface-confirm", iface});
  if (res.err) return netRedirect(w, "", "Bestaetigen fehlgeschlagen: " + *res.err);
  auditDetail(r, "Netzwerk-Adapter {} bestätigt (Rollback abgebrochen)", iface);
  netRedirect(w, "confirmed", "");
}

}  // namespace dodive::api
