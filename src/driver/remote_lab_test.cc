// Remote control, transfer and flight checks between the two lab hosts: real sshd, ssh, scp,
// rsync and systemd. The steps run inside the source (or destination) through a small helper
// executable; this test drives the lab from outside and checks what each step did on both hosts.
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/process.h"

namespace kestran {
namespace {

using Lines = std::vector<std::string>;
using Events = std::vector<std::pair<std::string, std::string>>;

// The helper and its Kestran.conf sit here on the source. copy-self sends both from here, and they
// arrive in /var/lib/kestran under the same names.
constexpr char kHelperDir[] = "/root/lh";
constexpr char kHelper[] = "/root/lh/kestran-lab-helper";
constexpr char kDst4[] = "127.77.0.2";
constexpr char kDst6[] = "fd42:1ab::2";

// Set by LabEnvironment::SetUp when a prerequisite is missing. Every Lab2 test then skips with
// this text instead of failing.
std::string g_skip;      // why the lab cannot run here (not an error)
// Becomes true only after the lab is up and the helpers and the configuration are pushed.
bool g_lab_up = false;

std::string LabScript() {
  // Falls back to the working directory when KESTRAN_SOURCE_DIR is unset.
  const char* src = std::getenv("KESTRAN_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/lab/lab.sh";
}

// stderr is always captured for failure messages. stdin is captured only when there is input to
// feed. Each command is cut off after ten minutes.
CommandResult Run(std::vector<std::string> argv, const std::string& input = "") {
  Command c = MakeCommand(std::move(argv));
  c.err = Stream::kCapture;
  if (!input.empty()) {
    c.in = Stream::kCapture;
    c.stdin_data = input;
  }
  c.timeout = std::chrono::minutes(10);
  return DefaultRunner().Run(c);
}

CommandResult Lab(std::vector<std::string> args, const std::string& input = "") {
  // Puts the lab script first, so {"exec", "dst", "sh", "-c", "id"} runs lab.sh exec dst sh -c id.
  args.insert(args.begin(), LabScript());
  return Run(std::move(args), input);
}

// A shell command inside a host; fails the test when it exits non-zero.
std::string On(const std::string& host, const std::string& script, const std::string& input = "") {
  // A non-zero exit records a failure but does not stop the test, and the output is still
  // returned.
  CommandResult r = Lab({"exec", host, "sh", "-c", script}, input);
  EXPECT_TRUE(r.status.ok()) << host << ": " << script << "\n" << r.out << r.err;
  return r.out;
}
// The same, reporting only whether it succeeded.
bool Succeeds(const std::string& host, const std::string& script) {
  // Records no expectation, so a failing command here is a normal answer to the question asked.
  return Lab({"exec", host, "sh", "-c", script}).status.ok();
}

// What the helper recorded for one step: ok and error from its Status, text lines and events from
// its logs, and the two kinds of output.
struct StepResult {
  bool ok = false;
  std::string error;
  Lines text;
  Events events;
  std::string out;      // what the step printed for the operator
  std::string console;  // what its children printed on the terminal
};

// Runs one step of the helper inside a host and reads back its record.
StepResult Step(const std::string& host, std::vector<std::string> args) {
  // Builds lab.sh exec <host> /root/lh/kestran-lab-helper <args...>.
  args.insert(args.begin(), {"exec", host, kHelper});
  CommandResult r = Lab(args);
  StepResult s;
  // The helper ends its output with this marker and a JSON record. rfind takes the last marker, so
  // earlier output that contains the same text does not split the record wrongly.
  const std::string marker = "\nKESTRAN-RESULT ";
  size_t at = r.out.rfind(marker);
  // A failed exec or a missing record means the helper itself broke, not the step. The test is
  // failed and an empty result with ok false is returned.
  if (!r.status.ok() || at == std::string::npos) {
    ADD_FAILURE() << "helper failed: " << r.status.message() << "\n" << r.out << r.err;
    return s;
  }
  // Everything before the marker, plus stderr, is what child processes printed directly to the
  // terminal.
  s.console = r.out.substr(0, at) + r.err;
  auto j = nlohmann::json::parse(r.out.substr(at + marker.size()));
  s.ok = j["ok"];
  s.error = j["error"];
  s.text = j["text"].get<Lines>();
  // Each event is a two-element array: the event name and its payload as JSON text.
  for (const auto& e : j["events"]) s.events.emplace_back(e[0], e[1]);
  s.out = j["out"];
  return s;
}

// Free-space figures depend on the machine; everything else is compared exactly.
Lines Masked(Lines text) {
  // Only the two available-space lines vary by machine. "  Local available space: 5120 MB" becomes
  // "  Local available space: * MB", while the backup size line is still compared exactly.
  static const std::regex figure("^(  (Local|Remote) available space: )[0-9]+( MB)$");
  for (auto& line : text) line = std::regex_replace(line, figure, "$1*$3");
  return text;
}

bool Has(const Lines& text, const std::string& line) {
  return std::find(text.begin(), text.end(), line) != text.end();
}

// Brings the lab up once for the whole test binary before the first test, and takes it down once
// after the last.
class LabEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // A missing prerequisite sets g_skip and returns, so the tests skip instead of failing on
    // machines that cannot host the lab.
    if (geteuid() != 0) {
      g_skip = "the lab needs root";
      return;
    }
    for (const char* tool : {"debootstrap", "systemd-nspawn", "socat", "nsenter"}) {
      if (LookPath(tool).empty()) {
        g_skip = std::string(tool) + " missing (scripts/install-deps.sh)";
        return;
      }
    }
    const char* helper = std::getenv("KESTRAN_LAB_HELPER");
    // A missing helper path is treated as a setup error, not a skip: the assertion fails the
    // environment.
    ASSERT_NE(helper, nullptr) << "KESTRAN_LAB_HELPER not set";
    CommandResult up = Lab({"up"});
    ASSERT_TRUE(up.status.ok()) << up.out << up.err;
    // Both hosts get the helper at the same path. The source runs the transfer and remote steps,
    // and the destination runs post-flight.
    for (const char* host : {"src", "dst"}) {
      CommandResult p = Lab({"push", host, helper, kHelper});
      ASSERT_TRUE(p.status.ok()) << p.err;
    }
    // copySelfToRemote sends the configuration file that lies beside the executable.
    auto conf = MakeTempFile("kestran-lab-conf");
    ASSERT_TRUE(conf.ok());
    ASSERT_TRUE(WriteStringToFile(*conf, "DESTINATION_IP=127.77.0.2\nTRANSFER_METHOD=RSYNC\n", 0600).ok());
    CommandResult p = Lab({"push", "src", *conf, std::string(kHelperDir) + "/Kestran.conf"});
    RemoveAll(*conf);
    ASSERT_TRUE(p.status.ok()) << p.err;
    g_lab_up = true;
  }
  void TearDown() override {
    // A skipped setup brought nothing up, so there is nothing to take down.
    if (!g_skip.empty()) return;
    CommandResult down = Lab({"down"});
    EXPECT_TRUE(down.status.ok()) << down.err;
  }
};

class Lab2 : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip reason is checked before the lab-up flag, so machines without root or tools skip
    // instead of failing.
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    ASSERT_TRUE(g_lab_up) << "the lab did not come up";
  }
};

