/*
 * Tests the transfer step and the remote restore against a fake command runner, comparing the
 * exact commands, in order, and what was logged. StepContext bundles a PhaseContext whose logs go
 * to a recorder and whose terminal output goes to a string stream. Each test fills a Config and
 * scripts the fake runner's replies by exact command or by prefix. It then inspects the runner's
 * transcript, the streams of single calls and the recorded log.
 */
#include "driver/transfer.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "driver/remote.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;

// A driver step's context over a fake runner, with the logs recorded.
struct StepContext {
  // ctx holds references to the members declared above it. Members are initialized in declaration
  // order, so ctx must stay declared last.
  StepContext(Config& c, FakeCommandRunner& runner) : ctx{c, logs, runner, root, out} {
    logs.set_recorder(&rec);
  }
  Logs logs;
  LogRecord rec;
  SysRoot root;
  std::ostringstream out;
  PhaseContext ctx;
};

// The exact argument lists; the lab test proves what they do between two hosts.
TEST(Transfer, ArgumentListsForEachMethodAndAddressFamily) {
  testing::TempRoot t;
  t.Write("/img/a", "a");
  Config c;
  // ImageDir is a real directory holding one file, under the temporary root.
  c.ImageDir = t.Path("/img");
  // Two passes, so the transcript must show two rsync commands with --progress.
  c.RsyncPasses = 2;
  c.CriticalServices = {"nginx", "mysql"};
  const std::string img = c.ImageDir;
  const std::string parent = DirName(img);
  struct Case {
    const char* dest;
    const char* method;
    const char* host;  // as scp and rsync need it
  };
  // The cases cover IPv4 with rsync and IPv6 with both methods. The IPv6 host is bracketed in the
  // scp and rsync targets but bare in the ssh commands.
  for (const Case& k : {Case{"10.0.0.2", "RSYNC", "10.0.0.2"}, Case{"fd00::2", "SSH", "[fd00::2]"},
                        Case{"fd00::2", "RSYNC", "[fd00::2]"}}) {
    SCOPED_TRACE(std::string(k.dest) + " " + k.method);
    c.DestinationIP = k.dest;
    c.TransferMethod = k.method;
    FakeCommandRunner runner;
    // Every ssh call succeeds. The df header and a large byte count let the space check pass.
    runner.OnPrefix({"ssh"}, FakeCommandRunner::Ok("Avail\n999999999\n"));
    runner.OnPrefix({"rsync"}, FakeCommandRunner::Ok());
    runner.OnPrefix({"scp"}, FakeCommandRunner::Ok());
    // nginx reports inactive (exit 3), so only mysql is stopped. Its stop exits 5, which
    // finalSyncAfterQuiesce ignores, so the step still returns ok.
    runner.On({"systemctl", "is-active", "--quiet", "nginx"}, FakeCommandRunner::Exit(3));
    runner.On({"systemctl", "is-active", "--quiet", "mysql"}, FakeCommandRunner::Ok());
    runner.On({"systemctl", "stop", "mysql"}, FakeCommandRunner::Exit(5));
    StepContext step(c, runner);
    ASSERT_TRUE(transferData(step.ctx).ok());
    ASSERT_TRUE(finalSyncAfterQuiesce(step.ctx).ok());
    const std::string q = ShellQuote(img);
    // The mkdir goes through runSSH with these options; the space check uses its own ssh options,
    // listed next.
    const std::string ssh = std::string("ssh -o ConnectTimeout=5 -o ServerAliveInterval=10 -o "
                                        "ServerAliveCountMax=3 root@") + k.dest;
    std::vector<std::string> want = {
        std::string("ssh -o ConnectTimeout=10 -o BatchMode=yes root@") + k.dest +
            " df --output=avail -B1 " + q,
        ssh + " mkdir -p " + q};
    const std::string rsync_tail = std::string(" -e ssh -o Compression=no ") + img + "/ " + k.host + ":" + img + "/";
    const std::string rsync = "rsync -avz --delete --partial --partial-dir=.rsync-partial";
    const std::string scp = std::string("scp -r ") + img + " " + k.host + ":" + parent;
    if (std::string(k.method) == "RSYNC") {
      want.push_back(rsync + " --progress" + rsync_tail);
      want.push_back(rsync + " --progress" + rsync_tail);
    } else {
      want.push_back(scp);
    }
    want.insert(want.end(), {"systemctl is-active --quiet nginx", "systemctl is-active --quiet mysql",
                             "systemctl stop mysql"});
    // The final copy repeats the same method; for rsync it is the same argument list without
    // --progress.
    want.push_back(std::string(k.method) == "RSYNC" ? rsync + rsync_tail : scp);
    EXPECT_EQ(runner.Transcript(), want);
    // The terminal is the operator's during the transfer; the final copy runs detached.
    EXPECT_EQ(runner.calls()[2].in, Stream::kInherit);
    EXPECT_EQ(runner.calls().back().out, Stream::kDiscard);
    // Pass lines reach the terminal only for rsync; the scp path writes nothing there.
    EXPECT_EQ(step.out.str(), std::string(k.method) == "RSYNC"
                             ? "Incremental sync pass 1/2...\nIncremental sync pass 2/2...\n"
                             : "");
    // Nothing is logged after the stop: the ignored stop failure and the successful final copy add
    // no text.
    EXPECT_EQ(step.rec.text.back(), "Stopping service: mysql");
  }
}

