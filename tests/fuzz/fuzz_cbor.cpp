// Feeds arbitrary bytes to the CBOR side of the relying party: the attestation object, the
// authenticator data inside it, and the COSE key, which then verifies a signature from the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "webauthn/webauthn.h"

using namespace dodive::webauthn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto ao = ParseAttestationObject(in)) {
    if (auto ad = ParseAuthenticatorData(ao->auth_data); ad && !ad->public_key.empty()) {
      if (auto key = ParseCOSEKey(ad->public_key)) {
        (void)VerifySignature(*key, key->alg, ao->auth_data, ao->sig);
        if (ao->alg) (void)VerifySignature(*key, *ao->alg, ao->auth_data, ao->sig);
      }
    }
  }
  (void)ParseAuthenticatorData(in);
  if (auto key = ParseCOSEKey(in)) {
    for (int64_t alg : OfferedAlgorithms())
      (void)VerifySignature(*key, alg, in, in.subspan(size / 2));
  }
  return 0;
}
