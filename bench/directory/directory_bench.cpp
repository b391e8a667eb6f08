// A directory sync over 1,200 and 10,000 users against a real slapd (LDAPS, paged by 500):
// the first run creates every person, the second finds nothing to change. Each is set beside
// `ldapsearch -E pr=500` fetching the same users alone, as a ratio.
//   bench_directory   (one line per size: sync create, sync unchanged, ldapsearch, ratios)
#include <chrono>
#include <cstdio>

#include "directory/sync.h"
#include "secret/box.h"
#include "slapd.h"
#include "store/db.h"

using namespace dodive;

namespace {

// Wall time of one call, including the time spent waiting for slapd or a child process.
double Seconds(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  int port = 0;
  // Each size gets its own slapd, temporary folder and store, so the larger run starts with no
  // persons left from the smaller one.
  for (int n : {1200, 10000}) {
    dirtest::Slapd ldap(23389 + port, 23636 + port);
    // Moves the next server to fresh ports: 23389 and 23636 first, then 23391 and 23638.
    port += 2;
    ldap.Start();
    // Numbers start at 1 and go into name and mail address, so no two users share either.
    std::vector<dirtest::User> users;
    for (int i = 1; i <= n; ++i)
      users.push_back({.n = i,
                       .cn = "Bench " + std::to_string(i),
                       .mail = "b" + std::to_string(i) + "@example.org"});
    ldap.AddUsers(users);
    testutil::TempDir tmp;
    auto db = store::DB::Open(tmp / "bench.db");
    if (!db) {
      std::fprintf(stderr, "store: %s\n", db.error().message.c_str());
      return 1;
    }
    std::array<uint8_t, secret::kKeySize> key{};
    (*db)->SetSecret(secret::Box::FromKey(key));
    directory::Config c = dirtest::SyncConfig(ldap);
    (void)directory::Save(**db, c);
    directory::Syncer sync(**db, [] { return Status{}; });
    directory::SyncResult first, second;
    // Both runs use the same syncer and store, and their order matters: the second can only find
    // nothing to change because the first has created everyone.
    double create = Seconds([&] { first = sync.RunNow(false); });
    double unchanged = Seconds([&] { second = sync.RunNow(false); });
    // The times mean something only if the first run created exactly n persons and the second
    // changed none; otherwise the bench stops without printing a ratio for this size.
    if (first.Created != n || !second.Changes.empty()) {
      std::fprintf(stderr, "unexpected runs: created %lld, second changes %zu, error %s\n",
                   static_cast<long long>(first.Created), second.Changes.size(), first.Err.c_str());
      return 1;
    }
    exec::Options o;
    // Makes ldapsearch accept the test server's certificate without checking it.
    o.env = {{"LDAPTLS_REQCERT", "never"}};
    // 256 << 20 is 268,435,456 bytes, room for the whole listing, which exec::Run collects in
    // memory.
    o.max_output = 256 << 20;
    // Uses the filter from the sync's own configuration, so both sides select the same entries.
    // This runs once, like each sync run.
    double search = Seconds([&] {
      (void)exec::Run({"ldapsearch",
                       "-x",
                       "-LLL",
                       "-H",
                       "ldaps://127.0.0.1:" + std::to_string(ldap.ldapsPort),
                       "-D",
                       dirtest::kBindDN,
                       "-w",
                       dirtest::kBindPW,
                       "-b",
                       dirtest::kSuffix,
                       "-E",
                       "pr=500/noprompt",
                       c.SearchFilter(),
                       "objectGUID",
                       "displayName",
                       "cn",
                       "mail",
                       "proxyAddresses",
                       "userPrincipalName",
                       "sAMAccountName",
                       "userAccountControl"},
                      o);
    });
    std::printf(
        "%5d users: sync create %.3f s, sync unchanged %.3f s, ldapsearch %.3f s; "
        "create/ldapsearch = %.2f, unchanged/ldapsearch = %.2f\n",
        n, create, unchanged, search, create / search, unchanged / search);
  }
  return 0;
}
