/*
 * Tests the data capture against a temporary root with real tar and sha256sum. The fixture puts
 * the image directory at /root/Image, inside the sensitive group's root tree, so a full run also
 * checks that the image stays out of its own archive. Free fakes the free-space measurement with a
 * fixed byte count. Cases cover archive names, members, modes and checksums, the choice of
 * operator directories, dry run, exact refusal figures and a single failing tar.
 */
#include "domains/data/capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::TempRoot;

constexpr uint64_t kMB = 1048576;

// Member names are sorted so comparisons do not depend on tar's order; directory members end in
// "/".
std::vector<std::string> TarMembers(const std::string& archive) {
  RealCommandRunner real;
  CommandResult r = real.Run(MakeCommand({"tar", "-tzf", archive}));
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  std::sort(out.begin(), out.end());
  return out;
}

class BackupDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.ImageDir = t.Path("/root/Image");
    logs.set_recorder(&rec);
  }
  // The returned function ignores the path and always reports the same byte count.
  data::DiskSpaceFn Free(uint64_t bytes) {
    return [bytes](const std::string&) -> StatusOr<uint64_t> { return bytes; };
  }

  TempRoot t;
  Config config;
  Logs logs;
  LogRecord rec;
  RealCommandRunner runner;
  std::ostringstream out;
  PhaseContext ctx{config, logs, runner, t.root(), out};
};

