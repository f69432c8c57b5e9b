// Running a list of checks in order and summing up, shared by the pre-flight checks and the
// post-flight validation (internal to the flight library).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flight/flight_checks.h"

namespace kestran::flight {

// One entry of a check list.
struct Check {
  const char* name;
  const char* description;
  bool required;
  Status (*run)(PhaseContext&, const FlightProbes&);
};

// The texts that tell one list from the other in the log and in the results.
struct CheckTexts {
  const char* running;           // before "<name> - <description>", e.g. "Running check: "
  const char* required_failure;  // before a failed required check's message, e.g. "FAILED: "
};

// What a run came to: one result a check, in list order, and the counts.
struct CheckOutcomes {
  std::vector<CheckResult> results;
  int passed = 0;
  int required_failed = 0;
  int optional_failed = 0;
};

// Runs every check, a failed one does not stop the later ones. Logs each check's start and its
// outcome: "[PASS]", "[FAIL]" for a required check that failed, "[WARN]" for an optional one
// (its result "WARNING" with the message after "WARNING: ").
CheckOutcomes RunChecks(PhaseContext& ctx, std::span<const Check> checks,
                        const FlightProbes& probes, const CheckTexts& texts);

// Logs the banner, each line, and a closing rule of '=' as wide as the banner.
void LogSummary(Logs& logs, std::string_view banner, const std::vector<std::string>& lines);

}  // namespace kestran::flight
