// The performance page (HAProxy tuning values within fixed bounds, applied at once) and the
// design page with the global design default. Administrators only.
#include <charconv>

#include "api/apply.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/render.h"
#include "api/system/system.h"
#include "haproxy/validate.h"
#include "log/log.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

using nlohmann::json;

constexpr size_t kDesignBodyLimit = 16384;

void perfRedirect(Response& w, std::string_view q) {
  w.Redirect(303, "/settings/performance?" + std::string(q));
}

}  // namespace

std::optional<int> parsePerfField(const Values& form, const PerfBound& b) {
  std::string v(textfmt::TrimSpace(form.Get(std::string("perf_") + b.key)));
  if (v.empty() || v == "0") return 0;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;  // a sign, a point or anything else
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  if (n == 0) return 0;
  if (n < b.min || n > b.max) return std::nullopt;
  return static_cast<int>(n);
}

void handlePerformancePage(Server& s, Request& r, Response& w) {
  auto p = store::GetPerfSettings(*s.db);
  if (!p) return w.Error(500, p.error().message);
  json set = {{"TLSTickets", p->TLSTickets},
              {"TLSOn", p->TLSTickets == "on"},
              {"TLSOff", p->TLSTickets == "off"},
              {"CompressionOff", p->Compression == "off"},
              {"ServerStatePersist", p->ServerStatePersist},
              {"DNSResolvers", p->DNSResolvers}};
  for (const auto& b : haproxy::PerfBounds()) {
    int v = (*p).*b.field;
    set[b.key] = v > 0 ? std::to_string(v) : "";
    set[std::string(b.key) + "_max"] = b.max;
  }
  json data = {{"NavPage", "performance"},
               {"Title", "System – " + s.appName},
               {"Settings", set},
               {"Success", r.Query().Get("success")},
               {"SuccessSaved", r.Query().Get("success") == "gespeichert"},
               {"Error", r.Query().Get("error")}};
  if (auto me = userFromCtx(r)) data["User"] = UserData(*me);
  render(s, r, w, "performance.html", std::move(data));
}

void handlePerfSettingsSave(Server& s, Request& r, Response& w) {
  const Values& form = r.Form();
  if (!r.FormError().empty()) return perfRedirect(w, "error=" + errMsgEscape(r.FormError()));
  store::PerfSettings p;
  for (const auto& b : haproxy::PerfBounds()) {
    auto v = parsePerfField(form, b);
    if (!v) return perfRedirect(w, std::string("error=Ungueltiger+Wert+fuer+") + b.key);
    p.*b.field = *v;
  }
  // Values HAProxy itself would refuse are never stored: one such save would fail every
  // later apply of any host, ban or device change.
  if (auto key = haproxy::PerfHAProxyRefusal(p); !key.empty())
    return perfRedirect(w, "error=Ungueltiger+Wert+fuer+" + key);
  std::string tickets(textfmt::TrimSpace(form.Get("tls_tickets")));
  p.TLSTickets = tickets == "on" || tickets == "off" ? tickets : "";
  p.Compression = textfmt::TrimSpace(form.Get("compression")) == "off" ? "off" : "on";
  p.ServerStatePersist = !form.Get("perf_server_state").empty();
  p.DNSResolvers = !form.Get("perf_dns_resolvers").empty();

  auto lock = LockApply();
  auto previous = store::GetPerfSettings(*s.db);
  if (!previous) return perfRedirect(w, "error=" + errMsgEscape(previous.error().message));
  if (auto st = store::SavePerfSettings(*s.db, p); !st)
    return perfRedirect(w, "error=" + errMsgEscape(st.error().message));
  if (auto st = s.syncHAProxy(); !st) {
    // HAProxy kept its old configuration; the old values go back into the store so that the
    // next apply does not fail on them again.
    std::string msg = st.error().message;
    if (auto back = store::SavePerfSettings(*s.db, *previous); !back)
      msg +=
          " (vorherige Werte konnten nicht wiederhergestellt werden: " + back.error().message + ")";
    else
      msg += " — die vorherigen Werte wurden wiederhergestellt";
    return perfRedirect(w, "error=" + errMsgEscape(msg));
  }
  auditDetail(r, "HAProxy-Performance-Einstellungen geändert");
  perfRedirect(w, "success=gespeichert");
}

void handleDesignPage(Server& s, Request& r, Response& w) {
  json data = {{"NavPage", "design"}, {"Title", "Design – " + s.appName}};
  if (auto me = userFromCtx(r)) data["User"] = UserData(*me);
  render(s, r, w, "design.html", std::move(data));
}

void handleDesignDefaultSave(Server& s, Request& r, Response& w) {
  r.body.SetLimit(kDesignBodyLimit);
  auto all = r.body.ReadAll();
  if (!all || all->size() > kDesignBodyLimit) return w.Error(400, "bad request");
  json v = json::parse(*all, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return w.Error(400, "bad request");
  if (auto it = v.find("reset"); it != v.end() && it->is_boolean() && it->get<bool>()) {
    if (auto st = store::SetUIDesignDefault(*s.db, ""); !st)
      return w.Error(500, st.error().message);
    w.WriteHeader(204);
    return;
  }
  v.erase("reset");
  v["updatedAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto text = ScriptJSON(v);
  if (!text) return w.Error(500, text.error().message);
  if (auto st = store::SetUIDesignDefault(*s.db, *text); !st)
    return w.Error(500, st.error().message);
  w.WriteHeader(204);
}

}  // namespace dodive::api
