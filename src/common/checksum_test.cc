/*
 * Checks the checksum helpers against real files in a temporary root. It covers the exact
 * side-file contents, the wording of each error, the size threshold of VerifyBackupFile, and the
 * log lines of ExtractTarWithVerification run with the system tar.
 */
#include "common/checksum.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using namespace std::chrono_literals;

TEST(Checksum, SideFilesAndVerification) {
  testing::TempRoot t;
  t.Write("/f", "hello\n");
  auto sum = CalculateSHA256(t.Path("/f"));
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(*sum, "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03");
  ASSERT_TRUE(CreateChecksumFile(t.Path("/f")).ok());
  EXPECT_EQ(t.Read("/f.sha256"), *sum);
  EXPECT_TRUE(VerifyChecksum(t.Path("/f")).ok());

  // With a trailing newline the side file no longer matches, and the message shows that newline
  // right after the expected digest.
  t.Write("/f.sha256", *sum + "\n");
  EXPECT_EQ(VerifyChecksum(t.Path("/f")).message(),
            "checksum mismatch: expected " + *sum + "\n, got " + *sum + " (file may be corrupted)");
  // For a missing file, verification fails at the side file first, while CalculateSHA256 on the
  // same path carries its own open wrap.
  EXPECT_TRUE(StartsWith(VerifyChecksum(t.Path("/g")).message(), "checksum file not found: open "));
  EXPECT_TRUE(StartsWith(CalculateSHA256(t.Path("/g")).status().message(),
                         "failed to open file for checksum: open "));
}

TEST(VerifyBackupFile, SizeLimitAndMd5Line) {
  testing::TempRoot t;
  Logs logs;
  LogRecord rec;
  logs.set_recorder(&rec);
  // 1023 bytes sits one below the threshold; the later 1024 bytes sits exactly on it.
  t.Write("/dump/small.sql", std::string(1023, 'x'));
  EXPECT_EQ(VerifyBackupFile(t.Path("/dump/small.sql"), logs).message(),
            "backup verification failed - file suspiciously small: 1023 bytes (expected at least 1KB)");
  t.Write("/dump/ok.sql", std::string(1024, 'x'));
  ASSERT_TRUE(VerifyBackupFile(t.Path("/dump/ok.sql"), logs).ok());
  auto md5 = calculateMD5(t.Path("/dump/ok.sql"));
  EXPECT_EQ(t.Read("/dump/ok.sql.md5"), *md5 + "  ok.sql\n");
  EXPECT_EQ(rec.text, (std::vector<std::string>{"  Backup verified: ok.sql (1024 bytes, MD5: " + *md5 + ")"}));
  EXPECT_TRUE(StartsWith(VerifyBackupFile(t.Path("/dump/none"), logs).message(),
                         "backup verification failed - file not found: "));
}

TEST(ExtractTarWithVerification, RealTarRefusesBadChecksum) {
  testing::TempRoot t;
  t.Write("/src/dir/file.txt", "payload");
  RealCommandRunner r;
  ASSERT_TRUE(r.Run(MakeCommand({"tar", "-czf", t.Path("/a.tar.gz"), "-C", t.Path("/src"), "dir"})).status.ok());
  ASSERT_TRUE(CreateChecksumFile(t.Path("/a.tar.gz")).ok());
  t.Mkdir("/out");
  Logs logs;
  LogRecord rec;
  logs.set_recorder(&rec);
  ASSERT_TRUE(ExtractTarWithVerification(r, t.Path("/a.tar.gz"), t.Path("/out"), 1h, logs).ok());
  EXPECT_EQ(t.Read("/out/dir/file.txt"), "payload");
  EXPECT_EQ(rec.text, (std::vector<std::string>{
                          "Verifying checksum for: " + t.Path("/a.tar.gz"), "Checksum verified successfully",
                          "Extracting tar archive to: " + t.Path("/out"), "Archive extracted successfully"}));

  // A side file that cannot match the real digest stops the call before tar runs, so /out2 stays
  // empty.
  t.Write("/a.tar.gz.sha256", std::string(64, '0'));
  t.Mkdir("/out2");
  Status s = ExtractTarWithVerification(r, t.Path("/a.tar.gz"), t.Path("/out2"), 1h, logs);
  EXPECT_TRUE(StartsWith(s.message(), "checksum verification failed: checksum mismatch: expected 000"));
  EXPECT_FALSE(t.Exists("/out2/dir"));
}

}  // namespace
}  // namespace kestran
