/*
 * Exercises BackupNetwork against a temporary root whose /etc/os-release selects the family, with
 * the image directory placed inside that root. The fixture records every text line and event the
 * phase logs. It forwards tar commands to the real runner, so each test can open the produced
 * network.tar.gz and check its members. Tests compare the full log, the copied files and their
 * modes, and the runner's transcript across the Red Hat, Debian, dry-run, failure and
 * unknown-family paths.
 */
#include <sys/stat.h>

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

// Member names of a tar.gz, read by the real tar.
std::vector<std::string> listArchive(const std::string& path) {
  // Lists the archive with the real tar rather than the fake runner, so the check sees what tar
  // actually stored.
  CommandResult r = DefaultRunner().Run(MakeCommand({"tar", "-tzf", path}));
  // EXPECT is used because gtest's ASSERT cannot return from a function that returns a value; a
  // failed listing still returns whatever output came back, and the caller's comparison then
  // fails.
  EXPECT_TRUE(r.status.ok()) << r.status.message() << r.err;
  std::vector<std::string> names;
  for (const std::string& line : SplitLines(TrimSpace(r.out))) names.push_back(line);
  return names;
}

// Each test gets a fresh temporary root, config, log recorder and fake runner; Run builds the
// phase context from them at call time.
class BackupNetworkTest : public ::testing::Test {
 protected:
  BackupNetworkTest() {
    // The image directory lives inside the temporary root at "/root/Image", so root_.Read and
    // root_.Exists can inspect the copies by their root-relative paths.
    config_.ImageDir = root_.Path("/root/Image");
    // Every LogText and LogEvent of the phase lands in rec_.text and rec_.events, which the tests
    // compare whole.
    logs_.set_recorder(&rec_);
    // The archive is written by the real tar.
    runner_.OnPrefix({"tar"}, [](const Command& c) { return DefaultRunner().Run(c); });
  }

  // Building the context on each call means edits to config_ or to the recorder made between two
  // runs, as in the failure test, take effect on the next run.
  Status Run() {
    PhaseContext ctx{config_, logs_, runner_, root_.root()};
    return BackupNetwork(ctx);
  }

  TempRoot root_;
  Config config_;
  Logs logs_;
  LogRecord rec_;
  FakeCommandRunner runner_;
};

// A successful phase emits exactly these two events in this order, with compact JSON payloads; an
// error event would sit between them.
const std::vector<std::pair<std::string, std::string>> kStartAndComplete = {
    {"backupNetwork_start", R"({"message":"Backing up network configs..."})"},
    {"backupNetwork_complete", R"({"message":"Network backup complete."})"},
};

// On a Red Hat family host only names starting with ifcfg- are taken, the loopback file included,
// while route-eth0 in the same directory is left out.
TEST_F(BackupNetworkTest, RedHatTakesOnlyInterfaceScripts) {
  root_.Write("/etc/os-release", "ID=\"rocky\"\nVERSION_ID=\"9.3\"\n");
  root_.Write("/etc/sysconfig/network-scripts/ifcfg-eth0", "DEVICE=eth0\n", 0600);
  root_.Write("/etc/sysconfig/network-scripts/ifcfg-lo", "DEVICE=lo\n");
  root_.Write("/etc/sysconfig/network-scripts/route-eth0", "10.0.0.0/8 via 10.1.1.1\n");

  ASSERT_TRUE(Run().ok());

  const std::string img = config_.ImageDir;
  EXPECT_EQ(rec_.text, (std::vector<std::string>{
                           "[Source] Backing up network configuration...",
                           "Copied /etc/sysconfig/network-scripts/ifcfg-eth0 -> " + img + "/networkBackup/ifcfg-eth0",
                           "Copied /etc/sysconfig/network-scripts/ifcfg-lo -> " + img + "/networkBackup/ifcfg-lo",
                           "Created network.tar.gz in " + img,
                           "[Source] Network backup complete.",
                       }));
  EXPECT_EQ(rec_.events, kStartAndComplete);
  // Members are relative to the image directory, so the archive unpacks into a networkBackup
  // directory wherever it is extracted.
  EXPECT_EQ(listArchive(img + "/network.tar.gz"),
            (std::vector<std::string>{"networkBackup/ifcfg-eth0", "networkBackup/ifcfg-lo"}));
  EXPECT_EQ(root_.Read("/root/Image/networkBackup/ifcfg-eth0"), "DEVICE=eth0\n");
  struct stat st;
  ASSERT_EQ(stat((img + "/networkBackup/ifcfg-eth0").c_str(), &st), 0);
  // The copy keeps the source's 0600 permission bits rather than taking a default mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(root_.Exists("/root/Image/networkBackup/route-eth0"));
  // The list file's name is generated per run, so the expected command reads it back from argv[4]
  // of the recorded call: tar, -czf, archive, -T, list.
  EXPECT_EQ(runner_.Transcript(),
            (std::vector<std::string>{"tar -czf " + img + "/network.tar.gz -T " +
                                      runner_.calls()[0].argv[4]}));
  // tar runs with the image directory as its working directory, which is what makes the listed
  // paths come out as networkBackup/<name>.
  EXPECT_EQ(runner_.calls()[0].dir, img);
  // The list file is private and gone once the phase ends.
  EXPECT_FALSE(PathExists(runner_.calls()[0].argv[4]));
}

