/*
 * Keeps five independent booleans in memory, and the free functions simply forward to them.
 * Concurrent reads share a lock, while a write holds it alone. No lock spans two switches, so a
 * reader that asks for two in a row can see one before and the other after a change.
 */
#include "haproxy/switches.h"

#include <mutex>
#include <shared_mutex>

namespace dodive::haproxy {

namespace {

// One switch behind its own reader-writer lock.
class Switch {
 public:
  explicit Switch(bool initial) : on_(initial) {}
  void Set(bool on) {
    std::unique_lock l(mu_);
    on_ = on;
  }
  bool Get() const {
    std::shared_lock l(mu_);
    return on_;
  }

 private:
  // Mutable because Get is const and still has to lock.
  mutable std::shared_mutex mu_;
  bool on_;
};

Switch g_ban{true};
Switch g_geo{false};
Switch g_blocklist{false};
Switch g_crowdsec{false};
Switch g_ca_names{true};

}  // namespace

void SetBanEnforce(bool on) {
  g_ban.Set(on);
}
bool BanEnforceEnabled() {
  return g_ban.Get();
}
void SetGeoBlockEnforce(bool on) {
  g_geo.Set(on);
}
bool GeoBlockEnforced() {
  return g_geo.Get();
}
void SetBlocklistEnforce(bool on) {
  g_blocklist.Set(on);
}
bool BlocklistEnforced() {
  return g_blocklist.Get();
}
void SetCrowdSecEnforce(bool on) {
  g_crowdsec.Set(on);
}
bool CrowdSecEnforceEnabled() {
  return g_crowdsec.Get();
}
void SetDeviceCertCANames(bool on) {
  g_ca_names.Set(on);
}
bool DeviceCertCANames() {
  return g_ca_names.Get();
}

}  // namespace dodive::haproxy
