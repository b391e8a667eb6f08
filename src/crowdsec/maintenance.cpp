#include "crowdsec/maintenance.h"

#include "crowdsec/client.h"
#include "haproxy/acl.h"
#include "haproxy/manager.h"
#include "log/log.h"
#include "paths/paths.h"
#include "safe/safe.h"
#include "store/settings.h"
#include "textfmt/textfmt.h"

namespace dodive::crowdsec {

using namespace std::chrono_literals;

std::chrono::seconds Backoff(int n, bool auth) {
  const std::chrono::seconds cap = auth ? 15min : 5min;
  std::chrono::seconds d = 30s;
  for (int i = 1; i < n && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

Maintenance::Maintenance(store::DB& db, Client& client, haproxy::Manager& mgr)
    : db_(db), client_(client), mgr_(mgr) {}

void Maintenance::Run(const safe::StopSignal& stop) {
  while (!stop.WaitFor(10s)) Tick(clock::Now());
}

void Maintenance::Tick(clock::TimePoint now) {
  if (retry_ && now < *retry_) return;
  auto settings = store::GetCrowdSecSettings(db_);
  if (!settings) return;
  client_.SetConfig(settings->LAPIURL, settings->APIKey);
  if (!client_.Configured()) return;
  auto polled = client_.Poll();
  client_.NoteResult(polled ? nullptr : &polled.error().err);
  retry_.reset();
  if (!polled) {
    ++failures_;
    auto delay = Backoff(failures_, polled.error().IsAuth());
    retry_ = now + delay;
    const std::string& text = polled.error().err.message;
    if (text != lastLogged_) {
      log::Warn("crowdsec: poll: {} (backing off, retry in {})", text,
                textfmt::FormatDuration(delay));
      lastLogged_ = text;
    }
    return;
  }
  failures_ = 0;
  lastLogged_.clear();
  std::vector<std::string> list = client_.CIDRs();
  // The pages poll the same stream, so a change may have reached the client through them:
  // a known applied set that differs from the client's set is reconciled as well.
  bool differs = applied_ && std::set<std::string>(list.begin(), list.end()) != *applied_;
  if (!*polled && !differs) return;
  if (auto st = haproxy::WriteCrowdSecCIDRs(list); !st) {
    log::Warn("crowdsec: write ACL: {}", st.error().message);
    return;
  }
  if (!settings->Enabled) {
    applied_.reset();
    return;
  }
  if (!applied_) {
    if (auto st = mgr_.Reload(); !st) {
      log::Warn("crowdsec: initial reconcile reload: {}", st.error().message);
      return;
    }
    applied_ = std::set<std::string>(list.begin(), list.end());
    return;
  }
  applied_ = applyDelta(*applied_, list);
}

std::set<std::string> Maintenance::applyDelta(const std::set<std::string>& applied,
                                              const std::vector<std::string>& list) {
  const std::string& file = paths::Get().acl_crowdsec;
  std::set<std::string> want(list.begin(), list.end());
  std::set<std::string> out;
  for (const auto& v : applied) {
    if (want.contains(v)) {
      out.insert(v);
      continue;
    }
    auto st = mgr_.DelACLEntry(file, v);
    // A value HAProxy no longer holds is gone as well.
    if (!st && st.error().message.find("Key not found") == std::string::npos) {
      log::Warn("crowdsec: del acl {}: {}", v, st.error().message);
      out.insert(v);
    }
  }
  for (const auto& v : want) {
    if (applied.contains(v)) continue;
    if (auto st = mgr_.AddACLEntry(file, v); !st) {
      log::Warn("crowdsec: add acl {}: {}", v, st.error().message);
      continue;
    }
    out.insert(v);
  }
  return out;
}

}  // namespace dodive::crowdsec
