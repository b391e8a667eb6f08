#include "log/log.h"
#include "store/detail/records.h"

#if __has_include("secret/box.h")
#include "secret/box.h"
#define DODIVE_STORE_HAVE_BOX 1
#endif

namespace dodive::store::detail {

namespace {
constexpr std::string_view kSealedPrefix = "enc:v1:";
}

bool IsSealedText(std::string_view stored) {
  return stored.starts_with(kSealedPrefix);
}

#ifdef DODIVE_STORE_HAVE_BOX
Result<std::string> SealText(DB& db, std::string_view plain) {
  if (!db.Secret || plain.empty()) return std::string(plain);
  return db.Secret->EncryptString(plain);
}
std::string OpenText(DB& db, std::string_view stored) {
  if (!db.Secret) return std::string(stored);
  return db.Secret->DecryptString(stored);
}
#else
Result<std::string> SealText(DB& db, std::string_view plain) {
  if (!db.Secret || plain.empty()) return std::string(plain);
  return Err("secret: sealing unavailable");
}
std::string OpenText(DB& db, std::string_view stored) {
  if (!db.Secret || !IsSealedText(stored)) return std::string(stored);
  log::Warn("secret: opening unavailable");
  return {};
}
#endif

}  // namespace dodive::store::detail
