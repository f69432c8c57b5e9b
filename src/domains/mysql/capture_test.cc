/*
 * Exercises BackupMySQL through the DbPhaseTest fixture. Its fake runner answers each expected
 * command line with a scripted result and records every call. The tests compare the exact text
 * log, the events, the files and modes left under the image directory, and the children's
 * environment. The fixture's configured password is s3cret-Pw, as the assertions expect. The last
 * two tests cover the pure helpers: the dump argument list and ParseLeadingSize.
 */
#include "domains/mysql/mysql.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/checksum.h"
#include "common/disk_space.h"
#include "common/files.h"
#include "testing/db_phase_test.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;

// The size query exactly as estimateMySQLDatabaseSize builds it, since the fake runner matches on
// the whole argument list.
const std::vector<std::string> kSizeQuery = {
    "mysql", "-u", "root", "-N", "-B", "-e",
    "SELECT SUM(data_length + index_length) FROM information_schema.TABLES;"};
// The dump command when --system is unsupported; with support, extra options follow and this
// handler would not match.
const std::vector<std::string> kPlainDump = {"mysqldump", "-u", "root", "--all-databases"};

// The dump program prints `size` bytes of SQL (the fake runner puts them in the output file).
FakeCommandRunner::Handler DumpWriting(size_t size) {
  // Asserts the dump's output is routed to a file, which is how the SQL reaches all_databases.sql.
  return [size](const Command& c) {
    EXPECT_EQ(c.out, Stream::kFile);
    return FakeCommandRunner::Ok(std::string(size, 'x'));
  };
}

class BackupMySQLTest : public testing::DbPhaseTest {
 protected:
  void SetUp() override {
    DbPhaseTest::SetUp();
    UsePrograms({"mysql", "mysqldump"});
    // This help text has no --system=, so tests using the fixture's runner expect the plain dump
    // command.
    runner.On({"mysqldump", "--help"}, FakeCommandRunner::Ok("  --tab=name  ...\n"));
  }
  std::string Dump() const { return config.ImageDir + "/mysqlBackup/all_databases.sql"; }
};

TEST_F(BackupMySQLTest, SkipsWithoutClientOrPassword) {
  // mysqldump alone is not one of the client names checked, so this call skips at the client
  // check; the second call has mariadb but an empty password.
  UsePrograms({"mysqldump"});
  ASSERT_TRUE(BackupMySQL(ctx).ok());
  UsePrograms({"mariadb"});
  config.MySQLPassword = "";
  ASSERT_TRUE(BackupMySQL(ctx).ok());
  const std::string no_client = "No 'mysql' or 'mariadb' client binary found. Skipping MySQL backup.";
  const std::string no_password =
      "No MySQL password provided (MySQL PASSWORD field is empty based on the input you provided). "
      "Skipping MySQL backup.";
  EXPECT_EQ(rec.text, (Lines{"[Source] Checking if MySQL/MariaDB is installed before backup.", no_client,
                             "[Source] Checking if MySQL/MariaDB is installed before backup.", no_password}));
  const std::string start =
      R"({"message":"Checking MySQL install & backing up all DBs if found..."})";
  EXPECT_EQ(rec.events, (Events{{"mysqlBackup_start", start},
                                {"mysqlBackup_skip", R"({"message":")" + no_client + R"("})"},
                                {"Dashboard_MySQL", R"({"event":"Undetected"})"},
                                {"mysqlBackup_start", start},
                                {"mysqlBackup_skip", R"({"message":")" + no_password + R"("})"}}));
  // Both skips happen before any command runs and before the backup directory is made.
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_FALSE(PathExists(config.ImageDir + "/mysqlBackup"));
}

