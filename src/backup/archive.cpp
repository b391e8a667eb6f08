/*
 * Writes and reads the ZIP backup archive through libzip and turns its failures into Error values.
 * A Writer goes from Create through AddFile and AddData to Close; adding a file only registers a
 * source, whose bytes NoFollowSource hands over while Close runs. A Reader comes from Open or
 * OpenFd, which both end in FromZip, where the entry list is taken once. The Extract methods
 * differ in how they make the destination file, then share CopyTo, which enforces the size limit,
 * and delete that file when a later step fails.
 */
#include "backup/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "fsutil/fsutil.h"
#include "haproxy/validate.h"
#include "pki/bundle.h"

namespace dodive::backup {
namespace {

std::string ZipErr(zip_t* z) {
  return zip_strerror(z);
}

std::string Errno() {
  return std::strerror(errno);
}

// libzip's text for the error code an open returned.
std::string ZipOpenError(int err) {
  // A failed open leaves no archive to ask, so an error object is built from the bare code. The
  // text belongs to that object and is copied before zip_error_fini releases it.
  zip_error_t ze;
  zip_error_init_with_code(&ze, err);
  std::string msg = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return msg;
}

}  // namespace

// ---- Writer ----

Result<std::unique_ptr<Writer>> Writer::Create(const std::string& path) {
  // The file is made (mode 0600) before the ZIP library sees it: the library writes through a
  // temporary file of its own that takes over the existing file's mode, so the archive never
  // exists readable by others.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errf("{}", Errno());
  ::close(fd);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return Err(ZipOpenError(err));
  return std::unique_ptr<Writer>(new Writer(z));
}

// Close sets zip_ to null on both outcomes, so this acts only on a writer dropped before Close;
// the added entries are then discarded unwritten.
Writer::~Writer() {
  if (zip_) zip_discard(zip_);
}

Status Writer::Finish(std::string_view name, int64_t index) {
  auto idx = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(zip_, idx, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(zip_, idx, kEntryDOSTime, kEntryDOSDate, 0) != 0) {
    return Errf("{}: {}", name, ZipErr(zip_));
  }
  return Ok();
}

namespace {

// A file the archive takes, opened only when the archive is written and never through a link at
// its name: each open checks that the name still holds the regular file it held when added.
// Only one such file is open at a time, however many the archive holds.
struct NoFollowSource {
  std::string path;
  // Device and inode recorded by AddFile; when the path later leads to another pair, the open
  // fails with ESTALE.
  dev_t dev = 0;
  ino_t ino = 0;
  uint64_t size = 0;
  uint64_t limit = 0;  // when set, no more than `size` bytes are read
  uint64_t read = 0;
  int fd = -1;
  zip_error_t error{};

  // libzip's callback: `ud` is the heap object AddFile made, and the meaning of `data` and `len`
  // depends on the command. A failing command stores its reason in `error`, which libzip fetches
  // with ZIP_SOURCE_ERROR.
  static zip_int64_t Call(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<NoFollowSource*>(ud);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        // O_NONBLOCK keeps the open from waiting for a writer should a FIFO now stand at the name;
        // the S_ISREG test then refuses it.
        self->fd = ::open(self->path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat st {};
        if (self->fd < 0 || ::fstat(self->fd, &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_dev != self->dev || st.st_ino != self->ino) {
          int e = self->fd < 0 ? errno : ESTALE;
          if (self->fd >= 0) ::close(self->fd);
          self->fd = -1;
          zip_error_set(&self->error, ZIP_ER_OPEN, e);
          return -1;
        }
        self->read = 0;
        return 0;
      }
      case ZIP_SOURCE_READ: {
        for (;;) {
          // Asks for at most one byte beyond the recorded size, so that growth is noticed. With
          // size 100 and 100 bytes read, len becomes 1: a result of 0 is the normal end, a result
          // of 1 makes `read` 101 and fails with EFBIG.
          if (self->limit > 0) len = std::min<zip_uint64_t>(len, self->size - self->read + 1);
          ssize_t n = ::read(self->fd, data, len);
          if (n >= 0 && self->limit > 0 && (self->read += static_cast<uint64_t>(n)) > self->size) {
            zip_error_set(&self->error, ZIP_ER_READ, EFBIG);  // it grew since it was added
            return -1;
          }
          if (n >= 0) return n;
          if (errno == EINTR) continue;
          zip_error_set(&self->error, ZIP_ER_READ, errno);
          return -1;
        }
      }
      case ZIP_SOURCE_CLOSE:
        if (self->fd >= 0) ::close(self->fd);
        self->fd = -1;
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE;
        st->size = self->size;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, len);
      // The object deletes itself here, so once zip_source_function has succeeded, AddFile must
      // release it through zip_source_free and not with delete.
      case ZIP_SOURCE_FREE:
        if (self->fd >= 0) ::close(self->fd);
        zip_error_fini(&self->error);
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                              -1);
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

}  // namespace

Status Writer::AddFile(std::string_view name, const std::string& source, uint64_t max) {
  int fd = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd < 0) {
    // Saved because lstat can change errno. The lstat test also recognises a link when open failed
    // with a code other than ELOOP.
    int e = errno;
    struct stat lst {};
    if (e == ELOOP || (::lstat(source.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)))
      return Err(fmt::format("{}: {} ist ein symbolischer Link — nicht gefolgt", name, source),
                 kErrLink);
    return Err(fmt::format("{}: open {}: {}", name, source, std::strerror(e)), "open");
  }
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return Err(fmt::format("{}: {} ist keine gewöhnliche Datei", name, source), "open");
  if (max > 0 && static_cast<uint64_t>(st.st_size) > max)
    return Err(fmt::format("{}: {} ist größer als {} Bytes", name, source, max), kErrEntryTooLarge);
  // `max` only switches the read limit on; the bound itself is the size seen now. With max 8388608
  // and a 1000-byte file, reading fails at byte 1001.
  auto* ud =
      new NoFollowSource{source, st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size), max};
  zip_error_init(&ud->error);
  zip_source_t* src = zip_source_function(zip_, NoFollowSource::Call, ud);
  if (!src) {
    zip_error_fini(&ud->error);
    delete ud;
    return Errf("{}: {}", name, ZipErr(zip_));
  }
  std::string n(name);
  // On success the archive owns src; on failure it stays with the caller, and zip_source_free then
  // also deletes ud. ZIP_FL_OVERWRITE makes a second entry of the same name replace the first
  // instead of failing.
  int64_t idx = zip_file_add(zip_, n.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return Errf("{}: {}", name, ZipErr(zip_));
  }
  return Finish(name, idx);
}