TEST(Transfer, RemoteMkdirFailureIsReturnedAsIs) {
  testing::TempRoot t;
  t.Mkdir("/img");
  Config c;
  c.ImageDir = t.Path("/img");
  c.DestinationIP = "10.0.0.2";
  c.TransferMethod = "SSH";
  FakeCommandRunner runner;
  // The space check's ssh exits 255, yet the run still reaches the mkdir, so CheckDiskSpace lets
  // this case through.
  runner.OnPrefix({"ssh", "-o", "ConnectTimeout=10"}, FakeCommandRunner::Exit(255));
  runner.OnPrefix({"ssh", "-o", "ConnectTimeout=5"}, FakeCommandRunner::Exit(1));
  StepContext step(c, runner);
  EXPECT_EQ(transferData(step.ctx).message(), "exit status 1");
  EXPECT_EQ(step.rec.text.back(), "ERROR: Could not create remote directory: exit status 1");
  // Only transfer_started was logged as an event; the mkdir failure adds text but no event.
  EXPECT_EQ(step.rec.events.size(), 1u);
}

// The restore started on the destination runs under the configured limit; running past it tells
// the operator that it may go on over there and where to follow it.
TEST(RemoteRestore, RunsUnderTheConfiguredLimitAndExplainsATimeout) {
  Config c;
  c.DestinationIP = "10.0.0.2";
  c.LogFile = "/var/log/Kestran.log";
  c.RemoteTimeoutMinutes = 240;
  FakeCommandRunner runner;
  // Every ssh call must carry the 240-minute limit, and each one reports a timeout with exit 255.
  runner.OnPrefix({"ssh"}, [](const Command& cmd) {
    EXPECT_EQ(cmd.timeout, std::chrono::minutes(240));
    CommandResult r = FakeCommandRunner::Exit(255);
    r.timed_out = true;
    return r;
  });
  StepContext step(c, runner);
  // The error names the limit in minutes, taken from RemoteTimeoutMinutes.
  EXPECT_EQ(runRemoteRestoreDirect(step.ctx).message(), "SSH command timed out after 240 minutes");
  EXPECT_EQ(step.rec.text.back(),
            "The restore on 10.0.0.2 ran longer than 240 minutes. It may still be running there: follow "
            "/var/log/Kestran.log on that host before doing anything else, and raise "
            "KESTRAN_REMOTE_TIMEOUT_MINUTES in Kestran.conf for the next run.");
  ASSERT_EQ(runner.calls().size(), 1u);
  // rfind with position 0 tests that the remote command starts with this prefix.
  EXPECT_EQ(runner.calls()[0].argv.back().rfind("cd /var/lib/kestran ; sudo /var/lib/kestran/", 0), 0u);
}

}  // namespace
}  // namespace kestran
