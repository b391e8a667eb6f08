#include "geoip/geoip.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>

#include "geoip/content.h"
#include "geoip/lines.h"

namespace dodive::geoip {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n' || s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

CountryID PackCode(std::string_view s) {
  if (s.size() != 2) return 0;
  char a = s[0], b = s[1];
  if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
  if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
  if (a < 'A' || a > 'Z' || b < 'A' || b > 'Z') return 0;
  return static_cast<CountryID>((a << 8) | b);
}

bool V6Contains(const DB::Content::V6& e, const std::array<uint8_t, 16>& a) {
  for (int i = 0; i < 16; ++i) {
    int keep = e.bits - i * 8;
    if (keep <= 0) return true;
    uint8_t mask = keep >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - keep));
    if ((a[i] & mask) != e.net[i]) return false;
  }
  return true;
}

int Num(std::string_view s, size_t pos, size_t len, bool& ok) {
  int v = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') {
      ok = false;
      return 0;
    }
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

namespace detail {

std::optional<clock::TimePoint> ParseRFC3339(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+hh:mm|-hh:mm)
  if (s.size() < 20) return std::nullopt;
  bool ok = true;
  int Y = Num(s, 0, 4, ok), M = Num(s, 5, 2, ok), D = Num(s, 8, 2, ok);
  int h = Num(s, 11, 2, ok), m = Num(s, 14, 2, ok), sec = Num(s, 17, 2, ok);
  if (!ok || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':')
    return std::nullopt;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  using namespace std::chrono;
  if (!year_month_day(year(Y), month(M), day(D)).ok()) return std::nullopt;
  size_t i = 19;
  std::chrono::nanoseconds frac{0};
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    int64_t ns = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        ns = ns * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    while (digits < 9) {
      ns *= 10;
      ++digits;
    }
    frac = std::chrono::nanoseconds(ns);
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = Num(s, i + 1, 2, ok), om = Num(s, i + 4, 2, ok);
    if (!ok || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  return clock::FromUTC(Y, M, D, h, m, sec, frac) - std::chrono::seconds(offset);
}

}  // namespace detail

std::string CountryText(CountryID id) {
  if (id == 0) return {};
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
}

std::string DatasetPath(const std::string& dataDir) {
  return dataDir + "/geoip/country-cidrs.dat.gz";
}

DB::Opened DB::Open(const std::string& dataDir) {
  Opened o{std::make_unique<DB>(), DatasetPath(dataDir)};
  std::ifstream f(o.path, std::ios::binary);
  if (f.is_open()) {
    if (o.db->loadGzip(f) && o.db->Count() > 0) return o;
  }
  (void)o.db->loadBuiltin();
  return o;
}

DB::Opened DB::OpenInBackground(const std::string& dataDir, std::function<void(const DB&)> loaded) {
  Opened o{std::make_unique<DB>(), DatasetPath(dataDir)};
  DB* db = o.db.get();
  db->loading_ = true;
  db->loader_ = std::thread([db, dataDir, loaded = std::move(loaded)] {
    auto opened = Open(dataDir);
    {
      std::shared_lock from(opened.db->mu_);
      std::unique_lock to(db->mu_);
      db->content_ = opened.db->content_;
    }
    {
      std::lock_guard l(db->load_mu_);
      db->loading_ = false;
    }
    db->load_cv_.notify_all();
    if (loaded) loaded(*db);
  });
  return o;
}

DB::~DB() {
  if (loader_.joinable()) loader_.join();
}

void DB::waitLoaded() const {
  std::unique_lock l(load_mu_);
  load_cv_.wait(l, [this] { return !loading_; });
}

size_t DB::Count() const {
  waitLoaded();
  std::shared_lock l(mu_);
  return content_ ? content_->Count() : 0;
}

clock::TimePoint DB::UpdatedAt() const {
  waitLoaded();
  std::shared_lock l(mu_);
  return content_ ? content_->updated : clock::TimePoint{};
}

uint64_t DB::IPv4Addresses() const {
  waitLoaded();
  std::shared_lock l(mu_);
  uint64_t n = 0;
  if (!content_) return n;
  for (size_t i = 0; i < content_->v4lo.size(); ++i)
    n += uint64_t(content_->v4hi[i]) - content_->v4lo[i] + 1;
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
  const Content& c = *content_;
  if (ip.IsV4()) {
    auto it = std::upper_bound(c.v4lo.begin(), c.v4lo.end(), ip.v4);
    if (it == c.v4lo.begin()) return {};
    size_t i = static_cast<size_t>(it - c.v4lo.begin()) - 1;
    if (c.v4hi[i] >= ip.v4) return CountryText(c.v4cc[i]);
    return {};
  }
  auto it = std::upper_bound(
      c.v6.begin(), c.v6.end(), ip.v6,
      [](const std::array<uint8_t, 16>& a, const Content::V6& e) { return a < e.net; });
  if (it == c.v6.begin()) return {};
  --it;
  if (V6Contains(*it, ip.v6)) return CountryText(it->cc);
  return {};
}