Status Writer::AddData(std::string_view name, std::string data) {
  // The buffer must outlive the archive until Close: keep it in a heap copy the source frees.
  void* buf = std::malloc(data.size() ? data.size() : 1);
  // Empty data still asks for one byte: malloc(0) may return null, which this test would take for
  // exhausted memory.
  if (!buf) return Errf("{}: out of memory", name);
  std::memcpy(buf, data.data(), data.size());
  // The final 1 hands buf to the source, which releases it with free, hence malloc above. Once src
  // exists, buf must not be freed separately.
  zip_source_t* src = zip_source_buffer(zip_, buf, data.size(), 1);
  if (!src) {
    std::free(buf);
    return Errf("{}: {}", name, ZipErr(zip_));
  }
  std::string n(name);
  int64_t idx = zip_file_add(zip_, n.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return Errf("{}: {}", name, ZipErr(zip_));
  }
  return Finish(name, idx);
}

Status Writer::Close() {
  if (!zip_) return Err("archive already closed");
  // A failed zip_close leaves the archive open, so it is discarded here. The message and codes are
  // read first, since they live in the archive.
  if (zip_close(zip_) != 0) {
    std::string msg = ZipErr(zip_);
    int sys = zip_error_code_system(zip_get_error(zip_));
    bool full = zip_error_code_zip(zip_get_error(zip_)) != ZIP_ER_OK &&
                zip_error_system_type(zip_get_error(zip_)) == ZIP_ET_SYS &&
                (sys == ENOSPC || sys == EDQUOT);
    zip_discard(zip_);
    zip_ = nullptr;
    if (full) return Err(msg, kErrDiskFull);
    return Err(msg);
  }
  zip_ = nullptr;
  return Ok();
}

std::vector<std::string> ListPEMFiles(const std::string& dir, std::vector<std::string>* links) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Only names a restore takes back (the certificate folder's one name rule).
    if (!pki::Manager::NameOfFile(n)) continue;
    // The entry itself: a link is never followed (it could name any file of the host).
    struct stat st {};
    // An entry deleted since readdir saw it is skipped. One that is neither file nor link, such as
    // a folder named "x.pem", lands in neither list.
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode))
      out.push_back(n);
    else if (S_ISLNK(st.st_mode) && links)
      links->push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  if (links) std::sort(links->begin(), links->end());
  return out;
}

// ---- Reader ----

Result<std::string> CertEntryFile(std::string_view entry) {
  // Both separators count: "certs/../a.pem" and "certs\a.pem" both give "a.pem". A name ending in
  // a separator leaves an empty base for the name rule to judge.
  size_t cut = entry.find_last_of("/\\");
  std::string base(cut == std::string_view::npos ? entry : entry.substr(cut + 1));
  if (auto name = pki::Manager::NameOfFile(base); !name) return std::unexpected(name.error());
  return base;
}

Result<std::unique_ptr<Reader>> Reader::Open(const std::string& path) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!z) return Err(ZipOpenError(err));
  return FromZip(z);
}

