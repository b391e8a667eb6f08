// A software authenticator for tests: holds a real key pair (ES256, RS256, PS256 or Ed25519),
// and builds registration and assertion responses exactly as a browser hands them over.
#pragma once

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "webauthn/webauthn.h"

namespace dodive::webauthn::testing {

// CBOR stores a negative v as -1 - v, so -7 is written as 6. This form does not overflow even for
// the smallest int64_t.
inline cbor_item_t* CInt(int64_t v) {
  return v >= 0 ? cbor_build_uint64(static_cast<uint64_t>(v))
                : cbor_build_negint64(static_cast<uint64_t>(-1 - v));
}
// libcbor copies the bytes, so b may be a temporary.
inline cbor_item_t* CBytes(const Bytes& b) {
  return cbor_build_bytestring(b.data(), b.size());
}
// The map takes its own reference to both items, and cbor_move gives up the caller's, which leaves
// the map as sole owner. Pass only freshly built items and don't use them afterwards.
inline void CAdd(cbor_item_t* map, cbor_item_t* k, cbor_item_t* v) {
  cbor_map_add(map, cbor_pair{cbor_move(k), cbor_move(v)});
}
// Consumes the item: the cbor_decref frees it with everything added to it. The length to copy is
// n; cap is only the size of the buffer.
inline Bytes CSerialize(cbor_item_t* item) {
  unsigned char* buf = nullptr;
  size_t cap = 0;
  size_t n = cbor_serialize_alloc(item, &buf, &cap);
  Bytes out(buf, buf + n);
  free(buf);
  cbor_decref(&item);
  return out;
}
inline Bytes Sha(const Bytes& d) {
  Bytes o(32);
  SHA256(d.data(), d.size(), o.data());
  return o;
}
inline Bytes Str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// What one response is built from. Tests change single fields to spoil it, and For fills the
// struct by position, so the order of the first four fields matters.
struct Ceremony {
  std::string rp_id;
  std::string origin;
  Bytes challenge;
  std::string type;  // "webauthn.create" / "webauthn.get"
  // AuthData adds the attested-data flag itself, so it does not belong here.
  uint8_t flags = kFlagUP | kFlagUV;
};

// Register and Assert are the entry points, and both build on ClientData, AuthData and Sign. The
// object owns its key and keeps the signature counter between calls.
class SoftAuthenticator {
 public:
  explicit SoftAuthenticator(int64_t alg) : alg_(alg) {
    // RS256 and PS256 share one kind of key and differ only in the padding set in Sign. The key
    // size goes through a variadic call that reads a size_t, so a plain int would be wrong there.
    if (alg == kES256)
      key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    else if (alg == kRS256 || alg == kPS256)
      key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    else if (alg == kEdDSA)
      key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    // An algorithm that matches no branch leaves the key null and ends here as well.
    if (!key_) throw std::runtime_error("keygen");
    cred_id_.resize(16);
    RAND_bytes(cred_id_.data(), 16);
  }
  ~SoftAuthenticator() { EVP_PKEY_free(key_); }
  // A copy would free the same key twice.
  SoftAuthenticator(const SoftAuthenticator&) = delete;
  SoftAuthenticator& operator=(const SoftAuthenticator&) = delete;

  const Bytes& CredentialID() const { return cred_id_; }
  // Tests set this to make the counter jump or fall back.
  uint32_t counter = 0;
  bool count = true;  // false: an authenticator that always reports 0

