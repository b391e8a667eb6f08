// The JSON endpoints of the proxy-host pages: one host's detail with its rendered section, the
// preview of an unsaved form, the check of the live configuration file, the live state of the
// backend servers, the runtime switch of one server, the backend health time line, and the
// diff of the live configuration against what an apply would write now.
//
// Failures are answered with status 200 and an "error" member; only an unknown host answers
// 404 with plain text.
#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/apply.h"
#include "api/certs/certs.h"
#include "api/middleware.h"
#include "api/pages.h"
#include "api/proxies/configdiff.h"
#include "api/proxies/form.h"
#include "api/server.h"
#include "clock/clock.h"
#include "haproxy/certs.h"
#include "haproxy/layout.h"
#include "haproxy/names.h"
#include "haproxy/render.h"
#include "log/log.h"
#include "monitor/collector.h"
#include "pki/bundle.h"
#include "store/certificates.h"
#include "store/metrics.h"
#include "store/proxy_hosts.h"
#include "textfmt/textfmt.h"

namespace dodive::api {

namespace {

const char* const kNoManager = "kein HAProxy-Manager verfügbar";

// The {id} path value in base 10; text that is no number reads as 0, which matches no host.
void notFound(Response& w) {
  w.Error(404, "404 page not found");
}

// The host with its servers, or nothing (read failures count as no host).
std::optional<store::ProxyHost> hostByPath(Server& s, const Request& r) {
  auto h = store::GetProxyHost(*s.db, api::pathID(r));
  if (!h || !*h) return std::nullopt;
  return std::move(**h);
}

// Debug lines show only while debug mode is on.
template <class... A>
void debugf(Server& s, fmt::format_string<A...> f, A&&... args) {
  if (s.debugOn.load() || log::DebugOn())
    log::Line("[DEBUG] " + fmt::format(f, std::forward<A>(args)...));
}

// A bound integer query value: the default when absent, empty, no number or out of range.
int64_t boundedQueryInt(const Request& r, std::string_view key, int64_t def, int64_t lo,
                        int64_t hi) {
  std::string v = r.Query().Get(key);
  int64_t n = 0;
  if (v.empty() || !parseFormInt(v, n) || n < lo || n > hi) return def;
  return n;
}

int healthRank(std::string_view state) {
  if (state == "unknown" || state == "inactive") return 1;
  if (state == "empty") return 2;
  if (state == "healthy") return 3;
  if (state == "maint") return 4;
  if (state == "degraded") return 5;
  if (state == "down") return 6;
  return 0;
}

}  // namespace

void handleProxyDetail(Server& s, Request& r, Response& w) {
  auto h = hostByPath(s, r);
  if (!h) return notFound(w);
  const auto layout = haproxy::CurrentLayout();
  auto section = haproxy::RenderHostSection(*h, layout);
  // The certificate HAProxy serves for the host: the bundle the certificate lists take for it
  // (its chosen certificate, else the one found by its host names), and that bundle's record.
  nlohmann::ordered_json cert = nullptr;
  std::string file;
  bool automatic = false;
  if (h->TLSTermination) {
    auto served = haproxy::ResolveHostCertWithWarnings(layout.certs_dir, *h);
    if (served.found) {
      file = served.path;
      // Found by the host names: no certificate chosen, or the chosen one's file is missing.
      automatic = h->CertificatePath.empty() ||
                  haproxy::NormalizeCertPath(layout.certs_dir, h->CertificatePath).first != file;
      const pki::Manager folder(layout.certs_dir);
      if (auto certs = certViewWithSANs(*s.db)) {
        for (const auto& c : *certs) {
          auto own =
              c.Path.empty() ? Result<std::string>(std::string()) : folder.StoredFile(c.Path);
          if (own && *own == file) {
            cert = c;
            break;
          }
        }
      }
    }
  }
  writeOrderedJSON(w, {{"host", *h},
                       {"config", section ? *section : std::string()},
                       {"cert", cert},
                       {"cert_file", file},
                       {"cert_auto", automatic}});
}

void handleProxyPreviewConfig(Server&, Request& r, Response& w) {
  // A preview stores nothing: it is no change, and the audit writes no row for it.
  auditRefused(r);
  auto items = r.Form().Items();
  auto p = parseProxyForm(items, r.FormError());
  if (!p.error.empty()) return jsonErr(w, p.error);
  // Nothing is stored and the conflict checks against other hosts are not run.
  p.host.ID = 99999;
  p.host.Backends = std::move(p.rows);
  auto section = haproxy::RenderHostSection(p.host, haproxy::CurrentLayout());
  if (!section) return jsonErr(w, section.error().message);
  writeJSON(w, {{"config", *section}});
}

void handleConfigTest(Server& s, Request&, Response& w) {
  if (!s.haproxy) {
    writeJSON(w, {{"valid", false}, {"error", kNoManager}});
    return;
  }
  // The live file the manager deploys to, not a freshly generated text.
  auto st = s.haproxy->ValidateFile(s.haproxy->ConfigPath());
  if (!st) {
    // HAProxy may quote a line of the file: the hop secret is never shown.
    std::string said(textfmt::TrimSpace(st.error().message));
    if (!s.adminHopSecret.empty()) {
      for (size_t at; (at = said.find(s.adminHopSecret)) != std::string::npos;)
        said.replace(at, s.adminHopSecret.size(), "********");
    }
    writeJSON(w, {{"valid", false}, {"error", said}});
    return;
  }
  writeJSON(w, {{"valid", true}, {"error", ""}});
}

void handleBackendStatus(Server& s, Request&, Response& w) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  // The newest metrics snapshot first: it keeps these calls off HAProxy's socket.
  if (auto snap = s.collector ? s.collector->Latest() : nullptr) {
    for (const auto& b : snap->Backends)
      for (const auto& row : b.Servers) rows.push_back(row);
  }
  if (!rows.empty()) {
    debugf(s, "/api/backends/status → {} HAProxy server rows", rows.size());
    writeOrderedJSON(w, {{"backends", rows}});
    return;
  }
  auto st = s.haproxy ? s.haproxy->GetBackendStatus()
                      : Result<std::vector<haproxy::BackendServerStatus>>(Err(kNoManager));
  if (!st) {
    log::Warn("GetBackendStatus: {}", st.error().message);
    writeOrderedJSON(w, {{"backends", rows}, {"error", st.error().message}});
    return;
  }
  for (const auto& row : *st) rows.push_back(row);
  debugf(s, "/api/backends/status → {} HAProxy server rows", rows.size());
  writeOrderedJSON(w, {{"backends", rows}});
}

