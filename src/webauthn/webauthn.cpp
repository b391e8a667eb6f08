/*
 * Runs the server side of WebAuthn passkey registration and login. Each ceremony has two halves: a
 * Begin call makes a random challenge and the browser options, and the matching Finish call checks
 * the browser's JSON answer against the SessionData from Begin. Finish works from the outside in:
 * JSON, client data, CBOR authenticator data, COSE key, signature. Between the halves a session
 * can wait in ChallengeStore, which hands an entry out once. Login returns an updated Credential,
 * which the caller has to save for the next counter check to mean anything.
 */
#include "webauthn/webauthn.h"

#include <arpa/inet.h>
#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <thread>

#include "base/thread.h"
#include "log/log.h"
#include "safe/safe.h"

namespace dodive::webauthn {

namespace {

Bytes Sha256(std::span<const uint8_t> d) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(d.data(), d.size(), out.data());
  return out;
}

Bytes ToBytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Packs three bytes into 24 bits and reads them back as four 6-bit alphabet indexes. The bytes 4D
// 61 6E give the indexes 19, 22, 5 and 46, which is "TWFu".
std::string Encode(std::span<const uint8_t> b, const char* alpha, bool pad) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  // One leftover byte needs two characters and two leftover bytes need three, with the missing low
  // bits taken as zero. The single byte 41 gives the indexes 16 and 16, so "QQ", or "QQ==" with
  // padding.
  size_t rest = b.size() - i;
  if (rest == 1) {
    uint32_t v = b[i] << 16;
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += alpha[(v >> 18) & 63];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Turns the text back into bytes through a reverse lookup table and a bit accumulator. Characters
// outside the alphabet, white space included, fail the whole text rather than being skipped.
Result<Bytes> Decode(std::string_view s, const char* alpha, bool require_pad) {
  int8_t rev[256];
  std::fill(std::begin(rev), std::end(rev), int8_t{-1});
  for (int i = 0; i < 64; ++i) rev[static_cast<uint8_t>(alpha[i])] = static_cast<int8_t>(i);
  size_t pad = 0;
  // At most two padding signs come off. A third one stays in the text and fails the alphabet
  // lookup below.
  while (!s.empty() && s.back() == '=' && pad < 2) {
    s.remove_suffix(1);
    ++pad;
  }
  if (require_pad && (s.size() + pad) % 4 != 0) return Err("ungültiges Base64");
  // A lone last character carries six bits, too few for a byte, so no valid encoding has this
  // length.
  if (s.size() % 4 == 1) return Err("ungültiges Base64");
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int8_t v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return Err("ungültiges Base64");
    // Old bits may fall off the top of acc without harm, because at most the lowest 12 bits are
    // still needed. For "QQ" acc becomes 1040 with 12 bits held; the top eight give 65 and the
    // four left over are zero. "QR" would leave a 1 there and be refused.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero so that every text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Err("ungültiges Base64");
  return out;
}

// ---- CBOR helpers (libcbor) ----

struct CborDel {
  // cbor_decref takes the address of the pointer because it also clears it; here that touches the
  // local copy.
  void operator()(cbor_item_t* p) const {
    if (p) cbor_decref(&p);
  }
};
using CborPtr = std::unique_ptr<cbor_item_t, CborDel>;

// Walks the heads of the first item and refuses declared lengths and counts that the input
// cannot hold, and indefinite lengths. The decoder allocates by the declared count before it
// reads the elements, so without this a few bytes could ask for gigabytes.
Status CheckCborSizes(std::span<const uint8_t> d) {
  size_t pos = 0;
  // Counts the items whose heads are still to be read. Each head settles one and a container adds
  // its children, so nesting needs no recursion: A1 01 02 goes from 1 to 0, up to 2 for the map
  // pair, then down to 0.
  uint64_t pending = 1;
  while (pending > 0) {
    if (pos >= d.size()) return Err("CBOR: abgeschnitten");
    uint8_t ib = d[pos++];
    // The top three bits are the major type and the low five either the value itself or a code for
    // how many bytes hold it.
    uint8_t major = ib >> 5, ai = ib & 31;
    uint64_t val = ai;
    if (ai >= 24) {
      if (ai > 27) return Err("CBOR: unbestimmte Länge oder reservierter Wert");
      // The codes 24 to 27 mean 1, 2, 4 or 8 further bytes, big-endian. In 58 20 the code is 24,
      // so one byte follows and the value is 32.
      size_t n = size_t{1} << (ai - 24);
      if (d.size() - pos < n) return Err("CBOR: abgeschnitten");
      val = 0;
      for (size_t i = 0; i < n; ++i) val = (val << 8) | d[pos++];
    }
    --pending;
    size_t rest = d.size() - pos;
    switch (major) {
      case 2:
      case 3:
        // Comparing with the rest, instead of adding to pos first, keeps a huge 64-bit length from
        // wrapping around.
        if (val > rest) return Err("CBOR: Länge größer als die Daten");
        pos += static_cast<size_t>(val);
        break;
      case 4:
        // An element takes at least one byte, so a count above the remaining bytes cannot be met.
        if (val > rest) return Err("CBOR: Länge größer als die Daten");
        pending += val;
        break;
      case 5:
        // A map entry is a key and a value, at least two bytes. Dividing the rest rather than
        // doubling val avoids an overflow.
        if (val > rest / 2) return Err("CBOR: Länge größer als die Daten");
        pending += 2 * val;
        break;
      // A tag is a head in front of exactly one more item.
      case 6:
        pending += 1;
        break;
      default:
        break;
    }
  }
  return Ok();
}

// Decodes exactly one item at the start of data; `used` gets the bytes it took.
Result<CborPtr> LoadCbor(std::span<const uint8_t> data, size_t* used) {
  if (data.empty()) return Err("CBOR: keine Daten");
  DODIVE_TRY(CheckCborSizes(data));
  cbor_load_result res{};
  cbor_item_t* item = cbor_load(data.data(), data.size(), &res);
  if (!item || res.error.code != CBOR_ERR_NONE) {
    if (item) cbor_decref(&item);
    return Err("CBOR: ungültige Kodierung");
  }
  if (used) *used = res.read;
  return CborPtr(item);
}

// Reads an integer of any encoded width. Values outside the int64_t range come back as nullopt,
// the same as items that are not integers.
std::optional<int64_t> CborInt(const cbor_item_t* it) {
  if (cbor_isa_uint(it)) {
    uint64_t v = cbor_get_int(it);
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (cbor_isa_negint(it)) {
    // CBOR stores a negative number as -1 - v, so a stored 6 means -7. The largest v let through,
    // INT64_MAX, gives exactly INT64_MIN, and the subtraction cannot overflow.
    uint64_t v = cbor_get_int(it);
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return -1 - static_cast<int64_t>(v);
  }
  return std::nullopt;
}

// nullopt means the item is not a byte string of definite length. An empty string is a valid
// result, and the null check covers a handle without data.
std::optional<Bytes> CborBytes(const cbor_item_t* it) {
  if (!cbor_isa_bytestring(it) || !cbor_bytestring_is_definite(it)) return std::nullopt;
  const uint8_t* h = cbor_bytestring_handle(it);
  size_t n = cbor_bytestring_length(it);
  return h ? Bytes(h, h + n) : Bytes{};
}

std::optional<std::string> CborText(const cbor_item_t* it) {
  if (!cbor_isa_string(it) || !cbor_string_is_definite(it)) return std::nullopt;
  const uint8_t* h = cbor_string_handle(it);
  size_t n = cbor_string_length(it);
  return h ? std::string(reinterpret_cast<const char*>(h), n) : std::string{};
}

// ---- OpenSSL helpers ----

struct PkeyDel {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

// Takes over the caller's reference to the key. Copies of the pointer share it and the last one
// frees it, so the caller must not free k afterwards.
std::shared_ptr<void> OwnKey(EVP_PKEY* k) {
  return std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
}

// Builds a public key from the collected parameters. The builder stays the caller's to free, and
// values pushed by pointer, such as BIGNUMs, must live until OSSL_PARAM_BLD_to_param has copied
// them here.
Result<std::shared_ptr<void>> KeyFromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  if (!params) return Err("Schlüssel: Parameter");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  // The && chain stops at the first failure, so a null context is not used. The context and the
  // parameters are then freed on both outcomes, before the result is looked at.
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) == 1 &&
            EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  if (!ok || !key) {
    EVP_PKEY_free(key);
    return Err("ungültiger öffentlicher Schlüssel");
  }
  return OwnKey(key);
}

// What VerifySignature needs to know about a COSE algorithm: hash, key type and, where they
// matter, padding and curve.
struct AlgInfo {
  const EVP_MD* md;  // nullptr for EdDSA
  int key_type;      // EVP_PKEY_EC, EVP_PKEY_RSA, EVP_PKEY_ED25519
  // For RSA keys, chooses PSS padding instead of PKCS#1 v1.5.
  bool pss = false;
  const char* curve = nullptr;  // for EC: the curve the algorithm requires
};

// Maps an algorithm number to its properties and is the gate for what is supported: both
// ParseCOSEKey and VerifySignature refuse what it does not know. A new algorithm needs an entry
// here and one in OfferedAlgorithms.
std::optional<AlgInfo> Alg(int64_t alg) {
  switch (alg) {
    case kES256:
      return AlgInfo{EVP_sha256(), EVP_PKEY_EC, false, "prime256v1"};
    case kES384:
      return AlgInfo{EVP_sha384(), EVP_PKEY_EC, false, "secp384r1"};
    case kES512:
      return AlgInfo{EVP_sha512(), EVP_PKEY_EC, false, "secp521r1"};
    case kRS256:
      return AlgInfo{EVP_sha256(), EVP_PKEY_RSA};
    case kRS384:
      return AlgInfo{EVP_sha384(), EVP_PKEY_RSA};
    case kRS512:
      return AlgInfo{EVP_sha512(), EVP_PKEY_RSA};
    case kPS256:
      return AlgInfo{EVP_sha256(), EVP_PKEY_RSA, true};
    case kPS384:
      return AlgInfo{EVP_sha384(), EVP_PKEY_RSA, true};
    case kPS512:
      return AlgInfo{EVP_sha512(), EVP_PKEY_RSA, true};
    case kEdDSA:
      return AlgInfo{nullptr, EVP_PKEY_ED25519};
  }
  return std::nullopt;
}

// The contents are compared in a time that does not depend on where they differ. A length
// difference returns at once, so only the length can show through timing.
bool ConstEq(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Checks characters only. An empty text passes, and the placing of dots is left to
// NewRelyingParty.
bool ValidHostLabelChars(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Accepts IPv4 and IPv6 text. Brackets are taken off first, since inet_pton does not know the URL
// form "[::1]". The buffer has the 16 bytes of an IPv6 address, and its content is not used.
bool IsIP(const std::string& s) {
  unsigned char buf[16];
  std::string v = s;
  if (v.size() > 2 && v.front() == '[' && v.back() == ']') v = v.substr(1, v.size() - 2);
  return inet_pton(AF_INET, v.c_str(), buf) == 1 || inet_pton(AF_INET6, v.c_str(), buf) == 1;
}

// Parses without exceptions: a syntax error gives a discarded value, which is turned into an error
// here. Arrays, numbers and other non-objects are refused too, so callers can use find on the
// result directly.
Result<nlohmann::json> ParseJSON(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Err("ungültiges JSON");
  return j;
}

// A member that must be a string holding base64url bytes.
Result<Bytes> B64Member(const nlohmann::json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return Errf("Feld {} fehlt", name);
  auto b = Base64URLDecode(it->get_ref<const std::string&>());
  if (!b) return Errf("Feld {}: ungültiges Base64url", name);
  return *b;
}

// The common outer shape of a credential response: id, rawId and type.
Result<Bytes> CheckOuter(const nlohmann::json& j) {
  auto raw = B64Member(j, "rawId");
  if (!raw) return std::unexpected(raw.error());
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) return Err("Feld id fehlt");
  auto idb = Base64URLDecode(id->get_ref<const std::string&>());
  if (!idb || *idb != *raw) return Err("id und rawId stimmen nicht überein");
  auto type = j.find("type");
  if (type == j.end() || !type->is_string() || *type != "public-key")
    return Err("Typ ist nicht public-key");
  if (raw->empty() || raw->size() > kMaxCredentialIDLen) return Err("ungültige Credential-ID");
  return *raw;
}

// What the answers of both ceremonies share: the credential id (rawId, checked against id),
// the inner response object and its clientDataJSON, beside the rest of the outer object.
struct ResponseParts {
  nlohmann::json outer;  // without its "response" member
  Bytes raw_id;
  nlohmann::json response;
  Bytes client_data_json;
};

Result<ResponseParts> ParseResponse(std::string_view response_json) {
  auto j = ParseJSON(response_json);
  if (!j) return Err("Antwort ist kein JSON-Objekt");
  auto raw = CheckOuter(*j);
  if (!raw) return std::unexpected(raw.error());
  auto resp_it = j->find("response");
  if (resp_it == j->end() || !resp_it->is_object()) return Err("Feld response fehlt");
  ResponseParts p;
  p.raw_id = std::move(*raw);
  // The inner object must be moved out before the outer one, because resp_it points into *j. What
  // stays behind under "response" is a null value.
  p.response = std::move(*resp_it);
  p.outer = std::move(*j);
  auto cdj = B64Member(p.response, "clientDataJSON");
  if (!cdj) return std::unexpected(cdj.error());
  p.client_data_json = std::move(*cdj);
  return p;
}

// Checks that hold for both ceremonies: the data is made for this relying party, and the flags fit
// the session's demands and each other.
Status CheckAuthData(const AuthenticatorData& ad, const RelyingParty& rp, const SessionData& s) {
  // The authenticator puts the hash of the relying party id into the data it signs, so an answer
  // made for another site fails here.
  if (!ConstEq(ad.rp_id_hash, Sha256(ToBytes(rp.id))))
    return Err("rpIdHash passt nicht zur Relying-Party-ID");
  if (!(ad.flags & kFlagUP)) return Err("Nutzer nicht anwesend (UP fehlt)");
  // Verification is insisted on only if the session says "required". With other settings a missing
  // UV flag passes, and the result merely reports it.
  if (s.user_verification == "required" && !(ad.flags & kFlagUV))
    return Err("Nutzerverifikation erforderlich (UV fehlt)");
  // BS says the credential is backed up and BE that it may be, so BS without BE contradicts
  // itself.
  if (!(ad.flags & kFlagBE) && (ad.flags & kFlagBS)) return Err("ungültige Backup-Flags");
  return Ok();
}

}  // namespace

// The same list goes to the browser and into the session, in this order, which browsers read as
// falling preference.
const std::vector<int64_t>& OfferedAlgorithms() {
  static const std::vector<int64_t> algs = {kES256, kES384, kES512, kRS256, kRS384,
                                            kRS512, kPS256, kPS384, kPS512, kEdDSA};
  return algs;
}

std::string Base64URLEncode(std::span<const uint8_t> b) {
  return Encode(b, kURLAlphabet, false);
}
// Padding is optional on input, though Base64URLEncode writes none.
Result<Bytes> Base64URLDecode(std::string_view s) {
  return Decode(s, kURLAlphabet, false);
}
std::string Base64StdEncode(std::span<const uint8_t> b) {
  return Encode(b, kStdAlphabet, true);
}
// The stored form needs its padding: "QQ==" decodes, "QQ" does not.
Result<Bytes> Base64StdDecode(std::string_view s) {
  return Decode(s, kStdAlphabet, true);
}

// Zero bytes give an empty result without asking the generator. A failing generator is an error,
// so no caller goes on with a predictable challenge.
Result<Bytes> RandomBytes(size_t n) {
  Bytes b(n);
  if (n > 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1)
    return Err("Zufallsquelle nicht verfügbar");
  return b;
}

// Checks the settings once so that the ceremonies can rely on them. The origin is only tested for
// being present; CheckClientData later compares it character by character with what the browser
// reports, so it has to be written exactly that way.
Result<RelyingParty> NewRelyingParty(std::string id, std::string display_name, std::string origin) {
  if (id.empty()) return Err("RPID fehlt");
  // Allowed are an IP address, "localhost", or a host name with at least one inner dot. "a.b"
  // passes, while "ab", ".a.b", "a.b." and "a..b" fail.
  bool ok = IsIP(id) || id == "localhost" ||
            (ValidHostLabelChars(id) && id.find('.') != std::string::npos && id.front() != '.' &&
             id.back() != '.' && id.find("..") == std::string::npos);
  if (!ok) return Errf("ungültige RPID {:?}", id);
  if (origin.empty()) return Err("Origin fehlt");
  return RelyingParty{std::move(id), std::move(display_name), std::move(origin)};
}

// Reads the fixed head and then the parts the flags announce, with pos marking the first unread
// byte. Lengths are checked before each copy, so pos stays within d and d.size() - pos cannot
// wrap.
Result<AuthenticatorData> ParseAuthenticatorData(std::span<const uint8_t> d) {
  // The fixed head is 32 bytes of hash, one of flags and four of counter, 37 in all.
  if (d.size() < 37) return Err("Authenticator-Daten zu kurz");
  AuthenticatorData ad;
  ad.rp_id_hash.assign(d.begin(), d.begin() + 32);
  ad.flags = d[32];
  ad.sign_count =
      (uint32_t{d[33]} << 24) | (uint32_t{d[34]} << 16) | (uint32_t{d[35]} << 8) | uint32_t{d[36]};
  size_t pos = 37;
  if (ad.flags & kFlagAT) {
    // The 18 bytes are the 16 of the AAGUID and the two of the id length.
    if (d.size() < pos + 18) return Err("Authenticator-Daten: Credential-Daten zu kurz");
    ad.aaguid.assign(d.begin() + pos, d.begin() + pos + 16);
    pos += 16;
    // The length is big-endian, so 00 20 means a 32-byte id.
    size_t len = (size_t{d[pos]} << 8) | d[pos + 1];
    pos += 2;
    if (len == 0 || len > kMaxCredentialIDLen) return Err("ungültige Credential-ID-Länge");
    if (d.size() - pos < len) return Err("Authenticator-Daten: Credential-ID abgeschnitten");
    ad.credential_id.assign(d.begin() + pos, d.begin() + pos + len);
    pos += len;
    size_t used = 0;
    // The key has no length in front of it. Where it ends, and where extensions may begin, is
    // known only from how much the CBOR decoder consumed.
    auto key = LoadCbor(d.subspan(pos), &used);
    if (!key) return Wrapped(key.error(), "öffentlicher Schlüssel");
    if (!cbor_isa_map(key->get())) return Err("öffentlicher Schlüssel ist keine CBOR-Map");
    // Keeps the encoded bytes as they came. They are what gets stored, and ParseCOSEKey reads them
    // again at each login.
    ad.public_key.assign(d.begin() + pos, d.begin() + pos + used);
    pos += used;
  }
  // Extensions are decoded only to check their form and find their end; their contents are not
  // kept.
  if (ad.flags & kFlagED) {
    size_t used = 0;
    auto ext = LoadCbor(d.subspan(pos), &used);
    if (!ext) return Wrapped(ext.error(), "Erweiterungen");
    if (!cbor_isa_map(ext->get())) return Err("Erweiterungen sind keine CBOR-Map");
    pos += used;
  }
  // Every byte must belong to a part the flags announced, so data behind an unset flag is refused
  // instead of ignored.
  if (pos != d.size()) return Err("Authenticator-Daten: überzählige Bytes");
  return ad;
}

// Decodes the CBOR map, picks the fields by their integer labels and builds an OpenSSL key. The
// key type, algorithm and curve have to agree with one another, so the PublicKey returned fits its
// alg.
Result<PublicKey> ParseCOSEKey(std::span<const uint8_t> cose) {
  size_t used = 0;
  auto item = LoadCbor(cose, &used);
  if (!item) return std::unexpected(item.error());
  if (used != cose.size()) return Err("COSE-Schlüssel: überzählige Bytes");
  if (!cbor_isa_map(item->get()) || !cbor_map_is_definite(item->get()))
    return Err("COSE-Schlüssel ist keine Map");
  // The values are borrowed pointers into item, which therefore has to outlive the map and the two
  // lambdas below.
  std::map<int64_t, const cbor_item_t*> m;
  cbor_pair* pairs = cbor_map_handle(item->get());
  for (size_t i = 0; i < cbor_map_size(item->get()); ++i) {
    auto k = CborInt(pairs[i].key);
    if (!k) continue;  // text labels are not used by the key types we accept
    // With two entries for one label it would be open which one counts, so the key is refused.
    if (!m.emplace(*k, pairs[i].value).second) return Err("COSE-Schlüssel: doppelter Eintrag");
  }
  // A missing label and a value of the wrong type both give nullopt, so one test by the caller
  // covers both.
  auto get_int = [&](int64_t label) -> std::optional<int64_t> {
    auto it = m.find(label);
    return it == m.end() ? std::nullopt : CborInt(it->second);
  };
  auto get_bytes = [&](int64_t label) -> std::optional<Bytes> {
    auto it = m.find(label);
    return it == m.end() ? std::nullopt : CborBytes(it->second);
  };
  // Labels 1 and 3 mean the same for all key types. The negative labels depend on the type: -1 is
  // the curve in the EC2 and OKP branches but the modulus in the RSA branch.
  auto kty = get_int(1);
  auto alg = get_int(3);
  if (!kty || !alg) return Err("COSE-Schlüssel: kty oder alg fehlt");
  auto info = Alg(*alg);
  if (!info) return Errf("COSE-Algorithmus {} wird nicht unterstützt", *alg);
  PublicKey pk;
  pk.alg = *alg;
  if (*kty == 2) {  // EC2
    if (info->key_type != EVP_PKEY_EC) return Err("COSE: Algorithmus passt nicht zum Schlüsseltyp");
    auto crv = get_int(-1);
    auto x = get_bytes(-2), y = get_bytes(-3);
    if (!crv || !x || !y) return Err("COSE-EC-Schlüssel unvollständig");
    const char* curve = nullptr;
    size_t size = 0;
    if (*crv == 1) curve = "prime256v1", size = 32;
    if (*crv == 2) curve = "secp384r1", size = 48;
    // 521 bits do not fill whole bytes, so a coordinate takes 66 bytes, or 528 bits.
    if (*crv == 3) curve = "secp521r1", size = 66;
    // An unknown curve number leaves curve null and is refused here too. info->curve is set for
    // every EC algorithm in Alg, so it can be compared without a check.
    if (!curve || std::string_view(curve) != info->curve)
      return Err("COSE: Kurve passt nicht zum Algorithmus");
    // Coordinates must come at full width, leading zeros included. Otherwise the joined point
    // below would be split in the wrong place.
    if (x->size() != size || y->size() != size) return Err("COSE: falsche Koordinatenlänge");
    // The byte 04 marks an uncompressed point, followed by x and y. For a 32-byte curve that makes
    // 65 bytes.
    Bytes point{0x04};
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    if (!bld) return Err("Speicher");
    bool ok = OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, curve, 0) == 1 &&
              OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                               point.size()) == 1;
    auto key = ok ? KeyFromParams("EC", bld) : Err("Schlüssel: Parameter");
    // Freed whether or not the key was built, and only after KeyFromParams has read the builder.
    OSSL_PARAM_BLD_free(bld);
    if (!key) return std::unexpected(key.error());
    pk.pkey = *key;
    return pk;
  }
  if (*kty == 3) {  // RSA
    if (info->key_type != EVP_PKEY_RSA)
      return Err("COSE: Algorithmus passt nicht zum Schlüsseltyp");
    auto n = get_bytes(-1), e = get_bytes(-2);
    if (!n || !e || n->empty() || e->empty()) return Err("COSE-RSA-Schlüssel unvollständig");
    // The limits are in bytes: 256 to 1024 for the modulus is 2048 to 8192 bits, and the exponent
    // may take up to 64 bits.
    if (n->size() < 256 || n->size() > 1024 || e->size() > 8)
      return Err("COSE: RSA-Schlüssellänge");
    BIGNUM* bn = BN_bin2bn(n->data(), static_cast<int>(n->size()), nullptr);
    BIGNUM* be = BN_bin2bn(e->data(), static_cast<int>(e->size()), nullptr);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    // Any of the three allocations may have failed; the chain then stops before a null is used,
    // and the free calls below accept null.
    bool ok = bn && be && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be) == 1;
    auto key = ok ? KeyFromParams("RSA", bld) : Err("Schlüssel: Parameter");
    OSSL_PARAM_BLD_free(bld);
    // The numbers may go only now, because the builder keeps pointers to them until KeyFromParams
    // has converted them.
    BN_free(bn);
    BN_free(be);
    if (!key) return std::unexpected(key.error());
    pk.pkey = *key;
    return pk;
  }
  if (*kty == 1) {  // OKP
    if (info->key_type != EVP_PKEY_ED25519)
      return Err("COSE: Algorithmus passt nicht zum Schlüsseltyp");
    auto crv = get_int(-1);
    auto x = get_bytes(-2);
    if (!crv || *crv != 6 || !x || x->size() != 32) return Err("COSE: nur Ed25519 unterstützt");
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, x->data(), x->size());
    if (!k) return Err("ungültiger öffentlicher Schlüssel");
    pk.pkey = OwnKey(k);
    return pk;
  }
  return Errf("COSE-Schlüsseltyp {} wird nicht unterstützt", *kty);
}

