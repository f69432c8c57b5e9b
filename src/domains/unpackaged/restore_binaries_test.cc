/*
 * Tests RestoreUnpackagedBinaries with hand-built archives in a temporary root. The tests cover
 * flattening into /usr/local/bin, refusal to overwrite, refusal of escaping members, the events,
 * and the missing-archive, corrupt-archive and dry-run paths. The fixture places ImageDir inside
 * the temp root and derives from it the archive and scratch paths the phase uses.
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
using testing::TempRoot;

class UnpackagedBinariesRestoreTest : public ::testing::Test {
 protected:
  UnpackagedBinariesRestoreTest() {
    config_.ImageDir = root_.Path("/root/Image");
    root_.Mkdir("/root/Image");
    archive_ = config_.ImageDir + "/unpackaged_binaries.tar.gz";
    scratch_ = config_.ImageDir + "/unpackaged_binaries_extract";
    logs_.set_recorder(&rec_);
  }

  Status Run() {
    PhaseContext ctx{config_, logs_, runner_, root_.root()};
    return RestoreUnpackagedBinaries(ctx);
  }

  TempRoot root_;
  Config config_;
  Logs logs_;
  LogRecord rec_;
  FakeCommandRunner runner_;  // no child process is expected
  std::string archive_, scratch_;
};

using Events = std::vector<std::pair<std::string, std::string>>;

TEST_F(UnpackagedBinariesRestoreTest, InstallsFlattenedWithoutOverwritingAndRefusesUnsafeMembers) {
  // A pre-existing target whose content and 0700 mode must survive the restore.
  root_.Write("/usr/local/bin/existing", "keep me", 0700);
  root_.Mkdir("/outside");
  // Each member is given as name, type flag, content or link target, and mode. Flag '0' is a
  // regular file, '2' a symbolic link; '3' and '6' are types the extraction skips.
  testing::WriteRawArchive(archive_, {
      {"usr/bin/tool", '0', "first tool", 0600},
      {"usr/local/bin/tool", '0', "second tool", 0755},  // same name, later in walk order
      {"usr/sbin/existing", '0', "would overwrite", 0755},
      {"opt/app/helper", '0', "helper", 0700},
      {"/abs/absolute", '0', "abs", 0755},        // kept inside the scratch directory
      {"../../outside/evil", '0', "evil", 0755},  // refused
      {"usr/bin/link", '2', "/usr/bin/tool"},     // links are never installed
      {"dir", '2', root_.Path("/outside")},
      {"dir/through", '0', "evil", 0755},         // refused: through a link
      {"usr/bin/dev", '3'},
      {"usr/bin/fifo", '6'},
  });

  ASSERT_TRUE(Run().ok());

  // Holds usr/bin's copy, because usr/bin is walked before usr/local/bin.
  EXPECT_EQ(root_.Read("/usr/local/bin/tool"), "first tool");
  EXPECT_EQ(root_.Read("/usr/local/bin/existing"), "keep me");
  EXPECT_EQ(root_.Read("/usr/local/bin/helper"), "helper");
  EXPECT_EQ(root_.Read("/usr/local/bin/absolute"), "abs");
  for (const char* p : {"/usr/local/bin/link", "/usr/local/bin/dev", "/usr/local/bin/fifo",
                        "/usr/local/bin/evil", "/usr/local/bin/through", "/outside/through",
                        "/root/outside/evil"})
    EXPECT_FALSE(root_.Exists(p)) << p;
  struct stat st;
  ASSERT_EQ(stat(root_.Path("/usr/local/bin/tool").c_str(), &st), 0);
  // The archive gave 0600, but every restored file is made 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(root_.Path("/usr/local/bin/existing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The scratch directory is gone after a successful run.
  EXPECT_FALSE(root_.Exists("/root/Image/unpackaged_binaries_extract"));

  const std::string p = "[Restore Unpackaged] ";
  // Extraction warnings come first, in member order. Restore lines follow the sorted walk: abs,
  // then opt, then usr/bin, usr/local and usr/sbin. Skipped types are logged as the integer value
  // of the flag character, so '3' prints as 51 and '6' as 54.
  EXPECT_EQ(rec_.text, (std::vector<std::string>{
      p + "Found unpackaged_binaries.tar.gz. Preparing to restore...",
      p + "Warning: refusing tar entry ../../outside/evil would land outside " + scratch_,
      p + "Warning: refusing tar entry dir/through would be written through the symbolic link " + scratch_ + "/dir",
      p + "Skipping tar entry usr/bin/dev of type 51",
      p + "Skipping tar entry usr/bin/fifo of type 54",
      p + "Extracted unpackaged_binaries.tar.gz to " + scratch_,
      p + "Restored /usr/local/bin/absolute",
      p + "Restored /usr/local/bin/helper",
      p + "Restored /usr/local/bin/tool",
      p + "Collision: /usr/local/bin/tool already exists. Skipping overwrite.",  // usr/bin's came first
      p + "Collision: /usr/local/bin/existing already exists. Skipping overwrite.",
      p + "2 collisions encountered (did not overwrite).",
      p + "Removed the temp extract folder: " + scratch_,
      p + "Completed restoring unmanaged binaries safely.",
  }));
  // The collision list keeps walk order, and the count event repeats its size.
  EXPECT_EQ(rec_.events, (Events{
      {"unpackaged_binaries_collisions", R"({"collisions":["/usr/local/bin/tool","/usr/local/bin/existing"]})"},
      {"unpackaged_binaries_collisions_count", R"({"count":2})"},
  }));
  // Restoring binaries runs no commands.
  EXPECT_TRUE(runner_.Transcript().empty());
}

TEST_F(UnpackagedBinariesRestoreTest, NoCollisionsGivesAnEmptyList) {
  testing::WriteRawArchive(archive_, {{"bin/only", '0', "x", 0755}});
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(rec_.events, (Events{{"unpackaged_binaries_collisions", R"({"collisions":[]})"},
                                 {"unpackaged_binaries_collisions_count", R"({"count":0})"}}));
  // Indexed from the end because the cleanup and completion lines always follow the collision
  // summary.
  EXPECT_EQ(rec_.text[rec_.text.size() - 3], "[Restore Unpackaged] No collisions encountered.");
}

// With no archive the phase writes one line and emits no events.
TEST_F(UnpackagedBinariesRestoreTest, MissingArchiveIsOneLineAndNoEvents) {
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(rec_.text, (std::vector<std::string>{
      "[Restore Unpackaged] No 'unpackaged_binaries.tar.gz' found. Skipping restore."}));
  EXPECT_TRUE(rec_.events.empty());
}

// The leftover file stands for an earlier run's scratch. Dry run neither clears nor extracts, so
// the walk finds it and reports it flattened as /usr/local/bin/over without copying it.
TEST_F(UnpackagedBinariesRestoreTest, DryRunNeitherUnpacksNorCopies) {
  config_.DryRun = true;
  testing::WriteRawArchive(archive_, {{"bin/new", '0', "x", 0755}});
  root_.Write("/root/Image/unpackaged_binaries_extract/left/over", "from before", 0755);
  ASSERT_TRUE(Run().ok());
  EXPECT_FALSE(root_.Exists("/usr/local/bin/new"));
  EXPECT_FALSE(root_.Exists("/usr/local/bin/over"));
  EXPECT_EQ(root_.Read("/root/Image/unpackaged_binaries_extract/left/over"), "from before");
  const std::string p = "[Restore Unpackaged] ";
  EXPECT_EQ(rec_.text, (std::vector<std::string>{
      p + "Found unpackaged_binaries.tar.gz. Preparing to restore...",
      p + "DRY RUN: Skipping extraction of " + archive_,
      p + "DRY RUN: skipping actual copy of binaries.",
      p + "DRY RUN: would restore /usr/local/bin/over",
      p + "No collisions encountered.",
      p + "Completed restoring unmanaged binaries safely.",
  }));
}

// The returned message nests the logged text inside the outer error wording, so both prefixes
// appear.
TEST_F(UnpackagedBinariesRestoreTest, CorruptArchiveIsAnError) {
  root_.Write("/root/Image/unpackaged_binaries.tar.gz", "not a gzip stream at all");
  Status s = Run();
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(StartsWith(s.message(), "failed to extract unpackaged_binaries.tar.gz: Failed to extract tar.gz: "))
      << s.message();
}

}  // namespace
}  // namespace kestran
