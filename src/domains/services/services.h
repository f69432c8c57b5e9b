// Service migration: the enabled and active state of every systemd service unit, captured into
// services.json and replayed on the destination with names translated across families.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/distro.h"
#include "common/log.h"
#include "common/package_mappings.h"
#include "common/phase.h"
#include "common/status.h"
#include "common/sys_root.h"

namespace kestran {

// One unit: its name, whether its unit file state is exactly "enabled", whether it is "active".
struct ServiceInfo {
  std::string Name;
  bool Enabled = false;
  bool Active = false;
  bool operator==(const ServiceInfo&) const = default;
};

// {"service":..., "enabled":..., "active":...}, members in that order.
nlohmann::ordered_json ServiceInfoJSON(const ServiceInfo& info);
nlohmann::ordered_json ServiceListJSON(const std::vector<ServiceInfo>& services);

// services.json as the capture writes it: a two-space indented array ("null" when empty) with
// <, > and & escaped, and a final newline.
std::string EncodeServicesFile(const std::vector<ServiceInfo>& services);
// Reads that format back: an array (or null) of objects; keys match without regard to case,
// unknown keys are ignored, a value of the wrong type is an error.
StatusOr<std::vector<ServiceInfo>> DecodeServicesFile(const std::string& text);

// Records every service unit file with its enabled and active state into <image>/services.json.
// systemctl is asked a constant number of times for the whole inventory. Fails when the listing
// fails or the file cannot be written.
Status BackupServices(PhaseContext& ctx);

// Enables and starts on this host what was enabled and active on the source, the configured
// start order first, then reports the units' real states. Fails only when services.json exists
// but cannot be read or decoded.
Status RestoreServices(PhaseContext& ctx);

// Replays the recorded states of the named units only: the hand-installed ones, whose unit files
// are put in place after the general service restore has run (when enabling and starting them
// could only fail). Names not in services.json are left alone; a missing services.json, or no
// name, does nothing. Fails when services.json exists but cannot be read or decoded.
Status RestoreRecordedStatesOf(PhaseContext& ctx, const std::vector<std::string>& units);

// The service name table for a cross-family strategy from <dir>/packageMappings.json (or the
// working directory's file); empty, with a warning, when the file cannot be read or decoded.
ServiceNameTable loadServiceMappings(const std::string& dir, const MigrationStrategy& strategy,
                                     Logs& logs);

// The source's release facts from the release copies staged by the repository restore, and
// this host's own; all-empty when none can be read.
OsReleaseInfo findSourceOSInfoForServices(const std::string& staging_dir, Logs& logs);
OsReleaseInfo parseDestinationOSInfoForServices(const SysRoot& root, Logs& logs);

}  // namespace kestran
