// The entry point's logic: run modes and the fixed capture and restore sequences.
#pragma once

#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/phase.h"
#include "common/status.h"
#include "config/config.h"

namespace kestran {

// What the driver asks of the machine; tests replace the pieces.
struct DriverEnv {
  CommandRunner& runner;
  const SysRoot& root;
  std::istream& in;
  std::ostream& out;
  std::function<uid_t()> euid;
  ConfigEnv config_env;
  // Full-mode steps that reach the destination; tests may replace them.
  PhaseFn ensure_remote_is_root = nullptr;
  PhaseFn copy_self_to_remote = nullptr;
  PhaseFn run_remote_restore = nullptr;
  std::function<StatusOr<std::string>()> executable_path;
  // The sequences and driver steps to run; null: the ones built into this executable.
  const std::vector<struct PhaseEntry>* capture_phases = nullptr;
  const std::vector<struct PhaseEntry>* restore_phases = nullptr;
  const struct DriverSteps* steps = nullptr;
};

// Runs the mode the first argument selects; returns the process exit status.
int RunMain(const std::vector<std::string>& args, DriverEnv& env);

Status runBackup(PhaseContext& ctx, const std::vector<struct PhaseEntry>& phases,
                 const struct DriverSteps& steps);
Status runRestore(PhaseContext& ctx, const std::vector<struct PhaseEntry>& phases,
                  const struct DriverSteps& steps);

// Runs one sequence of phases in order; the first fatal error ends it, wrapped with the phase name.
Status RunPhases(PhaseContext& ctx, const std::vector<struct PhaseEntry>& phases);

std::string UsageText();

}  // namespace kestran
