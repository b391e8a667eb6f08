// Taking a certificate bundle off the appliance: the split into certificate and key blocks for
// the ZIP download, and a harmless file base name for every download.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace dodive::pki {

struct SplitBundle {
  std::vector<std::string> certs;  // every "CERTIFICATE" block in file order, as PEM text
  std::string key;                 // the last block whose type names a private key; may be empty
};
// Text outside blocks and blocks of other types are dropped; each kept block is encoded
// afresh in standard form.
SplitBundle SplitPEM(std::string_view bundle_pem);

// Every character other than A-Z, a-z, 0-9, ".", "-" and "_" becomes one "_" (a multi-byte
// UTF-8 character one "_", every byte of invalid UTF-8 one "_"); empty gives "certificate".
std::string SafeFileBase(std::string_view name);

}  // namespace dodive::pki