TEST_F(BackupMySQLTest, DumpsAfterSizeCheckAndVerifies) {
  // 1000000000 bytes shows as 953 MB (1000000000 / 1048576 = 953.67, truncated), and with the 25%
  // buffer 1250000000 bytes gives the 1192 MB required.
  runner.On(kSizeQuery, FakeCommandRunner::Ok("1000000000\n"));
  runner.On(kPlainDump, DumpWriting(4096));
  ASSERT_TRUE(BackupMySQL(ctx).ok());
  auto md5 = calculateMD5(Dump());
  ASSERT_TRUE(md5.ok());
  EXPECT_EQ(TextWithFreeSpaceMasked(),
            (Lines{"[Source] Checking if MySQL/MariaDB is installed before backup.",
                   "MySQL/MariaDB client found. Proceeding with all-database dump.",
                   "Estimating MySQL database size...",
                   "Estimated MySQL database size: 953 MB",
                   "Required space (with 25% buffer): 1192 MB",
                   "Available space: <free> MB",
                   "✓ Sufficient disk space available for MySQL backup",
                   "MySQL all-database dump written to " + Dump(),
                   "Verifying MySQL backup...",
                   "  Backup verified: all_databases.sql (4096 bytes, MD5: " + *md5 + ")",
                   "[Source] MySQL backup complete and verified."}));
  EXPECT_EQ(rec.events.back(), (std::pair<std::string, std::string>{"Dashboard_MySQL", R"({"event":"Success"})"}));
  EXPECT_EQ(rec.events[rec.events.size() - 2].first, "mysqlBackup_complete");
  EXPECT_EQ(ReadFileToString(Dump() + ".md5").value(), *md5 + "  all_databases.sql\n");
  struct stat st;
  ASSERT_EQ(stat((config.ImageDir + "/mysqlBackup").c_str(), &st), 0);
  // The directory stays world-readable while the dump, which holds password hashes, is owner-only.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(Dump().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The password travels in the children's environment only.
  for (const Command& c : runner.calls()) {
    for (const auto& a : c.argv) EXPECT_EQ(a.find("s3cret-Pw"), std::string::npos) << a;
    // The help call is the one command run without the password in its environment.
    if (c.argv[0] != "mysqldump" || c.argv[1] != "--help") {
      EXPECT_EQ(c.env, (std::vector<std::string>{"MYSQL_PWD=s3cret-Pw"}));
    }
  }
  for (const auto& line : rec.text) EXPECT_EQ(line.find("s3cret-Pw"), std::string::npos);
  for (const auto& e : rec.events) EXPECT_EQ(e.second.find("s3cret-Pw"), std::string::npos);
}