// A missing scripts directory is logged and passed over; networkBackup is still created, but with
// nothing copied no archive is written and tar is never run.
TEST_F(BackupNetworkTest, RedHatWithoutScriptsDirectoryCompletesWithoutArchive) {
  root_.Write("/etc/os-release", "ID=centos\nVERSION_ID=7\n");

  ASSERT_TRUE(Run().ok());

  EXPECT_EQ(rec_.text, (std::vector<std::string>{
                           "[Source] Backing up network configuration...",
                           "Skipping /etc/sysconfig/network-scripts; not found or inaccessible.",
                           "[Source] Network backup complete.",
                       }));
  EXPECT_EQ(rec_.events, kStartAndComplete);
  EXPECT_TRUE(root_.Exists("/root/Image/networkBackup"));
  EXPECT_FALSE(root_.Exists("/root/Image/network.tar.gz"));
  EXPECT_TRUE(runner_.calls().empty());
}

void writeDebianTree(const TempRoot& root) {
  root.Write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n");
  root.Write("/etc/netplan/a/50-net.yaml", "first\n");
  root.Write("/etc/netplan/b/50-net.yaml", "second\n");
  root.Write("/etc/netplan/01-base.yaml", "base\n");
  root.Write("/etc/netplan/02-other.yml", "not captured\n");
  root.Write("/etc/network/interfaces", "auto lo\n");
  root.Write("/etc/network/interfaces.d/eth0", "iface eth0 inet dhcp\n");
  root.Mkdir("/etc/network/interfaces.d/sub");
}

TEST_F(BackupNetworkTest, DebianTakesNetplanAndIfupdownFiles) {
  writeDebianTree(root_);

  ASSERT_TRUE(Run().ok());

  const std::string nb = config_.ImageDir + "/networkBackup/";
  EXPECT_EQ(rec_.text, (std::vector<std::string>{
                           "[Source] Backing up network configuration...",
                           "Copied /etc/netplan/01-base.yaml -> " + nb + "01-base.yaml",
                           "Copied /etc/netplan/a/50-net.yaml -> " + nb + "50-net.yaml",
                           "Copied /etc/netplan/b/50-net.yaml -> " + nb + "50-net.yaml",
                           "Copied /etc/network/interfaces -> " + nb + "interfaces",
                           "Copied /etc/network/interfaces.d/eth0 -> " + nb + "interfaces.d_eth0",
                           "Created network.tar.gz in " + config_.ImageDir,
                           "[Source] Network backup complete.",
                       }));
  EXPECT_EQ(rec_.events, kStartAndComplete);
  // The later of two same-named netplan files wins; both copies stand in the list.
  EXPECT_EQ(root_.Read("/root/Image/networkBackup/50-net.yaml"), "second\n");
  EXPECT_EQ(listArchive(config_.ImageDir + "/network.tar.gz"),
            (std::vector<std::string>{"networkBackup/01-base.yaml", "networkBackup/50-net.yaml",
                                      "networkBackup/50-net.yaml", "networkBackup/interfaces",
                                      "networkBackup/interfaces.d_eth0"}));
  // The .yml extension does not match, so 02-other.yml stays behind.
  EXPECT_FALSE(root_.Exists("/root/Image/networkBackup/02-other.yml"));

  // Extracting anywhere recreates networkBackup there.
  TempRoot elsewhere;
  // A separate temporary root shows that the archive does not depend on where the image directory
  // is.
  elsewhere.Mkdir("/x");
  ASSERT_TRUE(DefaultRunner()
                  .Run(MakeCommand({"tar", "-xzf", config_.ImageDir + "/network.tar.gz", "-C",
                                    elsewhere.Path("/x")}))
                  .status.ok());
  EXPECT_EQ(elsewhere.Read("/x/networkBackup/interfaces.d_eth0"), "iface eth0 inet dhcp\n");
}

