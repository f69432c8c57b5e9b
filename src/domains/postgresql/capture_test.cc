/*
 * Tests the PostgreSQL backup phase and the name helpers it uses. BackupPostgreSQLTest builds on
 * DbPhaseTest, whose config, logs, rec, runner and ctx each test uses. It places fake psql,
 * pg_dump and pg_dumpall on the path and keeps PGPASSWORD unset around every test. The fake runner
 * answers commands matched on an exact argv or an argv prefix. Writing produces output files of
 * chosen sizes, so the real verification and checksum code judge them.
 */
#include "domains/postgresql/postgresql.h"

#include <sys/stat.h>

#include <cstdlib>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "common/checksum.h"
#include "common/disk_space.h"
#include "common/files.h"
#include "testing/db_phase_test.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;

// These must match the argv that Psql builds exactly, with the fixture's user postgres, or the
// runner would not answer.
const std::vector<std::string> kSizeQuery = {
    "psql", "-h", "localhost", "-U", "postgres", "-t", "-A", "-c",
    "SELECT SUM(pg_database_size(datname)) FROM pg_database WHERE datistemplate = false;"};
const std::vector<std::string> kListQuery = {
    "psql", "-h", "localhost", "-U", "postgres", "-t", "-A", "-c",
    "SELECT datname FROM pg_database WHERE datistemplate = false AND datname NOT IN ('postgres');"};
const std::vector<std::string> kGlobals = {"pg_dumpall", "-h", "localhost", "-U", "postgres",
                                           "--globals-only"};

// Writes `size` bytes to the command's output file (stdout file or the -f argument).
FakeCommandRunner::Handler Writing(size_t size) {
  // When standard output goes to a file, the returned text becomes the file's contents. Otherwise
  // the file named after -f, pg_dump's archive, is written directly.
  return [size](const Command& c) {
    // Standard output to a file: the fake runner writes what the command prints.
    if (c.out == Stream::kFile) return FakeCommandRunner::Ok(std::string(size, 'x'));
    for (size_t i = 0; i + 1 < c.argv.size(); ++i) {
      if (c.argv[i] == "-f") {
        EXPECT_TRUE(WriteStringToFile(c.argv[i + 1], std::string(size, 'x'), 0644).ok());
      }
    }
    return FakeCommandRunner::Ok();
  };
}

class BackupPostgreSQLTest : public testing::DbPhaseTest {
 protected:
  // PGPASSWORD is cleared first so that a value inherited from the shell cannot stand in for the
  // configured password. bin_ is the fake tools' directory, which appears in the expected log
  // lines.
  void SetUp() override {
    DbPhaseTest::SetUp();
    unsetenv("PGPASSWORD");
    UsePrograms({"psql", "pg_dump", "pg_dumpall"});
    bin_ = DirName(LookPath("psql"));
  }
  void TearDown() override {
    unsetenv("PGPASSWORD");
    DbPhaseTest::TearDown();
  }
  std::string Dir() const { return config.ImageDir + "/postgresqlBackup"; }
  // The exact argv BackupPostgreSQL sends for a database name that needs no quoting under this
  // fixture.
  std::vector<std::string> Dump(const std::string& db) const {
    return {"pg_dump", "-h", "localhost", "-U", "postgres", "-d", db, "-F", "c", "-Z", "6",
            "-f", Dir() + "/" + db + ".dump", "--no-owner", "--no-acl"};
  }
  std::string bin_;
};

// In the first run pg_dumpall is absent, so the phase skips as undetected. In the second run the
// tools are present but there is no password in the config or the environment. Neither run issues
// a command or creates the backup directory.
TEST_F(BackupPostgreSQLTest, SkipsWithoutToolsOrPassword) {
  UsePrograms({"psql", "pg_dump"});
  ASSERT_TRUE(BackupPostgreSQL(ctx).ok());
  UsePrograms({"psql", "pg_dump", "pg_dumpall"});
  std::string bin = DirName(LookPath("psql"));
  config.PostgreSQLPassword = "";
  ASSERT_TRUE(BackupPostgreSQL(ctx).ok());
  const std::string no_tools =
      "PostgreSQL client tools (psql, pg_dump, pg_dumpall) not found. Skipping PostgreSQL backup.";
  const std::string no_password =
      "No PostgreSQL password provided and PGPASSWORD not set. Skipping PostgreSQL backup.";
  const std::string start = "[Source] Checking if PostgreSQL is installed before backup.";
  EXPECT_EQ(rec.text, (Lines{start, no_tools, start,
                             "PostgreSQL tools found: psql=" + bin + "/psql, pg_dump=" + bin +
                                 "/pg_dump, pg_dumpall=" + bin + "/pg_dumpall",
                             no_password}));
  const std::string start_event =
      R"({"message":"Checking PostgreSQL install & backing up all DBs if found..."})";
  EXPECT_EQ(rec.events, (Events{{"postgresqlBackup_start", start_event},
                                {"postgresqlBackup_skip", R"({"message":")" + no_tools + R"("})"},
                                {"Dashboard_PostgreSQL", R"({"event":"Undetected"})"},
                                {"postgresqlBackup_start", start_event},
                                {"postgresqlBackup_skip", R"({"message":")" + no_password + R"("})"}}));
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_FALSE(PathExists(Dir()));
}

