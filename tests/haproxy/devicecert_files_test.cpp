#include "haproxy/devicecert_files.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <filesystem>

#include "deviceca/ca.h"
#include "exec/exec.h"
#include "haproxy/layout.h"
#include "log/log.h"
#include "paths/paths.h"
#include "testutil/testutil.h"

namespace dodive::haproxy {
namespace {

namespace fs = std::filesystem;

class DeviceCertFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = paths::Paths::UnderRoot(tmp_.str());
    paths::Set(p_);
    fs::create_directories(p_.haproxy_dir);
  }
  void TearDown() override { paths::Set(paths::Paths{}); }
  static ino_t Inode(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }
  CertGateSet Gates(std::vector<std::pair<int64_t, std::vector<std::string>>> g) {
    CertGateSet s;
    for (auto& [id, serials] : g) {
      CertGate gate;
      gate.HostID = id;
      gate.ACLPath = CurrentLayout().DeviceCertACLPath(id);
      gate.Serials = serials;
      s.Gates[id] = gate;
      s.Order.push_back(id);
    }
    return s;
  }
  testutil::TempDir tmp_;
  paths::Paths p_;
};

TEST_F(DeviceCertFiles, FailedDeployPutsThePreviousFilesBackByRenaming) {
  Layout l = CurrentLayout();
  auto old = Gates({{1, {"AA01"}}});
  {
    rollbackSet rb;
    ASSERT_TRUE(publishDeviceAllowlists(rb, old));
    rb.commit();
  }
  ino_t before = Inode(l.DeviceCertACLPath(1));
  {
    rollbackSet rb;
    ASSERT_TRUE(publishDeviceCA(rb));  // creates the CA on first use
    ASSERT_TRUE(publishDeviceCRL({{"0A", {}}}, rb));
    // Host 1 admits nobody now, host 2 is new.
    ASSERT_TRUE(publishDeviceAllowlists(rb, Gates({{1, {}}, {2, {"BB02", "CC03"}}})));
    EXPECT_EQ(testutil::ReadFile(l.DeviceCertACLPath(1)), "");
    EXPECT_EQ(testutil::ReadFile(l.DeviceCertACLPath(2)), "BB02\nCC03\n");
    EXPECT_TRUE(fs::exists(l.device_ca_crl));
    rb.restore();
  }
  EXPECT_EQ(testutil::ReadFile(l.DeviceCertACLPath(1)), "AA01\n");
  EXPECT_EQ(Inode(l.DeviceCertACLPath(1)), before);
  EXPECT_FALSE(fs::exists(l.DeviceCertACLPath(2)));
  EXPECT_FALSE(fs::exists(l.device_ca_pem));
  EXPECT_FALSE(fs::exists(l.device_ca_crl));
  // The CA itself stays.
  EXPECT_TRUE(fs::exists(p_.device_ca_dir + "/ca.pem"));
  for (const auto& e : fs::recursive_directory_iterator(p_.haproxy_dir)) {
    EXPECT_FALSE(e.path().string().ends_with(".keep")) << e.path();
  }
}

