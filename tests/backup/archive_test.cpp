/*
 * Checks that backup archives are written reproducibly and unpacked without touching anything
 * already on disk. The first test writes an archive with backup::Writer and reads it back three
 * ways: from its raw bytes, through libzip and through backup::Reader. The extraction tests take
 * hand-made zips from RawZip instead, so they don't depend on the writer. The last test covers the
 * rules for certificate file names, both for archive entries and for files in a folder. Each test
 * works in a temporary folder of its own.
 */
#include "backup/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "testutil/raw_zip.h"
#include "testutil/testutil.h"

using namespace dodive;

namespace {

// Zip numbers are little-endian: the bytes 21 00 read as 0x0021. Access through at() throws on a
// truncated archive instead of reading past its end.
uint16_t U16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b.at(at)) |
                               static_cast<unsigned char>(b.at(at + 1)) << 8);
}
uint32_t U32(const std::string& b, size_t at) {
  return U16(b, at) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
}

// The DOS time and date that each entry's central header and local header state, read from the
// archive's bytes: {name, central time, central date, local time, local date}.
struct StatedTime {
  std::string name;
  uint16_t centralTime, centralDate, localTime, localDate;
};
// Finds the end record, takes the entry count and directory offset from it, then walks the central
// headers and follows each one to its local header. On a mismatch it records a test failure and
// returns the entries gathered so far.
std::vector<StatedTime> StatedTimes(const std::string& zip) {
  std::vector<StatedTime> out;
  // The end record stands last, so the search runs backwards. The same four bytes could also occur
  // earlier, inside entry data.
  size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  // 22 bytes is the size of the end record without a comment. The fields read below all lie within
  // it.
  if (eocd == std::string::npos || eocd + 22 > zip.size()) {
    ADD_FAILURE() << "no end of central directory";
    return out;
  }
  size_t at = U32(zip, eocd + 16);
  for (uint16_t i = 0, n = U16(zip, eocd + 10); i < n; ++i) {
    if (U32(zip, at) != 0x02014b50) {
      ADD_FAILURE() << "central header " << i << " not at " << at;
      return out;
    }
    StatedTime t;
    t.centralTime = U16(zip, at + 12);
    t.centralDate = U16(zip, at + 14);
    size_t nameLen = U16(zip, at + 28), extra = U16(zip, at + 30), comment = U16(zip, at + 32);
    t.name = zip.substr(at + 46, nameLen);
    // The central header gives the position of the local header, which repeats the time and date
    // and could disagree with it.
    size_t local = U32(zip, at + 42);
    if (U32(zip, local) != 0x04034b50) {
      ADD_FAILURE() << "local header of " << t.name << " not at " << local;
      return out;
    }
    t.localTime = U16(zip, local + 10);
    t.localDate = U16(zip, local + 12);
    out.push_back(t);
    // A central header is 46 fixed bytes followed by name, extra field and comment. For "zerv.db"
    // with neither of the latter, the next header starts 53 bytes on.
    at += 46 + nameLen + extra + comment;
  }
  return out;
}

}  // namespace

