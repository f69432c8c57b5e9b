/*
 * Tests the configuration capture against temporary root trees and a scripted command runner. tar
 * and dpkg-query run as real programs. The fixture's Debian tree has its own dpkg database, with a
 * conffiles file and multiarch .list files, and its checks cover the dpkg-query transcript, the
 * saved list, the archive members, the archive mode, the checksum and the logged text and events.
 * Further cases cover recorded rpm output, dry run, a missing package list, an empty result and a
 * failing tar. The last case queries the host's real dpkg database.
 */
#include "domains/configs/capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;
using testing::TempRoot;

// Splits on line feeds and returns each line without its terminator; a trailing line feed adds no
// empty element.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> TarMembers(const std::string& archive) {
  RealCommandRunner real;
  // tar -t lists member names as stored, so the expected members carry no leading slash.
  CommandResult r = real.Run(MakeCommand({"tar", "-tzf", archive}));
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  return Lines(r.out);
}

TEST(FilterLikelyConfigFiles, KeepsEtcAndUsrLocalEtcTrimmed) {
  // "/." and package messages fail the prefix test, and "/etcetera/x" and "/usr/local/etcx" show
  // that the prefix must end in a slash. The result has no trailing line feed, and empty input
  // gives an empty string.
  EXPECT_EQ(configs::filterLikelyConfigFiles(
                "/.\n  /etc/ssh/sshd_config  \n/usr/bin/ssh\n/usr/local/etc/app.conf\n/etcetera/x\n"
                "/usr/local/etcx\npackage foo is not installed\n\n"),
            "/etc/ssh/sshd_config\n/usr/local/etc/app.conf");
  EXPECT_EQ(configs::filterLikelyConfigFiles(""), "");
}

TEST(FinalizeConfigList, SortsDedupsAndKeepsOnlyExistingRegularFiles) {
  TempRoot t;
  t.Write("/etc/b.conf", "b");
  t.Write("/etc/a.conf", "a");
  t.Write("/etc/Z.conf", "z");
  t.Write("/opt/app/declared.conf", "declared outside /etc");
  t.Write("/etc/yum.repos.d/redhat.repo", "[rhel]");
  t.Mkdir("/etc/dir.d");
  ASSERT_EQ(symlink("a.conf", t.Path("/etc/link.conf").c_str()), 0);
  ASSERT_EQ(symlink("missing", t.Path("/etc/dangling.conf").c_str()), 0);
  // In byte order "/etc/Z.conf" sorts before "/etc/a.conf" because 'Z' is below 'a'. " /etc/b.conf
  // " merges with "/etc/b.conf" after trimming. The directory, the dangling link, the missing
  // file, redhat.repo, the relative "etc/a.conf" and both "contains no files" lines are dropped.
  // /opt/app/declared.conf is kept because finalizeConfigList does not filter by directory.
  const std::string raw =
      "/etc/b.conf\n/etc/a.conf\n /etc/b.conf \n/etc/dir.d\n/etc/link.conf\n/etc/dangling.conf\n"
      "/etc/missing.conf\n/etc/Z.conf\n/opt/app/declared.conf\n/etc/yum.repos.d/redhat.repo\n"
      "package foo contains no files\n(contains no files)\netc/a.conf\n\n";
  EXPECT_EQ(configs::finalizeConfigList(raw, t.root()),
            (std::vector<std::string>{"/etc/Z.conf", "/etc/a.conf", "/etc/b.conf", "/etc/link.conf",
                                      "/opt/app/declared.conf"}));
}

class BackupConfigsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.ImageDir = t.Path("/img");
    t.Mkdir("/img");
    logs.set_recorder(&rec);
    // Every command goes to the real programs unless a test scripts it first.
    runner.OnPrefix({"tar"}, [](const Command& c) { return RealCommandRunner().Run(c); });
    runner.OnPrefix({"dpkg-query"}, [](const Command& c) { return RealCommandRunner().Run(c); });
  }

  // A Debian tree with its own package database: two installed packages and one only listed.
  void DebianTree() {
    t.Write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    t.Write("/var/lib/dpkg/status",
            "Package: openssh-server\nStatus: install ok installed\nArchitecture: amd64\nVersion: 1:9.2p1-2\n"
            "Maintainer: x <x@example.org>\nDescription: x\n\n"
            "Package: libfoo1\nStatus: install ok installed\nArchitecture: amd64\nMulti-Arch: same\n"
            "Version: 2.0-1\nMaintainer: x <x@example.org>\nDescription: x\n\n");
    t.Mkdir("/var/lib/dpkg/updates");
    // The format file sets the multiarch layout, so the Multi-Arch: same package's list is named
    // "libfoo1:amd64.list".
    t.Write("/var/lib/dpkg/info/format", "1\n");  // multiarch layout: name:arch.list
    t.Write("/var/lib/dpkg/info/openssh-server.list",
            "/.\n/etc\n/etc/ssh\n/etc/ssh/moduli\n/etc/ssh/sshd_config.d\n/usr/sbin/sshd\n/etc/default/ssh\n");
    // /etc/init.d/ssh is declared but never written, so the stat check drops it.
    // /lib/declared.conf lies outside /etc yet is kept because conffiles are not filtered.
    t.Write("/var/lib/dpkg/info/openssh-server.conffiles", "/etc/default/ssh\n/etc/init.d/ssh\n/lib/declared.conf\n");
    t.Write("/var/lib/dpkg/info/libfoo1:amd64.list", "/usr/lib/libfoo.so.1\n/usr/local/etc/foo.conf\n");
    t.Write("/etc/ssh/moduli", "moduli\n");
    t.Mkdir("/etc/ssh/sshd_config.d");
    t.Write("/etc/default/ssh", "SSHD_OPTS=\n", 0640);
    t.Write("/lib/declared.conf", "declared\n");
    t.Write("/usr/local/etc/foo.conf", "foo\n");
    t.Write("/usr/sbin/sshd", "binary\n");
    // /etc/init.d/ssh is declared but absent on this host.
    t.Write("/img/PackagesToInstall.txt", "openssh-server-1:9.2p1-2\nlibfoo1-2.0-1\nghost-1.0\n");
    // These names, not the versioned lines of PackagesToInstall.txt, are what the expected
    // dpkg-query transcript passes.
    t.Write("/img/PackageNames.txt", "openssh-server\nlibfoo1:amd64\nghost\n");
  }

  TempRoot t;
  Config config;
  Logs logs;
  LogRecord rec;
  FakeCommandRunner runner;
  std::ostringstream out;
  PhaseContext ctx{config, logs, runner, t.root(), out};
};

