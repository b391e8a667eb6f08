#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "exec/exec.h"
#include "fixture.h"
#include "store/device_certs.h"
#include "store/device_usage.h"
#include "store/persons.h"
#include "store/proxy_hosts.h"

namespace dodive::store::testing {
namespace {

using namespace std::chrono_literals;

class DeviceCertsTest : public StoreTest {};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Generates a self-signed certificate with the openssl command; an empty serial lets
// openssl choose a random one.
std::string MakeCert(const testutil::TempDir& dir, const std::string& name,
                     const std::string& serial) {
  std::vector<std::string> argv{"openssl",
                                "req",
                                "-x509",
                                "-newkey",
                                "ec",
                                "-pkeyopt",
                                "ec_paramgen_curve:P-256",
                                "-nodes",
                                "-keyout",
                                dir / (name + ".key"),
                                "-out",
                                dir / (name + ".pem"),
                                "-subj",
                                "/CN=" + name,
                                "-days",
                                "30"};
  if (!serial.empty()) {
    argv.push_back("-set_serial");
    argv.push_back(serial);
  }
  auto r = exec::Run(argv);
  EXPECT_TRUE(r && r->Ok()) << (r ? r->Combined() : r.error().message);
  return testutil::ReadFile(dir / (name + ".pem"));
}

std::string OpensslField(const testutil::TempDir& dir, const std::string& name,
                         const std::string& flag) {
  auto r = exec::Run({"openssl", "x509", "-noout", flag, "-in", dir / (name + ".pem")});
  EXPECT_TRUE(r && r->Ok()) << (r ? r->Combined() : r.error().message);
  auto out = Trim(r ? r->out : "");
  return out.substr(out.find('=') + 1);
}

TEST_F(DeviceCertsTest, SerialAndFingerprintMatchOpenssl) {
  // Random serials, one with the top bit set (DER adds a zero byte), one with a leading
  // zero byte in its 20-byte form, a small one and zero (no bytes in minimal form).
  std::vector<std::pair<std::string, std::string>> cases{
      {"random1", ""},        {"random2", ""},
      {"random3", ""},        {"topbit", "0x80112233445566778899"},
      {"leadzero", "0x00AB"}, {"small", "10"},
      {"zero", "0"}};
  for (const auto& [name, serial] : cases) {
    SCOPED_TRACE(name);
    auto pem = MakeCert(tmp_, name, serial);
    auto id = DeviceCertIdentity(pem);
    ASSERT_TRUE(id) << id.error().message;
    DeviceCert d;
    d.Label = name;
    d.Serial = id->Serial;
    d.Fingerprint = id->Fingerprint;
    d.CertPEM = pem;
    d.NotAfter = clock::Now() + 24h;
    ASSERT_TRUE(CreateDeviceCert(*db_, d));
    auto got = GetDeviceCert(*db_, d.ID);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->Serial, OpensslField(tmp_, name, "-serial"));
    std::string fp = OpensslField(tmp_, name, "-fingerprint");
    // openssl prints SHA1 by default; ask for SHA-256 explicitly.
    auto r = exec::Run(
        {"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", tmp_ / (name + ".pem")});
    ASSERT_TRUE(r && r->Ok());
    fp = Trim(r->out);
    fp = fp.substr(fp.find('=') + 1);
    fp.erase(std::remove(fp.begin(), fp.end(), ':'), fp.end());
    std::transform(fp.begin(), fp.end(), fp.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ((*got)->Fingerprint, "sha256:" + fp);
  }
  EXPECT_FALSE(DeviceCertIdentity("not a certificate"));
}

// Every combination of revoked, paused and expired decides allowlist and revocation set.
TEST_F(DeviceCertsTest, AllowlistAndRevocationMembership) {
  int64_t host = AddHost("web");
  struct Case {
    bool revoked, paused, expired;
  };
  std::vector<Case> cases;
  for (int m = 0; m < 8; ++m) cases.push_back({(m & 1) != 0, (m & 2) != 0, (m & 4) != 0});
  std::map<int64_t, Case> by_id;
  std::map<int64_t, std::string> serial_of;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    std::string serial = fmt::format("0{}", i);
    // Validity ends in one hour; "expired" devices are checked two hours later.
    int64_t id = AddDevice(serial, 0, c.expired ? 1h : 24h);
    ASSERT_TRUE(SetDeviceHosts(*db_, id, {host}));
    if (c.paused) {
      ASSERT_TRUE(PauseDeviceCert(*db_, id));
    }
    if (c.revoked) {
      ASSERT_TRUE(RevokeDeviceCert(*db_, id));
    }
    by_id[id] = c;
    serial_of[id] = serial;
  }
  fake_.Advance(2h);
  ASSERT_TRUE(RebuildDeviceCertHosts(*db_));
  std::vector<ProxyHost> hosts(1);
  hosts[0].ID = host;
  hosts[0].DeviceCertSerials = {"stale"};
  auto revoked = LoadDeviceCertSerials(*db_, hosts);
  ASSERT_TRUE(revoked) << revoked.error().message;
  for (const auto& [id, c] : by_id) {
    SCOPED_TRACE(fmt::format("revoked={} paused={} expired={}", c.revoked, c.paused, c.expired));
    const auto& list = hosts[0].DeviceCertSerials;
    bool in_allow = std::find(list.begin(), list.end(), serial_of[id]) != list.end();
    bool in_revoked = std::any_of(revoked->begin(), revoked->end(),
                                  [&](const DeviceCert& d) { return d.ID == id; });
    EXPECT_EQ(in_allow, !c.revoked && !c.paused && !c.expired);
    EXPECT_EQ(in_revoked, c.revoked && !c.expired);
  }
  // Only the one active device remains, and no stale entry.
  EXPECT_EQ(hosts[0].DeviceCertSerials, std::vector<std::string>{"00"});
}

TEST_F(DeviceCertsTest, AllowlistPerHostOrderingAndBoundaries) {
  int64_t h1 = AddHost("a"), h2 = AddHost("b"), h3 = AddHost("c");
  int64_t dB = AddDevice("BB"), dA = AddDevice("AA"), dEdge = AddDevice("CC", 0, 1h);
  ASSERT_TRUE(SetDeviceHosts(*db_, dB, {h1, h2, h3}));
  ASSERT_TRUE(SetDeviceHosts(*db_, dA, {h1}));
  ASSERT_TRUE(SetDeviceHosts(*db_, dEdge, {h1}));
  ASSERT_TRUE(RebuildDeviceCertHosts(*db_));
  fake_.Advance(1h);  // dEdge's validity ends exactly now: no longer admitted
  std::vector<ProxyHost> hosts(4);
  hosts[0].ID = h1;
  hosts[1].ID = 0;  // a host without id always gets an empty list
  hosts[2].ID = h2;
  hosts[3].ID = h2;  // the later host with the same id wins
  ASSERT_TRUE(LoadDeviceCertSerials(*db_, hosts));
  EXPECT_EQ(hosts[0].DeviceCertSerials, (std::vector<std::string>{"AA", "BB"}));
  EXPECT_TRUE(hosts[1].DeviceCertSerials.empty());
  EXPECT_TRUE(hosts[2].DeviceCertSerials.empty());
  EXPECT_EQ(hosts[3].DeviceCertSerials, std::vector<std::string>{"BB"});

  // Pausing removes a serial from every list and from the revocation set; resuming brings
  // it back with the next load.
  ASSERT_TRUE(PauseDeviceCert(*db_, dA));
  auto rev = LoadDeviceCertSerials(*db_, hosts);
  ASSERT_TRUE(rev);
  EXPECT_TRUE(rev->empty());
  EXPECT_EQ(hosts[0].DeviceCertSerials, std::vector<std::string>{"BB"});
  ASSERT_TRUE(ResumeDeviceCert(*db_, dA));
  ASSERT_TRUE(LoadDeviceCertSerials(*db_, hosts));
  EXPECT_EQ(hosts[0].DeviceCertSerials, (std::vector<std::string>{"AA", "BB"}));

  // The mirror only changes with a rebuild.
  ASSERT_TRUE(SetDeviceHosts(*db_, dA, {}));
  ASSERT_TRUE(LoadDeviceCertSerials(*db_, hosts));
  EXPECT_EQ(hosts[0].DeviceCertSerials, (std::vector<std::string>{"AA", "BB"}));
  ASSERT_TRUE(RebuildDeviceCertHosts(*db_));
  ASSERT_TRUE(LoadDeviceCertSerials(*db_, hosts));
  EXPECT_EQ(hosts[0].DeviceCertSerials, std::vector<std::string>{"BB"});
}

TEST_F(DeviceCertsTest, StateTransitionsKeepFirstTimes) {
  int64_t id = AddDevice("01");
  ASSERT_TRUE(PauseDeviceCert(*db_, id));
  auto paused_at = clock::Now();
  fake_.Advance(1min);
  ASSERT_TRUE(RevokeDeviceCert(*db_, id));
  auto revoked_at = clock::Now();
  fake_.Advance(1min);
  ASSERT_TRUE(RevokeDeviceCert(*db_, id));
  ASSERT_TRUE(ResumeDeviceCert(*db_, id));
  ASSERT_TRUE(PauseDeviceCert(*db_, id));
  auto d = GetDeviceCert(*db_, id);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->RevokedAt, revoked_at);
  EXPECT_EQ((*d)->PausedAt, paused_at);
  EXPECT_TRUE((*d)->Revoked());
  EXPECT_TRUE((*d)->Paused());
}

