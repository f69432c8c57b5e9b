/*
 * Tests restoreNetworkWithEnv with a lambda in place of the process environment, so each test
 * chooses whether an SSH session is seen. Archives are built with the real tar in the layout the
 * capture produces, and tar calls made by the phase are forwarded to the real runner. Restart
 * commands are scripted on the fake runner with On and Exit. Each test checks the text log, the
 * events, the files under the temporary root and the runner's transcript.
 */
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/log.h"
#include "config/config.h"
#include "domains/network/network.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;
using testing::TempRoot;

// os-release contents that make the destination read as Red Hat family and as Debian family
// respectively.
const char kRocky[] = "ID=\"rocky\"\nVERSION_ID=\"9.3\"\n";
const char kDebian[] = "ID=debian\nVERSION_ID=\"12\"\n";

class RestoreNetworkTest : public ::testing::Test {
 protected:
  RestoreNetworkTest() {
    config_.ImageDir = root_.Path("/root/Image");
    // The image directory must exist before writeArchive writes network.tar.gz into it.
    root_.Mkdir("/root/Image");
    logs_.set_recorder(&rec_);
    // Extraction really unpacks, so staged copies exist for the install step to find.
    runner_.OnPrefix({"tar"}, [](const Command& c) { return DefaultRunner().Run(c); });
  }

  // Packs the given copies as the capture does: members networkBackup/<name>.
  void writeArchive(const std::map<std::string, std::string>& copies) {
    // Files are written under a separate temporary root with mode 0640 and archived with -C, so
    // the members are exactly networkBackup/<name>, in std::map name order. A failed ASSERT in
    // this helper returns only from the helper, not from the calling test.
    TempRoot src;
    std::vector<std::string> argv = {"tar", "-czf", config_.ImageDir + "/network.tar.gz", "-C",
                                     src.path()};
    for (const auto& [name, content] : copies) {
      src.Write("/networkBackup/" + name, content, 0640);
      argv.push_back("networkBackup/" + name);
    }
    ASSERT_TRUE(DefaultRunner().Run(MakeCommand(argv)).status.ok());
  }

  Status Run(bool ssh_session) {
    PhaseContext ctx{config_, logs_, runner_, root_.root()};
    // Only SSH_CONNECTION gets a value, and only when ssh_session is true; every other name reads
    // as unset.
    return restoreNetworkWithEnv(ctx, [ssh_session](const std::string& name) {
      return ssh_session && name == "SSH_CONNECTION" ? "10.0.0.1 50000 10.0.0.2 22" : "";
    });
  }

  // The extraction command as the transcript records it, used as the first expected call.
  std::string tarCall() const {
    return "tar -xzf " + config_.ImageDir + "/network.tar.gz -C " + config_.ImageDir +
           "/networkStaging";
  }

  TempRoot root_;
  Config config_;
  Logs logs_;
  LogRecord rec_;
  FakeCommandRunner runner_;
};

// Names from both families plus route-eth0, which neither family installs, so each test shows
// which subset its family picks.
const std::map<std::string, std::string> kMixedCopies = {
    {"ifcfg-eth0", "DEVICE=eth0\n"},
    {"route-eth0", "10.0.0.0/8 via 10.1.1.1\n"},
    {"50-net.yaml", "network: {}\n"},
    {"interfaces", "auto lo\n"},
    {"interfaces.d_eth1", "iface eth1 inet dhcp\n"},
};

