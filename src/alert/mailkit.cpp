/*
 * Turns texts and link strings into the HTML of a mail, draws the picture shown in its header and
 * checks a typed recipient address. The row helpers return table rows as strings; a caller joins
 * them and hands them to MailPageLang, which wraps them in the page with its header and footer.
 * The page refers to the picture by content id only, so the finished mail also has to pass through
 * WithMailLogo, which attaches the PNG. That PNG is drawn once and kept for the life of the
 * process. Some parameters are escaped and others inserted as markup, so each helper's contract
 * decides who calls Esc.
 */
#include "alert/mailkit.h"

#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "textfmt/textfmt.h"

namespace dodive::alert {

namespace {

constexpr const char* kSans = kMailSans;

// ---- the header picture ----

struct RGBA {
  // Components run from 0 to 1. The colour is not multiplied by alpha, which is also how PNG
  // stores it, so PNG() only has to scale the values.
  double r, g, b, a;
};

// A drawing surface of fixed size that starts fully transparent. Each shape is blended over what
// is already there, so the order of the calls decides what lies on top.
class Canvas {
 public:
  // Four times the 132 x 55 pixels at which the page shows the picture, so it stays sharp on dense
  // screens. DrawHeader's coordinates are absolute and must change together with this size.
  static constexpr int W = 528, H = 220;
  Canvas() : px_(W * H, RGBA{0, 0, 0, 0}) {}

  // Paints with coverage from a signed distance (negative inside), one pixel of smoothing,
  // over the pixels within `reach` of (cx, cy).
  template <class F>
  void Shape(RGBA c, double cx, double cy, double reach, F dist) {
    // The margin of 2 leaves room for the smoothed edge and for the cast cutting off fractions;
    // the clamp to the canvas keeps the index into px_ valid for shapes that reach over the
    // border.
    int x0 = std::max(0, static_cast<int>(cx - reach - 2)),
        x1 = std::min(W, static_cast<int>(cx + reach + 2));
    int y0 = std::max(0, static_cast<int>(cy - reach - 2)),
        y1 = std::min(H, static_cast<int>(cy + reach + 2));
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        // The distance is taken at the pixel's centre, hence the 0.5.
        double d = dist(x + 0.5, y + 0.5);
        // The edge is a ramp one pixel wide: distance -0.5 or less gives full coverage, 0 gives
        // one half, 0.5 or more gives none.
        double cov = std::clamp(0.5 - d, 0.0, 1.0);
        if (cov > 0) Over(px_[y * W + x], c, cov);
      }
  }
  void Disc(double cx, double cy, double r, RGBA c) {
    Shape(c, cx, cy, r, [=](double x, double y) { return std::hypot(x - cx, y - cy) - r; });
  }
  // The line of width w is centred on radius r, so the ring reaches w / 2 further out. With r = 20
  // and w = 7 it covers the radii 16.5 to 23.5.
  void Ring(double cx, double cy, double r, double w, RGBA c) {
    Shape(c, cx, cy, r + w / 2,
          [=](double x, double y) { return std::abs(std::hypot(x - cx, y - cy) - r) - w / 2; });
  }
  // A filled polygon, 4 x 4 samples per pixel.
  void Polygon(const std::vector<std::pair<double, double>>& pts, RGBA c) {
    // The limits start inverted so that the first point sets them. Without points x0 becomes 527
    // and x1 becomes 2, the loops do not run and nothing is painted.
    double minx = W, maxx = 0, miny = H, maxy = 0;
    for (auto [px, py] : pts) {
      minx = std::min(minx, px);
      maxx = std::max(maxx, px);
      miny = std::min(miny, py);
      maxy = std::max(maxy, py);
    }
    int x0 = std::max(0, static_cast<int>(minx) - 1), x1 = std::min(W, static_cast<int>(maxx) + 2);
    int y0 = std::max(0, static_cast<int>(miny) - 1), y1 = std::min(H, static_cast<int>(maxy) + 2);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        int in = 0;
        // The samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel in both directions. If 8
        // of the 16 fall inside, the coverage is 0.5.
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx)
            if (Inside(pts, x + (sx + 0.5) / 4, y + (sy + 0.5) / 4)) ++in;
        if (in) Over(px_[y * W + x], c, in / 16.0);
      }
  }
  std::string PNG() const;

 private:
  // Even-odd test: counts the edges that a ray from the point towards larger x crosses, and an odd
  // count means inside. j trails i by one, starting at the last point, so the outline closes by
  // itself.
  static bool Inside(const std::vector<std::pair<double, double>>& p, double x, double y) {
    bool in = false;
    for (size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
      auto [xi, yi] = p[i];
      auto [xj, yj] = p[j];
      // The first comparison is true only when the edge's ends lie on different sides of y. That
      // skips horizontal edges, so the division by yj - yi never meets zero, and a corner shared
      // by two edges is not counted twice.
      if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
  }
  // Source-over blending for colours not multiplied by alpha: the weighted colours are divided by
  // the resulting alpha. Half-covered opaque white on an empty pixel stays pure white with alpha
  // 0.5 instead of turning grey.
  static void Over(RGBA& dst, RGBA c, double cov) {
    double a = c.a * cov;
    double out = a + dst.a * (1 - a);
    // Both layers are fully transparent here; going on would divide by zero.
    if (out <= 0) return;
    dst.r = (c.r * a + dst.r * dst.a * (1 - a)) / out;
    dst.g = (c.g * a + dst.g * dst.a * (1 - a)) / out;
    dst.b = (c.b * a + dst.b * dst.a * (1 - a)) / out;
    dst.a = out;
  }
  std::vector<RGBA> px_;
};