TEST_F(BackupMySQLTest, SizeEstimateProblemsOnlyWarn) {
  struct Case {
    const char* name;
    CommandResult size;
    std::string warning;
  } cases[] = {
      {"empty server", FakeCommandRunner::Ok("NULL\n"),
       "WARNING: Could not estimate database size: failed to parse database size: expected integer"},
      {"query fails", FakeCommandRunner::Exit(1),
       "WARNING: Could not estimate database size: failed to query database size: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own runner, log record and context so one case's calls and lines do not
    // leak into the next; config, logs and out are shared.
    FakeCommandRunner local;
    local.On(kSizeQuery, c.size);
    // Empty help output also means no --system support, so the plain dump handler applies.
    local.On({"mysqldump", "--help"}, FakeCommandRunner::Ok());
    local.On(kPlainDump, DumpWriting(2048));
    rec = LogRecord();
    PhaseContext lctx{config, logs, local, t.root(), out};
    ASSERT_TRUE(BackupMySQL(lctx).ok());
    ASSERT_GE(rec.text.size(), 6u);
    // Entries 0 to 2 are the start, client-found and estimating messages; the warning and then the
    // dump follow directly, with no space refusal in between.
    EXPECT_EQ((Lines{rec.text[3], rec.text[4], rec.text[5]}),
              (Lines{c.warning, "Proceeding with backup anyway (use caution)",
                     "MySQL all-database dump written to " + Dump()}));
    // Every command run had a handler, so no other dump variant or extra command was issued.
    EXPECT_TRUE(local.unexpected().empty());
  }
}

TEST_F(BackupMySQLTest, RefusesWhenSpaceIsShort) {
  // Leading blanks and the trailing word are ignored, giving 9000000000000000000 bytes: about
  // 8583068847656 MB, and with the 25% buffer the 10728836059570 MB demanded below.
  runner.On(kSizeQuery, FakeCommandRunner::Ok("  9000000000000000000 rows\n"));
  Status s = BackupMySQL(ctx);
  const std::string msg = "Insufficient disk space for MySQL backup: need 10728836059570 MB, have <free> MB";
  EXPECT_EQ(MaskFreeSpace(s.message()), msg);
  EXPECT_EQ(MaskFreeSpace(rec.text.back()), "ERROR: " + msg);
  EXPECT_EQ(rec.events.back().first, "mysqlBackup_error");
  EXPECT_EQ(MaskFreeSpace(rec.events.back().second), R"({"error":")" + msg + R"("})");
  // The space check comes before the dump file is created, so nothing is left behind.
  EXPECT_FALSE(PathExists(Dump()));
}

TEST_F(BackupMySQLTest, SmallDumpFailsVerificationAndTellsTheOperator) {
  // A zero estimate passes the space check, so only the size of the written dump can fail.
  runner.On(kSizeQuery, FakeCommandRunner::Ok("0\n"));
  // One byte short of the 1 KB minimum the verification expects.
  runner.On(kPlainDump, DumpWriting(1023));
  Status s = BackupMySQL(ctx);
  const std::string msg =
      "MySQL backup verification failed: backup verification failed - file suspiciously small: "
      "1023 bytes (expected at least 1KB)";
  EXPECT_EQ(s.message(), msg);
  EXPECT_EQ(rec.text.back(), "ERROR: " + msg);
  EXPECT_EQ(rec.events.back(),
            (std::pair<std::string, std::string>{"mysqlBackup_verification_error", R"({"error":")" + msg + R"("})"}));
  EXPECT_NE(out.str().find(msg), std::string::npos);
  EXPECT_NE(out.str().find("run the migration again"), std::string::npos);
  // A rejected dump gets no checksum file.
  EXPECT_FALSE(PathExists(Dump() + ".md5"));
}

TEST_F(BackupMySQLTest, DumpFailureAborts) {
  // Only the mariadb client: the size query and the dump both fail.
  UsePrograms({"mariadb"});
  // Exit 127 from the size query only becomes a warning; exit 2 from the dump is the error
  // returned.
  runner.On(kSizeQuery, FakeCommandRunner::Exit(127));
  runner.On(kPlainDump, FakeCommandRunner::Exit(2));
  Status s = BackupMySQL(ctx);
  EXPECT_EQ(s.message(), "mysqldump failed: exit status 2");
  EXPECT_EQ(rec.text.back(), "ERROR: mysqldump failed: exit status 2");
  EXPECT_EQ((Events{rec.events.end() - 2, rec.events.end()}),
            (Events{{"mysqlBackup_error", R"({"error":"mysqldump failed: exit status 2"})"},
                    {"Dashboard_MySQL", R"({"event":"Failure"})"}}));
}

TEST_F(BackupMySQLTest, DryRunChecksButWritesNoDump) {
  config.DryRun = true;
  runner.On(kSizeQuery, FakeCommandRunner::Ok("1048576\n"));
  ASSERT_TRUE(BackupMySQL(ctx).ok());
  // Only the size query runs: no help call and no dump.
  EXPECT_EQ(runner.Transcript(), (Lines{JoinStrings(kSizeQuery, " ")}));
  EXPECT_TRUE(IsDirectory(config.ImageDir + "/mysqlBackup"));
  EXPECT_FALSE(PathExists(Dump()));
  // The dry-run line is second to last, just before the completion line.
  EXPECT_EQ(rec.text[rec.text.size() - 2], "[DRY RUN] Would run mysqldump -> " + Dump());
  EXPECT_EQ((Events{rec.events.end() - 2, rec.events.end()}),
            (Events{{"mysqlBackup_complete", R"({"message":"MySQL backup complete and verified."})"},
                    {"Dashboard_MySQL", R"({"event":"Success"})"}}));
}

TEST_F(BackupMySQLTest, UnwritableImageDirectory) {
  // A regular file at the image directory's path makes creating mysqlBackup beneath it fail.
  t.Write("/root/Image", "a file, not a directory");
  Status s = BackupMySQL(ctx);
  EXPECT_TRUE(StartsWith(s.message(), "Could not create mysqlBackup dir: ")) << s.message();
  EXPECT_EQ(rec.events.back().first, "mysqlBackup_error");
  // The failure comes before the size query, so no command runs.
  EXPECT_TRUE(runner.calls().empty());
}

TEST(MySQLDumpCommand, PortableSystemTablesWhereSupported) {
  EXPECT_TRUE(mysql::SupportsPortableSystemTables(
      "  --system=name       Dump system tables as portable SQL. Any combination of: all,\n"));
  EXPECT_FALSE(mysql::SupportsPortableSystemTables("  --set-gtid-purged=name\n"));
  EXPECT_EQ(mysql::DumpArgv(false), kPlainDump);
  EXPECT_EQ(JoinStrings(mysql::DumpArgv(true), " "),
            "mysqldump -u root --all-databases --ignore-database=mysql --routines --events "
            "--system=users,servers,timezones --insert-ignore");
}

TEST(MySQLSize, ParseLeadingSize) {
  struct Case {
    std::string in;
    bool ok;
    uint64_t value;
  } cases[] = {{"42", true, 42},          {"  \t1000000000\n", true, 1000000000},
               {"7 trailing", true, 7},    {"18446744073709551615", true, UINT64_MAX},
               {"18446744073709551616", false, 0}, {"NULL\n", false, 0},
               {"", false, 0},             {"-5", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = mysql::ParseLeadingSize(c.in);
    // The value is read only when parsing is meant to succeed.
    ASSERT_EQ(v.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*v, c.value);
    }
  }
}

}  // namespace
}  // namespace kestran