// ordered_json keeps destination before method. The events are compared as exact text, so key
// order matters.
std::string TransferEvent(const std::string& dest, const std::string& method) {
  return nlohmann::ordered_json{{"destination", dest}, {"method", method}}.dump();
}

TEST_F(Lab2, EnsureRemoteIsRoot) {
  StepResult root = Step("src", {"ensure-root", "--dest", kDst4});
  EXPECT_TRUE(root.ok) << root.error;
  // The id -u output reaches the operator unchanged, trailing newline included, and no log line is
  // written on success.
  EXPECT_EQ(root.out, "0\n");
  EXPECT_EQ(root.text, Lines{});

  // The destination maps root's key onto an ordinary account.
  std::string keys = On("dst", "cat /root/.ssh/authorized_keys");
  std::string uid = TrimSpace(On("dst", "id -u labuser"));
  ASSERT_NE(uid, "0");
  // Each key gets a forced command that reruns the requested command as labuser. ssh still logs in
  // with root's key, but id -u reports labuser's uid.
  std::string forced;
  for (const auto& line : SplitLines(TrimSpace(keys))) {
    forced += "command=\"su labuser -s /bin/sh -c \\\"$SSH_ORIGINAL_COMMAND\\\"\" " + line + "\n";
  }
  On("dst", "cat >/root/.ssh/authorized_keys", forced);
  StepResult user = Step("src", {"ensure-root", "--dest", kDst4});
  // The original keys go back before any check, so a failed expectation cannot leave root locked
  // out for the tests that follow.
  On("dst", "cat >/root/.ssh/authorized_keys", keys);
  EXPECT_FALSE(user.ok);
  EXPECT_EQ(user.error, "remote user is not root (UID=" + uid + ")");
  EXPECT_EQ(user.out, uid + "\n");
  EXPECT_EQ(user.text,
            Lines{"The user on the destination IP is not root. Check /root/.ssh/authorized_keys."});

  // A host that does not let root in at all: the source's own sshd.
  StepResult refused = Step("src", {"ensure-root", "--dest", "127.77.0.1"});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error,
            "\nssh to Destination IP FAILED! \nMake sure \"PermitRootLogin yes\" is configured on "
            "the Destination's /etc/ssh/sshd_config.\nError: exit status 255");
}

