// The JSON answers whose readers rely on a fixed key order write their keys in that order, read
// from the body text as it goes out (not from a parsed, re-sorted object).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "api/pages.h"
#include "api/proxies/fixture.h"
#include "api/router_request.h"
#include "api/server.h"
#include "monitor/trackers.h"
#include "store/bans.h"
#include "store/certificates.h"
#include "store/device_certs.h"
#include "store/metrics.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"
#include "update/state.h"

namespace dodive::api::testing {
namespace {

using ojson = nlohmann::ordered_json;

// The keys of the object at `pointer` in the body, in the order the body writes them.
std::string KeysAt(const std::string& body, const std::string& pointer) {
  // ordered_json keeps object keys in the order the text has them, where plain nlohmann::json
  // would sort them and hide a wrong order. The false turns parse exceptions off, so malformed
  // text comes back as a discarded value.
  auto j = ojson::parse(body, nullptr, false);
  // Failures are returned as text in place of the key list. The caller's comparison then fails and
  // prints the reason with the start of the body.
  if (j.is_discarded()) return "not JSON: " + body.substr(0, 200);
  // An empty pointer addresses the whole document, "/0" the first element of a top-level array,
  // "/events/0" the first element under events.
  ojson::json_pointer p(pointer);
  // Checked first because at() throws on a path that does not exist. An empty list therefore shows
  // as "no /0 in []", the sign that no record stood behind that answer.
  if (!j.contains(p)) return "no " + pointer + " in " + body.substr(0, 200);
  const ojson& o = j.at(p);
  // items() also walks arrays, giving the indexes as keys, so anything but an object is turned
  // away here.
  if (!o.is_object()) return pointer + " is no object: " + o.dump();
  std::string keys;
  // The comma goes before every key but the first: {"b":1,"a":2} gives "b,a", and an empty object
  // gives an empty string.
  for (const auto& [k, v] : o.items()) keys += (keys.empty() ? "" : ",") + k;
  return keys;
}

// Runs the server's whole handler in process, without a listener or socket, against the fixture's
// database and a fake HAProxy.
class JSONKeyOrder : public ApplyTest {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    // A fatal assertion only leaves the base SetUp it stands in, so without this check the code
    // below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    Server::Options o;
    o.db = db.get();
    srv = Server::New(std::move(o));
    fake.cfgPath = tmp.str() + "/haproxy.cfg";
    srv->SetHAProxy(&fake);
    srv->SetConnTracker(&conns);
    handler = srv->BuildHandler();
    admin = apitest::AddSignedIn(*db, "admin", "admin");
  }
  void TearDown() override {
    // The server works on the database, the fake and the tracker through plain pointers, so it
    // stops before the base class takes its part down.
    srv->Stop();
    ApplyTest::TearDown();
  }
  // Sends the request with the admin's session cookie and returns the raw body. The checks do not
  // abort, so after a wrong status the body still reaches KeysAt. Status 0 passes as well as 200,
  // and the content type must match exactly, without a charset.
  std::string Get(const std::string& target) {
    Request r = apitest::RouterRequest("GET", target);
    r.headers.Set("Cookie", "zerv_session=" + admin.token);
    Response w;
    handler(r, w);
    EXPECT_TRUE(w.status == 0 || w.status == 200) << target << ": " << w.status << " " << w.body;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json") << target;
    return w.body;
  }

