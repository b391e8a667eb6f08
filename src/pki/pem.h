// PEM text blocks (RFC 7468 with the optional "Name: value" header lines): reading them out of
// a text that may hold anything between blocks, and writing them in standard form.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dodive::pki {

struct PemBlock {
  std::string type;                                          // "CERTIFICATE", "EC PRIVATE KEY" ...
  std::vector<std::pair<std::string, std::string>> headers;  // in file order
  std::string bytes;                                         // the decoded content (DER)
};

// Every well-formed block of `text` in order. Text outside blocks and blocks that do not
// decode (no matching END line, bad Base64) are passed over.
std::vector<PemBlock> DecodePEM(std::string_view text);

// Standard form: BEGIN line, header lines and a blank line when there are headers, Base64 in
// lines of 64 characters, END line; every line ends with a line feed.
std::string EncodePEM(const PemBlock& b);
std::string EncodePEM(std::string_view type, std::string_view der);

}  // namespace dodive::pki