TEST_F(Lab2, CopySelfThenStartExactlyThatCopy) {
  // The source hash is compared with what arrives. Each round removes the run directory first, so
  // every copy must recreate it with mode 700, over IPv6 and then IPv4.
  const std::string sum_src = On("src", std::string("sha256sum <") + kHelper);
  for (const char* dest : {kDst6, kDst4}) {
    SCOPED_TRACE(dest);
    On("dst", "rm -rf /var/lib/kestran");
    StepResult r = Step("src", {"copy-self", "--dest", dest});
    EXPECT_TRUE(r.ok) << r.error << r.console;
    EXPECT_EQ(r.text, Lines{"Successfully copied Kestran binary and conf to remote."});
    // stat prints the permission bits and owner, which must be "700 root".
    EXPECT_EQ(On("dst", "stat -c '%a %U' /var/lib/kestran"), "700 root\n");
    EXPECT_EQ(On("dst", "sha256sum </var/lib/kestran/kestran-lab-helper"), sum_src);
    EXPECT_EQ(On("dst", "cat /var/lib/kestran/Kestran.conf"),
              "DESTINATION_IP=127.77.0.2\nTRANSFER_METHOD=RSYNC\n");
  }

  // Something planted in /tmp that the remote start must not run.
  On("dst", "printf '#!/bin/sh\\ntouch /tmp/planted-ran\\n' >/tmp/Kestran-planted && chmod 755 /tmp/Kestran-planted");
  // The remote start must run the copy in /var/lib/kestran; nothing may run the executable planted
  // in /tmp, checked by the absence of /tmp/planted-ran.
  StepResult start = Step("src", {"remote-restore", "--dest", kDst4});
  EXPECT_TRUE(start.ok) << start.error << start.console;
  EXPECT_EQ(start.text, Lines{"Kestran performing restore phase on the Destination machine now..."});
  // The helper's restore mode prints its working directory, its own path, whether Kestran.conf is
  // beside it and in its working directory, and its uid.
  EXPECT_NE(start.console.find("restore-run cwd=/var/lib/kestran exe=/var/lib/kestran/kestran-lab-helper "
                               "conf-beside=yes conf-cwd=yes uid=0"),
            std::string::npos)
      << start.console;
  EXPECT_FALSE(Succeeds("dst", "test -e /tmp/planted-ran"));
  On("dst", "rm -f /tmp/Kestran-planted");
}

