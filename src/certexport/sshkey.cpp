/*
 * Turns pasted authorized_keys text into a checked AuthorizedKey, or into an error message in
 * German. ParseAuthorizedKey walks the lines, ParseLine decides whether a line starts with a key
 * type or with options, and both routes end in ParseKeyPart, which decodes the Base64 and has
 * CheckBlob walk the binary key through a WireReader. The parsers hand string_views into the
 * caller's text to one another and copy only what the result keeps. A key type has to be known to
 * both KnownType and CheckBlob to be accepted.
 */
#include "certexport/sshkey.h"

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <memory>

#include "textfmt/textfmt.h"

namespace dodive::certexport {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Standard Base64 with padding, nothing else accepted.
std::optional<std::string> DecodeBase64(std::string_view s) {
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int pad = 0;
    // Padding counts only in the last group; an "=" anywhere else goes through val and fails.
    // "QQ==" gives pad 2 and v = 16 << 18 | 16 << 12, whose top byte is 65, so a single "A" comes
    // out.
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      int d = 0;
      if (j >= 4 - pad) {
        if (s[i + j] != '=') return std::nullopt;
      } else {
        d = val(s[i + j]);
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | uint32_t(d);
    }
    out.push_back(char(v >> 16));
    if (pad < 2) out.push_back(char(v >> 8 & 0xff));
    if (pad < 1) out.push_back(char(v & 0xff));
  }
  return out;
}

// The wire form of a key: length-prefixed strings one after another.
class WireReader {
 public:
  explicit WireReader(std::string_view b) : b_(b) {}
  std::optional<std::string_view> String() {
    if (b_.size() < 4) return std::nullopt;
    // The length is big-endian. Going through uint8_t keeps a byte of 0x80 or more from being
    // sign-extended where char is signed.
    uint32_t n = uint32_t(uint8_t(b_[0])) << 24 | uint32_t(uint8_t(b_[1])) << 16 |
                 uint32_t(uint8_t(b_[2])) << 8 | uint32_t(uint8_t(b_[3]));
    // Subtracting from a size already known to be at least 4 cannot underflow, whereas 4 + n could
    // wrap in 32 bits for a huge length.
    if (b_.size() - 4 < n) return std::nullopt;
    auto s = b_.substr(4, n);
    b_.remove_prefix(4 + size_t(n));
    return s;
  }
  bool Empty() const { return b_.empty(); }

 private:
  std::string_view b_;
};

bool PointOnCurve(int nid, std::string_view point) {
  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(EC_GROUP_new_by_curve_name(nid),
                                                            EC_GROUP_free);
  if (!group) return false;
  std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)> p(EC_POINT_new(group.get()), EC_POINT_free);
  if (!p) return false;
  // Only the uncompressed form is valid in an SSH key.
  if (point.empty() || point[0] != 0x04) return false;
  // OpenSSL checks the length and the curve equation here, so a result of 1 means the coordinates
  // really lie on the curve.
  return EC_POINT_oct2point(group.get(), p.get(),
                            reinterpret_cast<const unsigned char*>(point.data()), point.size(),
                            nullptr) == 1;
}

struct Curve {
  const char* type;
  const char* id;
  int nid;
};
// CheckBlob looks up ECDSA types here: the blob must repeat the curve name in id, and its point
// must lie on the curve nid.
constexpr std::array<Curve, 4> kCurves{{
    {"ecdsa-sha2-nistp256", "nistp256", NID_X9_62_prime256v1},
    {"ecdsa-sha2-nistp384", "nistp384", NID_secp384r1},
    {"ecdsa-sha2-nistp521", "nistp521", NID_secp521r1},
    {"sk-ecdsa-sha2-nistp256@openssh.com", "nistp256", NID_X9_62_prime256v1},
}};

bool KnownType(std::string_view t) {
  if (t == "ssh-ed25519" || t == "ssh-rsa" || t == "ssh-dss" || t == "sk-ssh-ed25519@openssh.com")
    return true;
  for (const auto& c : kCurves)
    if (t == c.type) return true;
  return false;
}

// Checks that the blob holds a well-formed key of type `type`.
Status CheckBlob(std::string_view type, std::string_view blob) {
  // The fields are read in wire order, each call moving the reader on. An ssh-ed25519 blob takes 4
  // + 11 bytes for the type and 4 + 32 for the key, 51 in all, after which the reader must be
  // empty.
  WireReader r(blob);
  auto inner = r.String();
  if (!inner) return Err("Schlüsseldaten unvollständig");
  if (*inner != type)
    return Errf("Schlüsseltyp {} passt nicht zum Inhalt ({})", type, textfmt::Quote(*inner));
  auto bad = [] { return Err("Schlüsseldaten beschädigt"); };
  if (type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com") {
    auto k = r.String();
    if (!k || k->size() != 32) return bad();
  } else if (type == "ssh-rsa") {
    auto e = r.String();
    auto n = r.String();
    // Sizes are in bytes as encoded, so 64 bytes is a modulus of roughly 512 bits, with a leading
    // zero byte counted too.
    if (!e || !n || e->empty() || n->size() < 64) return bad();
  } else if (type == "ssh-dss") {
    // The four DSA numbers p, q, g and y; they are only required to be present and not empty.
    for (int i = 0; i < 4; ++i) {
      auto v = r.String();
      if (!v || v->empty()) return bad();
    }
  } else {
    const Curve* curve = nullptr;
    for (const auto& c : kCurves)
      if (type == c.type) curve = &c;
    if (!curve) return Errf("unbekannter Schlüsseltyp {}", textfmt::Quote(type));
    auto id = r.String();
    auto q = r.String();
    if (!id || *id != curve->id || !q || !PointOnCurve(curve->nid, *q)) return bad();
  }
  // Security-key types carry one more string, the application, behind the key material. It must be
  // there but may be empty.
  if (type.starts_with("sk-") && !r.String()) return bad();
  if (!r.Empty()) return Err("Schlüsseldaten mit überzähligen Bytes");
  return Ok();
}

