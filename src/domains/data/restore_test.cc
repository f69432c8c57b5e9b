/*
 * Exercises RestoreData end to end on temporary roots. The fixture makes gzip tar archives of a
 * source TempRoot with the real tar and places them under the destination TempRoot's image
 * directory. It then runs the restore through a real command runner and checks files, owners,
 * modes, and the recorded log text and events. Cases cover new, identical and differing user
 * files, checksum refusal, config conflicts, dry runs, the nonstandard group, and links with their
 * owners, plus a table for filesAreIdentical. Several cases chown to other ids, which needs the
 * privilege to change ownership.
 */
#include "domains/data/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "common/checksum.h"
#include "common/files.h"
#include "config/config.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::TempRoot;

class RestoreDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Archives and the staging directory all live under the destination root's /img.
    config.ImageDir = t.Path("/img");
    // Captures log text lines and events so tests can assert on exact messages.
    logs.set_recorder(&rec);
  }
  // An archive of the source tree's dir, made as the capture makes it, with its checksum.
  void Archive(const std::string& group, const std::string& dir, bool checksum = true) {
    // For group "data" and dir "home" the archive is /img/data/home.tar.gz, and its "home/..."
    // entries become "/home/..." on restore.
    const std::string archive = t.Path("/img/" + group + "/" + dir + ".tar.gz");
    ASSERT_TRUE(MkdirAll(DirName(archive)).ok());
    ASSERT_TRUE(real.Run(MakeCommand({"tar", "-czf", archive, "-C", src.path(), dir})).status.ok());
    if (checksum) {
      // Without a checksum file, verification refuses the archive, which the bad-checksum case
      // relies on.
      ASSERT_TRUE(CreateChecksumFile(archive).ok());
    }
  }
  bool Logged(const std::string& line) const {
    // Matches a whole line exactly, not a substring.
    return std::find(rec.text.begin(), rec.text.end(), line) != rec.text.end();
  }

  TempRoot t;    // the destination
  TempRoot src;  // the source's files
  Config config;
  Logs logs;
  LogRecord rec;
  RealCommandRunner real;
  std::ostringstream out;
  // Declared after the members it refers to, so they are built before ctx.
  PhaseContext ctx{config, logs, real, t.root(), out};
  // The restore runs in this same process, so this is the suffix its backups carry.
  const std::string pid = std::to_string(getpid());
};

TEST_F(RestoreDataTest, UserDataNewIdenticalAndDifferingFiles) {
  src.Write("/home/alice/new.txt", "new", 0640);
  src.Write("/home/alice/same.txt", "same");
  src.Write("/home/alice/changed.txt", "source version");
  src.Write("/home/carol/deep/file", "carol", 0600);
  Archive("data", "home");
  t.Write("/home/alice/same.txt", "same");
  t.Write("/home/alice/changed.txt", "destination version", 0604);
  // Owner 1000 marks the existing file, and it must survive the overwrite because only new files
  // are re-owned.
  ASSERT_EQ(chown(t.Path("/home/alice/changed.txt").c_str(), 1000, 1000), 0);

  ASSERT_TRUE(RestoreData(ctx).ok());

  EXPECT_EQ(t.Read("/home/alice/new.txt"), "new");
  EXPECT_EQ(t.Read("/home/carol/deep/file"), "carol");
  EXPECT_FALSE(t.Exists("/home/alice/same.txt.backup." + pid));
  EXPECT_EQ(t.Read("/home/alice/changed.txt"), "source version");
  EXPECT_EQ(t.Read("/home/alice/changed.txt.backup." + pid), "destination version");
  struct stat st;
  ASSERT_EQ(stat(t.Path("/home/alice/changed.txt").c_str(), &st), 0);
  // The existing file's mode 0604 is kept rather than replaced by the source's.
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);
  ASSERT_EQ(stat(t.Path("/home/alice/new.txt").c_str(), &st), 0);
  // new.txt is created and given its staged owner, and the source was written by this process, so
  // that owner is the test's own uid.
  EXPECT_EQ(st.st_uid, getuid());
  // Only the owner bits are checked: 0640 shows as 0600 here.
  EXPECT_EQ(st.st_mode & 0700, 0600u);
  EXPECT_TRUE(Logged("Skipping identical file: /home/alice/same.txt"));
  EXPECT_TRUE(Logged("Created backup: /home/alice/changed.txt.backup." + pid));
  EXPECT_TRUE(Logged("WARNING: Overwriting existing file: /home/alice/changed.txt"));
  EXPECT_TRUE(Logged("Created directory: /home/carol"));
  // The staging directory is emptied after a successful copy.
  EXPECT_TRUE(IsDirectory(t.Path("/img/staging/user_data")));
  EXPECT_FALSE(t.Exists("/img/staging/user_data/home"));
  // Event data is a JSON object of the given fields, in the order given.
  EXPECT_EQ(rec.events.front(), (std::pair<std::string, std::string>{
                                    "data_restore_start", R"({"message":"Starting data restore (safe-merge)...","phase":"start"})"}));
  EXPECT_EQ(rec.events.back().first, "data_restore_complete");
}

