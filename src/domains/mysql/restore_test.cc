/*
 * Exercises RestoreMySQL with the DbPhaseTest fixture's fake runner and temporary root. It covers
 * the three skip conditions, the exact command and environment given to the client, a failing
 * client, a dump that exists but cannot be opened, and a dry run. Each test writes the dump file
 * itself when it needs one, as the missing-dump case shows the fixture starts without it.
 */
#include "domains/mysql/mysql.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "testing/db_phase_test.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;

class RestoreMySQLTest : public testing::DbPhaseTest {
 protected:
  void SetUp() override {
    DbPhaseTest::SetUp();
    // Only mysql is available by default; the skip cases replace this list.
    UsePrograms({"mysql"});
  }
  std::string Dump() const { return config.ImageDir + "/mysqlBackup/all_databases.sql"; }
  const std::string start_ = R"({"message":"Checking MySQL install & restoring DBs if found..."})";
};

TEST_F(RestoreMySQLTest, Skips) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;
    std::string password;
    std::string message;
    bool undetected;
  } cases[] = {
      {"no client", {"psql"}, "pw", "No 'mysql' or 'mariadb' client found. Skipping MySQL restore.", false},
      {"no password", {"mariadb"}, "", "No MySQL password provided. Skipping MySQL restore.", false},
      {"no dump", {"mysql"}, "pw", "No MySQL dump found at " + Dump() + ". Skipping restore.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsePrograms(c.programs);
    config.MySQLPassword = c.password;
    // The record is cleared per case so each comparison sees only that case's lines and events.
    rec = LogRecord();
    ASSERT_TRUE(RestoreMySQL(ctx).ok());
    EXPECT_EQ(rec.text, (Lines{"[Destination] Checking if MySQL/MariaDB is installed before restore.", c.message}));
    Events want = {{"mysqlRestore_start", start_}, {"mysqlRestore_skip", R"({"message":")" + c.message + R"("})"}};
    if (c.undetected) want.push_back({"Dashboard_MySQL", R"({"event":"Undetected"})"});
    EXPECT_EQ(rec.events, want);
  }
  // No skip reaches the client, so no command ran across all three cases.
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(RestoreMySQLTest, FeedsTheDumpToTheClient) {
  t.Write("/root/Image/mysqlBackup/all_databases.sql", "CREATE DATABASE x;\n");
  // Handler for the bare client command; the dump reaches it as standard input, not as an
  // argument.
  runner.On({"mysql", "-u", "root"}, FakeCommandRunner::Ok());
  ASSERT_TRUE(RestoreMySQL(ctx).ok());
  ASSERT_EQ(runner.calls().size(), 1u);
  const Command& c = runner.calls()[0];
  EXPECT_EQ(c.in, Stream::kFile);
  EXPECT_EQ(c.stdin_file, Dump());
  EXPECT_EQ(c.env, (std::vector<std::string>{"MYSQL_PWD=s3cret-Pw"}));
  EXPECT_EQ(rec.text, (Lines{"[Destination] Checking if MySQL/MariaDB is installed before restore.",
                             "Restoring MySQL DBs from " + Dump(), "MySQL databases restored successfully.",
                             "[Destination] MySQL restore complete."}));
  EXPECT_EQ(rec.events, (Events{{"mysqlRestore_start", start_},
                                {"mysqlRestore_complete", R"({"message":"MySQL restore complete."})"},
                                {"Dashboard_MySQL", R"({"event":"Success"})"}}));
}

TEST_F(RestoreMySQLTest, ClientFailureAborts) {
  t.Write("/root/Image/mysqlBackup/all_databases.sql", "garbage;\n");
  runner.On({"mysql", "-u", "root"}, FakeCommandRunner::Exit(1));
  Status s = RestoreMySQL(ctx);
  EXPECT_EQ(s.message(), "mysql restore failed: exit status 1");
  EXPECT_EQ(rec.text.back(), "ERROR: mysql restore failed: exit status 1");
  EXPECT_EQ(rec.events.back(), (std::pair<std::string, std::string>{
                                   "mysqlRestore_error", R"({"error":"mysql restore failed: exit status 1"})"}));
}

TEST_F(RestoreMySQLTest, UnopenableDump) {
  // A link to itself: not "missing", yet it cannot be opened.
  t.Mkdir("/root/Image/mysqlBackup");
  // stat follows the link and fails with ELOOP rather than ENOENT, so the restore goes on to open
  // and fails there.
  ASSERT_EQ(symlink("all_databases.sql", Dump().c_str()), 0);
  Status s = RestoreMySQL(ctx);
  const std::string msg = "Could not open " + Dump() + " for restore: open " + Dump() +
                          ": Too many levels of symbolic links";
  EXPECT_EQ(s.message(), msg);
  EXPECT_EQ(rec.text.back(), "ERROR: " + msg);
  EXPECT_EQ((Events{rec.events.end() - 2, rec.events.end()}),
            (Events{{"mysqlRestore_error", DumpJSON({{"error", msg}})},
                    {"Dashboard_MySQL", R"({"event":"Failure"})"}}));
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(RestoreMySQLTest, DryRunLoadsNothing) {
  config.DryRun = true;
  t.Write("/root/Image/mysqlBackup/all_databases.sql", "x");
  ASSERT_TRUE(RestoreMySQL(ctx).ok());
  EXPECT_TRUE(runner.calls().empty());
  // The dry-run line comes right after the opening line, as no Restoring line is written.
  EXPECT_EQ(rec.text[1], "[DRY RUN] Would run mysql < " + Dump());
  EXPECT_EQ(rec.events.back(), (std::pair<std::string, std::string>{"Dashboard_MySQL", R"({"event":"Success"})"}));
}

}  // namespace
}  // namespace kestran
