/*
 * Drives RestorePostgreSQL against a fake command runner and a scratch file tree, checking the
 * exact commands run, their environment and standard input, and the log lines and events. The
 * cases cover skips, partial loads, odd database names, an unlistable backup directory, dry runs
 * and the two password repairs over the local superuser's socket. The fixture lets the default
 * role postgres log in at once, while NewRun switches to a role and password full of quotes so
 * that PeerScripts can also check that the password appears nowhere but the password logins'
 * environment.
 */
#include "domains/postgresql/postgresql.h"

#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "testing/db_phase_test.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;

// This is the login probe that RestorePostgreSQL runs before the globals and again after them. The
// fake answer registered for it decides whether the password login works.
std::vector<std::string> Probe(const std::string& user) {
  return {"psql", "-h", "localhost", "-U", user, "-d", "postgres", "-t", "-A", "-c", "SELECT 1"};
}
// This is the exact argv of every call as the local superuser. Those calls differ only by standard
// input, so handlers tell them apart by stdin_data.
const std::vector<std::string> kPeer = {"runuser", "-u", "postgres", "--", "psql", "-X", "-w", "-q",
                                        "-v", "ON_ERROR_STOP=1", "-d", "postgres", "-t", "-A"};

// A passwd file with a postgres account, so the peer socket counts as usable whenever runuser is
// also on PATH.
const std::string kPasswdWithPostgres =
    "root:x:0:0:root:/root:/bin/bash\npostgres:x:101:104::/var/lib/postgresql:/bin/bash\n";

// The closing listing of databases, which runs only when at least one load succeeded.
const std::vector<std::string> kVerify = {
    "psql", "-h", "localhost", "-U", "postgres", "-d", "postgres", "-t", "-A", "-c",
    "SELECT datname FROM pg_database WHERE datistemplate = false;"};

class RestorePostgreSQLTest : public testing::DbPhaseTest {
 protected:
  void SetUp() override {
    DbPhaseTest::SetUp();
    // An inherited PGPASSWORD would stand in for an empty configured password and change which
    // runs skip.
    unsetenv("PGPASSWORD");
    UsePrograms({"psql", "pg_dump"});
    bin_ = DirName(LookPath("psql"));
    // Accepts any CREATE DATABASE run as postgres; the restore ignores its outcome anyway.
    runner.OnPrefix({"psql", "-h", "localhost", "-U", "postgres", "-d", "postgres", "-c"},
                    FakeCommandRunner::Ok());
    // The first probe succeeds for postgres, so EnsurePasswordLogin returns at once and no runuser
    // call happens unless a test changes the role.
    runner.On(Probe("postgres"), FakeCommandRunner::Ok("1\n"));
  }
  void TearDown() override {
    // RestorePostgreSQL unsets PGPASSWORD on return, but a test that sets it must still not leak
    // it into the next test.
    unsetenv("PGPASSWORD");
    DbPhaseTest::TearDown();
  }
  std::string Dir() const { return config.ImageDir + "/postgresqlBackup"; }
  // Builds the expected pg_restore argv. Here db is the -d value as DatabaseArg gives it, already
  // wrapped for names that would be read as settings.
  std::vector<std::string> Restore(const std::string& db, const std::string& file) const {
    return {"pg_restore", "-h", "localhost", "-U", "postgres", "-d", db, "-j", "4",
            "--no-owner", "--no-acl", Dir() + "/" + file};
  }
  // A fresh run as the role o'brien with the password "pw'q\\x", runuser on PATH or not, and
  // this /etc/passwd.
  void NewRun(bool runuser, const std::string& passwd) {
    // Replacing the runner drops the fixture's handlers, the postgres probe included, so each case
    // registers its own.
    runner = FakeCommandRunner();
    rec = LogRecord();
    config.PostgreSQLUser = "o'brien";
    // The quote in both values and the backslash in the password exercise QuoteIdentifier and both
    // forms of QuoteLiteral; the password is written as E'pw''q\\x'.
    config.PostgreSQLPassword = "pw'q\\x";
    // Without runuser on PATH, PeerSocketUnavailable gives up before the passwd file is read.
    UsePrograms(runuser ? Lines{"psql", "pg_dump", "runuser"} : Lines{"psql", "pg_dump"});
    t.Write("/etc/passwd", passwd);
  }
  // The standard input of each call as the local superuser, in order. The password "pw'q\\x" must
  // reach the password logins through their environment only, the superuser's calls not at all,
  // and no command line, log line or event.
  Lines PeerScripts() {
    Lines scripts;
    for (const Command& cmd : runner.calls()) {
      // The search for pw'q also catches the password embedded in a longer argument.
      for (const auto& a : cmd.argv) EXPECT_EQ(a.find("pw'q"), std::string::npos) << a;
      // Each password login must carry exactly the configured password in its environment.
      if (cmd.argv[0] != "runuser") {
        EXPECT_EQ(cmd.env, (std::vector<std::string>{"PGPASSWORD=pw'q\\x"}));
        continue;
      }
      EXPECT_EQ(cmd.in, Stream::kCapture);
      // The superuser's calls get no environment and drop any inherited PGPASSWORD, authenticating
      // by peer instead.
      EXPECT_TRUE(cmd.env.empty());
      EXPECT_EQ(cmd.unset_env, (std::vector<std::string>{"PGPASSWORD"}));
      scripts.push_back(cmd.stdin_data);
    }
    // Log lines and events are searched too, since several cases make the clients' error output
    // echo the password.
    for (const auto& line : rec.text) EXPECT_EQ(line.find("pw'q"), std::string::npos) << line;
    for (const auto& e : rec.events) EXPECT_EQ(e.second.find("pw'q"), std::string::npos) << e.second;
    return scripts;
  }
  std::string bin_;
  // The payload of the start event that every run logs first.
  const std::string start_ =
      R"({"message":"Checking PostgreSQL install & restoring DBs if found..."})";
};

