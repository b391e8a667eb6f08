#include "api/csrf.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "log/log.h"
#include "textfmt/textfmt.h"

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
        keyMac();
        return;
      }
    }
  }
  key_.assign(32, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(key_.data()), 32);
  keyMac();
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
  s.keyMac();
  return s;
}

void csrfStore::keyMac() {
  keyed_.reset();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context holds its own reference
  if (!ctx) return;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key_.data()), key_.size(), params) !=
      1) {
    EVP_MAC_CTX_free(ctx);
    return;
  }
  keyed_ = std::shared_ptr<const EVP_MAC_CTX>(
      ctx, [](const EVP_MAC_CTX* c) { EVP_MAC_CTX_free(const_cast<EVP_MAC_CTX*>(c)); });
}

std::string csrfStore::tokenFor(std::string_view sessionToken) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const auto* msg = reinterpret_cast<const unsigned char*>(sessionToken.data());
  EVP_MAC_CTX* ctx = keyed_ ? EVP_MAC_CTX_dup(keyed_.get()) : nullptr;
  size_t out_len = 0;
  if (ctx && EVP_MAC_update(ctx, msg, sessionToken.size()) == 1 &&
      EVP_MAC_final(ctx, mac, &out_len, sizeof mac) == 1) {
    len = static_cast<unsigned int>(out_len);
  } else {
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), msg, sessionToken.size(), mac,
         &len);
  }
  EVP_MAC_CTX_free(ctx);
  return textfmt::HexEncode(mac, len);
}

std::unique_ptr<csrfStore> newCSRFStore(const std::string& keyPath) {
  return std::make_unique<csrfStore>(keyPath);
}

}  // namespace dodive::api
