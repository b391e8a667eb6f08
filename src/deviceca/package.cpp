#include "deviceca/package.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

#include "deviceca/profile.h"
#include "deviceca/status.h"
#include "log/log.h"
#include "pki/openssl.h"
#include "pki/pfx.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::deviceca {

Result<std::string> RandToken() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Errf("Token erzeugen: {}", pki::SSLError());
  std::string out(48, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), raw, sizeof raw);
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

int EnrollHoursValue(std::string_view setting) {
  auto v = textfmt::TrimSpace(setting);
  long long h = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), h);
  if (ec != std::errc() || end != v.data() + v.size() || h <= 0) return 72;
  return h > 720 ? 720 : static_cast<int>(h);
}

int EnrollHours(store::DB& db) {
  auto v = store::GetSetting(db, "enrollment_ttl_hours");
  return EnrollHoursValue(v ? *v : "");
}

Result<store::DeviceEnrollment> BuildPackage(store::DB& db, const store::DeviceCert& device,
                                             const Identity& id, std::string_view link_base,
                                             bool via_rollout, std::string_view mail_lang) {
  auto password = NewPassword(16);
  if (!password) return std::unexpected(password.error());
  auto pfx = pki::ExportPFX(id.BundlePEM, *password);
  if (!pfx) return Wrapped(pfx.error(), "PKCS#12 erzeugen");
  auto token = RandToken();
  if (!token) return std::unexpected(token.error());

  store::DeviceEnrollment e;
  e.Token = *token;
  e.DeviceCertID = device.ID;
  e.Password = *password;
  e.ViaRollout = via_rollout;
  e.MailLang = std::string(mail_lang);
  std::string payload = *pfx;
  e.Kind = "p12";
  if (ProfilePlatform(device.Platform)) {
    auto pref = store::GetSetting(db, "macos_identity_pref");
    ProfileInput in{.DeviceID = device.ID,
                    .Label = device.Label,
                    .Platform = device.Platform,
                    .PKCS12 = *pfx,
                    .Password = *password,
                    .Mail = {.Host = device.EASHost,
                             .Address = device.EASEmail,
                             .User = device.EASUser,
                             .Domain = device.EASDomain,
                             .UPN = device.EASUPN,
                             .EWSPath = device.EWSPath,
                             .IdentityPref = pref && MacIdentityPrefValue(*pref)}};
    auto profile = BuildMobileConfig(in);
    if (!profile) return Wrapped(profile.error(), "Apple-Profil erzeugen");
    payload = std::move(*profile);
    if (std::string signer = ProfileSignerFor(link_base); !signer.empty()) {
      auto signed_profile = SignMobileConfig(payload, signer);
      if (signed_profile) {
        payload = std::move(*signed_profile);
      } else {
        log::Warn("iOS-Profil nicht signiert ({}): {}", signer, signed_profile.error().message);
      }
    }
    e.Kind = "mobileconfig";
  }
  e.Payload.assign(payload.begin(), payload.end());
  e.ExpiresAt = clock::Now() + std::chrono::hours(EnrollHours(db));
  if (auto st = store::CreateDeviceEnrollment(db, e); !st) return std::unexpected(st.error());
  return e;
}

}  // namespace dodive::deviceca