  std::unique_ptr<Server> srv;
  Handler handler;
  apitest::SignedIn admin;
  monitor::ConnTracker conns;
};

TEST_F(JSONKeyOrder, EveryAnswerWithAFixedOrder) {
  // One record behind every answer.
  store::ProxyHost host = addHost("Shop");
  store::Certificate cert;
  cert.Domain = "shop.example.org";
  cert.Type = "custom";
  cert.Status = "active";
  cert.Path = "shop.example.org.pem";
  ASSERT_OK(store::UpsertCertificate(*db, cert));
  haproxy::BackendServerStatus row;
  row.Proxy = "be_http_shop";
  row.Server = "s1";
  row.Status = "UP";
  // The server holds a pointer to the fake, so rows set after SetUp still reach it.
  fake.rows = {row};
  std::filesystem::create_directories(paths::Get().data_dir);
  ASSERT_OK(
      update::WriteAutoUpdateConfig({.enabled = true, .windowFrom = "02:00", .windowTo = "04:00"}));
  store::PerformanceMetric m;
  m.Connections = 3;
  ASSERT_OK(store::InsertMetric(*db, m));
  conns.Record("192.0.2.7", "fe_http_80", "shop", "s1", 200, clock::Now());
  store::Person anna;
  anna.DisplayName = "Anna";
  // Must come before the device certificate, which takes its owner from anna.ID.
  ASSERT_OK(store::CreatePerson(*db, anna));
  store::DeviceCert d;
  d.Label = "Telefon";
  d.Platform = "android";
  d.Serial = "0A1B2C3D4E5F6071";
  d.Fingerprint = "sha256:" + std::string(64, 'a');
  d.CertPEM = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  // 24 * 365 = 8760 hours from now, so the certificate stays unexpired whenever the test runs.
  d.NotAfter = clock::Now() + std::chrono::hours(24 * 365);
  d.PersonID = anna.ID;
  ASSERT_OK(store::CreateDeviceCert(*db, d));
  // The ban and the ban event are stored separately: "/active/0" needs the first, "/events/0" the
  // second.
  ASSERT_OK(store::AddBan(*db, "198.51.100.9", "zu viele Fehler", "auto", std::nullopt));
  ASSERT_OK(store::AddBanEvent(*db, {.IP = "198.51.100.9", .BannedAt = clock::Now()}));

  // Adjacent literals join without a separator, so each piece but the last must end in a comma;
  // otherwise two names would merge, as in "force_httpstls_termination".
  const std::string hostKeys =
      "id,name,hostnames,mode,is_active,listen_address,listen_port,force_https,"
      "tls_termination,certificate_path,balance_algorithm,description,ntlm_passthrough,"
      "allowed_cidrs,websocket_enabled,server_timeout_seconds,queue_timeout_seconds,"
      "security_headers,hsts_days,forwarded_headers,forwarded_for_overwrite,mail_cert_path,"
      "mail_send_proxy,backends,custom_config,max_upload_mb,cache_enabled,cache_immutable,"
      "health_check_type,health_check_path,health_check_expect,created_at,updated_at,"
      "device_cert_access,device_cert_auto";
  // Has no comma at either end; the lists that use it add their own, since it closes the device
  // lists but stands mid-list for persons.
  const std::string usageTail =
      "requests_today,bytes_today,requests_week,bytes_week,requests_total,bytes_total";
  const std::string detail = "/api/proxies/" + std::to_string(host.ID) + "/detail";
  struct Case {
    // An empty pointer means the body itself. The keys must be the complete list: an added,
    // missing or moved key fails the case.
    std::string target, pointer, keys;
  } cases[] = {
      {"/api/certificates", "/0",
       "id,domain,type,status,path,expires_at,last_renewed_at,error_message,validation_method,"
       "dns_provider,dns_credentials,created_at,updated_at"},
      {"/api/update/status", "", "available,current,latest,message,checkedAt"},
      {"/api/update/autoconfig", "", "enabled,window_from,window_to"},
      {"/api/backends/status", "/backends/0",
       "proxy,server,status,check_status,cur_sessions,max_sessions,bytes_in,bytes_out,"
       "last_check,downtime,address"},
      {detail, "", "host,config,cert,cert_file,cert_auto"},
      {detail, "/host", hostKeys},
      {detail, "/host/backends/0",
       "id,proxy_host_id,name,address,port,is_backup,is_active,use_ssl,ssl_verify,max_conn,"
       "created_at,updated_at"},
      {"/api/monitoring/metrics", "/0", "t,t_iso,cpu,ram,disk,con,req_s,in,out"},
      {"/api/monitoring/sessions?live=0", "/sessions/0",
       "ip,port,frontend,backend,server,age,count,status,source"},
      {"/api/monitoring/latency", "", "backends,errors,notes"},
      {"/api/monitoring/zustand", "", "at,overall,counts,findings,talkers"},
      {"/api/monitoring/bans", "", "settings,watching,events,active"},
      {"/api/monitoring/bans", "/settings", "enabled,threshold,window_seconds,duration_minutes"},
      {"/api/monitoring/bans", "/events/0",
       "id,ip,banned_at,source,reason,bad_count,threshold,window_seconds,reaction_ms,top_host,"
       "direct_ip,host_breakdown,country"},
      {"/api/monitoring/bans", "/active/0", "ip,reason,source,created_at,expires_at"},
      {"/api/dashboard/hosts", "/0", "name,backend_name,mode,is_active"},
      {"/api/devices", "/devices/0",
       "id,label,platform,serial,not_after,status,days_left,host_ids,host_names,"
       "mail_profile_id,last_seen,last_host,package_waiting,unlimited,eas_host,eas_email,"
       "eas_user,eas_domain,eas_upn,ews_path"},
      {"/api/persons", "/persons/0",
       "id,display_name,mail,source,dir_status,renamable,device_count,host_ids,host_names,"
       "rollout,eas_user,eas_domain,upn,status,devices_unusable,devices_total"},
      {"/api/monitoring/devices", "/0",
       "id,label,platform,status,last_seen,last_src_ip,last_host," + usageTail},
      {"/api/monitoring/persons", "/0",
       "id,display_name,mail,source,dir_status,status,devices," + usageTail +
           ",last_seen,last_host"},
      {"/api/monitoring/persons", "/0/devices/0",
       "id,label,platform,status,last_seen,last_src_ip,last_host," + usageTail},
  };
  // Each case makes its own request, even where several share a target, and a mismatch does not
  // keep the later cases from running.
  for (const auto& c : cases)
    EXPECT_EQ(KeysAt(Get(c.target), c.pointer), c.keys) << c.target << " " << c.pointer;
}

}  // namespace
}  // namespace dodive::api::testing
