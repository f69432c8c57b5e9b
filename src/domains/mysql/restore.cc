/*
 * Loads the all-database dump written by BackupMySQL into the destination's server. RestoreMySQL
 * skips with success when no client, no password or no dump file is present. Otherwise it checks
 * that the dump can be opened, then runs mysql -u root with the file as standard input and the
 * password only in MYSQL_PWD. A dry run logs the command instead.
 */
#include "domains/mysql/mysql.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "config/config.h"

namespace kestran {

Status RestoreMySQL(PhaseContext& ctx) {
  Logs& logs = ctx.logs;
  const Config& config = ctx.config;
  LogText(logs, "[Destination] Checking if MySQL/MariaDB is installed before restore.");
  LogEvent(logs, "mysqlRestore_start",
           {{"message", "Checking MySQL install & restoring DBs if found..."}});

  if (LookPath("mysql").empty() && LookPath("mariadb").empty()) {
    const std::string msg = "No 'mysql' or 'mariadb' client found. Skipping MySQL restore.";
    LogText(logs, msg);
    LogEvent(logs, "mysqlRestore_skip", {{"message", msg}});
    return Status::Ok();
  }
  if (config.MySQLPassword.empty()) {
    const std::string msg = "No MySQL password provided. Skipping MySQL restore.";
    LogText(logs, msg);
    LogEvent(logs, "mysqlRestore_skip", {{"message", msg}});
    return Status::Ok();
  }
  const std::string dump = config.ImageDir + "/mysqlBackup/all_databases.sql";
  struct stat st;
  // Only a file that does not exist is a skip. Any other stat error, such as a link to itself
  // (ELOOP), falls through so that open below reports it as a failure.
  if (stat(dump.c_str(), &st) != 0 && errno == ENOENT) {
    const std::string msg = fmt::format("No MySQL dump found at {}. Skipping restore.", dump);
    LogText(logs, msg);
    LogEvent(logs, "mysqlRestore_skip", {{"message", msg}});
    LogEvent(logs, "Dashboard_MySQL", {{"event", "Undetected"}});
    return Status::Ok();
  }

  if (config.DryRun) {
    LogText(logs, fmt::format("[DRY RUN] Would run mysql < {}", dump));
  } else {
    LogText(logs, fmt::format("Restoring MySQL DBs from {}", dump));
    // Opening here turns an unreadable dump into an error with the system's reason before any
    // client starts.
    int fd = open(dump.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const std::string msg = fmt::format("Could not open {} for restore: open {}: {}", dump, dump,
                                          strerror(errno));
      LogText(logs, "ERROR: " + msg);
      LogEvent(logs, "mysqlRestore_error", {{"error", msg}});
      LogEvent(logs, "Dashboard_MySQL", {{"event", "Failure"}});
      return Status::Error(msg);
    }
    // The child gets the file through its own descriptor; ours only proved it can be opened.
    close(fd);
    // The client's output and errors go straight to the terminal; only its exit status is checked.
    Command cmd = MakeCommand({"mysql", "-u", "root"}, Stream::kInherit);
    cmd.in = Stream::kFile;
    cmd.stdin_file = dump;
    cmd.err = Stream::kInherit;
    cmd.env = {"MYSQL_PWD=" + config.MySQLPassword};
    CommandResult r = ctx.runner.Run(cmd);
    if (!r.status.ok()) {
      const std::string msg = fmt::format("mysql restore failed: {}", r.status.message());
      LogText(logs, "ERROR: " + msg);
      LogEvent(logs, "mysqlRestore_error", {{"error", msg}});
      return Status::Error(msg);
    }
    LogText(logs, "MySQL databases restored successfully.");
  }

  LogText(logs, "[Destination] MySQL restore complete.");
  LogEvent(logs, "mysqlRestore_complete", {{"message", "MySQL restore complete."}});
  LogEvent(logs, "Dashboard_MySQL", {{"event", "Success"}});
  return Status::Ok();
}

}  // namespace kestran
