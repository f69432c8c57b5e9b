// The source's release facts as the repository restore stages them (reposStaging/ in the image
// directory), and the destination's own, for the restores that choose a migration strategy.
#pragma once

#include <string>
#include <vector>

#include "common/distro.h"
#include "common/log.h"
#include "common/status.h"
#include "common/sys_root.h"

namespace kestran {

// "<image_dir>/reposStaging": where the repository restore unpacks repos.tar.gz.
std::string ReposStagingDir(const std::string& image_dir);

// The staged release copies to try, in name order: the entries whose names match
// "*os-release*", or when there is none those matching "*release*". Full paths; empty when the
// directory is missing.
std::vector<std::string> StagedReleaseFiles(const std::string& staging_dir);

using OsReleaseParser = StatusOr<OsReleaseInfo> (*)(const std::string& path);

// The first staged release copy that parses; logs "Found source OS info in %s: %+v", or
// "No recognized OS release file found in staging. Using defaults." and an empty record.
// With a null logs nothing is logged.
OsReleaseInfo FindSourceOSInfo(const std::string& staging_dir, Logs* logs,
                               OsReleaseParser parse = ParseOsReleaseFile);

// The first of /etc/os-release, /etc/redhat-release, /etc/lsb-release that exists and parses,
// logged as "Local OS info from %s: %+v"; an empty record (no log line) when none does.
OsReleaseInfo ParseDestinationOSInfo(const SysRoot& root, Logs* logs,
                                     OsReleaseParser parse = ParseOsReleaseFile);

// The record with its field names: {ID:rocky VersionID:9.3 Codename: PrettyName:Rocky Linux 9.3}.
std::string FormatOsReleaseInfo(const OsReleaseInfo& info);

}  // namespace kestran
