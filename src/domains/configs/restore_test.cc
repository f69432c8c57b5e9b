/*
 * Tests RestoreConfigs against a temporary root. Each case packs a source tree into the image
 * directory the way the capture does, seeds destination files, runs the phase, then checks the
 * files left behind and the exact recorded log lines and events. Tar really runs through the
 * fixture's RealCommandRunner. CopyUsersGroups starts false, so the account merge stays out unless
 * a case turns it on. A table test pins which relative paths count as host identity files.
 */
#include "domains/configs/restore.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::TempRoot;

class RestoreConfigsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // ImageDir lies under the temporary root t, so the archive, list, staging and diffs
    // directories all land inside the test tree.
    config.ImageDir = t.Path("/img");
    config.CopyUsersGroups = false;
    // Every text line and event goes to rec, so cases can compare whole sequences exactly.
    logs.set_recorder(&rec);
  }

  // Packs the source's files (below src) into the image directory as the capture does.
  void Capture(const std::vector<std::pair<std::string, std::string>>& files, const std::string& list) {
    src.Mkdir("/");
    // tar runs with -C at the source root, and members are given without their leading slash, so
    // the archive holds etc/... paths, the relative form the phase logs.
    std::vector<std::string> argv = {"tar", "-czf", t.Path("/img/configfiles.tar.gz"), "-C", src.path()};
    for (const auto& [path, content] : files) {
      src.Write(path, content, 0640);
      // For example, "/etc/fstab" becomes the member "etc/fstab".
      argv.push_back(path.substr(1));
    }
    t.Mkdir("/img");
    ASSERT_TRUE(real.Run(MakeCommand(argv)).status.ok());
    // The list is written separately from the archive, so it can name files the archive lacks and
    // carry blank or padded lines.
    t.Write("/img/ConfigFilesNames.txt", list);
  }

  TempRoot t;
  TempRoot src;
  Config config;
  Logs logs;
  LogRecord rec;
  RealCommandRunner real;
  std::ostringstream out;
  // ctx refers to the fields above it; members are initialised in declaration order, so it must
  // stay last.
  PhaseContext ctx{config, logs, real, t.root(), out};
};