// Returns Ok only if sig is valid for data under this key and algorithm. alg is passed apart from
// key because an attestation statement names its own, which need not fit the key it comes with;
// the checks before the verification catch that.
Status VerifySignature(const PublicKey& key, int64_t alg, std::span<const uint8_t> data,
                       std::span<const uint8_t> sig) {
  auto info = Alg(alg);
  if (!info) return Errf("COSE-Algorithmus {} wird nicht unterstützt", alg);
  auto* pkey = static_cast<EVP_PKEY*>(key.pkey.get());
  if (!pkey) return Err("kein Schlüssel");
  if (EVP_PKEY_get_base_id(pkey) != info->key_type)
    return Err("Algorithmus passt nicht zum Schlüssel");
  // The key type alone does not tell the EC algorithms apart. A secp384r1 key used with kES256
  // passes the type check and is stopped here.
  if (info->curve) {
    char group[64] = {0};
    size_t gl = 0;
    if (EVP_PKEY_get_group_name(pkey, group, sizeof group, &gl) != 1 ||
        std::string_view(group) != info->curve)
      return Err("Algorithmus passt nicht zur Kurve");
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return Err("Speicher");
  EVP_PKEY_CTX* pctx = nullptr;
  // pctx belongs to ctx and is freed with it. For EdDSA the digest is null, because the scheme
  // does its own hashing.
  int rc = EVP_DigestVerifyInit(ctx, &pctx, info->md, nullptr, pkey);
  if (rc == 1 && info->key_type == EVP_PKEY_RSA) {
    if (info->pss) {
      // The PSS salt must be as long as the digest, 32 bytes with SHA-256. Both settings have to
      // succeed, and the result is folded into the same 1 or 0 as the other calls.
      rc = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
                   EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1
               ? 1
               : 0;
    } else {
      rc = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    }
  }
  // Ed25519 works only through this one-shot call, not through separate updates, so all algorithms
  // use it.
  if (rc == 1) rc = EVP_DigestVerify(ctx, sig.data(), sig.size(), data.data(), data.size());
  EVP_MD_CTX_free(ctx);
  // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors, so
  // only exactly 1 counts as success.
  if (rc != 1) return Err("Signatur ungültig");
  return Ok();
}

// Splits the attestation object into its format, authenticator data and statement without judging
// them; FinishRegistration does that. Unknown and non-text keys are skipped, but a known key with
// a value of the wrong type is an error.
Result<AttestationObject> ParseAttestationObject(std::span<const uint8_t> data) {
  size_t used = 0;
  auto item = LoadCbor(data, &used);
  if (!item) return std::unexpected(item.error());
  if (used != data.size()) return Err("Attestation: überzählige Bytes");
  if (!cbor_isa_map(item->get())) return Err("Attestation ist keine Map");
  AttestationObject ao;
  // Separate flags are needed because an empty value in ao could also mean that the key was
  // present with empty content.
  bool have_fmt = false, have_ad = false, have_stmt = false;
  cbor_pair* pairs = cbor_map_handle(item->get());
  for (size_t i = 0; i < cbor_map_size(item->get()); ++i) {
    auto key = CborText(pairs[i].key);
    if (!key) continue;
    if (*key == "fmt") {
      auto t = CborText(pairs[i].value);
      if (!t) return Err("Attestation: fmt ist kein Text");
      ao.fmt = *t;
      have_fmt = true;
    } else if (*key == "authData") {
      auto b = CborBytes(pairs[i].value);
      if (!b) return Err("Attestation: authData sind keine Bytes");
      ao.auth_data = std::move(*b);
      have_ad = true;
    } else if (*key == "attStmt") {
      const cbor_item_t* st = pairs[i].value;
      if (!cbor_isa_map(st)) return Err("Attestation: attStmt ist keine Map");
      have_stmt = true;
      // Counts all entries, including those skipped below, so that format "none" can insist on a
      // truly empty statement.
      ao.att_stmt_empty = cbor_map_size(st) == 0;
      cbor_pair* sp = cbor_map_handle(st);
      for (size_t k = 0; k < cbor_map_size(st); ++k) {
        auto sk = CborText(sp[k].key);
        if (!sk) continue;
        if (*sk == "alg") {
          ao.alg = CborInt(sp[k].value);
          if (!ao.alg) return Err("Attestation: alg ist keine Zahl");
        } else if (*sk == "sig") {
          auto b = CborBytes(sp[k].value);
          if (!b) return Err("Attestation: sig sind keine Bytes");
          ao.sig = std::move(*b);
        } else if (*sk == "x5c") {
          const cbor_item_t* arr = sp[k].value;
          if (!cbor_isa_array(arr)) return Err("Attestation: x5c ist keine Liste");
          // Items reached through the handle are borrowed from the array, so they need no
          // cbor_decref.
          cbor_item_t** h = cbor_array_handle(arr);
          for (size_t a = 0; a < cbor_array_size(arr); ++a) {
            auto b = CborBytes(h[a]);
            if (!b) return Err("Attestation: x5c-Eintrag sind keine Bytes");
            ao.x5c.push_back(std::move(*b));
          }
        }
      }
    }
  }
  if (!have_fmt || !have_ad || !have_stmt) return Err("Attestation unvollständig");
  return ao;
}

// Checks what the browser says it did: which ceremony, for which challenge and on which origin.
// The signature covers a hash of these same bytes, so the values hold once that has been verified
// as well.
Status CheckClientData(std::span<const uint8_t> cdj, std::string_view type,
                       std::span<const uint8_t> challenge, std::string_view origin) {
  auto j = ParseJSON(std::string_view(reinterpret_cast<const char*>(cdj.data()), cdj.size()));
  if (!j) return Err("clientDataJSON ist kein JSON-Objekt");
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = j->find(k);
    if (it == j->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto t = str("type");
  // Keeps an answer from one ceremony from being used in the other, as FinishRegistration expects
  // "webauthn.create" and FinishLogin "webauthn.get".
  if (!t || *t != type) return Errf("clientData: falscher Typ (erwartet {})", type);
  auto ch = str("challenge");
  if (!ch) return Err("clientData: Challenge fehlt");
  auto chb = Base64URLDecode(*ch);
  // Compares decoded bytes, so optional padding in the browser's text makes no difference.
  if (!chb || !ConstEq(*chb, challenge)) return Err("clientData: Challenge stimmt nicht überein");
  auto o = str("origin");
  // An exact text comparison: another scheme, port or letter case, or a trailing slash, is a
  // different origin.
  if (!o || *o != origin) return Errf("clientData: Origin {:?} nicht erlaubt", o.value_or(""));
  if (auto tb = j->find("tokenBinding"); tb != j->end() && tb->is_object()) {
    auto st = tb->find("status");
    if (st != tb->end() && *st == "present")
      return Err("clientData: Token Binding nicht unterstützt");
  }
  return Ok();
}

// Writes the stored form that CredentialFromJSON reads. Empty and zero values are mostly left out,
// which the reader accepts as absent; the four flags are written even when false. Bytes use padded
// standard Base64 here, unlike the base64url sent to browsers.
nlohmann::json CredentialToJSON(const Credential& c) {
  nlohmann::json j;
  j["id"] = Base64StdEncode(c.id);
  j["publicKey"] = Base64StdEncode(c.public_key);
  if (!c.attestation_type.empty()) j["attestationType"] = c.attestation_type;
  if (!c.attestation_format.empty()) j["attestationFormat"] = c.attestation_format;
  if (!c.transport.empty()) j["transport"] = c.transport;
  j["flags"] = {{"userPresent", c.user_present},
                {"userVerified", c.user_verified},
                {"backupEligible", c.backup_eligible},
                {"backupState", c.backup_state}};
  // Starts as an explicit object so that it is stored as {} and not as null when nothing is added.
  nlohmann::json a = nlohmann::json::object();
  if (!c.aaguid.empty()) a["AAGUID"] = Base64StdEncode(c.aaguid);
  if (c.sign_count) a["signCount"] = c.sign_count;
  if (c.clone_warning) a["cloneWarning"] = true;
  if (!c.attachment.empty()) a["attachment"] = c.attachment;
  j["authenticator"] = a;
  nlohmann::json at = nlohmann::json::object();
  if (!c.att_client_data_json.empty())
    at["clientDataJSON"] = Base64StdEncode(c.att_client_data_json);
  if (!c.att_client_data_hash.empty())
    at["clientDataHash"] = Base64StdEncode(c.att_client_data_hash);
  if (!c.att_authenticator_data.empty())
    at["authenticatorData"] = Base64StdEncode(c.att_authenticator_data);
  if (c.att_public_key_algorithm) at["publicKeyAlgorithm"] = c.att_public_key_algorithm;
  if (!c.att_object.empty()) at["object"] = Base64StdEncode(c.att_object);
  j["attestation"] = at;
  return j;
}

// Reads the stored form back. Missing or null members leave their field as Credential sets it up,
// while most members of the wrong type are errors. Only id and publicKey must be there.
Result<Credential> CredentialFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Err("Passkey-Daten sind kein Objekt");
  Credential c;
  auto bytes = [](const nlohmann::json& o, const char* k, Bytes& out) -> Status {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Errf("{}: kein Text", k);
    auto b = Base64StdDecode(it->get_ref<const std::string&>());
    if (!b) return Errf("{}: ungültiges Base64", k);
    out = std::move(*b);
    return Ok();
  };
  auto text = [](const nlohmann::json& o, const char* k, std::string& out) -> Status {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Errf("{}: kein Text", k);
    out = it->get<std::string>();
    return Ok();
  };
  auto flag = [](const nlohmann::json& o, const char* k, bool& out) -> Status {
    auto it = o.find(k);
    if (it == o.end() || it->is_null()) return Ok();
    if (!it->is_boolean()) return Errf("{}: kein Wahrheitswert", k);
    out = it->get<bool>();
    return Ok();
  };
  const nlohmann::json empty = nlohmann::json::object();
  // Returns a reference either into j or to `empty`, which is why `empty` is a named object that
  // lives as long as the function. A missing section then reads like one without members.
  auto sub = [&](const char* k) -> const nlohmann::json& {
    auto it = j.find(k);
    return it != j.end() && it->is_object() ? *it : empty;
  };
  DODIVE_TRY_CTX(bytes(j, "id", c.id), "Passkey-Daten");
  DODIVE_TRY_CTX(bytes(j, "publicKey", c.public_key), "Passkey-Daten");
  DODIVE_TRY_CTX(text(j, "attestationType", c.attestation_type), "Passkey-Daten");
  DODIVE_TRY_CTX(text(j, "attestationFormat", c.attestation_format), "Passkey-Daten");
  if (auto it = j.find("transport"); it != j.end() && it->is_array()) {
    for (const auto& t : *it)
      if (t.is_string()) c.transport.push_back(t.get<std::string>());
  }
  const auto& f = sub("flags");
  DODIVE_TRY_CTX(flag(f, "userPresent", c.user_present), "Passkey-Daten");
  DODIVE_TRY_CTX(flag(f, "userVerified", c.user_verified), "Passkey-Daten");
  DODIVE_TRY_CTX(flag(f, "backupEligible", c.backup_eligible), "Passkey-Daten");
  DODIVE_TRY_CTX(flag(f, "backupState", c.backup_state), "Passkey-Daten");
  const auto& a = sub("authenticator");
  DODIVE_TRY_CTX(bytes(a, "AAGUID", c.aaguid), "Passkey-Daten");
  if (auto it = a.find("signCount"); it != a.end() && !it->is_null()) {
    // Negative numbers, fractions and values above 4294967295 are refused rather than cut down,
    // since a changed counter would distort the comparison in FinishLogin.
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX)
      return Err("Passkey-Daten: signCount ungültig");
    c.sign_count = it->get<uint32_t>();
  }
  DODIVE_TRY_CTX(flag(a, "cloneWarning", c.clone_warning), "Passkey-Daten");
  DODIVE_TRY_CTX(text(a, "attachment", c.attachment), "Passkey-Daten");
  const auto& at = sub("attestation");
  DODIVE_TRY_CTX(bytes(at, "clientDataJSON", c.att_client_data_json), "Passkey-Daten");
  DODIVE_TRY_CTX(bytes(at, "clientDataHash", c.att_client_data_hash), "Passkey-Daten");
  DODIVE_TRY_CTX(bytes(at, "authenticatorData", c.att_authenticator_data), "Passkey-Daten");
  DODIVE_TRY_CTX(bytes(at, "object", c.att_object), "Passkey-Daten");
  if (auto it = at.find("publicKeyAlgorithm"); it != at.end() && it->is_number_integer())
    c.att_public_key_algorithm = it->get<int64_t>();
  // Without the id no login can find the passkey, and without the key no signature can be checked.
  if (c.id.empty() || c.public_key.empty()) return Err("Passkey-Daten: id oder publicKey fehlt");
  return c;
}

