// Flight checks: the pre-flight list run on the source before capture, and the post-flight
// validation run on the destination after the restore.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// One check's outcome.
struct CheckResult {
  std::string Name;
  std::string Description;
  std::string Status;   // "PASS", "FAIL" or "WARNING"
  std::string Message;  // "Passed", or the failure text with its prefix
  bool Required = false;
};

struct PreFlightReport {
  int TotalChecks = 0;
  int PassedChecks = 0;
  int FailedChecks = 0;   // required checks that failed
  int WarningChecks = 0;  // optional checks that failed
  std::vector<CheckResult> Checks;
  bool CanProceed = true;
};

struct PostFlightReport {
  int TotalChecks = 0;
  int PassedChecks = 0;
  int FailedChecks = 0;      // required or not
  int CriticalFailures = 0;  // required only
  std::vector<CheckResult> Checks;
  std::string MigrationStatus = "SUCCESS";
};

// What the checks ask of the machine besides child processes; tests replace each piece.
struct FlightProbes {
  // True when the program is an executable on the search path. Null: LookPath.
  std::function<bool(const std::string&)> have_program;
  // Bytes available to unprivileged users on the file system of the path. Null: GetDiskSpace.
  std::function<StatusOr<uint64_t>(const std::string&)> disk_space;
  // Environment lookup ("" when unset). Null: the process environment.
  std::function<std::string(const std::string&)> getenv;
};

// Upper bounds on single probes, so an unreachable network or a stuck service manager turns into
// a failed check instead of a hang.
inline constexpr std::chrono::seconds kLocalProbeLimit{60};
inline constexpr std::chrono::seconds kSSHProbeLimit{60};
inline constexpr std::chrono::seconds kDNSProbeLimit{20};
inline constexpr std::chrono::seconds kPingProbeLimit{30};

// Runs every pre-flight check and fills *report (also on failure). The error is set exactly when
// a required check failed: the migration must not proceed.
Status RunPreFlightChecks(PhaseContext& ctx, PreFlightReport* report,
                          const FlightProbes& probes = {});

// Runs every post-flight validation and fills *report. The error is set exactly when a required
// validation failed.
Status RunPostFlightValidation(PhaseContext& ctx, PostFlightReport* report,
                               const FlightProbes& probes = {});

}  // namespace kestran
