/*
 * LoadSecretBox first tries to load without creating, and asks HoldsSealedValues only when that
 * fails for want of a key file.
 */
#include "store/secretkey.h"

namespace dodive::store {

Result<bool> HoldsSealedValues(DB& db) {
  // The first three tables are tested by prefix, but settings and alert_channels with instr,
  // because there a sealed part may sit inside a longer text.
  auto r = db.QueryRow(R"(SELECT
  EXISTS (SELECT 1 FROM users WHERE substr(totp_secret, 1, 7) = 'enc:v1:')
  OR EXISTS (SELECT 1 FROM certificates WHERE substr(dns_credentials, 1, 7) = 'enc:v1:')
  OR EXISTS (SELECT 1 FROM device_enrollments WHERE substr(password_enc, 1, 7) = 'enc:v1:'
             OR substr(payload_enc, 1, 8) = CAST('ZERVENC1' AS BLOB))
  OR EXISTS (SELECT 1 FROM settings WHERE instr(value, 'enc:v1:') > 0)
  OR EXISTS (SELECT 1 FROM alert_channels WHERE instr(config, 'enc:v1:') > 0))");
  if (!r) return std::unexpected(r.error());
  return *r && (*r)->Int(0) != 0;
}

Result<std::shared_ptr<secret::Box>> LoadSecretBox(DB& db, const std::string& key_path) {
  auto box = secret::Box::Load(key_path, /*create_if_missing=*/false);
  if (box) return box;
  // Any other load error is returned as it is, so a key file that exists but cannot be used does
  // not lead to a new one.
  if (!box.error().Is(secret::kErrNoKey)) return box;
  auto sealed = HoldsSealedValues(db);
  if (!sealed) return Wrapped(sealed.error(), "check for sealed values");
  if (*sealed) {
    return Errf(
        "secret key {} is missing, but the database holds sealed values that only that key opens; "
        "put the secret.key of this database's backup back in place",
        key_path);
  }
  return secret::Box::Load(key_path, /*create_if_missing=*/true);
}

}  // namespace dodive::store
