/*
 * Builds on disk what the configuration tests need by driving the openssl command line, and lets
 * HAProxy itself judge the result. Key material shared by tests is made once per process in a
 * private temporary folder, then copied into the root of each HAProxySide. A DeviceCA keeps its
 * state in the files of an openssl ca folder: Issue and Revoke change index.txt there, and
 * WriteCRL turns the revoked entries into a list, so a revocation shows only after WriteCRL has
 * run. Setup commands that fail throw, while HAProxyCheck hands failures back as text.
 */
#include "fixture.h"

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "exec/exec.h"
#include "haproxy/gate.h"
#include "haproxy/render.h"

namespace dodive::haproxy::testing {

namespace fs = std::filesystem;

// When exec::Run yields no result, the exit code is -1 and the error message stands in for the
// output, so callers can judge by the number alone.
std::pair<int, std::string> Run(const std::vector<std::string>& argv) {
  auto r = exec::Run(argv, exec::Options{.timeout = std::chrono::seconds(60)});
  if (!r) return {-1, r.error().message};
  return {r->exit_code, r->Combined()};
}

namespace {

// A folder of this process for what its tests share (the device CA, one server key pair):
// made by mkdtemp, so a folder left behind by an earlier run, or one of another process with
// the same id in another PID namespace over the same /tmp, is never taken over; removed at exit.
std::string* g_process_dir = nullptr;  // never freed: the exit handler still needs it

// If mkdtemp fails, the exception leaves the once_flag unset and the next call tries again. The
// exit handler is registered only after the folder exists.
const std::string& ProcessDir() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::string tmpl = (fs::temp_directory_path() / "dodive-fixture-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so tmpl holds the real folder name
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl + " failed");
    g_process_dir = new std::string(tmpl);
    // atexit takes a plain function pointer, so the lambda cannot capture the path and reads it
    // from the global.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*g_process_dir, ec);
    });
  });
  return *g_process_dir;
}

// Turns a nonzero exit code into an exception that carries the command and its output. The joined
// command is for reading only: arguments are not quoted.
void MustRun(const std::vector<std::string>& argv) {
  auto [rc, out] = Run(argv);
  if (rc != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed: " + cmd + "\n" + out);
  }
}

}  // namespace

// HAProxy loads certificate and key from one PEM file, so both are written to temporary files
// beside the target and then joined. -nodes leaves the key without a passphrase, which nobody
// could type in a test.
void MakeServerBundle(const std::string& path, const std::string& cn) {
  std::string key = path + ".key.tmp", crt = path + ".crt.tmp";
  MustRun({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", key, "-out", crt, "-days", "30", "-subj", "/CN=" + cn, "-addext",
           "subjectAltName=DNS:" + cn});
  testutil::WriteFile(path, testutil::ReadFile(crt) + testutil::ReadFile(key));
  fs::remove(key);
  fs::remove(crt);
}