TEST_F(RestoreConfigsTest, NewIdenticalDifferingRepoIdentityAndMissingEntries) {
  // The list holds a blank line, a space-padded "/etc/same.conf" and an entry absent from the
  // archive. The expected log gives none of them a line: blanks are skipped, padding is trimmed
  // and absent entries pass silently.
  Capture({{"/etc/ssh/sshd_config", "PermitRootLogin no\n"},
           {"/etc/app/new.conf", "new\n"},
           {"/etc/same.conf", "same\n"},
           {"/etc/apt/sources.list.d/extra.list", "deb x y\n"},
           {"/etc/yum.repos.d/local.repo", "[local]\n"},
           {"/etc/fstab", "UUID=source / ext4 defaults 0 1\n"},
           {"/etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n"}},
          "/etc/ssh/sshd_config\n/etc/app/new.conf\n\n  /etc/same.conf  \n/etc/apt/sources.list.d/extra.list\n"
          "/etc/yum.repos.d/local.repo\n/etc/fstab\n/etc/passwd\n/etc/not-in-archive.conf\n");
  // Mode 0600 on the destination copy lets the test check that the .bak keeps it.
  t.Write("/etc/ssh/sshd_config", "PermitRootLogin yes\n", 0600);
  // /etc/app exists but new.conf does not, which takes the "no existing file" copy branch.
  t.Mkdir("/etc/app");
  t.Write("/etc/same.conf", "same\n");
  t.Write("/etc/apt/sources.list.d/extra.list", "deb dest y\n");
  t.Write("/etc/fstab", "UUID=dest / xfs defaults 0 0\n");
  t.Write("/etc/passwd", "root:x:0:0::/root:/bin/bash\n");

  ASSERT_TRUE(RestoreConfigs(ctx).ok());

  // The diff name is the relative path with each '/' turned into '_', plus ".diff".
  const std::string diff = t.Path("/img/diffs/etc_ssh_sshd_config.diff");
  EXPECT_EQ(rec.text, (std::vector<std::string>{
                          "[Destination] Restoring configuration files...",
                          "Extracting configfiles.tar.gz to staging dir...",
                          "WARNING: etc/ssh/sshd_config differs. See diff: " + diff,
                          "No existing file for etc/app/new.conf, copying from staging...",
                          "Skipping repo overwrite: etc/apt/sources.list.d/extra.list",
                          "Skipping repo overwrite: etc/yum.repos.d/local.repo",
                          "Skipping host identity file: etc/fstab",
                          "Skipping host identity file: etc/passwd",
                          "[Destination] Configuration restore completed.",
                      }));
  // The collected event lists entries as written in the list, trimmed and absolute, and only those
  // compared or copied. Skipped entries and the one missing from staging are left out.
  EXPECT_EQ(rec.events.back(),
            (std::pair<std::string, std::string>{
                "destination_config_files_collected",
                R"({"config_files":["/etc/ssh/sshd_config","/etc/app/new.conf","/etc/same.conf"]})"}));
  EXPECT_EQ(rec.events[3], (std::pair<std::string, std::string>{
                               "restoreConfigs_fileNew", R"({"file":"etc/app/new.conf","action":"copy_from_staging"})"}));
  EXPECT_EQ(rec.events[6], (std::pair<std::string, std::string>{"restoreConfigs_skipHostIdentity",
                                                                R"({"file":"etc/fstab"})"}));

  // Differing: diff kept ("-" destination, "+" source), old file aside, source's file in place.
  EXPECT_EQ(t.Read("/etc/ssh/sshd_config"), "PermitRootLogin no\n");
  EXPECT_EQ(t.Read("/etc/ssh/sshd_config.bak"), "PermitRootLogin yes\n");
  std::string d = t.Read("/img/diffs/etc_ssh_sshd_config.diff");
  EXPECT_NE(d.find("\n-PermitRootLogin yes\n+PermitRootLogin no\n"), std::string::npos) << d;
  struct stat st;
  ASSERT_EQ(stat(t.Path("/etc/ssh/sshd_config.bak").c_str(), &st), 0);
  // The .bak is the destination's old file and keeps its 0600 mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // New file copied; identical file untouched.
  EXPECT_EQ(t.Read("/etc/app/new.conf"), "new\n");
  EXPECT_FALSE(t.Exists("/etc/same.conf.bak"));
  EXPECT_FALSE(t.Exists("/img/diffs/etc_same.conf.diff"));
  // Repositories and host identity untouched.
  EXPECT_EQ(t.Read("/etc/apt/sources.list.d/extra.list"), "deb dest y\n");
  // The repository file is skipped even though the destination lacks it: the repository rule wins
  // over the missing-file copy.
  EXPECT_FALSE(t.Exists("/etc/yum.repos.d/local.repo"));
  EXPECT_EQ(t.Read("/etc/fstab"), "UUID=dest / xfs defaults 0 0\n");
  EXPECT_EQ(t.Read("/etc/passwd"), "root:x:0:0::/root:/bin/bash\n");
  // Host identity files get no backup copy because nothing is replaced.
  EXPECT_FALSE(t.Exists("/etc/passwd.bak"));
}

// CopyUsersGroups is turned on here only to show the merge's dry-run line. Nothing is extracted,
// no staging or diffs directory appears and the collected list is empty.
TEST_F(RestoreConfigsTest, DryRunChangesNothing) {
  Capture({{"/etc/app.conf", "source\n"}}, "/etc/app.conf\n");
  t.Write("/etc/app.conf", "dest\n");
  config.DryRun = true;
  config.CopyUsersGroups = true;
  ASSERT_TRUE(RestoreConfigs(ctx).ok());
  EXPECT_EQ(t.Read("/etc/app.conf"), "dest\n");
  EXPECT_FALSE(t.Exists("/img/staging"));
  EXPECT_FALSE(t.Exists("/img/diffs"));
  EXPECT_EQ(rec.text, (std::vector<std::string>{
                          "[Destination] Restoring configuration files...",
                          "Extracting configfiles.tar.gz to staging dir...",
                          "[DRY RUN] Skipped extracting configfiles.tar.gz",
                          "[DRY RUN] Would compare & merge config files.",
                          "[DRY RUN] Would merge /etc/passwd, /etc/group, /etc/shadow, /etc/gshadow.",
                          "[Destination] Configuration restore completed.",
                      }));
  EXPECT_EQ(rec.events.back(),
            (std::pair<std::string, std::string>{"destination_config_files_collected", R"({"config_files":[]})"}));
}