TEST_F(RestorePostgreSQLTest, Skips) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;
    std::string password;
    Lines text;
    Events events;
  } cases[] = {
      {"no pg_dump", {"psql", "pg_restore"}, "pw",
       {"PostgreSQL client tools not found. Skipping PostgreSQL restore."},
       {{"postgresqlRestore_skip", R"({"message":"PostgreSQL client tools not found. Skipping PostgreSQL restore."})"}}},
      {"no password", {"psql", "pg_dump"}, "",
       {"PostgreSQL tools found: psql=", "No PostgreSQL password provided. Skipping PostgreSQL restore."},
       {{"postgresqlRestore_skip", R"({"message":"No PostgreSQL password provided. Skipping PostgreSQL restore."})"}}},
      {"no backup", {"psql", "pg_dump"}, "pw",
       {"PostgreSQL tools found: psql=", "No PostgreSQL backup found at " + Dir() + ". Skipping restore."},
       {{"postgresqlRestore_skip", R"({"message":"No PostgreSQL backup found at )" + Dir() + R"(. Skipping restore."})"},
        {"Dashboard_PostgreSQL", R"({"event":"Undetected"})"}}},
  };
  // Each case stops at one of the early checks, in RestorePostgreSQL's order of tools, password,
  // then backup directory, so no command ever runs.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsePrograms(c.programs);
    config.PostgreSQLPassword = c.password;
    rec = LogRecord();
    ASSERT_TRUE(RestorePostgreSQL(ctx).ok());
    Lines want = {"[Destination] Checking if PostgreSQL is installed before restore."};
    for (std::string line : c.text) {
      // The tools line holds the resolved psql path, which is known only at run time.
      if (line == "PostgreSQL tools found: psql=") line += LookPath("psql");
      want.push_back(line);
    }
    EXPECT_EQ(rec.text, want);
    Events events = {{"postgresqlRestore_start", start_}};
    events.insert(events.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(rec.events, events);
  }
  EXPECT_TRUE(runner.calls().empty());
}

