// The loaded dataset, shared by the lookups and swapped whole by a load.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clock/clock.h"
#include "geoip/geoip.h"
#include "geoip/lines.h"

namespace dodive::geoip {

namespace detail {

// A dataset in its compact form: parallel arrays over one block of 64-bit words, IPv4
// networks sorted by first address, IPv6 networks by network address, those of at most /64
// apart from the longer ones so that the many short ones need only the upper half of their
// address. A network costs 7 bytes (IPv4), 11 bytes (IPv6 up to /64) or 19 bytes, and the
// searches run over plain integer arrays. The built-in dataset is such a block made at build
// time and searched where it lies in the program's read-only data (only the pages a lookup
// touches take memory); a dataset loaded from text is turned into one block on the heap.
struct Table {
  std::span<const uint32_t> v4lo;
  std::span<const uint8_t> v4bits;
  std::span<const CountryID> v4cc;
  // IPv6 networks of at most /64: the upper 64 bits of the address.
  std::span<const uint64_t> v6hi;
  std::span<const uint8_t> v6bits;
  std::span<const CountryID> v6cc;
  // IPv6 networks longer than /64: both halves of the address.
  std::span<const uint64_t> l6hi;
  std::span<const uint64_t> l6lo;
  std::span<const uint8_t> l6bits;
  std::span<const CountryID> l6cc;
  clock::TimePoint updated{};

  size_t Count() const { return v4lo.size() + v6hi.size() + l6hi.size(); }
};

// Reads a dataset's text (the stored format) into a block. Lines that name no network are
// skipped; a read error or an over-long line is returned.
Result<std::vector<uint64_t>> BuildTable(Source& text);
// The arrays of a block; nullopt when it is no well-formed block.
std::optional<Table> ViewTable(std::span<const uint64_t> block);
// The built-in dataset's block, part of the program.
std::span<const uint64_t> BuiltinTable();

// Two ASCII letters, upper-cased, packed; 0 for anything else.
CountryID PackCode(std::string_view s);

}  // namespace detail

struct DB::Content {
  detail::Table t;
  // The block of a dataset loaded from text; empty for the built-in one.
  std::vector<uint64_t> block;
  bool builtin = false;

  size_t Count() const { return t.Count(); }
};

}  // namespace dodive::geoip