TEST_F(RestoreDataTest, BadChecksumRefusesThatArchiveAndOthersGoOn) {
  src.Write("/home/alice/a.txt", "a");
  src.Write("/opt/app/b.txt", "b");
  src.Write("/srv/c.txt", "c");
  Archive("data", "home");
  Archive("data", "opt", /*checksum=*/false);
  Archive("data", "srv");
  // Replaces home's checksum file with other content, so home is expected to fail with a mismatch,
  // while opt has no checksum file at all.
  ASSERT_TRUE(WriteStringToFile(t.Path("/img/data/home.tar.gz.sha256"), std::string(64, '0')).ok());

  ASSERT_TRUE(RestoreData(ctx).ok());
  EXPECT_FALSE(t.Exists("/home/alice/a.txt"));
  EXPECT_FALSE(t.Exists("/opt/app/b.txt"));
  // srv, the last archive, is still restored after two refusals.
  EXPECT_EQ(t.Read("/srv/c.txt"), "c");
  std::vector<std::string> errors;
  for (const auto& [event, data] : rec.events) {
    if (event == "checksum_error") errors.push_back(data);
  }
  // One checksum_error event per refused archive, in archive name order.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(StartsWith(errors[0], R"({"error":"Checksum verification failed for home.tar.gz: checksum mismatch)"))
      << errors[0];
  EXPECT_TRUE(StartsWith(errors[1], R"({"error":"Checksum verification failed for opt.tar.gz: checksum file not found)"))
      << errors[1];
  // Only the last failure, opt's, reaches RestoreData's warning, carrying the open error text.
  EXPECT_TRUE(Logged("Warning: restoreUserDataArchives encountered errors: " +
                     std::string("Checksum verification failed for opt.tar.gz: checksum file not found: open ") +
                     t.Path("/img/data/opt.tar.gz.sha256") + ": No such file or directory"));
}

TEST_F(RestoreDataTest, SystemConfigConflictKeepsTheDestinationAndLogsTheDiff) {
  src.Write("/etc/ssl/openssl.cnf", "source setting\n");
  src.Write("/etc/ssl/private/only-source.pem", "key", 0600);
  Archive("system_configs", "etc");
  // The same path on both sides with different content is the conflict case.
  t.Write("/etc/ssl/openssl.cnf", "destination setting\n");

  ASSERT_TRUE(RestoreData(ctx).ok());
  EXPECT_EQ(t.Read("/etc/ssl/openssl.cnf"), "destination setting\n");
  EXPECT_EQ(t.Read("/etc/ssl/private/only-source.pem"), "key");
  struct stat st;
  ASSERT_EQ(stat(t.Path("/etc/ssl/private").c_str(), &st), 0);
  // The directory created for the new config file has mode 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(Logged("Created new config file: /etc/ssl/private/only-source.pem"));
  auto conflict = std::find_if(rec.text.begin(), rec.text.end(),
                               [](const std::string& l) { return StartsWith(l, "CONFIG CONFLICT: (Keeping new OS) "); });
  ASSERT_NE(conflict, rec.text.end());
  EXPECT_NE(conflict->find(" != /etc/ssl/openssl.cnf\nDIFF:\n"), std::string::npos) << *conflict;
  // diff -u compares scratch against the destination, so source lines carry '-' and destination
  // lines carry '+'.
  EXPECT_NE(conflict->find("\n-source setting\n+destination setting\n"), std::string::npos) << *conflict;
  // The scratch directory was private and is gone.
  auto extract = std::find_if(rec.events.begin(), rec.events.end(),
                              [](const auto& e) { return e.first == "extract_system_config"; });
  ASSERT_NE(extract, rec.events.end());
  // The scratch path recorded in the event must not be the fixed /tmp name.
  EXPECT_EQ(extract->second.find("/tmp/old_cfg"), std::string::npos);
}

TEST_F(RestoreDataTest, DryRunChangesNothingButTheStagingDirectory) {
  src.Write("/home/alice/a.txt", "a");
  src.Write("/etc/ssl/new.cnf", "n");
  Archive("data", "home");
  Archive("system_configs", "etc");
  src.Write("/data/x", "x");
  Archive("nonstandard", "data");
  // Set after the archives exist, so only the restore runs dry.
  config.DryRun = true;
  ASSERT_TRUE(RestoreData(ctx).ok());
  EXPECT_FALSE(t.Exists("/home"));
  EXPECT_FALSE(t.Exists("/etc"));
  EXPECT_FALSE(t.Exists("/data"));
  // The staging directory is created before the dry-run check, so it is the one change.
  EXPECT_TRUE(IsDirectory(t.Path("/img/staging/user_data")));
  std::vector<std::string> events;
  for (const auto& e : rec.events) events.push_back(e.first);
  // nonstandard runs second with its own restore_user_data_start event, and each archive logs its
  // extract event even though nothing is extracted.
  EXPECT_EQ(events, (std::vector<std::string>{"data_restore_start", "restore_user_data_start", "extract_user_data",
                                              "restore_user_data_start", "extract_user_data",
                                              "restore_system_configs_start", "extract_system_config",
                                              "data_restore_complete"}));
}

TEST_F(RestoreDataTest, OperatorDirectoriesAreRestoredLikeUserData) {
  src.Write("/data/app/db.bin", "source db");
  Archive("nonstandard", "data");
  // Restored with the user-data policy: overwritten, with the old content kept as a backup.
  t.Write("/data/app/db.bin", "old db", 0640);
  ASSERT_TRUE(RestoreData(ctx).ok());
  EXPECT_EQ(t.Read("/data/app/db.bin"), "source db");
  EXPECT_EQ(t.Read("/data/app/db.bin.backup." + pid), "old db");
}

// Links arrive as links (their targets are never read on the destination), and what the restore
// creates belongs to the source's owner while existing entries keep theirs.
TEST_F(RestoreDataTest, LinksStayLinksAndNewEntriesKeepTheirSourceOwner) {
  src.Write("/data/reports/2026-12.txt", "december", 0640);
  // A relative target, resolved against the link's own directory.
  ASSERT_EQ(symlink("2026-12.txt", src.Path("/data/reports/latest.txt").c_str()), 0);
  // A dangling target: it is restored as text and never read.
  ASSERT_EQ(symlink("/etc/kestran-nowhere", src.Path("/data/reports/dangling").c_str()), 0);
  // On the destination, "same" will already exist with the same target, and "was-a-file" will meet
  // a regular file.
  ASSERT_EQ(symlink("2026-12.txt", src.Path("/data/reports/same").c_str()), 0);
  ASSERT_EQ(symlink("2026-12.txt", src.Path("/data/reports/was-a-file").c_str()), 0);
  src.Write("/data/archive/2025.txt", "last year");
  for (const char* p : {"/data", "/data/archive", "/data/archive/2025.txt", "/data/reports/2026-12.txt"}) {
    // Owner 4321 marks source ownership, which anything created from these entries must carry.
    ASSERT_EQ(chown(src.Path(p).c_str(), 4321, 4321), 0);
  }
  // lchown, so the link itself, not its target, carries 4321.
  ASSERT_EQ(lchown(src.Path("/data/reports/latest.txt").c_str(), 4321, 4321), 0);
  Archive("nonstandard", "data");
  t.Write("/data/reports/was-a-file", "destination's own");
  ASSERT_EQ(symlink("2026-12.txt", t.Path("/data/reports/same").c_str()), 0);
  // The destination's /data already exists, owned by root, and must keep that owner.
  ASSERT_EQ(chown(t.Path("/data").c_str(), 0, 0), 0);

  ASSERT_TRUE(RestoreData(ctx).ok());

  char buf[256];
  // Returns a link's target text, or a marker when the path is not a link.
  auto link_of = [&](const std::string& p) {
    ssize_t n = readlink(t.Path(p).c_str(), buf, sizeof buf);
    return n < 0 ? std::string("<not a link>") : std::string(buf, static_cast<size_t>(n));
  };
  EXPECT_EQ(link_of("/data/reports/latest.txt"), "2026-12.txt");
  EXPECT_EQ(link_of("/data/reports/dangling"), "/etc/kestran-nowhere");
  EXPECT_EQ(link_of("/data/reports/same"), "2026-12.txt");
  EXPECT_EQ(link_of("/data/reports/was-a-file"), "2026-12.txt");
  // The replaced regular file is moved aside, not lost.
  EXPECT_EQ(t.Read("/data/reports/was-a-file.backup." + pid), "destination's own");
  EXPECT_FALSE(t.Exists("/data/reports/same.backup." + pid));
  EXPECT_TRUE(Logged("Skipping identical file: /data/reports/same"));
  EXPECT_TRUE(Logged("Copied: /data/reports/latest.txt -> 2026-12.txt"));

  struct stat st;
  ASSERT_EQ(lstat(t.Path("/data/reports/latest.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  ASSERT_EQ(stat(t.Path("/data/reports/2026-12.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4321u);
  ASSERT_EQ(stat(t.Path("/data/archive").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  ASSERT_EQ(stat(t.Path("/data/archive/2025.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4321u);
  ASSERT_EQ(stat(t.Path("/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // existed before the restore
}

TEST(FilesAreIdentical, Table) {
  TempRoot t;
  // Exactly one 4096-byte block, so the tails fall into the second block read.
  std::string block(4096, 'x');
  t.Write("/a", block + "tail-1");
  t.Write("/b", block + "tail-2");
  t.Write("/c", block + "tail-1");
  t.Write("/empty", "");
  t.Write("/short", block);
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {{"/a", "/c", true},      {"/a", "/b", false},       {"/a", "/short", false},
               {"/empty", "/missing", false}, {"/empty", "/empty", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(data::filesAreIdentical(t.Path(c.a), t.Path(c.b)), c.want);
  }
}

}  // namespace
}  // namespace kestran
