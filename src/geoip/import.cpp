#include "geoip/import.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "fsutil/fsutil.h"
#include "geoip/lines.h"
#include "geoip/refresh_status.h"
#include "textfmt/textfmt.h"

namespace dodive::geoip {

namespace {

std::mutex g_importMu;

// Empty fields are kept, so field numbers stay fixed: "a||b" gives three parts. The parts point
// into s and are valid only as long as its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

Result<std::vector<std::string>> ParseFrom(detail::Source& src) {
  std::vector<std::string> lines;
  detail::LineReader lr(src);
  std::string_view line;
  while (true) {
    auto more = lr.Next(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // Fields used: 1 country, 2 kind, 3 start address, 4 size, 6 status. Lines that do not have
    // this form are skipped rather than failing the file.
    auto f = Split(line, '|');
    if (f.size() < 7) continue;
    if (f[1].size() != 2 || f[1] == "ZZ") continue;
    if (f[6] != "assigned" && f[6] != "allocated") continue;
    auto cc = netaddr::CountryCode(f[1]);
    if (!cc) continue;  // two ASCII letters only
    if (f[2] == "ipv4") {
      auto a = netaddr::Addr::Parse(f[3]);
      if (!a.IsV4()) continue;
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(f[4].data(), f[4].data() + f[4].size(), n);
      // The end pointer must reach the end of the field, so "256x" is refused and not read as 256.
      if (ec != std::errc() || p != f[4].data() + f[4].size() || n == 0) continue;
      uint32_t lo = a.v4;
      // This may wrap; hi is used only after the two checks below have shown that the range ends
      // within 32 bits.
      uint32_t hi = static_cast<uint32_t>(lo + static_cast<uint32_t>(n) - 1u);
      if (n > 0x100000000ull) continue;  // wraps around
      if (uint64_t(lo) + n - 1 > 0xffffffffull) continue;
      for (const auto& pr : v4RangeToCIDRs(lo, hi)) lines.push_back(*cc + " " + pr.String());
    } else if (f[2] == "ipv6") {
      int bits = -1;
      auto [p, ec] = std::from_chars(f[4].data(), f[4].data() + f[4].size(), bits);
      if (ec != std::errc() || p != f[4].data() + f[4].size() || bits < 0 || bits > 128) continue;
      auto a = netaddr::Addr::Parse(f[3]);
      if (!a.Valid()) continue;
      if (a.IsV4() && bits > 32) continue;
      lines.push_back(*cc + " " + netaddr::Prefix::Make(a, bits).String());
    }
  }
  return lines;
}

// IPv4 addresses covered by network lines ("CC a.b.c.d/len"; IPv6 lines add nothing), each
// address once however many lines name it: a registry that repeats its records, or two that
// list the same network, cover no more for it.
uint64_t IPv4Addresses(const std::vector<std::string>& lines) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;  // first and one past the last address
  for (const auto& l : lines) {
    auto blank = l.find(' ');
    if (blank == std::string::npos) continue;
    auto p = netaddr::Prefix::Parse(std::string_view(l).substr(blank + 1));
    if (!p || !p->addr.IsV4()) continue;
    ranges.emplace_back(p->Lo(), uint64_t{p->Hi()} + 1);
  }
  std::sort(ranges.begin(), ranges.end());
  uint64_t n = 0, end = 0;
  for (const auto& [lo, hi] : ranges) {
    uint64_t from = std::max(lo, end);
    if (hi > from) n += hi - from;
    end = std::max(end, hi);
  }
  return n;
}

}  // namespace

const std::vector<Registry>& Registries() {
  static const std::vector<Registry> r = {
      {"RIPE NCC", "https://ftp.ripe.net/pub/stats/ripencc/delegated-ripencc-extended-latest"},
      {"ARIN", "https://ftp.arin.net/pub/stats/arin/delegated-arin-extended-latest"},
      {"APNIC", "https://ftp.apnic.net/pub/stats/apnic/delegated-apnic-extended-latest"},
      {"LACNIC", "https://ftp.lacnic.net/pub/stats/lacnic/delegated-lacnic-extended-latest"},
      {"AFRINIC", "https://ftp.afrinic.net/pub/stats/afrinic/delegated-afrinic-extended-latest"},
  };
  return r;
}

Result<std::vector<std::string>> parseRIR(std::istream& in) {
  detail::StreamSource src(in);
  return ParseFrom(src);
}

Result<std::vector<std::string>> parseRIRText(std::string_view text) {
  detail::BytesSource src(text);
  return ParseFrom(src);
}

Result<Fetched> fetchAllRIRs(const download::Context& ctx) {
  Fetched out;
  out.fetchedAt = clock::Now();
  std::optional<Error> first;
  int answeredEmpty = 0;
  download::Options opts;
  opts.maxBody = kMaxRegistryBody;
  for (const auto& reg : Registries()) {
    std::string url(reg.url);
    auto r = download::Get(url, opts, ctx);
    if (!r) {
      // One failed registry does not end the fetch; the first error is kept for the case that no
      // source is usable.
      if (!first) first = r.error();
      continue;
    }
    if (r->status != 200) {
      if (!first) first = Error(fmt::format("{}: HTTP {}", url, r->status));
      continue;
    }
    // A body cut at the cap ends in a partial record: only whole lines count.
    if (r->truncated) download::CutToLastLine(r->body);
    auto lines = parseRIRText(r->body);
    if (!lines) {
      if (!first) first = lines.error();
      continue;
    }
    // An answer without a single record (an error page served with 200, an empty file) is
    // no registry's data: it does not count as a source.
    if (lines->empty()) {
      ++answeredEmpty;
      continue;
    }
    out.lines.insert(out.lines.end(), std::make_move_iterator(lines->begin()),
                     std::make_move_iterator(lines->end()));
    ++out.sources;
  }
  // When no source is usable but at least one registry answered without records, the result is a
  // success with no lines, which RefreshFromRIRs reports as zero entries.
  if (out.sources == 0 && answeredEmpty == 0) {
    Error e = first ? *first : Error("keine Quelle");
    return Wrapped(e, "kein RIR-Feed erreichbar");
  }
  return out;
}

Result<std::string> compactGzip(clock::TimePoint at, std::vector<std::string>& lines,
                                std::string_view title) {
  // Sorting the caller's vector in place brings equal lines together, so the comparison with the
  // previous line below removes every repeat.
  std::sort(lines.begin(), lines.end());
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer, which GzipSource
  // expects.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return Err("gzip: init failed");
  std::string out;
  std::string chunk;
  auto feed = [&](std::string_view data, int flush) -> bool {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    char buf[1 << 16];
    // A full output buffer means deflate may hold more, so it is called again until some room is
    // left.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return false;
      out.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0 || (flush == Z_FINISH && zs.avail_in > 0));
    return true;
  };
  chunk = std::string(title) + "\n# updated " + textfmt::FormatRFC3339(at) + "\n";
  const std::string* prev = nullptr;
  bool ok = true;
  for (const auto& l : lines) {
    if (prev && *prev == l) continue;
    prev = &l;
    chunk += l;
    chunk += '\n';
    if (chunk.size() >= (1u << 16)) {
      ok = ok && feed(chunk, Z_NO_FLUSH);
      chunk.clear();
    }
  }
  // Needed even when chunk is empty: Z_FINISH flushes what deflate still holds and writes the gzip
  // trailer.
  ok = ok && feed(chunk, Z_FINISH);
  deflateEnd(&zs);
  if (!ok) return Err("gzip: compression failed");
  return out;
}

