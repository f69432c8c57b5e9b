/*
 * Runs RealCommandRunner against real programs and checks the results. The cases cover exit
 * statuses and signal deaths as result text, stdout and stderr capture beyond what a pipe holds at
 * once, stdin fed from memory or from a file, the group kill at a deadline, added and removed
 * environment variables, the working directory, and Go-style duration text. Each test builds its
 * Command with MakeCommand, which captures stdout, and then adjusts the stream fields before
 * calling Run. The deadline case goes through RunCommandWithTimeout instead.
 */
#include "common/process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using namespace std::chrono_literals;

// The cases are a clean exit, a nonzero exit (status "exit status 3", code 3, output still
// captured), death by SIGTERM (code -1), and a program absent from PATH (code -1, never ran).
TEST(RealCommandRunner, ExitCodesAndStreams) {
  RealCommandRunner r;
  struct Case {
    std::vector<std::string> argv;
    std::string status;
    int exit_code;
    std::string out;
  } cases[] = {
      {{"true"}, "", 0, ""},
      {{"sh", "-c", "echo hello; exit 3"}, "exit status 3", 3, "hello\n"},
      {{"sh", "-c", "kill -TERM $$"}, "signal: terminated", -1, ""},
      {{"kestran-no-such-program"}, "exec: \"kestran-no-such-program\": executable file not found in $PATH", -1, ""},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the last argv element, so the sh cases show their script text.
    SCOPED_TRACE(c.argv.back());
    CommandResult res = r.Run(MakeCommand(c.argv));
    EXPECT_EQ(res.status.message(), c.status);
    // An empty expected message stands for success, so ok() must agree with it.
    EXPECT_EQ(res.status.ok(), c.status.empty());
    EXPECT_EQ(res.exit_code, c.exit_code);
    EXPECT_EQ(res.out, c.out);
  }
}

// The child writes a million bytes, far more than a pipe holds, so the runner has to drain stdout
// while the child is still running.
TEST(RealCommandRunner, OutputLargerThanPipeBufferAndSeparateStderr) {
  RealCommandRunner r;
  Command c = MakeCommand({"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' x; echo err >&2"});
  c.err = Stream::kCapture;
  CommandResult res = r.Run(c);
  ASSERT_TRUE(res.status.ok()) << res.status.message();
  EXPECT_EQ(res.out.size(), 1000000u);
  EXPECT_EQ(res.err, "err\n");
  c.err = Stream::kToStdout;
  res = r.Run(c);
  // With kToStdout, stderr's "err\n" lands in the captured stdout: 1000000 + 4 = 1000004.
  EXPECT_EQ(res.out.size(), 1000004u);
}

// The 300000 bytes of stdin also exceed a pipe's capacity. TrimSpace drops the padding and line
// feed around wc's count.
TEST(RealCommandRunner, StdinFromDataAndFile) {
  testing::TempRoot t;
  std::string big(300000, 'a');
  t.Write("/in.txt", "from file\n");
  RealCommandRunner r;
  Command c = MakeCommand({"wc", "-c"});
  c.in = Stream::kCapture;
  c.stdin_data = big;
  EXPECT_EQ(TrimSpace(r.Run(c).out), "300000");
  Command f = MakeCommand({"cat"});
  f.in = Stream::kFile;
  f.stdin_file = t.Path("/in.txt");
  EXPECT_EQ(r.Run(f).out, "from file\n");
}

// sh backgrounds a long sleep, writes its pid to a file and waits. At 300 ms the SIGKILL sent to
// the group must reach the grandchild too.
TEST(RealCommandRunner, DeadlineKillsChildAndItsChildren) {
  testing::TempRoot t;
  std::string pidfile = t.Path("/grandchild.pid");
  RealCommandRunner r;
  // The grandchild keeps the output pipe open; the runner must neither wait for it nor leave it.
  Command c = MakeCommand({"sh", "-c", "sleep 300 & echo $! > " + pidfile + "; wait"});
  CommandResult res = RunCommandWithTimeout(r, c, 300ms);
  EXPECT_TRUE(res.timed_out);
  // The message names the program by its PATH-resolved full path and the limit as "300ms".
  EXPECT_EQ(res.status.message(), "command timed out after 300ms: " + LookPath("sh"));
  auto pid = ReadFileToString(pidfile);
  ASSERT_TRUE(pid.ok());
  pid_t gc = std::stoi(*pid);
  // Killed with its group; it may linger as a zombie until reaped by init.
  bool gone = false;
  // Polls up to 100 times at 20 ms, about two seconds in all. ") Z" is the zombie state field that
  // follows the parenthesised command name in /proc/<pid>/stat.
  for (int i = 0; i < 100 && !gone; ++i) {
    std::string state;
    auto stat = ReadFileToString("/proc/" + std::to_string(gc) + "/stat");
    gone = !stat.ok() || stat->find(") Z") != std::string::npos;
    if (!gone) usleep(20000);
  }
  EXPECT_TRUE(gone);
}

TEST(RealCommandRunner, EnvironmentAndWorkingDirectory) {
  testing::TempRoot t;
  setenv("KESTRAN_TEST_INHERITED", "yes", 1);
  setenv("KESTRAN_TEST_REMOVED", "yes", 1);
  RealCommandRunner r;
  Command c = MakeCommand({"sh", "-c", "echo $PGPASSWORD,$KESTRAN_TEST_INHERITED,$KESTRAN_TEST_REMOVED,$(pwd)"});
  c.env = {"PGPASSWORD=s3cret"};
  c.unset_env = {"KESTRAN_TEST_REMOVED"};
  c.dir = t.path();
  // The empty third field shows the removed variable is absent, while the inherited one still
  // reads "yes".
  EXPECT_EQ(r.Run(c).out, "s3cret,yes,," + t.path() + "\n");
  // The extra entries reach only the child's environment, not this process's.
  EXPECT_EQ(getenv("PGPASSWORD"), nullptr);
}

// Whole minutes and hours keep their zero lower units; below a second the value is printed in
// milliseconds.
TEST(FormatDuration, GoStyle) {
  EXPECT_EQ(FormatDuration(std::chrono::minutes(30)), "30m0s");
  EXPECT_EQ(FormatDuration(std::chrono::hours(1)), "1h0m0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
}

}  // namespace
}  // namespace kestran
