/*
 * Replays the captured service states on the destination. RestoreServices reads services.json and
 * picks a migration strategy from the source and destination os-release. For moves between
 * families it loads a name table. It then drives ServiceRestore through the configured start
 * order, the remaining units, and restarts of critical units, before one batched state query for
 * the report. RestoreRecordedStatesOf reuses ServiceRestore without mappings for chosen units and
 * warns when a recorded state did not take. queryStates must follow every restoreUnit call, since
 * it reads only units already restored.
 */
#include "domains/services/services.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "common/files.h"
#include "common/source_release.h"
#include "config/config.h"
#include "domains/services/unit_query.h"

namespace kestran {
namespace {

// Strips the 8-character ".service" suffix so configured names may omit it; for example,
// "kt-web.service" becomes "kt-web".
std::string trimServiceSuffix(const std::string& name) {
  return EndsWith(name, ".service") ? name.substr(0, name.size() - 8) : name;
}

// Accumulates two lists as units are handled: the source names done so far, and the target names
// whose destination state is read at the end.
class ServiceRestore {
 public:
  ServiceRestore(PhaseContext& ctx, const ServiceNameTable& table, const MigrationStrategy& strategy)
      : ctx_(ctx), table_(table), strategy_(strategy) {}

  // Keyed by source name, so a unit that maps to another name is still recognized as handled.
  bool processed(const std::string& source_name) const { return processed_.count(source_name) > 0; }

  // Enables and starts one unit as the source had it. Its destination state is asked for all
  // units together once every action is done (queryStates).
  void restoreUnit(const ServiceInfo& source) {
    const std::string& name = source.Name;
    std::string target = targetOf(name);
    if (target != name) {
      LogText(ctx_.logs, fmt::format("Mapped service {} -> {} (cross-distro)", name, target));
      LogEvent(ctx_.logs, "service_mapped",
               {{"original", name}, {"mapped", target}, {"strategy", strategy_}});
    }
    // Enabling always comes before starting.
    if (source.Enabled) {
      // A failed enable or start is only logged as a warning. The unit is still recorded and later
      // queried, so it shows in the report.
      Status s = run({"systemctl", "enable", target});
      LogText(ctx_.logs, s.ok() ? fmt::format("Enabled service {} (source had it enabled)", target)
                                : fmt::format("WARNING: failed to enable {}: {}", target, s.message()));
    }
    if (source.Active) {
      Status s = run({"systemctl", "start", target});
      LogText(ctx_.logs, s.ok() ? fmt::format("Started service {} (source had it active)", target)
                                : fmt::format("WARNING: failed to start {}: {}", target, s.message()));
    }
    // The false flags are placeholders that queryStates overwrites with the destination's answers.
    restored_.push_back({target, false, false});
    processed_.insert(name);
  }

  // A unit that was already running here (started when its package was installed) still runs
  // with the configuration it found then; a restart makes it read the migrated one.
  void restartUnit(const ServiceInfo& source) {
    const std::string target = targetOf(source.Name);
    // try-restart acts only on a unit that is running, so an inactive unit is left stopped.
    Status s = run({"systemctl", "try-restart", target});
    LogText(ctx_.logs, s.ok() ? fmt::format("Restarted service {} to apply the migrated configuration", target)
                              : fmt::format("WARNING: failed to restart {}: {}", target, s.message()));
  }

  // The destination's own state of every handled unit, in a constant number of queries.
  std::vector<ServiceInfo> queryStates() {
    std::vector<std::string> names;
    for (const ServiceInfo& s : restored_) names.push_back(s.Name);
    // queryUnits and queryActiveStates are read by position, so each must return one entry per
    // name in order. Only "enabled" exactly counts as enabled.
    std::vector<std::string> enabled = queryUnits(ctx_.runner, "is-enabled", names);
    std::vector<std::string> active = queryActiveStates(ctx_.runner, names);
    for (size_t i = 0; i < restored_.size(); ++i) {
      restored_[i].Enabled = enabled[i] == "enabled";
      restored_[i].Active = active[i] == "active";
    }
    return restored_;
  }

 private:
  // The unit's name on this host: translated through the name table across families.
  std::string targetOf(const std::string& name) const {
    // The table is keyed without the suffix: "sshd.service" is looked up as "sshd", and a mapped
    // value lacking ".service" gets it appended. A missing or empty mapping keeps the original
    // name.
    std::string base = name.size() > 7 && EndsWith(name, ".service") ? name.substr(0, name.size() - 8)
                                                                     : name;
    auto mapped = table_.find(base);
    if (mapped == table_.end() || mapped->second.empty()) return name;
    std::string target = mapped->second;
    if (!EndsWith(target, ".service")) target += ".service";
    return target;
  }

  Status run(std::vector<std::string> argv) {
    // Output is discarded; only the exit status is used.
    return ctx_.runner.Run(MakeCommand(std::move(argv), Stream::kDiscard)).status;
  }

