// Handler tests of the system pages: a store and host paths under a temporary root, the
// privileged network tool and timedatectl replaced by recording stand-ins.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "api/middleware.h"
#include "api/proxies/fixture.h"
#include "api/server.h"
#include "auth/auth.h"
#include "exec/exec.h"
#include "store/users.h"

namespace dodive::api::testing {

class SystemTest : public ApplyTest {
 protected:
  void SetUp() override {
    ApplyTest::SetUp();
    Server::Options o;
    o.db = db.get();
    srv = Server::New(std::move(o));
    srv->SetHAProxy(&fake);
    store::User u;
    u.Username = "admin";
    u.Email = "admin@localhost";
    u.PasswordHash = "x";
    u.Role = "admin";
    ASSERT_TRUE(store::CreateUser(*db, u));
    admin = std::make_shared<store::User>(u);
    const auto& p = paths::Get();
    std::filesystem::create_directories(std::filesystem::path(p.tool_netcfg).parent_path());
    argvLog = tmp / "netcfg.argv";
    // The stand-in records each call's arguments on one line, prints the status and pending
    // list, and fails with its own message while the file "fail" exists.
    testutil::WriteFile(
        p.tool_netcfg,
        "#!/bin/sh\necho \"$*\" >> '" + argvLog +
            "'\nd=$(dirname \"$0\")\n"
            "if [ -f \"$d/fail\" ]; then echo \"netcfg: $(cat \"$d/fail\")\"; "
            "exit 3; fi\n"
            "case \"$1\" in\n"
            "  status) echo '{\"ipv6\":\"off\",\"dns\":\"192.0.2.53,192.0.2.54\"}';;\n"
            "  iface-pending) cat \"$d/pending\" 2>/dev/null || echo '[]';;\n"
            "esac\nexit 0\n");
    ::chmod(p.tool_netcfg.c_str(), 0755);
    exec::SetAssumeRoot(true);
  }
  void TearDown() override {
    exec::SetAssumeRoot(std::nullopt);
    if (srv) srv->Stop();
    srv.reset();
    ApplyTest::TearDown();
  }
  std::string ToolDir() { return std::filesystem::path(paths::Get().tool_netcfg).parent_path(); }
  // The stand-in's calls so far, one line each; the log is emptied.
  std::string Calls() {
    std::string s = std::filesystem::exists(argvLog) ? testutil::ReadFile(argvLog) : "";
    std::filesystem::remove(argvLog);
    return s;
  }
  Response Call(void (*h)(Server&, Request&, Response&), const std::string& method,
                const std::string& path, const std::string& form = "",
                const std::string& contentType = "application/x-www-form-urlencoded") {
    Request r;
    r.method = method;
    auto q = path.find('?');
    r.path = path.substr(0, q);
    r.target = path;
    if (q != std::string::npos) r.rawQuery = path.substr(q + 1);
    r.remoteAddr = "127.0.0.1:5555";
    r.headers.Set("Content-Type", contentType);
    r.body.SetMemory(form);
    r.ctx.user = admin;
    r.ctx.audit = std::make_shared<AuditInfo>();
    Response w;
    h(*srv, r, w);
    lastAudit = r.ctx.audit->detail;
    return w;
  }
  // The decoded text of a redirect's "error=" or "success=".
  static std::string Msg(const Response& w) {
    std::string loc = w.headers.Get("Location");
    auto e = loc.find('=');
    return PercentDecode(loc.substr(e + 1), true).value_or("?");
  }

  std::unique_ptr<Server> srv;
  std::shared_ptr<store::User> admin;
  std::string argvLog;
  std::string lastAudit;
};

}  // namespace dodive::api::testing
