/*
 * Builds HAProxy section names from modes, bind addresses and host names, passing binds and hosts
 * through one slug function so that equal input yields the same name wherever it is built.
 */
#include "haproxy/names.h"

#include <fmt/format.h>

namespace dodive::haproxy {

// "*.Example.com:443" first becomes "all.example.com-443", then "all-example-com-443".
std::string Slug(std::string_view s) {
  std::string low;
  low.reserve(s.size() + 4);
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '*') {
      low += "all";
    } else if (c == ':') {
      low += '-';
    } else {
      low += c;
    }
  }
  std::string out;
  out.reserve(low.size());
  bool in_run = false;
  for (char c : low) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (ok) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      // A run of other bytes, such as a multi-byte UTF-8 character, gives one hyphen.
      out += '-';
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('-');
  // Empty or separator-only input ends here, leaving callers a bare prefix.
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('-');
  return out.substr(b, e - b + 1);
}

std::string BackendName(std::string_view mode, std::string_view host_name) {
  // Any mode but "tcp" counts as HTTP.
  return fmt::format("{}{}", mode == "tcp" ? "be_tcp_" : "be_http_", Slug(host_name));
}

std::string FrontendName(std::string_view mode, std::string_view bind) {
  return fmt::format("fe_{}_{}", mode, Slug(bind));
}

std::string CertLegFrontendName(std::string_view bind) {
  return "fe_httpcert_" + Slug(bind);
}

std::string TLSRouterName(std::string_view bind) {
  return "fe_tlsrouter_" + Slug(bind);
}

std::string LegBackendName(std::string_view bind, std::string_view leg) {
  // `leg` goes in verbatim, unlike `bind`.
  return fmt::format("be_tlsleg_{}_{}", Slug(bind), leg);
}

}  // namespace dodive::haproxy
