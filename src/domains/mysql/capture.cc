/*
 * Backs up all MySQL or MariaDB databases on the source into one SQL file under the image
 * directory. BackupMySQL skips with success when no client binary or no password is present.
 * Otherwise it creates the mysqlBackup directory and estimates the data size for the disk-space
 * check. It then asks mysqldump whether it supports portable system tables, runs the dump with the
 * password only in MYSQL_PWD, and verifies the result. The mysql namespace helpers build the
 * commands and parse the size query's output, and Fail reports an error in both logs before
 * returning it.
 */
#include "domains/mysql/mysql.h"

#include "common/checksum.h"
#include "common/disk_space.h"
#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "config/config.h"

namespace kestran {
namespace mysql {

// Skips the blanks isspace accepts in the C locale, and the first other character must be a digit,
// so empty input, NULL and "-5" fail. Reading stops at the first non-digit, so "7 trailing" yields
// 7.
StatusOr<uint64_t> ParseLeadingSize(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                             text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
    ++i;
  if (i == text.size() || text[i] < '0' || text[i] > '9') return Status::Error("expected integer");
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Rejects the digit that would overflow before multiplying. For 18446744073709551616 the value
    // before the last digit is 1844674407370955161, which exceeds (UINT64_MAX - 6) / 10 =
    // 1844674407370955160; a final 5 instead passes and gives UINT64_MAX exactly.
    if (value > (UINT64_MAX - digit) / 10) return Status::Error("value out of range");
    value = value * 10 + digit;
  }
  return value;
}

std::vector<std::string> DumpArgv(bool portable_system_tables) {
  std::vector<std::string> argv = {"mysqldump", "-u", "root", "--all-databases"};
  if (portable_system_tables) {
    // Accounts with their grants, federated servers and time zones as statements; routines and
    // events, which otherwise travel inside the mysql schema, with their databases. Plugins and
    // UDFs stay behind: their libraries are not carried over, and loading them would fail.
    // --insert-ignore turns the account statements into CREATE USER IF NOT EXISTS, so accounts
    // the destination already has (root) do not stop the load.
    argv.insert(argv.end(), {"--ignore-database=mysql", "--routines", "--events",
                             "--system=users,servers,timezones", "--insert-ignore"});
  }
  return argv;
}

bool SupportsPortableSystemTables(const std::string& help_text) {
  // A plain substring search: any mention of --system= in the help text counts as support.
  return help_text.find("--system=") != std::string::npos;
}

StatusOr<uint64_t> estimateMySQLDatabaseSize(PhaseContext& ctx) {
  // -N drops the column header and -B prints plain rows, so the output is the bare sum, or NULL
  // when there are no tables.
  Command cmd = MakeCommand({"mysql", "-u", "root", "-N", "-B", "-e",
                             "SELECT SUM(data_length + index_length) FROM information_schema.TABLES;"});
  cmd.env = {"MYSQL_PWD=" + ctx.config.MySQLPassword};
  CommandResult r = ctx.runner.Run(cmd);
  if (!r.status.ok()) return r.status.Wrap("failed to query database size");
  auto size = ParseLeadingSize(r.out);
  if (!size.ok()) return size.status().Wrap("failed to parse database size");
  return *size;
}

}  // namespace mysql

namespace {

// Logs the message with an ERROR: prefix as text and as a mysqlBackup_error event, and returns it
// unprefixed as the error status.
Status Fail(Logs& logs, const std::string& message) {
  LogText(logs, "ERROR: " + message);
  LogEvent(logs, "mysqlBackup_error", {{"error", message}});
  return Status::Error(message);
}

}  // namespace

