// The pinned client against a real slapd: LDAPS and StartTLS, the pin checked before the
// password leaves, the dial guard, paging, the mapping of directory users and groups.
#include <gtest/gtest.h>

#include "directory/client.h"
#include "slapd.h"

namespace dodive::directory {
namespace {

using namespace std::chrono_literals;
using dirtest::Slapd;
using dirtest::User;

// One slapd serves the whole suite, so entries a test adds stay visible to later tests and the
// BIND log keeps growing. Tests therefore compare Binds() before and after a call instead of
// expecting a fixed number.
class DirectoryClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ldap = new Slapd();
    ldap->Start();
    std::vector<User> users;
    // The defaults of User make these enabled (512) members of the access group. The number n also
    // yields the GUID and the account name, so user 7 becomes u7.
    for (int i = 1; i <= 1205; ++i)
      users.push_back({.n = i,
                       .cn = fmt::format("User {:04}", i),
                       .mail = fmt::format("user{}@example.org", i)});
    // 514 is 512 plus the bit 2 that marks a disabled account. Numbers from 5000 up stay clear of
    // 1 to 1205, so GUIDs and account names do not collide.
    users.push_back({.n = 5000, .cn = "Disabled One", .mail = "dis@example.org", .uac = 514});
    // There is no mail attribute here, so the address has to come from proxyAddresses. The
    // upper-case SMTP: prefix marks the primary one, placed second on purpose so that taking the
    // first value would fail.
    users.push_back({.n = 5001,
                     .cn = "Proxy Only",
                     .mail = "",
                     .proxyAddresses = {"smtp:second@example.org", "SMTP:Primary@Example.org"}});
    users.push_back({.n = 5002, .cn = "Outsider", .mail = "out@example.org", .member = false});
    ldap->AddUsers(users);
    // A user without objectGUID and a group without cn-like names apart from its DN.
    ldap->Add("dn: cn=No Guid,ou=People," + dirtest::kSuffix +
              "\nobjectClass: user\ncn: No Guid\nsn: x\nobjectCategory: person\nmail: "
              "noguid@example.org\n");
  }
  static void TearDownTestSuite() {
    // The destructor stops the server: SIGTERM, up to five seconds of waiting, then SIGKILL.
    delete ldap;
    ldap = nullptr;
  }

  // Returns a config that works as it stands, so a test that changes one field knows that field
  // caused the result. The port has to follow the mode, because the two listeners differ.
  Config Base(const std::string& mode = "ldaps") {
    Config c;
    c.Host = "127.0.0.1";
    c.TLSMode = mode;
    c.Port = mode == "ldaps" ? ldap->ldapsPort : ldap->ldapPort;
    c.PinSHA256 = ldap->Fingerprint();
    c.BaseDN = dirtest::kSuffix;
    c.BindDN = dirtest::kBindDN;
    c.BindPassword = dirtest::kBindPW;
    c.Scope = "mail";
    return c;
  }

  // Static because SetUpTestSuite runs before any fixture object exists.
  static Slapd* ldap;
};
Slapd* DirectoryClient::ldap = nullptr;

TEST_F(DirectoryClient, SearchesOverLDAPSAndStartTLSWithPaging) {
  for (std::string mode : {"ldaps", "starttls"}) {
    SCOPED_TRACE(mode);
    Config c = Base(mode);
    auto users = Search(c, In(60s));
    ASSERT_TRUE(users) << users.error().message;
    // 1205 + disabled + outsider; the entry without objectGUID is dropped, the one without a
    // mail attribute is not matched by (mail=*).
    EXPECT_EQ(users->size(), 1207u);
    c.Scope = "group";
    c.GroupDN = dirtest::kGroupDN;
    // This adds a condition on the disabled bit to the filter, so the server leaves that account
    // out: 1207 minus the disabled one minus the outsider is 1205.
    c.SkipBlocked = true;
    users = Search(c, In(60s));
    ASSERT_TRUE(users) << users.error().message;
    EXPECT_EQ(users->size(), 1205u);  // without the disabled one and the outsider
  }
}

TEST_F(DirectoryClient, MapsEntries) {
  Config c = Base();
  // A filter set by hand replaces the generated one completely. That is how "Proxy Only" can be
  // found although the scope "mail" would demand a mail attribute.
  c.Filter = "(|(cn=Disabled One)(cn=Proxy Only)(cn=User 0007))";
  auto users = Search(c, In(30s));
  ASSERT_TRUE(users) << users.error().message;
  ASSERT_EQ(users->size(), 3u);
  std::map<std::string, Entry> by;
  // Keyed by name because the server promises no order of results.
  for (auto& u : *users) by[u.DisplayName] = u;
  EXPECT_TRUE(by["Disabled One"].Disabled);
  EXPECT_EQ(by["Proxy Only"].Mail, "Primary@Example.org");
  EXPECT_FALSE(by["Proxy Only"].Disabled);
  const Entry& u7 = by["User 0007"];
  // The id is the 16 raw bytes in stored order as 32 hex digits, so it starts with 0700 for n = 7.
  // The usual GUID text form would swap the first groups.
  EXPECT_EQ(u7.ExtID, dirtest::GUIDHex(7));
  EXPECT_EQ(u7.ExtID.size(), 32u);
  EXPECT_EQ(u7.Mail, "user7@example.org");
  EXPECT_EQ(u7.UPN, "u7@example.org");
  EXPECT_EQ(u7.SAMAccount, "u7");
}

