#include "driver/phases.h"

#include "domains/accounts/accounts.h"

namespace kestran {
namespace {

[[maybe_unused]] bool CopyUsers(const Config& c) { return c.CopyUsersGroups; }
[[maybe_unused]] bool Network(const Config& c) { return c.MigrateNetwork; }
// The unpackaged restores install files no package manager knows about, carried over from the
// source: only when the source ran the same architecture as this executable.
[[maybe_unused]] bool UnpackagedServices(const Config& c) {
  return c.SourceArchitecture == "amd64" && c.MigrateUnpackagedServices;
}
[[maybe_unused]] bool UnpackagedBinaries(const Config& c) {
  return c.SourceArchitecture == "amd64" && c.MigrateUnpackagedBinaries;
}

}  // namespace

const DriverSteps& Steps() {
  static const DriverSteps steps{};
  return steps;
}

// Each row: {name used as the error prefix, function, condition, warning lines, banner}.
// The comment lines keep each phase's place until its domain is built into the executable.
const std::vector<PhaseEntry>& CapturePhases() {
  static const std::vector<PhaseEntry> phases = {
      // BackupPackages
      // BackupRepos
      // BackupConfigs
      // BackupData
      // BackupServices
      // BackupUnpackagedServices
      {"backupUsersGroups", BackupUsersGroups, CopyUsers, nullptr, nullptr, "Capturing users and groups..."},
      // BackupMySQL
      // BackupPostgreSQL (warning only)
      // BackupNetwork (Network)
      // transferData
      // finalSyncAfterQuiesce
  };
  return phases;
}

const std::vector<PhaseEntry>& RestorePhases() {
  static const std::vector<PhaseEntry> phases = {
      // RestoreRepos
      // RestorePackages
      // RestoreConfigs
      // RestoreData
      // RestoreServices
      {"restoreUsersGroups", RestoreUsersGroups, CopyUsers, nullptr, nullptr, "Merging users and groups..."},
      // RestoreMySQL
      // RestorePostgreSQL (warning only)
      // RestoreNetwork (Network)
      // RestoreUnpackagedServices (UnpackagedServices)
      // RestoreUnpackagedBinaries (UnpackagedBinaries)
  };
  return phases;
}

}  // namespace kestran
