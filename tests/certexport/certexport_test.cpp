/*
 * These tests cover the certificate export from the stored grant to the delivered bundle. A grant
 * is validated, kept in a JSON store, rendered as a forced command into authorized_keys, and
 * finally looked up again by the exporter, which writes the certificate bundle and an audit event.
 * Real keys and certificates are generated for this, and each test that touches files works in its
 * own temporary folder. The SSH keys are shared by the whole program through K(), while stores,
 * logs and certificate folders are not shared between tests. Many expectations compare exact
 * German or English message texts, so rewording a message in the code under test breaks them.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "certexport/authkeys.h"
#include "certexport/exporter.h"
#include "certexport/fixtures.h"
#include "certexport/grants.h"
#include "log/log.h"
#include "textfmt/rfc3339.h"
#include "textfmt/textfmt.h"

namespace dodive::certexport {
namespace {

using testing::MakeCert;
using testing::SSHKey;

// The mask 07777 keeps the setuid, setgid and sticky bits next to the permissions, so a folder
// mode such as 02750 can be compared whole. If stat fails, the expectation is recorded and the
// result is 0, because st starts zeroed.
mode_t Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// One ed25519 and one RSA key for the whole program (ssh-keygen is not free).
struct Keys {
  testutil::TempDir dir;
  std::string ed, rsa, ecdsa;
  Keys() {
    ed = SSHKey(dir / "ed");
    rsa = SSHKey(dir / "rsa", "rsa");
    ecdsa = SSHKey(dir / "ec", "ecdsa");
  }
};
// The keys are generated on the first call and live until the program ends, when the static's
// folder is removed. Use this accessor instead of creating another Keys, which would run the key
// generation again.
const Keys& K() {
  static Keys k;
  return k;
}

// Returns the word at index n, counted from 0 and split at whitespace: for a plain public key
// line, 0 is the key type and 1 the Base64 blob. Past the end the last word read comes back, so
// the caller must know that the field exists.
std::string Field(const std::string& line, int n) {
  std::istringstream in(line);
  std::string f;
  for (int i = 0; i <= n; ++i) in >> f;
  return f;
}

// The public key is the shared ed25519 key unless the test replaces it afterwards, so grants made
// here differ by ID, certificate name and switch, not by key.
Grant MakeGrant(std::string id, std::string cert = "site.example", bool enabled = true) {
  Grant g;
  g.ID = std::move(id);
  g.Name = "Host " + g.ID;
  g.PublicKey = K().ed;
  g.CertName = std::move(cert);
  g.Enabled = enabled;
  return g;
}

TEST(AuthorizedKey, ParsesEntriesAndRefusesBrokenOnes) {
  const std::string ed_b64 = Field(K().ed, 1), rsa_b64 = Field(K().rsa, 1);
  struct Case {
    std::string text;
    bool ok;
    std::string type_or_error;  // key type on success, part of the message otherwise
    // The row with from, no-pty and command expects 3: the comma inside the quoted from value does
    // not split it, and the space and escaped quotes inside the command do not end the option
    // list.
    size_t options = 0;
  } cases[] = {
      {K().ed, true, "ssh-ed25519"},
      {K().rsa, true, "ssh-rsa"},
      {K().ecdsa, true, "ecdsa-sha2-nistp256"},
      {"# comment\n\n  " + K().ed + "  \n", true, "ssh-ed25519"},
      {"from=\"10.0.0.1,192.168.1.0/24\",no-pty,command=\"echo \\\"a b\\\"\" " + K().ed, true,
       "ssh-ed25519", 3},
      {"garbage line\n" + K().rsa, true, "ssh-rsa"},
      {"", false, "kein SSH-Schlüssel"},
      {"# only a comment", false, "kein SSH-Schlüssel"},
      {"ssh-ed25519 not*base64", false, "Base64"},
      {"ssh-rsa " + ed_b64, false, "passt nicht zum Inhalt"},
      {"ssh-ed25519 " + rsa_b64.substr(0, 40), false, ""},
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA==", false, "beschädigt"},
      {"from=\"10.0.0.1 " + K().ed, false, "Anführungszeichen"},
      {"ssh-foo " + ed_b64, false, "unbekannter Schlüsseltyp"},
  };
  for (const auto& c : cases) {
    auto k = ParseAuthorizedKey(c.text);
    // This has to be an ASSERT: the branches below read either the key or the error, and after a
    // mismatch the one they read would not exist.
    ASSERT_EQ(k.has_value(), c.ok) << c.text << " → " << (k ? k->type : k.error().message);
    if (c.ok) {
      EXPECT_EQ(k->type, c.type_or_error);
      EXPECT_EQ(k->options.size(), c.options) << c.text;
    } else {
      EXPECT_NE(k.error().message.find(c.type_or_error), std::string::npos) << k.error().message;
    }
  }
  // The parser hands out option values unescaped, in the order written, and takes the text after
  // the blob as the comment.
  auto quoted = ParseAuthorizedKey("command=\"echo \\\"a b\\\"\",from=\"x\" " + K().ed);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(*quoted->options[0].value, "echo \"a b\"");
  EXPECT_EQ(quoted->comment, "host@example");
}

TEST(Grant, ValidateRules) {
  struct Case {
    std::string id, cert, key;
    std::string error;  // empty: accepted
  } cases[] = {
      {"web1", "site.example", K().ed, ""},
      {"a.b_c-D9", "site.example", K().rsa, ""},
      {std::string(64, 'a'), "x", K().ed, ""},
      {"", "x", K().ed, "invalid grant id \"\": must be non-empty"},
      {"a b", "x", K().ed, "invalid grant id \"a b\": must be non-empty and free of whitespace"},
      {"a\"b", "x", K().ed, "must be non-empty and free"},
      {"a;id", "x", K().ed, "invalid grant id \"a;id\": only letters, digits, '.', '_' and '-'"},
      {"x$(id)", "x", K().ed, "only letters"},
      {"y`id`", "x", K().ed, "only letters"},
      {"-web", "x", K().ed, "only letters"},
      {std::string(65, 'a'), "x", K().ed, "only letters"},
      {"w", "a..b", K().ed, "invalid cert_name \"a..b\": no path separators, double-dots"},
      {"w", "../x", K().ed, "invalid cert_name"},
      {"w", "x.pem/", K().ed, "invalid cert_name"},
      {"w", "", K().ed, "invalid cert_name"},
      {"w", "x", "ssh-ed25519 AAAA", "invalid public_key: "},
      {"w", "x", "from=\"10.0.0.1\",no-pty " + K().ed, ""},
      {"w", "x", "from=\"10.0.0.1\\\" x\" " + K().ed, "invalid public_key: Option from="},
      {"w", "x", "from=\"a\",from=\"b\" " + K().ed, "mehrfach"},
  };
  // Each refused row spoils a single field, so the message shows which rule fired. For IDs,
  // whitespace and quotes get the first message and other forbidden characters the second; 64
  // characters pass and 65 do not.
  for (const auto& c : cases) {
    Grant g = MakeGrant(c.id, c.cert);
    g.PublicKey = c.key;
    auto st = g.Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.id << " " << c.cert << ": " << st.error().message;
    } else {
      ASSERT_FALSE(st) << c.id << " " << c.cert;
      EXPECT_NE(st.error().message.find(c.error), std::string::npos) << st.error().message;
    }
  }
}

TEST(Time, FormatAndParseRoundTrip) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Half a second is 500000000 ns, and the formatter drops trailing zeros, giving ".5". The parser
  // accepts ".500" as the same instant, and 14:00:05 at +02:00 equals 12:00:05 UTC.
  auto t = clock::FromUTC(2026, 3, 1, 12, 0, 5, std::chrono::nanoseconds(500000000));
  EXPECT_EQ(textfmt::FormatRFC3339Nano(t), "2026-03-01T12:00:05.5Z");
  EXPECT_EQ(textfmt::ParseRFC3339("2026-03-01T12:00:05.5Z"), t);
  EXPECT_EQ(textfmt::ParseRFC3339("2026-03-01T14:00:05.500+02:00"), t);
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  // The formatter follows the process's time zone: on 1 March Berlin is still on winter time, so
  // 12:00 UTC prints as 13:00 with +01:00. TZ is set back to UTC afterwards because it would
  // otherwise stay in force for later tests in this process.
  EXPECT_EQ(textfmt::FormatRFC3339Nano(t), "2026-03-01T13:00:05.5+01:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // In order: a space instead of "T", a day that February lacks, no zone offset, no date at all,
  // and a decimal point without digits.
  for (const char* bad : {"2026-03-01 12:00:05Z", "2026-02-30T00:00:00Z", "2026-03-01T12:00:05",
                          "yesterday", "2026-03-01T12:00:05.Z"})
    EXPECT_FALSE(textfmt::ParseRFC3339(bad)) << bad;
}

TEST(JSONStore, FreshStoreFileModesAndRoundTrip) {
  testutil::TempDir dir;
  std::string path = dir / "a/b/grants.json";
  auto store = NewJSONStore(path);
  ASSERT_TRUE(store) << store.error().message;
  // The leading 2 is the setgid bit: on Linux, files created in the folder take over its group,
  // which the 0640 files below then let read.
  EXPECT_EQ(Mode(dir / "a/b"), 02750u);
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(Mode(path + ".lock"), 0640u);
  EXPECT_EQ(testutil::ReadFile(path), "{\n  \"enabled\": false,\n  \"grants\": {}\n}");

  Grant b = MakeGrant("b"), a = MakeGrant("a"), c = MakeGrant("c");
  a.PublicKey = "from=\"10.0.0.1\" " + K().ed;  // options and comment are stored unchanged
  a.LastUsedAt = clock::FromUTC(2026, 1, 2, 3, 4, 5);
  // Stored as b, a, c and expected back as a, b, c, so the list order comes from the IDs and not
  // from the order of insertion.
  for (const auto& g : {b, a, c}) ASSERT_TRUE((*store)->Put(g));
  auto list = (*store)->List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].ID + (*list)[1].ID + (*list)[2].ID, "abc");
  EXPECT_EQ((*list)[0].PublicKey, a.PublicKey);
  EXPECT_EQ((*list)[0].LastUsedAt, a.LastUsedAt);
  std::string file = testutil::ReadFile(path);
  EXPECT_NE(file.find("\"last_used_at\": \"2026-01-02T03:04:05Z\""), std::string::npos) << file;
  EXPECT_NE(file.back(), '\n');

  // A Put without a last use removes the stored one; the switch keeps every grant.
  a.LastUsedAt.reset();
  ASSERT_TRUE((*store)->Put(a));
  ASSERT_TRUE((*store)->SetGloballyEnabled(true));
  auto got = (*store)->Get("a");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->LastUsedAt);
  // A failed read turns into false here and fails the expectation as well, so an error cannot pass
  // for an enabled switch.
  EXPECT_EQ((*store)->GloballyEnabled().value_or(false), true);
  EXPECT_EQ((*store)->List()->size(), 3u);

  // A refused grant and a missing ID change nothing.
  std::string before = testutil::ReadFile(path);
  Grant bad = MakeGrant("a;id");
  EXPECT_FALSE((*store)->Put(bad));
  auto del = (*store)->Delete("zz");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(kNotFound));
  EXPECT_EQ(del.error().message, "grant \"zz\" not found");
  EXPECT_EQ(testutil::ReadFile(path), before);

  // Opening again does not touch an existing store.
  ASSERT_TRUE(NewJSONStore(path));
  EXPECT_EQ(testutil::ReadFile(path), before);
}

TEST(JSONStore, DamagedOrMissingFileFailsAndIsNeverRewritten) {
  testutil::TempDir dir;
  std::string path = dir / "grants.json";
  auto store = NewJSONStore(path);
  ASSERT_TRUE(store);
  // The contents fail at different depths: broken syntax, an array instead of an object, a switch
  // of the wrong type, and an unreadable time inside one grant. Each must make reads and writes
  // fail alike, since a write that took the damaged file for an empty store would wipe out all
  // grants.
  for (std::string content : {"{not json", "[1,2]", "{\"enabled\": \"yes\"}",
                              "{\"grants\": {\"a\": {\"last_used_at\": \"gestern\"}}}"}) {
    testutil::WriteFile(path, content);
    EXPECT_FALSE((*store)->List()) << content;
    EXPECT_FALSE((*store)->GloballyEnabled()) << content;
    EXPECT_FALSE((*store)->Put(MakeGrant("a"))) << content;
    EXPECT_FALSE((*store)->SetGloballyEnabled(true)) << content;
    EXPECT_FALSE((*store)->Delete("a")) << content;
    EXPECT_EQ(testutil::ReadFile(path), content);
  }
  // A null or missing grants member is an empty set; other members are ignored.
  testutil::WriteFile(path, "{\"enabled\": true, \"grants\": null, \"x\": 1}");
  EXPECT_TRUE((*store)->List() && (*store)->List()->empty());
  // Opening through NewJSONStore creates a missing file, but a later Put does not. Otherwise a
  // store that vanished while in use would quietly come back with just the one new grant.
  std::filesystem::remove(path);
  EXPECT_FALSE((*store)->Put(MakeGrant("a")));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(JSONStore, LastUseTouchesOnlyAStoredGrant) {
  testutil::TempDir dir;
  auto store = NewJSONStore(dir / "grants.json");
  ASSERT_TRUE(store);
  Grant g = MakeGrant("web1");
  ASSERT_TRUE((*store)->Put(g));
  // Meanwhile the administrator changes the grant: only the last use is added to that.
  Grant changed = g;
  changed.Name = "neu";
  changed.Enabled = false;
  ASSERT_TRUE((*store)->Put(changed));
  auto t = clock::FromUTC(2026, 5, 1);
  // Only the ID and the time are passed, not a whole grant. Writing back the older copy g would
  // undo the new name and switch the grant on again.
  ASSERT_TRUE((*store)->TouchLastUsed("web1", t));
  auto got = (*store)->Get("web1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "neu");
  EXPECT_FALSE(got->Enabled);
  EXPECT_EQ(got->LastUsedAt, t);
  // A grant deleted meanwhile stays deleted.
  ASSERT_TRUE((*store)->Delete("web1"));
  EXPECT_FALSE((*store)->TouchLastUsed("web1", t));
  EXPECT_FALSE((*store)->Get("web1"));
}

// Several processes changing one store at once: every change survives.
TEST(JSONStore, ConcurrentProcessesLoseNoChange) {
  testutil::TempDir dir;
  std::string path = dir / "grants.json";
  ASSERT_TRUE(NewJSONStore(path));
  // Built before the fork, so the children inherit the finished key and none of them has to run
  // ssh-keygen.
  Grant proto = MakeGrant("x");
  constexpr int kProcs = 4, kEach = 15;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child opens the store on its own by path, so the processes share nothing but the
      // files. Failures are counted and reported through the exit status, because a failed
      // expectation inside a child would not reach the parent's test result. Leaving with _exit
      // also skips the destructors that would delete the temporary folders the parent still uses.
      JSONStore s(path);
      int fails = 0;
      for (int i = 0; i < kEach; ++i) {
        Grant g = proto;
        g.ID = "p" + std::to_string(p) + "-" + std::to_string(i);
        if (!s.Put(g)) ++fails;
        // Every process touches p0-0 at i = 0, 5 and 10, which adds contention on one grant. Only
        // process 0 counts a failure, and only after its first round: the others may run before
        // p0-0 has been stored. The order of the conditions matters, as the touch must run before
        // p is tested.
        if (i % 5 == 0 && !s.TouchLastUsed("p0-0", clock::Now()) && p == 0 && i > 0) ++fails;
      }
      ::_exit(fails == 0 ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  JSONStore s(path);
  auto list = s.List();
  ASSERT_TRUE(list) << list.error().message;
  // 4 processes × 15 grants with distinct IDs, p0-0 to p3-14, make 60. If one process overwrote
  // another's change, the list would be shorter.
  EXPECT_EQ(list->size(), size_t(kProcs * kEach));
}

TEST(AuthorizedKeys, RenderFiltersSortsAndKeepsOnlySourceRestrictions) {
  Grant web2 = MakeGrant("web2"), mail = MakeGrant("mail"), web10 = MakeGrant("web10");
  // Of these options only from and expiry-time may reach the output. The grant's own command must
  // give way to the export command, and no-pty and permitopen are dropped because each line starts
  // with "restrict".
  web10.PublicKey =
      "no-pty,from=\"192.168.1.0/24,!192.168.1.5\",expiry-time=\"20300101\","
      "command=\"/bin/sh\",permitopen=\"x:1\" " +
      K().rsa;
  Grant off = MakeGrant("off", "x", false);
  Grant shell = MakeGrant("x;$SSH_ORIGINAL_COMMAND");  // only a hand-edited store holds this
  Grant broken = MakeGrant("broken");
  broken.PublicKey = "ssh-ed25519 AAAA";
  // The grants go in unsorted and come out in byte order of their IDs: mail, web10, web2, since
  // '1' sorts before '2'. The disabled grant, the one with shell characters in its ID and the one
  // with a damaged key leave no line, and they do not stop the others from being written.
  std::string text =
      RenderAuthorizedKeys("/usr/local/bin/dodi-ve", {web2, mail, web10, off, shell, broken});
  // Expected lines end after the type and the blob, so the comment of the stored key is not
  // carried over.
  const std::string ed = Field(K().ed, 0) + " " + Field(K().ed, 1);
  const std::string rsa = Field(K().rsa, 0) + " " + Field(K().rsa, 1);
  EXPECT_EQ(text, std::string(kAuthorizedKeysHeader) +
                      "restrict,command=\"/usr/local/bin/dodi-ve cert-export --grant-id=mail\" " +
                      ed +
                      "\n"
                      "restrict,from=\"192.168.1.0/24,!192.168.1.5\",expiry-time=\"20300101\","
                      "command=\"/usr/local/bin/dodi-ve cert-export --grant-id=web10\" " +
                      rsa +
                      "\n"
                      "restrict,command=\"/usr/local/bin/dodi-ve cert-export --grant-id=web2\" " +
                      ed + "\n");
  EXPECT_EQ(RenderAuthorizedKeys("/x", {off}), kAuthorizedKeysHeader);
  // A certificate folder other than the command's default rides along, as one shell word
  // whatever it holds; the default one is not named.
  EXPECT_EQ(RenderAuthorizedKeys("/x", {mail}, kDefaultCertDir),
            RenderAuthorizedKeys("/x", {mail}));
  // The second value of each pair is the folder as a shell word: plain when nothing needs quoting,
  // otherwise in single quotes, where an inner quote becomes '\''.
  for (auto [dir, word] :
       {std::pair{"/srv/certs", "/srv/certs"}, std::pair{"/srv/my certs;x", "'/srv/my certs;x'"},
        std::pair{"/srv/it's", "'/srv/it'\\''s'"}}) {
    // Two layers of quoting are at work: first the folder as a shell word, then the whole command
    // as the double-quoted value of the key option.
    EXPECT_EQ(RenderAuthorizedKeys("/x", {mail}, dir),
              std::string(kAuthorizedKeysHeader) + "restrict,command=" +
                  textfmt::Quote(std::string("/x cert-export --grant-id=mail --cert-dir=") + word) +
                  " " + ed + "\n");
  }
}

TEST(Service, SyncsAfterEveryChangeAndWarnsWithoutFolder) {
  testutil::TempDir dir;
  auto opened = NewJSONStore(dir / "store/grants.json");
  ASSERT_TRUE(opened);
  std::shared_ptr<Store> store = std::move(*opened);
  std::string keys = dir / "ssh/authorized_keys";
  auto syncer = std::make_shared<Syncer>(store, "/usr/local/bin/dodi-ve", keys);
  Service svc(store, syncer, dir / "audit.log");

  // Without the folder, or with a file in its place: stored, warned with the cause (in the
  // answer and in the log), no temporary file anywhere.
  {
    log::Capture cap;
    // The result is an error although the grant has been stored, as the Get below confirms.
    // Callers must read kSyncUnavailable as "saved, but the key file is out of date" and not as a
    // refused change.
    auto st = svc.SaveGrant(MakeGrant("web1"));
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kSyncUnavailable));
    const std::string cause = "Ordner " + (dir / "ssh/") + ": Datei oder Ordner nicht vorhanden";
    EXPECT_EQ(st.error().message, std::string(kSyncUnavailableText) + " (" + cause + ")");
    EXPECT_TRUE(cap.Contains("WARN: cert-export: authorized_keys nicht geschrieben: " + cause))
        << cap.Text();
    EXPECT_TRUE(store->Get("web1"));
    // A plain file now takes the folder's name, which has to be reported as a different cause from
    // a missing folder. It is removed at the end of the block, or creating the real folder would
    // fail.
    testutil::WriteFile(dir / "ssh", "kein Ordner");
    st = svc.SetEnabled(false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kSyncUnavailable));
    EXPECT_EQ(st.error().message,
              std::string(kSyncUnavailableText) + " (Ordner " + (dir / "ssh/") + ": kein Ordner)");
    std::filesystem::remove(dir / "ssh");
  }

  std::filesystem::create_directories(dir / "ssh");
  ASSERT_TRUE(svc.SetEnabled(true));
  EXPECT_EQ(Mode(keys), 0600u);
  std::string with = testutil::ReadFile(keys);
  EXPECT_NE(with.find("--grant-id=web1\" ssh-ed25519 "), std::string::npos) << with;
  // The switch is not in the file.
  ASSERT_TRUE(svc.SetEnabled(false));
  // The switch is therefore enforced at export time: the exporter refuses every grant while it is
  // off, even though the key lines stay in place.
  EXPECT_EQ(testutil::ReadFile(keys), with);
  ASSERT_TRUE(svc.DeleteGrant("web1"));
  EXPECT_EQ(testutil::ReadFile(keys), kAuthorizedKeysHeader);
  // A store failure returns at once and the file stays.
  auto missing = svc.DeleteGrant("web1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  // Anything else left in the folder, such as a temporary file from writing the keys, fails here.
  for (auto& e : std::filesystem::directory_iterator(dir / "ssh"))
    EXPECT_EQ(e.path().filename(), "authorized_keys");
}

// ---- export --------------------------------------------------------------------------------

struct ExportFixture {
  // Must stay the first member: the initializers of certs and audit below use it, and being
  // destroyed last it outlives the store opened inside it.
  testutil::TempDir dir;
  std::unique_ptr<JSONStore> store;
  std::string certs = dir / "certs";
  std::string audit = dir / "log/cert-export.log";
  testing::CertFiles site, other;
  ExportFixture() {
    std::filesystem::create_directories(certs);
    // The log folder has to be made here, since the audit log is opened without creating its
    // folder; the success test relies on that when it deletes the folder.
    std::filesystem::create_directories(dir / "log");
    store = std::move(*NewJSONStore(dir / "store/grants.json"));
    site = MakeCert(dir.str(), "site");
    other = MakeCert(dir.str(), "other");
  }
  // Returns the whole log with the newest event first, so index 0 is the latest export. A read
  // error becomes an empty list, which the callers' checks on size or emptiness then catch.
  std::vector<AuditEvent> Log() {
    return ReadAuditLog(audit, 0).value_or(std::vector<AuditEvent>{});
  }
};

TEST(Exporter, RefusalsWriteNothingAndAreAudited) {
  ExportFixture f;
  testutil::WriteFile(f.certs + "/site.pem", f.site.cert + f.site.key_pkcs8);
  testutil::WriteFile(f.certs + "/mismatch.pem", f.site.cert + f.other.key_pkcs8);
  // Two certificates and no key: the number of blocks alone must not make a bundle acceptable.
  testutil::WriteFile(f.certs + "/certonly.pem", f.site.cert + f.other.cert);
  ASSERT_TRUE(f.store->Put(MakeGrant("site", "site")));
  ASSERT_TRUE(f.store->Put(MakeGrant("off", "site", false)));
  ASSERT_TRUE(f.store->Put(MakeGrant("mismatch", "mismatch")));
  ASSERT_TRUE(f.store->Put(MakeGrant("certonly", "certonly")));
  ASSERT_TRUE(f.store->Put(MakeGrant("nofile", "nofile")));

  struct Case {
    // The first row names a grant that is valid and enabled, so the global switch is the sole
    // reason for its refusal.
    bool global;
    std::string grant, error;
  } cases[] = {
      {false, "site", "cert export is globally disabled"},
      {true, "nope", "grant lookup: grant \"nope\" not found"},
      {true, "off", "grant \"off\" is disabled"},
      {true, "mismatch", "load cert \"mismatch\": private key does not match certificate: "},
      {true, "certonly",
       "load cert \"certonly\": bundle must contain at least one CERTIFICATE and one PRIVATE KEY "
       "block"},
      {true, "nofile", "load cert \"nofile\": read cert file: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(f.store->SetGloballyEnabled(c.global));
    FileAudit audit(f.audit);
    std::ostringstream out;
    auto st = Exporter(*f.store, audit, f.certs).Export("192.0.2.7", c.grant, out);
    ASSERT_FALSE(st) << c.grant;
    // rfind with position 0 matches only at the start, which makes this a prefix check. The rows
    // may thus leave out the tail, such as the system's reason for a failed read.
    EXPECT_EQ(st.error().message.rfind(c.error, 0), 0u) << st.error().message;
    EXPECT_TRUE(out.str().empty());
    auto log = f.Log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0].GrantID, c.grant);
    EXPECT_EQ(log[0].ClientIP, "192.0.2.7");
    EXPECT_FALSE(log[0].OK);
    EXPECT_EQ(log[0].Err, st.error().message);
    EXPECT_TRUE(log[0].Fingerprint.empty());
  }
  // Exactly one event per attempt, six in all, including the one for a grant that does not exist.
  EXPECT_EQ(f.Log().size(), std::size(cases));
  // A refused export does not count as a use of the grant.
  EXPECT_FALSE(f.store->Get("site")->LastUsedAt);
}

TEST(Exporter, SuccessWritesBundleVerbatimRecordsUseAndAudit) {
  ExportFixture f;
  // Chain, text between blocks and a traditional EC key: all of it goes out byte for byte.
  std::string bundle = f.site.cert + "Zwischentext\n" + f.other.cert + f.site.key_ec;
  testutil::WriteFile(f.certs + "/site.pem", bundle);
  ASSERT_TRUE(f.store->Put(MakeGrant("web1", "site")));
  ASSERT_TRUE(f.store->SetGloballyEnabled(true));
  FileAudit audit(f.audit);
  std::ostringstream out;
  auto st = Exporter(*f.store, audit, f.certs).Export("", "web1", out);
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(out.str(), bundle);
  EXPECT_TRUE(f.store->Get("web1")->LastUsedAt);
  auto log = f.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].OK);
  // The bundle holds two certificates; the fingerprint logged is that of the site certificate,
  // which comes first and belongs to the key.
  EXPECT_EQ(log[0].Fingerprint, testing::Fingerprint(f.dir / "site.crt"));
  std::string line = testutil::ReadFile(f.audit);
  EXPECT_NE(line.find("\"client_ip\":\"\",\"fingerprint\":\""), std::string::npos) << line;
  // A successful event leaves the "err" member out altogether.
  EXPECT_EQ(line.find("\"err\""), std::string::npos);
  EXPECT_EQ(Mode(f.audit), 0640u);

  // Without a writable audit log the key never leaves.
  std::filesystem::remove_all(f.dir / "log");
  FileAudit lost(f.audit);
  std::ostringstream none;
  // The grant, the switch and the bundle are the ones that just worked, so the missing log folder
  // is the only cause of failure. The output must still be empty, which means the audit log has to
  // be opened before any byte is written.
  auto failed = Exporter(*f.store, lost, f.certs).Export("", "web1", none);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message.rfind("open audit log: open ", 0), 0u) << failed.error().message;
  EXPECT_TRUE(none.str().empty());
}

TEST(AuditLog, ReadsNewestFirstWithinLimit) {
  testutil::TempDir dir;
  std::string path = dir / "audit.log";
  // A log that does not exist yet reads as an empty list and not as an error.
  EXPECT_TRUE(ReadAuditLog(path, 10) && ReadAuditLog(path, 10)->empty());
  {
    FileAudit a(path);
    for (int i = 0; i < 5; ++i) {
      AuditEvent e;
      e.GrantID = "g" + std::to_string(i);
      ASSERT_TRUE(a.Record(e));
    }
  }
  auto ids = [](const std::vector<AuditEvent>& v) {
    std::string s;
    for (const auto& e : v) s += e.GrantID + " ";
    return s;
  };
  // The limit keeps the newest events, and 0 means no limit.
  EXPECT_EQ(ids(*ReadAuditLog(path, 2)), "g4 g3 ");
  EXPECT_EQ(ids(*ReadAuditLog(path, 0)), "g4 g3 g2 g1 g0 ");
  // A line that is not an event is skipped (so fewer come back); the last line may lack its
  // line feed.
  std::ofstream(path, std::ios::app) << "kein json\n\n{\"grant_id\":\"tail\",\"ok\":true}";
  // The limit counts lines that hold text, not events: "tail" is the first, "kein json" uses up
  // the second, and the blank line between them is free. With a limit of 3 there is room for g4 as
  // well.
  EXPECT_EQ(ids(*ReadAuditLog(path, 2)), "tail ");
  EXPECT_EQ(ids(*ReadAuditLog(path, 3)), "tail g4 ");

  // Across many blocks the newest lines come back in order; a line over 64 KiB among them
  // ends the reading with an error.
  std::string big = dir / "big.log";
  {
    std::ofstream out(big);
    // The err text varies from 0 to 96 characters, so line ends fall at shifting places within the
    // blocks in which the file is read backwards.
    for (int i = 0; i < 20000; ++i)
      out << "{\"grant_id\":\"g" << i << "\",\"ok\":false,\"err\":\"" << std::string(i % 97, 'x')
          << "\"}\n";
  }
  auto all = ReadAuditLog(big, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 20000u);
  // Samples every 997th entry: index 0 must be g19999 and index 997 must be g19002. A line lost or
  // doubled at a block border would shift all entries after it.
  for (int i = 0; i < 20000; i += 997)
    EXPECT_EQ((*all)[size_t(i)].GrantID, "g" + std::to_string(19999 - i));
  // The 70000-character line exceeds 64 KiB (65536) and sits just before the newest event. A limit
  // of 1 is met before the reader gets to it, while a limit of 2 has to read it and fails instead
  // of returning a partial list.
  std::ofstream(big, std::ios::app) << std::string(70000, 'y') << "\n{\"grant_id\":\"new\"}\n";
  EXPECT_EQ(ids(*ReadAuditLog(big, 1)), "new ");
  EXPECT_FALSE(ReadAuditLog(big, 2));
}

}  // namespace
}  // namespace dodive::certexport