// A lone copy of the helper with no Kestran.conf beside it: scp is asked to send a file that does
// not exist.
TEST_F(Lab2, CopySelfWithoutItsConfigurationFails) {
  On("src", "mkdir -p /root/lone && cp /root/lh/kestran-lab-helper /root/lone/");
  // Run directly rather than through Step, because Step always starts the helper in /root/lh.
  CommandResult r = Lab({"exec", "src", "/root/lone/kestran-lab-helper", "copy-self", "--dest", kDst4});
  On("src", "rm -rf /root/lone");
  // The helper exits 0 even when its step fails; the outcome is in the record.
  ASSERT_TRUE(r.status.ok()) << r.err;
  // 15 is the length of "KESTRAN-RESULT ", so the substring starts at the JSON.
  auto j = nlohmann::json::parse(r.out.substr(r.out.rfind("KESTRAN-RESULT ") + 15));
  EXPECT_FALSE(j["ok"].get<bool>());
  std::string error = j["error"];
  EXPECT_TRUE(StartsWith(error, "FAILED to copy Kestran files: exit status 255\nscp output: ")) << error;
  EXPECT_NE(error.find("/root/lone/Kestran.conf"), std::string::npos) << error;
  // Exactly one event is logged: the copy failure, carrying scp's output.
  ASSERT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0][0], "FAILED to copy Kestran files");
}

TEST_F(Lab2, TransferBySSHMergesIntoTheExistingDirectory) {
  // A file that exists only at the destination survives the SSH method, which merges into the
  // directory instead of replacing it.
  On("src", "rm -rf /root/Image && mkdir -p /root/Image/sub && echo a >/root/Image/a.txt && "
            "echo b >/root/Image/sub/b.txt");
  On("dst", "rm -rf /root/Image && mkdir -p /root/Image && echo old >/root/Image/existing.txt");
  StepResult r = Step("src", {"transfer", "--method", "SSH", "--image", "/root/Image", "--dest", kDst4});
  EXPECT_TRUE(r.ok) << r.error << r.console;
  // A few bytes report as 0 MB for the backup size.
  EXPECT_EQ(Masked(r.text), (Lines{
      "[Transfer] Preparing to send '/root/Image' to 127.77.0.2...",
      "Checking disk space on source and destination...",
      "  Backup directory size: 0 MB",
      "  Local available space: * MB",
      "  Remote available space: * MB",
      "  Disk space check: PASSED",
      "[Transfer] Completed.",
  }));
  EXPECT_EQ(r.events, (Events{{"transfer_started", TransferEvent(kDst4, "SSH")},
                              {"transfer_completed", TransferEvent(kDst4, "SSH")}}));
  EXPECT_EQ(On("dst", "cd /root/Image && find . -type f | sort && cat a.txt sub/b.txt"),
            "./a.txt\n./existing.txt\n./sub/b.txt\na\nb\n");

  // The final copy merges into the same place.
  On("src", "echo a2 >/root/Image/a.txt && echo c >/root/Image/c.txt");
  // The final sync also merges: the changed a.txt and the new c.txt arrive, and existing.txt is
  // still there.
  StepResult fin = Step("src", {"final-sync", "--method", "SSH", "--image", "/root/Image", "--dest", kDst4});
  EXPECT_TRUE(fin.ok) << fin.error;
  EXPECT_EQ(On("dst", "cd /root/Image && find . -type f | sort && cat a.txt"),
            "./a.txt\n./c.txt\n./existing.txt\n./sub/b.txt\na2\n");
}

