/*
 * Runs real child processes through exec::Run and checks what comes back: both output streams, the
 * exit code, or an error. A command that exits with 3 is still a result, while a timeout or a
 * missing binary is an error. The redirected binary and the assumed root state outlive a single
 * call, so the last test puts both back before it ends.
 */
#include "exec/exec.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

using namespace dodive;
using namespace std::chrono_literals;

TEST(Exec, RunsWithoutShellAndCapturesBothStreams) {
  // Shell metacharacters are plain argument text.
  auto r = exec::Run({"echo", "a;b", "$(id)"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->out, "a;b $(id)\n");
  auto e = exec::Run({"sh", "-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->exit_code, 3);
  EXPECT_EQ(e->out, "out\n");
  EXPECT_EQ(e->err, "err\n");
}

TEST(Exec, StdinEnvTimeoutAndMissingBinary) {
  // 200000 bytes exceed the 64 KiB a Linux pipe holds by default, so input must be written while
  // output is read, or both sides would block.
  auto r = exec::Run({"cat"}, {.stdin_data = std::string(200000, 'x')});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 200000u);
  auto env = exec::Run({"sh", "-c", "echo $DODIVE_X"}, {.env = {{"DODIVE_X", "v"}}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->out, "v\n");
  auto slow = exec::Run({"sleep", "5"}, {.timeout = 200ms});
  EXPECT_FALSE(slow);
  auto missing = exec::Run({"dodive-no-such-binary"});
  EXPECT_FALSE(missing);
}

TEST(Exec, RedirectedBinaryAndSudoPrefix) {
  testutil::TempDir dir;
  auto script = dir / "fake-haproxy";
  testutil::WriteFile(script, "#!/bin/sh\necho fake \"$@\"\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  exec::SetBinary("haproxy", script);
  auto r = exec::Run({"haproxy", "-v"});
  exec::SetBinary("haproxy", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "fake -v\n");

  exec::SetAssumeRoot(true);
  EXPECT_EQ(exec::WithSudo({"systemctl", "reload", "haproxy"}).front(), "systemctl");
  exec::SetAssumeRoot(false);
  auto with = exec::WithSudo({"systemctl"});
  if (exec::LookPath("sudo")) {
    EXPECT_EQ(with.front(), "sudo");
  }
  exec::SetAssumeRoot(std::nullopt);
}
