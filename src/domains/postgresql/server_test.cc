// Capture and restore against a real PostgreSQL server started for the test.
#include <cstdlib>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/log.h"
#include "config/config.h"
#include "domains/postgresql/postgresql.h"
#include "testing/db_services.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using Lines = std::vector<std::string>;

class PostgreSQLServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { services_ = new testing::DbServices(); }
  static void TearDownTestSuite() {
    delete services_;
    services_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(services_->error(), "") << "database servers did not start"; }

  std::string Sql(const std::string& db, const std::string& sql) {
    Command cmd = MakeCommand({"psql", "-h", "localhost", "-U", "postgres", "-d", db, "-v",
                               "ON_ERROR_STOP=1", "-t", "-A", "-c", sql});
    cmd.env = services_->ClientEnv();
    cmd.env.push_back("PGPASSWORD=" + services_->pg_password());
    cmd.err = Stream::kCapture;
    CommandResult r = RealCommandRunner().Run(cmd);
    EXPECT_TRUE(r.status.ok()) << db << ": " << sql << ": " << r.err;
    return r.out;
  }
  // Row counts and a checksum of the contents of every test table, and the role.
  std::string Fingerprint() {
    return Sql("shop", "SELECT count(*), md5(string_agg(o::text, ',' ORDER BY id)) FROM orders o") +
           Sql("shop", "SELECT count(*), md5(string_agg(c::text, ',' ORDER BY id)) FROM customers c") +
           Sql("we\"ird", "SELECT count(*), md5(string_agg(v, ',' ORDER BY v)) FROM t") +
           Sql("with space", "SELECT count(*), md5(string_agg(coalesce(note,'-'), ',' ORDER BY note)) "
                             "FROM \"my table\"") +
           Sql("postgres", "SELECT rolname, rolcanlogin FROM pg_roles WHERE rolname = 'shopper'");
  }
  void DropAll() {
    Sql("postgres", "DROP DATABASE shop");
    Sql("postgres", "DROP DATABASE \"we\"\"ird\"");
    Sql("postgres", "DROP DATABASE \"with space\"");
    Sql("postgres", "DROP ROLE shopper");
  }

  static testing::DbServices* services_;
};

testing::DbServices* PostgreSQLServerTest::services_ = nullptr;

TEST_F(PostgreSQLServerTest, CaptureDropRestoreRoundTripThenAPartialRestore) {
  Sql("postgres", "CREATE ROLE shopper LOGIN PASSWORD 'shopper-pw'");
  Sql("postgres", "CREATE DATABASE shop");
  Sql("postgres", "CREATE DATABASE \"we\"\"ird\"");
  Sql("postgres", "CREATE DATABASE \"with space\"");
  Sql("shop", "CREATE TABLE customers (id int PRIMARY KEY, name text);"
              "INSERT INTO customers VALUES (1,'Ann'),(2,'Bob ''the'' builder'),(3,'Zoë');"
              "CREATE TABLE orders (id serial PRIMARY KEY, customer int REFERENCES customers, "
              "amount numeric(10,2), note text);"
              "INSERT INTO orders (customer, amount, note) SELECT 1 + g % 3, g * 1.25, "
              "repeat('n', g % 50) FROM generate_series(1, 5000) g;"
              "GRANT SELECT ON orders TO shopper;");
  Sql("we\"ird", "CREATE TABLE t (v text); INSERT INTO t VALUES ('a'), ('b\"c');");
  Sql("with space", "CREATE TABLE \"my table\" (note text); INSERT INTO \"my table\" VALUES "
                    "('one'), ('two'), (NULL);");
  const std::string before = Fingerprint();

  testing::TempRoot t;
  Config config;
  config.ImageDir = t.Path("/root/Image");
  config.PostgreSQLPassword = services_->pg_password();
  const std::string log_path = t.Path("/k.log"), json_path = t.Path("/k.json");
  Logs logs;
  Logs::OpenFiles(log_path, json_path, &logs);
  LogRecord rec;
  logs.set_recorder(&rec);
  testing::ServiceRunner runner(services_->ClientEnv());
  std::ostringstream out;
  PhaseContext ctx{config, logs, runner, t.root(), out};
  const std::string dir = config.ImageDir + "/postgresqlBackup";

  ASSERT_TRUE(BackupPostgreSQL(ctx).ok());
  EXPECT_EQ(rec.events.back(),
            (std::pair<std::string, std::string>{"Dashboard_PostgreSQL", R"({"event":"Success"})"}));
  EXPECT_NE(std::find(rec.text.begin(), rec.text.end(),
                      "Found 3 databases to backup: [shop we\"ird with space]"),
            rec.text.end())
      << JoinStrings(rec.text, "\n");
  for (const char* f : {"shop.dump", "shop.dump.md5", "we\"ird.dump", "with space.dump", "globals.sql",
                        "manifest.txt"}) {
    EXPECT_TRUE(PathExists(dir + "/" + f)) << f;
  }

  DropAll();
  rec = LogRecord();
  ASSERT_TRUE(RestorePostgreSQL(ctx).ok());
  EXPECT_NE(std::find(rec.text.begin(), rec.text.end(), "PostgreSQL restore complete: 3 succeeded, 0 failed"),
            rec.text.end())
      << JoinStrings(rec.text, "\n");
  EXPECT_EQ(rec.events.back(),
            (std::pair<std::string, std::string>{"Dashboard_PostgreSQL", R"({"event":"Success"})"}));
  EXPECT_EQ(Fingerprint(), before);

  // One archive damaged: the other two still load, and the outcome says so.
  DropAll();
  ASSERT_TRUE(WriteStringToFile(dir + "/we\"ird.dump", std::string(4096, 'z')).ok());
  rec = LogRecord();
  ASSERT_TRUE(RestorePostgreSQL(ctx).ok());
  EXPECT_NE(std::find(rec.text.begin(), rec.text.end(), "PostgreSQL restore complete: 2 succeeded, 1 failed"),
            rec.text.end())
      << JoinStrings(rec.text, "\n");
  EXPECT_NE(std::find(rec.events.begin(), rec.events.end(),
                      std::pair<std::string, std::string>{"postgresqlRestore_partial",
                                                          R"({"restored":2,"failed":1})"}),
            rec.events.end());
  EXPECT_EQ(rec.events.back(),
            (std::pair<std::string, std::string>{"Dashboard_PostgreSQL", R"({"event":"Partial"})"}));
  EXPECT_EQ(Sql("with space", "SELECT count(*) FROM \"my table\""), "3\n");

  // PGPASSWORD went to every client through its own environment: never on a command line, never
  // in either log, and not left in this process.
  const std::string pw = services_->pg_password();
  for (const Command& c : runner.calls()) {
    for (const auto& a : c.argv) EXPECT_EQ(a.find(pw), std::string::npos) << JoinStrings(c.argv, " ");
    EXPECT_NE(std::find(c.env.begin(), c.env.end(), "PGPASSWORD=" + pw), c.env.end());
  }
  EXPECT_GE(runner.calls().size(), 15u);
  EXPECT_EQ(ReadFileToString(log_path).value().find(pw), std::string::npos);
  EXPECT_EQ(ReadFileToString(json_path).value().find(pw), std::string::npos);
  EXPECT_EQ(getenv("PGPASSWORD"), nullptr);
}

}  // namespace
}  // namespace kestran