TEST_F(DeviceCertsTest, SightingsOnlyMoveForward) {
  int64_t id = AddDevice("0A");
  auto t1 = clock::Now() + 10min;
  ASSERT_TRUE(RecordDeviceCertSeen(*db_, "0A", "10.0.0.1", "a.example", t1));
  ASSERT_TRUE(RecordDeviceCertSeen(*db_, "0A", "10.0.0.2", "b.example", t1));  // equal: no change
  ASSERT_TRUE(
      RecordDeviceCertSeen(*db_, "0A", "10.0.0.3", "c.example", t1 - 1s));  // older: no change
  ASSERT_TRUE(
      RecordDeviceCertSeen(*db_, "FFFF", "10.0.0.4", "d.example", t1 + 1h));  // unknown serial
  auto d = GetDeviceCert(*db_, id);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->LastSeen, t1);
  EXPECT_EQ((*d)->LastSrcIP, "10.0.0.1");
  EXPECT_EQ((*d)->LastHost, "a.example");
  EXPECT_EQ((*d)->ProvisionedAt, t1);
  ASSERT_TRUE(RecordDeviceCertSeen(*db_, "0A", "10.0.0.5", "e.example", t1 + 500ms));
  d = GetDeviceCert(*db_, id);
  EXPECT_EQ((*d)->LastSeen, t1 + 500ms);
  EXPECT_EQ((*d)->LastHost, "e.example");
  EXPECT_EQ((*d)->ProvisionedAt, t1);  // set once
}