TEST_F(Lab2, TransferByRsyncRunsEachPass) {
  struct Case {
    const char* name;
    const char* dest;
    const char* image;
    int passes;
  };
  // The second case covers several passes, an IPv6 destination and an image path containing a
  // space, on both ends.
  const Case cases[] = {
      {"one pass over IPv4", kDst4, "/root/Image", 1},
      {"three passes over IPv6 into a path with a blank", kDst6, "/root/lab image", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = ShellQuote(c.image);
    // The path is quoted once for the shell scripts run through On; the helper receives the raw
    // path as one argument.
    On("src", "rm -rf " + dir + " && mkdir -p " + dir + "/sub && echo one >" + dir +
                  "/one && head -c 200000 /dev/urandom >" + dir + "/sub/blob");
    // Unlike the SSH method, a stale file that exists only at the destination must be gone
    // afterwards.
    On("dst", "rm -rf " + dir + " && mkdir -p " + dir + " && echo stale >" + dir + "/stale");
    StepResult r = Step("src", {"transfer", "--method", "RSYNC", "--passes", std::to_string(c.passes),
                                "--image", c.image, "--dest", c.dest});
    EXPECT_TRUE(r.ok) << r.error << r.console;
    Lines want = {
        std::string("[Transfer] Preparing to send '") + c.image + "' to " + c.dest + "...",
        "Checking disk space on source and destination...",
        "  Backup directory size: 0 MB",
        "  Local available space: * MB",
        "  Remote available space: * MB",
        "  Disk space check: PASSED",
    };
    std::string out;
    // Each pass prints "Incremental sync pass p/n..." to both the log and the operator. For n=3
    // that is 1/3, 2/3 and 3/3.
    for (int p = 1; p <= c.passes; ++p) {
      want.push_back("Incremental sync pass " + std::to_string(p) + "/" + std::to_string(c.passes) + "...");
      out += want.back() + "\n";
    }
    want.push_back("[Transfer] Completed.");
    EXPECT_EQ(Masked(r.text), want);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.events, (Events{{"transfer_started", TransferEvent(c.dest, "RSYNC")},
                                {"transfer_completed", TransferEvent(c.dest, "RSYNC")}}));
    // Same files at the same paths; what the source no longer has is gone.
    const std::string listing = "cd " + dir + " && find . -type f | sort | xargs sha256sum";
    // Both hosts must list the same files with the same hashes.
    EXPECT_EQ(On("dst", listing), On("src", listing));
    EXPECT_FALSE(Succeeds("dst", "test -e " + dir + "/stale"));
  }
}

TEST_F(Lab2, FailingSecondRsyncPassStopsTheRest) {
  On("src", "rm -rf /root/Image && mkdir -p /root/Image && echo x >/root/Image/x");
  // The destination's rsync server refuses its second start.
  On("dst", "rm -f /root/rsync-count && cat >/usr/local/bin/rsync && chmod 755 /usr/local/bin/rsync",
     "#!/bin/sh\nn=$(($(cat /root/rsync-count 2>/dev/null || echo 0) + 1))\necho $n >/root/rsync-count\n"
     "[ $n = 2 ] && exit 1\nexec /usr/bin/rsync \"$@\"\n");
  // The wrapper at /usr/local/bin/rsync counts its starts in /root/rsync-count and exits 1 on the
  // second. The first pass succeeds and the second fails.
  StepResult r = Step("src", {"transfer", "--method", "RSYNC", "--passes", "3", "--image", "/root/Image",
                              "--dest", kDst4});
  On("dst", "rm -f /usr/local/bin/rsync");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(StartsWith(r.error, "exit status ")) << r.error;
  // The last three lines show that pass 2 started and failed with the step's own error, and that
  // pass 3 never started.
  ASSERT_GE(r.text.size(), 3u);
  EXPECT_EQ(Lines(r.text.end() - 3, r.text.end()),
            (Lines{"Incremental sync pass 1/3...", "Incremental sync pass 2/3...",
                   "ERROR: rsync pass 2 failed: " + r.error}));
  // Only transfer_started is recorded; a failed transfer logs no completion event.
  EXPECT_EQ(r.events.size(), 1u);
  // The counter stops at 2, so no third rsync was started.
  EXPECT_EQ(On("dst", "cat /root/rsync-count"), "2\n");
}