// The tree includes what must be dropped (.cache, lost+found, a nested Image and the real image
// under /root) and one operator directory, /data.
TEST_F(BackupDataTest, ArchivesNamesMembersModesExclusionsAndChecksums) {
  t.Write("/var/www/html/index.html", "<html>");
  t.Write("/home/alice/notes.txt", "notes");
  t.Write("/home/alice/.cache/big", "cache");
  t.Write("/home/lost+found/x", "fsck");
  t.Write("/home/bob/Image/old", "someone's image dir");
  t.Write("/usr/local/bin/tool", "#!/bin/sh\n", 0755);
  t.Write("/etc/ssl/openssl.cnf", "[ssl]");
  t.Write("/root/.bashrc", "alias ll='ls -l'");
  t.Write("/root/Image/PackagesToInstall.txt", "bash-5.2\n");
  t.Write("/data/app/db.bin", "operator data");

  config.NonstandardMountpoints = {"/data"};
  ASSERT_TRUE(data::backupData(ctx, Free(1ull << 40)).ok());

  const std::string img = t.Path("/root/Image");
  EXPECT_EQ(TarMembers(img + "/data/var_www.tar.gz"),
            (std::vector<std::string>{"var/www/", "var/www/html/", "var/www/html/index.html"}));
  // home/bob/ stays as a directory member while its Image subtree is dropped.
  EXPECT_EQ(TarMembers(img + "/data/home.tar.gz"),
            (std::vector<std::string>{"home/", "home/alice/", "home/alice/notes.txt", "home/bob/"}));
  EXPECT_EQ(TarMembers(img + "/data/usr_local.tar.gz"),
            (std::vector<std::string>{"usr/local/", "usr/local/bin/", "usr/local/bin/tool"}));
  EXPECT_EQ(TarMembers(img + "/system_configs/etc_ssl.tar.gz"),
            (std::vector<std::string>{"etc/ssl/", "etc/ssl/openssl.cnf"}));
  EXPECT_EQ(TarMembers(img + "/sensitive_system/root.tar.gz"),
            (std::vector<std::string>{"root/", "root/.bashrc"}));
  EXPECT_EQ(TarMembers(img + "/nonstandard/data.tar.gz"),
            (std::vector<std::string>{"data/", "data/app/", "data/app/db.bin"}));
  // srv, opt and etc/sysconfig do not exist, so no archive is made for them.
  for (const char* missing : {"/data/srv.tar.gz", "/data/opt.tar.gz", "/system_configs/etc_sysconfig.tar.gz"}) {
    EXPECT_FALSE(PathExists(img + missing)) << missing;
  }
  RealCommandRunner real;
  for (const char* a : {"/data/var_www.tar.gz", "/data/home.tar.gz", "/data/usr_local.tar.gz",
                        "/system_configs/etc_ssl.tar.gz", "/sensitive_system/root.tar.gz",
                        "/nonstandard/data.tar.gz"}) {
    SCOPED_TRACE(a);
    struct stat st;
    ASSERT_EQ(stat((img + a).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    CommandResult sum = real.Run(MakeCommand({"sha256sum", img + a}));
    // The side file holds only the 64-character hex digest, with no file name or newline.
    EXPECT_EQ(*ReadFileToString(img + a + ".sha256"), sum.out.substr(0, 64));
  }
  EXPECT_NE(std::find(rec.text.begin(), rec.text.end(), "Skipping directory /etc/sysconfig; doesn't exist or is inaccessible."),
            rec.text.end());
  auto collected = std::find_if(rec.events.begin(), rec.events.end(),
                                [](const auto& e) { return e.first == "backup_dirs_collected"; });
  ASSERT_NE(collected, rec.events.end());
  // The first collected event belongs to the user group; srv and opt are absent from it.
  EXPECT_EQ(collected->second, R"({"data_files":["/var/www","/home","/usr/local"]})");
  EXPECT_EQ(rec.events.back().first, "data_backup_complete");
}

TEST_F(BackupDataTest, ImageDirectoryWithAnotherNameIsNeverArchivedIntoItself) {
  // The image lies inside the operator's /data, and the chosen list exercises every rejection.
  config.ImageDir = t.Path("/data/migration");
  t.Write("/data/keep.txt", "keep");
  t.Write("/data/migration/old.tar.gz", "earlier run");
  t.Write("/root/x", "x");
  // "/data/" cleans to "/data", repeating the first entry.
  config.NonstandardMountpoints = {"/data", "/data/migration/sub", "/home/alice", "/", "relative", "/data/"};
  ASSERT_TRUE(data::backupData(ctx, Free(1ull << 40)).ok());
  // The archive keeps keep.txt but nothing under migration/.
  EXPECT_EQ(TarMembers(t.Path("/data/migration/nonstandard/data.tar.gz")),
            (std::vector<std::string>{"data/", "data/keep.txt"}));
  for (const std::string& line : {
           std::string("Skipping non-standard directory /data/migration/sub; it lies inside the image directory."),
           std::string("Skipping non-standard directory /home/alice; already archived with /home."),
           std::string("Skipping non-standard directory /; it is not an absolute path below /."),
           std::string("Skipping non-standard directory relative; it is not an absolute path below /."),
           std::string("Skipping non-standard directory /data; its archive name is already taken."),
       }) {
    EXPECT_NE(std::find(rec.text.begin(), rec.text.end(), line), rec.text.end()) << line;
  }
}

TEST_F(BackupDataTest, DryRunCreatesTheSubdirectoriesAndArchivesNothing) {
  config.DryRun = true;
  t.Write("/home/alice/notes.txt", "notes");
  ASSERT_TRUE(data::backupData(ctx, Free(1ull << 40)).ok());
  for (const char* d : {"/root/Image/data", "/root/Image/system_configs", "/root/Image/sensitive_system"}) {
    EXPECT_TRUE(IsDirectory(t.Path(d))) << d;
  }
  EXPECT_FALSE(t.Exists("/root/Image/data/home.tar.gz"));
  // Events 1 to 3 come from /home in the user group; the collected list is empty because nothing
  // was archived.
  std::vector<std::pair<std::string, std::string>> want = {
      {"data_backup_dir", R"({"source":"/home","destination":")" + t.Path("/root/Image/data/home.tar.gz") + R"("})"},
      {"data_backup_dryrun", R"({"skipped":"/home"})"},
      {"backup_dirs_collected", R"({"data_files":[]})"},
  };
  using Events = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Events(rec.events.begin() + 1, rec.events.begin() + 4), want);
}

// 100 MB of data needs 125 MB: 124 MB free is refused, 125 MB passes. A sparse file gives the
// size without the bytes.
TEST_F(BackupDataTest, DiskSpaceRefusalWithExactFigures) {
  // /var/www is absent and gets no line, so only the sparse 100 MB /srv is measured.
  t.Mkdir("/srv");
  int fd = creat(t.Path("/srv/big").c_str(), 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 100 * kMB), 0);
  close(fd);

  Status refused = data::preCheckDiskSpaceForBackup(ctx, {"var/www", "srv"}, Free(124 * kMB));
  EXPECT_EQ(refused.message(), "insufficient disk space: need 125 MB (including buffer), but only 124 MB available");
  EXPECT_EQ(rec.text, (std::vector<std::string>{
                          "  /srv: 100 MB",
                          "Total estimated data size: 100 MB",
                          "Required space (with 25% buffer): 125 MB",
                          "Available space in " + config.ImageDir + ": 124 MB",
                      }));
  rec.text.clear();
  EXPECT_TRUE(data::preCheckDiskSpaceForBackup(ctx, {"srv"}, Free(125 * kMB)).ok());
  EXPECT_EQ(rec.text.back(), "✓ Sufficient disk space available for backup");

  rec.text.clear();
  rec.events.clear();
  // The full run fails at the user group because /srv belongs to it, so nothing is archived.
  Status s = data::backupData(ctx, Free(124 * kMB));
  EXPECT_EQ(s.message(), "Insufficient disk space for user data backup: insufficient disk space: need 125 MB "
                         "(including buffer), but only 124 MB available");
  EXPECT_EQ(rec.events.back().first, "data_backup_error");
  EXPECT_FALSE(t.Exists("/root/Image/data/srv.tar.gz"));

  rec.text.clear();
  // With nothing to measure, the check passes even with zero bytes free.
  EXPECT_TRUE(data::preCheckDiskSpaceForBackup(ctx, {"nothing", "here"}, Free(0)).ok());
  EXPECT_EQ(rec.text, std::vector<std::string>{"No directories to backup or all directories are empty"});
}

