// Data capture: fixed data and configuration trees, and the operator's chosen directories,
// archived one directory per gzip tar archive into the image directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// Archives the user-data, system-configuration, operator-chosen and sensitive groups, each after a
// free-space check (size + 25 %). A directory that fails to archive only warns; a group without
// room fails the phase.
Status BackupData(PhaseContext& ctx);

namespace data {

// Bytes available on the file system holding a path (GetDiskSpace in production).
using DiskSpaceFn = std::function<StatusOr<uint64_t>(const std::string&)>;

// BackupData with the free-space measurement supplied.
Status backupData(PhaseContext& ctx, const DiskSpaceFn& disk_space);

// Success when the image directory's file system holds the group's size plus a quarter, or
// when there is nothing to measure. dirs are relative to /. The image directory itself is left
// out of the measured size, as it is left out of the archives.
Status preCheckDiskSpaceForBackup(PhaseContext& ctx, const std::vector<std::string>& dirs,
                                  const DiskSpaceFn& disk_space);

// Archives each existing directory into out_dir with its checksum side file; returns the last
// directory's failure, or success.
Status archiveMultipleDirs(PhaseContext& ctx, const std::vector<std::string>& dirs,
                           const std::string& out_dir, const std::vector<std::string>& excludes);

// tar of one directory (P absolute, as on the source) into a new 0600 archive.
Status runTar(PhaseContext& ctx, const std::string& dir, const std::string& archive,
              const std::vector<std::string>& excludes);

// "usr/local" -> "usr_local.tar.gz".
std::string dirToTarName(const std::string& relative_dir);

// The operator's chosen directories, relative to / and in their order, that are archived as
// their own group: absolute, not "/", not one of (or inside) the fixed groups' directories, not
// inside the image directory, each once. Every entry passed over is logged.
std::vector<std::string> nonstandardDirs(PhaseContext& ctx);

}  // namespace data
}  // namespace kestran