TEST_F(Lab2, FinalSyncStopsOnlyActiveCriticalServices) {
  // Both units exist but only lab-crit-a is started, and lab-crit-none has no unit at all. Only
  // the active unit may be stopped.
  On("src", "rm -rf /root/Image && mkdir -p /root/Image && echo x >/root/Image/x && "
            "for u in lab-crit-a lab-crit-b; do printf '[Service]\\nExecStart=/bin/sleep infinity\\n' "
            ">/etc/systemd/system/$u.service; done && systemctl daemon-reload && systemctl start lab-crit-a");
  On("dst", "rm -rf /root/Image && mkdir -p /root/Image");
  const std::vector<std::string> args = {"final-sync", "--method", "RSYNC", "--image", "/root/Image",
                                         "--dest", kDst4, "--critical", "lab-crit-a,lab-crit-b,lab-crit-none"};
  const Events final_event = {{"Final Sync", "\"Stopping critical services on source for final sync...\""}};

  // The dry run names the service it would stop, leaves it active and sends nothing.
  std::vector<std::string> dry = args;
  dry.push_back("--dry-run");
  StepResult d = Step("src", dry);
  EXPECT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.text, (Lines{"Stopping critical services on source for final sync...",
                           "Stopping service: lab-crit-a",
                           "[DRY RUN] skipping systemctl stop lab-crit-a",
                           "[DRY RUN] Final rsync pass with --delete would happen here."}));
  EXPECT_EQ(d.events, final_event);
  EXPECT_EQ(On("src", "systemctl is-active lab-crit-a"), "active\n");
  EXPECT_FALSE(Succeeds("dst", "test -e /root/Image/x"));

  // The real run stops lab-crit-a and copies the image, and prints no dry-run lines.
  StepResult r = Step("src", args);
  EXPECT_TRUE(r.ok) << r.error << r.console;
  EXPECT_EQ(r.text, (Lines{"Stopping critical services on source for final sync...",
                           "Stopping service: lab-crit-a"}));
  EXPECT_EQ(r.events, final_event);
  EXPECT_FALSE(Succeeds("src", "systemctl is-active --quiet lab-crit-a"));
  EXPECT_EQ(On("dst", "cat /root/Image/x"), "x\n");
  // The unit files are removed and systemd reloaded, so later runs start from a clean state.
  On("src", "rm -f /etc/systemd/system/lab-crit-a.service /etc/systemd/system/lab-crit-b.service && "
            "systemctl daemon-reload");
}

TEST_F(Lab2, DryRunTransferCreatesNothing) {
  // A dry-run transfer logs only the start event and creates nothing at the destination.
  On("src", "rm -rf /root/dry-image && mkdir -p /root/dry-image && echo x >/root/dry-image/x");
  On("dst", "rm -rf /root/dry-image");
  StepResult r = Step("src", {"transfer", "--method", "RSYNC", "--image", "/root/dry-image",
                              "--dest", kDst4, "--dry-run"});
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.text, (Lines{"[Transfer] Preparing to send '/root/dry-image' to 127.77.0.2...",
                           "[DRY RUN] Would create directory on remote side and transfer files."}));
  EXPECT_EQ(r.events, (Events{{"transfer_started", TransferEvent(kDst4, "RSYNC")}}));
  EXPECT_FALSE(Succeeds("dst", "test -e /root/dry-image"));
}

