// The loaded dataset, shared by the lookups and swapped whole by a load.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "clock/clock.h"
#include "geoip/geoip.h"

namespace dodive::geoip {

struct DB::Content {
  // IPv4 networks sorted by first address, as parallel arrays so the search runs over a
  // plain array of 32-bit integers.
  std::vector<uint32_t> v4lo;
  std::vector<uint32_t> v4hi;
  std::vector<CountryID> v4cc;
  std::vector<uint8_t> v4bits;
  struct V6 {
    std::array<uint8_t, 16> net;
    uint8_t bits;
    CountryID cc;
  };
  std::vector<V6> v6;  // sorted by network address
  clock::TimePoint updated{};
  bool builtin = false;

  size_t Count() const { return v4lo.size() + v6.size(); }
};

namespace detail {
// "2026-06-25T04:33:59Z", "...+02:00", optional fraction; nullopt otherwise.
std::optional<clock::TimePoint> ParseRFC3339(std::string_view s);
}  // namespace detail

}  // namespace dodive::geoip
