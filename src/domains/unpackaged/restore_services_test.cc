/*
 * Tests RestoreUnpackagedServices and StagedServiceUnits with hand-built archives in a temporary
 * root. They check that files land at their recorded paths with the expected modes, that escaping
 * members are refused and unknown types skipped, and the exact log and command order. They also
 * cover the skip, error and dry-run paths. The fixture scripts success answers for the only two
 * commands the phase can run.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/log.h"
#include "config/config.h"
#include "testing/test_archive.h"
#include "domains/unpackaged/unpackaged.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;
using testing::Member;
using testing::TempRoot;

class UnpackagedServicesRestoreTest : public ::testing::Test {
 protected:
  UnpackagedServicesRestoreTest() {
    config_.ImageDir = root_.Path("/root/Image");
    root_.Mkdir("/root/Image");
    archive_ = config_.ImageDir + "/custom_services_backup.tar.gz";
    staging_ = config_.ImageDir + "/unpackaged_services_restore";
    logs_.set_recorder(&rec_);
    runner_.On({"systemctl", "daemon-reload"}, FakeCommandRunner::Ok());
    runner_.On({"/usr/sbin/restorecon", "-R", "/"}, FakeCommandRunner::Ok());
  }

  Status Run() {
    PhaseContext ctx{config_, logs_, runner_, root_.root()};
    return RestoreUnpackagedServices(ctx);
  }

  TempRoot root_;
  Config config_;
  Logs logs_;
  LogRecord rec_;
  FakeCommandRunner runner_;
  std::string archive_, staging_;
};

// Returns only the permission bits, or 0 when the path cannot be stat'ed.
mode_t modeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(UnpackagedServicesRestoreTest, PutsFilesBackAtTheirPathsAndRefusesEscapes) {
  // An empty file is enough: its presence under the root is what makes the phase run restorecon.
  root_.Write("/usr/sbin/restorecon", "", 0755);
  root_.Write("/etc/existing.conf", "old", 0600);
  root_.Mkdir("/outside");
  // Mixes a normal unit, a nested program, an overwrite of an existing file, a device, a ".."
  // escape, and a link followed by a member written through it.
  testing::WriteRawArchive(archive_, {
      {"etc/systemd/system/app.service", '0', "[Service]\n", 0644},
      {"opt/app/bin/run", '0', "#!/bin/sh\n", 0750},
      {"etc/existing.conf", '0', "new", 0644},
      {"etc/systemd/system/masked.service", '3'},
      {"../../outside/escape", '0', "x"},
      {"opt/lnk", '2', root_.Path("/outside")},
      {"opt/lnk/through", '0', "x"},
  });

  ASSERT_TRUE(Run().ok());

  EXPECT_EQ(root_.Read("/etc/systemd/system/app.service"), "[Service]\n");
  EXPECT_EQ(root_.Read("/opt/app/bin/run"), "#!/bin/sh\n");
  // The new file keeps its archived 0750, while the directory created for it gets 0755.
  EXPECT_EQ(modeOf(root_.Path("/opt/app/bin/run")), 0750u);
  EXPECT_EQ(modeOf(root_.Path("/opt/app/bin")), 0755u);
  // The content is replaced, but the existing file's 0600 mode is kept.
  EXPECT_EQ(root_.Read("/etc/existing.conf"), "new");
  EXPECT_EQ(modeOf(root_.Path("/etc/existing.conf")), 0600u);  // keeps its mode
  EXPECT_FALSE(root_.Exists("/etc/systemd/system/masked.service"));
  EXPECT_FALSE(root_.Exists("/outside/through"));
  EXPECT_FALSE(root_.Exists("/root/outside/escape"));
  EXPECT_FALSE(root_.Exists("/outside/escape"));

  const std::string s = staging_;
  // Extraction messages follow member order. Restore lines follow the sorted staging walk, which
  // includes the staged link even though only its parent directory is made.
  EXPECT_EQ(rec_.text, (std::vector<std::string>{
      "Extracting " + archive_ + " -> " + s,
      "Skipping unknown tar entry etc/systemd/system/masked.service of type 51",
      "Warning: refusing tar entry ../../outside/escape would land outside " + s,
      "Warning: refusing tar entry opt/lnk/through would be written through the symbolic link " + s + "/opt/lnk",
      "Extraction complete.",
      "Restored file " + s + "/etc/existing.conf -> /etc/existing.conf",
      "Restored file " + s + "/etc/systemd/system/app.service -> /etc/systemd/system/app.service",
      "Restored file " + s + "/opt/app/bin/run -> /opt/app/bin/run",
      "Restored file " + s + "/opt/lnk -> /opt/lnk",  // a link: only its directory is made
      "Running SELinux restorecon -R / ...",
      "Reloading systemd to pick up new services (if any).",
      "Unpackaged services restore complete.",
  }));
  EXPECT_FALSE(root_.Exists("/opt/lnk"));
  // restorecon runs before daemon-reload, and these are the only commands.
  EXPECT_EQ(runner_.Transcript(), (std::vector<std::string>{"/usr/sbin/restorecon -R /", "systemctl daemon-reload"}));
  ASSERT_EQ(rec_.events.size(), 1u);
  EXPECT_EQ(rec_.events[0].first, "restore_unpackaged_services_complete");
}

// Shows which staged entries count as units: app.timer, the drop-in, the device entry and the file
// under opt are excluded, and the init script is named legacy.service.
TEST_F(UnpackagedServicesRestoreTest, NamesTheUnitsItPutInPlace) {
  testing::WriteRawArchive(archive_, {
      {"etc/systemd/system/app.service", '0', "[Service]\n", 0644},
      {"etc/systemd/system/app.service.d/override.conf", '0', "[Service]\n", 0644},
      {"etc/systemd/system/app.timer", '0', "[Timer]\n", 0644},
      {"etc/systemd/system/masked.service", '3'},
      {"lib/systemd/system/vendor.service", '0', "[Service]\n", 0644},
      {"etc/init.d/legacy", '0', "#!/bin/sh\n", 0755},
      {"opt/app/run.service", '0', "not a unit directory", 0644},
  });
  PhaseContext ctx{config_, logs_, runner_, root_.root()};
  // Before any restore the staging directory does not exist, so the list is empty.
  EXPECT_TRUE(StagedServiceUnits(ctx).empty());
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(StagedServiceUnits(ctx),
            (std::vector<std::string>{"app.service", "legacy.service", "vendor.service"}));
}

// A missing archive logs one line, emits the skip event and runs no command.
TEST_F(UnpackagedServicesRestoreTest, MissingArchiveSkips) {
  ASSERT_TRUE(Run().ok());
  const std::string msg = "No unpackaged services backup found at " + archive_ + ". Skipping restore.";
  EXPECT_EQ(rec_.text, (std::vector<std::string>{msg}));
  ASSERT_EQ(rec_.events.size(), 1u);
  EXPECT_EQ(rec_.events[0].first, "restore_unpackaged_services_skip");
  EXPECT_TRUE(runner_.Transcript().empty());
}

// Extraction failure goes through fail: one error event, and neither restorecon nor daemon-reload
// runs.
TEST_F(UnpackagedServicesRestoreTest, CorruptArchiveFailsWithItsEvent) {
  root_.Write("/root/Image/custom_services_backup.tar.gz", "garbage that is not gzip");
  Status s = Run();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(StartsWith(s.message(), "Failed to extract " + archive_ + ": ")) << s.message();
  ASSERT_EQ(rec_.events.size(), 1u);
  EXPECT_EQ(rec_.events[0].first, "restore_unpackaged_services_error");
  EXPECT_TRUE(runner_.Transcript().empty());
}

// Dry run leaves no restored file and no staging directory, and asks the runner for nothing.
TEST_F(UnpackagedServicesRestoreTest, DryRunChangesNothing) {
  config_.DryRun = true;
  testing::WriteRawArchive(archive_, {{"etc/systemd/system/app.service", '0', "x"}});
  ASSERT_TRUE(Run().ok());
  EXPECT_FALSE(root_.Exists("/etc/systemd/system/app.service"));
  EXPECT_FALSE(root_.Exists("/root/Image/unpackaged_services_restore"));
  EXPECT_TRUE(runner_.Transcript().empty());
  EXPECT_TRUE(runner_.unexpected().empty());
}

}  // namespace
}  // namespace kestran