// With DryRun each copy is only announced, and unlike a real run the interfaces.d/sub directory is
// announced too. networkBackup is still created, but no file is copied and tar is not run.
TEST_F(BackupNetworkTest, DryRunAnnouncesCopiesAndWritesNothing) {
  writeDebianTree(root_);
  config_.DryRun = true;

  ASSERT_TRUE(Run().ok());

  const std::string nb = config_.ImageDir + "/networkBackup/";
  EXPECT_EQ(rec_.text, (std::vector<std::string>{
                           "[Source] Backing up network configuration...",
                           "[DRY RUN] Would copy /etc/netplan/01-base.yaml -> " + nb + "01-base.yaml",
                           "[DRY RUN] Would copy /etc/netplan/a/50-net.yaml -> " + nb + "50-net.yaml",
                           "[DRY RUN] Would copy /etc/netplan/b/50-net.yaml -> " + nb + "50-net.yaml",
                           "[DRY RUN] Would copy /etc/network/interfaces -> " + nb + "interfaces",
                           "[DRY RUN] Would copy /etc/network/interfaces.d/eth0 -> " + nb + "interfaces.d_eth0",
                           "[DRY RUN] Would copy /etc/network/interfaces.d/sub -> " + nb + "interfaces.d_sub",
                           "[Source] Network backup complete.",
                       }));
  EXPECT_EQ(rec_.events, kStartAndComplete);
  EXPECT_TRUE(IsDirectory(nb));
  EXPECT_FALSE(PathExists(nb + "interfaces"));
  EXPECT_FALSE(root_.Exists("/root/Image/network.tar.gz"));
  EXPECT_TRUE(runner_.calls().empty());
}

// With tar faked to exit 2, the error is the third text line (after the start line and the one
// copy line) and the second event; the phase still returns ok and completes.
TEST_F(BackupNetworkTest, FailuresOfTheArchiveAndTheBackupDirectory) {
  root_.Write("/etc/os-release", "ID=ubuntu\nVERSION_ID=\"22.04\"\n");
  root_.Write("/etc/network/interfaces", "auto lo\n");
  // This rule is registered after the fixture's forwarding rule for the same prefix, and the
  // expectations below rely on it being the one applied.
  runner_.OnPrefix({"tar"}, FakeCommandRunner::Exit(2));

  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(rec_.text[2], "ERROR tarring network files: exit status 2");
  EXPECT_EQ(rec_.events[1], (std::pair<std::string, std::string>{
                                "backupNetwork_error",
                                R"({"error":"ERROR tarring network files: exit status 2"})"}));
  EXPECT_EQ(rec_.events.back().first, "backupNetwork_complete");

  // A file where the image directory should be: the phase stops.
  LogRecord rec2;
  logs_.set_recorder(&rec2);
  // A regular file at the image path makes creating networkBackup below it fail. This is the
  // failure that ends the phase with an error status.
  root_.Write("/blocked", "");
  config_.ImageDir = root_.Path("/blocked");
  Status s = Run();
  ASSERT_FALSE(s.ok());
  const std::string why = "mkdir " + config_.ImageDir + ": not a directory";
  EXPECT_EQ(s.message(), why);
  // The text line carries an "ERROR: " prefix that the event's error payload lacks, and no
  // completion line or event follows the error.
  EXPECT_EQ(rec2.text, (std::vector<std::string>{
                           "[Source] Backing up network configuration...",
                           "ERROR: Could not create network backup dir: " + why,
                       }));
  EXPECT_EQ(rec2.events.back(),
            (std::pair<std::string, std::string>{
                "backupNetwork_error",
                DumpJSON({{"error", "Could not create network backup dir: " + why}})}));
}

// An unrecognised ID skips the phase even though /etc/network/interfaces exists, and no command is
// run; the start and completion lines are still logged.
TEST_F(BackupNetworkTest, UnknownFamilyCopiesNothing) {
  root_.Write("/etc/os-release", "ID=arch\n");
  root_.Write("/etc/network/interfaces", "auto lo\n");
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(rec_.text, (std::vector<std::string>{
                           "[Source] Backing up network configuration...",
                           "Unknown distro. Skipping network backup.",
                           "[Source] Network backup complete.",
                       }));
  EXPECT_TRUE(runner_.calls().empty());
}

}  // namespace
}  // namespace kestran