void handleProxyServerState(Server& s, Request& r, Response& w) {
  auto h = hostByPath(s, r);
  if (!h) return notFound(w);

  std::string server, state;
  if (r.headers.Get("Content-Type").starts_with("application/json")) {
    auto body = r.body.ReadAll();
    if (!body) return jsonErr(w, "Ungültige Anfrage");
    auto j = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
    auto textMember = [&](const char* key, std::string& out) {
      if (!j.contains(key) || j[key].is_null()) return true;
      if (!j[key].is_string()) return false;
      out = j[key].get<std::string>();
      return true;
    };
    // A body that is no object, or whose members are not texts, does not decode.
    if (j.is_discarded() || !j.is_object() || !textMember("server", server) ||
        !textMember("state", state))
      return jsonErr(w, "Ungültige Anfrage");
  } else {
    server = r.FormValue("server");
    state = r.FormValue("state");
  }
  server = std::string(textfmt::TrimSpace(server));
  state = std::string(textfmt::TrimSpace(state));

  if (state != "ready" && state != "drain" && state != "maint")
    return jsonErr(w, "Ungültiger Status (erlaubt: ready, drain, maint)");
  bool known = false;
  for (const auto& b : h->Backends) known = known || b.Name == server;
  if (!known) return jsonErr(w, "Unbekannter Backend-Server für diesen Host");

  std::string backend = haproxy::BackendName(h->Mode, h->Name);
  // The state lives in the running HAProxy only: no reload, nothing stored.
  Status st = s.haproxy ? s.haproxy->SetServerState(backend, server, state) : Err(kNoManager);
  if (!st) {
    log::Error("set server state {}/{}={}: {}", backend, server, state, st.error().message);
    return jsonErr(w, "Status setzen fehlgeschlagen: " + st.error().message);
  }
  auditDetail(r, "Backend-Server {} von {} auf {} gesetzt (Laufzeit, ohne Reload)",
              textfmt::Quote(server), textfmt::Quote(h->Name), textfmt::Quote(state));
  writeJSON(w, {{"ok", true}, {"server", server}, {"state", state}});
}

void handleBackendHistory(Server& s, Request& r, Response& w) {
  const int64_t hours = boundedQueryInt(r, "hours", 24, 1, 168);
  const int64_t buckets = boundedQueryInt(r, "buckets", 96, 12, 288);
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(hours));

  auto samples = store::GetHealthHistory(*s.db, clock::Now() - span);
  if (!samples) {
    writeJSON(w, {{"error", samples.error().message}, {"hosts", nlohmann::json::object()}});
    return;
  }
  const auto start = clock::Now() - span;
  const int64_t width = span.count() / buckets;

  nlohmann::json hosts = nlohmann::json::object();
  for (const auto& sm : *samples) {
    int64_t off =
        std::chrono::duration_cast<std::chrono::nanoseconds>(sm.RecordedAt - start).count();
    // Truncated toward zero: a sample just before the start lands in bucket 0 like C++'s /.
    int64_t b = off / width;
    if (b < 0 || b >= buckets) continue;
    auto& row = hosts[sm.ProxyName];
    if (row.is_null()) row = nlohmann::json(std::vector<std::string>(buckets, ""));
    auto& cell = row[static_cast<size_t>(b)];
    // The worst state of the bucket; of two equally bad states the earlier one stays.
    if (healthRank(sm.State) > healthRank(cell.get_ref<const std::string&>())) cell = sm.State;
  }
  writeJSON(w, {{"hosts", hosts}, {"buckets", buckets}, {"hours", hours}});
}

void handleConfigDiff(Server& s, Request&, Response& w) {
  // The same gathering as an apply, without its assignment rebuild and serial loading: the
  // diff has no side effect.
  Applier applier(*s.db, s.haproxy, s.adminBackend());
  auto in = applier.buildSyncHosts();
  if (!in) return jsonErr(w, in.error().message);
  if (!s.haproxy) return jsonErr(w, kNoManager);
  auto live = haproxy::ReadConfig(s.haproxy->ConfigPath());
  if (!live) return jsonErr(w, "Live-Config nicht lesbar: " + live.error().message);
  auto gen = s.haproxy->GenerateConfig(in->Hosts, in->Perf);
  if (!gen) return jsonErr(w, "Config-Generierung fehlgeschlagen: " + gen.error().message);
  // Beyond the size cap the answer is a German refusal; password lines are masked.
  writeJSON(w, configDiffAnswer(*live, *gen));
}

}  // namespace dodive::api