TEST_F(RestoreConfigsTest, MissingArchiveAndListAreSkipped) {
  // With neither archive nor list present, each absence logs its own skip event and the phase
  // still completes.
  ASSERT_TRUE(RestoreConfigs(ctx).ok());
  EXPECT_EQ(rec.events,
            (std::vector<std::pair<std::string, std::string>>{
                {"restoreConfigs_start", R"({"message":"Restoring configuration files...","role":"destination"})"},
                {"restoreConfigs_skip", R"({"message":"No configfiles.tar.gz found. Skipping config file restore."})"},
                {"restoreConfigs_noConfigList",
                 R"({"message":"No ConfigFilesNames.txt found. Skipping config comparison."})"},
                {"restoreConfigs_complete", R"({"message":"Configuration restore completed.","role":"destination"})"},
                {"destination_config_files_collected", R"({"config_files":[]})"},
            }));
}

TEST_F(RestoreConfigsTest, BrokenArchiveIsLoggedAndThePhaseGoesOn) {
  // Garbage in place of the archive makes tar exit with status 2. The error is logged as the third
  // line and event, and the phase still returns success.
  t.Write("/img/configfiles.tar.gz", "not a tar archive");
  t.Write("/img/ConfigFilesNames.txt", "/etc/app.conf\n");
  ASSERT_TRUE(RestoreConfigs(ctx).ok());
  EXPECT_EQ(rec.text[2], "ERROR extracting configfiles.tar.gz: exit status 2");
  EXPECT_EQ(rec.events[2].first, "restoreConfigs_error");
  // The listed file is not created because staging received nothing.
  EXPECT_FALSE(t.Exists("/etc/app.conf"));
}

// The captured /etc/passwd is skipped; the source's accounts arrive through the merge, which adds
// only the entries that collide with nothing.
TEST_F(RestoreConfigsTest, AccountsArriveThroughTheMergeNotTheFileCopy) {
  Capture({{"/etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n"}}, "/etc/passwd\n");
  // /img/passwd carries the source accounts for the merge. The passwd inside the archive is the
  // one the file copy skips.
  t.Write("/img/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:1000:1000::/home/alice:/bin/sh\n");
  t.Write("/etc/passwd", "root:x:0:0::/root:/bin/bash\n");
  config.CopyUsersGroups = true;
  ASSERT_TRUE(RestoreConfigs(ctx).ok());
  // The destination's root line keeps its own shell; only alice, which collides with nothing, is
  // appended.
  EXPECT_EQ(t.Read("/etc/passwd"), "root:x:0:0::/root:/bin/bash\nalice:x:1000:1000::/home/alice:/bin/sh\n");
  EXPECT_FALSE(t.Exists("/etc/passwd.bak"));
}

// Matching is exact, so "etc/passwd-" and "etc/fstab.d/x" are not identity files even though they
// start with one.
TEST(IsHostIdentityFile, Table) {
  struct Case {
    const char* rel;
    bool want;
  } cases[] = {{"etc/fstab", true},       {"etc/crypttab", true},   {"etc/passwd", true},
               {"etc/group", true},       {"etc/shadow", true},     {"etc/gshadow", true},
               {"etc/hostname", true},    {"etc/machine-id", true}, {"etc/fstab.d/x", false},
               {"etc/passwd-", false},    {"etc/hosts", false},     {"etc/ssh/sshd_config", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(configs::isHostIdentityFile(c.rel), c.want);
  }
}

}  // namespace
}  // namespace kestran
