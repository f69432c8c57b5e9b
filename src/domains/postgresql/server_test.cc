// Capture and restore against a real PostgreSQL server started for the test.
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/log.h"
#include "config/config.h"
#include "domains/postgresql/postgresql.h"
#include "testing/db_server_test.h"

namespace kestran {
namespace {

using Lines = std::vector<std::string>;

// Runs its function when the scope ends, an early test failure included.
struct Finally {
  // Called unconditionally by the destructor, so it must be set when the object is built; an empty
  // std::function would throw std::bad_function_call there.
  std::function<void()> f;
  ~Finally() { f(); }
};

// Fixture that drives the PostgreSQL capture and restore phases against the server supplied by
// DbServerTest; its helpers speak to that server as the postgres superuser over TCP, using the
// password the services object reports.
class PostgreSQLServerTest : public testing::DbServerTest {
 protected:
  // An empty hba_before_ means OpenPeerSocket never changed pg_hba.conf, so a test that did not
  // call it leaves the server's configuration alone.
  void TearDown() override {
    // The reload makes the server drop the peer rule again; writing the file alone would leave it
    // active.
    if (!hba_before_.empty()) {
      (void)WriteStringToFile(hba_, hba_before_);
      Sql("postgres", "SELECT pg_reload_conf()");
    }
  }
  // The private server as a fresh install leaves it: the local superuser, the OS account
  // postgres, reaches it over the socket by peer authentication (until the test ends). The phase
  // finds that account in the tree's /etc/passwd.
  void OpenPeerSocket() {
    // psql run with -t -A returns the value followed by a newline, so it is trimmed before use as
    // a path.
    hba_ = TrimSpace(Sql("postgres", "SHOW hba_file"));
    const std::string socket_dir = TrimSpace(Sql("postgres", "SHOW unix_socket_directories"));
    const std::string before = ReadFileToString(hba_).value();
    // TearDown treats an empty saved copy as "nothing to undo", so an empty original would never
    // be put back; the assertion rules that case out.
    ASSERT_FALSE(before.empty());
    // Saved before the write so that TearDown restores the file even if the write or a later
    // assertion fails.
    hba_before_ = before;
    // pg_hba.conf is matched top to bottom and the first matching line wins, so prepending makes
    // this peer rule take precedence over any later rule for local postgres connections.
    ASSERT_TRUE(WriteStringToFile(hba_, "local all postgres peer\n" + before).ok());
    Sql("postgres", "SELECT pg_reload_conf()");
    // The reload is asynchronous: wait until the socket lets the postgres account in.
    Command peer = MakeCommand({"runuser", "-u", "postgres", "--", "psql", "-X", "-w", "-d",
                                "postgres", "-c", "SELECT 1"});
    peer.env = services_->ClientEnv();
    peer.env.push_back("PGHOST=" + socket_dir);
    bool peer_ok = false;
    // Polls up to 100 times with 50 ms pauses, about 5 seconds in all; the assignment in the
    // condition ends the loop on the first successful login.
    for (int i = 0; i < 100 && !(peer_ok = RealCommandRunner().Run(peer).status.ok()); ++i) usleep(50000);
    ASSERT_TRUE(peer_ok) << "peer login over " << socket_dir;
    t.Write("/etc/passwd", ReadFileToString("/etc/passwd").value());
    // PGHOST only steers the peer connection to the private socket: the password logins name
    // localhost themselves.
    runner.AddClientEnv("PGHOST=" + socket_dir);
  }
  // Matches whole logged lines exactly, not substrings, so expected messages must be written out
  // in full.
  bool Logged(const std::string& line) const {
    return std::find(rec.text.begin(), rec.text.end(), line) != rec.text.end();
  }
  // Whether the user logs in over TCP with this password.
  bool LogsIn(const std::string& user, const std::string& password) {
    // -w makes psql fail rather than prompt when the password is refused, so a wrong password
    // gives false instead of hanging; -X skips any psqlrc.
    Command cmd = MakeCommand({"psql", "-X", "-h", "localhost", "-U", user, "-d", "postgres", "-w",
                               "-t", "-A", "-c", "SELECT 1"});
    // The client environment from the services object is copied first and the password is
    // appended, so it reaches psql through the environment and never through argv.
    cmd.env = services_->ClientEnv();
    cmd.env.push_back("PGPASSWORD=" + password);
    return RealCommandRunner().Run(cmd).status.ok();
  }
  // ON_ERROR_STOP makes a multi-statement script stop at its first error and exit nonzero. A
  // failure is only a non-fatal expectation, and stdout is returned anyway, e.g. "3\n" for a count
  // of three rows.
  std::string Sql(const std::string& db, const std::string& sql) {
    Command cmd = MakeCommand({"psql", "-h", "localhost", "-U", "postgres", "-d", db, "-v",
                               "ON_ERROR_STOP=1", "-t", "-A", "-c", sql});
    cmd.env = services_->ClientEnv();
    cmd.env.push_back("PGPASSWORD=" + services_->pg_password());
    // stderr is captured so that the failure message can show psql's own error text.
    cmd.err = Stream::kCapture;
    CommandResult r = RealCommandRunner().Run(cmd);
    EXPECT_TRUE(r.status.ok()) << db << ": " << sql << ": " << r.err;
    return r.out;
  }
  // Row counts and a checksum of the contents of every test table, and the role.
  std::string Fingerprint() {
    // ORDER BY inside string_agg makes each checksum independent of physical row order. The NULL
    // note is coalesced to '-' because string_agg skips NULL inputs, so otherwise the NULL row
    // would not show up in the checksum.
    return Sql("shop", "SELECT count(*), md5(string_agg(o::text, ',' ORDER BY id)) FROM orders o") +
           Sql("shop", "SELECT count(*), md5(string_agg(c::text, ',' ORDER BY id)) FROM customers c") +
           Sql("we\"ird", "SELECT count(*), md5(string_agg(v, ',' ORDER BY v)) FROM t") +
           Sql("with space", "SELECT count(*), md5(string_agg(coalesce(note,'-'), ',' ORDER BY note)) "
                             "FROM \"my table\"") +
           Sql("postgres", "SELECT rolname, rolcanlogin FROM pg_roles WHERE rolname = 'shopper'");
  }
  // The databases are dropped before the role because shop's GRANT on orders depends on shopper,
  // and DROP ROLE fails while that grant exists.
  void DropAll() {
    Sql("postgres", "DROP DATABASE shop");
    // Inside an SQL identifier the double quote is doubled, so this drops the database that psql
    // -d names as we"ird.
    Sql("postgres", "DROP DATABASE \"we\"\"ird\"");
    Sql("postgres", "DROP DATABASE \"with space\"");
    Sql("postgres", "DROP ROLE shopper");
  }