// A file that cannot be put back is named in the log with what was tried, and the rollback
// goes on with the files before it.
TEST_F(DeviceCertFiles, ARollbackThatCannotPutAFileBackSaysWhichAndGoesOn) {
  Layout l = CurrentLayout();
  {
    rollbackSet rb;
    ASSERT_TRUE(publishDeviceAllowlists(rb, Gates({{1, {"AA01"}}})));
    rb.commit();
  }
  log::Capture cap;
  {
    rollbackSet rb;
    ASSERT_TRUE(publishDeviceCA(rb));
    ASSERT_TRUE(publishDeviceAllowlists(rb, Gates({{1, {"BB02"}}, {2, {"CC03"}}})));
    // Where the files of hosts 1 and 2 were, folders with content stand now.
    for (int64_t id : {1, 2}) {
      fs::remove(l.DeviceCertACLPath(id));
      testutil::WriteFile(l.DeviceCertACLPath(id) + "/held", "");
    }
    rb.restore();
  }
  const std::string log = cap.Text();
  EXPECT_NE(log.find("WARN: rollback: restore " + l.DeviceCertACLPath(1) + ": rename "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("WARN: rollback: remove " + l.DeviceCertACLPath(2) + ": "), std::string::npos)
      << log;
  // The CA copy, published before them, is gone again.
  EXPECT_FALSE(fs::exists(l.device_ca_pem));
}

// A released deploy drops its marker at once but keeps the previous files until discardKept:
// should a power loss bring the marker back, the next start still finds every copy it names.
TEST_F(DeviceCertFiles, AReleasedDeployKeepsItsCopiesUntilTheyAreDiscarded) {
  const std::string cfg = p_.haproxy_dir + "/haproxy.cfg";
  const std::string marker = cfg + ".deploying";
  testutil::WriteFile(cfg, "old\n");
  auto keeps = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(p_.haproxy_dir))
      n += e.path().string().ends_with(".keep");
    return n;
  };
  std::vector<fileSnapshot> kept;
  std::string marker_text;
  {
    rollbackSet rb(marker);
    rb.add(cfg);
    marker_text = testutil::ReadFile(marker);
    testutil::WriteFile(cfg + ".new", "new\n");
    ASSERT_EQ(::rename((cfg + ".new").c_str(), cfg.c_str()), 0);
    kept = rb.release();
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(testutil::ReadFile(cfg), "new\n");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(keeps(), 1);

  testutil::WriteFile(marker, marker_text);  // what a power loss could bring back
  auto restored = RecoverDeploy(marker, cfg);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(*restored, 1);
  EXPECT_EQ(testutil::ReadFile(cfg), "old\n");
  EXPECT_FALSE(fs::exists(marker));

  // Without a power loss the copies go with discardKept.
  testutil::WriteFile(cfg, "old\n");
  {
    rollbackSet rb(marker);
    rb.add(cfg);
    testutil::WriteFile(cfg + ".new", "new\n");
    ASSERT_EQ(::rename((cfg + ".new").c_str(), cfg.c_str()), 0);
    kept = rb.release();
  }
  EXPECT_EQ(keeps(), 1);
  discardKept(marker, kept);
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(keeps(), 0);
  EXPECT_EQ(testutil::ReadFile(cfg), "new\n");
}

// A stored serial that is none (an old or restored database) names no certificate of this CA:
// the revocation list and the allowlists leave it out, named in the log, and list the others,
// so that no such row stops a deploy or adds a line of its own.
TEST_F(DeviceCertFiles, StoredSerialsThatAreNoneStayOutOfTheFiles) {
  Layout l = CurrentLayout();
  rollbackSet rb;
  ASSERT_TRUE(publishDeviceCA(rb));
  log::Capture cap;
  ASSERT_TRUE(publishDeviceCRL({{"xyz", {}}, {"0A1B", {}}, {std::string(42, 'A'), {}}}, rb));
  ASSERT_TRUE(publishDeviceAllowlists(rb, Gates({{1, {"AA", "BB\nCC", "", "DD"}}})));
  rb.commit();
  EXPECT_NE(cap.Text().find("Seriennummer \"xyz\" eines Geräts wird nicht in die Sperrliste"),
            std::string::npos)
      << cap.Text();
  EXPECT_NE(cap.Text().find("\"BB\\nCC\" eines Geräts wird nicht in die Freigabeliste"),
            std::string::npos)
      << cap.Text();
  EXPECT_EQ(testutil::ReadFile(l.DeviceCertACLPath(1)), "AA\nDD\n");
  auto out = exec::Run({"openssl", "crl", "-in", l.device_ca_crl, "-noout", "-text"});
  ASSERT_TRUE(out);
  EXPECT_NE(out->Combined().find("Serial Number: 0A1B"), std::string::npos) << out->Combined();
  EXPECT_EQ(out->Combined().find("Serial Number: AAAA"), std::string::npos) << out->Combined();
}