// In an SSH session a Red Hat destination gets only ifcfg-eth0, an unrelated existing ifcfg-eth9
// is left alone, no Debian paths are created, and the only command run is the extraction.
TEST_F(RestoreNetworkTest, SshSessionInstallsRedHatFilesAndRestartsNothing) {
  root_.Write("/etc/os-release", kRocky);
  root_.Write("/etc/sysconfig/network-scripts/ifcfg-eth9", "untouched\n");
  writeArchive(kMixedCopies);

  ASSERT_TRUE(Run(/*ssh_session=*/true).ok());

  const std::string img = config_.ImageDir;
  const std::string staged = img + "/networkStaging/networkBackup/";
  const std::string rule = "========================================";
  EXPECT_EQ(rec_.text, (std::vector<std::string>{
                           "[Destination] Restoring network configuration...",
                           "Extracted " + img + "/network.tar.gz -> " + img + "/networkStaging",
                           "Restored network file " + staged + "ifcfg-eth0 -> /etc/sysconfig/network-scripts/ifcfg-eth0",
                           rule,
                           "IMPORTANT: Network restart required but SSH session detected",
                           rule,
                           "Network configuration files have been restored, but automatic restart",
                           "has been skipped to prevent dropping the SSH connection.",
                           "",
                           "MANUAL ACTION REQUIRED after migration completes:",
                           "  Run: systemctl restart network",
                           "  OR:  systemctl restart NetworkManager",
                           "  OR:  Reboot the system",
                           "",
                           "WARNING: The new network configuration will NOT be active until you",
                           "manually restart the network or reboot the system.",
                           rule,
                           "[Destination] Network restore complete.",
                       }));
  EXPECT_EQ(rec_.events, (std::vector<std::pair<std::string, std::string>>{
                             {"restoreNetwork_start", R"({"message":"Restoring network configs..."})"},
                             {"restoreNetwork_complete", R"({"message":"Network restore complete."})"},
                         }));
  EXPECT_EQ(runner_.Transcript(), std::vector<std::string>{tarCall()});
  EXPECT_EQ(root_.Read("/etc/sysconfig/network-scripts/ifcfg-eth0"), "DEVICE=eth0\n");
  EXPECT_EQ(root_.Read("/etc/sysconfig/network-scripts/ifcfg-eth9"), "untouched\n");
  EXPECT_FALSE(root_.Exists("/etc/sysconfig/network-scripts/route-eth0"));
  EXPECT_FALSE(root_.Exists("/etc/netplan"));
  EXPECT_FALSE(root_.Exists("/etc/network"));
}

