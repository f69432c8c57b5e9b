/*
 * Runs a list of flight checks in order and records each one's outcome in the log and in a result
 * list. RunChecks sorts every check into passed, required-failed or optional-failed. The callers
 * turn those counts into their own report. LogSummary frames summary lines between a banner and a
 * rule.
 */
#include "flight/check_runner.h"

#include <fmt/format.h>

namespace kestran::flight {

CheckOutcomes RunChecks(PhaseContext& ctx, std::span<const Check> checks,
                        const FlightProbes& probes, const CheckTexts& texts) {
  CheckOutcomes outcomes;
  for (const Check& check : checks) {
    LogText(ctx.logs, fmt::format("{}{} - {}", texts.running, check.name, check.description));
    // Every result starts as a pass and is rewritten only on failure.
    CheckResult result{check.name, check.description, "PASS", "Passed", check.required};
    Status s = check.run(ctx, probes);
    if (s.ok()) {
      ++outcomes.passed;
      LogText(ctx.logs, fmt::format("  [PASS] {}", check.name));
    } else if (check.required) {
      ++outcomes.required_failed;
      LogText(ctx.logs, fmt::format("  [FAIL] {}: {}", check.name, s.message()));
      result.Status = "FAIL";
      result.Message = texts.required_failure + s.message();
    } else {
      ++outcomes.optional_failed;
      LogText(ctx.logs, fmt::format("  [WARN] {}: {}", check.name, s.message()));
      result.Status = "WARNING";
      result.Message = "WARNING: " + s.message();
    }
    outcomes.results.push_back(std::move(result));
  }
  return outcomes;
}

void LogSummary(Logs& logs, std::string_view banner, const std::vector<std::string>& lines) {
  LogText(logs, banner);
  for (const std::string& line : lines) LogText(logs, line);
  // For a 41-character banner the rule is 41 '=' characters.
  LogText(logs, std::string(banner.size(), '='));
}

}  // namespace kestran::flight