TEST_F(DeviceCertsTest, CreateUpdateListAndDelete) {
  int64_t person = AddPerson("Anna");
  int64_t host = AddHost("web");
  DeviceCert d;
  d.Label = "Telefon";
  d.Serial = "0B";
  d.Fingerprint = "sha256:x";
  d.CertPEM = "pem";
  d.NotAfter = clock::Now() + 24h;
  d.EWSPath = "   ";
  d.PersonID = person;
  ASSERT_TRUE(CreateDeviceCert(*db_, d));
  EXPECT_EQ(d.Platform, "other");
  EXPECT_GT(d.ID, 0);
  EXPECT_EQ(d.CreatedAt, clock::Now());
  auto got = GetDeviceCert(*db_, d.ID);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Platform, "other");
  EXPECT_EQ((*got)->EWSPath, "/EWS/Exchange.asmx");
  EXPECT_EQ((*got)->PersonID, person);
  EXPECT_EQ((*got)->MailProfileID, 0);
  EXPECT_TRUE((*got)->HostIDs.empty());
  EXPECT_FALSE((*got)->RevokedAt || (*got)->PausedAt || (*got)->LastSeen || (*got)->ProvisionedAt);

  DeviceCert dup = d;
  auto st = CreateDeviceCert(*db_, dup);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrConstraint)) << st.error().message;

  d.Label = "Telefon neu";
  d.Platform = "";
  d.EWSPath = " /ews/x ";
  d.Serial = "changed";
  ASSERT_TRUE(UpdateDeviceCert(*db_, d));
  got = GetDeviceCert(*db_, d.ID);
  EXPECT_EQ((*got)->Label, "Telefon neu");
  EXPECT_EQ((*got)->EWSPath, "/ews/x");
  EXPECT_EQ((*got)->Serial, "0B");

  fake_.Advance(1s);
  int64_t other = AddDevice("0C", person);
  ASSERT_TRUE(SetDeviceHosts(*db_, other, {host}));
  auto list = ListPersonDevices(*db_, person);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, other);  // newest first
  EXPECT_EQ((*list)[0].HostIDs, std::vector<int64_t>{host});
  EXPECT_TRUE((*list)[1].HostIDs.empty());

  auto none = GetDeviceCert(*db_, 9999);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Deleting takes the device's own hosts, mirror rows and packages along.
  ASSERT_TRUE(RebuildDeviceCertHosts(*db_));
  ASSERT_TRUE(db_->Exec(
      "INSERT INTO device_enrollments (token, device_cert_id, kind, payload_enc, expires_at) "
      "VALUES ('t', ?, 'p12', x'00', '2030-01-01 00:00:00')",
      {other}));
  ASSERT_TRUE(DeleteDeviceCert(*db_, other));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_cert_hosts"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_hosts"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM device_enrollments"), 0);
}