TEST_F(Lab2, DiskSpaceRefusalAndWarning) {
  // A destination file system of 1 MiB cannot take 2 MiB (plus a quarter).
  On("dst", "rm -rf /root/small && mkdir -p /root/small && mount -t tmpfs -o size=1m tmpfs /root/small");
  // 2097152 bytes are 2 MiB, more than the 1 MiB tmpfs mounted at the destination.
  On("src", "rm -rf /root/small && mkdir -p /root/small && head -c 2097152 /dev/urandom >/root/small/big");
  StepResult r = Step("src", {"transfer", "--method", "RSYNC", "--image", "/root/small", "--dest", kDst4});
  const std::string shortfall = "insufficient disk space on destination: need 2 MB, have 1 MB";
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "disk space check failed: " + shortfall);
  EXPECT_EQ(Masked(r.text), (Lines{"[Transfer] Preparing to send '/root/small' to 127.77.0.2...",
                                   "Checking disk space on source and destination...",
                                   "  Backup directory size: 2 MB",
                                   "  Local available space: * MB",
                                   "  Remote available space: * MB",
                                   "ERROR: Disk space check failed: " + shortfall}));
  EXPECT_EQ(r.events, (Events{{"transfer_started", TransferEvent(kDst4, "RSYNC")},
                              {"transfer_diskspace_error", "{\"error\":\"" + shortfall + "\"}"}}));
  // The refusal happens before anything is copied, so the tmpfs is still empty.
  EXPECT_EQ(On("dst", "ls -A /root/small"), "");
  On("dst", "umount /root/small && rmdir /root/small");

  // A directory the destination does not have yet cannot be measured: warn and go on.
  On("src", "rm -rf /root/fresh && mkdir -p /root/fresh && echo f >/root/fresh/f");
  On("dst", "rm -rf /root/fresh");
  // With one pass, the remote space check fails on the missing directory with exit 1. The warning
  // is logged, and the copy still arrives.
  StepResult w = Step("src", {"transfer", "--method", "RSYNC", "--passes", "1", "--image", "/root/fresh",
                              "--dest", kDst4});
  EXPECT_TRUE(w.ok) << w.error;
  EXPECT_EQ(Masked(w.text), (Lines{
      "[Transfer] Preparing to send '/root/fresh' to 127.77.0.2...",
      "Checking disk space on source and destination...",
      "  Backup directory size: 0 MB",
      "  Local available space: * MB",
      "WARNING: Could not check remote disk space: failed to check remote disk space (ensure SSH key "
      "authentication is configured): exit status 1",
      "Continuing anyway - please ensure destination has sufficient space",
      "Incremental sync pass 1/1...",
      "[Transfer] Completed.",
  }));
  EXPECT_EQ(On("dst", "cat /root/fresh/f"), "f\n");
}

TEST_F(Lab2, RunSSHIsKilledAtItsDeadline) {
  On("dst", "rm -f /root/run-ssh.pid");
  // The words form one remote shell line: write the shell's pid, then exec sleep so that pid
  // becomes the sleep's. 1500 ms is not a whole number of minutes, so the message reads 1.5s.
  StepResult r = Step("src", {"run-ssh", "--dest", kDst4, "--limit-ms", "1500", "--", "echo", "$$",
                              ">/root/run-ssh.pid;", "exec", "sleep", "4242"});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "SSH command timed out after 1.5s");
  // Only the local ssh is killed: without a terminal, sshd leaves the remote command running.
  On("dst", "kill $(cat /root/run-ssh.pid)");

  // ShellQuote protects the path from the remote shell that ssh hands the words to.
  StepResult ok = Step("src", {"run-ssh", "--dest", kDst4, "--", "test", "-d", ShellQuote("/root")});
  EXPECT_TRUE(ok.ok) << ok.error;
  // A non-zero remote exit comes back as runSSH's plain status text.
  StepResult fail = Step("src", {"run-ssh", "--dest", kDst4, "--", "exit", "7"});
  EXPECT_EQ(fail.error, "exit status 7");
}