TEST_F(DirectoryClient, WrongPinFailsBeforeAnyBind) {
  for (std::string mode : {"ldaps", "starttls"}) {
    SCOPED_TRACE(mode);
    Config c = Base(mode);
    // The false pin has the full 64 hex digits, so what fails is the comparison and not the
    // length.
    c.PinSHA256 = std::string(64, 'a');
    int before = ldap->Binds();
    auto r = Search(c, In(20s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, kPinErrorText);
    EXPECT_TRUE(IsPinError(r.error()));
    // An unchanged count shows that the bind password was not sent to a server with the wrong
    // certificate.
    EXPECT_EQ(ldap->Binds(), before);
  }
  // The pin pasted with colons in upper case matches.
  Config c = Base();
  std::string colon;
  std::string fp = ldap->Fingerprint();
  // Puts a colon before each pair except the first: "ab12" becomes "ab:12".
  for (size_t i = 0; i < fp.size(); i += 2) colon += (i ? ":" : "") + fp.substr(i, 2);
  for (auto& ch : colon) ch = static_cast<char>(std::toupper(ch));
  c.PinSHA256 = colon;
  c.Filter = "(cn=User 0001)";
  auto r = Search(c, In(20s));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->size(), 1u);
}

// Each case breaks one field of a working config. The start of the message names the stage that
// failed (connect, TLS, bind or search); just the prefix is compared, since the rest can carry
// text from the resolver or a library.
TEST_F(DirectoryClient, RefusalsAndErrors) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"no pin", [](Config& c) { c.PinSHA256.clear(); },
       "kein Zertifikats-Fingerabdruck hinterlegt — die Einrichtung ist unvollständig"},
      {"cgnat", [](Config& c) { c.Host = "100.64.0.1"; },
       "verbinden: blocked: destination 100.64.0.1 is in the CGNAT metadata range 100.64.0.0/10"},
      {"refused", [](Config& c) { c.Port = 1; },
       "verbinden: Verbindung zu 127.0.0.1:1 fehlgeschlagen: Verbindung abgelehnt (kein Dienst auf "
       "diesem Port)"},
      {"unknown name", [](Config& c) { c.Host = "nx.invalid"; },
       "verbinden: Verbindung zu nx.invalid:" + std::to_string(ldap->ldapsPort) +
           " nicht möglich: nx.invalid lässt sich nicht auflösen: "},
      {"plain port for ldaps", [](Config& c) { c.Port = ldap->ldapPort; }, "TLS: "},
      {"wrong password", [](Config& c) { c.BindPassword = "nope"; },
       "anmelden als " + dirtest::kBindDN + ": LDAP Result Code 49"},
      {"empty password", [](Config& c) { c.BindPassword.clear(); },
       "anmelden als " + dirtest::kBindDN + ": "},
      {"bad base", [](Config& c) { c.BaseDN = "dc=nowhere"; }, "suchen: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = Base();
    tc.change(c);
    int before = ldap->Binds();
    auto r = Search(c, In(20s));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(tc.prefix)) << r.error().message;
    // In LDAP a simple bind with a DN and an empty password counts as unauthenticated, and a
    // server may answer it with success. It must be refused before it is sent, hence the unchanged
    // count.
    if (tc.name == "empty password") {
      EXPECT_EQ(ldap->Binds(), before);
    }
  }
}

// Peek takes neither pin nor credentials, so it can fetch the fingerprint before a config exists.
TEST_F(DirectoryClient, PeeksWithoutBind) {
  for (bool starttls : {false, true}) {
    int before = ldap->Binds();
    auto p = Peek("127.0.0.1", starttls ? ldap->ldapPort : ldap->ldapsPort, starttls, In(15s));
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->Fingerprint, ldap->Fingerprint());
    // The test certificate is self-signed, so subject and issuer are the same name.
    EXPECT_EQ(p->Subject, "CN=dc.example.org");
    EXPECT_EQ(p->Issuer, "CN=dc.example.org");
    EXPECT_GT(p->NotAfter, clock::Now() + std::chrono::hours(24 * 29));
    EXPECT_EQ(ldap->Binds(), before);
  }
  // The dial guard covers Peek too. Its text comes without the "verbinden: " that Search puts in
  // front.
  auto bad = Peek("100.64.0.1", 636, false, In(5s));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("blocked: destination")) << bad.error().message;
}

TEST_F(DirectoryClient, ListsGroupsSortedByName) {
  // Added after the group from the base entries, so finding it first shows that the list is sorted
  // and not in order of creation.
  ldap->Add("dn: cn=alpha,ou=Groups," + dirtest::kSuffix + "\nobjectClass: group\ncn: alpha\n");
  auto g = SearchGroups(Base(), In(20s));
  ASSERT_TRUE(g) << g.error().message;
  ASSERT_EQ(g->size(), 2u);
  EXPECT_EQ((*g)[0].Name, "alpha");
  EXPECT_EQ((*g)[1].Name, "ZERV-Zugang");
  EXPECT_EQ((*g)[1].DN, dirtest::kGroupDN);
}

TEST(DirectoryAddress, JoinsIPv6InBrackets) {
  EXPECT_EQ(JoinHostPort("::1", 636), "[::1]:636");
  EXPECT_EQ(JoinHostPort("dc.example.org", 389), "dc.example.org:389");
  // Lower-cases the input and drops whatever is not a hex digit: colon, space, hyphen and both
  // letters z go, abcdef09 remains.
  EXPECT_EQ(normaliseFingerprint("AB:cd ef-Zz09"), "abcdef09");
}

}  // namespace
}  // namespace dodive::directory