Result<std::unique_ptr<Reader>> Reader::OpenFd(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    std::string msg = Errno();
    ::close(fd);
    return Err(msg);
  }
  int err = 0;
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &err);  // closes fd once the archive is discarded
  if (!z) {
    ::close(fd);
    return Err(ZipOpenError(err));
  }
  return FromZip(z);
}

// The reader owns z from the first line, so an exception while the list is built still discards
// the archive. An entry whose stat fails is left out, which is why EntryInfo keeps libzip's index
// and not its position in the list.
Result<std::unique_ptr<Reader>> Reader::FromZip(zip_t* z) {
  std::unique_ptr<Reader> r(new Reader(z));
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    EntryInfo e;
    e.index = static_cast<uint64_t>(i);
    e.name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    // An unstated size becomes 0 and passes CopyTo's first check; the count kept while reading
    // still holds the limit.
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    r->entries_.push_back(std::move(e));
  }
  return r;
}

Reader::~Reader() {
  if (zip_) zip_discard(zip_);
}

// Streams one entry into fd and leaves fd open; after a failure part of it may have been written,
// so callers delete the file. The limit is tested against the stated size and again against the
// bytes unpacked: an entry stating 4 bytes but yielding 12 under max 10 is refused before that
// chunk is written.
Status Reader::CopyTo(const EntryInfo& e, int fd, uint64_t max) {
  auto too_large = [&] {
    return Err(fmt::format("entry {} is larger than {} bytes", e.name, max), kErrEntryTooLarge);
  };
  if (e.size > max) return too_large();
  zip_file_t* f = zip_fopen_index(zip_, e.index, 0);
  if (!f) return Errf("open entry {}: {}", e.name, ZipErr(zip_));
  char buf[64 * 1024];
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      std::string msg = zip_error_strerror(zip_file_get_error(f));
      zip_fclose(f);
      return Errf("read entry {}: {}", e.name, msg);
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Never put a shortened file in place: an entry longer than the limit is refused.
    if (total > max) {
      zip_fclose(f);
      return too_large();
    }
    size_t off = 0;
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(fd, buf + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        std::string msg = Errno();
        zip_fclose(f);
        if (err == ENOSPC || err == EDQUOT) return Err(kDiskFullText, kErrDiskFull);
        return Errf("write: {}", msg);
      }
      off += static_cast<size_t>(w);
    }
  }
  zip_fclose(f);
  return Ok();
}

Result<std::string> Reader::ExtractTo(const EntryInfo& e, const std::string& dir, uint64_t max) {
  std::string base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    if (ec) base = "/tmp";
  }
  std::string tmpl = base + "/zerv-restore-XXXXXX.tmp";
  // The 4 is the length of ".tmp", which mkstemps keeps while it fills in the six X. It changes
  // tmpl itself, so tmpl is the real path afterwards.
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return Errf("create temp file in {}: {}", base, Errno());
  auto st = CopyTo(e, fd, max);
  // Some write errors surface only at close, so its result counts; an earlier error from CopyTo is
  // kept.
  if (::close(fd) != 0 && st) st = Errf("close {}: {}", tmpl, Errno());
  if (!st) {
    ::unlink(tmpl.c_str());
    return std::unexpected(st.error());
  }
  return tmpl;
}

Status Reader::ExtractToPath(const EntryInfo& e, const std::string& path, mode_t mode,
                             uint64_t max) {
  // A new file only: whatever stands at the name (a link planted there, a file of someone
  // else's) is never written through.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  // O_EXCL makes the open fail when the name is taken, so the unlink below is reached only after
  // this call made the file.
  if (fd < 0) return Errf("open {}: {}", path, Errno());
  auto st = CopyTo(e, fd, max);
  if (::close(fd) != 0 && st) st = Errf("close {}: {}", path, Errno());
  if (!st) ::unlink(path.c_str());
  return st;
}

Result<std::string> Reader::ExtractBeside(const EntryInfo& e, const std::string& dest, mode_t mode,
                                          uint64_t max, bool for_haproxy) {
  std::string tmp = dest + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // a fresh name, made with O_EXCL
  if (fd < 0) return Errf("create {}.tmp-*: {}", dest, Errno());
  Status st = Ok();
  // Access is set while the file is still empty, so the contents are written only once the rights
  // are in place. When fchmod fails the copy is skipped, but close and unlink still run.
  if (for_haproxy)
    fsutil::HandToHAProxy(fd, mode);
  else if (::fchmod(fd, mode) != 0)
    st = Errf("chmod {}: {}", tmp, Errno());
  if (st) st = CopyTo(e, fd, max);
  if (::close(fd) != 0 && st) st = Errf("close {}: {}", tmp, Errno());
  if (!st) {
    ::unlink(tmp.c_str());
    return std::unexpected(st.error());
  }
  return tmp;
}

}  // namespace dodive::backup
