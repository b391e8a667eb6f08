// Hashed maps keyed by strings that are looked up by std::string_view without building a
// string, for the trackers fed line by line. Their iteration order means nothing: whatever
// leaves a tracker in an order is sorted by its key first. StringMap keeps keys and values in
// one flat array (no node per key, so a lookup costs about one cache miss); an insert may
// move every element. StableStringMap keeps each element in place, for a tracker that holds
// pointers to its keys.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/unordered/unordered_flat_map.hpp>

namespace dodive::monitor {

// A hash for the short keys of the trackers (addresses, backend names, serials, request labels;
// nearly all under 32 bytes): eight bytes at a time, the last ones as one overlapping word,
// folded by 64x64->128-bit multiplies; std::hash reads the bytes after its last word one by one.
// Fixed seed, as std::hash; every map it serves is capped.
inline uint64_t HashBytes(std::string_view s) {
  constexpr uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull;
  auto mum = [](uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  };
  auto r8 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto r4 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return static_cast<uint64_t>(v);
  };
  const char* p = s.data();
  const size_t n = s.size();
  uint64_t seed = k0 ^ n, a = 0, b = 0;
  if (n <= 16) {
    if (n >= 8) {
      a = r8(p);
      b = r8(p + n - 8);
    } else if (n >= 4) {
      a = r4(p);
      b = r4(p + n - 4);
    } else if (n > 0) {
      a = (static_cast<uint64_t>(static_cast<unsigned char>(p[0])) << 16) |
          (static_cast<uint64_t>(static_cast<unsigned char>(p[n >> 1])) << 8) |
          static_cast<unsigned char>(p[n - 1]);
    }
  } else {
    size_t left = n;
    for (; left > 16; p += 16, left -= 16) seed = mum(r8(p) ^ k1, r8(p + 8) ^ seed);
    a = r8(p + left - 16);  // the last 16 bytes of s
    b = r8(p + left - 8);
  }
  return mum(k1 ^ n, mum(a ^ k1, b ^ seed));
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return HashBytes(s); }
};

template <typename V>
using StringMap = boost::unordered_flat_map<std::string, V, StringHash, std::equal_to<>>;

template <typename V>
using StableStringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace dodive::monitor
