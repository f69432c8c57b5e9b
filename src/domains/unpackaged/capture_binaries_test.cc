/*
 * Runs BackupUnpackagedBinaries and packageOwnedFiles on throwaway roots shaped like Debian or
 * RHEL hosts. Each case checks what ends up in the archive by listing it with tar, along with the
 * logged event or text and the commands the fake runner recorded. The last case reads the real
 * host's dpkg database and is skipped where there is none.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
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

// Each case gets a fresh TempRoot, with the image directory inside it and log output captured in
// rec_.
class UnpackagedBinariesCaptureTest : public ::testing::Test {
 protected:
  UnpackagedBinariesCaptureTest() {
    config_.ImageDir = root_.Path("/root/Image");
    logs_.set_recorder(&rec_);
  }

  Status Run() {
    // The context is built on each Run, so config changes a case makes beforehand, such as DryRun,
    // reach the phase.
    PhaseContext ctx{config_, logs_, runner_, root_.root()};
    return BackupUnpackagedBinaries(ctx);
  }

  // A merged-/usr Debian host: /bin and /sbin are links into /usr.
  void mergedUsrDebian() {
    root_.Write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    root_.Mkdir("/usr/bin");
    root_.Mkdir("/usr/sbin");
    root_.Mkdir("/usr/local/bin");
    // The link targets are relative, so they resolve inside the temp root and /bin's real location
    // becomes /usr/bin.
    ASSERT_EQ(symlink("usr/bin", root_.Path("/bin").c_str()), 0);
    ASSERT_EQ(symlink("usr/sbin", root_.Path("/sbin").c_str()), 0);
  }

  TempRoot root_;
  Config config_;
  Logs logs_;
  LogRecord rec_;
  FakeCommandRunner runner_;
};

// Expected outcome: ls and fsck are listed under /bin and /sbin but owned through those
// directories' real locations. tool.distrib is owned through the diversions file. custom is named
// only in an .md5sums file, so it counts as unowned. notes.txt is not executable and editor is a
// link. /usr/local is a real directory, so /usr/local/bin is not scanned.
TEST_F(UnpackagedBinariesCaptureTest, ArchivesUnownedExecutablesOnceOnAMergedUsrHost) {
  mergedUsrDebian();
  // Packages list some files under the old /bin name, some under /usr.
  root_.Write("/var/lib/dpkg/info/coreutils.list", "/.\n/bin\n/bin/ls\n/usr/bin/cat\n");
  root_.Write("/var/lib/dpkg/info/util.list", "/sbin/fsck\n");
  root_.Write("/var/lib/dpkg/info/util.md5sums", "/usr/bin/custom\n");  // not a file list
  root_.Write("/var/lib/dpkg/diversions", "/usr/bin/tool\n/usr/bin/tool.distrib\npkg\n");
  for (const char* p : {"/usr/bin/ls", "/usr/bin/cat", "/usr/sbin/fsck", "/usr/bin/tool.distrib",
                        "/usr/bin/custom", "/usr/sbin/mydaemon"})
    root_.Write(p, std::string("binary ") + p, 0755);
  root_.Write("/usr/bin/notes.txt", "not executable", 0644);
  ASSERT_EQ(symlink("/etc/alternatives/editor", root_.Path("/usr/bin/editor").c_str()), 0);
  root_.Write("/usr/local/bin/carried", "archived with /usr/local", 0755);

  ASSERT_TRUE(Run().ok());

  EXPECT_EQ(testing::ListWithTar(config_.ImageDir + "/unpackaged_binaries.tar.gz"),
            (std::vector<std::string>{"- usr/bin/custom", "- usr/sbin/mydaemon"}));
  EXPECT_EQ(rec_.events, (std::vector<std::pair<std::string, std::string>>{
      {"backupUnpackagedBinaries_complete",
       R"({"binaries":["/usr/bin/custom","/usr/sbin/mydaemon"],"count":2,"archive":")" +
           config_.ImageDir + R"(/unpackaged_binaries.tar.gz"})"}}));
  // The dpkg branch only reads files, so no command is recorded.
  EXPECT_TRUE(runner_.Transcript().empty());  // the file lists are read, no dpkg child per file
}

// A Rocky os-release selects the rpm branch. The "(contains no files)" line is dropped because it
// does not start with "/". /bin and /sbin do not exist here, so they add nothing.
TEST_F(UnpackagedBinariesCaptureTest, LinkedUsrLocalIsScannedAndRpmListReadOnce) {
  root_.Write("/etc/os-release", "ID=\"rocky\"\nVERSION_ID=\"9.3\"\n");
  root_.Write("/usr/bin/bash", "b", 0755);
  root_.Write("/usr/bin/custom", "c", 0755);
  root_.Write("/data/local/bin/mine", "m", 0755);
  root_.Mkdir("/usr/sbin");
  // A linked /usr/local puts /usr/local/bin on the scan list.
  ASSERT_EQ(symlink("../data/local", root_.Path("/usr/local").c_str()), 0);  // not in the data archive
  runner_.On({"rpm", "-qal"}, FakeCommandRunner::Ok("/usr/bin/bash\n(contains no files)\n"));

  ASSERT_TRUE(Run().ok());

  // /usr/local/bin's real location is /data/local/bin.
  EXPECT_EQ(testing::ListWithTar(config_.ImageDir + "/unpackaged_binaries.tar.gz"),
            (std::vector<std::string>{"- usr/bin/custom", "- data/local/bin/mine"}));
  EXPECT_EQ(runner_.Transcript(), (std::vector<std::string>{"rpm -qal"}));
}

// /usr/bin/x is listed but absent, so custom is the one binary counted.
TEST_F(UnpackagedBinariesCaptureTest, DryRunWritesNothingAndUnreadableListFails) {
  mergedUsrDebian();
  root_.Write("/var/lib/dpkg/info/x.list", "/usr/bin/x\n");
  root_.Write("/usr/bin/custom", "c", 0755);
  config_.DryRun = true;
  ASSERT_TRUE(Run().ok());
  EXPECT_FALSE(root_.Exists("/root/Image/unpackaged_binaries.tar.gz"));
  EXPECT_EQ(rec_.text.back(), "[DRY RUN] Would archive 1 binaries into " + config_.ImageDir +
                                  "/unpackaged_binaries.tar.gz");

  // This root has no /var/lib/dpkg/info, so opening the file lists fails and the phase returns
  // that error.
  TempRoot other;
  other.Write("/etc/os-release", "ID=debian\n");
  PhaseContext ctx{config_, logs_, runner_, other.root()};
  Status s = BackupUnpackagedBinaries(ctx);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(StartsWith(s.message(), "failed to read the package file list: open ")) << s.message();
}

// The machine's own dpkg database: files listed under /bin are found under their real location,
// and a file every Debian system has is owned.
TEST(PackageOwnedFilesRealTest, ReadsTheHostsDpkgDatabase) {
  SysRoot real;
  if (!IsDirectory("/var/lib/dpkg/info")) GTEST_SKIP() << "no dpkg database here";
  Config config;
  Logs logs;
  FakeCommandRunner runner;
  PhaseContext ctx{config, logs, runner, real};
  auto owned = packageOwnedFiles(ctx, {"/usr/bin", "/usr/sbin", "/bin", "/sbin"});
  ASSERT_TRUE(owned.ok()) << owned.status().message();
  char buf[4096];
  // readlink succeeds only when /bin is a link, which picks the name ls is expected under.
  ssize_t n = readlink("/bin", buf, sizeof buf);
  const std::string bin = n > 0 ? "/usr/bin" : "/bin";
  EXPECT_TRUE(owned->count(bin + "/ls"));
  EXPECT_TRUE(owned->count("/usr/bin/dpkg"));
  if (n > 0) {
    // On a merged host the owned set holds each file under its real location only.
    EXPECT_FALSE(owned->count("/bin/ls"));  // one name per file on a merged host
  }
}

}  // namespace
}  // namespace kestran
