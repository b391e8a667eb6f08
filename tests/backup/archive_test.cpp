#include "backup/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>

#include "testutil/raw_zip.h"
#include "testutil/testutil.h"

using namespace dodive;

TEST(Archive, WritesDeflatedEntriesWithoutTimesAndReadsThemBack) {
  testutil::TempDir dir;
  testutil::WriteFile(dir / "db", std::string(100000, 'd'));
  testutil::WriteFile(dir / "key", "k\n");
  std::string out = dir / "b.zip";
  {
    auto w = backup::Writer::Create(out);
    ASSERT_TRUE(w) << w.error().message;
    ASSERT_TRUE((*w)->AddFile(backup::kEntryDB, dir / "db"));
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  int err = 0;
  zip_t* z = zip_open(out.c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(z, nullptr);
  ASSERT_EQ(zip_get_num_entries(z, 0), 2);
  for (zip_uint64_t i = 0; i < 2; ++i) {
    zip_stat_t s;
    zip_stat_index(z, i, 0, &s);
    EXPECT_EQ(s.comp_method, ZIP_CM_DEFLATE);
    EXPECT_EQ(zip_file_extra_fields_count(z, i, ZIP_FL_CENTRAL | ZIP_FL_LOCAL), 0);
  }
  zip_discard(z);

  auto r = backup::Reader::Open(out);
  ASSERT_TRUE(r);
  const auto& es = (*r)->Entries();
  ASSERT_EQ(es.size(), 2u);
  EXPECT_EQ(es[0].name, "zerv.db");
  EXPECT_EQ(es[1].name, "secret.key");
  EXPECT_EQ(es[1].size, 2u);
  auto tmp = (*r)->ExtractTo(es[0], dir.str());
  ASSERT_TRUE(tmp);
  EXPECT_EQ(testutil::ReadFile(*tmp).size(), 100000u);
  EXPECT_NE(tmp->find("/zerv-restore-"), std::string::npos);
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
  std::filesystem::create_symlink(dir / "victim", dir / "secret.key.tmp");
  auto r = backup::Reader::Open(dir / "a.zip");
  ASSERT_TRUE(r);
  const auto& e = (*r)->Entries()[0];
  for (std::string taken : {dir / "link", dir / "victim", dir / "secret.key.tmp"}) {
    auto st = (*r)->ExtractToPath(e, taken, 0600);
    ASSERT_FALSE(st) << taken;
    EXPECT_NE(st.error().message.find("File exists"), std::string::npos) << st.error().message;
  }
  auto staged = (*r)->ExtractBeside(e, dir / "secret.key", 0600);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(testutil::ReadFile(*staged), "NEW");
  EXPECT_EQ(testutil::ReadFile(dir / "victim"), "root's\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
}

TEST(Archive, OversizedEntryIsRefusedAndLeavesNothing) {
  testutil::TempDir dir;
  testutil::RawZip(dir / "a.zip", {{"secret.key", std::string(1000, 'x')}});
  testutil::WriteFile(dir / "dest", "old");
  auto r = backup::Reader::Open(dir / "a.zip");
  ASSERT_TRUE(r);
  auto staged = (*r)->ExtractBeside((*r)->Entries()[0], dir / "dest", 0600, 999);
  ASSERT_FALSE(staged);
  EXPECT_TRUE(staged.error().Is(backup::kErrEntryTooLarge));
  EXPECT_EQ(testutil::ReadFile(dir / "dest"), "old");
  ASSERT_FALSE((*r)->ExtractToPath((*r)->Entries()[0], dir / "exact", 0600, 999));
  EXPECT_FALSE(std::filesystem::exists(dir / "exact"));
  auto t = (*r)->ExtractTo((*r)->Entries()[0], dir.str(), 999);
  ASSERT_FALSE(t);
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find("zerv-restore-"), std::string::npos);
    EXPECT_EQ(e.path().filename().string().find("dest.tmp"), std::string::npos);
  }
}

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
  for (std::string n : {std::string("b.pem"), std::string("a.pem"), std::string("c.key"),
                        std::string(251, 'l') + ".pem"})
    testutil::WriteFile(dir / n, n);
  std::filesystem::create_directory(dir / "d.pem");
  std::filesystem::create_symlink(dir / "a.pem", dir / "e.pem");
  EXPECT_EQ(backup::ListPEMFiles(dir.str()), (std::vector<std::string>{"a.pem", "b.pem"}));
  std::vector<std::string> links;
  EXPECT_EQ(backup::ListPEMFiles(dir.str(), &links), (std::vector<std::string>{"a.pem", "b.pem"}));
  EXPECT_EQ(links, std::vector<std::string>{"e.pem"});
  EXPECT_TRUE(backup::ListPEMFiles(dir / "missing").empty());
}