TEST_F(DeviceCertFiles, PruneRemovesWhatNoHostNeeds) {
  Layout l = CurrentLayout();
  rollbackSet rb;
  ASSERT_TRUE(publishDeviceCA(rb));
  ASSERT_TRUE(publishDeviceAllowlists(rb, Gates({{1, {"AA"}}, {2, {"BB"}}})));
  rb.commit();
  testutil::WriteFile(l.crt_list_devicecerts, "x\n");
  testutil::WriteFile(tmp_ / "sock/zerv-tls-all-443-cert.sock", "");
  store::ProxyHost gated;
  gated.ID = 1;
  gated.Mode = "http";
  gated.TLSTermination = true;
  gated.DeviceCertAccess = true;
  gated.Hostnames = {"a.test"};
  auto stale = staleDeviceCertFiles({gated}, tmp_ / "sock", Gates({{1, {"AA"}}}));
  EXPECT_EQ(stale, std::vector<std::string>{l.DeviceCertACLPath(2)});
  pruneDeviceCertFiles(stale);
  EXPECT_TRUE(fs::exists(l.DeviceCertACLPath(1)));
  EXPECT_FALSE(fs::exists(l.DeviceCertACLPath(2)));
  EXPECT_TRUE(fs::exists(l.device_ca_pem));
  // The last host stops asking for device certificates.
  pruneDeviceCertFiles(staleDeviceCertFiles({}, tmp_ / "sock", CertGateSet{}));
  EXPECT_FALSE(fs::exists(l.DeviceCertACLPath(1)));
  EXPECT_FALSE(fs::exists(l.device_ca_pem));
  EXPECT_FALSE(fs::exists(l.crt_list_devicecerts));
  EXPECT_FALSE(fs::exists(tmp_ / "sock/zerv-tls-all-443-cert.sock"));
  EXPECT_TRUE(fs::exists(p_.device_ca_dir + "/ca.key"));
  // Nothing left to remove: the deploy may keep its marker's removal off the disk's way.
  EXPECT_TRUE(staleDeviceCertFiles({}, tmp_ / "sock", CertGateSet{}).empty());
}

TEST(DeviceCA, EnsureLoadAndCRL) {
  testutil::TempDir tmp;
  std::string dir = tmp / "ca";
  EXPECT_FALSE(deviceca::Load(dir));
  auto ca = deviceca::Ensure(dir);
  ASSERT_TRUE(ca) << ca.error().message;
  EXPECT_EQ(ca->CertPEM(), testutil::ReadFile(dir + "/ca.pem"));
  struct stat st {};
  ::stat((dir + "/ca.key").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testutil::ReadFile(dir + "/ca.key").find("BEGIN EC PRIVATE KEY"), std::string::npos);
  auto again = deviceca::Ensure(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CertPEM(), ca->CertPEM());  // loaded, not made anew
  auto crl = ca->CRL({{" 0a1b ", {}}, {"FF", clock::FromUTC(2026, 1, 1)}});
  ASSERT_TRUE(crl) << crl.error().message;
  testutil::WriteFile(tmp / "crl.pem", *crl);
  auto out = exec::Run(
      {"openssl", "crl", "-in", tmp / "crl.pem", "-noout", "-text", "-CAfile", dir + "/ca.pem"});
  ASSERT_TRUE(out);
  EXPECT_NE(out->Combined().find("verify OK"), std::string::npos) << out->Combined();
  EXPECT_NE(out->Combined().find("0A1B"), std::string::npos) << out->Combined();

  // A key of another CA does not belong to this certificate.
  auto other = deviceca::Ensure(tmp / "other");
  ASSERT_TRUE(other);
  fs::copy_file(tmp / "other/ca.key", dir + "/ca.key", fs::copy_options::overwrite_existing);
  auto mismatch = deviceca::Load(dir);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message,
            "CA-Schlüssel und -Zertifikat gehören nicht zusammen — vermutlich unvollständig "
            "wiederhergestellt");
}

}  // namespace
}  // namespace dodive::haproxy
