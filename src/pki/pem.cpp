#include "pki/pem.h"

#include <array>
#include <optional>

#include "textfmt/textfmt.h"

namespace dodive::pki {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64 with padding; white space anywhere is ignored.
std::optional<std::string> DecodeBase64(std::string_view s) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
  }();
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0, chars = 0, pad = 0;
  for (char ch : s) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    if (ch == '=') {
      ++pad;
      ++chars;
      continue;
    }
    if (pad > 0) return std::nullopt;  // data after padding
    int v = table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    ++chars;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (chars % 4 != 0 || pad > 2) return std::nullopt;
  return out;
}

std::string EncodeBase64(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The line starting at `pos` (without its line end) and the position after it.
std::pair<std::string_view, size_t> LineAt(std::string_view text, size_t pos) {
  size_t nl = text.find('\n', pos);
  size_t end = nl == std::string_view::npos ? text.size() : nl;
  std::string_view line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return {line, nl == std::string_view::npos ? text.size() : nl + 1};
}

}  // namespace

std::vector<PemBlock> DecodePEM(std::string_view text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t begin = text.find(kBegin, pos);
    if (begin == std::string_view::npos) break;
    // A BEGIN marker counts only at the start of a line.
    if (begin > 0 && text[begin - 1] != '\n') {
      pos = begin + kBegin.size();
      continue;
    }
    auto [line, next] = LineAt(text, begin);
    pos = begin + kBegin.size();  // where to search again when this block is unusable
    line = textfmt::TrimSpace(line);
    if (line.size() < kBegin.size() + kDashes.size() || !line.ends_with(kDashes)) continue;
    std::string type(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));

    std::string end_line = std::string(kEnd) + type + std::string(kDashes);
    size_t end = text.find(end_line, next);
    if (end == std::string_view::npos) continue;
    std::string_view body = text.substr(next, end - next);

    PemBlock b;
    b.type = type;
    // Header lines ("Name: value") come first and end with a blank line.
    size_t colon = body.find(':');
    if (colon != std::string_view::npos) {
      size_t bp = 0;
      bool ok = true;
      while (bp < body.size()) {
        auto [hl, hn] = LineAt(body, bp);
        bp = hn;
        if (textfmt::TrimSpace(hl).empty()) break;
        size_t c = hl.find(':');
        if (c == std::string_view::npos) {
          ok = false;
          break;
        }
        b.headers.emplace_back(std::string(textfmt::TrimSpace(hl.substr(0, c))),
                               std::string(textfmt::TrimSpace(hl.substr(c + 1))));
      }
      if (!ok) continue;
      body = body.substr(bp);
    }
    auto der = DecodeBase64(body);
    if (!der) continue;
    b.bytes = std::move(*der);
    blocks.push_back(std::move(b));
    pos = LineAt(text, end).second;
  }
  return blocks;
}

std::string EncodePEM(const PemBlock& b) {
  std::string out = std::string(kBegin) + b.type + std::string(kDashes) + "\n";
  for (const auto& [k, v] : b.headers) out += k + ": " + v + "\n";
  if (!b.headers.empty()) out += "\n";
  std::string enc = EncodeBase64(b.bytes);
  for (size_t i = 0; i < enc.size(); i += 64) {
    out.append(enc, i, 64);
    out += '\n';
  }
  out += std::string(kEnd) + b.type + std::string(kDashes) + "\n";
  return out;
}

std::string EncodePEM(std::string_view type, std::string_view der) {
  return EncodePEM(PemBlock{std::string(type), {}, std::string(der)});
}

}  // namespace dodive::pki
