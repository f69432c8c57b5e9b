/*
 * Reads the key=value configuration file into a Config and validates it. The file must exist and
 * have no group or other permission bits. Each non-comment line containing '=' is split at the
 * first '=', trimmed, unquoted and routed by key in Store. Fields are then checked in a fixed
 * order, and the first failure is returned. A destination that is not a literal address is looked
 * up with getent through the injected CommandRunner. ConfigEnv also supplies the hostname, the
 * environment and the system root. Database credentials and the dashboard key from the environment
 * override the file's values last.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "common/files.h"
#include "config/config_file.h"

namespace kestran {
namespace {

bool IsLiteralAddress(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  // inet_pton returns 1 only for a complete valid address; the IPv6-sized buffer also fits IPv4.
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Name lookups go through the host's own getent: a static executable cannot safely load the
// host's name-service modules.
bool Resolves(CommandRunner& runner, const std::string& name) {
  // A leading '-' is refused so the name cannot be read as a getent option.
  if (name.empty() || name[0] == '-') return false;
  Command c = MakeCommand({"getent", "ahosts", name}, Stream::kDiscard);
  // On timeout the status is an error, so the name counts as unresolvable.
  c.timeout = std::chrono::seconds(30);
  return runner.Run(c).status.ok();
}

std::string LocalHostname() {
  char buf[256] = {0};
  // The zeroed buffer plus one byte held back keeps the result terminated even when it is
  // truncated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// The leading decimal integer with an optional sign, as a scanf-style %d reads it.
bool LeadingInt(const std::string& s, int64_t* out) {
  // For example, "12abc" gives 12 and "-3" gives -3. "abc" or a lone "+" return false and leave
  // *out untouched.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = i;
  while (digits < s.size() && std::isdigit(static_cast<unsigned char>(s[digits]))) ++digits;
  if (digits == i) return false;
  errno = 0;
  long long v = strtoll(s.substr(0, digits).c_str(), nullptr, 10);
  // A value too large for long long is refused, and the previous value stays in place.
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

std::string TrimQuotes(const std::string& s) {
  // Strips runs of '"' at each end, not matched pairs: "\"x\"" becomes x, and a value made only of
  // quotes becomes empty.
  size_t b = s.find_first_not_of('"');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of('"') - b + 1);
}

bool TrueOrY(const std::string& v) {
  // Case-insensitive, so "Y" and "True" count as true, but "yes" does not.
  std::string l = ToLower(v);
  return l == "true" || l == "y";
}

void Store(Config& c, const std::string& key, const std::string& value) {
  // Unknown keys are ignored, and a repeated key takes its last value. The flags compared with ==
  // "true" accept only that exact lowercase text, unlike TrueOrY.
  if (key == "DESTINATION_IP") c.DestinationIP = value;
  else if (key == "TRANSFER_METHOD") c.TransferMethod = ToUpper(value);
  else if (key == "KESTRAN_LOGFILE") c.LogFile = value;
  else if (key == "KESTRAN_JSON_LOGFILE") c.JsonLogFile = value;
  else if (key == "KESTRAN_DRY_RUN") c.DryRun = value == "true";
  else if (key == "KESTRAN_MYSQL_PASSWORD") c.MySQLPassword = value;
  else if (key == "KESTRAN_POSTGRESQL_PASSWORD") c.PostgreSQLPassword = value;
  else if (key == "KESTRAN_POSTGRESQL_USER") c.PostgreSQLUser = value;
  else if (key == "KESTRAN_CRITICAL_SERVICES") c.CriticalServices = SplitFields(value);
  else if (key == "KESTRAN_RSYNC_PASSES") LeadingInt(value, &c.RsyncPasses);
  else if (key == "KESTRAN_COPY_USERS_GROUPS") c.CopyUsersGroups = value == "true";
  else if (key == "KESTRAN_MIGRATE_NETWORK") c.MigrateNetwork = value == "true";
  else if (key == "KESTRAN_IMAGE_DIR") c.ImageDir = value;
  else if (key == "MIGRATION_DASHBOARD_ENABLED") c.MigrationDashboardEnabled = TrueOrY(value);
  else if (key == "MIGRATION_DASHBOARD_SERVER") c.MigrationDashboardServer = value;
  else if (key == "MIGRATION_DASHBOARD_ACCESS_KEY") c.DashboardAccessKey = value;
  else if (key == "SOURCE_ARCHITECTURE") c.SourceArchitecture = value;
  else if (key == "KESTRAN_MIGRATE_UNMANAGED_SERVICES") c.MigrateUnpackagedServices = TrueOrY(value);
  else if (key == "KESTRAN_MIGRATE_UNMANAGED_BINARIES") c.MigrateUnpackagedBinaries = TrueOrY(value);
  else if (key == "KESTRAN_POSTFLIGHT_DNS_HOST") c.PostFlightDNSHost = value;
  else if (key == "KESTRAN_POSTFLIGHT_PING_IP") c.PostFlightPingIP = value;
  else if (key == "KESTRAN_REMOTE_TIMEOUT_MINUTES") {
    // Anything but a whole number in range is refused when the configuration is checked.
    int minutes = 0;
    // The whole value must parse: "30" gives 30, while "30m", an empty value or an out-of-range
    // number give -1.
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), minutes);
    c.RemoteTimeoutMinutes = ec == std::errc() && end == value.data() + value.size() ? minutes : -1;
  }
  else if (key == "NONSTANDARD_MOUNTPOINTS") {
    // Cleared first so a repeated key replaces the list. "N" in any case means no mountpoints.
    c.NonstandardMountpoints.clear();
    if (ToUpper(value) == "N") return;
    size_t start = 0;
    // Using <= also handles the field after the last comma. For example, "/data, /srv,," gives
    // /data and /srv, with empty fields dropped.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      if (comma == std::string::npos) comma = value.size();
      std::string dir = TrimSpace(value.substr(start, comma - start));
      if (!dir.empty()) c.NonstandardMountpoints.push_back(dir);
      start = comma + 1;
    }
  }
}

}  // namespace

std::string GetEnv(const std::string& name) {
  // Unset and empty both give "", and the overrides treat both as absent.
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

void applyDatabasePasswordOverrides(Config& config,
                                    const std::function<std::string(const std::string&)>& getenv) {
  // MYSQL_PASSWORD takes precedence over MYSQL_PWD. Each applies only when non-empty; otherwise
  // the file's value stays.
  if (std::string v = getenv("MYSQL_PASSWORD"); !v.empty()) config.MySQLPassword = v;
  else if (std::string p = getenv("MYSQL_PWD"); !p.empty()) config.MySQLPassword = p;
  if (std::string v = getenv("PGPASSWORD"); !v.empty()) config.PostgreSQLPassword = v;
  if (std::string v = getenv("PGUSER"); !v.empty()) config.PostgreSQLUser = v;
}

StatusOr<Config> ParseConfig(const std::string& path, const ConfigEnv& env) {
  // Null hooks fall back to the real runner and the process environment.
  CommandRunner& runner = env.runner ? *env.runner : DefaultRunner();
  auto getenv = env.getenv ? env.getenv : GetEnv;

  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return Status::Errorf("failed to stat config file ({}): stat {}: {}", path, path,
                          strerror(errno));
  }
  // Any group or other bit is refused: 0640 fails and 0600 passes. The message shows four octal
  // digits, such as 0644.
  if (st.st_mode & 077) {
    return Status::Errorf("SECURITY: config file has insecure permissions ({:04o}). Run: chmod 600 {}",
                          st.st_mode & 0777, path);
  }
  auto content = ReadFileToString(path);
  if (!content.ok()) {
    return Status::Errorf("failed to open config file ({}): {}", path, content.status().message());
  }

  Config c;
  Status read = ForEachConfigLine(*content, [&](const std::string& line) {
    if (line.empty() || line[0] == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    // The value is trimmed before its quotes are stripped. For example, ` KEY = "a=b" ` gives key
    // KEY and value a=b.
    Store(c, TrimSpace(line.substr(0, eq)), TrimQuotes(TrimSpace(line.substr(eq + 1))));
  });
  if (!read.ok()) return read;

  if (c.DestinationIP.empty()) return Status::Error("DESTINATION_IP not set in config");
  // A literal address is accepted without a lookup; a name must resolve through getent.
  if (!IsLiteralAddress(c.DestinationIP) && !Resolves(runner, c.DestinationIP)) {
    return Status::Errorf(
        "invalid DESTINATION_IP format (not a valid IP or resolvable hostname): {}",
        c.DestinationIP);
  }
  // Store has already upper-cased the value, so "rsync" passes; an unset key stays empty and
  // fails.
  if (c.TransferMethod != "SSH" && c.TransferMethod != "RSYNC") {
    return Status::Error("TRANSFER_METHOD must be 'SSH' or 'RSYNC'");
  }
  if (c.ImageDir.empty()) return Status::Error("IMAGE_DIR not configured");
  struct stat image_st;
  // Only a missing directory is created; other stat failures fall through unchecked.
  if (stat(c.ImageDir.c_str(), &image_st) != 0 && errno == ENOENT) {
    if (Status s = MkdirAll(c.ImageDir, 0755); !s.ok()) {
      return Status::Errorf("cannot create IMAGE_DIR ({}): {}", c.ImageDir, s.message());
    }
  }
  // Both end up as arguments of nslookup and ping: a name or an address, never an option.
  if (c.PostFlightDNSHost.empty() || c.PostFlightDNSHost[0] == '-' ||
      c.PostFlightDNSHost.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string::npos) {
    // An unset key is empty and is therefore refused too.
    return Status::Errorf("KESTRAN_POSTFLIGHT_DNS_HOST must be a host name: {}", c.PostFlightDNSHost);
  }
  // An empty value is not an address, so an unset key fails here.
  if (!IsLiteralAddress(c.PostFlightPingIP)) {
    return Status::Errorf("KESTRAN_POSTFLIGHT_PING_IP must be an IP address: {}", c.PostFlightPingIP);
  }
  // 10080 minutes is seven days. The -1 stored for a malformed value fails here.
  if (c.RemoteTimeoutMinutes < 1 || c.RemoteTimeoutMinutes > 10080) {
    return Status::Error("KESTRAN_REMOTE_TIMEOUT_MINUTES must be a whole number of minutes from 1 to 10080");
  }
  // A count below 1 is replaced by 2 rather than refused, so only counts above 10 fail.
  if (c.RsyncPasses < 1) c.RsyncPasses = 2;
  if (c.RsyncPasses > 10) return Status::Error("RSYNC_PASSES must be between 1 and 10");
  struct stat log_st;
  // Checked under env.root, but the message names the unresolved path.
  if (stat(env.root.Resolve("/var/log").c_str(), &log_st) != 0) {
    return Status::Errorf("log directory does not exist: {}", "/var/log");
  }
  c.SourceHostname = env.hostname ? env.hostname() : LocalHostname();
  if (c.SourceHostname.empty()) c.SourceHostname = "unknown-hostname-for-source-machine";
  // Compared as plain strings, so only an exact textual match is refused.
  if (c.DestinationIP == c.SourceHostname) {
    return Status::Error("DESTINATION_IP cannot be the same as source system hostname");
  }
  // Runs after the file is read, so non-empty environment values take precedence.
  applyDatabasePasswordOverrides(c, getenv);
  // Overrides the file's MIGRATION_DASHBOARD_ACCESS_KEY when it is set and non-empty.
  if (std::string key = getenv("KESTRAN_DASHBOARD_ACCESS_KEY"); !key.empty()) {
    c.DashboardAccessKey = key;
  }
  return c;
}

}  // namespace kestran
