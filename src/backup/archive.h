// The backup archive: one ZIP file that the command line and the web interface both write and
// read. Entries, in the order they are written: "zerv.db" (a consistent database snapshot),
// "secret.key", "haproxy.cfg", "crt-list.txt" (command line only), "device-ca/ca.key",
// "device-ca/ca.pem", then "certs/<name>.pem" per certificate file in ascending name order, then
// (command line only) "certexport/grants.json", the certificate-export grants.
// Every entry is Deflate-compressed, without comment or extra data, and carries the fixed time
// kEntryDOSDate/kEntryDOSTime instead of its file's; there are no directory entries. Readers look
// entries up by exact name and ignore unknown ones.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct zip zip_t;

namespace dodive::backup {

inline constexpr std::string_view kEntryDB = "zerv.db";
inline constexpr std::string_view kEntryKey = "secret.key";
inline constexpr std::string_view kEntryHAProxy = "haproxy.cfg";
inline constexpr std::string_view kEntryCrtList = "crt-list.txt";
inline constexpr std::string_view kEntryCAKey = "device-ca/ca.key";
inline constexpr std::string_view kEntryCAPem = "device-ca/ca.pem";
inline constexpr std::string_view kCertsPrefix = "certs/";
inline constexpr std::string_view kEntryGrants = "certexport/grants.json";

// The time every entry states in its local and central header: 1980-01-01 00:00, the earliest
// a ZIP entry can hold (DOS date: year since 1980 << 9 | month << 5 | day), so that no file's
// own time goes into the archive. A DOS date of 0 is not a date: the ZIP library turns it into
// 1980-11-30.
inline constexpr uint16_t kEntryDOSDate = (0 << 9) | (1 << 5) | 1;
inline constexpr uint16_t kEntryDOSTime = 0;

inline constexpr uint64_t kMaxDBBytes = 1073741824;  // 1 GiB
inline constexpr uint64_t kMaxFileBytes = 8388608;   // 8 MiB

// Writes a new archive at `path` (created or truncated, mode 0600 for a new file; a link at the
// name is refused). The file is complete only after Close; the caller writes to a temporary name
// and renames it.
class Writer {
 public:
  static Result<std::unique_ptr<Writer>> Create(const std::string& path);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Adds the regular file `source` under `name`; it is read when the archive is written, never
  // through a link. When the source cannot be opened the error has kind "open" (callers leave
  // optional entries out on that kind); when a link stands at its name, kind kErrLink.
  // With `max`, a file larger than that is not taken (kind kErrEntryTooLarge), nor is more read
  // of it than it held when added.
  Status AddFile(std::string_view name, const std::string& source, uint64_t max = 0);
  Status AddData(std::string_view name, std::string data);
  // Copies every entry, writes the central directory and closes the file (the entries'
  // sources are read here). A write that meets a full disk fails with kind kErrDiskFull and
  // the library's text; on any failure no archive is left at the path's temporary names.
  Status Close();

 private:
  explicit Writer(zip_t* z) : zip_(z) {}
  Status Finish(std::string_view name, int64_t index);
  zip_t* zip_;
};

// The kind of the error of a file not taken because a symbolic link stands at its name.
inline constexpr const char* kErrLink = "link";

// The bundle files of a directory whose names a restore takes back (pki::Manager::NameOfFile),
// by ascending name; empty when it cannot be listed. Only regular files: an entry that is a
// symbolic link is never followed; its name goes to `links` when given.
std::vector<std::string> ListPEMFiles(const std::string& dir,
                                      std::vector<std::string>* links = nullptr);

// The kind of the error of an entry longer than the limit a copy allows (also when its stated
// size was smaller). A write that meets a full disk fails with kErrDiskFull.
inline constexpr const char* kErrEntryTooLarge = "entry_too_large";

struct EntryInfo {
  uint64_t index = 0;
  std::string name;
  uint64_t size = 0;  // stated uncompressed size
};

// The file name a "certs/..." entry is restored under, the same for the web restore and the
// offline one: its base name (after the last "/" or "\\"), when that ends in ".pem", does not
// begin with "." and is a usable certificate file name; refused otherwise with the reason (the
// certificate folder's name rule, German), so that a restore names each certificate file it
// leaves out. Every other entry is taken only under its exact name, so no entry name can lead a
// restore out of its folders.
Result<std::string> CertEntryFile(std::string_view entry);

class Reader {
 public:
  static Result<std::unique_ptr<Reader>> Open(const std::string& path);
  // The archive behind an open descriptor (read from its start); the reader takes the
  // descriptor over and closes it, also on failure.
  static Result<std::unique_ptr<Reader>> OpenFd(int fd);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Every entry in archive order (directory entries included, their names end in "/").
  const std::vector<EntryInfo>& Entries() const { return entries_; }

  // Copies an entry into a new temporary file "zerv-restore-*.tmp" in `dir` (the system's
  // temporary directory when empty) and returns its path. An entry longer than `max` is
  // refused; on any failure the temporary file is deleted.
  Result<std::string> ExtractTo(const EntryInfo& e, const std::string& dir,
                                uint64_t max = kMaxDBBytes);
  // Copies an entry to a new file at exactly `path` (made with `mode`; nothing may be there,
  // not even a link), reading at most `max` bytes; an entry longer than that is refused and the
  // file deleted.
  Status ExtractToPath(const EntryInfo& e, const std::string& path, mode_t mode,
                       uint64_t max = kMaxFileBytes);
  // Copies an entry to a new file of a fresh name "<dest>.tmp-XXXXXX" beside `dest` (mode
  // `mode`) and returns that name; on any failure nothing is left behind. A file HAProxy reads
  // (`for_haproxy`) belongs to the group haproxy, as every such file (fsutil::HandToHAProxy).
  Result<std::string> ExtractBeside(const EntryInfo& e, const std::string& dest, mode_t mode,
                                    uint64_t max = kMaxFileBytes, bool for_haproxy = false);

 private:
  explicit Reader(zip_t* z) : zip_(z) {}
  static Result<std::unique_ptr<Reader>> FromZip(zip_t* z);
  Status CopyTo(const EntryInfo& e, int fd, uint64_t max);
  zip_t* zip_;
  std::vector<EntryInfo> entries_;
};

}  // namespace dodive::backup