// Entries state the fixed time 1980-01-01 00:00 in both headers, whatever the files' own times
// (the source file here is dated 2001), and no extra field carries another.
TEST(Archive, WritesDeflatedEntriesWithAFixedTimeAndReadsThemBack) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "db", std::string(100000, 'd'));
  testutil::WriteFile(dir / "key", "k\n");
  struct timespec dated[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "db").c_str(), dated, 0), 0);
  std::string out = dir / "b.zip";
  {
    auto w = backup::Writer::Create(out);
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_TRUE((*w)->AddFile(backup::kEntryDB, dir / "db"));
    // A refused file must not spoil the writer: the later AddData and Close still succeed, and the
    // archive ends up with just the two good entries.
    auto missing = (*w)->AddFile(backup::kEntryHAProxy, dir / "nope");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is("open"));
    // A link is never followed, not even to a file the archive could take.
    std::filesystem::create_symlink(dir / "key", dir / "linked");
    auto linked = (*w)->AddFile(backup::kEntryCrtList, dir / "linked");
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().Is(backup::kErrLink)) << linked.error().message;
    ASSERT_TRUE((*w)->AddData(backup::kEntryKey, "k\n"));
    ASSERT_TRUE((*w)->Close());
  }
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The archive contains the secret key, so only its owner may read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto times = StatedTimes(testutil::ReadFile(out));
  ASSERT_EQ(times.size(), 2u);
  for (const auto& t : times) {
    SCOPED_TRACE(t.name);
    // A DOS date packs years since 1980 from bit 9, the month from bit 5 and the day below: 0 + (1
    // << 5) + 1 = 0x21.
    EXPECT_EQ(t.centralDate, 0x21);  // 1980-01-01
    EXPECT_EQ(t.centralTime, 0);     // 00:00:00
    EXPECT_EQ(t.localDate, 0x21);
    EXPECT_EQ(t.localTime, 0);
  }
  EXPECT_EQ(backup::kEntryDOSDate, 0x21);

  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zip_get_num_entries(z, 0), 2);
  for (zip_uint64_t i = 0; i < 2; ++i) {
    zip_stat_t s;
    zip_stat_index(z, i, 0, &s);
    EXPECT_EQ(s.comp_method, ZIP_CM_DEFLATE);
    // Extra fields are counted in both headers, because a timestamp could be carried in either
    // one.
    EXPECT_EQ(zip_file_extra_fields_count(z, i, ZIP_FL_CENTRAL | ZIP_FL_LOCAL), 0);
  }
  // Closes the archive without writing anything back.
  zip_discard(z);

  auto r = backup::Reader::Open(out);
  ASSERT_TRUE(r);
  const auto& es = (*r)->Entries();
  ASSERT_EQ(es.size(), 2u);
  // Entries come back in the order in which they were added.
  EXPECT_EQ(es[0].name, "zerv.db");
  EXPECT_EQ(es[1].name, "secret.key");
  EXPECT_EQ(es[1].size, 2u);
  // ExtractTo picks a name of its own in the given folder and returns the full path.
  auto tmp = (*r)->ExtractTo(es[0], dir.str());
  ASSERT_TRUE(tmp);
  EXPECT_EQ(testutil::ReadFile(*tmp).size(), 100000u);
  EXPECT_NE(tmp->find("/zerv-restore-"), std::string::npos);
  // ExtractBeside returns the path of a staged copy next to the target, named after it with a
  // ".tmp-" suffix and carrying the requested mode.
  auto staged = (*r)->ExtractBeside(es[1], dir / "restored.key", 0640);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(staged->rfind(dir / "restored.key.tmp-", 0), 0u) << *staged;
  EXPECT_EQ(testutil::ReadFile(*staged), "k\n");
  struct stat sst {};
  ASSERT_EQ(stat(staged->c_str(), &sst), 0);
  EXPECT_EQ(sst.st_mode & 0777, 0640u);
}