// The database files and ca.cnf must exist before WriteCRL at the end, because openssl ca reads
// them all. The serial file named in ca.cnf is written by Issue, just before each signing.
DeviceCA MakeDeviceCA(const std::string& dir) {
  fs::create_directories(dir + "/newcerts");
  DeviceCA ca;
  ca.dir = dir;
  ca.ca_pem = dir + "/ca.pem";
  ca.ca_key = dir + "/ca.key";
  // An empty index means that no certificate has been issued yet.
  testutil::WriteFile(dir + "/index.txt", "");
  testutil::WriteFile(dir + "/crlnumber", "01\n");
  // openssl expands $dir itself; only the first dir line gets the real path. The policy demands
  // nothing but a common name, which is all that Issue puts in a subject.
  testutil::WriteFile(dir + "/ca.cnf",
                      "[ca]\ndefault_ca = dev\n[dev]\ndir = " + dir +
                          "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/newcerts\n"
                          "certificate = $dir/ca.pem\nprivate_key = $dir/ca.key\n"
                          "crlnumber = $dir/crlnumber\ndefault_md = sha256\n"
                          "default_crl_days = 30\npolicy = any\nserial = $dir/serial\n"
                          "[any]\ncommonName = supplied\n");
  MustRun({"openssl",
           "req",
           "-x509",
           "-newkey",
           "ec",
           "-pkeyopt",
           "ec_paramgen_curve:P-256",
           "-nodes",
           "-keyout",
           ca.ca_key,
           "-out",
           ca.ca_pem,
           "-days",
           "30",
           "-subj",
           "/CN=Test Device CA",
           "-addext",
           "basicConstraints=critical,CA:TRUE",
           "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  // Needs the key and certificate made just above. Nothing is revoked yet, so this first CRL is
  // empty.
  ca.WriteCRL(dir + "/ca.crl");
  return ca;
}

// The serial names the files as well as the certificate: "1001" gives 1001.key, 1001.csr and
// 1001.crt. Use a different cn for each certificate, since openssl ca by default refuses a second
// valid entry with the same subject.
std::pair<std::string, std::string> DeviceCA::Issue(const std::string& serial_hex,
                                                    const std::string& cn) {
  std::string key = dir + "/" + serial_hex + ".key", csr = dir + "/" + serial_hex + ".csr",
              crt = dir + "/" + serial_hex + ".crt", ext = dir + "/client.ext";
  testutil::WriteFile(ext, "extendedKeyUsage=clientAuth\nbasicConstraints=CA:FALSE\n");
  MustRun({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
           "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + cn});
  // openssl ca takes the next serial from this file, so writing it first fixes the number that the
  // allowlist files later name.
  testutil::WriteFile(dir + "/serial", serial_hex + "\n");
  MustRun({"openssl", "ca", "-batch", "-config", dir + "/ca.cnf", "-in", csr, "-out", crt, "-days",
           "10", "-extfile", ext, "-notext"});
  return {crt, key};
}

// Only marks the entry in index.txt. A CRL file written earlier stays as it was until WriteCRL
// runs.
void DeviceCA::Revoke(const std::string& cert_path) {
  MustRun({"openssl", "ca", "-batch", "-config", dir + "/ca.cnf", "-revoke", cert_path});
}

void DeviceCA::WriteCRL(const std::string& crl_path) {
  MustRun({"openssl", "ca", "-batch", "-config", dir + "/ca.cnf", "-gencrl", "-out", crl_path});
}

HAProxySide::HAProxySide() {
  root_ = tmp_.str();
  paths::Paths p = paths::Paths::UnderRoot(root_);
  layout_ = Layout::FromPaths(p);
  fs::create_directories(layout_.certs_dir);
  fs::create_directories(layout_.devicecerts_dir);
  fs::create_directories(layout_.socket_dir);
  // HAProxy refuses a configuration that names a pattern file it cannot open, so the lists exist
  // from the start, even if empty.
  for (const auto* f : {&layout_.acl_banned, &layout_.acl_geoblock, &layout_.acl_blocklist,
                        &layout_.acl_crowdsec, &layout_.acl_whitelist}) {
    testutil::WriteFile(*f, "");
  }
  testutil::WriteFile(layout_.crt_list, "");
  testutil::WriteFile(layout_.crt_list_devicecerts, "");
}

// Only the file name follows `name`; the certificate inside stays issued for proto.test. A test
// whose client verifies the server name needs MakeServerBundle instead.
void HAProxySide::AddCert(const std::string& name) {
  // One key pair per process, copied under every name: the check does not care which.
  static std::once_flag once;
  static std::string proto;
  std::call_once(once, [] {
    proto = ProcessDir() + "/proto.pem";
    MakeServerBundle(proto, "proto.test");
  });
  fs::copy_file(proto, layout_.certs_dir + "/" + name + ".pem",
                fs::copy_options::overwrite_existing);
}

// Copies the CA certificate but not its key. Without with_crl no CRL file is written, which is how
// a test gets a gate whose HasCRL is false.
void HAProxySide::AddDeviceCA(bool with_crl, const std::vector<int64_t>& host_ids) {
  static std::once_flag once;
  static DeviceCA ca;
  std::call_once(once, [] { ca = MakeDeviceCA(ProcessDir() + "/ca"); });
  fs::copy_file(ca.ca_pem, layout_.device_ca_pem, fs::copy_options::overwrite_existing);
  if (with_crl) {
    fs::copy_file(ca.dir + "/ca.crl", layout_.device_ca_crl, fs::copy_options::overwrite_existing);
  }
  // Each id gets its own allowlist with the single serial 1001.
  for (int64_t id : host_ids) testutil::WriteFile(layout_.DeviceCertACLPath(id), "1001\n");
}

// Takes the gate set that ResolveCertGates returned, and must run before HAProxyCheck when the
// configuration names these lists, as they are empty until then.
void HAProxySide::WriteCrtLists(const std::vector<store::ProxyHost>& hosts,
                                const CertGateSet& gates) {
  auto lists = BuildCrtLists(layout_.certs_dir, hosts, gates);
  testutil::WriteFile(layout_.crt_list, JoinLines(lists.Main));
  testutil::WriteFile(layout_.crt_list_devicecerts, JoinLines(lists.Device));
}

std::string HAProxyCheck(const std::string& cfg_path) {
  std::pair<int, std::string> r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = Run({"haproxy", "-c", "-V", "-f", cfg_path});
    // A check that did not come to its own end (not started, timed out, killed by a signal, as
    // a loaded machine does at times) says nothing about the configuration: run it again. A
    // refusal is HAProxy's own exit 1 and is reported at once.
    bool finished = r.first >= 0 && r.first < 128;
    if (finished) break;
  }
  // After three unfinished attempts the last result is reported like a refusal, for example as
  // "exit -1:" and the error text.
  auto& [rc, out] = r;
  // Success needs both the zero exit code and the sentence that -V makes HAProxy print.
  if (rc == 0 && out.find("Configuration file is valid") != std::string::npos) return "";
  return "exit " + std::to_string(rc) + ":\n" + out;
}

std::string DebianBaseConfig() {
  return testutil::ReadFile("/etc/haproxy/haproxy.cfg");
}

store::ProxyBackend Backend(const std::string& name, const std::string& addr, int64_t port) {
  store::ProxyBackend b;
  b.Name = name;
  b.Address = addr;
  b.Port = port;
  return b;
}

}  // namespace dodive::haproxy::testing