// libpng's write callback. The io pointer is the output string that PNG() registered, and each
// block of encoded bytes is appended to it.
void WriteToString(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

// Encodes the canvas as an 8-bit RGBA PNG held in memory. A libpng error yields an empty string
// instead of an exception.
std::string Canvas::PNG() const {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> rows(W * H * 4);
  for (int i = 0; i < W * H; ++i) {
    // Scales 0 to 1 onto 0 to 255 with rounding, so 0.5 becomes 128. The clamp keeps small
    // floating-point overshoots from wrapping around in the cast.
    auto q = [](double v) {
      return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
    };
    rows[i * 4] = q(px_[i].r);
    rows[i * 4 + 1] = q(px_[i].g);
    rows[i * 4 + 2] = q(px_[i].b);
    rows[i * 4 + 3] = q(px_[i].a);
  }
  // libpng reports errors by jumping back to this point, where setjmp then returns non-zero. The
  // string and the pixel buffer are constructed before it, so the jump skips no destructor; keep
  // new C++ objects out of the calls below.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, WriteToString, nullptr);
  png_set_IHDR(png, info, W, H, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (int y = 0; y < H; ++y) png_write_row(png, rows.data() + y * W * 4);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Splits 0xRRGGBB into its parts: 0x3b82f6 gives 59/255, 130/255 and 246/255.
RGBA Hex(uint32_t v, double a = 1) {
  return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0, a};
}

// Paints from back to front: links and side nodes first, then the halo, the centre disc and the
// bolt. The halo is translucent and lies over the inner ends of the links, so moving it earlier
// changes the picture.
std::string DrawHeader() {
  Canvas c;
  const double cx = 264, cy = 110;
  const std::array<double, 3> ys = {42, 110, 178};
  const RGBA blue = Hex(0x3b82f6), green = Hex(0x22c55e), line = Hex(0x93c5fd, 0.55);
  // Dotted links from the side nodes to the centre, with a larger dot travelling on each.
  for (int side = 0; side < 2; ++side) {
    // Both columns lie 194 pixels from the centre at x = 264, which makes the picture symmetrical.
    double nx = side == 0 ? 70 : 458;
    for (size_t i = 0; i < ys.size(); ++i) {
      double dx = cx - nx, dy = cy - ys[i];
      double len = std::hypot(dx, dy);
      // t is the distance from the side node along the link. Starting at 30 clears the ring, whose
      // outer radius is 23.5, and stopping 50 before the end keeps the dots off the centre disc of
      // radius 48. The middle link is 194 long, so its dots run from 30 to 134.
      for (double t = 30; t < len - 50; t += 13)
        c.Disc(nx + dx * t / len, ys[i] + dy * t / len, 2.6, line);
      // The larger dot sits at 35, 50 and 65 percent of the link from top to bottom, so the three
      // are staggered.
      double t = (0.35 + 0.15 * static_cast<double>(i)) * len;
      c.Disc(nx + dx * t / len, ys[i] + dy * t / len, 6, side == 0 ? blue : green);
    }
    for (double y : ys) c.Ring(nx, y, 20, 7, side == 0 ? blue : green);
  }
  // The centre node with a white bolt.
  c.Disc(cx, cy, 62, Hex(0x2563eb, 0.18));
  c.Disc(cx, cy, 48, Hex(0x2563eb));
  c.Polygon({{cx + 8, cy - 34},
             {cx - 20, cy + 6},
             {cx - 2, cy + 6},
             {cx - 10, cy + 34},
             {cx + 20, cy - 8},
             {cx + 2, cy - 8}},
            Hex(0xffffff));
  return c.PNG();
}

// ---- address check ----

bool IsAtext(unsigned char c) {
  // Works byte by byte: each byte of a multi-byte character is accepted here, and isalnum below
  // sees ASCII only.
  if (c >= 0x80) return true;  // UTF-8 (RFC 6532)
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// Non-empty runs of atext separated by single dots. A single run without a dot also passes, so a
// domain of one label is accepted.
bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      // Reading s[i + 1] stays in range because a dot in last place was already refused above.
      if (s[i + 1] == '.') return false;
      continue;
    }
    if (!IsAtext(c)) return false;
  }
  return true;
}

