// The configuration dialogue of the built executable, driven through a pseudo-terminal the way
// an operator meets it. Each run happens in private network and mount namespaces: no route
// out, and /var/log and /root are fresh tmpfs mounts, so pressing Enter at the path questions
// touches nothing of this machine. ssh and systemctl are small scripts first in PATH.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"

namespace kestran {
namespace {

// The destination answered in every run; nothing else is ever reachable from the namespace.
constexpr char kDestination[] = "127.0.0.1";

const char kFakeSsh[] =
    "#!/bin/sh\n"
    "# Answers only the generator's reachability check for the loopback destination.\n"
    "echo \"$*\" >> \"$FAKE_LOG\"\n"
    "if [ \"$*\" = \"-o ConnectTimeout=5 127.0.0.1 echo connected\" ]; then echo connected; exit 0; fi\n"
    "echo \"ssh: connect to host: Network is unreachable\" >&2\n"
    "exit 255\n";
// Each call is logged with a "systemctl " prefix so its lines stand apart from the ssh lines. Only
// `status nginx` exits 0, so nginx is the one candidate found, which gives the "nginx" default in
// DefaultConf.
const char kFakeSystemctl[] =
    "#!/bin/sh\n"
    "echo \"systemctl $*\" >> \"$FAKE_LOG\"\n"
    "[ \"$*\" = \"status nginx\" ] && exit 0\n"
    "exit 3\n";

// A missing file reads as "", which is how the tests assert that Kestran.conf was never written.
std::string ReadOrEmpty(const std::string& path) {
  auto text = ReadFileToString(path);
  return text.ok() ? *text : "";
}

// Owns one child run of the executable behind a pseudo-terminal. The constructor forks it, Expect
// and Answer drive it through the master descriptor, Finish drains and reaps it, and the
// destructor kills a child that was never reaped. All output accumulates in seen_, and mark_ makes
// each Expect search only past the previous match, so repeated prompt tails such as "]: " are
// matched in order.
class Pty {
 public:
  // Starts the executable with the working directory dir; small_fs (if not empty) gets a 4 GiB
  // tmpfs of its own.
  Pty(const std::string& dir, const std::string& bin_dir, const std::string& small_fs) {
    // 8g keeps the default log and staging paths above the 5 GiB threshold, so only the explicit
    // small_fs, at 4096 MB free, triggers the disk space warning.
    std::string setup = "mount -t tmpfs -o size=8g tmpfs /var/log && "
                        "mount -t tmpfs -o size=8g tmpfs /root";
    if (!small_fs.empty()) setup += " && mount -t tmpfs -o size=4g tmpfs " + ShellQuote(small_fs);
    // sh -c receives the binary as $0, and exec replaces the shell with it after the mounts
    // succeed. If any mount fails, the && chain stops and the binary never starts.
    setup += " && exec \"$0\"";
    // With KESTRAN_BINARY unset, the exec of a missing file makes sh exit 127, so the tests fail
    // instead of running something else.
    const char* binary = getenv("KESTRAN_BINARY");
    // --propagation private keeps the tmpfs mounts inside the new mount namespace. --net leaves
    // the run without a route to any destination.
    std::vector<std::string> argv = {"unshare", "--net",  "--mount", "--propagation", "private",
                                     "--",      "/bin/sh", "-c",     setup,           binary ? binary : "/nonexistent"};
    // bin_dir comes first so the fake ssh and systemctl shadow any real ones.
    std::string path = "PATH=" + bin_dir + ":/usr/sbin:/usr/bin:/sbin:/bin";
    std::string log = "FAKE_LOG=" + dir + "/commands.log";
    // forkpty makes the slave side the child's standard input, output and error, so the generator
    // sees a real terminal and can turn echo off for the password. The parent keeps the master in
    // fd_.
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // _exit rather than exit, so no atexit handlers or buffered gtest output of the forked copy
      // run in the child.
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      // Only these four variables reach the child, so the run does not depend on the test's own
      // environment.
      char* envp[] = {path.data(), log.data(), const_cast<char*>("HOME=/root"),
                      const_cast<char*>("TERM=dumb"), nullptr};
      // execve does no PATH search, hence the absolute path to unshare.
      execve("/usr/bin/unshare", args.data(), envp);
      _exit(127);
    }
  }
  ~Pty() {
    // A child already reaped by Finish must not be signalled or waited for again.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads until text appears after the last match; false after 20 s without it.
  bool Expect(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
      // Searching from mark_ means text already matched by an earlier Expect cannot satisfy this
      // one.
      size_t at = seen_.find(text, mark_);
      if (at != std::string::npos) {
        mark_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The remaining time becomes the poll timeout. A timeout or end of output ends the wait at
      // once rather than spinning.
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
  }
  // A short write counts as a failure; answers are small enough to go in one write.
  void Send(const std::string& text) { ASSERT_EQ(write(fd_, text.data(), text.size()), (ssize_t)text.size()); }
  // The terminal echoes the answer and turns its newline into "\r\n" on output, which is why later
  // expectations contain "\r\n".
  void Answer(const std::string& prompt, const std::string& answer) {
    ASSERT_TRUE(Expect(prompt)) << "waiting for: " << prompt << "\nseen:\n" << seen_;
    Send(answer + "\n");
  }
  // Reads everything to the end and returns the exit status.
  int Finish() {
    // Loops until ReadSome fails, either through EIO once the child has closed the slave side or
    // after 20 s of silence. Only then does waitpid block.
    while (ReadSome(20000)) {}
    int st = 0;
    waitpid(pid_, &st, 0);
    reaped_ = true;
    // A child killed by a signal reports -1, which never equals an expected exit code.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  bool ReadSome(int timeout_ms) {
    struct pollfd p{fd_, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error; both count as no more output.
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the child side is closed
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string seen_;
  size_t mark_ = 0;
};

class GeneratorPty : public ::testing::Test {
 protected:
  void SetUp() override {
    // unshare --net --mount needs root, so the fixture skips rather than fails without it.
    if (getuid() != 0) GTEST_SKIP() << "needs root for private namespaces";
    auto d = MakeTempDir("kestran-pty-");
    ASSERT_TRUE(d.ok());
    dir_ = *d;
    ASSERT_TRUE(MkdirAll(dir_ + "/bin").ok());
    // Mode 0755 makes the scripts executable through the PATH lookup in the child.
    ASSERT_TRUE(WriteStringToFile(dir_ + "/bin/ssh", kFakeSsh, 0755).ok());
    ASSERT_TRUE(WriteStringToFile(dir_ + "/bin/systemctl", kFakeSystemctl, 0755).ok());
  }
  void TearDown() override {
    // A skipped SetUp leaves dir_ empty, so nothing is removed.
    if (!dir_.empty()) RemoveAll(dir_);
  }
  std::string Conf() const { return ReadOrEmpty(dir_ + "/Kestran.conf"); }

  std::string dir_;
};

// The written file for the defaults, with the answers that differ from them.
std::string DefaultConf(const std::string& image_dir, const std::string& method) {
  // Keys are in sorted order. The values are the defaults except the password, whose default is
  // empty, and the image directory and method, which vary per test.
  return std::string("DESTINATION_IP=127.0.0.1\n"
                     "KESTRAN_COPY_USERS_GROUPS=true\n"
                     "KESTRAN_CRITICAL_SERVICES=nginx\n"
                     "KESTRAN_DRY_RUN=false\n") +
         "KESTRAN_IMAGE_DIR=" + image_dir + "\n" +
         "KESTRAN_JSON_LOGFILE=/var/log/Kestran.json\n"
         "KESTRAN_LOGFILE=/var/log/Kestran.log\n"
         "KESTRAN_MIGRATE_NETWORK=false\n"
         "KESTRAN_MIGRATE_UNMANAGED_BINARIES=N\n"
         "KESTRAN_MIGRATE_UNMANAGED_SERVICES=N\n"
         "KESTRAN_MYSQL_PASSWORD=Pa55-w0rd!\n"
         "KESTRAN_RSYNC_PASSES=2\n"
         "MIGRATION_DASHBOARD_ENABLED=Y\n"
         "MIGRATION_DASHBOARD_SERVER=https://dashboard.kestran.example\n"
         "NONSTANDARD_MOUNTPOINTS=N\n"
         "SOURCE_ARCHITECTURE=amd64\n"
         "TRANSFER_METHOD=" + method + "\n";
}

// Enter is pressed at every prompt except the destination and the password.
TEST_F(GeneratorPty, EnterEverywhereWritesTheDefaultsAndHidesThePassword) {
  Pty pty(dir_, dir_ + "/bin", "");
  pty.Answer("Enable Migration Dashboard? (Y/N) [Y]: ", "");
  pty.Answer("Migration Dashboard Server URL [https://dashboard.kestran.example]: ", "");
  pty.Answer("Destination IP address [192.168.0.100]: ", kDestination);
  // The terminal echoes ordinary answers...
  ASSERT_TRUE(pty.Expect("127.0.0.1\r\nChecking SSH connectivity to 127.0.0.1 ...")) << pty.seen();
  pty.Answer("Transfer method (SSH or RSYNC) [SSH]: ", "");
  // Only nginx exits 0 in the fake systemctl, so it is the single service reported.
  ASSERT_TRUE(pty.Expect("Services found: nginx"));
  // The bare "(Y/N) [N]: " matches the unmanaged binaries question by its tail.
  for (const char* q : {"KESTRAN_CRITICAL_SERVICES (space-separated) [nginx]: ",
                        "Do you want to migrate any unmanaged Services? (Y/N) [N]: ",
                        "(Y/N) [N]: ", "LOGFILE path [/var/log/Kestran.log]: ",
                        "JSON Log path [/var/log/Kestran.json]: ",
                        "Perform a DRY RUN (true/false) [false]: "}) {
    pty.Answer(q, "");
  }
  // The password prompt reads without echo, so the typed characters never reach seen_.
  pty.Answer("MYSQL PASSWORD (empty = skip) []: ", "Pa55-w0rd!");
  pty.Answer("RSYNC PASSES [2]: ", "");
  for (const char* q : {"Migrate USERS & GROUPS? (true/false) [true]: ",
                        "Migrate NETWORK? (true/false) [false]: ",
                        "Local Migration Staging Directory [/root/Image]: ",
                        "Detect non-standard directories for the Migration (e.g. /data, /mydir)? "
                        "(Y/N) [N]: "}) {
    pty.Answer(q, "");
  }
  ASSERT_TRUE(pty.Expect("Successfully wrote Kestran.conf")) << pty.seen();
  // The default staging directory lies under the tmpfs /root, so creating it touches nothing on
  // the host.
  EXPECT_NE(pty.seen().find("Ensuring directory \"/root/Image\" exists..."), std::string::npos);
  // ...but not the password. The configuration then parses and the run goes on to the
  // destination, which the private namespace cannot reach.
  EXPECT_EQ(pty.Finish(), 1);
  EXPECT_EQ(pty.seen().find("Pa55"), std::string::npos) << pty.seen();
  EXPECT_EQ(pty.seen().find("Failed to parse config"), std::string::npos) << pty.seen();
  EXPECT_EQ(Conf(), DefaultConf("/root/Image", "SSH"));
  // The log shows the order of calls: the reachability check, the four candidates in order, then
  // the run's own ssh call, which the fake refuses.
  EXPECT_EQ(ReadOrEmpty(dir_ + "/commands.log"),
            "-o ConnectTimeout=5 127.0.0.1 echo connected\n"
            "systemctl status mysql\n"
            "systemctl status httpd\n"
            "systemctl status nginx\n"
            "systemctl status postgresql\n"
            "root@127.0.0.1 id -u\n");
}

// Lower-case "y" reuses the file, while "yes" is treated as a refusal. In that branch, "scp" ends
// the new dialogue before anything is written, so both branches leave the file unchanged.
TEST_F(GeneratorPty, ExistingFileReusedOnLowerCaseYButNotOnYes) {
  const std::string existing = "DESTINATION_IP=127.0.0.1\nTRANSFER_METHOD=SSH\n";
  for (const char* answer : {"y", "yes"}) {
    SCOPED_TRACE(answer);
    // The file is rewritten in each iteration so both answers start from the same state.
    ASSERT_TRUE(WriteStringToFile(dir_ + "/Kestran.conf", existing, 0600).ok());
    Pty pty(dir_, dir_ + "/bin", "");
    pty.Answer("Found an existing Kestran.conf. Use it? (Y/N): ", answer);
    if (std::string(answer) == "y") {
      ASSERT_TRUE(pty.Expect("Using existing Kestran.conf...")) << pty.seen();
    } else {
      ASSERT_TRUE(pty.Expect("You chose to generate a new Kestran.conf ...")) << pty.seen();
      pty.Answer("Enable Migration Dashboard? (Y/N) [Y]: ", "n");
      pty.Answer("Destination IP address [192.168.0.100]: ", kDestination);
      pty.Answer("Transfer method (SSH or RSYNC) [SSH]: ", "scp");
      ASSERT_TRUE(pty.Expect("Invalid transfer method; must be SSH or RSYNC.")) << pty.seen();
    }
    EXPECT_EQ(pty.Finish(), 1);  // the destination is never reachable from the namespace
    EXPECT_EQ(Conf(), existing);
  }
}

// rsync is accepted and upper-cased; a staging directory on a 4 GiB file system warns, and the
// operator may go on.
TEST_F(GeneratorPty, RsyncAndSmallStagingFileSystem) {
  ASSERT_TRUE(MkdirAll(dir_ + "/small").ok());
  // "N" runs first, so its check for an absent Kestran.conf is not spoiled by the "y" run writing
  // one.
  for (const char* proceed : {"N", "y"}) {
    SCOPED_TRACE(proceed);
    Pty pty(dir_, dir_ + "/bin", dir_ + "/small");
    pty.Answer("Enable Migration Dashboard? (Y/N) [Y]: ", "");
    // Matches the URL prompt by its tail.
    pty.Answer("Server URL [https://dashboard.kestran.example]: ", "");
    pty.Answer("Destination IP address [192.168.0.100]: ", kDestination);
    pty.Answer("Transfer method (SSH or RSYNC) [SSH]: ", "rsync");
    // The six prompts are critical services, unmanaged services, unmanaged binaries, the log path,
    // the JSON log path and dry run.
    for (int i = 0; i < 6; ++i) pty.Answer("]: ", "");
    pty.Answer("MYSQL PASSWORD (empty = skip) []: ", "Pa55-w0rd!");
    // The three prompts are rsync passes, users and groups, and network.
    for (int i = 0; i < 3; ++i) pty.Answer("]: ", "");
    pty.Answer("Local Migration Staging Directory [/root/Image]: ", dir_ + "/small/img");
    // 5368709120 bytes / 1048576 = 5120 MB needed; the empty 4 GiB tmpfs gives 4096 MB free.
    ASSERT_TRUE(pty.Expect("WARNING: not enough disk space in " + dir_ +
                           "/small/img: need at least 5120 MB, have 4096 MB\r\n"))
        << pty.seen();
    pty.Answer("Proceed anyway? (Y/N) [N]: ", proceed);
    if (std::string(proceed) == "N") {
      ASSERT_TRUE(pty.Expect("Aborting due to insufficient disk space.")) << pty.seen();
      EXPECT_EQ(pty.Finish(), 1);
      EXPECT_EQ(Conf(), "");
      continue;
    }
    // The prompt is matched by its opening words alone.
    pty.Answer("Detect non-standard directories", "");
    ASSERT_TRUE(pty.Expect("Successfully wrote Kestran.conf")) << pty.seen();
    EXPECT_EQ(pty.Finish(), 1);
    // The "rsync" answer appears upper-cased as RSYNC.
    EXPECT_EQ(Conf(), DefaultConf(dir_ + "/small/img", "RSYNC"));
  }
}

TEST_F(GeneratorPty, InputClosedHalfwayEndsWithoutWritingAndWithoutHanging) {
  Pty pty(dir_, dir_ + "/bin", "");
  pty.Answer("Enable Migration Dashboard? (Y/N) [Y]: ", "n");
  pty.Answer("Destination IP address [192.168.0.100]: ", kDestination);
  pty.Answer("Transfer method (SSH or RSYNC) [SSH]: ", "ssh");
  pty.Answer("KESTRAN_CRITICAL_SERVICES (space-separated) [nginx]: ", "nginx mysql");
  ASSERT_TRUE(pty.Expect("Do you want to migrate any unmanaged Services? (Y/N) [N]: "));
  // 0x04 is the terminal's end-of-input character. The test expects the remaining prompts to pass
  // with empty answers and no further input.
  pty.Send("\x04");  // end of input on the terminal
  // The staging prompt is followed directly by the message, with no echoed answer, so the empty
  // path is what fails to be created.
  ASSERT_TRUE(pty.Expect("Local Migration Staging Directory [/root/Image]: Ensuring directory "
                         "\"\" exists...\r\nERROR: Failed to create or access directory : mkdir : "
                         "empty path\r\n"))
      << pty.seen();
  EXPECT_EQ(pty.Finish(), 1);
  EXPECT_EQ(Conf(), "");
}

}  // namespace
}  // namespace kestran
