// Proxy hosts the HAProxy tests and benches serve or store when any host will do.
#pragma once

#include <string>

#include "store/proxy_hosts.h"

namespace dodive::testutil {

// Host 1, `name`, for shop.test on 127.0.0.1:`port`, with one backend on 127.0.0.1:9 where
// nothing listens: HAProxy answers a request it serves with 503 itself.
inline store::ProxyHost ShopHost(const std::string& name, int port) {
  store::ProxyHost h;
  h.ID = 1;
  h.Name = name;
  h.Hostnames = {"shop.test"};
  h.ListenAddress = "127.0.0.1";
  h.ListenPort = port;
  store::ProxyBackend b;
  b.Name = "app";
  b.Address = "127.0.0.1";
  b.Port = 9;
  h.Backends = {b};
  return h;
}

// Stores an active host "Blocker" for blocker.test on 127.0.0.1:`port` with one backend on
// 127.0.0.1:9: while another program holds `port`, every apply that would start it is refused.
inline Status StoreBlockerHost(store::DB& db, int port, store::ProxyHost& blocker) {
  blocker = store::ProxyHost{};
  blocker.Name = "Blocker";
  blocker.Hostnames = {"blocker.test"};
  blocker.IsActive = true;
  blocker.Mode = "http";
  blocker.ListenAddress = "127.0.0.1";
  blocker.ListenPort = port;
  DODIVE_TRY(store::CreateProxyHost(db, blocker));
  store::ProxyBackend b;
  b.Name = "s1";
  b.Address = "127.0.0.1";
  b.Port = 9;
  return store::ReplaceBackends(db, blocker.ID, {b});
}

}  // namespace dodive::testutil
