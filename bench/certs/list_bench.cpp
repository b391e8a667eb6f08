// Time of the certificate list (JSON and page) with 10, 100 and 1,000 records, each with a
// bundle, beside one "openssl pkcs7 -print_certs" pass over the same certificates. The list
// page fetches itself every 10 seconds, so its time is what every open browser tab costs.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "../timing.h"
#include "api/certs/certs.h"
#include "api/pages.h"
#include "api/server.h"
#include "exec/exec.h"
#include "paths/paths.h"
#include "pki/bundle.h"
#include "store/certificates.h"
#include "store/db.h"
#include "testutil/testutil.h"

using namespace dodive;
using Clock = std::chrono::steady_clock;
using bench::ms;

namespace {

template <class F>
double timeIt(int rounds, F&& f) {
  // Gives the mean per round, so results from different round counts can be compared. rounds must
  // be above zero, as it is the divisor.
  auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return ms(Clock::now() - t0) / rounds;
}

}  // namespace

int main() {
  // Done once before any timing, so the page column does not include this call.
  if (!api::parseTemplates()) return 1;
  std::printf("%8s %12s %12s %12s %10s %10s\n", "records", "json ms", "page ms", "openssl ms",
              "json/ossl", "page/ossl");
  for (int n : {10, 100, 1000}) {
    // Each size gets its own directory and database. With a shared one the records would add up,
    // and the last row would measure 1,110 of them instead of 1,000.
    testutil::TempDir tmp;
    paths::Set(paths::Paths::UnderRoot(tmp.str()));
    auto db = store::DB::Open(tmp / "bench.db");
    if (!db) return 1;
    pki::Manager m(paths::Get().haproxy_certs_dir);
    std::string all;
    for (int i = 0; i < n; ++i) {
      std::string name = "c" + std::to_string(i) + ".bench.test";
      auto path = m.CreateSelfSignedMulti({name, "www." + name}, 3650);
      if (!path) return 1;
      store::Certificate c;
      c.Domain = name;
      c.Type = "self-signed";
      c.Status = "active";
      c.Path = *path;
      // The expiry is read back from the bundle just written, so record and file agree.
      c.ExpiresAt = *pki::ParseExpiry(*path);
      store::UpsertCertificate(**db, c);
      // Collects the bundles in one file, so that openssl handles the same n certificates in a
      // single pass.
      all += testutil::ReadFile(*path);
    }
    testutil::WriteFile(tmp / "all.pem", all);
    api::Server::Options o;
    o.db = db->get();
    auto srv = api::Server::New(std::move(o));
    // 1,000 records get 5 rounds instead of 20 to keep the run short; timeIt divides by the count,
    // so the rows still compare.
    int rounds = n >= 1000 ? 5 : 20;
    // Request and response are new in each round, so no body or header carries over into the next.
    double json = timeIt(rounds, [&] {
      api::Request r;
      api::Response w;
      api::handleCertListJSON(*srv, r, w);
    });
    double page = timeIt(rounds, [&] {
      api::Request r;
      api::Response w;
      api::handleCertList(*srv, r, w);
    });
    double ossl = timeIt(rounds, [&] {
      // openssl pkcs7 reads a PKCS#7 structure and not a list of PEM certificates, so crl2pkcs7
      // wraps them first and its output becomes the input of the second command. Both process
      // starts are in the measured time.
      auto p7 = exec::Run({"openssl", "crl2pkcs7", "-nocrl", "-certfile", tmp / "all.pem"});
      exec::Run({"openssl", "pkcs7", "-print_certs", "-noout"}, {.stdin_data = p7->out});
    });
    std::printf("%8d %12.2f %12.2f %12.2f %10.2f %10.2f\n", n, json, page, ossl, json / ossl,
                page / ossl);
    // The server holds a raw pointer to this round's database, so it is stopped before the end of
    // the loop body destroys db and the directory.
    srv->Stop();
    paths::Set(paths::Paths{});
  }
  return 0;
}
