// The DNS providers' stand-in (dns_provider_standin.py) over HTTPS with a test CA whose
// certificate names the providers' real API hosts, mirroring TXT values into challtestsrv.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "exec/exec.h"
#include "pebble.h"
#include "testutil/testutil.h"

namespace dodive::testutil {

// Each name becomes a DNS entry in the server certificate, so a client sent here under one of
// these host names passes its TLS check once it accepts CA().
inline const char* kProviderHosts[] = {"api.cloudflare.com",   "dns.hetzner.com",
                                       "api.digitalocean.com", "api.godaddy.com",
                                       "eu.api.ovh.com",       "ca.api.ovh.com"};

// The credentials the stand-in accepts.
inline nlohmann::json StandinCredentials() {
  return {{"CF_Token", "cf-token-s3cr3t"},     {"HETZNER_Token", "hz-token-s3cr3t"},
          {"DO_API_KEY", "do-key-s3cr3t"},     {"GD_Key", "gd-key"},
          {"GD_Secret", "gd-secret-s3cr3t"},   {"OVH_APP_KEY", "ovh-ak"},
          {"OVH_APP_SECRET", "ovh-as-s3cr3t"}, {"OVH_CONSUMER_KEY", "ovh-ck-s3cr3t"}};
}

// Construction does all the work in order: make the certificates, write the credentials, start the
// server, poll until it answers. Failures surface only through ok(), so check that before using
// Base() or State().
class DNSStandin {
 public:
  // `listen`/`port`: where it serves; `zones`: the zones it holds.
  DNSStandin(const std::string& dir, const std::string& listen, int port,
             const std::vector<std::string>& zones)
      : port_(port), listen_(listen) {
    ca_ = dir + "/standin-ca.pem";
    std::string cakey = dir + "/standin-ca.key", key = dir + "/standin.key",
                csr = dir + "/standin.csr", crt = dir + "/standin.crt", ext = dir + "/standin.ext";
    std::string san = "subjectAltName=IP:127.0.0.1,IP:" + listen;
    for (const char* h : kProviderHosts) san += std::string(",DNS:") + h;
    WriteFile(ext, san + "\n");
    auto run = [&](std::vector<std::string> a) {
      auto r = exec::Run(a);
      return r && r->Ok();
    };
    // Each step needs the files of the one before, and && stops at the first failure: the CA, then
    // the server's key and request, then the signed certificate. The alternative names come in
    // through -extfile at signing, since the request carries none.
    ok_ = run({"openssl", "req", "-x509", "-nodes", "-days", "2", "-subj", "/CN=Standin Test CA",
               "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout", cakey, "-out",
               ca_}) &&
          run({"openssl", "req", "-new", "-nodes", "-subj", "/CN=api.cloudflare.com", "-newkey",
               "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-keyout", key, "-out", csr}) &&
          run({"openssl", "x509", "-req", "-in", csr, "-CA", ca_, "-CAkey", cakey,
               "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", crt});
    WriteFile(dir + "/standin-creds.json", StandinCredentials().dump());
    std::vector<std::string> args = {"/usr/bin/python3",
                                     SourceDir() + "/tests/acme/dns_provider_standin.py",
                                     "--listen",
                                     listen,
                                     "--port",
                                     std::to_string(port),
                                     "--cert",
                                     crt,
                                     "--key",
                                     key,
                                     "--creds",
                                     dir + "/standin-creds.json"};
    for (const auto& z : zones) {
      args.push_back("--zone");
      args.push_back(z);
    }
    // Start() reports only whether the fork worked; a failed exec shows up as a server that never
    // answers below.
    ok_ = ok_ && child_.Start(args, dir + "/standin.log");
    // Up to 100 attempts with 100 ms between them, so at least ten seconds before giving up.
    for (int i = 0; ok_ && i < 100; ++i) {
      if (!State().is_null()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Reached when setup failed or no attempt got an answer; a child still running is stopped by
    // its destructor.
    ok_ = false;
  }
  bool ok() const { return ok_; }
  const std::string& CA() const { return ca_; }
  std::string Base() const { return "https://" + listen_ + ":" + std::to_string(port_); }
  // Records, counts ("created", "deleted"), refusals and the request log.
  nlohmann::json State() const {
    // With -f an HTTP error status also fails the command, so the caller gets null.
    auto r = exec::Run({"curl", "-sf", "--cacert", ca_, Base() + "/_state"});
    if (!r || !r->Ok()) return nullptr;
    // The false argument turns off exceptions: a malformed body yields a discarded value instead
    // of a throw.
    return nlohmann::json::parse(r->out, nullptr, false);
  }

 private:
  int port_;
  std::string listen_, ca_;
  bool ok_ = false;
  Child child_;
};

}  // namespace dodive::testutil
