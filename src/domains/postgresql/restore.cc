#include "domains/postgresql/postgresql.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/account_merge.h"
#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "config/config.h"

namespace kestran {
namespace postgresql {

StatusOr<std::vector<std::string>> verifyPostgreSQLDatabases(PhaseContext& ctx,
                                                            const std::string& password) {
  Command cmd = MakeCommand({"psql", "-h", "localhost", "-U", ctx.config.PostgreSQLUser, "-d",
                             "postgres", "-t", "-A", "-c",
                             "SELECT datname FROM pg_database WHERE datistemplate = false;"});
  cmd.env = {"PGPASSWORD=" + password};
  CommandResult r = ctx.runner.Run(cmd);
  if (!r.status.ok()) return r.status;
  return ParseNameList(r.out);
}

}  // namespace postgresql

namespace {

// PGPASSWORD reaches the children through their own environment; this process's copy, an
// inherited one included, must be gone when the phase returns.
struct ForgetPasswordOnReturn {
  ~ForgetPasswordOnReturn() { unsetenv("PGPASSWORD"); }
};

// Names in the directory ending in the suffix, in lexical order.
StatusOr<std::vector<std::string>> ListWithSuffix(const std::string& dir, const std::string& suffix) {
  DIR* d = opendir(dir.c_str());
  if (!d) return Status::Errorf("open {}: {}", dir, strerror(errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (EndsWith(name, suffix)) names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A child's stderr as one log line, with the password blotted out should a client ever echo it.
std::string ErrorText(const std::string& err, const std::string& password) {
  std::string text;
  for (const auto& line : SplitLines(err)) {
    std::string t = TrimSpace(line);
    if (t.empty()) continue;
    if (!text.empty()) text += " ";
    text += t;
  }
  for (size_t at; !password.empty() && (at = text.find(password)) != std::string::npos;) {
    text.replace(at, password.size(), "********");
  }
  return text;
}

// psql as the local superuser over the server's own socket, authenticated by peer: the OS
// account postgres. -w: a socket that asks for a password fails rather than prompting.
Command PeerPsql(const std::string& script) {
  Command cmd = MakeCommand({"runuser", "-u", "postgres", "--", "psql", "-X", "-w", "-q", "-v",
                             "ON_ERROR_STOP=1", "-d", "postgres", "-t", "-A"});
  cmd.in = Stream::kCapture;
  cmd.stdin_data = script;
  cmd.err = Stream::kCapture;
  cmd.unset_env = {"PGPASSWORD"};
  return cmd;
}

// Why the local superuser's socket cannot be used on this host, or empty when it can.
std::string PeerSocketUnavailable(PhaseContext& ctx) {
  if (LookPath("runuser").empty()) return "runuser not found";
  auto accounts = readExistingPasswd(ctx.root);
  if (!accounts.ok() || accounts->by_name.count("postgres") == 0) {
    return "no postgres account on this host";
  }
  return "";
}

// A script that carries the password in the clear: it goes on standard input, and its session
// keeps the statement out of the server's log even if it fails. The client's error output may
// quote the statement, so callers log only the exit status of such a run.
std::string QuietScript(const std::string& statement) {
  return "SET log_statement = 'none';\n"
         "SET log_min_duration_statement = -1;\n"
         "SET log_min_error_statement = 'panic';\n" +
         statement + "\n";
}

// Gives the role the password; the server hashes it in its own format (password_encryption).
std::string SetPasswordScript(const std::string& user, const std::string& password) {
  return QuietScript("ALTER ROLE " + postgresql::QuoteIdentifier(user) + " PASSWORD " +
                     postgresql::QuoteLiteral(password) + ";");
}

// Why the role's password cannot be set over the peer socket, or empty once it has been set.
std::string SetPasswordOverPeerSocket(PhaseContext& ctx, const std::string& user,
                                      const std::string& password) {
  if (std::string why = PeerSocketUnavailable(ctx); !why.empty()) return why;
  // The role name travels on standard input as a literal, never as part of a command line.
  CommandResult query = ctx.runner.Run(PeerPsql(
      "SELECT rolpassword IS NULL FROM pg_authid WHERE rolname = " +
      postgresql::QuoteLiteral(user) + ";\n"));
  if (!query.status.ok()) {
    std::string why = "the local superuser could not connect over the socket: " +
                      query.status.message();
    if (std::string err = ErrorText(query.err, password); !err.empty()) why += ": " + err;
    return why;
  }
  const std::string answer = TrimSpace(query.out);
  if (answer.empty()) return fmt::format("role {} does not exist", user);
  if (answer != "t") return fmt::format("role {} already has a password", user);

  CommandResult set = ctx.runner.Run(PeerPsql(SetPasswordScript(user, password)));
  if (!set.status.ok()) return "setting its password failed: " + set.status.message();
  return "";
}

// Why the password login as the user fails, or empty when it works.
std::string PasswordLoginFailure(PhaseContext& ctx, const std::string& user,
                                 const std::string& password, const std::vector<std::string>& pg_env) {
  Command probe = MakeCommand(
      {"psql", "-h", "localhost", "-U", user, "-d", "postgres", "-t", "-A", "-c", "SELECT 1"});
  probe.err = Stream::kCapture;
  probe.env = pg_env;
  CommandResult r = ctx.runner.Run(probe);
  if (r.status.ok()) return "";
  std::string failure = r.status.message();
  if (std::string err = ErrorText(r.err, password); !err.empty()) failure += ": " + err;
  return failure;
}

void LogLoginFailure(PhaseContext& ctx, const std::string& user, const std::string& failure) {
  LogText(ctx.logs, fmt::format("WARNING: PostgreSQL password login as {} failed: {}", user, failure));
}


// A freshly installed server has no password for its roles, so every password login over TCP is
// refused. When the configured role exists there without a password, it gets the configured one
// over the local superuser's socket: the globals loaded next carry the source's password for that
// role anyway, so the end state is the same. A role that has a password is never changed.
void EnsurePasswordLogin(PhaseContext& ctx, const std::string& user, const std::string& password,
                         const std::vector<std::string>& pg_env) {
  const std::string failure = PasswordLoginFailure(ctx, user, password, pg_env);
  if (failure.empty()) return;
  LogLoginFailure(ctx, user, failure);

  const std::string why = SetPasswordOverPeerSocket(ctx, user, password);
  if (why.empty()) {
    LogText(ctx.logs, fmt::format("PostgreSQL role {} had no password on this host; set it from the "
                                  "configuration so the restore can log in",
                                  user));
    LogEvent(ctx.logs, "postgresqlRestore_passwordSet", {{"role", user}});
    return;
  }
  LogText(ctx.logs, fmt::format("ERROR: PostgreSQL password login as {} refused on this host ({}): "
                                "set that role's password to the one in Kestran.conf (or "
                                "KESTRAN_POSTGRESQL_PASSWORD) and run the restore again",
                                user, why));
}

// Why the role's stored password could not be replaced, or empty once it has been. It is replaced
// only when it is the md5 hash of the configured password, i.e. the same password in the form an
// older server stored it.
std::string RehashMd5OverPeerSocket(PhaseContext& ctx, const std::string& user,
                                    const std::string& password) {
  if (std::string why = PeerSocketUnavailable(ctx); !why.empty()) return why;
  const std::string role = postgresql::QuoteLiteral(user);
  CommandResult query = ctx.runner.Run(PeerPsql(QuietScript(
      "SELECT coalesce(rolpassword = 'md5' || md5(" + postgresql::QuoteLiteral(password) + " || " +
      role + "), false) FROM pg_authid WHERE rolname = " + role + ";")));
  if (!query.status.ok()) {
    return "comparing its stored password over the local superuser's socket failed: " +
           query.status.message();
  }
  const std::string answer = TrimSpace(query.out);
  if (answer.empty()) return fmt::format("role {} does not exist", user);
  if (answer != "t") return fmt::format("role {} does not hold the configured password as an md5 hash", user);

  CommandResult set = ctx.runner.Run(PeerPsql(SetPasswordScript(user, password)));
  if (!set.status.ok()) return "storing its password again failed: " + set.status.message();
  return "";
}

// The globals of a server older than this one may carry md5 password hashes, the configured
// role's included; a server that verifies host logins by scram-sha-256 refuses them all. The
// configured role's hash is replaced when it is the configured password, so the restore can go on.
void RepairPasswordLoginAfterGlobals(PhaseContext& ctx, const std::string& user,
                                     const std::string& password,
                                     const std::vector<std::string>& pg_env) {
  const std::string failure = PasswordLoginFailure(ctx, user, password, pg_env);
  if (failure.empty()) return;
  LogLoginFailure(ctx, user, failure);

  const std::string why = RehashMd5OverPeerSocket(ctx, user, password);
  if (why.empty()) {
    LogText(ctx.logs, fmt::format("PostgreSQL role {} carried an md5 password hash from the source; "
                                  "stored the same password again in this server's format",
                                  user));
    LogEvent(ctx.logs, "postgresqlRestore_passwordRehashed", {{"role", user}});
    return;
  }
  // The globals set the role's password from the source, and a later run loads them again.
  LogText(ctx.logs, fmt::format("ERROR: PostgreSQL password login as {} refused on this host after "
                                "the globals restore ({}): the globals give that role its password "
                                "from the source; put that password in Kestran.conf (or "
                                "KESTRAN_POSTGRESQL_PASSWORD) and run the restore again",
                                user, why));
}

// Names the roles whose stored password is still an md5 hash (never the hashes themselves).
void WarnAboutMd5Roles(PhaseContext& ctx) {
  if (!PeerSocketUnavailable(ctx).empty()) return;
  CommandResult r = ctx.runner.Run(
      PeerPsql("SELECT rolname FROM pg_authid WHERE rolpassword LIKE 'md5%' ORDER BY rolname;\n"));
  if (!r.status.ok()) return;
  std::vector<std::string> roles;
  for (const auto& line : SplitLines(r.out)) {
    if (!line.empty()) roles.push_back(line);
  }
  if (roles.empty()) return;
  LogText(ctx.logs, fmt::format("WARNING: PostgreSQL roles with md5 password hashes from the source: "
                                "{}. This server's scram-sha-256 logins refuse them: set their "
                                "passwords again (ALTER ROLE ... PASSWORD) or allow md5 for them in "
                                "pg_hba.conf",
                                JoinStrings(roles, ", ")));
}

}  // namespace

Status RestorePostgreSQL(PhaseContext& ctx) {
  Logs& logs = ctx.logs;
  const Config& config = ctx.config;
  const std::string& user = config.PostgreSQLUser;
  LogText(logs, "[Destination] Checking if PostgreSQL is installed before restore.");
  LogEvent(logs, "postgresqlRestore_start",
           {{"message", "Checking PostgreSQL install & restoring DBs if found..."}});

  const std::string psql = LookPath("psql");
  if (psql.empty() || LookPath("pg_dump").empty()) {
    const std::string msg = "PostgreSQL client tools not found. Skipping PostgreSQL restore.";
    LogText(logs, msg);
    LogEvent(logs, "postgresqlRestore_skip", {{"message", msg}});
    return Status::Ok();
  }
  LogText(logs, fmt::format("PostgreSQL tools found: psql={}", psql));

  const std::string password = postgresql::Password(config.PostgreSQLPassword);
  if (password.empty()) {
    const std::string msg = "No PostgreSQL password provided. Skipping PostgreSQL restore.";
    LogText(logs, msg);
    LogEvent(logs, "postgresqlRestore_skip", {{"message", msg}});
    return Status::Ok();
  }
  const std::string dir = config.ImageDir + "/postgresqlBackup";
  if (!PathExists(dir)) {
    const std::string msg = fmt::format("No PostgreSQL backup found at {}. Skipping restore.", dir);
    LogText(logs, msg);
    LogEvent(logs, "postgresqlRestore_skip", {{"message", msg}});
    LogEvent(logs, "Dashboard_PostgreSQL", {{"event", "Undetected"}});
    return Status::Ok();
  }
  if (config.DryRun) {
    LogText(logs, "[DRY RUN] Would restore PostgreSQL databases");
    return Status::Ok();
  }

  ForgetPasswordOnReturn forget;
  const std::vector<std::string> pg_env = {"PGPASSWORD=" + password};
  EnsurePasswordLogin(ctx, user, password, pg_env);

  const std::string globals = dir + "/globals.sql";
  if (!PathExists(globals)) {
    LogText(logs, "No globals.sql found, skipping global restore");
  } else {
    LogText(logs, "Restoring PostgreSQL globals (roles, users, permissions)...");
    Command cmd = MakeCommand({"psql", "-h", "localhost", "-U", user, "-d", "postgres", "-f", globals},
                              Stream::kInherit);
    cmd.err = Stream::kInherit;
    cmd.env = pg_env;
    if (CommandResult r = ctx.runner.Run(cmd); !r.status.ok()) {
      LogText(logs, fmt::format("WARNING: Failed to restore globals: {}", r.status.message()));
    } else {
      LogText(logs, "PostgreSQL globals restored successfully");
    }
    RepairPasswordLoginAfterGlobals(ctx, user, password, pg_env);
    WarnAboutMd5Roles(ctx);
  }

  auto dumps = ListWithSuffix(dir, ".dump");
  if (!dumps.ok()) {
    const std::string msg = fmt::format("Failed to list .dump files: {}", dumps.status().message());
    LogText(logs, "ERROR: " + msg);
    LogEvent(logs, "postgresqlRestore_error", {{"error", msg}});
    return Status::Error(msg);
  }
  std::vector<std::string> files = *dumps;
  if (auto sqls = ListWithSuffix(dir, ".sql"); sqls.ok()) {
    for (const auto& name : *sqls) {
      if (name != "globals.sql" && name != "manifest.txt") files.push_back(name);
    }
  }
  LogText(logs, fmt::format("Found {} database dumps to restore", files.size()));

  int restored = 0, failed = 0;
  for (const std::string& name : files) {
    const std::string file = dir + "/" + name;
    const std::string db = postgresql::DatabaseNameOf(name);
    LogText(logs, fmt::format("Restoring database: {}", db));

    // An existing database makes this fail; the archive is then loaded into it.
    Command create = MakeCommand({"psql", "-h", "localhost", "-U", user, "-d", "postgres", "-c",
                                  postgresql::CreateDatabaseStatement(db)},
                                 Stream::kDiscard);
    create.env = pg_env;
    (void)ctx.runner.Run(create);

    Command load;
    if (EndsWith(name, ".dump")) {
      LogText(logs, fmt::format("Restoring {} using pg_restore (custom format, parallel)", name));
      load = MakeCommand({"pg_restore", "-h", "localhost", "-U", user, "-d",
                          postgresql::DatabaseArg(db), "-j", "4", "--no-owner", "--no-acl", file},
                         Stream::kInherit);
    } else {
      LogText(logs, fmt::format("Restoring {} using psql (plain text format)", name));
      int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        LogText(logs, fmt::format("WARNING: Could not open {}: open {}: {}", file, file, strerror(errno)));
        ++failed;
        continue;
      }
      close(fd);
      load = MakeCommand({"psql", "-h", "localhost", "-U", user, "-d", postgresql::DatabaseArg(db)},
                         Stream::kInherit);
      load.in = Stream::kFile;
      load.stdin_file = file;
    }
    load.err = Stream::kInherit;
    load.env = pg_env;
    if (CommandResult r = ctx.runner.Run(load); !r.status.ok()) {
      LogText(logs, fmt::format("WARNING: Failed to restore {}: {}", name, r.status.message()));
      ++failed;
    } else {
      LogText(logs, fmt::format("Database {} restored successfully", db));
      ++restored;
    }
  }

  LogText(logs, fmt::format("PostgreSQL restore complete: {} succeeded, {} failed", restored, failed));
  if (failed > 0) {
    LogEvent(logs, "postgresqlRestore_partial", {{"restored", restored}, {"failed", failed}});
  }
  if (restored > 0) {
    if (auto names = postgresql::verifyPostgreSQLDatabases(ctx, password); names.ok()) {
      LogText(logs, fmt::format("Verified {} databases on destination: {}", names->size(),
                                postgresql::BracketList(*names)));
      LogEvent(logs, "postgresqlRestore_verified",
               {{"databases", *names}, {"count", names->size()}});
    }
  }

  LogText(logs, "[Destination] PostgreSQL restore complete.");
  LogEvent(logs, "postgresqlRestore_complete", {{"message", "PostgreSQL restore complete."}});
  LogEvent(logs, "Dashboard_PostgreSQL", {{"event", failed > 0 ? "Partial" : "Success"}});
  return Status::Ok();
}

}  // namespace kestran
