/*
 * Ties text sealing to the box the DB handle holds; IsSealedText judges by the stored text alone
 * and needs no handle.
 */
#include "secret/box.h"
#include "store/detail/records.h"

namespace dodive::store::detail {

bool IsSealedText(std::string_view stored) {
  return secret::IsEncrypted(stored);
}

Result<std::string> SealText(DB& db, std::string_view plain) {
  return secret::EncryptString(db.SecretBox().get(), plain);
}

std::string OpenText(DB& db, std::string_view stored) {
  return secret::DecryptString(db.SecretBox().get(), stored);
}

}  // namespace dodive::store::detail
