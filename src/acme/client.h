// The RFC 8555 protocol client: JWS (ES256) requests signed with the account key, nonces
// (a badNonce answer is sent again with the fresh nonce), account, orders, authorizations,
// challenges and finalization, over libcurl with the outbound dial guard and the system's CA
// bundle.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace dodive::acme::detail {

using Deadline = std::chrono::steady_clock::time_point;

struct Authz {
  std::string status;
  std::string identifier;
  struct Challenge {
    std::string type, url, token;
  };
  std::vector<Challenge> challenges;
  std::string error;  // the first challenge error, when the CA gave one
};

struct Order {
  std::string url;
  std::string status;
  std::vector<std::string> authorizations;
  std::string finalize;
  std::string certificate;
};

class Client {
 public:
  // `key`: the account key (P-256), owned by the client. Once `stop` is requested every
  // transfer under way aborts and every later call fails at once (error kind kErrStopped).
  Client(std::string directory_url, EVP_PKEY* key, std::stop_token stop = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Status Register(const std::string& email, Deadline d);
  Result<Order> NewOrder(const std::vector<std::string>& names, Deadline d);
  Result<Authz> GetAuthz(const std::string& url, Deadline d);
  Status Accept(const std::string& challenge_url, Deadline d);
  // Polls the authorization until it is valid; fails when it turns invalid or time runs out.
  Status WaitAuthz(const std::string& url, Deadline d);
  // Sends the CSR, polls the order to "valid" and fetches the chain (DER, leaf first).
  Result<std::vector<std::string>> Finalize(const Order& o, const std::string& csr_der, Deadline d);

  std::string KeyAuthorization(const std::string& token) const;
  std::string DNS01Value(const std::string& token) const;

  struct Reply;

 private:
  Status LoadDirectory(Deadline d);
  Result<std::string> Nonce(Deadline d);
  Result<Reply> Post(const std::string& url, const std::string& payload, Deadline d,
                     bool useJWK = false, const std::string& accept = {});
  std::string Sign(const std::string& protectedHeader, const std::string& payload) const;

  // Waits up to `d` between two polls; false when the stop came first.
  bool Pause(std::chrono::milliseconds d) const;

  std::string directory_url_;
  EVP_PKEY* key_;
  std::stop_token stop_;
  nlohmann::json jwk_;
  std::string thumbprint_;
  nlohmann::json dir_;
  std::string nonce_;
  std::string kid_;
};

std::string B64URL(std::string_view data);

}  // namespace dodive::acme::detail
