/*
 * Answers which country holds an address by binary search over sorted columns of network start
 * addresses, and lists the networks of chosen countries by walking the same columns. Text input
 * becomes a complete content aside (FromText) and is then put in place by swap; a load that fails
 * returns before that step. mu_ guards the content pointer, load_mu_ the flag of the background
 * load. Code that must see the loaded data calls waitLoaded first and takes mu_ after it;
 * LookupCountry skips the wait and answers "" meanwhile.
 */
#include "geoip/geoip.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>

#include "base/thread.h"
#include "fsutil/fsutil.h"
#include "geoip/content.h"
#include "textfmt/textfmt.h"

namespace dodive::geoip {

namespace {

using detail::PackCode;
using textfmt::TrimSpace;

// The network mask of a prefix length over 64 bits of an address, counted from its top.
uint64_t Mask64(int bits) {
  // A shift by 64 is undefined in C++, so lengths 0 and 64 cannot go through the last line. For a
  // /80, LookupCountry passes 80 - 64 = 16 and gets the top 16 bits of the lower half.
  if (bits <= 0) return 0;
  if (bits >= 64) return ~uint64_t(0);
  return ~uint64_t(0) << (64 - bits);
}

uint64_t Half(const std::array<uint8_t, 16>& a, int from) {
  uint64_t v = 0;
  for (int i = from; i < from + 8; ++i) v = (v << 8) | a[i];
  return v;
}

netaddr::Addr V6Addr(uint64_t hi, uint64_t lo) {
  uint8_t b[16];
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(hi);
    b[i + 8] = static_cast<uint8_t>(lo);
    hi >>= 8;
    lo >>= 8;
  }
  return netaddr::Addr::FromV6(b);
}

}  // namespace

std::string CountryText(CountryID id) {
  if (id == 0) return {};
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
}

std::string DatasetPath(const std::string& dataDir) {
  return dataDir + "/geoip/country-cidrs.dat.gz";
}

DB::Opened DB::Open(const std::string& dataDir) {
  Opened o{std::make_unique<DB>(), DatasetPath(dataDir)};
  // Never through a link at the dataset's name: the folder is the service's own.
  if (auto data = fsutil::ReadNoFollow(o.path, size_t{1} << 30)) {
    if (o.db->loadGzipBytes(*data) && o.db->Count() > 0) return o;
  }
  (void)o.db->loadBuiltin();
  return o;
}

DB::Opened DB::OpenInBackground(const std::string& dataDir, std::function<void(const DB&)> loaded) {
  Opened o{std::make_unique<DB>(), DatasetPath(dataDir)};
  DB* db = o.db.get();
  db->loading_ = true;
  // Without a thread for it, the data is loaded here (a slower start, the same result).
  db->loader_ = StartOrRunHere<std::thread>([db, dataDir, loaded = std::move(loaded)] {
    auto opened = Open(dataDir);
    {
      std::shared_lock from(opened.db->mu_);
      std::unique_lock to(db->mu_);
      // Assigned directly, not through swap: swap waits for loading_ to clear, and that happens
      // only further down on this same thread, so it would wait forever.
      db->content_ = opened.db->content_;
    }
    {
      std::lock_guard l(db->load_mu_);
      db->loading_ = false;
    }
    db->load_cv_.notify_all();
    // Called after the flag is cleared, so the callback may use Count and the other waiting
    // methods without blocking on its own load.
    if (loaded) loaded(*db);
  });
  return o;
}

DB::~DB() {
  // The loading thread uses this object's members through a plain pointer, so destruction waits
  // until the load and its callback are through.
  if (loader_.joinable()) loader_.join();
}

void DB::waitLoaded() const {
  std::unique_lock l(load_mu_);
  load_cv_.wait(l, [this] { return !loading_; });
}

size_t DB::Count() const {
  // The wait comes before mu_ is taken: the loader needs mu_ exclusively to place its content, so
  // waiting with it held would deadlock.
  waitLoaded();
  std::shared_lock l(mu_);
  return content_ ? content_->Count() : 0;
}

clock::TimePoint DB::UpdatedAt() const {
  waitLoaded();
  std::shared_lock l(mu_);
  return content_ ? content_->t.updated : clock::TimePoint{};
}

uint64_t DB::IPv4Addresses() const {
  waitLoaded();
  std::shared_lock l(mu_);
  uint64_t n = 0;
  if (!content_) return n;
  const detail::Table& t = content_->t;
  for (uint8_t bits : t.v4bits) n += uint64_t{1} << (32 - std::min<unsigned>(bits, 32));
  return n;
}

bool DB::BuiltinLoaded() const {
  waitLoaded();
  std::shared_lock l(mu_);
  return content_ && content_->builtin && content_->Count() > 0;
}

