// Hand-installed services and stand-alone binaries that no package owns: captured into archives
// in the image directory and put back on the destination.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// One candidate unit file or init script.
struct ServiceFile {
  std::string Path;  // absolute, as found in the scanned directory (links not resolved)
  std::string ServiceName;
  bool IsSystemd = false;
  bool PackageOwned = false;
  std::vector<std::string> ReferencedLibs;  // existing paths the file names
};

// Archives every unit file and executable init script that no package owns, with the
// executables, PID files and other paths they name, into <image>/custom_services_backup.tar.gz.
// Fails only when the image directory cannot be created; per-file problems are logged. A dry run
// finds and logs everything but writes no archive.
Status BackupUnpackagedServices(PhaseContext& ctx);

// Archives the regular executables in the system's binary directories that no package owns into
// <image>/unpackaged_binaries.tar.gz (entries named by their absolute paths without the leading
// "/"). Ownership comes from the package manager's whole file list, read once. Fails when the
// file list cannot be read or the archive cannot be written. A dry run writes nothing.
Status BackupUnpackagedBinaries(PhaseContext& ctx);

// Unpacks <image>/custom_services_backup.tar.gz into <image>/unpackaged_services_restore and
// copies every regular file to its absolute path, then relabels and reloads systemd. A missing
// archive skips the phase; a dry run changes nothing on the destination.
Status RestoreUnpackagedServices(PhaseContext& ctx);

// The service units that restore put in place (unit files below the staged systemd directories,
// init scripts under their generated unit name), sorted.
std::vector<std::string> StagedServiceUnits(const PhaseContext& ctx);

// Unpacks <image>/unpackaged_binaries.tar.gz into a scratch directory and installs every regular
// file into /usr/local/bin under its base name, never overwriting an existing file (reported as
// a collision). A missing archive skips the phase.
Status RestoreUnpackagedBinaries(PhaseContext& ctx);

// Internals, exposed for tests.
std::vector<ServiceFile> gatherAllServices(PhaseContext& ctx);
StatusOr<std::vector<std::string>> parseServiceFileForRefs(const SysRoot& root,
                                                           const ServiceFile& service);

// The package-owned files directly inside dirs_of_interest, each under its directory's real
// location (so /bin/x and /usr/bin/x are one file on a merged-/usr host), from the package
// manager's whole file list read once: dpkg's .list files and diversions, or one `rpm -qal`.
StatusOr<std::set<std::string>> packageOwnedFiles(PhaseContext& ctx,
                                                  const std::vector<std::string>& dirs_of_interest);

}  // namespace kestran