  PhaseContext& ctx_;
  const ServiceNameTable& table_;
  const MigrationStrategy& strategy_;
  std::set<std::string> processed_;  // source names, never translated ones
  // In the order units were restored, which is the order the final report lists them.
  std::vector<ServiceInfo> restored_;
};

// Logs the message as text and as a restoreServices_error event, then returns the original cause.
Status failRestore(Logs& logs, const std::string& message, Status cause) {
  LogText(logs, message);
  LogEvent(logs, "restoreServices_error", {{"error", message}});
  return cause;
}

}  // namespace

// The logs argument is unused; the lookup runs with a null logger.
OsReleaseInfo findSourceOSInfoForServices(const std::string& staging_dir, Logs& /*logs*/) {
  return FindSourceOSInfo(staging_dir, nullptr);
}

OsReleaseInfo parseDestinationOSInfoForServices(const SysRoot& root, Logs& /*logs*/) {
  return ParseDestinationOSInfo(root, nullptr);
}

// A missing, unreadable or unparseable mapping file gives an empty table with a warning.
// Strategies other than the two cross-family ones give an empty table without one.
ServiceNameTable loadServiceMappings(const std::string& dir, const MigrationStrategy& strategy,
                                     Logs& logs) {
  auto text = ReadFileToString(PackageMappingsPath(dir));
  if (!text.ok()) {
    LogText(logs, fmt::format("WARNING: Could not load service mappings: {}", text.status().message()));
    return {};
  }
  auto tables = ParseServiceMappings(*text);
  if (!tables.ok()) {
    LogText(logs, fmt::format("WARNING: Could not parse service mappings: {}", tables.status().message()));
    return {};
  }
  const char* key = strategy == kDebianToRhel   ? "all_to_rhel"
                    : strategy == kRhelToDebian ? "rhel_to_debian"
                                                : nullptr;
  if (!key) return {};
  auto it = tables->find(key);
  return it == tables->end() ? ServiceNameTable{} : it->second;
}

Status RestoreServices(PhaseContext& ctx) {
  LogText(ctx.logs, "[Destination] Restoring systemd services from JSON backup...");
  LogEvent(ctx.logs, "restoreServices_start", {{"message", "Restoring services from JSON backup..."}});

  const std::string& image = ctx.config.ImageDir;
  std::string path = image + "/services.json";
  struct stat st;
  // Only a missing file (ENOENT) skips the phase. Any other stat error falls through and surfaces
  // when the file is read.
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    std::string msg = fmt::format("No services.json found at {}. Skipping service restore.", path);
    LogText(ctx.logs, msg);
    LogEvent(ctx.logs, "restoreServices_skip", {{"message", msg}});
    return Status::Ok();
  }

  // The source's os-release is taken from the repos staging directory inside the image.
  OsReleaseInfo source = findSourceOSInfoForServices(ReposStagingDir(image), ctx.logs);
  OsReleaseInfo destination = parseDestinationOSInfoForServices(ctx.root, ctx.logs);
  MigrationStrategy strategy = DetermineMigrationStrategy(source, destination);
  LogText(ctx.logs, fmt::format("Service restoration strategy: {}", strategy));

  ServiceNameTable table;
  if (strategy == kDebianToRhel || strategy == kRhelToDebian) {
    // The mappings file is looked up in the parent of the cleaned image directory.
    table = loadServiceMappings(DirName(CleanPath(image)), strategy, ctx.logs);
    LogText(ctx.logs, fmt::format("Loaded {} service name mappings for cross-distro migration",
                                  table.size()));
  }

  // A dry run stops before the backup is read, so no unit is touched and the file is not decoded.
  if (ctx.config.DryRun) {
    LogText(ctx.logs, "[DRY RUN] Would read services from JSON backup.");
    return Status::Ok();
  }
  auto text = ReadFileToString(path);
  if (!text.ok()) {
    return failRestore(
        ctx.logs, fmt::format("ERROR opening services backup file: {}", text.status().message()),
        text.status());
  }
  auto services = DecodeServicesFile(*text);
  if (!services.ok()) {
    return failRestore(
        ctx.logs, fmt::format("ERROR decoding services JSON: {}", services.status().message()),
        services.status());
  }
  LogText(ctx.logs, fmt::format("Loaded {} services from {}", services->size(), path));

