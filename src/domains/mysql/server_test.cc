// Capture and restore against a real MariaDB server started for the test.
#include <algorithm>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/log.h"
#include "config/config.h"
#include "domains/mysql/mysql.h"
#include "testing/db_server_test.h"

namespace kestran {
namespace {

class MySQLServerTest : public testing::DbServerTest {
 protected:
  // Runs SQL as root and returns the tab-separated rows.
  std::string Sql(const std::string& sql) {
    // -N and -B make the output bare tab-separated rows, so fingerprints compare as plain strings.
    Command cmd = MakeCommand({"mysql", "-u", "root", "-N", "-B", "-e", sql});
    // The service's client environment plus MYSQL_PWD, the same way the phases hand over the
    // password.
    cmd.env = services_->ClientEnv();
    cmd.env.push_back("MYSQL_PWD=" + services_->mysql_password());
    // Captured so a failing statement's error text appears in the assertion message.
    cmd.err = Stream::kCapture;
    CommandResult r = RealCommandRunner().Run(cmd);
    EXPECT_TRUE(r.status.ok()) << sql << ": " << r.err;
    return r.out;
  }
  // Row count and content checksum of every table of the test databases.
  std::string Fingerprint() {
    // Covers row counts, table checksums, names with a double quote and a space, the stored
    // function and the granted account, so a restore that loses routines or accounts changes the
    // result.
    return Sql("SELECT COUNT(*) FROM shop.orders; CHECKSUM TABLE shop.orders, shop.customers "
               "EXTENDED; SELECT COUNT(*), SUM(CRC32(v)) FROM `we\"ird`.t; SELECT COUNT(*), "
               "SUM(CRC32(note)) FROM `with space`.`my table`; SELECT shop.total(); "
               "SELECT COUNT(*) FROM mysql.user WHERE User='shopper';");
  }
};

TEST_F(MySQLServerTest, CaptureDropRestoreRoundTrip) {
  // Builds data the dump must carry: 2000 orders from MariaDB's sequence table seq_1_to_2000,
  // escaped quotes, a non-ASCII name, a stored function, oddly named databases and an account with
  // a grant.
  Sql("CREATE DATABASE shop; "
      "CREATE TABLE shop.customers (id INT PRIMARY KEY, name VARCHAR(80)) ENGINE=InnoDB; "
      "CREATE TABLE shop.orders (id INT AUTO_INCREMENT PRIMARY KEY, customer INT, amount "
      "DECIMAL(10,2), note TEXT) ENGINE=InnoDB; "
      "INSERT INTO shop.customers VALUES (1,'Ann'),(2,'Bob \\'the\\' builder'),(3,'Zoë'); "
      "INSERT INTO shop.orders (customer, amount, note) SELECT 1 + seq % 3, seq * 1.25, "
      "REPEAT('n', seq % 50) FROM shop.seq_1_to_2000; "
      "CREATE FUNCTION shop.total() RETURNS DECIMAL(12,2) READS SQL DATA "
      "RETURN (SELECT SUM(amount) FROM shop.orders); "
      "CREATE DATABASE `we\"ird`; CREATE TABLE `we\"ird`.t (v VARCHAR(20)); "
      "INSERT INTO `we\"ird`.t VALUES ('a'),('b\"c'); "
      "CREATE DATABASE `with space`; CREATE TABLE `with space`.`my table` (note TEXT); "
      "INSERT INTO `with space`.`my table` VALUES ('one'),('two'),(NULL); "
      "CREATE USER shopper@localhost IDENTIFIED BY 'shopper-pw'; "
      "GRANT SELECT ON shop.* TO shopper@localhost;");
  const std::string before = Fingerprint();
  ASSERT_NE(before, "");

  // The phases log in as root with the service's real password.
  config.MySQLPassword = services_->mysql_password();
  Status backup = BackupMySQL(ctx);
  ASSERT_TRUE(backup.ok()) << backup.message() << "\n" << JoinStrings(rec.text, "\n");
  EXPECT_EQ(rec.events.back(), (std::pair<std::string, std::string>{"Dashboard_MySQL", R"({"event":"Success"})"}));
  EXPECT_TRUE(PathExists(config.ImageDir + "/mysqlBackup/all_databases.sql.md5"));

  // Drops everything the dump should bring back, including the account, so the restore has to
  // recreate it.
  Sql("DROP DATABASE shop; DROP DATABASE `we\"ird`; DROP DATABASE `with space`; "
      "DROP USER shopper@localhost;");
  ASSERT_EQ(Sql("SHOW DATABASES LIKE 'shop'"), "");

  Status restore = RestoreMySQL(ctx);
  ASSERT_TRUE(restore.ok()) << restore.message();
  EXPECT_EQ(Fingerprint(), before);

  // The password went to every client through MYSQL_PWD alone: never on a command line, never
  // in either log.
  const std::string pw = services_->mysql_password();
  int with_password = 0;
  for (const Command& c : runner.calls()) {
    for (const auto& a : c.argv) EXPECT_EQ(a.find(pw), std::string::npos) << JoinStrings(c.argv, " ");
    for (const auto& e : c.env) with_password += e == "MYSQL_PWD=" + pw;
  }
  // The help call runs without the password, so exactly the size query, the dump and the restore
  // carry it.
  EXPECT_EQ(with_password, 3);  // size query, dump, restore
  EXPECT_EQ(ReadFileToString(log_path).value().find(pw), std::string::npos);
  EXPECT_EQ(ReadFileToString(json_path).value().find(pw), std::string::npos);
  // The password was set only in children's environments, never in this process's own.
  EXPECT_EQ(getenv("MYSQL_PWD"), nullptr);
}

TEST_F(MySQLServerTest, WrongPasswordFailsTheCapture) {
  config.MySQLPassword = "not-the-password";
  Status s = BackupMySQL(ctx);
  EXPECT_EQ(s.message(), "mysqldump failed: exit status 2");
  // With a wrong password the size query exits 1 and only warns; the dump then fails with exit 2,
  // which is the error returned.
  EXPECT_EQ(rec.text[3],
            "WARNING: Could not estimate database size: failed to query database size: exit status 1");
}

}  // namespace
}  // namespace kestran
