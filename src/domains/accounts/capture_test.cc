/*
 * Tests the capture phase on a temporary host tree. They check the text lines and events
 * BackupUsersGroups logs, the modes of the copies and of the archive, that the archive unpacks
 * flat and that the temporary list file is removed. Further cases cover the dry run, failures of
 * directory creation and of tar through a fake runner, and the line counting behind the user and
 * group totals.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "domains/accounts/accounts.h"
#include "testing/fake_runner.h"
#include "testing/phase_fixture.h"

namespace kestran {
namespace {

using testing::Events;
using testing::Lines;
using testing::ModeOf;

// A source host tree with the image directory inside it; TMPDIR points at a private directory
// so the list file can be seen to go away.
struct CaptureFixture : testing::PhaseFixture {
  // TMPDIR as found, with empty meaning unset, so the destructor can put it back.
  std::string old_tmpdir;

  CaptureFixture() {
    t.Mkdir("/tmp");
    const char* old = getenv("TMPDIR");
    old_tmpdir = old ? old : "";
    // Points temporary files at the fixture's /tmp, which TmpEntries lists.
    setenv("TMPDIR", t.Path("/tmp").c_str(), 1);
    // Counts as 3 users: root, the comment line and alice, which has no final newline. The empty
    // and space-only lines are skipped.
    t.Write("/etc/passwd",
            "root:x:0:0:root:/root:/bin/bash\n\n   \n# a comment counts\n"
            "alice:x:1000:1000::/home/alice:/bin/bash",
            0644);
    // The tab-only line is blank, so this counts as 2 groups.
    t.Write("/etc/group", "root:x:0:\n\t\nalice:x:1000:\n", 0644);
    // Mode 0000 lets the tests see that the copy keeps the source mode even when it is the
    // tightest one.
    t.Write("/etc/shadow", "root:$6$hash:19000::::::\n", 0000);
    t.Write("/etc/gshadow", "root:*::\n", 0640);
  }
  ~CaptureFixture() {
    if (old_tmpdir.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir.c_str(), 1);
    }
  }
  // Lists the fixture /tmp with the real ls, hidden names included, so an empty result shows the
  // list file was removed.
  Lines TmpEntries() const {
    Lines names;
    CommandResult r = RealCommandRunner().Run(MakeCommand({"ls", "-A", t.Path("/tmp")}));
    for (const std::string& n : SplitLines(r.out)) {
      if (!n.empty()) names.push_back(n);
    }
    return names;
  }
};

TEST(BackupUsersGroups, CopiesKeepTheirModesAndTheArchiveIsFlatAndClosed) {
  CaptureFixture f;
  // Without gshadow, the stat in CopyKeepingMode fails, so only three files are copied and
  // archived.
  unlink(f.t.Path("/etc/gshadow").c_str());
  ASSERT_TRUE(BackupUsersGroups(f.ctx).ok());

  const std::string dir = f.image + "/usersGroupsBackup";
  const std::string no_gshadow =
      "open " + f.t.Path("/etc/gshadow") + ": No such file or directory";
  // Copy lines follow kAccountFiles order, and the missing gshadow gives a warning carrying the
  // stat error while the run goes on.
  EXPECT_EQ(f.rec.text,
            (Lines{"Backing up users and groups (including shadow info)...",
                   "Copied /etc/passwd -> " + dir + "/passwd",
                   "Copied /etc/group -> " + dir + "/group",
                   "Copied /etc/shadow -> " + dir + "/shadow",
                   "WARNING: Could not copy /etc/gshadow: stat " + f.t.Path("/etc/gshadow") +
                       ": No such file or directory",
                   "Created userGroupFiles.tar.gz in " + f.image,
                   "Found 3 users and 2 groups on the system.",
                   "Backup of users and groups completed."}));
  const std::string data = R"({"userGroupFiles":[")" + dir + R"(/passwd",")" + dir +
                           R"(/group",")" + dir + R"(/shadow"],"userCount":3,"groupCount":2})";
  EXPECT_EQ(f.rec.events,
            (Events{{"backupUsers_start", R"({"message":"Collecting user and group files..."})"},
                    {"source_users_collected", data},
                    {"Dashboard_source_users", data},
                    {"backupUsers_complete", R"({"message":"Users & groups backup complete."})"}}));
  EXPECT_EQ(f.t.Read("/root/Image/usersGroupsBackup/shadow"), "root:$6$hash:19000::::::\n");
  EXPECT_EQ(ModeOf(dir + "/shadow"), 0000u);
  EXPECT_EQ(ModeOf(dir + "/passwd"), 0644u);
  EXPECT_EQ(ModeOf(dir), 0755u);
  // Made 0600 by PrepareClosedFile and again by the chmod after tar.
  EXPECT_EQ(ModeOf(f.image + "/userGroupFiles.tar.gz"), 0600u);
  CommandResult list = f.runner.Run(MakeCommand({"tar", "-tzf", f.image + "/userGroupFiles.tar.gz"}));
  // Members come in copy order and without a directory prefix, because the list file holds bare
  // names.
  EXPECT_EQ(list.out, "passwd\ngroup\nshadow\n");
  EXPECT_EQ(f.TmpEntries(), Lines{});

  // Unpacked anywhere, the members land directly in that directory.
  f.t.Mkdir("/unpack");
  ASSERT_TRUE(f.runner
                  .Run(MakeCommand({"tar", "-xzf", f.image + "/userGroupFiles.tar.gz", "-C",
                                    f.t.Path("/unpack")}))
                  .status.ok());
  EXPECT_EQ(f.t.Read("/unpack/passwd"), f.t.Read("/etc/passwd"));
}

TEST(BackupUsersGroups, AnEarlierOpenCopyIsClosedAgain) {
  CaptureFixture f;
  // Stale files from an earlier run, both readable by everyone.
  f.t.Write("/root/Image/usersGroupsBackup/shadow", "stale\n", 0644);
  f.t.Write("/root/Image/userGroupFiles.tar.gz", "stale", 0644);
  ASSERT_TRUE(BackupUsersGroups(f.ctx).ok());
  // The copy is narrowed to the source's 0000 and its content is replaced.
  EXPECT_EQ(ModeOf(f.image + "/usersGroupsBackup/shadow"), 0000u);
  EXPECT_EQ(f.t.Read("/root/Image/usersGroupsBackup/shadow"), "root:$6$hash:19000::::::\n");
  EXPECT_EQ(ModeOf(f.image + "/userGroupFiles.tar.gz"), 0600u);
}

TEST(BackupUsersGroups, DryRunCreatesTheDirectoryAndCountsOnly) {
  CaptureFixture f;
  f.config.DryRun = true;
  ASSERT_TRUE(BackupUsersGroups(f.ctx).ok());
  const std::string dir = f.image + "/usersGroupsBackup";
  // The directory is made before the dry-run check; the copies and the archive are not.
  EXPECT_TRUE(IsDirectory(dir));
  EXPECT_FALSE(f.t.Exists("/root/Image/usersGroupsBackup/passwd"));
  EXPECT_FALSE(f.t.Exists("/root/Image/userGroupFiles.tar.gz"));
  EXPECT_EQ(f.rec.text,
            (Lines{"Backing up users and groups (including shadow info)...",
                   "[DRY RUN] Would copy /etc/passwd -> " + dir + "/passwd",
                   "[DRY RUN] Would copy /etc/group -> " + dir + "/group",
                   "[DRY RUN] Would copy /etc/shadow -> " + dir + "/shadow",
                   "[DRY RUN] Would copy /etc/gshadow -> " + dir + "/gshadow",
                   "[DRY RUN] Would tar user/group files into userGroupFiles.tar.gz",
                   "Found 3 users and 2 groups on the system.",
                   "Backup of users and groups completed."}));
  // Counts still come from the host files, and with nothing copied the file list is null.
  EXPECT_EQ(f.rec.events[1],
            (std::pair<std::string, std::string>{
                "source_users_collected", R"({"userGroupFiles":null,"userCount":3,"groupCount":2})"}));
}

TEST(BackupUsersGroups, FailuresOfTheDirectoryAndOfTar) {
  {
    CaptureFixture f;
    // A regular file at the image path makes MkdirAll fail, so the log stops after the error line.
    f.t.Write("/root/Image", "a file in the way");
    Status s = BackupUsersGroups(f.ctx);
    ASSERT_FALSE(s.ok());
    const std::string m = "Cannot create users/groups backup dir: " + s.message();
    EXPECT_EQ(f.rec.text, (Lines{"Backing up users and groups (including shadow info)...",
                                 "ERROR: " + m}));
    EXPECT_EQ(f.rec.events.back().first, "backupUsers_error");
    EXPECT_NE(f.rec.events.back().second.find("Cannot create users/groups backup dir: "),
              std::string::npos);
  }
  {
    CaptureFixture f;
    testing::FakeCommandRunner fake;
    // Every tar -czf call exits 2, so the archive step fails after the copies.
    fake.OnPrefix({"tar", "-czf"}, testing::FakeCommandRunner::Exit(2));
    PhaseContext ctx{f.config, f.logs, fake, f.t.root()};
    ASSERT_TRUE(BackupUsersGroups(ctx).ok());
    ASSERT_EQ(fake.calls().size(), 1u);
    const std::vector<std::string>& argv = fake.calls()[0].argv;
    // The seventh argument is the temporary list path, which differs per run, so only the first
    // six are compared.
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(JoinStrings({argv.begin(), argv.begin() + 6}, " "),
              "tar -czf " + f.image + "/userGroupFiles.tar.gz -C " + f.image +
                  "/usersGroupsBackup -T");
    // Index 5 follows the start line and the four copy lines.
    EXPECT_EQ(f.rec.text[5], "ERROR tarring user/group files: exit status 2");
    EXPECT_EQ(f.rec.text.back(), "Backup of users and groups completed.");
    // The error event precedes the counts event because the archive is built before counting.
    EXPECT_EQ(f.rec.events[1],
              (std::pair<std::string, std::string>{
                  "backupUsers_error", R"({"error":"ERROR tarring user/group files: exit status 2"})"}));
    // The list file is removed even when tar fails.
    EXPECT_EQ(f.TmpEntries(), Lines{});
  }
}

TEST(LineCount, BlankLinesDoNotCountAndAnOverlongLineEndsTheCount) {
  testing::TempRoot t;
  // Space-only and empty lines are skipped, while the comment line and the last line without a
  // newline count, giving 4.
  t.Write("/a", "one\n  \n\ttwo\n#three\n\nfour");
  EXPECT_EQ(lineCount(t.Path("/a")), 4);
  // The 70000-byte line exceeds the 64 KiB limit, so three is never reached.
  t.Write("/b", "one\ntwo\n" + std::string(70000, 'x') + "\nthree\n");
  EXPECT_EQ(lineCount(t.Path("/b")), 2);
  EXPECT_EQ(lineCount(t.Path("/missing")), 0);
  t.Write("/etc/passwd", "a\nb\n");
  // There is no /etc/group in this tree, so the second count is 0.
  EXPECT_EQ(countUsersAndGroups(t.root()), (std::pair<int, int>{2, 0}));
}

}  // namespace
}  // namespace kestran
