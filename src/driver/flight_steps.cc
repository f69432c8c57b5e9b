/*
 * Wraps the flight checks for the driver. A pre-flight failure is logged, emitted as
 * preflight_failed and returned wrapped, so runBackup stops the capture; a post-flight failure
 * only warns. On success each step logs its pass and fail counts, emits a completion event and
 * prints a one-line summary.
 */
#include "driver/flight_steps.h"

#include "flight/flight_checks.h"

namespace kestran {

Status PreFlightStep(PhaseContext& ctx) {
  PreFlightReport report;
  if (Status s = RunPreFlightChecks(ctx, &report); !s.ok()) {
    LogText(ctx.logs, "CRITICAL: Pre-flight checks failed: " + s.message());
    LogEvent(ctx.logs, "preflight_failed", {{"error", s.message()}});
    // The wrapped message reads "pre-flight checks failed - migration aborted: <error>".
    return s.Wrap("pre-flight checks failed - migration aborted");
  }
  LogText(ctx.logs, fmt::format("Pre-flight checks completed: {} passed, {} failed",
                                report.PassedChecks, report.FailedChecks));
  // Warning counts appear in the event and the terminal line, not in the text log.
  LogEvent(ctx.logs, "preflight_completed",
           {{"passed", report.PassedChecks},
            {"failed", report.FailedChecks},
            {"warnings", report.WarningChecks}});
  ctx.out << fmt::format("Pre-flight checks: {} passed, {} failed, {} warnings\n",
                         report.PassedChecks, report.FailedChecks, report.WarningChecks)
          << std::flush;
  return Status::Ok();
}

void PostFlightStep(PhaseContext& ctx) {
  PostFlightReport report;
  if (Status s = RunPostFlightValidation(ctx, &report); !s.ok()) {
    LogText(ctx.logs, "WARNING: Post-flight validation encountered issues: " + s.message());
    LogEvent(ctx.logs, "postflight_warning", {{"error", s.message()}});
    ctx.out << "WARNING: Post-flight validation issues detected - please review logs\n"
            << std::flush;
    // Returns early, so no completion figures are logged after a warning.
    return;
  }
  LogText(ctx.logs, fmt::format("Post-flight validation completed: {} passed, {} failed",
                                report.PassedChecks, report.FailedChecks));
  LogEvent(ctx.logs, "postflight_completed",
           {{"passed", report.PassedChecks},
            {"failed", report.FailedChecks},
            {"status", report.MigrationStatus}});
  ctx.out << fmt::format("Post-flight validation: {} passed, {} failed - Status: {}\n",
                         report.PassedChecks, report.FailedChecks, report.MigrationStatus)
          << std::flush;
}

}  // namespace kestran