// A quoted string at s[i] == '"'; on success i is past the closing quote. No control
// characters, no folding.
bool QuotedString(std::string_view s, size_t& i, std::string* out) {
  if (i >= s.size() || s[i] != '"') return false;
  ++i;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    // A backslash takes the next character literally, so an escaped quote does not end the string.
    // A backslash at the very end is refused, since nothing follows it.
    if (c == '\\') {
      if (i + 1 >= s.size()) return false;
      unsigned char n = static_cast<unsigned char>(s[i + 1]);
      if (n < 0x20 || n == 0x7f) return false;
      if (out) out->push_back(static_cast<char>(n));
      i += 2;
      continue;
    }
    if (c < 0x20 || c == 0x7f) return false;
    if (out) out->push_back(static_cast<char>(c));
    ++i;
  }
  return false;
}

// addr-spec: local-part "@" domain; returns the address as written.
bool AddrSpec(std::string_view s) {
  // Searching from the right lets a quoted local part contain an @ of its own. The check below
  // leaves both sides non-empty, which the front() and back() calls rely on.
  auto at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= s.size()) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (local.front() == '"') {
    size_t i = 0;
    if (!QuotedString(local, i, nullptr) || i != local.size()) return false;
  } else if (!DotAtom(local)) {
    return false;
  }
  // A domain literal in brackets. A lone "[" fails the test for the closing bracket, so the length
  // minus 2 below cannot wrap around.
  if (domain.front() == '[') {
    if (domain.back() != ']') return false;
    for (char c : domain.substr(1, domain.size() - 2)) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x21 || u > 0x7e || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
  }
  return DotAtom(domain);
}

}  // namespace

// Makes text fit for HTML content and for attribute values in either kind of quote. Apply it
// exactly once: a second pass turns &amp; into &amp;amp;.
std::string Esc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// An empty table row of h pixels. Font size and line height are zero so that the blank inside
// cannot make the row taller.
std::string Spacer(int h) {
  return fmt::format(
      "<tr><td height=\"{0}\" style=\"height:{0}px;font-size:0;line-height:0;\">&nbsp;</td></tr>",
      h);
}