std::string DB::LookupString(std::string_view text) const {
  auto a = netaddr::Addr::Parse(Trim(text));
  if (!a.Valid()) return {};
  return LookupCountry(a);
}

std::vector<std::string> DB::CIDRsForCountries(const std::vector<std::string>& codes) const {
  std::vector<std::string> out;
  std::vector<CountryID> set;
  for (const auto& code : codes) {
    CountryID id = PackCode(Trim(code));
    if (id && std::find(set.begin(), set.end(), id) == set.end()) set.push_back(id);
  }
  if (set.empty()) return out;
  waitLoaded();
  auto in = [&](CountryID id) { return std::find(set.begin(), set.end(), id) != set.end(); };
  std::shared_lock l(mu_);
  if (!content_) return out;
  const Content& c = *content_;
  for (size_t i = 0; i < c.v4lo.size(); ++i) {
    if (!in(c.v4cc[i])) continue;
    out.push_back(netaddr::Prefix::Make(netaddr::Addr::FromV4(c.v4lo[i]), c.v4bits[i]).String());
  }
  for (const auto& e : c.v6) {
    if (!in(e.cc)) continue;
    out.push_back(netaddr::Prefix::Make(netaddr::Addr::FromV6(e.net.data()), e.bits).String());
  }
  return out;
}

void DB::swap(std::shared_ptr<const Content> c) {
  waitLoaded();  // a newer content never gives way to the start's load
  std::unique_lock l(mu_);
  content_ = std::move(c);
}

namespace {

Status LoadFrom(detail::Source& src, const std::function<void(std::shared_ptr<DB::Content>)>& done,
                bool builtin) {
  struct V4 {
    uint32_t lo, hi;
    CountryID cc;
    uint8_t bits;
  };
  std::vector<V4> v4;
  auto c = std::make_shared<DB::Content>();
  c->builtin = builtin;
  detail::LineReader lr(src);
  std::string_view raw;
  while (true) {
    auto more = lr.Next(raw);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::string_view line = Trim(raw);
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (line.starts_with("# updated ")) {
        if (auto t = detail::ParseRFC3339(Trim(line.substr(10)))) c->updated = *t;
      }
      continue;
    }
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    CountryID cc = PackCode(line.substr(0, sp));
    if (!cc) continue;  // two ASCII letters only
    auto p = netaddr::Prefix::Parse(Trim(line.substr(sp + 1)));
    if (!p) continue;
    if (p->addr.IsV4()) {
      v4.push_back({p->Lo(), p->Hi(), cc, static_cast<uint8_t>(p->bits)});
    } else {
      c->v6.push_back({p->addr.v6, static_cast<uint8_t>(p->bits), cc});
    }
  }
  std::sort(v4.begin(), v4.end(), [](const V4& a, const V4& b) { return a.lo < b.lo; });
  std::sort(c->v6.begin(), c->v6.end(),
            [](const DB::Content::V6& a, const DB::Content::V6& b) { return a.net < b.net; });
  c->v4lo.reserve(v4.size());
  c->v4hi.reserve(v4.size());
  c->v4cc.reserve(v4.size());
  c->v4bits.reserve(v4.size());
  for (const auto& e : v4) {
    c->v4lo.push_back(e.lo);
    c->v4hi.push_back(e.hi);
    c->v4cc.push_back(e.cc);
    c->v4bits.push_back(e.bits);
  }
  done(std::move(c));
  return Ok();
}

}  // namespace

Status DB::loadText(std::istream& in) {
  detail::StreamSource src(in);
  return LoadFrom(
      src, [this](std::shared_ptr<Content> c) { swap(std::move(c)); }, false);
}

Status DB::loadGzip(std::istream& in) {
  detail::StreamSource raw(in);
  detail::GzipSource gz(raw);
  return LoadFrom(
      gz, [this](std::shared_ptr<Content> c) { swap(std::move(c)); }, false);
}

Status DB::loadGzipBytes(std::string_view bytes) {
  detail::BytesSource raw(bytes);
  detail::GzipSource gz(raw);
  return LoadFrom(
      gz, [this](std::shared_ptr<Content> c) { swap(std::move(c)); }, false);
}

Status DB::loadBuiltin() {
  detail::BytesSource raw(BuiltinDataset());
  detail::GzipSource gz(raw);
  return LoadFrom(
      gz, [this](std::shared_ptr<Content> c) { swap(std::move(c)); }, true);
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
    if (~u128(0) - lo < step) break;
    lo += step;
  }
  return out;
}

}  // namespace dodive::geoip
