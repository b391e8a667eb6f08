#include "api/csrf.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "log/log.h"

namespace dodive::api {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

csrfStore::csrfStore(const std::string& keyPath) {
  {
    std::ifstream in(keyPath, std::ios::binary);
    if (in) {
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (data.size() >= 32) {
        key_ = std::move(data);
        return;
      }
    }
  }
  key_.assign(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), 32);
  int fd = ::open(keyPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    log::Warn("csrf: could not persist secret to {}: open {}: {}", keyPath, keyPath,
              std::strerror(errno));
    return;
  }
  ::fchmod(fd, 0600);
  ssize_t n = ::write(fd, key_.data(), key_.size());
  int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(key_.size())) {
    log::Warn("csrf: could not persist secret to {}: write {}: {}", keyPath, keyPath,
              std::strerror(err));
  }
}

csrfStore csrfStore::WithKey(std::string key) {
  csrfStore s;
  s.key_ = std::move(key);
  return s;
}

std::string csrfStore::tokenFor(std::string_view sessionToken) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(sessionToken.data()), sessionToken.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(hex[mac[i] >> 4]);
    out.push_back(hex[mac[i] & 15]);
  }
  return out;
}

std::unique_ptr<csrfStore> newCSRFStore(const std::string& keyPath) {
  return std::make_unique<csrfStore>(keyPath);
}

}  // namespace dodive::api
