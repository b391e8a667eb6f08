#include "certexport/authkeys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "certexport/exporter.h"
#include "log/log.h"
#include "textfmt/textfmt.h"

namespace dodive::certexport {

namespace {

// A word for the shell that sshd runs the forced command with.
std::string ShellWord(std::string_view s) {
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string RenderAuthorizedKeys(const std::string& program, std::vector<Grant> grants,
                                 const std::string& cert_dir) {
  // The command reads the appliance's certificate folder by default; only another one (the
  // service started with --cert-dir) is named, or exports would read the wrong folder.
  std::string dir_flag =
      cert_dir.empty() || cert_dir == kDefaultCertDir ? "" : " --cert-dir=" + ShellWord(cert_dir);
  std::sort(grants.begin(), grants.end(),
            [](const Grant& a, const Grant& b) { return a.ID < b.ID; });
  std::string out = kAuthorizedKeysHeader;
  for (const auto& g : grants) {
    // The ID goes into a command line that sshd hands to the account's shell: anything beyond
    // the safe characters never reaches the file, whatever the store holds.
    if (!g.Enabled || !SafeGrantID(g.ID)) continue;
    auto key = g.NormalizedPublicKey();
    if (!key) continue;
    std::string opts = key->first.empty() ? "restrict" : "restrict," + key->first;
    out += fmt::format("{},command={} {}\n", opts,
                       textfmt::Quote(program + " cert-export --grant-id=" + g.ID + dir_flag),
                       key->second);
  }
  return out;
}

Status Syncer::Sync() {
  std::lock_guard l(mu_);
  auto grants = store_->List();
  if (!grants) return std::unexpected(grants.error());
  std::string text = RenderAuthorizedKeys(binary_path_, std::move(*grants), cert_dir_);

  std::string dir = auth_keys_path_.substr(0, auth_keys_path_.rfind('/') + 1);
  if (dir.empty()) dir = "./";
  std::string tmpl = dir + ".authkeys-XXXXXX";
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == EACCES || e == EPERM || e == EROFS || e == ENOTDIR) {
      // The cause (the folder missing, not a folder, not writable) goes with the text: it is
      // what the administrator has to set up.
      std::string cause = fmt::format("Ordner {}: {}", dir, textfmt::ErrnoText(e));
      log::Warn("cert-export: authorized_keys nicht geschrieben: {}", cause);
      return Err(fmt::format("{} ({})", kSyncUnavailableText, cause), kSyncUnavailable);
    }
    return Errf("create {}: {}", tmpl, std::strerror(e));
  }
  auto fail = [&](const char* what) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    return Errf("{} {}: {}", what, tmpl, std::strerror(e));
  };
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write");
    rest.remove_prefix(size_t(n));
  }
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(std::exchange(fd, -1)) != 0) return fail("close");
  if (::rename(tmpl.c_str(), auth_keys_path_.c_str()) != 0) return fail("rename");
  return Ok();
}

Status Service::SaveGrant(const Grant& g) {
  DODIVE_TRY(store_->Put(g));
  return syncer_->Sync();
}

Status Service::DeleteGrant(const std::string& id) {
  DODIVE_TRY(store_->Delete(id));
  return syncer_->Sync();
}

Status Service::SetEnabled(bool on) {
  DODIVE_TRY(store_->SetGloballyEnabled(on));
  return syncer_->Sync();
}

std::shared_ptr<Service> OpenService(const std::string& store_path, const std::string& binary_path,
                                     const std::string& auth_keys_path,
                                     const std::string& audit_path, const std::string& cert_dir) {
  auto opened = NewJSONStore(store_path);
  if (!opened) {
    log::Printf("cert-export: store unavailable ({}) — feature disabled", opened.error().message);
    return nullptr;
  }
  std::shared_ptr<Store> store = std::move(*opened);
  auto syncer = std::make_shared<Syncer>(store, binary_path, auth_keys_path, cert_dir);
  return std::make_shared<Service>(store, syncer, audit_path);
}

std::shared_ptr<Service> OpenService(const paths::Paths& p) {
  return OpenService(p.certexport_grants, p.forced_command, p.certexport_authorized_keys,
                     p.certexport_log, p.haproxy_certs_dir);
}

}  // namespace dodive::certexport