Result<Credential> CredentialFromText(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return Err("Passkey-Daten: ungültiges JSON");
  return CredentialFromJSON(j);
}

// Writes the id as eight big-endian bytes, so 258 ends in 01 02 after six zero bytes. The same id
// gives the same handle each time, which lets FinishLogin compute it anew and compare.
Bytes User::Handle() const {
  Bytes b(8);
  auto v = static_cast<uint64_t>(id);
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<uint8_t>(v & 0xff);
    v >>= 8;
  }
  return b;
}

namespace {

// The form in which both option lists name a known passkey to the browser.
nlohmann::json Descriptor(const Credential& c) {
  nlohmann::json d = {{"type", "public-key"}, {"id", Base64URLEncode(c.id)}};
  if (!c.transport.empty()) d["transports"] = c.transport;
  return d;
}

}  // namespace

// Starts a registration. The options go to the browser, and the session has to be kept on the
// server until FinishRegistration, since the challenge in it is what ties the answer to this
// request.
Result<Begun> BeginRegistration(const RelyingParty& rp, const User& user) {
  auto ch = RandomBytes(32);
  if (!ch) return std::unexpected(ch.error());
  Begun b;
  b.session.challenge = *ch;
  b.session.rp_id = rp.id;
  b.session.user_handle = user.Handle();
  // Remembered so that FinishRegistration can refuse a key with an algorithm the browser was not
  // offered.
  b.session.cred_params = OfferedAlgorithms();
  nlohmann::json params = nlohmann::json::array();
  for (int64_t a : OfferedAlgorithms()) params.push_back({{"type", "public-key"}, {"alg", a}});
  nlohmann::json exclude = nlohmann::json::array();
  // An authenticator that already holds one of these passkeys is meant to decline, which avoids
  // registering it twice for one user.
  for (const auto& c : user.creds) exclude.push_back(Descriptor(c));
  nlohmann::json pk = {
      {"rp", {{"name", rp.display_name}, {"id", rp.id}}},
      {"user",
       {{"name", user.name},
        {"displayName", user.name},
        {"id", Base64URLEncode(b.session.user_handle)}}},
      {"challenge", Base64URLEncode(*ch)},
      {"pubKeyCredParams", params},
      {"timeout", kTimeout.count()},
  };
  if (!exclude.empty()) pk["excludeCredentials"] = exclude;
  b.options = {{"publicKey", pk}};
  return b;
}

