// Turns the dataset file built into the program (data/country-cidrs.dat.gz) into its compact
// block, and writes the source file that places the block in the program's read-only data:
//   dodive_geoip_table_gen IN.dat.gz OUT.bin OUT.cpp
// Runs at build time. The source names the block's hash, so a changed block is never taken
// from a compiler cache.
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "geoip/content.h"
#include "geoip/lines.h"

using namespace dodive::geoip;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IN.dat.gz OUT.bin OUT.cpp\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  detail::StreamSource raw(in);
  detail::GzipSource gz(raw);
  auto block = detail::BuildTable(gz);
  if (!block) {
    std::fprintf(stderr, "%s: %s\n", argv[1], block.error().message.c_str());
    return 1;
  }
  auto t = detail::ViewTable(*block);
  if (!t || t->Count() == 0) {
    std::fprintf(stderr, "%s: no network\n", argv[1]);
    return 1;
  }
  const char* bytes = reinterpret_cast<const char*>(block->data());
  const size_t size = block->size() * sizeof(uint64_t);
  uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (size_t i = 0; i < size; ++i) {
    hash ^= static_cast<unsigned char>(bytes[i]);
    hash *= 0x100000001b3ull;
  }
  std::ofstream bin(argv[2], std::ios::binary | std::ios::trunc);
  bin.write(bytes, static_cast<std::streamsize>(size));
  bin.close();
  std::ofstream cpp(argv[3], std::ios::trunc);
  cpp << fmt::format(
      R"(// Made by dodive_geoip_table_gen at build time: the built-in country dataset's block
// ({} IPv4 and {} IPv6 networks), searched where it lies.
#include <cstdint>
#include <span>

__asm__(
    ".section .rodata.dodive_geoip_table,\"a\"\n"
    ".balign 64\n"
    "dodive_geoip_table_begin:\n"
    ".incbin \"{}\"\n"
    "dodive_geoip_table_end:\n"
    ".previous\n");

extern "C" const uint64_t dodive_geoip_table_begin[];
extern "C" const uint64_t dodive_geoip_table_end[];

namespace dodive::geoip::detail {{

// The block's FNV-1a hash, part of the compiled text.
extern const char kBuiltinTableHash[];
const char kBuiltinTableHash[] = "{:016x}";

std::span<const uint64_t> BuiltinTable() {{
  return {{dodive_geoip_table_begin, static_cast<size_t>(dodive_geoip_table_end -
                                                       dodive_geoip_table_begin)}};
}}

}}  // namespace dodive::geoip::detail
)",
      t->v4lo.size(), t->v6hi.size(), argv[2], hash);
  cpp.close();
  if (!bin || !cpp) {
    std::fprintf(stderr, "cannot write the output\n");
    return 1;
  }
  return 0;
}
