// The run's settings: the Config record and its strict reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/status.h"
#include "common/sys_root.h"

namespace kestran {

struct Config {
  std::string DestinationIP;
  std::string TransferMethod;  // "SSH" or "RSYNC"
  std::string LogFile = "/var/log/live_migrate.log";
  std::string JsonLogFile = "/var/log/live_migrate.json";
  bool DryRun = false;
  std::string MySQLPassword;
  std::string PostgreSQLPassword;
  std::string PostgreSQLUser = "postgres";
  std::vector<std::string> CriticalServices = {"mysql", "httpd", "nginx", "postgresql"};
  int64_t RsyncPasses = 2;
  bool CopyUsersGroups = true;
  bool MigrateNetwork = true;
  std::vector<std::string> ServiceStartOrder = {"mysql", "httpd"};
  std::string ImageDir = "/root/Image";
  bool MigrationDashboardEnabled = false;
  std::string MigrationDashboardServer;
  std::string SourceHostname;
  std::string SourceArchitecture;
  bool MigrateUnpackagedServices = false;
  bool MigrateUnpackagedBinaries = false;
  // Operator-chosen directories ("NONSTANDARD_MOUNTPOINTS", comma-separated; "N" for none).
  std::vector<std::string> NonstandardMountpoints;
  // Bearer key for the dashboard: "MIGRATION_DASHBOARD_ACCESS_KEY" in the file, overridden by
  // the environment variable KESTRAN_DASHBOARD_ACCESS_KEY. Never logged.
  std::string DashboardAccessKey;
  // What the post-flight network validation looks up and pings from the destination
  // ("KESTRAN_POSTFLIGHT_DNS_HOST", "KESTRAN_POSTFLIGHT_PING_IP"): stable public ones by default.
  std::string PostFlightDNSHost = "one.one.one.one";
  std::string PostFlightPingIP = "1.1.1.1";
  // How long the restore started on the destination may run before the source gives up on it
  // ("KESTRAN_REMOTE_TIMEOUT_MINUTES", 1 to 10080). Large databases take longer than the default.
  int RemoteTimeoutMinutes = 30;
};

// What ParseConfig asks of the machine; tests replace each piece.
struct ConfigEnv {
  CommandRunner* runner = nullptr;  // for `getent ahosts`; null: the real runner
  SysRoot root;                     // where /var/log is looked for
  std::function<std::string(const std::string&)> getenv;  // "" when unset; null: the real one
  std::function<std::string()> hostname;  // "" when unknown; null: gethostname
};

// Reads, defaults and validates the file; creates the image directory when missing.
StatusOr<Config> ParseConfig(const std::string& path, const ConfigEnv& env = {});

// MYSQL_PASSWORD / MYSQL_PWD, PGPASSWORD and PGUSER override the file (empty counts as unset).
void applyDatabasePasswordOverrides(Config& config,
                                    const std::function<std::string(const std::string&)>& getenv);

// Environment lookup that treats an empty value as unset.
std::string GetEnv(const std::string& name);

}  // namespace kestran