// Checks the answer to BeginRegistration and builds the Credential to store. Nothing is saved
// here, and the first failing check ends the ceremony with an error.
Result<Credential> FinishRegistration(const RelyingParty& rp, const SessionData& s,
                                      std::string_view response_json) {
  auto parts = ParseResponse(response_json);
  if (!parts) return std::unexpected(parts.error());
  const Bytes& raw = parts->raw_id;
  const Bytes& cdj = parts->client_data_json;
  const auto& resp = parts->response;
  auto att = B64Member(resp, "attestationObject");
  if (!att) return std::unexpected(att.error());
  if (rp.id != s.rp_id) return Err("Relying-Party-ID passt nicht zur Zeremonie");
  DODIVE_TRY(CheckClientData(cdj, "webauthn.create", s.challenge, rp.origin));
  auto ao = ParseAttestationObject(*att);
  if (!ao) return std::unexpected(ao.error());
  auto ad = ParseAuthenticatorData(ao->auth_data);
  if (!ad) return std::unexpected(ad.error());
  DODIVE_TRY(CheckAuthData(*ad, rp, s));
  // The AT flag is what makes ParseAuthenticatorData fill in the id and key, so without it there
  // is nothing to register.
  if (!(ad->flags & kFlagAT) || ad->credential_id.empty())
    return Err("Authenticator-Daten ohne Credential");
  // rawId lies outside the authenticator data, so it must match the id inside it before it is
  // stored as the credential's id.
  if (ad->credential_id != raw) return Err("Credential-ID stimmt nicht mit rawId überein");
  auto key = ParseCOSEKey(ad->public_key);
  if (!key) return std::unexpected(key.error());
  if (std::find(s.cred_params.begin(), s.cred_params.end(), key->alg) == s.cred_params.end())
    return Errf("Algorithmus {} wurde nicht angeboten", key->alg);
  // Authenticators sign the hash of the client data rather than the data itself.
  Bytes cdh = Sha256(cdj);
  std::string att_type;
  if (ao->fmt == "none") {
    if (!ao->att_stmt_empty) return Err("Attestation none mit nicht leerem attStmt");
    att_type = "none";
  } else if (ao->fmt == "packed") {
    if (!ao->alg || ao->sig.empty()) return Err("packed: alg oder sig fehlt");
    // The signed message is the authenticator data followed directly by the client data hash,
    // using the received bytes and not a new encoding.
    Bytes signed_data = ao->auth_data;
    signed_data.insert(signed_data.end(), cdh.begin(), cdh.end());
    if (ao->x5c.empty()) {
      // Without certificates the statement is signed by the new credential key itself, so both
      // must name the same algorithm.
      if (*ao->alg != key->alg) return Err("packed: alg passt nicht zum Credential-Schlüssel");
      auto v = VerifySignature(*key, *ao->alg, signed_data, ao->sig);
      if (!v) return Wrapped(v.error(), "packed-Selbstattestierung");
      att_type = "self";
    } else {
      // d2i_X509 moves the pointer it is given, so it gets a copy of the address. The first x5c
      // entry is the certificate whose key made the signature.
      const unsigned char* p = ao->x5c[0].data();
      X509* cert = d2i_X509(nullptr, &p, static_cast<long>(ao->x5c[0].size()));
      if (!cert) return Err("packed: Zertifikat unlesbar");
      // X509_get_pubkey hands out a reference of its own, so the certificate can be freed before
      // the key is used.
      EVP_PKEY* ck = X509_get_pubkey(cert);
      X509_free(cert);
      if (!ck) return Err("packed: Zertifikat ohne Schlüssel");
      // The algorithm is the one the statement claims; VerifySignature checks that the
      // certificate's key fits it.
      PublicKey cert_key{*ao->alg, OwnKey(ck)};
      auto v = VerifySignature(cert_key, *ao->alg, signed_data, ao->sig);
      if (!v) return Wrapped(v.error(), "packed-Attestierung");
      att_type = "basic";
    }
  } else {
    return Errf("Attestationsformat {:?} wird nicht unterstützt", ao->fmt);
  }
  Credential c;
  c.id = raw;
  c.public_key = ad->public_key;
  c.attestation_type = att_type;
  c.attestation_format = ao->fmt;
  if (auto t = resp.find("transports"); t != resp.end() && t->is_array()) {
    for (const auto& v : *t)
      if (v.is_string() && v.get_ref<const std::string&>().size() <= 32 && c.transport.size() < 8)
        c.transport.push_back(v.get<std::string>());
  }
  c.user_present = ad->flags & kFlagUP;
  c.user_verified = ad->flags & kFlagUV;
  c.backup_eligible = ad->flags & kFlagBE;
  c.backup_state = ad->flags & kFlagBS;
  c.aaguid = ad->aaguid;
  c.sign_count = ad->sign_count;
  if (auto a = parts->outer.find("authenticatorAttachment");
      a != parts->outer.end() && a->is_string() && (*a == "platform" || *a == "cross-platform"))
    c.attachment = a->get<std::string>();
  c.att_client_data_json = cdj;
  c.att_client_data_hash = cdh;
  c.att_authenticator_data = ao->auth_data;
  c.att_public_key_algorithm = key->alg;
  c.att_object = *att;
  return c;
}

