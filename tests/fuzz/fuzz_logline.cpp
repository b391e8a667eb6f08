// Feeds arbitrary text as lines of HAProxy's request log through the parser and the field
// readers; every substring and index must stay inside the line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "monitor/logline.h"

using namespace dodive::monitor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parseLine(text);
  (void)captureField(text);
  (void)trailingBytes(text);
  for (int k = 0; k < 6; ++k) (void)parseTimer(text, k);
  (void)ToValidUTF8(text);
  return 0;
}