// inner must consist of complete table rows and is inserted as markup, like both colours. An empty
// border leaves the border style out. The colour is given as attribute and as style, for clients
// that honour only one of them.
std::string RoundBox(std::string_view bg, std::string_view border, std::string_view inner) {
  std::string b = border.empty() ? "" : fmt::format("border:1px solid {};", border);
  return fmt::format(
      "<table role=\"presentation\" class=\"m-full\" width=\"600\" border=\"0\" cellpadding=\"0\" "
      "cellspacing=\"0\" bgcolor=\"{0}\" style=\"width:600px;background-color:{0};{1}"
      "border-radius:14px;\">{2}</table>",
      bg, b, inner);
}

// Builds the header card and the body card, then sets both into the page frame. title, eyebrow and
// headline are escaped here; lead and rows are inserted as markup, so their callers must escape
// any plain text in them. lang selects the footer text and the html lang attribute.
std::string MailPageLang(std::string_view lang, std::string_view title, std::string_view eyebrow,
                         std::string_view headline, std::string_view lead, std::string_view rows) {
  const auto& t = MailTexts(lang);
  // The inner tables are 544 wide: the card's 600 less 28 of padding on each side. The image's cid
  // must equal the CID that WithMailLogo sets, or the picture stays missing.
  std::string header = fmt::format(
      "<tr><td class=\"m-pad\" style=\"padding:22px 28px 4px 28px;\">"
      "<table role=\"presentation\" width=\"100%\" border=\"0\" cellpadding=\"0\" "
      "cellspacing=\"0\"><tr>"
      "<td class=\"m-brand\" valign=\"middle\" style=\"font-family:{0};font-size:13px;"
      "font-weight:700;letter-spacing:2.5px;color:#93c5fd;\">DODI-VE</td>"
      "<td class=\"m-topo\" align=\"right\" valign=\"middle\"><img src=\"cid:zerv-topo\" "
      "width=\"132\" height=\"55\" alt=\"\" style=\"display:block;width:132px;height:55px;"
      "border:0;outline:none;-ms-interpolation-mode:bicubic;\"></td>"
      "</tr></table></td></tr>"
      "<tr><td class=\"m-pad\" style=\"padding:16px 28px 26px 28px;\">"
      "<table role=\"presentation\" class=\"m-full\" width=\"544\" border=\"0\" "
      "cellpadding=\"0\" cellspacing=\"0\" style=\"width:544px;\">"
      "<tr><td class=\"m-eyebrow\" style=\"padding-bottom:8px;font-family:{0};font-size:11px;"
      "letter-spacing:1.6px;text-transform:uppercase;color:#38bdf8;"
      "mso-line-height-rule:exactly;\">{1}</td></tr>"
      "<tr><td class=\"m-h1\" style=\"font-family:{0};font-size:27px;line-height:34px;"
      "font-weight:700;color:#ffffff;mso-line-height-rule:exactly;\">{2}</td></tr>"
      "<tr><td class=\"m-lead\" style=\"padding-top:10px;font-family:{0};font-size:15px;"
      "line-height:23px;color:#e2e8f0;mso-line-height-rule:exactly;\">{3}</td></tr>"
      "</table></td></tr>",
      kSans, Esc(eyebrow), Esc(headline), lead);
  std::string body = fmt::format(
      "<tr><td class=\"m-pad\" style=\"padding:28px;\"><table role=\"presentation\" "
      "class=\"m-full\" width=\"544\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" "
      "style=\"width:544px;border-collapse:collapse;\">{}</table></td></tr>",
      rows);
  // Rules for narrow screens. They need !important because the elements carry inline styles, which
  // would win otherwise. The text is passed to fmt as an argument, so its braces stay single,
  // while those written in the format string below are doubled.
  const char* narrow =
      "@media only screen and (max-width:480px){"
      ".m-full{width:100%!important}"
      ".m-wrap{padding:14px 8px!important}"
      ".m-pad{padding-left:18px!important;padding-right:18px!important}"
      ".m-brand{display:block!important;width:100%!important;text-align:center!important;"
      "font-size:21px!important;letter-spacing:4px!important;padding:8px 0 0 0!important}"
      ".m-topo{display:block!important;width:100%!important;text-align:center!important;"
      "padding:8px 0 0 0!important}"
      ".m-topo img{margin-left:auto!important;margin-right:auto!important}"
      ".m-h1{font-size:26px!important;line-height:33px!important;text-align:center!important}"
      ".m-eyebrow{text-align:center!important;font-size:12px!important}"
      ".m-lead{font-size:17px!important;line-height:26px!important;text-align:center!important}"
      ".m-sect{font-size:12px!important}"
      ".m-txt{font-size:17px!important;line-height:27px!important}"
      ".m-mono{font-size:17px!important;line-height:26px!important}"
      ".m-btn{display:block!important}"
      ".m-foot{font-size:13px!important;line-height:20px!important}}";
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"{0}\" xmlns:v=\"urn:schemas-microsoft-com:vml\"><head>"
      "<meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width,initial-scale=1\"><meta "
      "name=\"x-apple-disable-message-reformatting\"><title>{1}</title>"
      "<!--[if mso]><style>body,table,td{{font-family:Arial,sans-serif!important;}}</style>"
      "<![endif]--><style>{2}</style></head>"
      "<body style=\"margin:0;padding:0;background-color:#e4e9f3;\">"
      "<table role=\"presentation\" width=\"100%\" border=\"0\" cellpadding=\"0\" "
      "cellspacing=\"0\" bgcolor=\"#e4e9f3\" style=\"background-color:#e4e9f3;"
      "border-collapse:collapse;\"><tr><td class=\"m-wrap\" align=\"center\" "
      "style=\"padding:34px 12px;\">"
      "<table role=\"presentation\" class=\"m-full\" width=\"600\" border=\"0\" "
      "cellpadding=\"0\" cellspacing=\"0\" style=\"width:600px;\">"
      "<tr><td>{3}</td></tr>{4}<tr><td>{5}</td></tr>{6}"
      "<tr><td class=\"m-foot\" style=\"padding:0 6px;font-family:{7};font-size:11px;"
      "line-height:17px;color:#5a6a84;\">{8}</td></tr>"
      "</table></td></tr></table></body></html>",
      t.HTMLLang, Esc(title), narrow, RoundBox("#0f172a", "", header), Spacer(10),
      RoundBox("#ffffff", "#d6deea", body), Spacer(16), kSans, Esc(t.Footer));
}