// Starts a login for a known user and fails if there is no passkey to ask for. As with
// registration, the session has to be kept until FinishLogin.
Result<Begun> BeginLogin(const RelyingParty& rp, const User& user) {
  if (user.creds.empty()) return Err("keine Passkeys registriert");
  auto ch = RandomBytes(32);
  if (!ch) return std::unexpected(ch.error());
  Begun b;
  b.session.challenge = *ch;
  b.session.rp_id = rp.id;
  b.session.user_handle = user.Handle();
  nlohmann::json allow = nlohmann::json::array();
  for (const auto& c : user.creds) {
    allow.push_back(Descriptor(c));
    b.session.allowed_credential_ids.push_back(c.id);
  }
  b.options = {{"publicKey",
                {{"challenge", Base64URLEncode(*ch)},
                 {"timeout", kTimeout.count()},
                 {"rpId", rp.id},
                 {"allowCredentials", allow},
                 {"userVerification", b.session.user_verification}}}};
  return b;
}

// Checks the answer to BeginLogin. First it settles which passkey is meant and that it belongs to
// this session and user, then it checks the signed data with the stored key. `user` stays
// unchanged; the new state is in the returned Assertion.
Result<Assertion> FinishLogin(const RelyingParty& rp, const SessionData& s, const User& user,
                              std::string_view response_json) {
  auto parts = ParseResponse(response_json);
  if (!parts) return std::unexpected(parts.error());
  const Bytes& raw = parts->raw_id;
  const Bytes& cdj = parts->client_data_json;
  const auto& resp = parts->response;
  auto adb = B64Member(resp, "authenticatorData");
  if (!adb) return std::unexpected(adb.error());
  auto sig = B64Member(resp, "signature");
  if (!sig) return std::unexpected(sig.error());
  if (rp.id != s.rp_id) return Err("Relying-Party-ID passt nicht zur Zeremonie");
  if (std::find(s.allowed_credential_ids.begin(), s.allowed_credential_ids.end(), raw) ==
      s.allowed_credential_ids.end())
    return Err("Passkey ist für diese Anmeldung nicht zugelassen");
  // The browser may leave the handle out or send it empty. If it sends one, it must match both the
  // session and the user given.
  if (auto uh = resp.find("userHandle"); uh != resp.end() && !uh->is_null()) {
    if (!uh->is_string()) return Err("userHandle ungültig");
    auto h = Base64URLDecode(uh->get_ref<const std::string&>());
    if (!h) return Err("userHandle ungültig");
    if (!h->empty() && (*h != s.user_handle || *h != user.Handle()))
      return Err("userHandle gehört zu einem anderen Nutzer");
  }
  // Needed besides the check above, which does not run when the browser sends no handle.
  if (user.Handle() != s.user_handle) return Err("Zeremonie gehört zu einem anderen Nutzer");
  const Credential* cred = nullptr;
  // Looks in the user's present passkeys, so one removed since BeginLogin fails even though the
  // session still allows it.
  for (const auto& c : user.creds)
    if (c.id == raw) cred = &c;
  if (!cred) return Err("Passkey gehört nicht zu diesem Nutzer");
  DODIVE_TRY(CheckClientData(cdj, "webauthn.get", s.challenge, rp.origin));
  auto ad = ParseAuthenticatorData(*adb);
  if (!ad) return std::unexpected(ad.error());
  DODIVE_TRY(CheckAuthData(*ad, rp, s));
  auto key = ParseCOSEKey(cred->public_key);
  if (!key) return Wrapped(key.error(), "gespeicherter Schlüssel");
  Bytes signed_data = *adb;
  Bytes cdh = Sha256(cdj);
  signed_data.insert(signed_data.end(), cdh.begin(), cdh.end());
  // The algorithm comes from the stored key, so the answer has no say in how it is verified.
  DODIVE_TRY(VerifySignature(*key, key->alg, signed_data, *sig));
  // A counter that does not grow means a cloned authenticator or a replayed assertion.
  if ((ad->sign_count != 0 || cred->sign_count != 0) && ad->sign_count <= cred->sign_count)
    return Errf("Signaturzähler {} nicht größer als gespeicherter Zähler {}", ad->sign_count,
                cred->sign_count);
  // A passkey registered as not eligible for backup must not claim to be so later.
  if (!cred->backup_eligible && (ad->flags & kFlagBE))
    return Err("Backup-Eignung hat sich geändert");
  Assertion out;
  out.credential = *cred;
  // The new counter takes effect only once the caller stores this credential; until then the next
  // login is compared with the old value.
  out.credential.sign_count = ad->sign_count;
  out.credential.user_present = ad->flags & kFlagUP;
  out.credential.user_verified = ad->flags & kFlagUV;
  out.credential.backup_state = ad->flags & kFlagBS;
  out.user_verified = ad->flags & kFlagUV;
  return out;
}