TEST_F(Lab2, PreFlightOnTheSource) {
  On("src", "mkdir -p /root/Image");
  StepResult r = Step("src", {"preflight", "--dest", kDst4, "--image", "/root/Image", "--critical", "ssh"});
  EXPECT_TRUE(r.ok) << r.error;
  // Six checks pass with the source's own ssh as the critical service. The same figures appear in
  // the output and in the preflight_completed event.
  EXPECT_EQ(r.out, "Pre-flight checks: 6 passed, 0 failed, 0 warnings\n");
  EXPECT_TRUE(Has(r.text, "  SSH connection to 127.77.0.2 successful"));
  EXPECT_TRUE(Has(r.text, "  All required commands present: tar, gzip, rsync, ssh, systemctl"));
  EXPECT_TRUE(Has(r.text, "  All critical services running: ssh"));
  EXPECT_EQ(r.text.back(), "Pre-flight checks completed: 6 passed, 0 failed");
  EXPECT_EQ(r.events, (Events{{"preflight_completed", "{\"passed\":6,\"failed\":0,\"warnings\":0}"}}));

  // A destination that does not take the source's key: the migration must not start.
  StepResult refused = Step("src", {"preflight", "--dest", "127.77.0.1", "--image", "/root/Image"});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "pre-flight checks failed - migration aborted: pre-flight checks failed - "
                           "cannot proceed with migration");
  ASSERT_EQ(refused.events.size(), 1u);
  EXPECT_EQ(refused.events[0].first, "preflight_failed");
  EXPECT_TRUE(std::any_of(refused.text.begin(), refused.text.end(), [](const std::string& l) {
    return StartsWith(l, "  [FAIL] ssh_connectivity: SSH connection failed to 127.77.0.1: exit status 255 - ");
  }));
}

TEST_F(Lab2, PostFlightOnTheDestination) {
  const std::vector<std::string> args = {"postflight", "--dns", "kestran-src", "--ping", "127.77.0.1",
                                         "--critical", "ssh"};
  // No name server in the lab yet: the lookup fails quickly and ping is not tried.
  StepResult none = Step("dst", args);
  // With no resolver, the DNS check fails and counts as one critical failure. Post-flight reports
  // this only as a warning line and a postflight_warning event.
  EXPECT_EQ(none.out, "WARNING: Post-flight validation issues detected - please review logs\n");
  EXPECT_TRUE(std::any_of(none.text.begin(), none.text.end(), [](const std::string& l) {
    return StartsWith(l, "  [FAIL] network_connectivity: DNS resolution failed: exit status ");
  }));
  EXPECT_FALSE(Has(none.text, "    ✓ External network connectivity working"));
  EXPECT_EQ(none.events, (Events{{"postflight_warning",
                                  "{\"error\":\"post-flight validation failed with 1 critical failures\"}"}}));

  // A real resolver answering from the lab's /etc/hosts.
  On("dst", "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends dnsmasq "
            ">/dev/null && systemctl is-active --quiet dnsmasq");
  // A failed unit anywhere on the host costs one of the seven checks. The expected figures are 6
  // passed and PARTIAL when any unit has failed, otherwise 7 and SUCCESS.
  const bool units_failed = !TrimSpace(On("dst", "systemctl list-units --state=failed --no-legend")).empty();
  StepResult r = Step("dst", args);
  EXPECT_TRUE(Has(r.text, "    ✓ DNS resolution working"));
  EXPECT_TRUE(Has(r.text, "    ✓ External network connectivity working"));
  EXPECT_TRUE(Has(r.text, "    ✓ ssh is active"));
  EXPECT_TRUE(Has(r.text, "    ✓ SSH port 22 is listening"));
  EXPECT_TRUE(Has(r.text, "    MySQL/MariaDB not installed, skipping check"));
  EXPECT_TRUE(Has(r.text, "Critical Failures: 0"));
  // The status and pass count are chosen from what the host shows before the step runs, so the
  // test holds on either kind of host.
  const std::string status = units_failed ? "PARTIAL" : "SUCCESS";
  const int passed = units_failed ? 6 : 7;
  EXPECT_EQ(r.out, fmt::format("Post-flight validation: {} passed, {} failed - Status: {}\n", passed,
                               7 - passed, status));
  EXPECT_EQ(r.events, (Events{{"postflight_completed",
                               fmt::format("{{\"passed\":{},\"failed\":{},\"status\":\"{}\"}}", passed,
                                           7 - passed, status)}}));
}

}  // namespace
}  // namespace kestran

// The environment is registered before RUN_ALL_TESTS, so the lab comes up once before the first
// test. googletest takes ownership of the pointer.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new kestran::LabEnvironment);
  return RUN_ALL_TESTS();
}
