#include "store/device_records_internal.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "clock/clock.h"
#include "textfmt/textfmt.h"

namespace dodive::store::internal {

const char* const kDeviceCertColumns =
    "d.id, d.label, d.platform, d.serial, d.fingerprint, d.cert_pem, d.not_after, d.revoked_at, "
    "d.created_at, d.last_seen, d.last_src_ip, d.last_host, d.eas_host, d.eas_email, d.eas_user, "
    "d.eas_domain, d.eas_upn, d.ews_path, d.paused_at, COALESCE(d.person_id, 0) AS person_id, "
    "d.provisioned_at, COALESCE(d.mail_profile_id, 0) AS mail_profile_id";

DeviceCert DeviceCertFromRow(const Row& r) {
  DeviceCert d;
  d.ID = r.Int("id");
  d.Label = r.Text("label");
  d.Platform = r.Text("platform");
  d.Serial = r.Text("serial");
  d.Fingerprint = r.Text("fingerprint");
  d.CertPEM = r.Text("cert_pem");
  d.NotAfter = r.Time("not_after").value_or(clock::TimePoint{});
  d.RevokedAt = r.Time("revoked_at");
  d.CreatedAt = r.Time("created_at").value_or(clock::TimePoint{});
  d.LastSeen = r.Time("last_seen");
  d.LastSrcIP = r.Text("last_src_ip");
  d.LastHost = r.Text("last_host");
  d.EASHost = r.Text("eas_host");
  d.EASEmail = r.Text("eas_email");
  d.EASUser = r.Text("eas_user");
  d.EASDomain = r.Text("eas_domain");
  d.EASUPN = r.Text("eas_upn");
  d.EWSPath = r.Text("ews_path");
  d.PausedAt = r.Time("paused_at");
  d.PersonID = r.Int("person_id");
  d.ProvisionedAt = r.Time("provisioned_at");
  d.MailProfileID = r.Int("mail_profile_id");
  return d;
}

std::string TokenDigest(std::string_view raw_token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(raw_token.data(), raw_token.size(), md, &n, EVP_sha256(), nullptr);
  return textfmt::HexEncode(md, n);
}

std::vector<int64_t> CleanIDs(const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  std::unordered_set<int64_t> seen;
  for (auto id : ids)
    if (id > 0 && seen.insert(id).second) out.push_back(id);
  return out;
}

std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

std::string NowPlain() {
  return textfmt::FormatPlainUTC(clock::Now());
}

}  // namespace dodive::store::internal
