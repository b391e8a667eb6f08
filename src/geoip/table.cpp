// The compact block form of a dataset: built from its text (at load, and at build time for
// the dataset built into the program) and viewed in place.
#include <algorithm>
#include <cstring>
#include <tuple>
#include <type_traits>

#include "geoip/content.h"
#include "netaddr/netaddr.h"
#include "textfmt/rfc3339.h"
#include "textfmt/textfmt.h"

namespace dodive::geoip::detail {

using textfmt::TrimSpace;

namespace {

// Block layout, in 64-bit words: magic, the counts of IPv4, short IPv6 and long IPv6
// networks, the dataset time (ns since the epoch), then the arrays, each padded to whole
// words: v6hi, l6hi, l6lo, v4lo, v4cc, v6cc, l6cc, v4bits, v6bits, l6bits.
constexpr uint64_t kMagic = 0x3250494f45474444ull;  // "DDGEOIP2" read little-endian
constexpr size_t kHeader = 5;

constexpr size_t Words(size_t n, size_t elem) {
  return (n * elem + 7) / 8;
}

size_t BlockWords(size_t n4, size_t n6, size_t nl) {
  return kHeader + n6 + 2 * nl + Words(n4, 4) + Words(n4, 2) + Words(n6, 2) + Words(nl, 2) +
         Words(n4, 1) + Words(n6, 1) + Words(nl, 1);
}

uint64_t Half(const std::array<uint8_t, 16>& a, int from) {
  uint64_t v = 0;
  for (int i = from; i < from + 8; ++i) v = (v << 8) | a[i];
  return v;
}

}  // namespace

CountryID PackCode(std::string_view s) {
  if (s.size() != 2) return 0;
  char a = s[0], b = s[1];
  if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 32);
  if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 32);
  if (a < 'A' || a > 'Z' || b < 'A' || b > 'Z') return 0;
  return static_cast<CountryID>((a << 8) | b);
}

Result<std::vector<uint64_t>> BuildTable(Source& src) {
  struct V4 {
    uint32_t lo;
    CountryID cc;
    uint8_t bits;
  };
  struct V6 {
    uint64_t hi, lo;
    CountryID cc;
    uint8_t bits;
  };
  std::vector<V4> v4;
  std::vector<V6> v6;
  clock::TimePoint updated{};
  LineReader lr(src);
  std::string_view raw;
  while (true) {
    auto more = lr.Next(raw);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    std::string_view line = TrimSpace(raw);
    if (line.empty()) continue;
    if (line.front() == '#') {
      if (line.starts_with("# updated ")) {
        if (auto t = textfmt::ParseRFC3339(TrimSpace(line.substr(10)))) updated = *t;
      }
      continue;
    }
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    CountryID cc = PackCode(line.substr(0, sp));
    if (!cc) continue;  // two ASCII letters only
    auto p = netaddr::Prefix::Parse(TrimSpace(line.substr(sp + 1)));
    if (!p) continue;
    if (p->addr.IsV4()) {
      v4.push_back({p->Lo(), cc, static_cast<uint8_t>(p->bits)});
    } else {
      v6.push_back({Half(p->addr.v6, 0), Half(p->addr.v6, 8), cc, static_cast<uint8_t>(p->bits)});
    }
  }
  // Equal networks keep a fixed order (length, then code), so a text and its built-in block
  // answer alike.
  std::sort(v4.begin(), v4.end(), [](const V4& a, const V4& b) {
    return std::tie(a.lo, a.bits, a.cc) < std::tie(b.lo, b.bits, b.cc);
  });
  std::sort(v6.begin(), v6.end(), [](const V6& a, const V6& b) {
    return std::tie(a.hi, a.lo, a.bits, a.cc) < std::tie(b.hi, b.lo, b.bits, b.cc);
  });
  // Both IPv6 lists keep the order of the sort.
  std::vector<V6> s6, l6;
  s6.reserve(v6.size());
  for (const auto& e : v6) (e.bits > 64 ? l6 : s6).push_back(e);
  std::vector<V6>().swap(v6);
  const size_t n4 = v4.size(), n6 = s6.size(), nl = l6.size();
  std::vector<uint64_t> block(BlockWords(n4, n6, nl), 0);
  block[0] = kMagic;
  block[1] = n4;
  block[2] = n6;
  block[3] = nl;
  block[4] = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(updated.time_since_epoch()).count());
  auto t = ViewTable(block);
  if (!t) return Err("geoip: block layout");
  // The views are read-only; the block is this function's own until it returns. The bytes
  // are written with memcpy, as the block's words are of another type than the arrays.
  auto fill = [](auto view, auto get, const auto& from) {
    using T = std::remove_const_t<typename decltype(view)::element_type>;
    auto* out = reinterpret_cast<unsigned char*>(const_cast<T*>(view.data()));
    for (size_t i = 0; i < from.size(); ++i) {
      T v = static_cast<T>(get(from[i]));
      std::memcpy(out + i * sizeof(T), &v, sizeof(T));
    }
  };
  fill(
      t->v4lo, [](const V4& e) { return e.lo; }, v4);
  fill(
      t->v4cc, [](const V4& e) { return e.cc; }, v4);
  fill(
      t->v4bits, [](const V4& e) { return e.bits; }, v4);
  fill(
      t->v6hi, [](const V6& e) { return e.hi; }, s6);
  fill(
      t->v6cc, [](const V6& e) { return e.cc; }, s6);
  fill(
      t->v6bits, [](const V6& e) { return e.bits; }, s6);
  fill(
      t->l6hi, [](const V6& e) { return e.hi; }, l6);
  fill(
      t->l6lo, [](const V6& e) { return e.lo; }, l6);
  fill(
      t->l6cc, [](const V6& e) { return e.cc; }, l6);
  fill(
      t->l6bits, [](const V6& e) { return e.bits; }, l6);
  return block;
}

std::optional<Table> ViewTable(std::span<const uint64_t> block) {
  if (block.size() < kHeader || block[0] != kMagic) return std::nullopt;
  const uint64_t n4 = block[1], n6 = block[2], nl = block[3];
  constexpr uint64_t kMax = uint64_t(1) << 40;
  if (n4 > kMax || n6 > kMax || nl > kMax) return std::nullopt;
  if (block.size() != BlockWords(n4, n6, nl)) return std::nullopt;
  Table t;
  const uint64_t* w = block.data() + kHeader;
  auto take = [&w]<typename T>(size_t n, T*) {
    std::span<const T> s(reinterpret_cast<const T*>(w), n);
    w += Words(n, sizeof(T));
    return s;
  };
  auto* u64 = static_cast<uint64_t*>(nullptr);
  auto* u32 = static_cast<uint32_t*>(nullptr);
  auto* cc = static_cast<CountryID*>(nullptr);
  auto* u8 = static_cast<uint8_t*>(nullptr);
  t.v6hi = take(n6, u64);
  t.l6hi = take(nl, u64);
  t.l6lo = take(nl, u64);
  t.v4lo = take(n4, u32);
  t.v4cc = take(n4, cc);
  t.v6cc = take(n6, cc);
  t.l6cc = take(nl, cc);
  t.v4bits = take(n4, u8);
  t.v6bits = take(n6, u8);
  t.l6bits = take(nl, u8);
  t.updated = clock::TimePoint(std::chrono::duration_cast<clock::TimePoint::duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(block[4]))));
  return t;
}

}  // namespace dodive::geoip::detail