Status BackupMySQL(PhaseContext& ctx) {
  Logs& logs = ctx.logs;
  const Config& config = ctx.config;
  LogText(logs, "[Source] Checking if MySQL/MariaDB is installed before backup.");
  LogEvent(logs, "mysqlBackup_start",
           {{"message", "Checking MySQL install & backing up all DBs if found..."}});

  if (LookPath("mysql").empty() && LookPath("mariadb").empty()) {
    const std::string msg = "No 'mysql' or 'mariadb' client binary found. Skipping MySQL backup.";
    LogText(logs, msg);
    LogEvent(logs, "mysqlBackup_skip", {{"message", msg}});
    LogEvent(logs, "Dashboard_MySQL", {{"event", "Undetected"}});
    return Status::Ok();
  }
  if (config.MySQLPassword.empty()) {
    const std::string msg =
        "No MySQL password provided (MySQL PASSWORD field is empty based on the input you "
        "provided). Skipping MySQL backup.";
    LogText(logs, msg);
    LogEvent(logs, "mysqlBackup_skip", {{"message", msg}});
    return Status::Ok();
  }

  LogText(logs, "MySQL/MariaDB client found. Proceeding with all-database dump.");
  const std::string dir = config.ImageDir + "/mysqlBackup";
  if (Status s = MkdirAll(dir, 0755); !s.ok()) {
    return Fail(logs, fmt::format("Could not create mysqlBackup dir: {}", s.message()));
  }

  LogText(logs, "Estimating MySQL database size...");
  // A failed estimate is handed over as is, and the size tests show it only warns before the
  // backup goes on. A shortfall of space stops the phase here, before any dump file exists.
  Status space =
      CheckDumpSpace(mysql::estimateMySQLDatabaseSize(ctx), "MySQL", config.ImageDir, logs);
  if (!space.ok()) return Fail(logs, space.message());

  const std::string dump = dir + "/all_databases.sql";
  // A dry run still creates the directory and runs the size check, but starts no dump program and
  // verifies nothing.
  if (config.DryRun) {
    LogText(logs, fmt::format("[DRY RUN] Would run mysqldump -> {}", dump));
  } else {
    // The dump holds every table and the accounts' password hashes: only root may read it.
    if (Status s = CreateOrTruncatePrivateFile(dump); !s.ok()) {
      return Fail(logs, fmt::format("Could not create dump file: {}", s.message()));
    }
    // Its exit status is not consulted; only its output is searched, so a help run that prints
    // nothing leads to the plain dump.
    Command help = MakeCommand({"mysqldump", "--help"});
    const bool portable = mysql::SupportsPortableSystemTables(ctx.runner.Run(help).out);

    Command cmd = MakeCommand(mysql::DumpArgv(portable), Stream::kFile);
    cmd.stdout_file = dump;
    // mysqldump's own messages go to the operator's terminal, which the verification hint below
    // points to.
    cmd.err = Stream::kInherit;
    cmd.env = {"MYSQL_PWD=" + config.MySQLPassword};
    CommandResult r = ctx.runner.Run(cmd);
    if (!r.status.ok()) {
      const std::string msg = fmt::format("mysqldump failed: {}", r.status.message());
      LogText(logs, "ERROR: " + msg);
      LogEvent(logs, "mysqlBackup_error", {{"error", msg}});
      LogEvent(logs, "Dashboard_MySQL", {{"event", "Failure"}});
      return Status::Error(msg);
    }
    LogText(logs, fmt::format("MySQL all-database dump written to {}", dump));

    LogText(logs, "Verifying MySQL backup...");
    // The tests show what this checks: a dump under 1024 bytes is rejected, and a passing file
    // gets an all_databases.sql.md5 checksum file beside it.
    if (Status v = VerifyBackupFile(dump, logs); !v.ok()) {
      const std::string msg = fmt::format("MySQL backup verification failed: {}", v.message());
      LogText(logs, "ERROR: " + msg);
      LogEvent(logs, "mysqlBackup_verification_error", {{"error", msg}});
      ctx.out << msg << "\n"
              << "The dump " << dump << " is not usable. Check mysqldump's messages above and that "
              << "root can read every database with the configured password, then run the "
              << "migration again (or empty KESTRAN_MYSQL_PASSWORD in Kestran.conf to leave "
              << "MySQL out of it).\n";
      return Status::Error(msg);
    }
  }

  LogText(logs, "[Source] MySQL backup complete and verified.");
  LogEvent(logs, "mysqlBackup_complete", {{"message", "MySQL backup complete and verified."}});
  LogEvent(logs, "Dashboard_MySQL", {{"event", "Success"}});
  return Status::Ok();
}

}  // namespace kestran
