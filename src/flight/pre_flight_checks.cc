// The pre-flight list: what must hold on the source before anything is captured.
#include "flight/flight_checks.h"

#include <iterator>

#include "common/files.h"
#include "config/config.h"
#include "flight/check_runner.h"
#include "flight/probes.h"

namespace kestran {
namespace {

using flight::Probe;

// Floors the free bytes at `ImageDir` to whole GiB before comparing. For example, 5 GiB minus one
// byte becomes 4 GB and fails the 5 GB minimum.
Status checkDiskSpaceSource(PhaseContext& ctx, const FlightProbes& probes) {
  constexpr uint64_t kGB = 1073741824;
  constexpr uint64_t kRequiredGB = 5;
  // A failed measurement is its own error, wrapped with the probe's message, rather than being
  // treated as zero space.
  auto avail = flight::DiskSpace(probes, ctx.config.ImageDir);
  if (!avail.ok()) return Status::Errorf("failed to check disk space: {}", avail.status().message());
  uint64_t gb = *avail / kGB;
  LogText(ctx.logs, fmt::format("  Available disk space: {} GB", gb));
  LogText(ctx.logs, fmt::format("  Required disk space: {} GB", kRequiredGB));
  if (gb < kRequiredGB) {
    return Status::Errorf("insufficient disk space: {} GB available, {} GB required", gb,
                          kRequiredGB);
  }
  return Status::Ok();
}

// Checks every tool before deciding, so a single failure names all missing ones, in list order.
Status checkRequiredCommands(PhaseContext& ctx, const FlightProbes& probes) {
  const std::vector<std::string> commands = {"tar", "gzip", "rsync", "ssh", "systemctl"};
  std::vector<std::string> missing;
  for (const auto& c : commands) {
    if (!flight::HaveProgram(probes, c)) missing.push_back(c);
  }
  if (!missing.empty()) {
    return Status::Errorf("missing required commands: {}", JoinStrings(missing, ", "));
  }
  LogText(ctx.logs, "  All required commands present: " + JoinStrings(commands, ", "));
  return Status::Ok();
}

Status checkSSHConnectivity(PhaseContext& ctx, const FlightProbes&) {
  const std::string& ip = ctx.config.DestinationIP;
  // An empty destination fails before any ssh process is started.
  if (ip.empty()) return Status::Error("destination IP not configured");
  // accept-new records a first-seen host key (the later ssh, scp and rsync runs find it) and
  // refuses one that has changed.
  Command c = MakeCommand({"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
                           "StrictHostKeyChecking=accept-new", "root@" + ip,
                           "echo 'SSH connection successful'"});
  // ssh's error output is folded into stdout, so `r.out` can carry texts such as "Permission
  // denied" into the failure message after " - ".
  c.err = Stream::kToStdout;
  c.timeout = kSSHProbeLimit;
  CommandResult r = ctx.runner.Run(c);
  if (!r.status.ok()) {
    return Status::Errorf("SSH connection failed to {}: {} - {}", ip, r.status.message(), r.out);
  }
  LogText(ctx.logs, fmt::format("  SSH connection to {} successful", ip));
  return Status::Ok();
}

// A client being present without a configured password is an error, not a skip. Because this check
// is optional, that error surfaces as a warning.
Status checkMySQLAccess(PhaseContext& ctx, const FlightProbes& probes) {
  if (!flight::HaveMySQLClient(probes)) {
    LogText(ctx.logs, "  MySQL/MariaDB not installed, skipping check");
    return Status::Ok();
  }
  if (ctx.config.MySQLPassword.empty()) {
    return Status::Error("MySQL installed but no password configured");
  }
  // The client is always invoked as mysql, even when only mariadb was found. The password is
  // passed solely through the child's `MYSQL_PWD` environment entry.
  CommandResult r = Probe(ctx.runner, {"mysql", "-u", "root", "-e", "SELECT 1;"},
                          kLocalProbeLimit, {"MYSQL_PWD=" + ctx.config.MySQLPassword});
  if (!r.status.ok()) return Status::Errorf("MySQL connection failed: {}", r.status.message());
  LogText(ctx.logs, "  MySQL/MariaDB connection successful");
  return Status::Ok();
}

Status checkPostgreSQLAccess(PhaseContext& ctx, const FlightProbes& probes) {
  if (!flight::HaveProgram(probes, "psql")) {
    LogText(ctx.logs, "  PostgreSQL not installed, skipping check");
    return Status::Ok();
  }
  // The configured password takes precedence; the `PGPASSWORD` environment value is used only when
  // the configuration has none.
  std::string password = flight::PostgreSQLPassword(ctx.config, probes);
  if (password.empty()) return Status::Error("PostgreSQL installed but no password configured");
  // The password reaches psql through its own environment only.
  CommandResult r = Probe(ctx.runner,
                          {"psql", "-h", "localhost", "-U", ctx.config.PostgreSQLUser, "-d",
                           "postgres", "-c", "SELECT 1;"},
                          kLocalProbeLimit, {"PGPASSWORD=" + password});
  if (!r.status.ok()) {
    return Status::Errorf("PostgreSQL connection failed: {}", r.status.message());
  }
  LogText(ctx.logs, "  PostgreSQL connection successful");
  return Status::Ok();
}

// Probes each configured service in order and collects every one whose `systemctl is-active` call
// fails. An empty list passes, and its success line ends with an empty join.
Status checkCriticalServices(PhaseContext& ctx, const FlightProbes&) {
  std::vector<std::string> down;
  for (const auto& s : ctx.config.CriticalServices) {
    if (!Probe(ctx.runner, {"systemctl", "is-active", s}, kLocalProbeLimit).status.ok()) {
      down.push_back(s);
    }
  }
  if (!down.empty()) {
    return Status::Errorf("critical services not running: {}", JoinStrings(down, ", "));
  }
  LogText(ctx.logs,
          "  All critical services running: " + JoinStrings(ctx.config.CriticalServices, ", "));
  return Status::Ok();
}

// The third field marks a check as required. The first three are required, and any failure among
// them blocks the migration. The last three only add warnings. The table order is both the run
// order and the order of the report's entries.
const flight::Check kChecks[] = {
    {"disk_space_source", "Check sufficient disk space on source for backup", true,
     checkDiskSpaceSource},
    {"required_commands", "Check required commands are available", true, checkRequiredCommands},
    {"ssh_connectivity", "Check SSH connectivity to destination", true, checkSSHConnectivity},
    {"mysql_access", "Check MySQL/MariaDB database access (if configured)", false,
     checkMySQLAccess},
    {"postgresql_access", "Check PostgreSQL database access (if configured)", false,
     checkPostgreSQLAccess},
    {"critical_services", "Check critical services are running", false, checkCriticalServices},
};

}  // namespace

// Runs every check, even after a required one fails. It then rebuilds the report from the
// outcomes, logs the summary, and returns an error only when a required check failed.
Status RunPreFlightChecks(PhaseContext& ctx, PreFlightReport* report, const FlightProbes& probes) {
  LogText(ctx.logs, "========== PRE-FLIGHT CHECKS ==========");
  // These are the prefixes for each check's header line and for the message of a failed required
  // check.
  flight::CheckOutcomes run =
      flight::RunChecks(ctx, kChecks, probes, {"Running check: ", "FAILED: "});
  *report = PreFlightReport{};
  // The total comes from the table size, so adding a check to `kChecks` updates it with no other
  // change.
  report->TotalChecks = static_cast<int>(std::size(kChecks));
  report->PassedChecks = run.passed;
  report->FailedChecks = run.required_failed;
  report->WarningChecks = run.optional_failed;
  report->Checks = std::move(run.results);
  // Optional failures never block: any number of warnings still allows the migration to proceed.
  report->CanProceed = run.required_failed == 0;
  flight::LogSummary(ctx.logs, "========== PRE-FLIGHT SUMMARY ==========",
                     {fmt::format("Total Checks: {}", report->TotalChecks),
                      fmt::format("Passed: {}", report->PassedChecks),
                      fmt::format("Failed: {}", report->FailedChecks),
                      fmt::format("Warnings: {}", report->WarningChecks),
                      fmt::format("Can Proceed: {}", report->CanProceed ? "true" : "false")});
  if (!report->CanProceed) {
    return Status::Error("pre-flight checks failed - cannot proceed with migration");
  }
  return Status::Ok();
}

}  // namespace kestran