TEST_F(RestorePostgreSQLTest, OneFailedLoadOfThreeIsPartial) {
  // The directory holds files the listing must skip: globals.sql and manifest.txt are excluded by
  // name, and shop.dump.md5 ends in neither suffix.
  t.Write("/root/Image/postgresqlBackup/globals.sql", "CREATE ROLE app;\n");
  t.Write("/root/Image/postgresqlBackup/manifest.txt", "PostgreSQL Backup Manifest\n");
  t.Write("/root/Image/postgresqlBackup/shop.dump", "PGDMP");
  t.Write("/root/Image/postgresqlBackup/shop.dump.md5", "x");
  t.Write("/root/Image/postgresqlBackup/we\"ird.dump", "PGDMP");
  t.Write("/root/Image/postgresqlBackup/legacy.sql", "CREATE TABLE t (i int);\n");
  // Globals exiting with status 3 only produce a warning; the loads still run.
  runner.On({"psql", "-h", "localhost", "-U", "postgres", "-d", "postgres", "-f", Dir() + "/globals.sql"},
            FakeCommandRunner::Exit(3));
  runner.On(Restore("shop", "shop.dump"), FakeCommandRunner::Ok());
  // The identifier quoting doubles the inner double quote in CREATE DATABASE. pg_restore gets the
  // name unchanged, since it holds no "=" and no URI prefix.
  runner.On(Restore("we\"ird", "we\"ird.dump"), FakeCommandRunner::Exit(1));
  // A plain .sql file reaches psql on standard input from the file, not as an argument.
  runner.On({"psql", "-h", "localhost", "-U", "postgres", "-d", "legacy"}, [](const Command& c) {
    EXPECT_EQ(c.in, Stream::kFile);
    EXPECT_TRUE(EndsWith(c.stdin_file, "/postgresqlBackup/legacy.sql"));
    return FakeCommandRunner::Ok();
  });
  runner.On(kVerify, FakeCommandRunner::Ok("postgres\nshop\nlegacy\n"));
  ASSERT_TRUE(RestorePostgreSQL(ctx).ok());

  // The calls come in this order: the probe, the globals, the probe again, then the CREATE
  // DATABASE and the load for each file. The .dump files come first in lexical order and the .sql
  // files after them, so legacy comes last although it sorts first. No runuser call appears
  // because runuser is not on PATH, which also keeps the md5 role listing from running.
  EXPECT_EQ(runner.Transcript(),
            (Lines{JoinStrings(Probe("postgres"), " "),
                   "psql -h localhost -U postgres -d postgres -f " + Dir() + "/globals.sql",
                   JoinStrings(Probe("postgres"), " "),
                   "psql -h localhost -U postgres -d postgres -c CREATE DATABASE \"shop\";",
                   JoinStrings(Restore("shop", "shop.dump"), " "),
                   "psql -h localhost -U postgres -d postgres -c CREATE DATABASE \"we\"\"ird\";",
                   JoinStrings(Restore("we\"ird", "we\"ird.dump"), " "),
                   "psql -h localhost -U postgres -d postgres -c CREATE DATABASE \"legacy\";",
                   "psql -h localhost -U postgres -d legacy",
                   JoinStrings(kVerify, " ")}));
  // we"ird keeps its inner quote in the log lines. The verified count comes from the three listed
  // names, not from the two successful loads.
  EXPECT_EQ(rec.text,
            (Lines{"[Destination] Checking if PostgreSQL is installed before restore.",
                   "PostgreSQL tools found: psql=" + bin_ + "/psql",
                   "Restoring PostgreSQL globals (roles, users, permissions)...",
                   "WARNING: Failed to restore globals: exit status 3",
                   "Found 3 database dumps to restore",
                   "Restoring database: shop",
                   "Restoring shop.dump using pg_restore (custom format, parallel)",
                   "Database shop restored successfully",
                   "Restoring database: we\"ird",
                   "Restoring we\"ird.dump using pg_restore (custom format, parallel)",
                   "WARNING: Failed to restore we\"ird.dump: exit status 1",
                   "Restoring database: legacy",
                   "Restoring legacy.sql using psql (plain text format)",
                   "Database legacy restored successfully",
                   "PostgreSQL restore complete: 2 succeeded, 1 failed",
                   "Verified 3 databases on destination: [postgres shop legacy]",
                   "[Destination] PostgreSQL restore complete."}));
  // A failure adds the partial event and turns the dashboard event to Partial, although the phase
  // still returns ok.
  EXPECT_EQ(rec.events,
            (Events{{"postgresqlRestore_start", start_},
                    {"postgresqlRestore_partial", R"({"restored":2,"failed":1})"},
                    {"postgresqlRestore_verified", R"({"databases":["postgres","shop","legacy"],"count":3})"},
                    {"postgresqlRestore_complete", R"({"message":"PostgreSQL restore complete."})"},
                    {"Dashboard_PostgreSQL", R"({"event":"Partial"})"}}));
  // Every call, the CREATE DATABASE statements included, carries only the fixture's configured
  // password in its environment.
  for (const Command& c : runner.calls()) {
    EXPECT_EQ(c.env, (std::vector<std::string>{"PGPASSWORD=pg-S3cret"}));
  }
  EXPECT_TRUE(runner.unexpected().empty());
}