TEST_F(BackupConfigsTest, DebianListsArchivesAndChecksumsWithOneQuery) {
  DebianTree();
  ASSERT_TRUE(BackupConfigs(ctx).ok());
  EXPECT_EQ(runner.unexpected(), std::vector<std::string>{});
  const std::string admindir = "--admindir=" + t.Path("/var/lib/dpkg");
  // There are exactly two commands: one batched dpkg-query for all three names and then tar. The
  // conffiles are read from disk without running a command.
  ASSERT_EQ(runner.Transcript().size(), 2u);
  EXPECT_EQ(runner.Transcript()[0], "dpkg-query " + admindir + " -L openssh-server libfoo1:amd64 ghost");
  // /etc/ssh and /etc/ssh/sshd_config.d pass the prefix filter but are directories. /usr/sbin/sshd
  // fails the filter, and the duplicate /etc/default/ssh collapses into one entry.
  const std::vector<std::string> expected = {"/etc/default/ssh", "/etc/ssh/moduli", "/lib/declared.conf",
                                             "/usr/local/etc/foo.conf"};
  EXPECT_EQ(t.Read("/img/ConfigFilesNames.txt"),
            "/etc/default/ssh\n/etc/ssh/moduli\n/lib/declared.conf\n/usr/local/etc/foo.conf\n");
  std::vector<std::string> members = TarMembers(t.Path("/img/configfiles.tar.gz"));
  std::sort(members.begin(), members.end());
  EXPECT_EQ(members, (std::vector<std::string>{"etc/default/ssh", "etc/ssh/moduli", "lib/declared.conf",
                                               "usr/local/etc/foo.conf"}));
  struct stat st;
  ASSERT_EQ(stat(t.Path("/img/configfiles.tar.gz").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  RealCommandRunner real;
  CommandResult sum = real.Run(MakeCommand({"sha256sum", t.Path("/img/configfiles.tar.gz")}));
  // sha256sum prints the 64-character hex digest first, and the checksum file is expected to hold
  // just that digest.
  EXPECT_EQ(t.Read("/img/configfiles.tar.gz.sha256"), sum.out.substr(0, 64));

  // There are six text lines: start, temporary file, tar, checksum, archive created and list
  // saved.
  ASSERT_EQ(rec.text.size(), 6u);
  EXPECT_EQ(rec.text[0], "Collecting config files from installed packages (enhanced).");
  EXPECT_TRUE(StartsWith(rec.text[1], "Using temporary config file: "));
  EXPECT_TRUE(EndsWith(rec.text[1], ".txt"));
  // The raw collection is gone once the phase returns.
  EXPECT_FALSE(PathExists(rec.text[1].substr(strlen("Using temporary config file: "))));
  EXPECT_EQ(std::vector<std::string>(rec.text.begin() + 2, rec.text.end()),
            (std::vector<std::string>{
                "Creating tar archive with timeout protection...",
                "Generating checksum for config archive...",
                "Created archive of config files at: " + t.Path("/img/configfiles.tar.gz"),
                "Config file list saved to: " + t.Path("/img/ConfigFilesNames.txt"),
            }));
  EXPECT_EQ(rec.events,
            (std::vector<std::pair<std::string, std::string>>{
                {"backupConfigs_start", R"({"message":"Collecting config files from installed packages (enhanced)..."})"},
                {"backupConfigs_archiveCreated", R"({"archive":")" + t.Path("/img/configfiles.tar.gz") + R"("})"},
                {"backupConfigs_listSaved", R"({"list":")" + t.Path("/img/ConfigFilesNames.txt") + R"("})"},
                {"source_config_files_collected",
                 R"({"config_files":["/etc/default/ssh","/etc/ssh/moduli","/lib/declared.conf","/usr/local/etc/foo.conf"]})"},
            }));
}

TEST_F(BackupConfigsTest, DryRunSavesTheListButWritesNoArchive) {
  DebianTree();
  config.DryRun = true;
  ASSERT_TRUE(BackupConfigs(ctx).ok());
  EXPECT_EQ(t.Read("/img/ConfigFilesNames.txt"),
            "/etc/default/ssh\n/etc/ssh/moduli\n/lib/declared.conf\n/usr/local/etc/foo.conf\n");
  EXPECT_FALSE(t.Exists("/img/configfiles.tar.gz"));
  EXPECT_FALSE(t.Exists("/img/configfiles.tar.gz.sha256"));
  EXPECT_NE(std::find(rec.text.begin(), rec.text.end(), "[DRY RUN] Would tar config files into configfiles.tar.gz"),
            rec.text.end());
}

// Recorded rpm outputs of a Rocky 9 host: a package without configuration files, one that is not
// installed, and the setup package whose files both queries list.
TEST_F(BackupConfigsTest, RedHatUsesTwoBatchedRpmQueries) {
  t.Write("/etc/os-release", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.3\"\n");
  // The blank line is skipped and the surrounding spaces are trimmed, so rpm receives exactly
  // three names. The scripted outputs also show that nonzero exit statuses are ignored.
  t.Write("/img/PackagesToInstall.txt", "setup-2.13.7-9.el9.noarch\n\n  bash-5.1.8-6.el9  \nghost-1-1\n");
  t.Write("/etc/fstab", "UUID=x / xfs defaults 0 0\n", 0644);
  t.Write("/etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  t.Write("/etc/profile", "# profile\n");
  t.Write("/etc/yum.repos.d/redhat.repo", "[rhel]\n");
  runner.On({"rpm", "-q", "--configfiles", "setup-2.13.7-9.el9.noarch", "bash-5.1.8-6.el9", "ghost-1-1"},
            FakeCommandRunner::Exit(1, "/etc/fstab\n/etc/passwd\n/etc/profile\n/etc/yum.repos.d/redhat.repo\n"
                                       "(contains no files)\npackage ghost-1-1 is not installed\n"));
  runner.On({"rpm", "-ql", "setup-2.13.7-9.el9.noarch", "bash-5.1.8-6.el9", "ghost-1-1"},
            FakeCommandRunner::Exit(1, "/etc\n/etc/fstab\n/etc/passwd\n/etc/profile\n/usr/bin/bash\n"
                                       "package ghost-1-1 is not installed\n"));
  ASSERT_TRUE(BackupConfigs(ctx).ok());
  EXPECT_EQ(runner.unexpected(), std::vector<std::string>{});
  // There are three commands: the two rpm queries and then tar.
  ASSERT_EQ(runner.Transcript().size(), 3u);
  EXPECT_TRUE(StartsWith(runner.Transcript()[2], "tar "));
  EXPECT_EQ(t.Read("/img/ConfigFilesNames.txt"), "/etc/fstab\n/etc/passwd\n/etc/profile\n");
}

TEST_F(BackupConfigsTest, WithoutPackageListOnlyWarns) {
  ASSERT_TRUE(BackupConfigs(ctx).ok());
  EXPECT_EQ(rec.text, (std::vector<std::string>{
                          "Collecting config files from installed packages (enhanced).",
                          "WARNING: PackagesToInstall.txt does not exist. Skipping config gathering."}));
  EXPECT_EQ(rec.events.back(),
            (std::pair<std::string, std::string>{
                "backupConfigs_warning",
                R"({"warning":"WARNING: PackagesToInstall.txt does not exist. Skipping config gathering."})"}));
  // The check returns before any command runs.
  EXPECT_EQ(runner.Transcript(), std::vector<std::string>{});
}

TEST_F(BackupConfigsTest, NothingFoundStillReportsAnEmptyArray) {
  t.Write("/etc/os-release", "ID=debian\n");
  t.Write("/var/lib/dpkg/status", "");
  t.Write("/img/PackagesToInstall.txt", "ghost-1.0\n");
  // ghost has no conffiles and the empty status database lists nothing, so the result is empty and
  // no list file is written.
  t.Write("/img/PackageNames.txt", "ghost\n");
  ASSERT_TRUE(BackupConfigs(ctx).ok());
  EXPECT_EQ(rec.text.back(), "No config files found after filtering.");
  EXPECT_EQ(rec.events.back(),
            (std::pair<std::string, std::string>{"source_config_files_collected", R"({"config_files":[]})"}));
  EXPECT_FALSE(t.Exists("/img/ConfigFilesNames.txt"));
}

TEST_F(BackupConfigsTest, TarFailureIsReturnedAndTheListIsNotMoved) {
  DebianTree();
  FakeCommandRunner failing;
  failing.OnPrefix({"dpkg-query"}, [](const Command& c) { return RealCommandRunner().Run(c); });
  // Exit(2) makes tar report "exit status 2". The phase returns before moveFile, so no list
  // reaches the image directory.
  failing.OnPrefix({"tar"}, FakeCommandRunner::Exit(2));
  PhaseContext c{config, logs, failing, t.root(), out};
  Status s = BackupConfigs(c);
  EXPECT_EQ(s.message(), "failed to create config tar archive: exit status 2");
  // The error is logged with prefix false, so the text has no "ERROR: " in front of "ERROR
  // tarring".
  EXPECT_EQ(rec.text.back(), "ERROR tarring config files: exit status 2");
  EXPECT_EQ(rec.events.back(),
            (std::pair<std::string, std::string>{"backupConfigs_error",
                                                 R"({"error":"ERROR tarring config files: exit status 2"})"}));
  EXPECT_FALSE(t.Exists("/img/ConfigFilesNames.txt"));
}

// This machine's own dpkg database: the batched query finds the conffiles and /etc files of the
// installed packages.
TEST(CollectConfigCandidates, RealDpkgDatabase) {
  RealCommandRunner real;
  // ${binary:Package} prints names with an architecture qualifier where dpkg needs one, matching
  // what the batched -L query takes.
  CommandResult names = real.Run(MakeCommand({"dpkg-query", "-W", "-f=${binary:Package}\\n"}));
  ASSERT_TRUE(names.status.ok());
  std::vector<std::string> packages = Lines(names.out);
  ASSERT_GT(packages.size(), 10u);
  Config config;
  Logs logs;
  SysRoot root;
  std::ostringstream out;
  PhaseContext ctx{config, logs, real, root, out};
  // A default SysRoot is used, so dpkg-query runs without --admindir, against the host database.
  std::vector<std::string> list = configs::finalizeConfigList(configs::collectConfigCandidates(ctx, packages, false), root);
  auto has = [&](const std::string& p) { return std::find(list.begin(), list.end(), p) != list.end(); };
  EXPECT_TRUE(has("/etc/debian_version"));  // a conffile of base-files
  EXPECT_TRUE(has("/etc/dpkg/dpkg.cfg"));
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
  EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
}

}  // namespace
}  // namespace kestran
