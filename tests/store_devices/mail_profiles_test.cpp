/*
 * Checks a person's mail profiles and the search for the proxy host that belongs to a mail address
 * or host name. Profiles are written either by hand or from the directory, and the two paths
 * differ: manual writes validate and trim, directory writes touch the row only when something
 * relevant changed. Host searches depend on the name order of the hosts and on their device access
 * flag, so the tests choose host names that would give a wrong answer if either were ignored.
 */
#include <gtest/gtest.h>

#include "fixture.h"
#include "store/mail_profiles.h"
#include "store/proxy_hosts.h"

namespace dodive::store::testing {
namespace {

class MailProfilesTest : public StoreTest {};

TEST_F(MailProfilesTest, NormaliseCreateUpdateAndHostDeletion) {
  int64_t p = AddPerson("Anna");
  int64_t h = AddHost("mail", true, R"(["mail.example.org"])");
  MailProfile m;
  m.PersonID = p;
  m.Name = "   ";
  // The name is trimmed before the check, so blanks alone count as no name.
  EXPECT_EQ(CreateMailProfile(*db_, m).error().message, "Das Profil braucht einen Namen");
  m.Name = " Büro ";
  m.ProxyHostID = h;
  m.Mail = " anna@example.org ";
  // A blank path is replaced by the default one, as read back below.
  m.EWSPath = "  ";
  ASSERT_TRUE(CreateMailProfile(*db_, m));
  auto got = GetMailProfile(*db_, m.ID);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Name, "Büro");
  EXPECT_EQ((*got)->Mail, "anna@example.org");
  EXPECT_EQ((*got)->EWSPath, "/EWS/Exchange.asmx");
  EXPECT_EQ((*got)->Source, "manual");
  EXPECT_EQ((*got)->CreatedAt, clock::Now());

  MailProfile missing = m;
  missing.ID = 9999;
  // The copy has a valid name, so the error can only come from the id.
  EXPECT_EQ(UpdateMailProfile(*db_, missing).error().message, "Mail-Profil 9999 nicht gefunden");
  m.Name = "";
  EXPECT_FALSE(UpdateMailProfile(*db_, m));

  MailProfile second;
  second.PersonID = p;
  second.Name = "archiv";
  ASSERT_TRUE(CreateMailProfile(*db_, second));
  auto list = ListPersonMailProfiles(*db_, p);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // By byte value the capital B of "Büro" would come before "archiv".
  EXPECT_EQ((*list)[0].Name, "archiv");  // case-insensitive order
  EXPECT_EQ((*list)[1].ProxyHostID, h);

  ASSERT_TRUE(db_->Exec("DELETE FROM proxy_hosts WHERE id = ?", {h}));
  // Deleting the host clears the link to 0 but keeps the profile.
  EXPECT_EQ((*GetMailProfile(*db_, m.ID))->ProxyHostID, 0);
  ASSERT_TRUE(DeleteMailProfile(*db_, m.ID));
  EXPECT_FALSE(*GetMailProfile(*db_, m.ID));
}

TEST_F(MailProfilesTest, EnsureDirectoryProfileWritesOnce) {
  int64_t p = AddPerson("Anna");
  int64_t h = AddHost("mail", true, R"(["mail.example.org"])");
  // Without a person or without a host there is nothing to attach to; both calls succeed and write
  // no row.
  ASSERT_TRUE(EnsureDirectoryMailProfile(*db_, 0, h, "x", "a@b", "u", "d"));
  ASSERT_TRUE(EnsureDirectoryMailProfile(*db_, p, 0, "x", "a@b", "u", "d"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM person_mail_profiles"), 0);
  ASSERT_TRUE(EnsureDirectoryMailProfile(*db_, p, h, "mail", "anna@example.org", "anna", "CORP"));
  auto list = *ListPersonMailProfiles(*db_, p);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Source, "ldap");
  auto updated_at = list[0].UpdatedAt;
  // Moves the clock so that a needless write would show as a changed UpdatedAt.
  fake_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(
      EnsureDirectoryMailProfile(*db_, p, h, "other name", "anna@example.org", "anna", "CORP"));
  list = *ListPersonMailProfiles(*db_, p);
  EXPECT_EQ(list[0].UpdatedAt, updated_at);  // nothing written
  EXPECT_EQ(list[0].Name, "mail");
  // A changed address updates the existing row but leaves the name alone, so a name the user has
  // edited would survive.
  ASSERT_TRUE(
      EnsureDirectoryMailProfile(*db_, p, h, "other name", "anna.b@example.org", "anna", "CORP"));
  list = *ListPersonMailProfiles(*db_, p);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Mail, "anna.b@example.org");
  EXPECT_EQ(list[0].Name, "mail");
}

TEST_F(MailProfilesTest, HostOfAMailDomain) {
  // Hosts are listed by name: "a-web" before "b-mail".
  AddHost("a-web", true, R"(["webmail.example.org"])");
  int64_t mail = AddHost("b-mail", true, R"(["mail.example.org"])");
  // Sorts first and matches the domain, but has no device access and must be passed over.
  AddHost("0-noaccess", false, R"(["mail.example.org", "example.org"])");
  auto r = FindProxyHostByMailDomain(*db_, "Anna@Example.ORG ");
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().message);
  // "webmail.example.org" also lies under the domain and its host sorts first, so the name "mail."
  // has to win over the order.
  EXPECT_EQ((*r)->ID, mail);

  // Candidate by one name, preferred through another name in a different domain.
  int64_t owa = AddHost("c-owa", true, R"(["corp.test", "owa.elsewhere.net"])");
  int64_t plain = AddHost("b-plain", true, R"(["portal.corp.test"])");
  r = FindProxyHostByMailDomain(*db_, "x@corp.test");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->ID, owa);
  ASSERT_TRUE(
      db_->Exec("UPDATE proxy_hosts SET hostnames = '[\"corp.test\"]' WHERE id = ?", {owa}));
  r = FindProxyHostByMailDomain(*db_, "x@corp.test");
  EXPECT_EQ((*r)->ID, plain);  // no preferred name: the first candidate

  // Ends with the same letters as the domain, which a plain suffix comparison would accept.
  AddHost("d-near", true, R"(["notcorp2.test"])");
  EXPECT_FALSE(*FindProxyHostByMailDomain(*db_, "x@corp2.test"));  // no dot before the domain
  EXPECT_FALSE(*FindProxyHostByMailDomain(*db_, "no-at-sign"));
  EXPECT_FALSE(*FindProxyHostByMailDomain(*db_, "ends-in@"));
}

TEST_F(MailProfilesTest, HostByName) {
  // Stored names are trimmed and folded like the searched one. The host has no device access,
  // which this lookup does not ask for.
  int64_t h = AddHost("a", false, R"([" Mail.Example.org ", "ÄRGER.example", "STRASSE.example"])");
  EXPECT_EQ((*FindProxyHostByHostname(*db_, "mail.example.ORG"))->ID, h);
  EXPECT_EQ((*FindProxyHostByHostname(*db_, " ärger.EXAMPLE"))->ID, h);
  EXPECT_FALSE(*FindProxyHostByHostname(*db_, "straße.example"));  // simple folding keeps ß
  EXPECT_FALSE(*FindProxyHostByHostname(*db_, "  "));
  EXPECT_FALSE(*FindProxyHostByHostname(*db_, "other.example"));
}

}  // namespace
}  // namespace dodive::store::testing
