#include "pki/openssl.h"

#include <openssl/err.h>

namespace dodive::pki {

std::string SSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CommonNameFor(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (!n.empty() && n.size() <= kMaxCommonName) return n;
  }
  return "";
}

}  // namespace dodive::pki
