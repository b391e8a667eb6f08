// Feeds arbitrary text as the browser's registration and sign-in answers, and as a stored
// credential record, through the whole verification of both ceremonies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webauthn/webauthn.h"

using namespace dodive::webauthn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const RelyingParty rp{"proxy.example.org", "DODI-VE", "https://proxy.example.org"};
  SessionData s;
  s.challenge = Bytes(32, 0x11);
  s.rp_id = rp.id;
  s.user_handle = Bytes{0, 0, 0, 0, 0, 0, 0, 7};
  s.cred_params = OfferedAlgorithms();
  (void)FinishRegistration(rp, s, text);
  User u{7, "alice", {}};
  if (auto c = CredentialFromText(text)) {
    (void)CredentialToJSON(*c);
    u.creds.push_back(*c);
    s.allowed_credential_ids.push_back(c->id);
  }
  (void)FinishLogin(rp, s, u, text);
  (void)CheckClientData({data, size}, "webauthn.get", s.challenge, rp.origin);
  return 0;
}