TEST_F(BackupPostgreSQLTest, DumpsGlobalsAndEachDatabase) {
  runner.On(kSizeQuery, FakeCommandRunner::Ok("1000000000\n"));
  runner.On(kGlobals, Writing(300));  // a small server's globals: under 1 KB
  // Six lines with one blank: the blank is dropped and the rest trimmed, giving five names. we"ird
  // keeps its quote, ../etc is later skipped for its slash, and db=x host=evil needs quoting on
  // the command line.
  runner.On(kListQuery, FakeCommandRunner::Ok("shop\n\nbroken\n  we\"ird  \n../etc\ndb=x host=evil\n"));
  runner.On(Dump("shop"), Writing(2000));
  runner.On(Dump("broken"), FakeCommandRunner::Exit(1));
  runner.On(Dump("we\"ird"), Writing(5));
  // Matched by prefix because the quoted -d argument differs from the raw name that Dump() would
  // put there.
  runner.OnPrefix({"pg_dump", "-h", "localhost", "-U", "postgres", "-d", "dbname='db=x host=evil'"},
                  Writing(1500));
  ASSERT_TRUE(BackupPostgreSQL(ctx).ok());

  const std::string md5_shop = *calculateMD5(Dir() + "/shop.dump");
  const std::string md5_evil = *calculateMD5(Dir() + "/db=x host=evil.dump");
  // Size trace: 1000000000 bytes divided by 1048576 is 953 MB, and with the 25% buffer it becomes
  // 1192 MB. Free space varies by machine, so it is masked. Dumps of 2000 and 1500 bytes pass
  // verification, while 5 and 300 bytes fall under the 1 KB minimum and only warn.
  EXPECT_EQ(TextWithFreeSpaceMasked(),
            (Lines{"[Source] Checking if PostgreSQL is installed before backup.",
                   "PostgreSQL tools found: psql=" + bin_ + "/psql, pg_dump=" + bin_ +
                       "/pg_dump, pg_dumpall=" + bin_ + "/pg_dumpall",
                   "Estimating PostgreSQL database size...",
                   "Estimated PostgreSQL database size: 953 MB",
                   "Required space (with 25% buffer): 1192 MB",
                   "Available space: <free> MB",
                   "✓ Sufficient disk space available for PostgreSQL backup",
                   "Backing up PostgreSQL globals (roles, users, permissions)...",
                   "PostgreSQL globals backed up to " + Dir() + "/globals.sql",
                   "Found 5 databases to backup: [shop broken we\"ird ../etc db=x host=evil]",
                   "Backing up database: shop (custom compressed format)",
                   "Database shop backed up to " + Dir() + "/shop.dump",
                   "  Backup verified: shop.dump (2000 bytes, MD5: " + md5_shop + ")",
                   "Backing up database: broken (custom compressed format)",
                   "WARNING: pg_dump failed for broken: exit status 1",
                   "Backing up database: we\"ird (custom compressed format)",
                   "Database we\"ird backed up to " + Dir() + "/we\"ird.dump",
                   "WARNING: Verification failed for we\"ird: backup verification failed - file "
                   "suspiciously small: 5 bytes (expected at least 1KB)",
                   "WARNING: Skipping database \"../etc\": its name cannot be a file name in " + Dir(),
                   "Backing up database: db=x host=evil (custom compressed format)",
                   "Database db=x host=evil backed up to " + Dir() + "/db=x host=evil.dump",
                   "  Backup verified: db=x host=evil.dump (1500 bytes, MD5: " + md5_evil + ")",
                   "WARNING: Globals backup verification failed: backup verification failed - file "
                   "suspiciously small: 300 bytes (expected at least 1KB)",
                   "[Source] PostgreSQL backup complete and verified."}));
  EXPECT_EQ((Events{rec.events.end() - 2, rec.events.end()}),
            (Events{{"postgresqlBackup_complete", R"({"message":"PostgreSQL backup complete and verified."})"},
                    {"Dashboard_PostgreSQL", R"({"event":"Success"})"}}));
  EXPECT_TRUE(runner.unexpected().empty());

  auto manifest = ReadLines(Dir() + "/manifest.txt");
  ASSERT_TRUE(manifest.ok());
  // Five lines: title, timestamp, user, count and list. The count includes the skipped and the
  // failed databases.
  ASSERT_EQ(manifest->size(), 5u);
  EXPECT_EQ((*manifest)[0], "PostgreSQL Backup Manifest");
  // Only the timestamp's shape is checked, length 30 with slashes at 13 and 16, so the test does
  // not depend on the clock.
  EXPECT_TRUE(StartsWith((*manifest)[1], "Timestamp: ") && (*manifest)[1].size() == 30 &&
              (*manifest)[1][13] == '/' && (*manifest)[1][16] == '/')
      << (*manifest)[1];
  EXPECT_EQ((Lines{(*manifest)[2], (*manifest)[3], (*manifest)[4]}),
            (Lines{"User: postgres", "Databases: 5",
                   "Database List: shop, broken, we\"ird, ../etc, db=x host=evil"}));
  // The traversal name produced no file outside the backup directory.
  EXPECT_FALSE(PathExists(config.ImageDir + "/etc.dump"));
  struct stat st;
  // globals.sql must be owner-only (0600), even though the fake runner wrote its contents.
  ASSERT_EQ(stat((Dir() + "/globals.sql").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The password reached every child through its environment only, and the process keeps none.
  for (const Command& c : runner.calls()) {
    EXPECT_EQ(c.env, (std::vector<std::string>{"PGPASSWORD=pg-S3cret"}));
    for (const auto& a : c.argv) EXPECT_EQ(a.find("pg-S3cret"), std::string::npos);
  }
  for (const auto& line : rec.text) EXPECT_EQ(line.find("pg-S3cret"), std::string::npos);
  EXPECT_EQ(getenv("PGPASSWORD"), nullptr);
}

// The config password is empty, so the inherited value is used and then removed. The NULL size
// reads as 0 MB. A reply with only the datname header gives zero databases, so exactly three
// commands run: size, globals and list.
TEST_F(BackupPostgreSQLTest, InheritedPasswordIsUsedThenForgotten) {
  config.PostgreSQLPassword = "";
  setenv("PGPASSWORD", "from-env", 1);
  runner.On(kSizeQuery, FakeCommandRunner::Ok("NULL\n"));
  runner.On(kGlobals, Writing(2048));
  runner.On(kListQuery, FakeCommandRunner::Ok("datname\n"));
  ASSERT_TRUE(BackupPostgreSQL(ctx).ok());
  EXPECT_EQ(runner.calls()[0].env, (std::vector<std::string>{"PGPASSWORD=from-env"}));
  EXPECT_EQ(getenv("PGPASSWORD"), nullptr);
  EXPECT_EQ((Lines{rec.text[3], rec.text[4]}),
            (Lines{"Estimated PostgreSQL database size: 0 MB", "Required space (with 25% buffer): 0 MB"}));
  EXPECT_NE(std::find(rec.text.begin(), rec.text.end(), "Found 0 databases to backup: []"), rec.text.end());
  EXPECT_TRUE(EndsWith(ReadFileToString(Dir() + "/manifest.txt").value(), "\nDatabases: 0\nDatabase List: \n"));
  EXPECT_EQ(runner.Transcript().size(), 3u);
}

// A huge size estimate, a failed globals dump and a failed list each stop the phase. In the
// globals and list cases the size query fails or does not parse, yet the phase still moves on to
// the next step. Only the globals failure adds the Failure dashboard event, and every case leaves
// PGPASSWORD unset.
TEST_F(BackupPostgreSQLTest, StoppingErrors) {
  struct Case {
    const char* name;
    CommandResult size, globals, list;
    std::string error;
    bool failure_event;
  } cases[] = {
      {"no space", FakeCommandRunner::Ok("18000000000000000000"), FakeCommandRunner::Ok(),
       FakeCommandRunner::Ok(), "Insufficient disk space for PostgreSQL backup: need 17592186044415 MB, have ", false},
      {"globals", FakeCommandRunner::Exit(2), FakeCommandRunner::Exit(1), FakeCommandRunner::Ok(),
       "pg_dumpall globals failed: exit status 1", true},
      {"list", FakeCommandRunner::Ok("x"), FakeCommandRunner::Ok(), FakeCommandRunner::Exit(2),
       "Failed to list PostgreSQL databases: exit status 2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh runner and record for each case keep the previous case's calls and events out of the
    // checks.
    FakeCommandRunner local;
    local.On(kSizeQuery, c.size);
    local.On(kGlobals, c.globals);
    local.On(kListQuery, c.list);
    rec = LogRecord();
    PhaseContext lctx{config, logs, local, t.root(), out};
    Status s = BackupPostgreSQL(lctx);
    EXPECT_TRUE(StartsWith(s.message(), c.error)) << s.message();
    EXPECT_EQ(rec.text.back(), "ERROR: " + s.message());
    Events tail = {{"postgresqlBackup_error", DumpJSON({{"error", s.message()}})}};
    if (c.failure_event) tail.push_back({"Dashboard_PostgreSQL", R"({"event":"Failure"})"});
    EXPECT_EQ((Events{rec.events.end() - tail.size(), rec.events.end()}), tail);
    EXPECT_EQ(getenv("PGPASSWORD"), nullptr);
  }
}

// A dry run creates the directory, runs nothing and records only the start event. Since no client
// ran, the inherited PGPASSWORD survives.
TEST_F(BackupPostgreSQLTest, DryRunRunsNothing) {
  config.DryRun = true;
  setenv("PGPASSWORD", "kept", 1);
  ASSERT_TRUE(BackupPostgreSQL(ctx).ok());
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(IsDirectory(Dir()));
  EXPECT_EQ(rec.text.back(), "[DRY RUN] Would backup PostgreSQL databases");
  EXPECT_EQ(rec.events.size(), 1u);
  // Paths that end before any client runs leave the environment alone.
  ASSERT_NE(getenv("PGPASSWORD"), nullptr);
  EXPECT_STREQ(getenv("PGPASSWORD"), "kept");
}

// DatabaseArg leaves plain names alone, even '-U', because the name follows -d as a separate
// argument. Names containing '=' or a URI prefix become dbname='...', with quotes and backslashes
// escaped by a backslash. CreateDatabaseStatement double-quotes the name and doubles any double
// quote inside it.
TEST(PostgreSQLNames, ArgumentsAndStatements) {
  struct Case {
    std::string name, arg, create;
  } cases[] = {
      {"shop", "shop", R"(CREATE DATABASE "shop";)"},
      {"we\"ird", "we\"ird", R"(CREATE DATABASE "we""ird";)"},
      {"with space", "with space", R"(CREATE DATABASE "with space";)"},
      {"-U", "-U", R"(CREATE DATABASE "-U";)"},
      {"host=evil", "dbname='host=evil'", R"(CREATE DATABASE "host=evil";)"},
      {"a='b\\c", "dbname='a=\\'b\\\\c'", R"(CREATE DATABASE "a='b\c";)"},
      {"postgresql://evil/x", "dbname='postgresql://evil/x'", R"(CREATE DATABASE "postgresql://evil/x";)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(postgresql::DatabaseArg(c.name), c.arg);
    EXPECT_EQ(postgresql::CreateDatabaseStatement(c.name), c.create);
  }
  // DatabaseNameOf drops the directory, then a trailing .dump, then a trailing .sql. So
  // app.sql.dump gives app, while app.dump.sql loses only its .sql.
  EXPECT_EQ(postgresql::DatabaseNameOf("/x/app.sql.dump"), "app");
  EXPECT_EQ(postgresql::DatabaseNameOf("app.dump"), "app");
  EXPECT_EQ(postgresql::DatabaseNameOf("app.sql"), "app");
  EXPECT_EQ(postgresql::DatabaseNameOf("app.dump.sql"), "app.dump");
  // Blank lines and the datname header are dropped, surrounding spaces and the carriage return are
  // trimmed, and inner spaces are kept.
  EXPECT_EQ(postgresql::ParseNameList(" datname \n\n a \r\nb c\n"),
            (std::vector<std::string>{"a", "b c"}));
}

}  // namespace
}  // namespace kestran