TEST_F(RestorePostgreSQLTest, OnlyGlobalsIsASuccessWithoutVerification) {
  // With no configured password, Password falls back to the inherited PGPASSWORD.
  config.PostgreSQLPassword = "";
  setenv("PGPASSWORD", "inherited", 1);
  t.Write("/root/Image/postgresqlBackup/globals.sql", "x");
  t.Write("/root/Image/postgresqlBackup/manifest.txt", "x");
  runner.OnPrefix({"psql", "-h", "localhost", "-U", "postgres", "-d", "postgres", "-f"},
                  FakeCommandRunner::Ok());
  ASSERT_TRUE(RestorePostgreSQL(ctx).ok());
  // There are three calls: the probe, the globals load and the probe after them. With no archive
  // nothing is created or loaded, and with nothing restored no verification listing runs.
  EXPECT_EQ(runner.calls().size(), 3u);
  for (const Command& c : runner.calls()) {
    EXPECT_EQ(c.env, (std::vector<std::string>{"PGPASSWORD=inherited"}));
  }
  // ForgetPasswordOnReturn removed the inherited copy from this process's environment.
  EXPECT_EQ(getenv("PGPASSWORD"), nullptr);
  EXPECT_NE(std::find(rec.text.begin(), rec.text.end(), "Found 0 database dumps to restore"), rec.text.end());
  // No failures means the dashboard reports Success even though no database was restored.
  EXPECT_EQ(rec.events.back(), (std::pair<std::string, std::string>{"Dashboard_PostgreSQL", R"({"event":"Success"})"}));
}

TEST_F(RestorePostgreSQLTest, NamesThatLookLikeConnectionSettingsStayNames) {
  // DatabaseNameOf strips .dump and then .sql, giving host=evil.example. Its "=" makes DatabaseArg
  // pass dbname='host=evil.example', so pg_restore reads it as a name, not as a host setting.
  t.Write("/root/Image/postgresqlBackup/host=evil.example.sql.dump", "PGDMP");
  runner.On(Restore("dbname='host=evil.example'", "host=evil.example.sql.dump"), FakeCommandRunner::Ok());
  runner.On(kVerify, FakeCommandRunner::Ok("host=evil.example\n"));
  ASSERT_TRUE(RestorePostgreSQL(ctx).ok());
  // Entry 1 follows the probe. The CREATE statement needs no rewriting, because the quoted
  // identifier already holds the "=" literally.
  EXPECT_EQ(runner.Transcript()[1],
            "psql -h localhost -U postgres -d postgres -c CREATE DATABASE \"host=evil.example\";");
  EXPECT_TRUE(runner.unexpected().empty());
}