// Creates a store together with a background thread that calls Sweep once per period. The thread
// holds only a weak pointer, so it does not keep the store alive.
std::shared_ptr<ChallengeStore> ChallengeStore::NewEvery(std::chrono::milliseconds period,
                                                         clock::Duration max_age) {
  auto store = std::make_shared<ChallengeStore>(max_age);
  std::weak_ptr<ChallengeStore> weak = store;
  // The sweeper ends by itself once the store is gone. Without it, Put still drops the expired
  // challenges once the store is full.
  auto sweeper = StartThread([weak, period] {
    for (;;) {
      std::this_thread::sleep_for(period);
      // The strong reference lasts for one sweep and is not held while sleeping. After the store
      // is gone the thread may therefore stay around for up to one more period.
      auto s = weak.lock();
      if (!s) return;
      safe::Run("webauthn-gc", [&] { s->Sweep(); });
    }
  });
  if (sweeper)
    sweeper->detach();
  else
    log::Warn("webauthn: challenge sweeper: {}", sweeper.error().message);
  return store;
}

// Stores a session under a fresh random id and returns the id, which Take needs to get it back. 24
// random bytes make 32 characters of base64url without padding.
Result<std::string> ChallengeStore::Put(SessionData s, std::string user) {
  auto id = RandomBytes(24);
  if (!id) return std::unexpected(id.error());
  std::string key = Base64URLEncode(*id);
  std::lock_guard l(mu_);
  if (entries_.size() >= kMaxEntries) {
    auto cutoff = clock::Now() - max_age_;
    std::erase_if(entries_, [&](const auto& e) { return e.second.born < cutoff; });
    while (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
  }
  entries_[key] = Entry{std::move(s), std::move(user), clock::Now()};
  return key;
}

// Finds and removes the entry under one lock, so of two answers with the same id only one gets the
// session. An unknown id gives nullopt, as does one already taken or dropped.
std::optional<ChallengeStore::Entry> ChallengeStore::Take(std::string_view id) {
  std::lock_guard l(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  Entry e = std::move(it->second);
  entries_.erase(it);
  return e;
}

// Drops entries older than max_age_; one that is exactly that old stays until a later run.
void ChallengeStore::Sweep() {
  std::lock_guard l(mu_);
  auto cutoff = clock::Now() - max_age_;
  std::erase_if(entries_, [&](const auto& e) { return e.second.born < cutoff; });
}

// Counts expired entries too, as long as neither Sweep nor a full Put has dropped them.
size_t ChallengeStore::Size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

}  // namespace dodive::webauthn
