#include <nlohmann/json.hpp>

#include "fixture.h"
#include "log/log.h"
#include "store/certificates.h"

namespace dodive::store {
namespace {

using namespace std::chrono_literals;
using testing::StoreTest;
using testing::T0;
using testing::TestBox;

Certificate FullCert(const std::string& domain) {
  Certificate c;
  c.Domain = domain;
  c.Type = "letsencrypt";
  c.Status = "failed";
  c.Path = "/etc/haproxy/certs/" + domain + ".pem";
  c.ExpiresAt = T0() + 90 * 24h + 250ms;
  c.LastRenewedAt = T0() - 1h + 125ms;
  c.ErrorMessage = "acme: rate limited";
  c.ValidationMethod = "dns";
  c.DNSProvider = "hetzner";
  c.DNSCredentials = R"({"HETZNER_API_KEY":"s3cr3t"})";
  return c;
}

void ExpectSame(const Certificate& got, const Certificate& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Domain, want.Domain);
  EXPECT_EQ(got.Type, want.Type);
  EXPECT_EQ(got.Status, want.Status);
  EXPECT_EQ(got.Path, want.Path);
  EXPECT_EQ(got.ExpiresAt, want.ExpiresAt);
  EXPECT_EQ(got.LastRenewedAt, want.LastRenewedAt);
  EXPECT_EQ(got.ErrorMessage, want.ErrorMessage);
  EXPECT_EQ(got.ValidationMethod, want.ValidationMethod);
  EXPECT_EQ(got.DNSProvider, want.DNSProvider);
  EXPECT_EQ(got.DNSCredentials, want.DNSCredentials);
  EXPECT_EQ(got.CreatedAt, want.CreatedAt);
  EXPECT_EQ(got.UpdatedAt, want.UpdatedAt);
}

TEST_F(StoreTest, CertificateRoundTripWithSealedCredentials) {
  db->SetSecret(TestBox(3));
  auto c = FullCert("example.org");
  ASSERT_OK(UpsertCertificate(*db, c));
  ASSERT_GT(c.ID, 0);
  EXPECT_EQ(c.DNSCredentials, R"({"HETZNER_API_KEY":"s3cr3t"})");  // stays plain in the record
  auto stored = Text("SELECT dns_credentials FROM certificates");
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
  EXPECT_EQ(stored.find("s3cr3t"), std::string::npos);

  for (auto got : {GetCertificate(*db, c.ID), GetCertificateByDomain(*db, "example.org")}) {
    ASSERT_OK(got);
    ASSERT_TRUE(got->has_value());
    ExpectSame(**got, c);
  }
  auto list = ListCertificates(*db);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  ExpectSame((*list)[0], c);

  auto j = nlohmann::json(c);
  EXPECT_EQ(j["dns_credentials"], "");  // the key is there, always empty
  EXPECT_EQ(j.dump().find("s3cr3t"), std::string::npos);
  EXPECT_FALSE(j.contains("sans"));
  c.SANs = {"example.org", "www.example.org"};
  EXPECT_EQ(nlohmann::json(c)["sans"].size(), 2u);

  // Host names know no case: the lookup finds the row whatever case it is asked in.
  auto other = GetCertificateByDomain(*db, "Example.ORG");
  ASSERT_OK(other);
  ASSERT_TRUE(other->has_value());
  EXPECT_EQ((*other)->ID, c.ID);
  auto none = GetCertificateByDomain(*db, "example.net");
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

// Names are stored lower-cased; a row stored under another case before is taken over by the
// next upsert of the name instead of a second row beside it.
TEST_F(StoreTest, CertificateNamesAreStoredLowerCased) {
  auto c = FullCert("Shop.Example.ORG");
  ASSERT_OK(UpsertCertificate(*db, c));
  EXPECT_EQ(c.Domain, "shop.example.org");
  EXPECT_EQ(Text("SELECT domain FROM certificates"), "shop.example.org");

  Sql("INSERT INTO certificates (domain, type, path) VALUES ('Old.Example.org', 'custom', "
      "'/Old.Example.org.pem')");
  auto old = GetCertificateByDomain(*db, "old.example.org");
  ASSERT_OK(old);
  ASSERT_TRUE(old->has_value());
  auto again = FullCert("old.example.org");
  ASSERT_OK(UpsertCertificate(*db, again));
  EXPECT_EQ(again.ID, (*old)->ID);
  EXPECT_EQ(Count("certificates"), 2);
  EXPECT_EQ(Text("SELECT domain FROM certificates WHERE id = " + std::to_string(again.ID)),
            "old.example.org");
}

TEST_F(StoreTest, CertificateUpsertKeepsIdentityAndCreation) {
  auto first = FullCert("a.example.org");
  ASSERT_OK(UpsertCertificate(*db, first));
  Sql("UPDATE certificates SET created_at = '2025-01-01 00:00:00', updated_at = '2025-01-01 "
      "00:00:00'");

  Certificate second;
  second.Domain = "a.example.org";
  second.Type = "custom";
  second.Status = "active";
  second.Path = "/other.pem";
  second.ValidationMethod = "http";
  second.DNSCredentials = "{}";
  ASSERT_OK(UpsertCertificate(*db, second));
  EXPECT_EQ(second.ID, first.ID);
  EXPECT_EQ(second.CreatedAt, clock::FromUTC(2025, 1, 1));
  EXPECT_NE(second.UpdatedAt, clock::FromUTC(2025, 1, 1));
  EXPECT_EQ(Count("certificates"), 1);

  auto got = GetCertificate(*db, first.ID);
  ASSERT_OK(got);
  ExpectSame(**got, second);  // every other column replaced, absent times written as NULL
  EXPECT_EQ((*got)->DNSCredentials, "{}");  // no box: stored and read plain
}

TEST_F(StoreTest, CertificateUpdatesAndDelete) {
  auto c = FullCert("b.example.org");
  ASSERT_OK(UpsertCertificate(*db, c));

  auto newExpiry = clock::FromUTC(2027, 6, 1, 8, 30, 0, 750ms);
  ASSERT_OK(UpdateCertificateExpiry(*db, c.ID, newExpiry));
  EXPECT_EQ(*(*GetCertificate(*db, c.ID))->ExpiresAt, newExpiry);

  ASSERT_OK(UpdateCertificateStatus(*db, c.ID, "active", "", std::nullopt, std::nullopt));
  auto got = GetCertificate(*db, c.ID);
  ASSERT_OK(got);
  EXPECT_EQ((*got)->Status, "active");
  EXPECT_EQ((*got)->ErrorMessage, "");
  EXPECT_FALSE((*got)->ExpiresAt.has_value());
  EXPECT_FALSE((*got)->LastRenewedAt.has_value());
  EXPECT_EQ(Count("certificates", "expires_at IS NULL AND last_renewed_at IS NULL"), 1);

  ASSERT_OK(UpdateCertificateStatus(*db, c.ID, "pending", "x", T0(), T0() - 1s));
  got = GetCertificate(*db, c.ID);
  EXPECT_EQ(*(*got)->ExpiresAt, T0());
  EXPECT_EQ(*(*got)->LastRenewedAt, T0() - 1s);

  // A record that is not there is named, never updated in silence.
  auto missing = UpdateCertificateStatus(*db, 999, "active", "", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Zertifikat 999 nicht gefunden");
  ASSERT_OK(DeleteCertificate(*db, c.ID));
  EXPECT_EQ(Count("certificates"), 0);
}

TEST_F(StoreTest, CertificateUnderAnotherKeyReadsWithEmptyCredentials) {
  db->SetSecret(TestBox(4));
  auto c = FullCert("c.example.org");
  ASSERT_OK(UpsertCertificate(*db, c));
  Sql("INSERT INTO certificates (domain, dns_credentials) VALUES ('legacy.example.org', '{}')");

  db->SetSecret(TestBox(5));
  log::Capture cap;
  auto list = ListCertificates(*db);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Domain, "c.example.org");
  EXPECT_EQ((*list)[0].DNSCredentials, "");
  EXPECT_EQ((*list)[0].DNSProvider, "hetzner");
  EXPECT_EQ((*list)[0].ExpiresAt, c.ExpiresAt);
  EXPECT_TRUE(cap.Contains("WARN: secret: ")) << cap.Text();
  EXPECT_EQ((*list)[1].DNSCredentials, "{}");  // plain legacy value passes through
}

// A request noted beside a certificate: the upserts of the certificate's own life (a renewal,
// a sync) leave it; a failure lands only while it is still pending, so a request dismissed
// meanwhile stays gone; the row's own fields never change through it.
TEST_F(StoreTest, CertificateRequestBesideTheRow) {
  auto c = FullCert("req.example.org");
  c.Status = "active";
  ASSERT_OK(UpsertCertificate(*db, c));
  ASSERT_OK(StartCertificateRequest(*db, c.ID, "http"));
  auto got = GetCertificate(*db, c.ID);
  ASSERT_OK(got);
  EXPECT_EQ((*got)->RequestStatus, "pending");
  EXPECT_EQ((*got)->RequestMethod, "http");
  EXPECT_TRUE((*got)->RequestedAt);

  ASSERT_OK(UpsertCertificate(*db, c));
  ASSERT_OK(FailCertificateRequest(*db, c.ID, "CA nicht erreichbar"));
  got = GetCertificate(*db, c.ID);
  EXPECT_EQ((*got)->RequestStatus, "failed");
  EXPECT_EQ((*got)->RequestError, "CA nicht erreichbar");
  EXPECT_EQ((*got)->Status, "active");
  EXPECT_EQ((*got)->Path, c.Path);
  EXPECT_EQ((*got)->ExpiresAt, c.ExpiresAt);
  nlohmann::json j = **got;
  EXPECT_EQ(j["request"]["status"], "failed");
  EXPECT_EQ(j["request"]["error_message"], "CA nicht erreichbar");

  ASSERT_OK(ClearCertificateRequest(*db, c.ID));
  ASSERT_OK(FailCertificateRequest(*db, c.ID, "zu spät"));
  got = GetCertificate(*db, c.ID);
  EXPECT_EQ((*got)->RequestStatus, "");
  EXPECT_EQ((*got)->RequestError, "");
  EXPECT_FALSE(nlohmann::json(**got).contains("request"));
}

}  // namespace
}  // namespace dodive::store
