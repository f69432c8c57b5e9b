// The post-flight validation: what the destination should look like after the restore.
#include "flight/flight_checks.h"

#include <sys/stat.h>

#include <iterator>

#include "common/files.h"
#include "config/config.h"
#include "flight/check_runner.h"
#include "flight/probes.h"

namespace kestran {
namespace {

using flight::Probe;

// Collects every critical service that is not active, so the error names all of them, e.g.
// "services not running: nginx(inactive), mysql(failed)". The text in parentheses is the trimmed
// output, empty when nothing was printed. With no critical services configured, the check passes.
Status validateServicesRunning(PhaseContext& ctx, const FlightProbes&) {
  std::vector<std::string> down;
  for (const auto& s : ctx.config.CriticalServices) {
    CommandResult r = Probe(ctx.runner, {"systemctl", "is-active", s}, kLocalProbeLimit);
    std::string state = TrimSpace(r.out);
    // A non-zero exit counts as down even when the output reads active.
    if (!r.status.ok() || state != "active") {
      down.push_back(fmt::format("{}({})", s, state));
    } else {
      LogText(ctx.logs, fmt::format("    ✓ {} is active", s));
    }
  }
  if (!down.empty()) return Status::Errorf("services not running: {}", JoinStrings(down, ", "));
  return Status::Ok();
}

Status validateMySQLConnectivity(PhaseContext& ctx, const FlightProbes& probes) {
  // Both skips return ok, so the result reads PASS although nothing was connected.
  if (!flight::HaveMySQLClient(probes)) {
    LogText(ctx.logs, "    MySQL/MariaDB not installed, skipping check");
    return Status::Ok();
  }
  if (ctx.config.MySQLPassword.empty()) {
    LogText(ctx.logs, "    MySQL password not configured, skipping check");
    return Status::Ok();
  }
  // The password is handed over as MYSQL_PWD with the probe, not in the argument list.
  CommandResult r =
      Probe(ctx.runner,
            {"mysql", "-u", "root", "-e", "SELECT COUNT(*) FROM information_schema.SCHEMATA;"},
            kLocalProbeLimit, {"MYSQL_PWD=" + ctx.config.MySQLPassword});
  if (!r.status.ok()) return Status::Errorf("MySQL connection failed: {}", r.status.message());
  LogText(ctx.logs,
          "    ✓ MySQL connected successfully, databases: " + TrimSpace(r.out));
  return Status::Ok();
}

Status validatePostgreSQLConnectivity(PhaseContext& ctx, const FlightProbes& probes) {
  if (!flight::HaveProgram(probes, "psql")) {
    LogText(ctx.logs, "    PostgreSQL not installed, skipping check");
    return Status::Ok();
  }
  std::string password = flight::PostgreSQLPassword(ctx.config, probes);
  if (password.empty()) {
    LogText(ctx.logs, "    PostgreSQL password not configured, skipping check");
    return Status::Ok();
  }
  // -t prints tuples only, so the trimmed output is just the count.
  CommandResult r = Probe(ctx.runner,
                          {"psql", "-h", "localhost", "-U", ctx.config.PostgreSQLUser, "-d",
                           "postgres", "-t", "-c",
                           "SELECT COUNT(*) FROM pg_database WHERE datistemplate = false;"},
                          kLocalProbeLimit, {"PGPASSWORD=" + password});
  if (!r.status.ok()) {
    return Status::Errorf("PostgreSQL connection failed: {}", r.status.message());
  }
  LogText(ctx.logs,
          "    ✓ PostgreSQL connected successfully, databases: " + TrimSpace(r.out));
  return Status::Ok();
}

Status validateNetworkConnectivity(PhaseContext& ctx, const FlightProbes&) {
  // DNS is checked first; when it fails, ping is not tried and the message names DNS.
  CommandResult dns = Probe(ctx.runner, {"nslookup", ctx.config.PostFlightDNSHost}, kDNSProbeLimit);
  if (!dns.status.ok()) return Status::Errorf("DNS resolution failed: {}", dns.status.message());
  LogText(ctx.logs, "    ✓ DNS resolution working");
  // -c 4 sends four pings. The outcome rests on ping's exit status alone, bounded by
  // kPingProbeLimit.
  CommandResult ping =
      Probe(ctx.runner, {"ping", "-c", "4", ctx.config.PostFlightPingIP}, kPingProbeLimit);
  if (!ping.status.ok()) {
    return Status::Errorf("external network connectivity failed: {}", ping.status.message());
  }
  LogText(ctx.logs, "    ✓ External network connectivity working");
  return Status::Ok();
}

Status validateFilesystemAccess(PhaseContext& ctx, const FlightProbes&) {
  std::vector<std::string> bad;
  // Each path is resolved under ctx.root, so tests can point the check at a temporary tree. All
  // four are tried before failing, so the error lists every missing one.
  for (const char* path : {"/etc", "/var", "/usr", "/home"}) {
    struct stat st;
    if (stat(ctx.root.Resolve(path).c_str(), &st) == 0) {
      LogText(ctx.logs, fmt::format("    ✓ {} accessible", path));
    } else {
      bad.push_back(path);
    }
  }
  if (!bad.empty()) return Status::Errorf("critical paths inaccessible: {}", JoinStrings(bad, ", "));
  return Status::Ok();
}

// True when a local address column in `ss -tulpn` output ends in port 22 exactly.
bool ListensOnPort22(const std::string& ss_output) {
  for (const std::string& line : SplitLines(ss_output)) {
    std::vector<std::string> fields = SplitFields(line);
    // Netid State Recv-Q Send-Q Local-Address:Port Peer-Address:Port [Process]
    if (fields.size() < 5) continue;
    if (EndsWith(fields[4], ":22")) return true;
  }
  return false;
}

Status validateSSHAccess(PhaseContext& ctx, const FlightProbes&) {
  // Either unit name counts, since distributions name the SSH unit sshd or ssh. The ssh probe runs
  // only when sshd is not active.
  if (!Probe(ctx.runner, {"systemctl", "is-active", "sshd"}, kLocalProbeLimit).status.ok() &&
      !Probe(ctx.runner, {"systemctl", "is-active", "ssh"}, kLocalProbeLimit).status.ok()) {
    return Status::Error("SSH service not running");
  }
  LogText(ctx.logs, "    ✓ SSH service is active");
  CommandResult ss = Probe(ctx.runner, {"ss", "-tulpn"}, kLocalProbeLimit);
  if (!ss.status.ok()) {
    return Status::Errorf("could not check listening ports: {}", ss.status.message());
  }
  if (!ListensOnPort22(ss.out)) return Status::Error("SSH port 22 not listening");
  LogText(ctx.logs, "    ✓ SSH port 22 is listening");
  return Status::Ok();
}

Status validateNoFailedServices(PhaseContext& ctx, const FlightProbes&) {
  CommandResult r = Probe(ctx.runner, {"systemctl", "list-units", "--state=failed", "--no-legend"},
                          kLocalProbeLimit);
  if (!r.status.ok()) {
    return Status::Errorf("could not list failed services: {}", r.status.message());
  }
  // --no-legend drops the header and footer, so empty output means no failed units and each
  // remaining line is one unit.
  std::string out = TrimSpace(r.out);
  if (out.empty()) {
    LogText(ctx.logs, "    ✓ No failed services detected");
    return Status::Ok();
  }
  std::vector<std::string> lines = SplitLines(out);
  LogText(ctx.logs, fmt::format("    ⚠ Found {} failed services:", lines.size()));
  for (const auto& line : lines) {
    if (!line.empty()) LogText(ctx.logs, "      - " + line);
  }
  // The count includes every line of the trimmed output.
  return Status::Errorf("{} services in failed state", lines.size());
}

// The order here is the order in which checks run and results appear. The bool marks required
// checks, and a failure of any of them fails the run.
const flight::Check kValidations[] = {
    {"services_running", "Verify critical services are running", true, validateServicesRunning},
    {"mysql_connectivity", "Verify MySQL/MariaDB connectivity (if applicable)", false,
     validateMySQLConnectivity},
    {"postgresql_connectivity", "Verify PostgreSQL connectivity (if applicable)", false,
     validatePostgreSQLConnectivity},
    {"network_connectivity", "Verify network connectivity", true, validateNetworkConnectivity},
    {"filesystem_accessible", "Verify key filesystems are accessible", true,
     validateFilesystemAccess},
    {"ssh_access", "Verify SSH service is accessible", true, validateSSHAccess},
    {"no_failed_services", "Check for services in failed state", false, validateNoFailedServices},
};

}  // namespace

Status RunPostFlightValidation(PhaseContext& ctx, PostFlightReport* report,
                               const FlightProbes& probes) {
  LogText(ctx.logs, "========== POST-FLIGHT VALIDATION ==========");
  flight::CheckOutcomes run = flight::RunChecks(ctx, kValidations, probes,
                                                {"Running validation: ", "CRITICAL FAILURE: "});
  *report = PostFlightReport{};
  // Every check lands in exactly one count, so TotalChecks equals PassedChecks plus FailedChecks.
  report->TotalChecks = static_cast<int>(std::size(kValidations));
  report->PassedChecks = run.passed;
  // One required failure and two optional ones give FailedChecks 3, CriticalFailures 1 and FAILED.
  // Optional failures alone give PARTIAL, and none at all leaves SUCCESS.
  report->FailedChecks = run.required_failed + run.optional_failed;
  report->CriticalFailures = run.required_failed;
  report->Checks = std::move(run.results);
  // Any required failure fails the migration; optional failures alone leave it partial.
  if (run.required_failed > 0) {
    report->MigrationStatus = "FAILED";
  } else if (run.optional_failed > 0) {
    report->MigrationStatus = "PARTIAL";
  }
  flight::LogSummary(ctx.logs, "========== POST-FLIGHT SUMMARY ==========",
                     {fmt::format("Total Validations: {}", report->TotalChecks),
                      fmt::format("Passed: {}", report->PassedChecks),
                      fmt::format("Failed: {}", report->FailedChecks),
                      fmt::format("Critical Failures: {}", report->CriticalFailures),
                      fmt::format("Migration Status: {}", report->MigrationStatus)});
  // The error is returned only after the summary is logged, so a failed run still shows its
  // counts.
  if (report->CriticalFailures > 0) {
    return Status::Errorf("post-flight validation failed with {} critical failures",
                          report->CriticalFailures);
  }
  return Status::Ok();
}

}  // namespace kestran
