/*
 * Builds the driver's fixed tables: the steps around the phase sequences, and the ordered capture
 * and restore phase lists. Each table is a function-local static, built on the first call and
 * returned by reference after that. Each row pairs a phase function with an optional gate read
 * from the Config, optional warning texts for a phase whose failure only warns, and a banner. The
 * gates are plain predicates on Config fields, so whether a phase runs depends on configuration
 * alone. The unpackaged restores have a second row that applies recorded service states once the
 * hand-installed unit files are staged.
 */
#include "driver/phases.h"

#include "domains/accounts/accounts.h"
#include "domains/configs/capture.h"
#include "domains/configs/restore.h"
#include "domains/data/capture.h"
#include "domains/data/restore.h"
#include "domains/network/network.h"
#include "domains/packages/packages.h"
#include "domains/mysql/mysql.h"
#include "domains/postgresql/postgresql.h"
#include "domains/repos/repos.h"
#include "domains/services/services.h"
#include "domains/unpackaged/unpackaged.h"
#include "driver/flight_steps.h"
#include "driver/transfer.h"
#include "report/report.h"

namespace kestran {
namespace {

// Gates take the whole Config so they match the signature of PhaseEntry::enabled. [[maybe_unused]]
// lets a gate stay defined while no table row refers to it.
[[maybe_unused]] bool CopyUsers(const Config& c) { return c.CopyUsersGroups; }
[[maybe_unused]] bool Network(const Config& c) { return c.MigrateNetwork; }
// The unpackaged restores install files no package manager knows about, carried over from the
// source: only when the source ran the same architecture as this executable.
[[maybe_unused]] bool UnpackagedServices(const Config& c) {
  // Both conditions must hold. With SourceArchitecture "arm64" and MigrateUnpackagedServices true,
  // the gate is false and both unpackaged-services restore rows are skipped.
  return c.SourceArchitecture == "amd64" && c.MigrateUnpackagedServices;
}
[[maybe_unused]] bool UnpackagedBinaries(const Config& c) {
  // This one gate serves both the capture row and the restore row for unpackaged binaries, so an
  // architecture mismatch skips them on both sides.
  return c.SourceArchitecture == "amd64" && c.MigrateUnpackagedBinaries;
}

// The general service restore ran before the hand-installed unit files were in place, so their
// recorded states are applied once those files are there.
Status RestoreUnpackagedServiceStates(PhaseContext& ctx) {
  // Applies recorded states only to the units staged by the hand-installed services restore. It
  // follows that row in the table and shares its gate. Its warning texts mean a failure here is
  // reported as a warning.
  return RestoreRecordedStatesOf(ctx, StagedServiceUnits(ctx));
}

}  // namespace

const DriverSteps& Steps() {
  // An immediately invoked lambda fills the struct once. Initialization of a function-local static
  // runs once even with concurrent callers, and every call returns the same object.
  static const DriverSteps steps = [] {
    DriverSteps s;
    s.pre_flight = PreFlightStep;
    s.post_flight = PostFlightStep;
    // All three steps are set here, so none of them is null in this build.
    s.report = WriteLocalHTMLReport;
    return s;
  }();
  return steps;
}

// Each row: {name used as the error prefix, function, condition, warning lines, banner}.
// The comment lines keep each phase's place until its domain is built into the executable.
const std::vector<PhaseEntry>& CapturePhases() {
  // Order matters. transferData sends the image only after every capture row before it has written
  // into it. finalSyncAfterQuiesce runs last, so the second send picks up changes made while
  // services were still running. The PostgreSQL row carries a warning format and a follow-up line.
  static const std::vector<PhaseEntry> phases = {
      {"backupPackages", BackupPackages, nullptr, nullptr, nullptr, "Capturing the package inventory..."},
      {"backupRepos", BackupRepos, nullptr, nullptr, nullptr, "Capturing repository definitions..."},
      {"backupConfigs", BackupConfigs, nullptr, nullptr, nullptr, "Capturing configuration files..."},
      {"backupData", BackupData, nullptr, nullptr, nullptr, "Archiving data directories..."},
      {"backupServices", BackupServices, nullptr, nullptr, nullptr, "Capturing the service inventory..."},
      {"backupUnpackagedServices", BackupUnpackagedServices, nullptr, nullptr, nullptr, "Capturing hand-installed services..."},
      {"backupUnpackagedBinaries", BackupUnpackagedBinaries, UnpackagedBinaries, nullptr, nullptr, "Capturing binaries no package owns..."},
      {"backupUsersGroups", BackupUsersGroups, CopyUsers, nullptr, nullptr, "Capturing users and groups..."},
      {"backupMySQL", BackupMySQL, nullptr, nullptr, nullptr, "Dumping MySQL/MariaDB databases..."},
      {"backupPostgreSQL", BackupPostgreSQL, nullptr, "PostgreSQL backup warning: {}",
       "PostgreSQL may not be installed - continuing with migration", "Dumping PostgreSQL databases..."},
      {"backupNetwork", BackupNetwork, Network, nullptr, nullptr, "Capturing network configuration..."},
      {"transferData", transferData, nullptr, nullptr, nullptr, "Sending the image to the destination..."},
      {"finalSyncAfterQuiesce", finalSyncAfterQuiesce, nullptr, nullptr, nullptr, "Stopping critical services and sending the image once more..."},
  };
  return phases;
}

const std::vector<PhaseEntry>& RestorePhases() {
  // Repositories come before packages. Configs, data and services follow the package install. The
  // three unpackaged rows come last, after the general service restore; see
  // RestoreUnpackagedServiceStates for why states are applied again. The PostgreSQL row and the
  // service-states row carry warning texts.
  static const std::vector<PhaseEntry> phases = {
      {"restoreRepos", RestoreRepos, nullptr, nullptr, nullptr, "Restoring repository definitions..."},
      {"restorePackages", RestorePackages, nullptr, nullptr, nullptr, "Installing packages..."},
      {"restoreConfigs", RestoreConfigs, nullptr, nullptr, nullptr, "Restoring configuration files..."},
      {"restoreData", RestoreData, nullptr, nullptr, nullptr, "Restoring data directories..."},
      {"restoreServices", RestoreServices, nullptr, nullptr, nullptr, "Restoring service states..."},
      {"restoreUsersGroups", RestoreUsersGroups, CopyUsers, nullptr, nullptr, "Merging users and groups..."},
      {"restoreMySQL", RestoreMySQL, nullptr, nullptr, nullptr, "Restoring MySQL/MariaDB databases..."},
      {"restorePostgreSQL", RestorePostgreSQL, nullptr, "PostgreSQL restore warning: {}",
       "PostgreSQL may not be installed on destination - continuing with migration",
       "Restoring PostgreSQL databases..."},
      {"restoreNetwork", RestoreNetwork, Network, nullptr, nullptr, "Restoring network configuration..."},
      {"RestoreUnpackagedServices", RestoreUnpackagedServices, UnpackagedServices, nullptr, nullptr, "Restoring hand-installed services..."},
      {"restoreUnpackagedServiceStates", RestoreUnpackagedServiceStates, UnpackagedServices,
       "Hand-installed service states warning: {}", "Hand-installed services keep the state they have on this host",
       "Starting hand-installed services as they ran on the source..."},
      {"RestoreUnpackagedBinaries", RestoreUnpackagedBinaries, UnpackagedBinaries, nullptr, nullptr, "Installing binaries no package owns..."},
  };
  return phases;
}

}  // namespace kestran