std::string MailPage(std::string_view title, std::string_view eyebrow, std::string_view headline,
                     std::string_view lead, std::string_view rows) {
  return MailPageLang("de", title, eyebrow, headline, lead, rows);
}

std::string MailSectionTitle(std::string_view title) {
  return fmt::format(
      "<tr><td class=\"m-sect\" style=\"padding-bottom:10px;font-family:{};font-size:11px;"
      "letter-spacing:1.4px;text-transform:uppercase;font-weight:700;color:#2563eb;"
      "mso-line-height-rule:exactly;\">{}</td></tr>",
      kSans, Esc(title));
}

// A two-column table of label and value. Both are escaped, so neither can carry markup such as a
// link.
std::string MailFacts(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string rows;
  for (const auto& [label, value] : pairs)
    rows += fmt::format(
        "<tr><td width=\"140\" valign=\"top\" style=\"width:140px;padding:6px 12px 6px 0;"
        "font-family:{0};font-size:14px;line-height:21px;color:#5a6a84;\">{1}</td>"
        "<td class=\"m-txt\" style=\"padding:6px 0;font-family:{0};font-size:14px;"
        "line-height:21px;color:#0f172a;font-weight:600;\">{2}</td></tr>",
        kSans, Esc(label), Esc(value));
  return fmt::format(
      "<tr><td style=\"padding-bottom:18px;\"><table role=\"presentation\" width=\"100%\" "
      "border=\"0\" cellpadding=\"0\" cellspacing=\"0\">{}</table></td></tr>",
      rows);
}

// html is inserted as markup; plain text has to go through Esc first.
std::string MailText(std::string_view html) {
  return fmt::format(
      "<tr><td class=\"m-txt\" style=\"padding-bottom:16px;font-family:{};font-size:15px;"
      "line-height:24px;color:#283548;mso-line-height-rule:exactly;\">{}</td></tr>",
      kSans, html);
}

