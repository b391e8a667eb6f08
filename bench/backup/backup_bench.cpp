// Time of the full backup download and the full restore (handlers called as the router
// would) of a 200 MB database with 1,000 certificate files, beside the plain tools doing the
// same work: "sqlite3 .backup" + "zip -q", and "unzip" + "PRAGMA integrity_check".
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "api/server.h"
#include "api/system/update.h"
#include "exec/exec.h"
#include "paths/paths.h"
#include "store/db.h"
#include "testutil/testutil.h"

using namespace dodive;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Both ways to fail end in false but print different text: a result that is missing gives its
// error message, a process that ran without being Ok() gives its combined output.
bool Run(const std::vector<std::string>& argv, const std::string& cwd = "") {
  exec::Options o;
  o.cwd = cwd;
  auto r = exec::Run(argv, o);
  if (!r || !r->Ok()) {
    std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(),
                 r ? r->Combined().c_str() : r.error().message.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  testutil::TempDir tmp;
  // The paths are process-wide and must be set before anything below asks for them: the database
  // file and the certificate directory both come from paths::Get(). The last step of main puts
  // default Paths back.
  paths::Set(paths::Paths::UnderRoot(tmp.str()));
  const auto& p = paths::Get();
  fs::create_directories(p.data_dir);
  fs::create_directories(p.haproxy_certs_dir);
  auto db = store::DB::Open(p.db_path);
  if (!db) return 1;
  // 200 MB of rows beside the schema, and 1,000 certificate files of 3 KB.
  if (!(*db)->Exec("CREATE TABLE bench_pad (id INTEGER PRIMARY KEY, b BLOB)")) return 1;
  for (int i = 0; i < 200; ++i) {
    // 200 blobs of 1,048,576 bytes make 209,715,200 bytes. They are random so that compression
    // gains next to nothing and both archivers have to carry the full size.
    if (!(*db)->Exec("INSERT INTO bench_pad (b) VALUES (randomblob(1048576))")) return 1;
  }
  // The fixed seed gives the same certificate bytes in each run, so two runs archive equal files.
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) {
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    // 40 lines of 64 characters plus a newline are 2,600 bytes; with the BEGIN line (28) and the
    // END line (26) a file has 2,654 bytes. The text is PEM in form, with random content.
    for (int l = 0; l < 40; ++l) {
      for (int c = 0; c < 64; ++c)
        pem += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[rng() % 64];
      pem += "\n";
    }
    pem += "-----END CERTIFICATE-----\n";
    testutil::WriteFile(p.haproxy_certs_dir + "/c" + std::to_string(i) + ".pem", pem);
  }
  api::Server::Options o;
  // The server gets a raw pointer, while db keeps ownership; so the server is stopped before the
  // database is closed at the end.
  o.db = db->get();
  auto srv = api::Server::New(std::move(o));

  // Full backup.
  auto t0 = Clock::now();
  http::Request req;
  req.method = "POST";
  http::Response w;
  api::handleFullBackupDownload(*srv, req, w);
  double ours_backup = Secs(Clock::now() - t0);
  // The handler leaves the archive as a file and names it in the response, so both the status and
  // the path are checked before the path is used.
  if (w.status != 200 || w.filePath.empty()) return 1;
  std::string zip = tmp.str() + "/full.zip";
  // The move is outside the timed span. std::filesystem::rename throws when source and target are
  // on different filesystems, so the handler's file has to be on the one that holds tmp.
  fs::rename(w.filePath, zip);

  std::string plain = tmp.str() + "/plain";
  fs::create_directories(plain + "/certs");
  t0 = Clock::now();
  // The database is still open here, and .backup copies it through SQLite's backup interface,
  // which gives a consistent file where a plain copy might not.
  if (!Run({"sqlite3", p.db_path, ".backup " + plain + "/zerv.db"})) return 1;
  for (const auto& e : fs::directory_iterator(p.haproxy_certs_dir))
    if (e.path().extension() == ".pem")
      fs::copy_file(e.path(), plain + "/certs/" + e.path().filename().string());
  // zip runs inside the plain directory so that the archive holds the relative names zerv.db and
  // certs/. The unzip step below relies on that when it opens zerv.db directly under its output
  // directory.
  if (!Run({"zip", "-q", "-r", tmp.str() + "/plain.zip", "zerv.db", "certs"}, plain)) return 1;
  double tool_backup = Secs(Clock::now() - t0);

  // Full restore of that archive (multipart body spooled to a file, as the listener does).
  std::string boundary = "benchBoundary";
  std::string body_path = tmp.str() + "/body";
  {
    std::string head =
        "--" + boundary +
        "\r\nContent-Disposition: form-data; name=\"backup\"; filename=\"full.zip\"\r\n"
        "Content-Type: application/zip\r\n\r\n";
    testutil::WriteFile(body_path, head + testutil::ReadFile(zip) + "\r\n--" + boundary + "--\r\n");
  }
  http::Request rr;
  rr.method = "POST";
  rr.path = "/api/restore/full";
  rr.tempDir = tmp.str();
  rr.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  // 512 << 20 is 536,870,912 bytes, well above the roughly 210 million bytes that the random rows
  // leave in the archive.
  rr.body.SetLimit(512ull << 20);
  rr.body.SetMemory(testutil::ReadFile(body_path));
  http::Response rw;
  // The clock starts after the body has been read into memory, so reading the upload from disk is
  // not part of the restore time.
  t0 = Clock::now();
  api::handleFullBackupRestore(*srv, rr, rw);
  double ours_restore = Secs(Clock::now() - t0);
  std::string loc = rw.headers.Get("Location");
  // The outcome is taken from the redirect target and not from the status: a Location without
  // "success=" counts as failed and is printed.
  if (loc.find("success=") == std::string::npos) {
    std::fprintf(stderr, "restore failed: %s\n", loc.c_str());
    return 1;
  }

  std::string out = tmp.str() + "/unzipped";
  fs::create_directories(out);
  t0 = Clock::now();
  if (!Run({"unzip", "-q", tmp.str() + "/plain.zip", "-d", out})) return 1;
  if (!Run({"sqlite3", out + "/zerv.db", "PRAGMA integrity_check"})) return 1;
  double tool_restore = Secs(Clock::now() - t0);

  std::printf("%-14s %10s %10s %8s\n", "step", "ours s", "tools s", "ratio");
  std::printf("%-14s %10.2f %10.2f %8.2f\n", "full backup", ours_backup, tool_backup,
              ours_backup / tool_backup);
  std::printf("%-14s %10.2f %10.2f %8.2f\n", "full restore", ours_restore, tool_restore,
              ours_restore / tool_restore);
  srv->Stop();
  (*db)->Close();
  paths::Set(paths::Paths{});
  return 0;
}
