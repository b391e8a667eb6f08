// Plain HTTPS downloads of public data (registry statistics, blocklist feeds): HTTPS only, also
// after a redirect, no proxy from the environment, every destination through the outbound dial
// guard, the body read up to a cap. The trusted CAs are paths::Get().ca_bundle.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/error.h"

namespace dodive::safe {
class StopSignal;
}

namespace dodive::download {

// What bounds a download from outside: a deadline and, optionally, a stop signal that cancels
// it (the shutdown of a background task).
struct Context {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const safe::StopSignal* stop = nullptr;

  static Context WithTimeout(std::chrono::milliseconds d, const safe::StopSignal* stop = nullptr) {
    return Context{std::chrono::steady_clock::now() + d, stop};
  }
  // A child bounded by both this one and d.
  Context Sub(std::chrono::milliseconds d) const;
  bool Done() const;
};

struct Options {
  std::string userAgent;  // empty: libcurl sends none
  size_t maxBody = 64u << 20;
  // Connection set-up, TLS handshake, waiting for headers and the whole request, each.
  std::chrono::seconds stepTimeout{120};
};

struct Response {
  long status = 0;
  std::string body;        // at most maxBody bytes
  bool truncated = false;  // the server sent more than maxBody
};

// A failed transfer (connection, TLS, time-out, cancelled) is an error with libcurl's text (or
// the dial guard's refusal); any HTTP status is a Response.
Result<Response> Get(const std::string& url, const Options& opts, const Context& ctx);

// Drops a partial last line: everything after the last line feed (all of it when none).
void CutToLastLine(std::string& body);

// For tests: libcurl CONNECT_TO entries ("ftp.ripe.net:443:127.0.0.1:44321") that send a
// name's connections to a loopback fixture while the certificate is still checked against the
// name. Empty in production.
void SetConnectTo(std::vector<std::string> entries);

}  // namespace dodive::download