// A name that is already taken (a link planted there, a leftover) is never written through:
// the copy to an exact path refuses it, the copy beside a file takes a fresh name.
TEST(Archive, ExtractionNeverWritesThroughWhatStandsAtTheName) {
  testutil::TempDir dir;
  testutil::RawZip(dir / "a.zip", {{"secret.key", "NEW"}});
  testutil::WriteFile(dir / "victim", "root's\n");
  std::filesystem::create_symlink(dir / "victim", dir / "link");
  // This link occupies the obvious staging name, so a copy written to a fixed "secret.key.tmp"
  // would end up in the victim file.
  std::filesystem::create_symlink(dir / "victim", dir / "secret.key.tmp");
  auto r = backup::Reader::Open(dir / "a.zip");
  ASSERT_TRUE(r);
  const auto& e = (*r)->Entries()[0];
  for (std::string taken : {dir / "link", dir / "victim", dir / "secret.key.tmp"}) {
    auto st = (*r)->ExtractToPath(e, taken, 0600);
    ASSERT_FALSE(st) << taken;
    // "File exists" is the system's text for EEXIST, so the refusal comes from the name being
    // taken and not from some other error.
    EXPECT_NE(st.error().message.find("File exists"), std::string::npos) << st.error().message;
  }
  auto staged = (*r)->ExtractBeside(e, dir / "secret.key", 0600);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(testutil::ReadFile(*staged), "NEW");
  // Unchanged content shows that neither the refused copies nor the staged one went through a
  // link.
  EXPECT_EQ(testutil::ReadFile(dir / "victim"), "root's\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
}

TEST(Archive, OversizedEntryIsRefusedAndLeavesNothing) {
  testutil::TempDir dir;
  testutil::RawZip(dir / "a.zip", {{"secret.key", std::string(1000, 'x')}});
  testutil::WriteFile(dir / "dest", "old");
  auto r = backup::Reader::Open(dir / "a.zip");
  ASSERT_TRUE(r);
  // The limit of 999 is one byte below the entry's 1000, the closest case that must fail.
  auto staged = (*r)->ExtractBeside((*r)->Entries()[0], dir / "dest", 0600, 999);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().Is(backup::kErrEntryTooLarge));
  EXPECT_EQ(testutil::ReadFile(dir / "dest"), "old");
  ASSERT_FALSE((*r)->ExtractToPath((*r)->Entries()[0], dir / "exact", 0600, 999));
  EXPECT_FALSE(std::filesystem::exists(dir / "exact"));
  auto t = (*r)->ExtractTo((*r)->Entries()[0], dir.str(), 999);
  ASSERT_FALSE(t);
  // Failed copies must not leave partial files behind, so the folder is searched for the staging
  // names of both ExtractTo and ExtractBeside.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find("zerv-restore-"), std::string::npos);
    EXPECT_EQ(e.path().filename().string().find("dest.tmp"), std::string::npos);
  }
}

// In the table an empty file name means that the entry is refused. The length limit is 200 bytes
// including ".pem": 196 + 4 passes, 197 + 4 does not.
TEST(Archive, EntryNamesAndPEMListing) {
  // A certificate entry is restored under its base name, whichever slash climbs out.
  for (auto [entry, file] : std::vector<std::pair<std::string, std::string>>{
           {"certs/a.pem", "a.pem"},
           {"certs/../../x.pem", "x.pem"},
           {"certs/..\\..\\evil.pem", "evil.pem"},
           {"certs/sub/*.shop.test.pem", "*.shop.test.pem"},
           {"certs/..pem", ""},
           {"certs/.pem", ""},
           {"certs/.hidden.pem", ""},
           {"certs/a.key", ""},
           {"certs/a b.pem", ""},
           // The longest name the folder takes, and one more byte.
           {"certs/" + std::string(196, 'l') + ".pem", std::string(196, 'l') + ".pem"},
           {"certs/" + std::string(197, 'l') + ".pem", ""},
           {"certs/", ""}}) {
    EXPECT_EQ(backup::CertEntryFile(entry).value_or(""), file) << entry;
  }
  testutil::TempDir dir;
  // The long name has 255 bytes, which the file system accepts but the 200-byte limit does not, so
  // it has to be left out of the listing.
  for (std::string n : {std::string("b.pem"), std::string("a.pem"), std::string("c.key"),
                        std::string(251, 'l') + ".pem"})
    testutil::WriteFile(dir / n, n);
  // A folder and a link with matching names are not listed. Links are reported only through the
  // optional second argument.
  std::filesystem::create_directory(dir / "d.pem");
  std::filesystem::create_symlink(dir / "a.pem", dir / "e.pem");
  EXPECT_EQ(backup::ListPEMFiles(dir.str()), (std::vector<std::string>{"a.pem", "b.pem"}));
  std::vector<std::string> links;
  EXPECT_EQ(backup::ListPEMFiles(dir.str(), &links), (std::vector<std::string>{"a.pem", "b.pem"}));
  EXPECT_EQ(links, std::vector<std::string>{"e.pem"});
  // A missing folder gives an empty list, not an error.
  EXPECT_TRUE(backup::ListPEMFiles(dir / "missing").empty());
}
