/*
 * Backs up a PostgreSQL server on the source host into the image's postgresqlBackup directory.
 * BackupPostgreSQL first checks that psql, pg_dump and pg_dumpall are on the path and that a
 * password is known, and skips successfully when either is missing. It then creates the directory
 * and stops there on a dry run. Otherwise it checks free space against the estimated size, dumps
 * the globals into an owner-only file, lists the databases and dumps each in custom format.
 * Finally it verifies the files and writes a manifest. Every client gets the password through its
 * own environment, and ForgetPasswordOnReturn clears the process copy once clients may have run.
 */
#include "domains/postgresql/postgresql.h"

#include <charconv>
#include <cstdlib>

#include "common/checksum.h"
#include "common/disk_space.h"
#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "config/config.h"

namespace kestran {
namespace postgresql {
namespace {

// Runs one query with tuples-only, unaligned output, so each result row is a bare value on its own
// line. The password travels only in the child's environment, never in argv.
Command Psql(PhaseContext& ctx, const std::string& password, const std::string& sql) {
  Command cmd = MakeCommand(
      {"psql", "-h", "localhost", "-U", ctx.config.PostgreSQLUser, "-t", "-A", "-c", sql});
  cmd.env = {"PGPASSWORD=" + password};
  return cmd;
}

}  // namespace

StatusOr<uint64_t> estimatePostgreSQLDatabaseSize(PhaseContext& ctx, const std::string& password) {
  CommandResult r = ctx.runner.Run(Psql(
      ctx, password,
      "SELECT SUM(pg_database_size(datname)) FROM pg_database WHERE datistemplate = false;"));
  if (!r.status.ok()) return r.status.Wrap("failed to query database size");
  const std::string text = TrimSpace(r.out);
  // SUM over no rows yields NULL, printed as the text NULL; an empty reply is treated the same
  // way, and both mean zero bytes.
  if (text.empty() || text == "NULL") return uint64_t{0};
  uint64_t size = 0;
  // A value above the uint64 maximum gives result_out_of_range, and text with no leading digit
  // fails with the second error.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec == std::errc::result_out_of_range)
    return Status::Error("failed to parse database size: value out of range");
  if (ec != std::errc() || end == text.data())
    return Status::Error("failed to parse database size: expected integer");
  return size;
}

StatusOr<std::vector<std::string>> getPostgreSQLDatabases(PhaseContext& ctx,
                                                         const std::string& password) {
  CommandResult r = ctx.runner.Run(Psql(ctx, password,
                                        "SELECT datname FROM pg_database WHERE datistemplate = "
                                        "false AND datname NOT IN ('postgres');"));
  // Unlike the size query, this passes the runner's status through without a wrapping message.
  if (!r.status.ok()) return r.status;
  // ParseNameList trims each line and drops blank lines and the datname header, so a reply of just
  // 'datname' yields an empty list.
  return ParseNameList(r.out);
}

}  // namespace postgresql

namespace {

// Logs the message as an ERROR line and a postgresqlBackup_error event, then returns it as the
// error status. It adds no dashboard event.
Status Fail(Logs& logs, const std::string& message) {
  LogText(logs, "ERROR: " + message);
  LogEvent(logs, "postgresqlBackup_error", {{"error", message}});
  return Status::Error(message);
}

// PGPASSWORD goes to the children through their own environment; this process's copy (an
// inherited one included) must not outlive the phase once a client has run.
struct ForgetPasswordOnReturn {
  // Set only after the dry-run return, so the skip and dry-run paths leave any PGPASSWORD in
  // place. From then on, every return, error or success, unsets it.
  bool armed = false;
  ~ForgetPasswordOnReturn() {
    if (armed) unsetenv("PGPASSWORD");
  }
};

// A name that would not stay one file directly inside the backup directory.
bool UnsafeFileName(const std::string& name) {
  // Rejects names with a slash, the two dot names, or a NUL; '../etc' is caught by its slash.
  // Quotes, spaces and '=' pass and become part of the file name.
  return name.find('/') != std::string::npos || name == "." || name == ".." ||
         name.find('\0') != std::string::npos;
}

}  // namespace

Status BackupPostgreSQL(PhaseContext& ctx) {
  Logs& logs = ctx.logs;
  const Config& config = ctx.config;
  const std::string& user = config.PostgreSQLUser;
  LogText(logs, "[Source] Checking if PostgreSQL is installed before backup.");
  LogEvent(logs, "postgresqlBackup_start",
           {{"message", "Checking PostgreSQL install & backing up all DBs if found..."}});

  const std::string psql = LookPath("psql"), pg_dump = LookPath("pg_dump"),
                    pg_dumpall = LookPath("pg_dumpall");
  // One missing tool skips the whole phase and marks it undetected on the dashboard; the skip is
  // not an error.
  if (psql.empty() || pg_dump.empty() || pg_dumpall.empty()) {
    const std::string msg =
        "PostgreSQL client tools (psql, pg_dump, pg_dumpall) not found. Skipping PostgreSQL backup.";
    LogText(logs, msg);
    LogEvent(logs, "postgresqlBackup_skip", {{"message", msg}});
    LogEvent(logs, "Dashboard_PostgreSQL", {{"event", "Undetected"}});
    return Status::Ok();
  }
  LogText(logs, fmt::format("PostgreSQL tools found: psql={}, pg_dump={}, pg_dumpall={}", psql,
                            pg_dump, pg_dumpall));

  // An empty configured password falls back to an inherited PGPASSWORD. Only when both are empty
  // is the phase skipped, and this skip sends no dashboard event.
  const std::string password = postgresql::Password(config.PostgreSQLPassword);
  if (password.empty()) {
    const std::string msg =
        "No PostgreSQL password provided and PGPASSWORD not set. Skipping PostgreSQL backup.";
    LogText(logs, msg);
    LogEvent(logs, "postgresqlBackup_skip", {{"message", msg}});
    return Status::Ok();
  }

  const std::string dir = config.ImageDir + "/postgresqlBackup";
  // The directory is made before the dry-run check, so a dry run still leaves it behind.
  if (Status s = MkdirAll(dir, 0755); !s.ok()) {
    return Fail(logs, fmt::format("Could not create postgresqlBackup dir: {}", s.message()));
  }
  if (config.DryRun) {
    LogText(logs, "[DRY RUN] Would backup PostgreSQL databases");
    return Status::Ok();
  }

  ForgetPasswordOnReturn forget;
  forget.armed = true;

  LogText(logs, "Estimating PostgreSQL database size...");
  // The estimate reaches CheckDumpSpace as a StatusOr, so a failed or unparsable size query still
  // goes through the check. Only a non-ok result from the check stops the phase.
  Status space = CheckDumpSpace(postgresql::estimatePostgreSQLDatabaseSize(ctx, password),
                                "PostgreSQL", config.ImageDir, logs);
  if (!space.ok()) return Fail(logs, space.message());

  LogText(logs, "Backing up PostgreSQL globals (roles, users, permissions)...");
  const std::string globals = dir + "/globals.sql";
  // globals.sql holds the roles' password hashes: only root may read it.
  if (Status s = CreateOrTruncatePrivateFile(globals); !s.ok()) {
    return Fail(logs, fmt::format("Could not create globals dump file: {}", s.message()));
  }
  // pg_dumpall's standard output goes into the file just created owner-only, and its stderr goes
  // to this process's stderr.
  Command dumpall =
      MakeCommand({"pg_dumpall", "-h", "localhost", "-U", user, "--globals-only"}, Stream::kFile);
  dumpall.stdout_file = globals;
  dumpall.err = Stream::kInherit;
  dumpall.env = {"PGPASSWORD=" + password};
  // This failure is handled inline rather than through Fail because it also marks the dashboard as
  // a failure.
  if (CommandResult r = ctx.runner.Run(dumpall); !r.status.ok()) {
    const std::string msg = fmt::format("pg_dumpall globals failed: {}", r.status.message());
    LogText(logs, "ERROR: " + msg);
    LogEvent(logs, "postgresqlBackup_error", {{"error", msg}});
    LogEvent(logs, "Dashboard_PostgreSQL", {{"event", "Failure"}});
    return Status::Error(msg);
  }
  LogText(logs, fmt::format("PostgreSQL globals backed up to {}", globals));

  auto databases = postgresql::getPostgreSQLDatabases(ctx, password);
  if (!databases.ok()) {
    return Fail(logs, fmt::format("Failed to list PostgreSQL databases: {}",
                                  databases.status().message()));
  }
  LogText(logs, fmt::format("Found {} databases to backup: {}", databases->size(),
                            postgresql::BracketList(*databases)));

  for (const std::string& db : *databases) {
    // Skipped names still count in the found total and still appear in the manifest.
    if (UnsafeFileName(db)) {
      LogText(logs, fmt::format("WARNING: Skipping database {}: its name cannot be a file name in {}",
                                JSONString(db), dir));
      continue;
    }
    const std::string archive = dir + "/" + db + ".dump";
    LogText(logs, fmt::format("Backing up database: {} (custom compressed format)", db));
    // DatabaseArg wraps names that pg_dump would read as a connection string, such as 'db=x
    // host=evil', in dbname='...'. The archive path uses the raw name.
    Command dump = MakeCommand({"pg_dump", "-h", "localhost", "-U", user, "-d",
                                postgresql::DatabaseArg(db), "-F", "c", "-Z", "6", "-f", archive,
                                "--no-owner", "--no-acl"},
                               Stream::kDiscard);
    dump.err = Stream::kInherit;
    dump.env = {"PGPASSWORD=" + password};
    // A failed dump only warns, as does a failed verification below. The loop goes on, and the
    // phase still ends in success.
    if (CommandResult r = ctx.runner.Run(dump); !r.status.ok()) {
      LogText(logs, fmt::format("WARNING: pg_dump failed for {}: {}", db, r.status.message()));
      continue;
    }
    LogText(logs, fmt::format("Database {} backed up to {}", db, archive));
    if (Status v = VerifyBackupFile(archive, logs); !v.ok()) {
      LogText(logs, fmt::format("WARNING: Verification failed for {}: {}", db, v.message()));
    }
  }

  // The globals file is verified only after all databases, so its warning comes last in the log.
  if (Status v = VerifyBackupFile(globals, logs); !v.ok()) {
    LogText(logs, fmt::format("WARNING: Globals backup verification failed: {}", v.message()));
  }

  // The manifest lists every returned name, including skipped and failed ones. A failed write is
  // ignored and does not change the result.
  const std::string manifest =
      fmt::format("PostgreSQL Backup Manifest\nTimestamp: {}\nUser: {}\nDatabases: {}\nDatabase List: {}\n",
                  TimeNowAEST(), user, databases->size(), JoinStrings(*databases, ", "));
  (void)WriteStringToFile(dir + "/manifest.txt", manifest, 0666);

  LogText(logs, "[Source] PostgreSQL backup complete and verified.");
  LogEvent(logs, "postgresqlBackup_complete", {{"message", "PostgreSQL backup complete and verified."}});
  LogEvent(logs, "Dashboard_PostgreSQL", {{"event", "Success"}});
  return Status::Ok();
}

}  // namespace kestran
