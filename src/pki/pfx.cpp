#include "pki/pfx.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <memory>

#include "pki/openssl.h"

namespace dodive::pki {

Result<std::string> ExportPFX(std::string_view bundle_pem, std::string_view password_in) {
  auto mem = [&] {
    return BioPtr(BIO_new_mem_buf(bundle_pem.data(), static_cast<int>(bundle_pem.size())));
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(mem().get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) {
    SSLError();
    return Err("openssl: kein privater Schlüssel im Bündel");
  }
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(
      sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
  std::unique_ptr<X509, decltype(&X509_free)> leaf(nullptr, X509_free);
  {
    BioPtr b = mem();
    while (X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) {
      if (!leaf && X509_check_private_key(c, key.get()) == 1) {
        leaf.reset(c);
      } else {
        sk_X509_push(chain.get(), c);
      }
    }
    SSLError();  // the end of the bundle leaves "no start line" behind
  }
  if (!leaf) return Err("openssl: kein Zertifikat zum Schlüssel im Bündel");
  std::string password(password_in);
  constexpr int kIter = 2048;
  PKCS12* p12 = PKCS12_create(password.c_str(), nullptr, key.get(), leaf.get(), chain.get(),
                              NID_pbe_WithSHA1And3_Key_TripleDES_CBC,
                              NID_pbe_WithSHA1And3_Key_TripleDES_CBC, kIter, -1, 0);
  if (!p12) return Errf("openssl: {}", SSLError());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> guard(p12, PKCS12_free);
  if (PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, kIter, EVP_sha1()) != 1) {
    return Errf("openssl: {}", SSLError());
  }
  BioPtr out(BIO_new(BIO_s_mem()));
  if (i2d_PKCS12_bio(out.get(), p12) != 1) return Errf("openssl: {}", SSLError());
  return BioText(out.get());
}

}  // namespace dodive::pki
