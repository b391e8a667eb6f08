#include "certexport/grants.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "fsutil/fsutil.h"
#include "textfmt/rfc3339.h"
#include "textfmt/textfmt.h"

namespace dodive::certexport {

namespace {

using json = nlohmann::json;

bool HasAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

bool AllowedOptionValue(std::string_view v) {
  if (v.empty()) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view(".:*?!,/-").find(c) != std::string_view::npos;
  });
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Error NotFoundError(const std::string& id) {
  return Error(fmt::format("grant {} not found", textfmt::Quote(id)), kNotFound);
}

bool SafeGrantID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  if (!std::isalnum(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

Result<std::string> KeptOptions(const AuthorizedKey& k) {
  std::optional<std::string> from, expiry;
  for (const auto& o : k.options) {
    std::string name = textfmt::AsciiLower(o.name);
    std::optional<std::string>* slot = name == "from"          ? &from
                                       : name == "expiry-time" ? &expiry
                                                               : nullptr;
    if (!slot) continue;  // every other option gives way to the forced command
    if (*slot) return Errf("Option {} ist mehrfach angegeben", name);
    if (!o.value || !AllowedOptionValue(*o.value))
      return Errf(
          "Option {}={} ist nicht übernehmbar (erlaubt sind Buchstaben, Ziffern und .:*?!,/-)",
          name, textfmt::Quote(o.value.value_or("")));
    *slot = *o.value;
  }
  std::string out;
  if (from) out += fmt::format("from=\"{}\"", *from);
  if (expiry) out += fmt::format("{}expiry-time=\"{}\"", out.empty() ? "" : ",", *expiry);
  return out;
}

Result<std::pair<std::string, std::string>> Grant::NormalizedPublicKey() const {
  auto k = ParseAuthorizedKey(PublicKey);
  if (!k) return std::unexpected(k.error());
  auto opts = KeptOptions(*k);
  if (!opts) return std::unexpected(opts.error());
  return std::pair{*opts, k->Normalized()};
}

Status Grant::Validate() const {
  if (ID.empty() || HasAny(ID, " \t\n\r\"\\"))
    return Errf("invalid grant id {}: must be non-empty and free of whitespace/quotes/backslashes",
                textfmt::Quote(ID));
  if (!SafeGrantID(ID))
    return Errf("invalid grant id {}: only letters, digits, '.', '_' and '-'", textfmt::Quote(ID));
  if (CertName.empty() || HasAny(CertName, " \t\n\r/\\") ||
      CertName.find("..") != std::string::npos)
    return Errf("invalid cert_name {}: no path separators, double-dots, or whitespace",
                textfmt::Quote(CertName));
  if (auto k = NormalizedPublicKey(); !k) return Wrapped(k.error(), "invalid public_key");
  return Ok();
}

nlohmann::ordered_json GrantToJSON(const Grant& g) {
  nlohmann::ordered_json j;
  j["id"] = g.ID;
  j["name"] = g.Name;
  j["public_key"] = g.PublicKey;
  j["cert_name"] = g.CertName;
  j["enabled"] = g.Enabled;
  if (g.LastUsedAt) j["last_used_at"] = textfmt::FormatRFC3339Nano(*g.LastUsedAt);
  return j;
}

Result<Grant> GrantFromJSON(const json& j) {
  if (!j.is_object()) return Err("grant is not a JSON object");
  Grant g;
  auto str = [&](const char* key, std::string& out) -> Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Errf("{}: expected a string", key);
    out = it->get<std::string>();
    return Ok();
  };
  DODIVE_TRY(str("id", g.ID));
  DODIVE_TRY(str("name", g.Name));
  DODIVE_TRY(str("public_key", g.PublicKey));
  DODIVE_TRY(str("cert_name", g.CertName));
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Err("enabled: expected a boolean");
    g.Enabled = it->get<bool>();
  }
  if (auto it = j.find("last_used_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Err("last_used_at: expected an RFC 3339 time");
    auto t = textfmt::ParseRFC3339(it->get<std::string>());
    if (!t) return Err("last_used_at: expected an RFC 3339 time");
    g.LastUsedAt = *t;
  }
  return g;
}

// ---- the file ------------------------------------------------------------------------------

struct JSONStore::State {
  bool enabled = false;
  std::map<std::string, Grant> grants;  // by ID, byte order
};

namespace {

Result<std::string> ReadWhole(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (f.fd < 0) return Errf("open {}: {}", path, std::strerror(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errf("read {}: {}", path, std::strerror(errno));
    if (n == 0) break;
    data.append(buf, size_t(n));
  }
  return data;
}

bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// The advisory lock of the store, held while it lives. The lock file is opened read-only so
// an account that may only read the store's folder can still take it.
class FileLock {
 public:
  static Result<FileLock> Take(const std::string& store_path) {
    std::string p = store_path + ".lock";
    int fd = ::open(p.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return Errf("lock store: open {}: {}", p, std::strerror(errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Errf("lock store: {}", std::strerror(e));
    }
    return FileLock(fd);
  }
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock(const FileLock&) = delete;
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace

// Reads and decodes the whole file.
Result<JSONStore::State> JSONStore::ReadStateFile(const std::string& path) {
  auto data = ReadWhole(path);
  if (!data) return std::unexpected(data.error());
  json j = json::parse(*data, nullptr, false);
  if (j.is_discarded()) return Errf("decode {}: invalid JSON", path);
  if (!j.is_object()) return Errf("decode {}: not a JSON object", path);
  JSONStore::State st;
  if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return Errf("decode {}: enabled: expected a boolean", path);
    st.enabled = it->get<bool>();
  }
  if (auto it = j.find("grants"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return Errf("decode {}: grants: expected an object", path);
    for (const auto& [id, v] : it->items()) {
      auto g = GrantFromJSON(v);
      if (!g)
        return Wrapped(g.error(), fmt::format("decode {}: grant {}", path, textfmt::Quote(id)));
      if (g->ID.empty()) g->ID = id;
      st.grants[id] = std::move(*g);
    }
  }
  return st;
}

// Encodes the state (two-space indent, grants by ID, no trailing newline), writes it to
// "<path>.tmp" and renames that over the store.
Status JSONStore::WriteStateFile(const std::string& path, const State& st) {
  nlohmann::ordered_json j;
  j["enabled"] = st.enabled;
  j["grants"] = nlohmann::ordered_json::object();
  for (const auto& [id, g] : st.grants) j["grants"][id] = GrantToJSON(g);
  std::string data = j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  std::string tmp = path + ".tmp";
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640)};
  if (f.fd < 0) return Errf("write store: open {}: {}", tmp, std::strerror(errno));
  if (!WriteAllFd(f.fd, data) || ::fsync(f.fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errf("write store: {}: {}", tmp, std::strerror(e));
  }
  ::close(std::exchange(f.fd, -1));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Errf("write store: rename {}: {}", tmp, std::strerror(e));
  }
  return Ok();
}

template <class F>
Status JSONStore::Change(F&& f) {
  std::lock_guard l(mu_);
  auto lock = FileLock::Take(path_);
  if (!lock) return std::unexpected(lock.error());
  auto st = ReadStateFile(path_);
  if (!st) return std::unexpected(st.error());
  // f: false when there is nothing to write (its own error comes back through `out`).
  Status out = Ok();
  if (!f(*st, out)) return out;
  return WriteStateFile(path_, *st);
}

Status JSONStore::Put(const Grant& g) {
  DODIVE_TRY(g.Validate());
  return Change([&](State& st, Status&) {
    st.grants[g.ID] = g;
    return true;
  });
}

Status JSONStore::Delete(const std::string& id) {
  return Change([&](State& st, Status& out) {
    if (st.grants.erase(id) == 0) {
      out = std::unexpected(NotFoundError(id));
      return false;
    }
    return true;
  });
}

Status JSONStore::SetGloballyEnabled(bool on) {
  return Change([&](State& st, Status&) {
    st.enabled = on;
    return true;
  });
}

Status JSONStore::TouchLastUsed(const std::string& id, clock::TimePoint t) {
  return Change([&](State& st, Status& out) {
    auto it = st.grants.find(id);
    if (it == st.grants.end()) {
      out = std::unexpected(NotFoundError(id));
      return false;
    }
    it->second.LastUsedAt = t;
    return true;
  });
}

Result<Grant> JSONStore::Get(const std::string& id) {
  std::lock_guard l(mu_);
  auto st = ReadStateFile(path_);
  if (!st) return std::unexpected(st.error());
  auto it = st->grants.find(id);
  if (it == st->grants.end()) return std::unexpected(NotFoundError(id));
  return it->second;
}

Result<bool> JSONStore::GloballyEnabled() {
  std::lock_guard l(mu_);
  auto st = ReadStateFile(path_);
  if (!st) return std::unexpected(st.error());
  return st->enabled;
}

Result<std::vector<Grant>> JSONStore::List() {
  std::lock_guard l(mu_);
  auto st = ReadStateFile(path_);
  if (!st) return std::unexpected(st.error());
  std::vector<Grant> out;
  out.reserve(st->grants.size());
  for (auto& [id, g] : st->grants) out.push_back(std::move(g));
  std::stable_sort(out.begin(), out.end(),
                   [](const Grant& a, const Grant& b) { return a.ID < b.ID; });
  return out;
}

Result<std::unique_ptr<JSONStore>> NewJSONStore(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Errf("create store dir: {}", ec.message());
  // The group of the folder reaches new files; failure is harmless.
  (void)fsutil::ChmodDirNoFollow(dir.string(), 02750);
  auto store = std::make_unique<JSONStore>(path);
  struct stat sb;
  if (::stat(path.c_str(), &sb) == 0) {
    // Made beside an existing store when missing; an account that cannot is left to fail
    // when it changes the store.
    Fd f{::open((path + ".lock").c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640)};
    if (f.fd >= 0) ::fchmod(f.fd, 0640);
    return store;
  }
  if (errno != ENOENT) return Errf("stat {}: {}", path, std::strerror(errno));
  auto lock = FileLock::Take(path);
  if (!lock) return std::unexpected(lock.error());
  {
    Fd f{::open((path + ".lock").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (f.fd >= 0) ::fchmod(f.fd, 0640);  // whatever the umask, the export account may lock it
  }
  if (::stat(path.c_str(), &sb) != 0)
    DODIVE_TRY(JSONStore::WriteStateFile(path, JSONStore::State{}));
  return store;
}

}  // namespace dodive::certexport
