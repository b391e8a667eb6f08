// The two background tasks that keep the geo and blocklist data current: "geo-maintenance"
// (registry import at start when the country database is empty, then every geo_refresh_days
// days; country statistics older than 95 days pruned every 6 hours) and
// "blocklist-maintenance" (stale enabled feeds downloaded again every hour, the blocklist ACL
// rewritten and HAProxy reloaded while enforcement is on; hits older than 30 days pruned every
// 6 hours).
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "download/download.h"

namespace dodive::store {
class DB;
}
namespace dodive::geoip {
class DB;
class RefreshStatus;
}  // namespace dodive::geoip
namespace dodive::blocklist {
class DB;
}
namespace dodive::safe {
class StopSignal;
}

namespace dodive::app {

class GeoMaintenance {
 public:
  // status: where each import's outcome is kept for the geo page (the web object's); apply:
  // the geo apply of the web object (file, tracker, switch, sync or reload).
  GeoMaintenance(store::DB& db, geoip::DB& geo, geoip::RefreshStatus& status, std::string dataDir,
                 std::function<Status()> apply)
      : db_(db),
        geo_(geo),
        status_(status),
        dataDir_(std::move(dataDir)),
        apply_(std::move(apply)) {}
  // Returns when the stop signal fires.
  void Run(const safe::StopSignal& stop);
  // One import with its 10-minute limit, then the settings time, the apply and the log line;
  // nothing while an import started from the geo page runs (that one is this round's).
  void Refresh(const download::Context& task);
  // The import interval in days as read at task start (30 when unreadable or below 1).
  int IntervalDays() const;

 private:
  store::DB& db_;
  geoip::DB& geo_;
  geoip::RefreshStatus& status_;
  std::string dataDir_;
  std::function<Status()> apply_;
};

class BlocklistMaintenance {
 public:
  // reload: HAProxy's reload (the ACL file is read at the next reload).
  BlocklistMaintenance(store::DB& db, blocklist::DB& feeds, std::string dataDir,
                       std::function<Status()> reload)
      : db_(db), feeds_(feeds), dataDir_(std::move(dataDir)), reload_(std::move(reload)) {}
  void Run(const safe::StopSignal& stop);
  // One pass over the enabled feeds: stale ones downloaded one after the other; after any
  // success the ACL file rewritten and, with enforcement on, HAProxy reloaded.
  void RefreshPass(const download::Context& task);

 private:
  store::DB& db_;
  blocklist::DB& feeds_;
  std::string dataDir_;
  std::function<Status()> reload_;
};

}  // namespace dodive::app