std::string DB::LookupCountry(const netaddr::Addr& ip_in) const {
  netaddr::Addr ip = ip_in.Unmapped();
  if (!ip.Valid()) return {};
  std::shared_lock l(mu_);
  if (!content_) return {};
  const detail::Table& t = content_->t;
  if (ip.IsV4()) {
    // The network with the greatest first address not above the address is the only candidate.
    auto it = std::upper_bound(t.v4lo.begin(), t.v4lo.end(), ip.v4);
    if (it == t.v4lo.begin()) return {};
    size_t i = static_cast<size_t>(it - t.v4lo.begin()) - 1;
    int bits = t.v4bits[i];
    uint32_t hi = bits == 0 ? 0xffffffffu : t.v4lo[i] | (bits >= 32 ? 0u : 0xffffffffu >> bits);
    if (hi >= ip.v4) return CountryText(t.v4cc[i]);
    return {};
  }
  // The candidate is the network with the greatest address not above the address, from the
  // short networks (ordered by the upper half alone) or the long ones, whichever lies later;
  // at an equal address the long one sorts after the short ones.
  const uint64_t ahi = Half(ip.v6, 0), alo = Half(ip.v6, 8);
  auto s = std::upper_bound(t.v6hi.begin(), t.v6hi.end(), ahi);
  // A hand-written upper bound, because the key is spread over two columns. Networks before lo
  // start at or below the address, those from lo + n on start above it, so lo ends as the count of
  // the former.
  size_t lo = 0, n = t.l6hi.size();
  while (n > 0) {  // the first long network above the address
    size_t half = n / 2, m = lo + half;
    if (t.l6hi[m] < ahi || (t.l6hi[m] == ahi && t.l6lo[m] <= alo)) {
      lo = m + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  const bool haveShort = s != t.v6hi.begin(), haveLong = lo > 0;
  if (!haveShort && !haveLong) return {};
  // Either index wraps around when its group has no candidate; the conditions below use si only
  // with haveShort and li only with haveLong.
  const size_t si = static_cast<size_t>(s - t.v6hi.begin()) - 1, li = lo - 1;
  if (haveLong && (!haveShort || t.l6hi[li] >= t.v6hi[si])) {
    int bits = t.l6bits[li];
    bool in = (ahi == t.l6hi[li]) && (alo & Mask64(bits - 64)) == t.l6lo[li];
    return in ? CountryText(t.l6cc[li]) : std::string{};
  }
  int bits = t.v6bits[si];
  return (ahi & Mask64(bits)) == t.v6hi[si] ? CountryText(t.v6cc[si]) : std::string{};
}

std::string DB::LookupString(std::string_view text) const {
  auto a = netaddr::Addr::Parse(TrimSpace(text));
  if (!a.Valid()) return {};
  return LookupCountry(a);
}

std::vector<std::string> DB::CIDRsForCountries(const std::vector<std::string>& codes) const {
  std::vector<std::string> out;
  std::vector<CountryID> set;
  for (const auto& code : codes) {
    CountryID id = PackCode(TrimSpace(code));
    // Codes that pack to 0 are dropped and repeats are kept once; if nothing is left, the function
    // returns without waiting for a load.
    if (id && std::find(set.begin(), set.end(), id) == set.end()) set.push_back(id);
  }
  if (set.empty()) return out;
  waitLoaded();
  auto in = [&](CountryID id) { return std::find(set.begin(), set.end(), id) != set.end(); };
  std::shared_lock l(mu_);
  if (!content_) return out;
  const detail::Table& t = content_->t;
  for (size_t i = 0; i < t.v4lo.size(); ++i) {
    if (!in(t.v4cc[i])) continue;
    out.push_back(netaddr::Prefix::Make(netaddr::Addr::FromV4(t.v4lo[i]), t.v4bits[i]).String());
  }
  // IPv6 by address: the short and the long networks merged, a short one first at an equal
  // address.
  size_t i = 0, j = 0;
  while (i < t.v6hi.size() || j < t.l6hi.size()) {
    bool takeShort = j == t.l6hi.size() || (i < t.v6hi.size() && t.v6hi[i] <= t.l6hi[j]);
    if (takeShort) {
      if (in(t.v6cc[i]))
        out.push_back(netaddr::Prefix::Make(V6Addr(t.v6hi[i], 0), t.v6bits[i]).String());
      ++i;
    } else {
      if (in(t.l6cc[j]))
        out.push_back(netaddr::Prefix::Make(V6Addr(t.l6hi[j], t.l6lo[j]), t.l6bits[j]).String());
      ++j;
    }
  }
  return out;
}

void DB::swap(std::shared_ptr<const Content> c) {
  waitLoaded();  // a newer content never gives way to the start's load
  std::unique_lock l(mu_);
  // Readers use the content without a reference of their own for as long as they hold mu_ shared,
  // so the old one may be released only under the exclusive lock.
  content_ = std::move(c);
}

namespace {

// The content of a dataset's text; the previous content stays when reading fails.
Result<std::shared_ptr<DB::Content>> FromText(detail::Source& src) {
  auto block = detail::BuildTable(src);
  if (!block) return std::unexpected(block.error());
  auto c = std::make_shared<DB::Content>();
  c->block = std::move(*block);
  auto t = detail::ViewTable(c->block);
  if (!t) return Err("geoip: block layout");
  c->t = *t;
  return c;
}

}  // namespace

Status DB::loadText(std::istream& in) {
  detail::StreamSource src(in);
  auto c = FromText(src);
  if (!c) return std::unexpected(c.error());
  swap(std::move(*c));
  return Ok();
}

Status DB::loadGzip(std::istream& in) {
  detail::StreamSource raw(in);
  detail::GzipSource gz(raw);
  auto c = FromText(gz);
  if (!c) return std::unexpected(c.error());
  swap(std::move(*c));
  return Ok();
}

Status DB::loadGzipBytes(std::string_view bytes) {
  detail::BytesSource raw(bytes);
  detail::GzipSource gz(raw);
  auto c = FromText(gz);
  if (!c) return std::unexpected(c.error());
  swap(std::move(*c));
  return Ok();
}

Status DB::loadBuiltin() {
  // The table comes from data in the program, so block stays unused; the builtin flag makes
  // RefreshFromRIRs judge an import by addresses covered.
  auto t = detail::ViewTable(detail::BuiltinTable());
  if (!t) return Err("geoip: the built-in dataset is damaged");
  auto c = std::make_shared<Content>();
  c->t = *t;
  c->builtin = true;
  swap(std::move(c));
  return Ok();
}

std::vector<netaddr::Prefix> v4RangeToCIDRs(uint32_t lo_in, uint32_t hi) {
  std::vector<netaddr::Prefix> out;
  uint64_t lo = lo_in;
  while (lo <= hi) {
    uint64_t size = uint64_t(hi) - lo + 1;
    int maxBits = 63 - __builtin_clzll(size);
    int align = lo == 0 ? 32 : __builtin_ctzll(lo);
    int hostBits = std::min(align, maxBits);
    out.push_back(
        netaddr::Prefix::Make(netaddr::Addr::FromV4(static_cast<uint32_t>(lo)), 32 - hostBits));
    lo += uint64_t(1) << hostBits;
    if (lo > 0xffffffffull) break;
  }
  return out;
}

std::vector<netaddr::Prefix> v6RangeToCIDRs(const netaddr::Addr& loA, const netaddr::Addr& hiA) {
  using u128 = unsigned __int128;
  auto to = [](const std::array<uint8_t, 16>& b) {
    u128 v = 0;
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
  };
  auto from = [](u128 v) {
    uint8_t b[16];
    for (int i = 15; i >= 0; --i) {
      b[i] = static_cast<uint8_t>(v & 0xff);
      v >>= 8;
    }
    return netaddr::Addr::FromV6(b);
  };
  std::vector<netaddr::Prefix> out;
  if (!loA.IsV6() || !hiA.IsV6()) return out;
  u128 lo = to(loA.v6), hi = to(hiA.v6);
  while (lo <= hi) {
    u128 sizeMinus1 = hi - lo;  // the size itself may not fit in 128 bits
    int maxBits;
    // For the whole address space the size would be 2^128 and wrap to 0, whose leading zeros
    // cannot be counted.
    if (sizeMinus1 == ~u128(0)) {
      maxBits = 128;
    } else {
      u128 size = sizeMinus1 + 1;
      uint64_t h = static_cast<uint64_t>(size >> 64), l = static_cast<uint64_t>(size);
      maxBits = h ? 127 - __builtin_clzll(h) : 63 - __builtin_clzll(l);
    }
    int align;
    if (lo == 0) {
      align = 128;
    } else {
      uint64_t h = static_cast<uint64_t>(lo >> 64), l = static_cast<uint64_t>(lo);
      align = l ? __builtin_ctzll(l) : 64 + __builtin_ctzll(h);
    }
    int hostBits = std::min(align, maxBits);
    out.push_back(netaddr::Prefix::Make(from(lo), 128 - hostBits));
    if (hostBits == 128) break;
    u128 step = u128(1) << hostBits;
    // Stops when the block ends at the highest address; lo would otherwise wrap to 0 and the loop
    // would start over.
    if (~u128(0) - lo < step) break;
    lo += step;
  }
  return out;
}

}  // namespace dodive::geoip
