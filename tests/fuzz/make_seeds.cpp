// Writes a seed corpus of well-formed inputs for the fuzz targets, made by the test
// authenticator: attestation objects, authenticator data and COSE keys for every key type, and
// the matching browser answers and stored records.
#include <filesystem>
#include <fstream>
#include <string>

#include "soft_authenticator.h"
#include "webauthn/webauthn.h"

using namespace dodive::webauthn;
using namespace dodive::webauthn::testing;

namespace {
// Creates the folder on first use, so callers only name it. A seed already there under that name
// is overwritten.
void Write(const std::filesystem::path& dir, const std::string& name, const Bytes& b) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), b.size());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::filesystem::path out = argv[1];
  const RelyingParty rp{"proxy.example.org", "DODI-VE", "https://proxy.example.org"};
  // Challenge, user handle and relying party equal those in fuzz_response.cpp; with others, its
  // checks would turn the seeds away early.
  const Bytes challenge(32, 0x11);
  const Bytes handle{0, 0, 0, 0, 0, 0, 0, 7};
  for (int64_t alg : {kES256, kRS256, kPS256, kEdDSA}) {
    SoftAuthenticator a(alg);
    // COSE gives these algorithms negative numbers, so the sign is flipped for the file name:
    // ES256 is -7, which makes att-none7.
    std::string tag = std::to_string(-alg);
    Ceremony c{rp.id, rp.origin, challenge, "webauthn.create"};
    for (std::string fmt : {"none", "packed"}) {
      std::string cd = SoftAuthenticator::ClientData(c);
      Write(out / "cbor", "att-" + fmt + tag, a.AttestationObject(c, fmt, cd));
      std::string reg = a.Register(c, fmt);
      Write(out / "response", "reg-" + fmt + tag, Str(reg));
    }
    Write(out / "cbor", "cose" + tag, a.CoseKey());
    Write(out / "cbor", "authdata" + tag, a.AuthData(rp.id, kFlagUP | kFlagUV, true));
    SessionData s{challenge, rp.id, handle, {}, "preferred", OfferedAlgorithms()};
    // The stored record comes out of the real verification, so it has the form the program itself
    // writes. A refused registration ends the run with 1, after the seeds written so far.
    auto cred = FinishRegistration(rp, s, a.Register(c));
    if (!cred) return 1;
    Write(out / "response", "cred" + tag, Str(CredentialToJSON(*cred).dump()));
    Ceremony g{rp.id, rp.origin, challenge, "webauthn.get"};
    Write(out / "response", "assert" + tag, Str(a.Assert(g, handle)));
    Write(out / "response", "clientdata" + tag, Str(SoftAuthenticator::ClientData(g)));
  }
  return 0;
}
