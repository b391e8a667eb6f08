// Hashed maps keyed by strings that are looked up by std::string_view without building a
// string, for the trackers fed line by line. Their iteration order means nothing: whatever
// leaves a tracker in an order is sorted by its key first. StringMap keeps keys and values in
// one flat array (no node per key, so a lookup costs about one cache miss); an insert may
// move every element. StableStringMap keeps each element in place, for a tracker that holds
// pointers to its keys.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/unordered/unordered_flat_map.hpp>

namespace dodive::monitor {

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using StringMap = boost::unordered_flat_map<std::string, V, StringHash, std::equal_to<>>;

template <typename V>
using StableStringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

}  // namespace dodive::monitor