TEST_F(DeviceCertsTest, MirrorSetter) {
  int64_t h1 = AddHost("a"), h2 = AddHost("b");
  int64_t d1 = AddDevice("01"), d2 = AddDevice("02");
  ASSERT_TRUE(SetHostDeviceCerts(*db_, h2, {d1}));
  ASSERT_TRUE(SetHostDeviceCerts(*db_, h1, {d2, 0, d1, d2, -1}));
  EXPECT_EQ(*ListDeviceCertHostIDs(*db_, d1), (std::vector<int64_t>{h1, h2}));
  EXPECT_EQ(*ListDeviceCertHostIDs(*db_, d2), std::vector<int64_t>{h1});
  ASSERT_TRUE(SetHostDeviceCerts(*db_, h1, {d2}));
  EXPECT_EQ(*ListDeviceCertHostIDs(*db_, d1), std::vector<int64_t>{h2});
  // A failing insert rolls the whole replacement back.
  EXPECT_FALSE(SetHostDeviceCerts(*db_, h1, {d1, 9999}));
  EXPECT_EQ(*ListDeviceCertHostIDs(*db_, d1), std::vector<int64_t>{h2});
  EXPECT_EQ(*ListDeviceCertHostIDs(*db_, d2), std::vector<int64_t>{h1});

  // The same along the device axis, read back from the host side.
  ASSERT_TRUE(SetDeviceCertHosts(*db_, d1, {h2, -3, h1, 0, h1}));
  EXPECT_EQ(*ListHostDeviceCertIDs(*db_, h1), (std::vector<int64_t>{d1, d2}));
  EXPECT_EQ(*ListHostDeviceCertIDs(*db_, h2), std::vector<int64_t>{d1});
  ASSERT_TRUE(SetDeviceCertHosts(*db_, d2, {}));
  EXPECT_EQ(*ListHostDeviceCertIDs(*db_, h1), std::vector<int64_t>{d1});
  EXPECT_FALSE(SetDeviceCertHosts(*db_, d1, {h1, 9999}));
  EXPECT_EQ(*ListDeviceCertHostIDs(*db_, d1), (std::vector<int64_t>{h1, h2}));
  EXPECT_TRUE(ListHostDeviceCertIDs(*db_, 9999)->empty());
  // What the setters wrote lasts until the next rebuild, which takes the devices' own host
  // lists (none here).
  ASSERT_TRUE(RebuildDeviceCertHosts(*db_));
  EXPECT_TRUE(ListHostDeviceCertIDs(*db_, h1)->empty());
}

TEST_F(DeviceCertsTest, JsonForm) {
  int64_t id = AddDevice("0D");
  auto d = *GetDeviceCert(*db_, id);
  nlohmann::json j = *d;
  EXPECT_FALSE(j.contains("cert_pem"));
  EXPECT_TRUE(j["host_ids"].is_array());
  EXPECT_TRUE(j["host_ids"].empty());
  EXPECT_TRUE(j["revoked_at"].is_null());
  EXPECT_EQ(j["created_at"], "2026-03-01T12:00:00Z");
  EXPECT_EQ(j["serial"], "0D");
  auto usage = ListDeviceUsage(*db_, clock::Now());
  ASSERT_TRUE(usage);
  nlohmann::json u = usage->front();
  EXPECT_EQ(u["id"], id);
  EXPECT_EQ(u["requests_total"], 0);
  EXPECT_EQ(u["status"], "");
}

}  // namespace
}  // namespace dodive::store::testing
