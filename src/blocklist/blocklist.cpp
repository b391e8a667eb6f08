/*
 * Keeps downloaded IP blocklists as sorted indexes in memory and tells which feeds list an
 * address. RefreshFeed downloads one feed, parses it with parseFeed, stores the text under the
 * data folder and then publishes the index through put; DB::Open rebuilds the indexes from those
 * files. Published indexes are const and are replaced whole. mu_ guards the map of feeds, while
 * busyMu_ separately guards the marks of running downloads, so a download does not block lookups.
 */
#include "blocklist/blocklist.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_set>

#include "fsutil/fsutil.h"
#include "textfmt/textfmt.h"

namespace dodive::blocklist {

namespace {

constexpr size_t kMaxLine = 1u << 20;

// Last address of an IPv6 network: the bits past the prefix are set to 1. For a /20, bytes 0 and 1
// stay, byte 2 has keep 4 and gets 0xff >> 4 = 0x0f, and the rest become 0xff.
std::array<uint8_t, 16> LastOf(const netaddr::Prefix& p) {
  std::array<uint8_t, 16> a = p.addr.v6;
  for (int i = 0; i < 16; ++i) {
    int keep = p.bits - i * 8;
    if (keep >= 8) continue;
    a[i] |= keep <= 0 ? 0xff : static_cast<uint8_t>(0xff >> keep);
  }
  return a;
}

clock::TimePoint MTime(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return clock::TimePoint(std::chrono::duration_cast<clock::Duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// Built on first use and kept until the program ends, so the pointers FindFeed returns stay valid.
// A feed's ID is also its file name and map key: after a change to it, Open no longer finds the
// stored file.
const std::vector<Feed>& Catalogue() {
  static const std::vector<Feed> c = {
      {"firehol_level1", "FireHOL Level 1",
       "https://raw.githubusercontent.com/firehol/blocklist-ipsets/master/firehol_level1.netset",
       "Aggregiert die wichtigsten Quellen (inkl. Spamhaus DROP), auf minimale Fehlalarme "
       "ausgelegt — die empfohlene Basis-Liste.",
       "Aggregiert"},
      {"spamhaus_drop", "Spamhaus DROP", "https://www.spamhaus.org/drop/drop.txt",
       "Von Spamhaus als kriminell/hijacked eingestufte Netzblöcke. Sehr hohe Konfidenz, wenige "
       "Einträge.",
       "Kriminelle Netze"},
      {"blocklist_de", "blocklist.de", "https://lists.blocklist.de/lists/all.txt",
       "IPs, die in den letzten Tagen Server angegriffen haben (SSH, Mail, Web).",
       "Aktuelle Angreifer"},
      {"cins_army", "CINS Army", "https://cinsscore.com/list/ci-badguys.txt",
       "Aktiv bösartige / kompromittierte IPs (Malware-C2, Scanner).", "Malware / Scanner"},
  };
  return c;
}

const Feed* FindFeed(std::string_view id) {
  for (const auto& f : Catalogue())
    if (f.ID == id) return &f;
  return nullptr;
}

std::string FeedPath(const std::string& dataDir, std::string_view id) {
  return dataDir + "/blocklists/" + std::string(id) + ".txt";
}

bool FeedIndex::contains(const netaddr::Addr& a) const {
  if (a.IsV4()) {
    auto it = std::upper_bound(v4lo.begin(), v4lo.end(), a.v4);
    if (it == v4lo.begin()) return false;
    // Every network before it starts at or below the address; one of them holds it exactly
    // when the largest end among them reaches it.
    return v4maxHi[static_cast<size_t>(it - v4lo.begin()) - 1] >= a.v4;
  }
  if (!a.IsV6()) return false;
  auto it =
      std::upper_bound(v6.begin(), v6.end(), a.v6,
                       [](const std::array<uint8_t, 16>& x, const V6& e) { return x < e.net; });
  if (it == v6.begin()) return false;
  return !(v6maxLast[static_cast<size_t>(it - v6.begin()) - 1] < a.v6);
}

// Unreadable lines are skipped, but a line over kMaxLine fails the whole feed. Text without usable
// entries yields count 0, not an error; Open and RefreshFeed test for that.
Result<FeedIndex> parseFeed(std::string_view text) {
  FeedIndex idx;
  std::unordered_set<std::string> seen;
  size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - pos > kMaxLine) return Err("Zeile länger als 1 MiB");
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (auto h = line.find('#'); h != std::string_view::npos) line = line.substr(0, h);
    if (auto s = line.find(';'); s != std::string_view::npos) line = line.substr(0, s);
    line = textfmt::TrimSpace(line);
    if (line.empty()) continue;
    auto sp = line.find_first_of(" \t");
    std::string_view field = line.substr(0, sp);
    std::optional<netaddr::Prefix> p;
    if (field.find('/') == std::string_view::npos) {
      auto a = netaddr::Addr::Parse(field);
      if (!a.Valid()) continue;
      p = netaddr::Prefix::Make(a, a.IsV4() ? 32 : 128);
    } else {
      p = netaddr::Prefix::Parse(field);
      if (!p) continue;
    }
    if (p->bits < (p->addr.IsV4() ? 8 : 16)) continue;  // too broad
    if (!seen.insert(p->String()).second) continue;
    if (p->addr.IsV4()) {
      idx.v4.push_back({p->Lo(), p->Hi(), static_cast<uint8_t>(p->bits)});
    } else {
      idx.v6.push_back({p->addr.v6, LastOf(*p), static_cast<uint8_t>(p->bits)});
    }
  }
  std::sort(idx.v4.begin(), idx.v4.end(),
            [](const FeedIndex::V4& a, const FeedIndex::V4& b) { return a.lo < b.lo; });
  std::sort(idx.v6.begin(), idx.v6.end(),
            [](const FeedIndex::V6& a, const FeedIndex::V6& b) { return a.net < b.net; });
  // Needs the sorted order: position i holds the largest end among entries 0 to i, which contains
  // relies on.
  uint32_t maxHi = 0;
  for (const auto& e : idx.v4) {
    idx.v4lo.push_back(e.lo);
    maxHi = std::max(maxHi, e.hi);
    idx.v4maxHi.push_back(maxHi);
  }
  std::array<uint8_t, 16> maxLast{};
  for (const auto& e : idx.v6) {
    maxLast = std::max(maxLast, e.last);
    idx.v6maxLast.push_back(maxLast);
  }
  idx.count = idx.v4.size() + idx.v6.size();
  return idx;
}

std::unique_ptr<DB> DB::Open(const std::string& dataDir) {
  auto db = std::make_unique<DB>();
  for (const auto& f : Catalogue()) {
    std::string path = FeedPath(dataDir, f.ID);
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    auto idx = parseFeed(ss.str());
    if (!idx || idx->count == 0) continue;
    // The file's modification time stands in for the download time that RefreshFeed sets.
    idx->updated = MTime(path);
    db->put(f.ID, std::make_shared<const FeedIndex>(std::move(*idx)));
  }
  return db;
}

void DB::put(const std::string& id, std::shared_ptr<const FeedIndex> idx) {
  std::unique_lock l(mu_);
  feeds_[id] = std::move(idx);
}

std::vector<std::string> DB::Lookup(const netaddr::Addr& ip_in) const {
  std::vector<std::string> out;
  // Unmapped first because contains picks its table by family: an IPv4 address in IPv6-mapped form
  // would otherwise be sought among the IPv6 networks.
  netaddr::Addr ip = ip_in.Unmapped();
  if (!ip.Valid()) return out;
  std::shared_lock l(mu_);
  for (const auto& [id, idx] : feeds_)
    if (idx->contains(ip)) out.push_back(id);
  return out;
}

bool DB::Loaded(std::string_view id) const {
  std::shared_lock l(mu_);
  return feeds_.find(id) != feeds_.end();
}

DB::Stat DB::Stats(std::string_view id) const {
  std::shared_lock l(mu_);
  auto it = feeds_.find(id);
  if (it == feeds_.end()) return {};
  return {it->second->count, it->second->updated};
}

// Only the index in memory goes; the file stays, and the next Open loads it again.
void DB::Unload(std::string_view id) {
  std::unique_lock l(mu_);
  if (auto it = feeds_.find(id); it != feeds_.end()) feeds_.erase(it);
}

std::vector<std::string> DB::CombinedCIDRs(const std::vector<std::string>& ids) const {
  std::vector<std::string> out;
  if (ids.empty()) return out;
  std::unordered_set<std::string> seen;
  std::shared_lock l(mu_);
  for (const auto& [id, idx] : feeds_) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    for (const auto& e : idx->v4) {
      std::string t = netaddr::Prefix::Make(netaddr::Addr::FromV4(e.lo), e.bits).String();
      if (seen.insert(t).second) out.push_back(std::move(t));
    }
    for (const auto& e : idx->v6) {
      std::string t = netaddr::Prefix::Make(netaddr::Addr::FromV6(e.net.data()), e.bits).String();
      if (seen.insert(t).second) out.push_back(std::move(t));
    }
  }
  return out;
}

Result<size_t> DB::RefreshFeed(const download::Context& ctx, const std::string& dataDir,
                               const Feed& feed) {
  {
    // Held only to set the mark, not during the download: a second refresh of the same feed is
    // refused at once, while other feeds can run beside it.
    std::lock_guard l(busyMu_);
    if (busy_[feed.ID]) return Errf("download {}: läuft bereits", feed.ID);
    busy_[feed.ID] = true;
  }
  // Clears the mark on every way out. It is created after the mark is set, so a refused call does
  // not clear the mark of the running one.
  struct Release {
    DB* db;
    std::string id;
    ~Release() {
      std::lock_guard l(db->busyMu_);
      db->busy_.erase(id);
    }
  } release{this, feed.ID};

  download::Options o;
  o.userAgent = std::string(kUserAgent);
  o.maxBody = kMaxFeedBody;
  auto r = download::Get(feed.URL, o, ctx);
  if (!r) return Wrapped(r.error(), "download " + feed.ID);
  if (r->status != 200) return Errf("download {}: HTTP {}", feed.ID, r->status);
  // A body cut at the cap ends in a partial line ("192.0.2.10" cut to "192.0.2.1" would list
  // an address the feed never named): only whole lines are parsed and stored.
  if (r->truncated) download::CutToLastLine(r->body);
  auto idx = parseFeed(r->body);
  if (!idx) return Wrapped(idx.error(), "parse " + feed.ID);
  // A body without one usable entry, such as an error page sent with status 200, must not replace
  // a working list.
  if (idx->count == 0) return Errf("feed {} enthält keine gültigen Einträge", feed.ID);
  idx->updated = clock::Now();
  std::string dir = dataDir + "/blocklists";
  std::error_code ec;
  // Asked before the folder is made, so that only a new folder gets mode 0755, whatever the umask;
  // an existing one keeps its rights.
  bool existed = std::filesystem::is_directory(dir, ec);
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errf("mkdir {}: {}", dir, ec.message());
  if (!existed) ::chmod(dir.c_str(), 0755);
  fsutil::WriteOptions wo;
  wo.mode = 0644;
  // The file is written before put, so when writing fails, lookups go on with the earlier index
  // and memory does not show a list that a restart would lose.
  if (auto w = fsutil::WriteFileAtomic(FeedPath(dataDir, feed.ID), r->body, wo); !w)
    return std::unexpected(w.error());
  size_t n = idx->count;
  put(feed.ID, std::make_shared<const FeedIndex>(std::move(*idx)));
  return n;
}

}  // namespace dodive::blocklist
