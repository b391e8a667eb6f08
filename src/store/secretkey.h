// Loading the sealing box for a database: a missing key file is created only while the
// database holds no sealed value, because a new key could never open the old values.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "secret/box.h"
#include "store/db.h"

namespace dodive::store {

// Whether any column or setting holds a value in a sealed form.
Result<bool> HoldsSealedValues(DB& db);

// secret::Box::Load, refusing to create a new key file beside a database with sealed values.
Result<std::shared_ptr<secret::Box>> LoadSecretBox(DB& db, const std::string& key_path);

}  // namespace dodive::store