 private:
  std::string hba_, hba_before_;
};

TEST_F(PostgreSQLServerTest, CaptureDropRestoreRoundTripThenAPartialRestore) {
  Sql("postgres", "CREATE ROLE shopper LOGIN PASSWORD 'shopper-pw'");
  Sql("postgres", "CREATE DATABASE shop");
  Sql("postgres", "CREATE DATABASE \"we\"\"ird\"");
  Sql("postgres", "CREATE DATABASE \"with space\"");
  // This seeds 5000 orders that spread across customers 1 to 3. For example, g=7 gives customer 2,
  // amount 8.75 and a seven-character note. The grant ties the shopper role to shop's contents.
  Sql("shop", "CREATE TABLE customers (id int PRIMARY KEY, name text);"
              "INSERT INTO customers VALUES (1,'Ann'),(2,'Bob ''the'' builder'),(3,'Zoë');"
              "CREATE TABLE orders (id serial PRIMARY KEY, customer int REFERENCES customers, "
              "amount numeric(10,2), note text);"
              "INSERT INTO orders (customer, amount, note) SELECT 1 + g % 3, g * 1.25, "
              "repeat('n', g % 50) FROM generate_series(1, 5000) g;"
              "GRANT SELECT ON orders TO shopper;");
  // Values containing quotes check that the dump and load keep the data byte for byte.
  Sql("we\"ird", "CREATE TABLE t (v text); INSERT INTO t VALUES ('a'), ('b\"c');");
  Sql("with space", "CREATE TABLE \"my table\" (note text); INSERT INTO \"my table\" VALUES "
                    "('one'), ('two'), (NULL);");
  // Captured before backup so that the round trip can be compared with the final state.
  const std::string before = Fingerprint();

  config.PostgreSQLPassword = services_->pg_password();
  const std::string dir = config.ImageDir + "/postgresqlBackup";

  // The phase reads its password from config, so it must be set before this call.
  ASSERT_TRUE(BackupPostgreSQL(ctx).ok());
  EXPECT_EQ(rec.events.back(),
            (std::pair<std::string, std::string>{"Dashboard_PostgreSQL", R"({"event":"Success"})"}));
  // Only the three test databases are expected in the list, which shows how the phase reports
  // names containing quotes and spaces.
  EXPECT_NE(std::find(rec.text.begin(), rec.text.end(),
                      "Found 3 databases to backup: [shop we\"ird with space]"),
            rec.text.end())
      << JoinStrings(rec.text, "\n");
  for (const char* f : {"shop.dump", "shop.dump.md5", "we\"ird.dump", "with space.dump", "globals.sql",
                        "manifest.txt"}) {
    EXPECT_TRUE(PathExists(dir + "/" + f)) << f;
  }

  DropAll();
  // Resetting the record means the checks below see only the restore's output, not the backup's.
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
  // 4096 'z' bytes replace the archive, so the loader must reject only that one database and carry
  // on with the rest.
  ASSERT_TRUE(WriteStringToFile(dir + "/we\"ird.dump", std::string(4096, 'z')).ok());
  rec = LogRecord();
  // The phase still returns ok when some databases fail; the partial outcome is reported through
  // the log line and events instead.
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
  // Three rows, counting the one with a NULL note, show that the undamaged database loaded in
  // full.
  EXPECT_EQ(Sql("with space", "SELECT count(*) FROM \"my table\""), "3\n");

  // PGPASSWORD went to every client through its own environment: never on a command line, never
  // in either log, and not left in this process.
  const std::string pw = services_->pg_password();
  // Every recorded client call is checked: no argument may contain the password, and every
  // environment must carry it.
  for (const Command& c : runner.calls()) {
    for (const auto& a : c.argv) EXPECT_EQ(a.find(pw), std::string::npos) << JoinStrings(c.argv, " ");
    EXPECT_NE(std::find(c.env.begin(), c.env.end(), "PGPASSWORD=" + pw), c.env.end());
  }
  // The lower bound keeps the loop above from passing with little or nothing recorded.
  EXPECT_GE(runner.calls().size(), 15u);
  EXPECT_EQ(ReadFileToString(log_path).value().find(pw), std::string::npos);
  EXPECT_EQ(ReadFileToString(json_path).value().find(pw), std::string::npos);
  // The password must travel only in each child's own environment, never through this process's
  // environment.
  EXPECT_EQ(getenv("PGPASSWORD"), nullptr);
}

// The private server as a fresh install leaves it: the local superuser reaches it over the
// socket by peer authentication, and the configured role exists without a password.
TEST_F(PostgreSQLServerTest, FreshServerRoleGetsTheConfiguredPassword) {
  // Assertions inside a helper return only from the helper, so this wrapper stops the test when
  // the peer setup failed.
  ASSERT_NO_FATAL_FAILURE(OpenPeerSocket());

  const std::string role = "fresh o'role";
  // The quote and the literal backslash in these values test how the phase quotes them in SQL.
  const std::string password = "Fresh'pw\\x1";
  Sql("postgres", "CREATE ROLE \"fresh o'role\" LOGIN SUPERUSER");
  // Declared after the role is created, so the cleanup also runs when an assertion ends the test
  // early; IF EXISTS lets it work whichever roles exist at that point.
  Finally drop_roles{[&] {
    Sql("postgres", "DROP ROLE IF EXISTS \"fresh o'role\"");
    Sql("postgres", "DROP ROLE IF EXISTS restored_from_globals");
  }};
  // The role has no password yet, so a password login must fail before the restore runs.
  ASSERT_FALSE(LogsIn(role, password));

  // A minimal globals file lets the test confirm that globals were applied after the password was
  // set.
  t.Write("/root/Image/postgresqlBackup/globals.sql", "CREATE ROLE restored_from_globals;\n");
  config.PostgreSQLUser = role;
  config.PostgreSQLPassword = password;

  ASSERT_TRUE(RestorePostgreSQL(ctx).ok());
  EXPECT_TRUE(Logged("PostgreSQL role fresh o'role had no password on this host; set it from the "
                  "configuration so the restore can log in"))
      << JoinStrings(rec.text, "\n");
  EXPECT_TRUE(Logged("PostgreSQL globals restored successfully")) << JoinStrings(rec.text, "\n");
  EXPECT_NE(std::find(rec.events.begin(), rec.events.end(),
                      std::pair<std::string, std::string>{"postgresqlRestore_passwordSet",
                                                          R"({"role":"fresh o'role"})"}),
            rec.events.end());
  // The restore sets the password over the peer socket, so the configured password now works over
  // TCP.
  EXPECT_TRUE(LogsIn(role, password));
  EXPECT_EQ(Sql("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = 'restored_from_globals'"), "1\n");
  // Only the distinctive prefix is searched, so the checks do not depend on how the backslash was
  // escaped.
  for (const Command& c : runner.calls()) {
    for (const auto& a : c.argv) EXPECT_EQ(a.find("Fresh'pw"), std::string::npos) << JoinStrings(c.argv, " ");
  }
  EXPECT_EQ(ReadFileToString(log_path).value().find("Fresh'pw"), std::string::npos);
  EXPECT_EQ(ReadFileToString(json_path).value().find("Fresh'pw"), std::string::npos);

  // A role that has another password is left as it is, and the operator is told what to do.
  Sql("postgres", "ALTER ROLE \"fresh o'role\" PASSWORD 'other-pw'");
  Sql("postgres", "DROP ROLE restored_from_globals");
  rec = LogRecord();
  // The restore still returns ok here. The refusal is reported as an ERROR line, and the globals
  // are not applied, so restored_from_globals stays absent.
  ASSERT_TRUE(RestorePostgreSQL(ctx).ok());
  EXPECT_TRUE(Logged("ERROR: PostgreSQL password login as fresh o'role refused on this host (role fresh "
                  "o'role already has a password): set that role's password to the one in "
                  "Kestran.conf (or KESTRAN_POSTGRESQL_PASSWORD) and run the restore again"))
      << JoinStrings(rec.text, "\n");
  EXPECT_TRUE(LogsIn(role, "other-pw"));
  EXPECT_FALSE(LogsIn(role, password));
  EXPECT_EQ(Sql("postgres", "SELECT count(*) FROM pg_roles WHERE rolname = 'restored_from_globals'"), "0\n");
}

// An older source stored its passwords as md5 hashes, and its globals bring them here, where host
// logins use scram-sha-256 and cannot verify them.
TEST_F(PostgreSQLServerTest, Md5HashesFromAnOlderSource) {
  ASSERT_NO_FATAL_FAILURE(OpenPeerSocket());
  const std::string role = "old o'role";
  const std::string password = "Md5'pw\\x2";
  Sql("postgres", "CREATE ROLE \"old o'role\" LOGIN SUPERUSER");
  Finally drop_roles{[&] {
    Sql("postgres", "DROP ROLE IF EXISTS \"old o'role\"");
    Sql("postgres", "DROP ROLE IF EXISTS app_md5");
  }};
  // What pg_dumpall --globals-only writes on a server that stores md5 hashes.
  auto md5_of = [this](const std::string& pw, const std::string& user) {
    // This builds PostgreSQL's md5 password format: "md5" followed by md5(password concatenated
    // with user name). QuoteLiteral escapes the quotes in both inputs.
    return TrimSpace(Sql("postgres", "SELECT 'md5' || md5(" + postgresql::QuoteLiteral(pw) + " || " +
                                         postgresql::QuoteLiteral(user) + ")"));
  };
  const std::string app_hash = md5_of("app-pw", "app_md5");
  auto globals = [&](const std::string& role_hash) {
    // Only the two ALTER ROLE lines carry hashes; the configured role's hash is chosen per call,
    // while app_md5 always gets the hash of app-pw.
    t.Write("/root/Image/postgresqlBackup/globals.sql",
            "ALTER ROLE \"old o'role\" WITH SUPERUSER LOGIN PASSWORD '" + role_hash + "';\n"
            "CREATE ROLE app_md5;\nALTER ROLE app_md5 WITH LOGIN PASSWORD '" + app_hash + "';\n");
  };
  auto stored = [&] {
    // "SCRAM-SHA-256$" is exactly 14 characters, so taking the first 14 shows the stored format
    // without exposing the secret.
    return Sql("postgres", "SELECT left(rolpassword, 14) FROM pg_authid WHERE rolname = 'old o''role'");
  };
  // The hash is of the configured password, so the restore can log in by that password and store
  // it again as SCRAM.
  globals(md5_of(password, role));
  config.PostgreSQLUser = role;
  config.PostgreSQLPassword = password;
  // Only app_md5 is named here because the configured role was rehashed; the restore has no
  // password for app_md5.
  const std::string md5_warning =
      "WARNING: PostgreSQL roles with md5 password hashes from the source: app_md5. This server's "
      "scram-sha-256 logins refuse them: set their passwords again (ALTER ROLE ... PASSWORD) or allow "
      "md5 for them in pg_hba.conf";

  ASSERT_TRUE(RestorePostgreSQL(ctx).ok());
  const std::string log = JoinStrings(rec.text, "\n");
  EXPECT_TRUE(Logged("PostgreSQL globals restored successfully")) << log;
  EXPECT_TRUE(Logged("PostgreSQL role old o'role carried an md5 password hash from the source; stored "
                     "the same password again in this server's format"))
      << log;
  EXPECT_TRUE(Logged(md5_warning)) << log;
  EXPECT_NE(std::find(rec.events.begin(), rec.events.end(),
                      std::pair<std::string, std::string>{"postgresqlRestore_passwordRehashed",
                                                          R"({"role":"old o'role"})"}),
            rec.events.end());
  EXPECT_TRUE(LogsIn(role, password));
  EXPECT_EQ(stored(), "SCRAM-SHA-256$\n");
  for (const Command& c : runner.calls()) {
    for (const auto& a : c.argv) EXPECT_EQ(a.find("Md5'pw"), std::string::npos) << JoinStrings(c.argv, " ");
  }
  for (const std::string& path : {log_path, json_path}) {
    const std::string text = ReadFileToString(path).value();
    // The logs must hold neither the plain password nor either md5 hash, since md5 hashes are
    // usable as secrets.
    for (const std::string& secret : {std::string("Md5'pw"), app_hash, md5_of(password, role)}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << path << ": " << secret;
    }
  }

  // The source's hash is of another password: nothing changes, and the operator is told what to do.
  Sql("postgres", "DROP ROLE app_md5");
  // This hash matches a different password, so the configured password cannot log in after the
  // globals are loaded.
  const std::string other_hash = md5_of("other-pw", role);
  globals(other_hash);
  rec = LogRecord();
  ASSERT_TRUE(RestorePostgreSQL(ctx).ok());
  EXPECT_TRUE(Logged("ERROR: PostgreSQL password login as old o'role refused on this host after the "
                     "globals restore (role old o'role does not hold the configured password as an md5 "
                     "hash): the globals give that role its password from the source; put that "
                     "password in Kestran.conf (or KESTRAN_POSTGRESQL_PASSWORD) and run the restore "
                     "again"))
      << JoinStrings(rec.text, "\n");
  EXPECT_TRUE(Logged("WARNING: PostgreSQL roles with md5 password hashes from the source: app_md5, old "
                     "o'role. This server's scram-sha-256 logins refuse them: set their passwords again "
                     "(ALTER ROLE ... PASSWORD) or allow md5 for them in pg_hba.conf"))
      << JoinStrings(rec.text, "\n");
  // The role keeps exactly the hash from the source; the restore does not overwrite a password it
  // could not verify.
  EXPECT_EQ(TrimSpace(Sql("postgres", "SELECT rolpassword FROM pg_authid WHERE rolname = 'old o''role'")),
            other_hash);
}

}  // namespace
}  // namespace kestran