TEST_F(RestoreNetworkTest, DebianInstallsNetplanAndIfupdownFiles) {
  root_.Write("/etc/os-release", kDebian);
  root_.Write("/etc/netplan/50-net.yaml", "old\n", 0600);  // overwritten in place, keeps its mode
  root_.Write("/etc/netplan/99-local.yaml", "kept\n");
  writeArchive(kMixedCopies);
  // Scripting netplan apply to succeed means the networking fallback is never tried.
  runner_.On({"netplan", "apply"}, FakeCommandRunner::Ok());

  ASSERT_TRUE(Run(/*ssh_session=*/false).ok());

  const std::string staged = config_.ImageDir + "/networkStaging/networkBackup/";
  std::vector<std::string> expected = {
      "Restored " + staged + "50-net.yaml -> /etc/netplan/50-net.yaml",
      "Restored " + staged + "interfaces -> /etc/network/interfaces",
      "Restored " + staged + "interfaces.d_eth1 -> /etc/network/interfaces.d/eth1",
      "Local execution detected - safe to restart network automatically",
      "Applying network configuration...",
      "Network restart complete",
      "[Destination] Network restore complete.",
  };
  // Skips the start and extraction lines; the staged files are installed in sorted name order.
  EXPECT_EQ(std::vector<std::string>(rec_.text.begin() + 2, rec_.text.end()), expected);
  EXPECT_EQ(root_.Read("/etc/netplan/50-net.yaml"), "network: {}\n");
  struct stat st;
  ASSERT_EQ(stat(root_.Path("/etc/netplan/50-net.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Existing netplan files that are not in the archive are left in place.
  EXPECT_EQ(root_.Read("/etc/netplan/99-local.yaml"), "kept\n");
  EXPECT_EQ(root_.Read("/etc/network/interfaces.d/eth1"), "iface eth1 inet dhcp\n");
  EXPECT_FALSE(root_.Exists("/etc/sysconfig"));
  EXPECT_EQ(runner_.Transcript(), (std::vector<std::string>{tarCall(), "netplan apply"}));
}

// The local restart path: the family's command, its single fallback, and the warnings.
TEST_F(RestoreNetworkTest, LocalRestartFallsBackOnce) {
  // One row per scenario: the exit codes to script, the commands expected after the extraction,
  // and the log lines expected between the "Local execution detected" line and the final
  // completion line.
  struct Case {
    const char* name;
    const char* os_release;
    std::vector<std::pair<std::vector<std::string>, int>> exits;
    std::vector<std::string> transcript;
    std::vector<std::string> lines;
  };
  // Take the second row as an example: network exits 5 and NetworkManager exits 1, so both
  // warnings appear, yet "Network restart complete" still follows.
  const std::vector<Case> cases = {
      {"red hat, network unit missing",
       kRocky,
       {{{"systemctl", "restart", "network"}, 5}, {{"systemctl", "restart", "NetworkManager"}, 0}},
       {"systemctl restart network", "systemctl restart NetworkManager"},
       {"Restarting network service...", "Warning: network restart failed: exit status 5",
        "Trying NetworkManager instead...", "Network restart complete"}},
      {"red hat, both fail",
       kRocky,
       {{{"systemctl", "restart", "network"}, 5}, {{"systemctl", "restart", "NetworkManager"}, 1}},
       {"systemctl restart network", "systemctl restart NetworkManager"},
       {"Restarting network service...", "Warning: network restart failed: exit status 5",
        "Trying NetworkManager instead...",
        "Warning: NetworkManager restart also failed: exit status 1", "Network restart complete"}},
      {"debian, netplan missing",
       kDebian,
       {{{"netplan", "apply"}, 127}, {{"systemctl", "restart", "networking"}, 1}},
       {"netplan apply", "systemctl restart networking"},
       {"Applying network configuration...", "Warning: netplan apply failed: exit status 127",
        "Trying networking service restart...",
        "Warning: networking restart also failed: exit status 1", "Network restart complete"}},
      {"neither family", "ID=arch\n", {}, {}, {"Network restart complete"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case builds its own root, runner and logs, so no scripted exit or log line carries
    // over between cases.
    TempRoot root;
    root.Write("/etc/os-release", c.os_release);
    FakeCommandRunner runner;
    for (const auto& [argv, code] : c.exits) runner.On(argv, FakeCommandRunner::Exit(code));
    Config config;
    config.ImageDir = root.Path("/img");
    root.Write("/img/network.tar.gz", "");  // present but unpackable: extraction only warns
    // Faking tar to exit 2 leaves the staging directory empty, so no install lines appear between
    // the extraction error and the restart.
    runner.OnPrefix({"tar"}, FakeCommandRunner::Exit(2));
    Logs logs;
    LogRecord rec;
    logs.set_recorder(&rec);
    PhaseContext ctx{config, logs, runner, root.root()};
    // Every variable reads as unset, so each case takes the local restart path.
    ASSERT_TRUE(restoreNetworkWithEnv(ctx, [](const std::string&) { return ""; }).ok());

    std::vector<std::string> transcript = runner.Transcript();
    // The first recorded call is always the faked extraction.
    transcript.erase(transcript.begin());  // the extraction
    EXPECT_EQ(transcript, c.transcript);
    // After the start line, the extraction error and (for neither family) the skip line.
    auto begin = std::find(rec.text.begin(), rec.text.end(),
                           "Local execution detected - safe to restart network automatically");
    ASSERT_NE(begin, rec.text.end());
    // begin + 1 skips the "Local execution detected" line, and end() - 1 drops "[Destination]
    // Network restore complete.".
    EXPECT_EQ(std::vector<std::string>(begin + 1, rec.text.end() - 1), c.lines);
    EXPECT_EQ(rec.text[1], "ERROR extracting network.tar.gz: exit status 2");
    // The event's error is the bare "exit status 2", without the text line's prefix.
    EXPECT_EQ(rec.events[1], (std::pair<std::string, std::string>{"restoreNetwork_error",
                                                                  R"({"error":"exit status 2"})"}));
    EXPECT_EQ(rec.events.back().first, "restoreNetwork_complete");
  }
}

// Debian-named copies on a Red Hat destination match no ifcfg- rule, so nothing is written and the
// SSH banner directly follows the extraction line at index 2.
TEST_F(RestoreNetworkTest, DebianSourceOnRedHatDestinationInstallsNothing) {
  root_.Write("/etc/os-release", kRocky);
  writeArchive({{"50-net.yaml", "x\n"}, {"interfaces", "auto lo\n"}});

  ASSERT_TRUE(Run(/*ssh_session=*/true).ok());

  EXPECT_FALSE(root_.Exists("/etc/sysconfig"));
  EXPECT_FALSE(root_.Exists("/etc/netplan"));
  EXPECT_FALSE(root_.Exists("/etc/network"));
  EXPECT_EQ(rec_.text[2], "========================================");
  EXPECT_EQ(rec_.events.back().first, "restoreNetwork_complete");
}

// stat finds no archive, so only the start event is emitted and no completion line or event
// follows.
TEST_F(RestoreNetworkTest, MissingArchiveSkipsWithoutCompletion) {
  root_.Write("/etc/os-release", kDebian);
  ASSERT_TRUE(Run(/*ssh_session=*/false).ok());
  EXPECT_EQ(rec_.text, (std::vector<std::string>{
                           "[Destination] Restoring network configuration...",
                           "No network.tar.gz found. Skipping network restore.",
                       }));
  EXPECT_EQ(rec_.events.size(), 1u);
  EXPECT_TRUE(runner_.calls().empty());
}

// Dry run neither creates networkStaging nor runs tar, netplan or systemctl, even outside an SSH
// session.
TEST_F(RestoreNetworkTest, DryRunTouchesNothing) {
  root_.Write("/etc/os-release", kDebian);
  writeArchive(kMixedCopies);
  config_.DryRun = true;

  ASSERT_TRUE(Run(/*ssh_session=*/false).ok());

  EXPECT_EQ(rec_.text, (std::vector<std::string>{
                           "[Destination] Restoring network configuration...",
                           "[DRY RUN] Would extract network.tar.gz to staging.",
                           "[DRY RUN] Would restore network files from staging to system paths.",
                           "[Destination] Network restore complete.",
                       }));
  EXPECT_EQ(rec_.events.back().first, "restoreNetwork_complete");
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_FALSE(root_.Exists("/root/Image/networkStaging"));
  EXPECT_FALSE(root_.Exists("/etc/netplan"));
}

// A regular file at networkStaging makes MkdirAll fail, and the phase returns that status before
// tar is run.
TEST_F(RestoreNetworkTest, StagingDirectoryFailureStopsThePhase) {
  root_.Write("/etc/os-release", kDebian);
  writeArchive({{"interfaces", "auto lo\n"}});
  root_.Write("/root/Image/networkStaging", "a file in the way\n");

  Status s = Run(/*ssh_session=*/false);

  const std::string why = "mkdir " + config_.ImageDir + "/networkStaging: not a directory";
  EXPECT_EQ(s.message(), why);
  // The error is both the last text line and the last event, so no completion follows it.
  EXPECT_EQ(rec_.text.back(), "Cannot create staging dir for network restore: " + why);
  EXPECT_EQ(rec_.events.back(),
            (std::pair<std::string, std::string>{
                "restoreNetwork_error",
                DumpJSON({{"error", "Cannot create staging dir for network restore: " + why}})}));
  EXPECT_TRUE(runner_.calls().empty());
}

// Each of the three variables alone triggers detection, while another SSH-related variable such as
// SSH_AUTH_SOCK does not.
TEST(InsideSSHSession, AnyOfTheThreeVariables) {
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(insideSSHSession([&](const std::string& n) { return n == name ? "x" : ""; }));
  }
  EXPECT_FALSE(insideSSHSession([](const std::string& n) { return n == "SSH_AUTH_SOCK" ? "x" : ""; }));
}

}  // namespace
}  // namespace kestran