TEST_F(RestorePostgreSQLTest, UnlistableBackupDirectory) {
  // A file where the directory should be passes the existence check but fails opendir. This is the
  // one failure RestorePostgreSQL returns as an error.
  t.Write("/root/Image/postgresqlBackup", "a file");
  Status s = RestorePostgreSQL(ctx);
  EXPECT_EQ(s.message(), "Failed to list .dump files: open " + Dir() + ": Not a directory");
  EXPECT_EQ(rec.events.back(),
            (std::pair<std::string, std::string>{"postgresqlRestore_error", DumpJSON({{"error", s.message()}})}));
  // The password stays out of this process's environment on the error return as well.
  EXPECT_EQ(getenv("PGPASSWORD"), nullptr);
}

// A fresh server's roles have no password, so the password login is refused; the role gets the
// configured password over the local superuser's socket only when it has none.
TEST_F(RestorePostgreSQLTest, PasswordLoginRefused) {
  const std::string& kPasswd = kPasswdWithPostgres;
  const std::string kRefused =
      "psql: error: connection to server at \"localhost\" (::1), port 5432 failed: FATAL:  "
      "password authentication failed for user \"o'brien\"\n";
  // The role is written as a string literal, so its single quote is doubled.
  const std::string kQuery = "SELECT rolpassword IS NULL FROM pg_authid WHERE rolname = 'o''brien';\n";
  // The quiet SET lines come before the ALTER ROLE. The identifier keeps the single quote as it
  // is, while the password takes the E'' form with its quote and backslash doubled.
  const std::string kSet =
      "SET log_statement = 'none';\nSET log_min_duration_statement = -1;\n"
      "SET log_min_error_statement = 'panic';\n"
      "ALTER ROLE \"o'brien\" PASSWORD E'pw''q\\\\x';\n";
  const std::string kAdvice =
      "): set that role's password to the one in Kestran.conf (or KESTRAN_POSTGRESQL_PASSWORD) and "
      "run the restore again";
  // ErrorText joins the probe's exit status and trimmed stderr into the warning that is logged
  // before any repair attempt.
  const std::string kWarning = "WARNING: PostgreSQL password login as o'brien failed: exit status 2: " +
                               TrimSpace(kRefused);
  struct Case {
    const char* name;
    bool probe_ok;
    bool runuser;
    std::string passwd;
    CommandResult query;  // the role's "rolpassword IS NULL"
    CommandResult set;
    Lines peer_scripts;   // standard input of each runuser call, in order
    Lines text;           // between the tools line and the globals line
    bool password_set;
  } cases[] = {
      {"login works", true, true, kPasswd, {}, {}, {}, {}, false},
      {"role without password", false, true, kPasswd, FakeCommandRunner::Ok("t\n"),
       FakeCommandRunner::Ok(), {kQuery, kSet},
       {kWarning, "PostgreSQL role o'brien had no password on this host; set it from the "
                  "configuration so the restore can log in"},
       true},
      {"role with a password", false, true, kPasswd, FakeCommandRunner::Ok("f\n"), {}, {kQuery},
       {kWarning, "ERROR: PostgreSQL password login as o'brien refused on this host (role o'brien "
                  "already has a password" + kAdvice},
       false},
      {"no such role", false, true, kPasswd, FakeCommandRunner::Ok(""), {}, {kQuery},
       {kWarning, "ERROR: PostgreSQL password login as o'brien refused on this host (role o'brien "
                  "does not exist" + kAdvice},
       false},
      {"peer refused", false, true, kPasswd,
       FakeCommandRunner::Exit(2, "", "psql: error: FATAL:  Peer authentication failed for user \"postgres\"\n"),
       {}, {kQuery},
       {kWarning, "ERROR: PostgreSQL password login as o'brien refused on this host (the local superuser "
                  "could not connect over the socket: exit status 2: psql: error: FATAL:  Peer "
                  "authentication failed for user \"postgres\"" + kAdvice},
       false},
      // The client's error may quote the statement, password and all: only the status is logged.
      {"setting fails", false, true, kPasswd, FakeCommandRunner::Ok("t\n"),
       FakeCommandRunner::Exit(3, "", "ERROR: ... PASSWORD E'pw''q\\\\x' ... pw'q\\x\n"), {kQuery, kSet},
       {kWarning, "ERROR: PostgreSQL password login as o'brien refused on this host (setting its "
                  "password failed: exit status 3" + kAdvice},
       false},
      {"no runuser", false, false, kPasswd, {}, {}, {},
       {kWarning, "ERROR: PostgreSQL password login as o'brien refused on this host (runuser not found" +
                      kAdvice},
       false},
      {"no postgres account", false, true, "root:x:0:0:root:/root:/bin/bash\n", {}, {}, {},
       {kWarning, "ERROR: PostgreSQL password login as o'brien refused on this host (no postgres "
                  "account on this host" + kAdvice},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewRun(c.runuser, c.passwd);
    // An empty backup directory gets the run past the skip checks, while leaving no globals or
    // loads to run.
    t.Mkdir("/root/Image/postgresqlBackup");
    runner.On(Probe("o'brien"), c.probe_ok ? FakeCommandRunner::Ok("1\n") : FakeCommandRunner::Exit(2, "", kRefused));
    // The handler tells the role query from the ALTER by its first word: the query starts with
    // SELECT, the quiet script with SET.
    runner.On(kPeer, [&c](const Command& cmd) {
      return StartsWith(cmd.stdin_data, "SELECT") ? c.query : c.set;
    });
    ASSERT_TRUE(RestorePostgreSQL(ctx).ok());

    ASSERT_GE(rec.text.size(), 3u);
    // The first two log lines are the start and tools lines. The last four are the globals skip,
    // the dump count, the summary and the closing line, so the slice holds only the password
    // handling.
    EXPECT_EQ(Lines(rec.text.begin() + 2, rec.text.end() - 4), c.text);
    EXPECT_EQ(rec.text[rec.text.size() - 4], "No globals.sql found, skipping global restore");
    Events events = {{"postgresqlRestore_start", start_}};
    if (c.password_set) events.push_back({"postgresqlRestore_passwordSet", R"({"role":"o'brien"})"});
    events.push_back({"postgresqlRestore_complete", R"({"message":"PostgreSQL restore complete."})"});
    events.push_back({"Dashboard_PostgreSQL", R"({"event":"Success"})"});
    EXPECT_EQ(rec.events, events);

    EXPECT_EQ(PeerScripts(), c.peer_scripts);
    // One probe plus the peer calls: without globals there is no second probe and no md5 role
    // listing.
    EXPECT_EQ(runner.calls().size(), 1 + c.peer_scripts.size());
    EXPECT_TRUE(runner.unexpected().empty());
  }
}

// The globals of an older source may give the configured role its password as an md5 hash, which
// a scram-sha-256 login cannot verify: the role gets the same password again in this server's
// format, but only when the hash is that of the configured password.
TEST_F(RestorePostgreSQLTest, PasswordLoginAfterGlobals) {
  const std::string kRefused = "psql: error: FATAL:  password authentication failed for user \"o'brien\"\n";
  const std::string kQuiet =
      "SET log_statement = 'none';\nSET log_min_duration_statement = -1;\n"
      "SET log_min_error_statement = 'panic';\n";
  // The comparison takes md5 of the password followed by the role name, prefixed by "md5".
  // coalesce turns a NULL stored password into false rather than an empty answer.
  const std::string kCheck =
      kQuiet + "SELECT coalesce(rolpassword = 'md5' || md5(E'pw''q\\\\x' || 'o''brien'), false) "
               "FROM pg_authid WHERE rolname = 'o''brien';\n";
  const std::string kSet = kQuiet + "ALTER ROLE \"o'brien\" PASSWORD E'pw''q\\\\x';\n";
  // The md5 role listing that WarnAboutMd5Roles runs after every globals load whenever the peer
  // socket is usable.
  const std::string kList = "SELECT rolname FROM pg_authid WHERE rolpassword LIKE 'md5%' ORDER BY rolname;\n";
  const std::string kWarning = "WARNING: PostgreSQL password login as o'brien failed: exit status 2: " +
                               TrimSpace(kRefused);
  const std::string kRehashed = "PostgreSQL role o'brien carried an md5 password hash from the source; "
                                "stored the same password again in this server's format";
  // The repair's error line wraps the reason given by RehashMd5OverPeerSocket.
  auto refused = [](const std::string& why) {
    return "ERROR: PostgreSQL password login as o'brien refused on this host after the globals restore (" +
           why + "): the globals give that role its password from the source; put that password in "
                 "Kestran.conf (or KESTRAN_POSTGRESQL_PASSWORD) and run the restore again";
  };
  // The client's error output may quote the statement, password and all.
  const CommandResult kEchoes = FakeCommandRunner::Exit(3, "", "ERROR: ... E'pw''q\\\\x' ... pw'q\\x\n");
  struct Case {
    const char* name;
    bool globals_ok;
    bool runuser;
    bool login_ok;        // the probe after the globals
    CommandResult check;  // whether the stored hash is the md5 of the configured password
    CommandResult set;
    CommandResult list;   // the roles with md5 hashes
    Lines peer_scripts;   // standard input of each runuser call, in order
    Lines text;           // after the globals outcome
    bool rehashed;
  } cases[] = {
      {"login works", true, true, true, {}, {}, FakeCommandRunner::Ok(), {kList}, {}, false},
      {"md5 roles are named", true, true, true, {}, {}, FakeCommandRunner::Ok("app\nreport o'x\n"), {kList},
       {"WARNING: PostgreSQL roles with md5 password hashes from the source: app, report o'x. This "
        "server's scram-sha-256 logins refuse them: set their passwords again (ALTER ROLE ... PASSWORD) "
        "or allow md5 for them in pg_hba.conf"},
       false},
      {"md5 of the configured password", true, true, false, FakeCommandRunner::Ok("t\n"),
       FakeCommandRunner::Ok(), FakeCommandRunner::Ok(), {kCheck, kSet, kList}, {kWarning, kRehashed}, true},
      {"failed globals still checked", false, true, false, FakeCommandRunner::Ok("t\n"),
       FakeCommandRunner::Ok(), FakeCommandRunner::Ok(), {kCheck, kSet, kList}, {kWarning, kRehashed}, true},
      {"another password", true, true, false, FakeCommandRunner::Ok("f\n"), {},
       FakeCommandRunner::Ok("o'brien\n"), {kCheck, kList},
       {kWarning, refused("role o'brien does not hold the configured password as an md5 hash"),
        "WARNING: PostgreSQL roles with md5 password hashes from the source: o'brien. This server's "
        "scram-sha-256 logins refuse them: set their passwords again (ALTER ROLE ... PASSWORD) or allow "
        "md5 for them in pg_hba.conf"},
       false},
      {"no such role", true, true, false, FakeCommandRunner::Ok("\n"), {}, FakeCommandRunner::Ok(),
       {kCheck, kList}, {kWarning, refused("role o'brien does not exist")}, false},
      {"comparing fails", true, true, false, kEchoes, {}, FakeCommandRunner::Exit(2), {kCheck, kList},
       {kWarning, refused("comparing its stored password over the local superuser's socket failed: "
                          "exit status 3")},
       false},
      {"storing fails", true, true, false, FakeCommandRunner::Ok("t\n"), kEchoes, FakeCommandRunner::Ok(),
       {kCheck, kSet, kList}, {kWarning, refused("storing its password again failed: exit status 3")}, false},
      {"no runuser", true, false, false, {}, {}, {}, {}, {kWarning, refused("runuser not found")}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewRun(c.runuser, kPasswdWithPostgres);
    // The globals file only has to exist; its contents go to the fake runner and are never parsed.
    t.Write("/root/Image/postgresqlBackup/globals.sql", "ALTER ROLE \"o'brien\" PASSWORD 'md5...';\n");
    // The first probe, before the globals, always succeeds, so EnsurePasswordLogin changes
    // nothing. Only the second probe decides whether the repair runs.
    int probes = 0;
    runner.On(Probe("o'brien"), [&](const Command&) {
      return ++probes == 1 || c.login_ok ? FakeCommandRunner::Ok("1\n") : FakeCommandRunner::Exit(2, "", kRefused);
    });
    // The globals run as the configured role. A failed load still leads to the repair and the md5
    // listing.
    runner.On({"psql", "-h", "localhost", "-U", "o'brien", "-d", "postgres", "-f", Dir() + "/globals.sql"},
              c.globals_ok ? FakeCommandRunner::Ok() : FakeCommandRunner::Exit(1));
    // Any other script is reported as a failure, so a case passes only when the peer calls are
    // exactly the expected ones.
    runner.On(kPeer, [&](const Command& cmd) {
      if (cmd.stdin_data == kCheck) return c.check;
      if (cmd.stdin_data == kSet) return c.set;
      if (cmd.stdin_data == kList) return c.list;
      ADD_FAILURE() << cmd.stdin_data;
      return FakeCommandRunner::Exit(99);
    });
    ASSERT_TRUE(RestorePostgreSQL(ctx).ok());

    // The slice starts after the start and tools lines and ends before the summary and closing
    // lines. No verification runs, since nothing was restored.
    Lines want = {"Restoring PostgreSQL globals (roles, users, permissions)...",
                  c.globals_ok ? "PostgreSQL globals restored successfully"
                               : "WARNING: Failed to restore globals: exit status 1"};
    want.insert(want.end(), c.text.begin(), c.text.end());
    want.push_back("Found 0 database dumps to restore");
    ASSERT_GE(rec.text.size(), 4u);
    EXPECT_EQ(Lines(rec.text.begin() + 2, rec.text.end() - 2), want);
    Events events = {{"postgresqlRestore_start", start_}};
    if (c.rehashed) events.push_back({"postgresqlRestore_passwordRehashed", R"({"role":"o'brien"})"});
    events.push_back({"postgresqlRestore_complete", R"({"message":"PostgreSQL restore complete."})"});
    events.push_back({"Dashboard_PostgreSQL", R"({"event":"Success"})"});
    EXPECT_EQ(rec.events, events);

    EXPECT_EQ(PeerScripts(), c.peer_scripts);
    // Both probes run in every case, whatever the repair does.
    EXPECT_EQ(probes, 2);
    EXPECT_TRUE(runner.unexpected().empty());
  }
}

TEST(PostgreSQLQuoting, LiteralsReadBackAsTheText) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"plain", "'plain'"},
      {"it's", "'it''s'"},
      {"a\\b'c", "E'a\\\\b''c'"},
      {"", "''"},
  };
  // The empty text yields ''. Only text with a backslash gets the E'' form, in which backslashes
  // are doubled along with quotes.
  for (const Case& c : cases) EXPECT_EQ(postgresql::QuoteLiteral(c.text), c.want) << c.text;
}

TEST_F(RestorePostgreSQLTest, DryRunRunsNothing) {
  config.DryRun = true;
  t.Mkdir("/root/Image/postgresqlBackup");
  // The dry run stops after the backup check, before any command runs and before any password
  // handling.
  ASSERT_TRUE(RestorePostgreSQL(ctx).ok());
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_EQ(rec.text.back(), "[DRY RUN] Would restore PostgreSQL databases");
  // Only the start event is logged; the dry-run line goes to the text log alone.
  EXPECT_EQ(rec.events.size(), 1u);
}

}  // namespace
}  // namespace kestran
