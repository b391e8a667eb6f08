// The built-in dataset, embedded as the compressed file's bytes.
#include <string_view>

#include "geoip/geoip.h"

#ifndef DODIVE_GEOIP_BUILTIN
#error "DODIVE_GEOIP_BUILTIN must name the built-in dataset file"
#endif

// DODIVE_GEOIP_BUILTIN_SHA (the file's hash) is part of the compile command, so a changed
// dataset is never taken from a compiler cache.
__asm__(
    ".section .rodata.dodive_geoip_builtin,\"a\"\n"
    ".balign 16\n"
    "dodive_geoip_builtin_begin:\n"
    ".incbin \"" DODIVE_GEOIP_BUILTIN
    "\"\n"
    "dodive_geoip_builtin_end:\n"
    ".previous\n");

extern "C" const char dodive_geoip_builtin_begin[];
extern "C" const char dodive_geoip_builtin_end[];

namespace dodive::geoip {

std::string_view BuiltinDataset() {
  return std::string_view(
      dodive_geoip_builtin_begin,
      static_cast<size_t>(dodive_geoip_builtin_end - dodive_geoip_builtin_begin));
}

}  // namespace dodive::geoip
