#include "haproxy/certs.h"

#include <filesystem>

#include <fmt/format.h>

#include "haproxy/layout.h"
#include "haproxy/validate.h"
#include "pki/bundle.h"
#include "textfmt/textfmt.h"

namespace dodive::haproxy {

namespace {

std::string LastElement(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::string(p);
  if (p.size() == 1) return "/";
  return std::string(p.substr(slash + 1));
}

}  // namespace

std::optional<std::string> FindBundleFile(const std::string& cert_dir, std::string_view name) {
  const pki::Manager folder(cert_dir);
  std::string lower = textfmt::AsciiLower(name) + ".pem";
  // The lower-cased name first: that is how bundles are stored now.
  for (const std::string& n : {textfmt::AsciiLower(name), std::string(name)}) {
    auto path = folder.BundlePath(n);
    if (!path) return std::nullopt;
    if (FileExists(*path)) return *path;
  }
  // A bundle stored under its name as typed, before names were lower-cased.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(cert_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string base = it->path().filename().string();
    if (textfmt::AsciiLower(base) == lower && ValidateCertFileName(base) &&
        FileExists(it->path().string()))
      return it->path().string();
  }
  return std::nullopt;
}

std::pair<std::string, bool> NormalizeCertPath(const std::string& cert_dir,
                                               const std::string& stored) {
  std::string base = LastElement(stored);
  if (!base.ends_with(".pem")) base += ".pem";
  // A name that could change a certificate-list line or leave the folder never counts as found.
  auto path = pki::Manager(cert_dir).RecordFile(base);
  if (!path) return {cert_dir + "/" + base, false};
  return {*path, FileExists(*path)};
}

CertLookup ResolveHostCertWithWarnings(const std::string& cert_dir, const store::ProxyHost& h) {
  using textfmt::Quote;
  CertLookup r;
  if (!h.CertificatePath.empty()) {
    auto [path, ok] = NormalizeCertPath(cert_dir, h.CertificatePath);
    if (ok) {
      r.path = path;
      r.found = true;
      return r;
    }
    r.warnings.push_back(fmt::format("host {}: cert {} not found, falling back to hostname lookup",
                                     Quote(h.Name), Quote(h.CertificatePath)));
  }
  for (const auto& name : h.Hostnames) {
    if (!ValidateHostname(name)) {
      r.warnings.push_back(
          fmt::format("host {}: skipping invalid hostname {}", Quote(h.Name), Quote(name)));
      continue;
    }
    if (auto path = FindBundleFile(cert_dir, name)) {
      r.path = std::move(*path);
      r.found = true;
      return r;
    }
  }
  if (!h.Hostnames.empty()) {
    std::string names;
    for (size_t i = 0; i < h.Hostnames.size(); ++i) {
      if (i) names += ", ";
      names += h.Hostnames[i];
    }
    r.warnings.push_back(fmt::format("host {}: no certificate found in {} for hostnames: {}",
                                     Quote(h.Name), cert_dir, names));
  } else {
    r.warnings.push_back(
        fmt::format("host {}: TLS termination enabled but no hostnames configured", Quote(h.Name)));
  }
  return r;
}

}  // namespace dodive::haproxy
