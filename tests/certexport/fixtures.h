// Keys and certificate bundles made by the real tools (ssh-keygen, openssl) for the export tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/exec.h"
#include "testutil/testutil.h"

namespace dodive::certexport::testing {

inline std::string Run(const std::vector<std::string>& argv) {
  auto r = exec::Run(argv);
  EXPECT_TRUE(r && r->Ok()) << argv[0] << ": " << (r ? r->Combined() : r.error().message);
  return r ? r->out : "";
}

// An SSH key pair at `path` (private) and `path`.pub; returns the public line without the
// trailing line feed.
inline std::string SSHKey(const std::string& path, const std::string& type = "ed25519",
                          const std::string& comment = "host@example") {
  std::vector<std::string> argv{"ssh-keygen", "-q", "-t",    type, "-N",
                                "",           "-C", comment, "-f", path};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  Run(argv);
  std::string pub = testutil::ReadFile(path + ".pub");
  while (!pub.empty() && (pub.back() == '\n' || pub.back() == '\r')) pub.pop_back();
  return pub;
}

// A self-signed P-256 certificate and its key in `dir`: returns {cert PEM, PKCS#8 key PEM,
// traditional "EC PRIVATE KEY" PEM}.
struct CertFiles {
  std::string cert, key_pkcs8, key_ec;
};
inline CertFiles MakeCert(const std::string& dir, const std::string& cn) {
  std::string c = dir + "/" + cn + ".crt", k = dir + "/" + cn + ".key";
  Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", k, "-out", c, "-subj", "/CN=" + cn, "-days", "30"});
  Run({"openssl", "ec", "-in", k, "-out", k + ".ec"});
  return {testutil::ReadFile(c), testutil::ReadFile(k), testutil::ReadFile(k + ".ec")};
}

// SHA-256 of the first certificate's DER, lower-case hex, as openssl computes it.
inline std::string Fingerprint(const std::string& cert_pem_path) {
  std::string out =
      Run({"openssl", "x509", "-in", cert_pem_path, "-noout", "-fingerprint", "-sha256"});
  std::string hex;
  for (char c : out.substr(out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(char(std::tolower(c)));
  return hex;
}

}  // namespace dodive::certexport::testing
