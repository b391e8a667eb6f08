/*
 * Splits a bundle text into separately encoded certificates and key, and reduces a name to ASCII
 * letters, digits, dots, hyphens and underscores. The two functions are independent and keep no
 * state.
 */
#include "pki/download.h"

#include <cstdint>

#include "pki/pem.h"

namespace dodive::pki {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not valid UTF-8.
size_t UTF8Len(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong ASCII, so two-byte forms need no minimum check later.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end is invalid; checking here keeps the loop's reads in bounds.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values beyond U+10FFFF are invalid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

SplitBundle SplitPEM(std::string_view bundle_pem) {
  SplitBundle out;
  for (const auto& b : DecodePEM(bundle_pem)) {
    if (b.type.find("PRIVATE KEY") != std::string::npos) {
      // Of several key blocks the last one stays.
      out.key = EncodePEM(b);
    } else if (b.type == "CERTIFICATE") {
      out.certs.push_back(EncodePEM(b));
    }
  }
  return out;
}

std::string SafeFileBase(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    char c = name[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '_') {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t n = UTF8Len(name, i);
    out.push_back('_');
    // A whole character becomes one underscore ("*.a.de" gives "_.a.de", a two-byte "ü" gives
    // "_"); an invalid byte counts singly, so the loop always advances.
    i += n == 0 ? 1 : n;
  }
  return out.empty() ? "certificate" : out;
}

}  // namespace dodive::pki
