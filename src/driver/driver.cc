/*
 * Turns the first command-line argument into one run: help or version text, a capture-only run
 * (--backup), a restore-only run (--restore), or, for any other argument or none, the full
 * migration that checks the destination, copies this executable there, captures locally and then
 * starts the remote restore. RunMain checks for root, settles the configuration through
 * StartKestran, parses Kestran.conf from the working directory, applies the dashboard settings and
 * opens the logs before any phase runs. runBackup and runRestore hand their phase sequence to
 * RunPhases, which numbers the enabled phases and treats each failure as either a logged warning
 * or a fatal error wrapped with the phase name. Every outcome ends as exit status 0 or 1.
 */
#include "driver/driver.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/dashboard.h"
#include "common/distro.h"
#include "common/files.h"
#include "config/generator.h"
#include "driver/phases.h"
#include "driver/remote.h"

namespace kestran {
namespace {

// Reported in the restore's architecture event as a fixed value, whereas the capture side reports
// the configured SourceArchitecture.
constexpr char kArchitecture[] = "amd64";

// Copies the dashboard settings into the shared Dashboard() object; RunMain calls this once, after
// the configuration is parsed and before the logs are opened.
void ApplyDashboardSettings(const Config& c) {
  Dashboard().SendToDashboard = c.MigrationDashboardEnabled;
  Dashboard().DashboardBaseURL = c.MigrationDashboardServer;
  Dashboard().DashboardAccessKey = c.DashboardAccessKey;
}

// ParseConfig on the working directory's file; prints the failure the operator sees.
bool LoadConfig(DriverEnv& env, Config* config) {
  // The path is relative, so the file parsed is always the one in the working directory, even in
  // restore mode, where the file beside the executable only decides whether the dialogue runs.
  auto parsed = ParseConfig("Kestran.conf", env.config_env);
  if (!parsed.ok()) {
    env.out << "Failed to parse config: " << parsed.status().message() << "\n";
    return false;
  }
  *config = std::move(parsed).value();
  return true;
}

// Milestone events carry the time as text with the zone name appended, as "<time> AEST".
std::string MilestoneTime() { return TimeNowAEST() + " AEST"; }

void WriteReport(PhaseContext& ctx, const DriverSteps& steps) {
  // The report step is optional; with no function set, neither the notice nor a report is
  // produced.
  if (!steps.report) return;
  ctx.out << "Generating a local copy of the Migration details for you...\n";
  steps.report(ctx);
}

}  // namespace

std::string UsageText() {
  return "Usage: Kestran-linux-amd64 [--backup | --restore | --help | --version]\n"
         "\n"
         "Run as root on the source server. Without an argument: capture this server into the\n"
         "image directory, copy it to the destination over SSH and restore it there.\n"
         "  --backup    capture and transfer only\n"
         "  --restore   restore on this machine from the image directory (normally started\n"
         "              on the destination by the full migration)\n"
         "  --help      show this text\n"
         "  --version   show the version\n"
         "Settings are read from Kestran.conf in the working directory.\n";
}

// Two passes: the first counts the enabled phases so each banner can show its position as
// [n/total]; a phase with no enabled predicate always counts. In the tests' five-phase list,
// "skipped" is disabled, so total is 4.
Status RunPhases(PhaseContext& ctx, const std::vector<PhaseEntry>& phases) {
  size_t total = 0;
  for (const auto& p : phases) {
    if (!p.enabled || p.enabled(ctx.config)) ++total;
  }
  size_t n = 0;
  for (const auto& p : phases) {
    // Disabled phases are skipped without advancing n, so banner numbers stay consecutive.
    if (p.enabled && !p.enabled(ctx.config)) continue;
    ++n;
    // Flushed so the operator sees the banner before a phase that may run for a long time.
    if (p.banner) ctx.out << "[" << n << "/" << total << "] " << p.banner << "\n" << std::flush;
    Status s = p.run(ctx);
    if (s.ok()) continue;
    // A phase with a warning format is non-fatal: its error message fills the format's {} (runtime
    // because the format is not a literal), the follow-up line is logged after it, and the
    // sequence goes on. With "PostgreSQL backup warning: {}" and "disk on fire" the log reads
    // "PostgreSQL backup warning: disk on fire".
    if (p.warning_format) {
      LogText(ctx.logs, fmt::format(fmt::runtime(p.warning_format), s.message()));
      LogText(ctx.logs, p.warning_followup);
      continue;
    }
    // Any other failure ends the sequence, so later phases never run; the message becomes "<name>:
    // <message>", e.g. "backupData: disk on fire".
    return s.Wrap(p.name);
  }
  return Status::Ok();
}

// Capture order: start log, distribution detection (its result is discarded), start events,
// pre-flight, phases, report, completion messages. Any failure returns before the report and
// completion messages.
Status runBackup(PhaseContext& ctx, const std::vector<PhaseEntry>& phases,
                 const DriverSteps& steps) {
  const Config& c = ctx.config;
  LogText(ctx.logs, fmt::format("Starting backup for migration to {} using {}", c.DestinationIP,
                                c.TransferMethod));
  (void)DetectDistro(ctx.logs, "source", ctx.root);
  LogEvent(ctx.logs, "Dashboard_Source_Architecture", {{"Architecture", c.SourceArchitecture}});
  LogEvent(ctx.logs, "migration_started",
           {{"time", MilestoneTime()}, {"source", c.SourceHostname},
            {"destination", c.DestinationIP}, {"method", c.TransferMethod}});

  // A pre-flight error stops the capture before any phase runs.
  if (steps.pre_flight) {
    LogText(ctx.logs, "Running pre-flight checks...");
    ctx.out << "Running pre-flight checks...\n";
    if (Status s = steps.pre_flight(ctx); !s.ok()) return s;
  }

  if (Status s = RunPhases(ctx, phases); !s.ok()) return s;

  WriteReport(ctx, steps);
  ctx.out << "Kestran has completed all assigned tasks on the source system.\n";
  LogText(ctx.logs, "Kestran has completed all assigned tasks on the source system.");
  LogEvent(ctx.logs, "dashboard_notification",
           {{"time", MilestoneTime()}, {"source", c.SourceHostname},
            {"message", "Kestran has completed all assigned tasks on the Source System."}});
  return Status::Ok();
}

// Unlike capture, validation here comes after the phases, and its outcome cannot stop the run
// because PostFlightStep returns nothing.
Status runRestore(PhaseContext& ctx, const std::vector<PhaseEntry>& phases,
                  const DriverSteps& steps) {
  const Config& c = ctx.config;
  (void)DetectDistro(ctx.logs, "destination", ctx.root);
  LogEvent(ctx.logs, "Dashboard_Destination_Architecture", {{"Architecture", kArchitecture}});

  if (Status s = RunPhases(ctx, phases); !s.ok()) return s;

  if (steps.post_flight) {
    LogText(ctx.logs, "Running post-flight validation...");
    ctx.out << "Running post-flight validation...\n";
    steps.post_flight(ctx);
  }

  WriteReport(ctx, steps);
  ctx.out << "Restore flow is complete. Consider verifying destination services & performing a "
             "final reboot.\n";
  LogText(ctx.logs,
          "Restore flow is complete. Consider verifying destination services & performing a "
          "final reboot.");
  LogText(ctx.logs, fmt::format("Completed migration to {} using {}", c.DestinationIP,
                                c.TransferMethod));
  LogEvent(ctx.logs, "migration_completed",
           {{"time", MilestoneTime()}, {"source", c.SourceHostname},
            {"destination", c.DestinationIP}, {"method", c.TransferMethod}});
  LogEvent(ctx.logs, "dashboard_notification",
           {{"time", MilestoneTime()}, {"destination", c.DestinationIP},
            {"message", "Kestran has completed all assigned tasks on the Destination System."}});
  return Status::Ok();
}

int RunMain(const std::vector<std::string>& args, DriverEnv& env) {
  // Only the first argument is read, and modes must match exactly: "--BACKUP" or "backup" falls
  // through to the full migration.
  const std::string mode = args.empty() ? "" : args[0];
  // Help and version touch nothing and need no privileges.
  if (mode == "--help") {
    env.out << UsageText();
    return 0;
  }
  if (mode == "--version") {
    env.out << "Kestran " << KESTRAN_VERSION_TEXT << "\n";
    return 0;
  }
  // An injected euid function replaces geteuid, so tests can run the root check as a non-root
  // user.
  if ((env.euid ? env.euid() : geteuid()) != 0) {
    env.out << "ERROR: Must run as root on the source system.\n";
    return 1;
  }

  GeneratorEnv gen{env.in, env.out, env.runner, env.root};
  Config config;
  // In restore mode the configuration dialogue runs only when stat reports ENOENT for Kestran.conf
  // beside the executable; if that file exists, or stat fails for another reason, the dialogue is
  // skipped.
  if (mode == "--restore") {
    auto exe = env.executable_path ? env.executable_path() : ExecutablePath();
    if (!exe.ok()) {
      env.out << "Failed to get executable path: " << exe.status().message() << "\n";
      return 1;
    }
    struct stat st;
    std::string beside = DirName(*exe) + "/Kestran.conf";
    if (stat(beside.c_str(), &st) != 0 && errno == ENOENT) {
      if (!StartKestran(gen)) return 1;
    }
  } else if (!StartKestran(gen)) {
    return 1;
  }
  // A parse failure is printed to the terminal only, since the logs are not open yet.
  if (!LoadConfig(env, &config)) return 1;
  ApplyDashboardSettings(config);
  Logs logs;
  Logs::OpenFiles(config.LogFile, config.JsonLogFile, &logs);
  // The context holds references to config and logs, which are locals of this function and outlive
  // every use of ctx.
  PhaseContext ctx{config, logs, env.runner, env.root, env.out, env.in};
  // Null sequence or step pointers in the environment select the ones built into this executable.
  const auto& capture = env.capture_phases ? *env.capture_phases : CapturePhases();
  const auto& restore_seq = env.restore_phases ? *env.restore_phases : RestorePhases();
  const DriverSteps& steps = env.steps ? *env.steps : Steps();

  // Capture only: no destination step runs, and a failure is recorded in the text log alone,
  // without a migration_failed event.
  if (mode == "--backup") {
    if (Status s = runBackup(ctx, capture, steps); !s.ok()) {
      LogText(logs, "Backup failed: " + s.message());
      return 1;
    }
    env.out << "Backup phase complete. Exiting after completing successfully\n";
    return 0;
  }
  if (mode == "--restore") {
    if (Status s = runRestore(ctx, restore_seq, steps); !s.ok()) {
      LogText(logs, "Restore failed: " + s.message());
      return 1;
    }
    env.out << "Restore phase complete. Exiting after completing successfully.\n"
            << "Please consider rebooting this system to ensure all system services operate as "
               "intended.\n";
    return 0;
  }

  // Full-mode order: destination root check, copy of this executable, local capture, remote
  // restore. Because the two destination steps come first, an unreachable destination fails before
  // any capture work.
  PhaseFn ensure_root = env.ensure_remote_is_root ? env.ensure_remote_is_root : ensureRemoteIsRoot;
  PhaseFn copy_self = env.copy_self_to_remote ? env.copy_self_to_remote : copySelfToRemote;
  PhaseFn remote_restore = env.run_remote_restore ? env.run_remote_restore : runRemoteRestoreDirect;
  if (Status s = ensure_root(ctx); !s.ok()) {
    LogText(logs, "SSH to the Remote machine FAILED: " + s.message());
    return 1;
  }
  if (Status s = copy_self(ctx); !s.ok()) {
    LogText(logs, "FAILED to copy Kestran to /tmp on the Remote machine: " + s.message());
    return 1;
  }
  // Only the full mode emits migration_failed, naming the phase that failed.
  if (Status s = runBackup(ctx, capture, steps); !s.ok()) {
    LogText(logs, "CRITICAL: Backup failed: " + s.message());
    LogEvent(logs, "migration_failed", {{"phase", "backup"}, {"error", s.message()}});
    env.out << "ERROR: Migration aborted - backup phase failed.\n";
    return 1;
  }
  env.out << "Backup phase complete.\n";
  if (Status s = remote_restore(ctx); !s.ok()) {
    LogText(logs, "CRITICAL: Restore failed: " + s.message());
    LogEvent(logs, "migration_failed", {{"phase", "restore"}, {"error", s.message()}});
    env.out << "ERROR: Migration failed during restore phase.\n";
    return 1;
  }
  env.out << "Restore phase complete. Migration has completed successfully\n"
          << "Please consider rebooting the Destination system to ensure all system services "
             "operate as intended.\n";
  return 0;
}

}  // namespace kestran