TEST_F(BackupDataTest, TarFailureSkipsThatDirectoryOnly) {
  t.Write("/home/alice/notes.txt", "notes");
  t.Write("/srv/site/index.html", "site");
  // A directory at the archive's path makes the /home archive fail while /srv is still archived.
  t.Mkdir("/root/Image/data/home.tar.gz");  // tar cannot write its archive there
  ASSERT_TRUE(data::backupData(ctx, Free(1ull << 40)).ok());
  EXPECT_TRUE(t.Exists("/root/Image/data/srv.tar.gz.sha256"));
  EXPECT_NE(std::find(rec.text.begin(), rec.text.end(),
                      "WARNING: Some user data directories failed to back up; see logs for details."),
            rec.text.end());
  auto err = std::find_if(rec.events.begin(), rec.events.end(),
                          [](const auto& e) { return e.first == "data_backup_error"; });
  ASSERT_NE(err, rec.events.end());
  EXPECT_TRUE(StartsWith(err->second, R"({"directory":"/home","error":"ERROR: tar failed for /home -> )")) << err->second;
  // The tar error also reaches ctx.out, not just the log.
  EXPECT_TRUE(StartsWith(out.str(), "ERROR: tar failed for /home -> ")) << out.str();
}

TEST(DirToTarName, Table) {
  EXPECT_EQ(data::dirToTarName("usr/local"), "usr_local.tar.gz");
  EXPECT_EQ(data::dirToTarName("var/www"), "var_www.tar.gz");
  EXPECT_EQ(data::dirToTarName("root"), "root.tar.gz");
}

}  // namespace
}  // namespace kestran