// For content that already is HTML, such as the result of SplitLink. Breaking is allowed at any
// character so that a long link or code cannot widen the page on a small screen.
std::string MailMonoHTML(std::string_view html) {
  return fmt::format(
      "<tr><td style=\"padding-bottom:18px;\"><table role=\"presentation\" width=\"100%\" "
      "border=\"0\" cellpadding=\"0\" cellspacing=\"0\" bgcolor=\"#eef4ff\" "
      "style=\"background-color:#eef4ff;border:1px solid #c9d9f2;border-radius:10px;"
      "border-collapse:collapse;\"><tr><td class=\"m-mono\" style=\"padding:14px 16px;"
      "font-family:'SFMono-Regular',Consolas,'Liberation Mono',Menlo,monospace;font-size:15px;"
      "line-height:23px;color:#0f172a;word-break:break-all;\">{}</td></tr></table></td></tr>",
      html);
}

// The variant for plain text; markup passed here would show up as visible tags.
std::string MailMonoBox(std::string_view text) {
  return MailMonoHTML(Esc(text));
}

std::string MailNote(std::string_view html) {
  return fmt::format(
      "<tr><td style=\"padding-top:2px;\"><table role=\"presentation\" width=\"100%\" "
      "border=\"0\" cellpadding=\"0\" cellspacing=\"0\" bgcolor=\"#fff7e2\" "
      "style=\"background-color:#fff7e2;border:1px solid #f0c75e;border-radius:10px;"
      "border-collapse:collapse;\"><tr><td class=\"m-txt\" style=\"padding:14px 16px;"
      "font-family:{};font-size:14px;line-height:22px;color:#92400e;"
      "mso-line-height-rule:exactly;\">{}</td></tr></table></td></tr>",
      kSans, html);
}

// Numbers the steps from 1. Each step is inserted as markup, so its caller escapes plain text.
std::string MailSteps(const std::vector<std::string>& steps) {
  std::string out =
      "<tr><td style=\"padding:2px 0 18px 0;\"><table role=\"presentation\" width=\"100%\" "
      "border=\"0\" cellpadding=\"0\" cellspacing=\"0\" style=\"border-collapse:collapse;\">";
  for (size_t i = 0; i < steps.size(); ++i) {
    // Space goes between the steps only: of three, the first two get 10 pixels below and the last
    // gets none.
    const char* pad = i + 1 < steps.size() ? "0 0 10px 0" : "0";
    out += fmt::format(
        "<tr><td width=\"30\" valign=\"top\" style=\"width:30px;padding:{0};\">"
        "<table role=\"presentation\" width=\"22\" height=\"22\" border=\"0\" "
        "cellpadding=\"0\" cellspacing=\"0\"><tr><td align=\"center\" bgcolor=\"#2563eb\" "
        "style=\"background-color:#2563eb;border-radius:6px;font-family:{1};font-size:12px;"
        "font-weight:700;line-height:22px;color:#ffffff;\">{2}</td></tr></table></td>"
        "<td class=\"m-txt\" valign=\"top\" style=\"padding:{0};font-family:{1};"
        "font-size:14px;line-height:22px;color:#283548;mso-line-height-rule:exactly;\">{3}</td>"
        "</tr>",
        pad, kSans, std::to_string(i + 1), steps[i]);
  }
  out += "</table></td></tr>";
  return out;
}

// Returns a link whose visible text breaks after the last slash, so "/reset/abc" shows "/reset/"
// above "abc". The href keeps the whole address in one piece. Without a slash, or with the last
// one at the very start or end, the text stays on one line.
std::string SplitLink(std::string_view url) {
  auto slash = url.rfind('/');
  std::string text;
  // Each half is escaped by itself, so the break tag between them stays markup.
  if (slash != std::string_view::npos && slash != 0 && slash + 1 != url.size()) {
    text = Esc(url.substr(0, slash + 1)) + "<br>" + Esc(url.substr(slash + 1));
  } else {
    text = Esc(url);
  }
  return fmt::format("<a href=\"{}\" style=\"color:#2563eb;text-decoration:underline;\">{}</a>",
                     Esc(url), text);
}