  ServiceRestore restore(ctx, table, strategy);
  const std::vector<std::string>& order = ctx.config.ServiceStartOrder;
  if (!order.empty()) {
    LogText(ctx.logs, fmt::format("Starting services in configured order: [{}]", JoinStrings(order, " ")));
    // The outer loop follows the configured order, so units start in that order. The inner loop
    // takes the first record whose full or trimmed name matches, then breaks whether or not that
    // record was already handled.
    for (const std::string& wanted : order) {
      for (const ServiceInfo& s : *services) {
        if (s.Name != wanted && trimServiceSuffix(s.Name) != wanted) continue;
        // Only the first matching record counts; a unit named twice is handled once.
        if (!restore.processed(s.Name)) {
          LogText(ctx.logs, fmt::format("Processing ordered service: {}", s.Name));
          restore.restoreUnit(s);
        }
        break;
      }
    }
  }
  LogText(ctx.logs, "Starting remaining services...");
  // Everything the configured order did not reach follows in file order.
  for (const ServiceInfo& s : *services) {
    if (!restore.processed(s.Name)) restore.restoreUnit(s);
  }
  // The operator's critical services run with the configuration restored before this phase.
  for (const std::string& wanted : ctx.config.CriticalServices) {
    for (const ServiceInfo& s : *services) {
      if (s.Name != wanted && trimServiceSuffix(s.Name) != wanted) continue;
      if (s.Active) restore.restartUnit(s);
      break;
    }
  }

  // One is-enabled and one is-active query answer for every restored unit.
  std::vector<ServiceInfo> restored = restore.queryStates();
  int total = static_cast<int>(restored.size());
  int enabled = 0;
  int active = 0;
  for (const ServiceInfo& s : restored) {
    // Each bool adds 0 or 1 to its count.
    enabled += s.Enabled;
    active += s.Active;
  }
  LogText(ctx.logs, fmt::format("Restored {} services. Enabled: {}, Disabled: {}, Active: {}, Inactive: {}.",
                                total, enabled, total - enabled, active, total - active));
  LogEvent(ctx.logs, "destination_services_collected", {{"services", ServiceListJSON(restored)}});
  LogEvent(ctx.logs, "Dashboard_destination_services_collected",
           {{"total_count", total},
            {"enabled_count", enabled},
            {"disabled_count", total - enabled},
            {"active_count", active},
            {"inactive_count", total - active}});

  LogText(ctx.logs, "[Destination] Services restore complete.");
  LogEvent(ctx.logs, "restoreServices_complete", {{"message", "Service restore complete."}});
  return Status::Ok();
}

Status RestoreRecordedStatesOf(PhaseContext& ctx, const std::vector<std::string>& units) {
  const std::string path = ctx.config.ImageDir + "/services.json";
  // No units asked for, or no backup file, is a silent success.
  if (units.empty() || !PathExists(path)) return Status::Ok();
  auto text = ReadFileToString(path);
  if (!text.ok()) return text.status().Wrap("reading services backup file");
  auto services = DecodeServicesFile(*text);
  if (!services.ok()) return services.status().Wrap("decoding services JSON");
  // Names match exactly, with no suffix trimming, and the recorded list follows file order.
  const std::set<std::string> wanted(units.begin(), units.end());
  std::vector<ServiceInfo> recorded;
  for (const ServiceInfo& s : *services) {
    if (wanted.count(s.Name) != 0) recorded.push_back(s);
  }
  LogText(ctx.logs, fmt::format("Applying the recorded states of {} hand-installed services", recorded.size()));
  if (ctx.config.DryRun) {
    for (const ServiceInfo& s : recorded) {
      LogText(ctx.logs, fmt::format("[DRY RUN] Would restore the state of {} (enabled: {}, active: {})",
                                    s.Name, s.Enabled, s.Active));
    }
    return Status::Ok();
  }
  // Hand-installed units keep their names across families: nothing to translate.
  const ServiceNameTable no_mappings;
  // A default strategy is enough here, because the service_mapped event that uses it cannot fire
  // with an empty table.
  const MigrationStrategy strategy;
  ServiceRestore restore(ctx, no_mappings, strategy);
  for (const ServiceInfo& s : recorded) restore.restoreUnit(s);
  std::vector<ServiceInfo> states = restore.queryStates();
  // states and recorded line up, since restoreUnit appended one entry per recorded unit.
  for (size_t i = 0; i < states.size(); ++i) {
    const ServiceInfo& want = recorded[i];
    const ServiceInfo& got = states[i];
    // Warns only when a recorded enabled or active state is missing here. A unit that is more
    // enabled or active than on the source is not reported.
    if ((want.Enabled && !got.Enabled) || (want.Active && !got.Active)) {
      LogText(ctx.logs, fmt::format("WARNING: hand-installed service {} is {} and {} on this host (source: {} and {}); "
                                    "check it with: systemctl status {}",
                                    got.Name, got.Enabled ? "enabled" : "not enabled",
                                    got.Active ? "active" : "not active",
                                    want.Enabled ? "enabled" : "not enabled",
                                    want.Active ? "active" : "not active", got.Name));
    }
  }
  LogEvent(ctx.logs, "unpackaged_services_states", {{"services", ServiceListJSON(states)}});
  return Status::Ok();
}

}  // namespace kestran
