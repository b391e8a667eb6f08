// A device-certificate host for tests that serve it through a real HAProxy.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "exec/exec.h"
#include "paths/paths.h"
#include "store/db.h"
#include "store/proxy_hosts.h"
#include "testutil/testutil.h"

namespace dodive::testutil {

// Stores the host `name` (shown as `label`, or as `name` when that is empty) on 127.0.0.1:`port`
// with TLS and device-certificate access, one backend on 127.0.0.1:`backendPort`, and a fresh
// self-signed server certificate for `name` in HAProxy's certificate folder (its certificate also
// stays at `tmp`/<name>.crt, for clients to trust). Its id; a failure is reported to the running
// test.
inline int64_t AddDeviceCertHost(store::DB& db, const TempDir& tmp,
                                 const std::string& name = "portal.test", int port = 8443,
                                 int backendPort = 9101, const std::string& label = "") {
  const std::string bundle = paths::Get().haproxy_certs_dir + "/" + name + ".pem";
  const std::string key = tmp / (name + ".key"), crt = tmp / (name + ".crt");
  auto gen = exec::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", crt, "-days",
                        "30", "-subj", "/CN=" + name, "-addext", "subjectAltName=DNS:" + name});
  EXPECT_TRUE(gen && gen->exit_code == 0) << "openssl req for " << name;
  WriteFile(bundle, ReadFile(crt) + ReadFile(key));
  store::ProxyHost h;
  h.Name = label.empty() ? name : label;
  h.Hostnames = {name};
  h.ListenAddress = "127.0.0.1";
  h.ListenPort = port;
  h.TLSTermination = true;
  h.CertificatePath = bundle;
  h.DeviceCertAccess = true;
  auto created = store::CreateProxyHost(db, h);
  EXPECT_TRUE(created) << created.error().message;
  store::ProxyBackend b;
  b.Name = "app";
  b.Address = "127.0.0.1";
  b.Port = backendPort;
  auto replaced = store::ReplaceBackends(db, h.ID, {b});
  EXPECT_TRUE(replaced) << replaced.error().message;
  return h.ID;
}

}  // namespace dodive::testutil