// Writes the button twice, and conditional comments let a client show just one. Clients that match
// "mso" get a VML shape, as they do not draw rounded, padded links from CSS; others get the styled
// link. Label and address feed both forms, but colours and sizes are written separately and have
// to be changed in both.
std::string MailButton(std::string_view label, std::string_view url) {
  return fmt::format(
      "<tr><td align=\"center\" style=\"padding:6px 0 22px 0;\">"
      "<!--[if mso]><v:roundrect xmlns:v=\"urn:schemas-microsoft-com:vml\" "
      "xmlns:w=\"urn:schemas-microsoft-com:office:word\" href=\"{0}\" "
      "style=\"height:46px;v-text-anchor:middle;width:320px;\" arcsize=\"16%\" stroke=\"f\" "
      "fillcolor=\"#2563eb\"><w:anchorlock/><center style=\"color:#ffffff;font-family:Arial,"
      "sans-serif;font-size:16px;font-weight:bold;\">{1}</center></v:roundrect><![endif]-->"
      "<!--[if !mso]><!--><a class=\"m-btn\" href=\"{0}\" style=\"display:inline-block;"
      "padding:14px 34px;border-radius:10px;background-color:#2563eb;color:#ffffff;"
      "font-family:{2};font-size:16px;line-height:18px;font-weight:700;"
      "text-decoration:none;\">{1}</a><!--<![endif]--></td></tr>",
      Esc(url), Esc(label), kSans);
}

// Only the exact value "windows" selects the Windows text; any other platform gets the device
// text. With bold set the result contains markup and belongs in the HTML part; without it no tags
// are added, which suits the text part.
std::string BindingNote(std::string_view platform, bool bold, std::string_view lang) {
  const MailCopy& t = MailTexts(lang);
  std::string once = bold ? "<strong>" + t.Once + "</strong>" : t.Once;
  return FormatCopy(platform == "windows" ? t.BindWindows : t.BindDevice, once);
}

const std::string& HeaderPNG() {
  // Initialising a function-local static is thread-safe, so concurrent first callers still draw
  // only once. The returned reference stays valid until the process ends.
  static const std::string png = DrawHeader();
  return png;
}

// Takes the mail by value, adds the picture and returns it. Call it once per mail, since a second
// call appends another part with the same content id.
Mail WithMailLogo(Mail m) {
  m.Inline.push_back({"zerv-topo", "image/png", HeaderPNG()});
  return m;
}

// Accepts a bare address or a display name followed by the address in angle brackets, and returns
// the address alone. Empty input gets an error text of its own; every other refusal shares one.
Result<std::string> ValidAddress(std::string_view text) {
  std::string_view s = textfmt::TrimSpace(text);
  if (s.empty()) return Err("bitte eine Adresse angeben");
  auto bad = [] { return Err("keine gültige E-Mail-Adresse"); };
  // No control character anywhere, also not inside quotes or the display name.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return bad();
  std::string_view addr = s;
  // With "Jo <a@b>" the size is 8 and the bracket is at 3, so 3 characters from position 4 are
  // taken. They are not trimmed, so blanks just inside the brackets make the address invalid. The
  // search runs from the right because a quoted name may contain "<".
  if (s.back() == '>') {
    auto lt = s.rfind('<');
    if (lt == std::string_view::npos) return bad();
    addr = s.substr(lt + 1, s.size() - lt - 2);
    std::string_view name = textfmt::TrimSpace(s.substr(0, lt));
    // The display name: a quoted string or words of atext.
    if (!name.empty()) {
      if (name.front() == '"') {
        size_t i = 0;
        if (!QuotedString(name, i, nullptr) || i != name.size()) return bad();
      } else {
        // An unquoted name may not contain a comma, so one typed as surname, comma, first name has
        // to stand in quotes.
        for (unsigned char c : name)
          if (!(IsAtext(c) || c == ' ' || c == '.')) return bad();
      }
    }
  }
  // The limit of 254 counts bytes, so a non-ASCII character uses up more than one.
  if (addr.size() > 254 || !AddrSpec(addr)) return bad();
  return std::string(addr);
}

}  // namespace dodive::alert