// "type base64 [comment]"
Result<AuthorizedKey> ParseKeyPart(std::string_view s) {
  s = textfmt::TrimSpace(s);
  size_t i = 0;
  while (i < s.size() && !IsBlank(s[i])) ++i;
  std::string_view type = s.substr(0, i);
  if (!KnownType(type)) return Errf("unbekannter Schlüsseltyp {}", textfmt::Quote(type));
  s = textfmt::TrimSpace(s.substr(i));
  i = 0;
  while (i < s.size() && !IsBlank(s[i])) ++i;
  std::string_view b64 = s.substr(0, i);
  if (b64.empty()) return Err("Base64-Schlüssel fehlt");
  auto blob = DecodeBase64(b64);
  if (!blob) return Err("Schlüssel ist kein gültiges Base64");
  DODIVE_TRY(CheckBlob(type, *blob));
  AuthorizedKey k;
  k.type = std::string(type);
  k.base64 = std::string(b64);
  // Everything behind the key is the comment, so it may contain blanks itself.
  k.comment = std::string(textfmt::TrimSpace(s.substr(i)));
  return k;
}

// The options field up to the first blank outside quotes: name or name="value", separated by
// commas. Returns the options and the rest of the line.
Result<std::pair<std::vector<KeyOption>, std::string_view>> ParseOptions(std::string_view s) {
  std::vector<KeyOption> opts;
  size_t i = 0;
  for (;;) {
    // Each round reads one option. For `from="a b",no-pty ssh-rsa …` the first round yields from
    // with the value `a b`, the second no-pty without a value, and the rest returned starts at the
    // blank before ssh-rsa.
    size_t start = i;
    while (i < s.size() && (std::isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' ||
                            s[i] == '_' || s[i] == '@' || s[i] == '.'))
      ++i;
    if (i == start) return Err("Optionen vor dem Schlüssel nicht lesbar");
    KeyOption o;
    o.name = std::string(s.substr(start, i - start));
    // Without "=" the value stays nullopt, which keeps a bare name distinct from name="" with its
    // empty value.
    if (i < s.size() && s[i] == '=') {
      ++i;
      if (i >= s.size() || s[i] != '"')
        return Errf("Wert der Option {} muss in Anführungszeichen stehen", o.name);
      ++i;
      std::string v;
      bool closed = false;
      while (i < s.size()) {
        // Only \" is an escape; a backslash before any other character is kept as it stands.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
          v.push_back('"');
          i += 2;
        } else if (s[i] == '"') {
          ++i;
          closed = true;
          break;
        } else {
          v.push_back(s[i++]);
        }
      }
      if (!closed) return Errf("Wert der Option {} ohne schließendes Anführungszeichen", o.name);
      o.value = std::move(v);
    }
    opts.push_back(std::move(o));
    if (i < s.size() && s[i] == ',') {
      // After a comma another name must follow, so a trailing comma fails at the empty-name check
      // of the next round.
      ++i;
      continue;
    }
    if (i < s.size() && !IsBlank(s[i])) return Err("Optionen vor dem Schlüssel nicht lesbar");
    break;
  }
  return std::pair{std::move(opts), s.substr(i)};
}

Result<AuthorizedKey> ParseWithOptions(std::string_view line) {
  auto o = ParseOptions(line);
  if (!o) return std::unexpected(o.error());
  auto k = ParseKeyPart(o->second);
  if (!k) return k;
  // Set last because ParseKeyPart builds a fresh key that knows nothing of the options.
  k->options = std::move(o->first);
  return k;
}

Result<AuthorizedKey> ParseLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && !IsBlank(line[i])) ++i;
  // An unknown first field can only be options. If it is really a misspelt key type, ParseOptions
  // may read it as a bare option, and the error then concerns the field after it.
  if (!KnownType(line.substr(0, i))) return ParseWithOptions(line);
  auto k = ParseKeyPart(line);
  if (k) return k;
  // A first field that names a key type may still be an option list (OpenSSH tries both);
  // when that fails too, the key's own fault is the one to report.
  if (auto o = ParseWithOptions(line)) return o;
  return k;
}

}  // namespace

Result<AuthorizedKey> ParseAuthorizedKey(std::string_view text) {
  std::optional<Error> first;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = textfmt::TrimSpace(text.substr(0, nl));
    // The npos case needs its own branch: npos + 1 wraps to 0, and the last line would be read
    // again forever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line[0] == '#') continue;
    auto k = ParseLine(line);
    if (k) return k;
    // Later lines are still tried, but if none parses, the first failure is the one reported.
    if (!first) first = k.error();
  }
  if (first) return std::unexpected(*first);
  return Err("kein SSH-Schlüssel gefunden");
}

}  // namespace dodive::certexport