  Bytes CoseKey() const {
    // Five is the capacity, not the final count: the EC key fills it, the other two kinds add four
    // pairs. The encoded header carries the number of pairs really added.
    cbor_item_t* m = cbor_new_definite_map(5);
    if (alg_ == kES256) {
      // The uncompressed point is one format byte, 32 bytes of X and 32 of Y, so the slices below
      // start at 1 and 33.
      Bytes pub(65);
      size_t n = 0;
      EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, pub.data(),
                                      pub.size(), &n);
      CAdd(m, CInt(1), CInt(2));
      CAdd(m, CInt(3), CInt(alg_));
      CAdd(m, CInt(-1), CInt(1));
      CAdd(m, CInt(-2), CBytes(Bytes(pub.begin() + 1, pub.begin() + 33)));
      CAdd(m, CInt(-3), CBytes(Bytes(pub.begin() + 33, pub.begin() + 65)));
    } else if (alg_ == kRS256 || alg_ == kPS256) {
      // Starting from null makes OpenSSL allocate both numbers, hence the BN_free calls.
      BIGNUM *n = nullptr, *e = nullptr;
      EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_N, &n);
      EVP_PKEY_get_bn_param(key_, OSSL_PKEY_PARAM_RSA_E, &e);
      // BN_num_bytes gives the shortest length, so an exponent of 65537 takes three bytes, 01 00
      // 01.
      Bytes nb(BN_num_bytes(n)), eb(BN_num_bytes(e));
      BN_bn2bin(n, nb.data());
      BN_bn2bin(e, eb.data());
      BN_free(n);
      BN_free(e);
      CAdd(m, CInt(1), CInt(3));
      CAdd(m, CInt(3), CInt(alg_));
      // For RSA the labels -1 and -2 hold modulus and exponent; in the other two branches -1 names
      // the curve.
      CAdd(m, CInt(-1), CBytes(nb));
      CAdd(m, CInt(-2), CBytes(eb));
    } else {
      Bytes pub(32);
      size_t n = 32;
      EVP_PKEY_get_raw_public_key(key_, pub.data(), &n);
      CAdd(m, CInt(1), CInt(1));
      CAdd(m, CInt(3), CInt(alg_));
      CAdd(m, CInt(-1), CInt(6));
      CAdd(m, CInt(-2), CBytes(pub));
    }
    return CSerialize(m);
  }

  Bytes Sign(const Bytes& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    // Ed25519 does its own hashing and must be given no digest.
    const EVP_MD* md = alg_ == kEdDSA ? nullptr : EVP_sha256();
    EVP_DigestSignInit(ctx, &pctx, md, nullptr, key_);
    if (alg_ == kPS256) {
      // The context pctx belongs to ctx and is freed with it. A salt as long as the digest means
      // 32 bytes here.
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
    }
    size_t n = 0;
    // The first call only asks for the largest size. An ECDSA signature can come out shorter, so
    // the buffer is cut to the real length after the second.
    EVP_DigestSign(ctx, nullptr, &n, data.data(), data.size());
    Bytes sig(n);
    EVP_DigestSign(ctx, sig.data(), &n, data.data(), data.size());
    sig.resize(n);
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  // Callers must make this text once and use the same string for hashing and sending, since the
  // signature covers its exact bytes.
  static std::string ClientData(const Ceremony& c) {
    nlohmann::json j = {{"type", c.type},
                        {"challenge", Base64URLEncode(c.challenge)},
                        {"origin", c.origin},
                        {"crossOrigin", false}};
    return j.dump();
  }

  // The fixed part is 37 bytes: a 32-byte hash, one flag byte and a four-byte counter. Only
  // registration appends the credential data.
  Bytes AuthData(const std::string& rp_id, uint8_t flags, bool attested) const {
    Bytes ad = Sha(Str(rp_id));
    ad.push_back(flags | (attested ? kFlagAT : 0));
    // Big-endian, so a counter of 258 becomes 00 00 01 02.
    for (int s = 24; s >= 0; s -= 8) ad.push_back(static_cast<uint8_t>(counter >> s));
    if (attested) {
      ad.insert(ad.end(), 16, 0xAA);  // AAGUID
      // The ID length takes two bytes, high byte first: 16 is written as 00 10.
      ad.push_back(static_cast<uint8_t>(cred_id_.size() >> 8));
      ad.push_back(static_cast<uint8_t>(cred_id_.size()));
      ad.insert(ad.end(), cred_id_.begin(), cred_id_.end());
      // No length precedes the key; a reader finds its end by decoding the CBOR.
      Bytes k = CoseKey();
      ad.insert(ad.end(), k.begin(), k.end());
    }
    return ad;
  }

  // fmt "none" or "packed" (self attestation).
  Bytes AttestationObject(const Ceremony& c, const std::string& fmt,
                          const std::string& client_data) const {
    Bytes ad = AuthData(c.rp_id, c.flags, true);
    // For "none" nothing is added and this encodes as an empty map.
    cbor_item_t* stmt = cbor_new_definite_map(2);
    if (fmt == "packed") {
      // The signature covers the authenticator data followed by the client data hash, so a change
      // to either one breaks it.
      Bytes signed_data = ad;
      Bytes h = Sha(Str(client_data));
      signed_data.insert(signed_data.end(), h.begin(), h.end());
      CAdd(stmt, cbor_build_string("alg"), CInt(alg_));
      CAdd(stmt, cbor_build_string("sig"), CBytes(Sign(signed_data)));
    }
    cbor_item_t* m = cbor_new_definite_map(3);
    CAdd(m, cbor_build_string("fmt"), cbor_build_string(fmt.c_str()));
    CAdd(m, cbor_build_string("attStmt"), stmt);
    CAdd(m, cbor_build_string("authData"), CBytes(ad));
    return CSerialize(m);
  }

  std::string Register(const Ceremony& c, const std::string& fmt = "none") const {
    std::string cd = ClientData(c);
    // The JSON library turns a brace list of pairs that start with a string into an object, and
    // the lone "usb" into an array of one.
    nlohmann::json j = {{"id", Base64URLEncode(cred_id_)},
                        {"rawId", Base64URLEncode(cred_id_)},
                        {"type", "public-key"},
                        {"authenticatorAttachment", "cross-platform"},
                        {"response",
                         {{"clientDataJSON", Base64URLEncode(Str(cd))},
                          {"attestationObject", Base64URLEncode(AttestationObject(c, fmt, cd))},
                          {"transports", {"usb"}}}}};
    return j.dump();
  }

  std::string Assert(const Ceremony& c, const Bytes& user_handle) {
    // Raised before AuthData reads it, so the first assertion of a new authenticator reports 1.
    if (count) ++counter;
    std::string cd = ClientData(c);
    Bytes ad = AuthData(c.rp_id, c.flags, false);
    // The signature covers this data and the client data hash, but not the user handle.
    Bytes signed_data = ad;
    Bytes h = Sha(Str(cd));
    signed_data.insert(signed_data.end(), h.begin(), h.end());
    nlohmann::json j = {{"id", Base64URLEncode(cred_id_)},
                        {"rawId", Base64URLEncode(cred_id_)},
                        {"type", "public-key"},
                        {"response",
                         {{"clientDataJSON", Base64URLEncode(Str(cd))},
                          {"authenticatorData", Base64URLEncode(ad)},
                          {"signature", Base64URLEncode(Sign(signed_data))},
                          {"userHandle", Base64URLEncode(user_handle)}}}};
    return j.dump();
  }

 private:
  int64_t alg_;
  EVP_PKEY* key_ = nullptr;
  Bytes cred_id_;
};

}  // namespace dodive::webauthn::testing