Result<std::string> writeCompactGzip(const std::string& path, clock::TimePoint at,
                                     std::vector<std::string> lines) {
  auto gz = compactGzip(at, lines);
  if (!gz) return gz;
  fsutil::WriteOptions o;
  o.mode = 0666;
  o.umask = true;
  o.sync = true;
  auto w = fsutil::WriteFileAtomic(path, *gz, o);
  if (!w) return std::unexpected(w.error());
  return gz;
}

Result<size_t> RefreshFromRIRs(DB& db, const download::Context& ctx, const std::string& dataDir) {
  std::unique_lock lock(g_importMu, std::try_to_lock);
  if (!lock.owns_lock()) return Err("RIR-Refresh läuft bereits");
  auto f = fetchAllRIRs(ctx);
  if (!f) return std::unexpected(f.error());
  if (f->lines.empty())
    return Err("RIR-Refresh lieferte 0 Einträge — vorhandener Datensatz bleibt aktiv");
  size_t n = f->lines.size();
  // Count waits for a background load, so the import is not measured against a database that is
  // still empty.
  size_t c = db.Count();
  if (db.BuiltinLoaded()) {
    // The built-in dataset is no registry's data and splits its ranges far finer than the
    // registries do, so counts of networks do not compare: the import is judged by the IPv4
    // addresses its records cover, which must reach half of what the built-in covers. Four
    // registries pass when the fifth is down; one registry alone or a cut-off file does not.
    uint64_t have = db.IPv4Addresses(), got = IPv4Addresses(f->lines);
    if (got < have / 2)
      return Errf(
          "RIR-Refresh deckt nur {} von zuvor {} IPv4-Adressen ab — Abbruch, um den guten "
          "Datensatz nicht zu überschreiben",
          got, have);
  } else if (c > 0 && n < c / 2) {
    // The half is an integer: with 5 networks loaded, 2 lines pass and 1 is refused. An empty
    // database accepts any number above zero.
    return Errf(
        "RIR-Refresh lieferte nur {} von zuvor {} Einträgen — Abbruch, um den guten Datensatz "
        "nicht zu überschreiben",
        n, c);
  }
  std::error_code ec;
  std::string dir = dataDir + "/geoip";
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errf("mkdir {}: {}", dir, ec.message());
  // The file comes first: if it cannot be written, the function returns and the database keeps its
  // content.
  auto gz = writeCompactGzip(DatasetPath(dataDir), f->fetchedAt, std::move(f->lines));
  if (!gz) return std::unexpected(gz.error());
  auto l = db.loadGzipBytes(*gz);
  if (!l) return std::unexpected(l.error());
  return db.Count();
}

std::shared_ptr<RefreshStatus::Run> RefreshStatus::Begin() {
  std::lock_guard l(mu_);
  if (v_.running) return nullptr;
  v_ = {v_.run + 1, true, ""};
  // The run keeps a reference to this object, which must therefore outlive it.
  return std::make_shared<Run>(*this, v_.run);
}

RefreshStatus::View RefreshStatus::Get() const {
  std::lock_guard l(mu_);
  return v_;
}

// Only the first end of the current run counts. This lets ~Run call it unconditionally: after
// Succeeded or Failed, running is already false and the outcome stays.
void RefreshStatus::end(uint64_t run, std::string error) {
  std::lock_guard l(mu_);
  if (v_.run != run || !v_.running) return;
  v_.running = false;
  v_.error = std::move(error);
}

void RefreshStatus::Run::Succeeded() {
  status_.end(number_, "");
}

void RefreshStatus::Run::Failed(std::string why) {
  // An empty error text stands for success, so a failure without a reason gets one.
  status_.end(number_, why.empty() ? "unbekannter Fehler" : std::move(why));
}

RefreshStatus::Run::~Run() {
  status_.end(number_, "Aktualisierung abgebrochen");
}

}  // namespace dodive::geoip
