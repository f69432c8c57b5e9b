// The capture and restore sequences: one table row per phase, in running order.
#pragma once

#include <vector>

#include "common/phase.h"
#include "config/config.h"

namespace kestran {

struct PhaseEntry {
  const char* name;               // error prefix: "backupPackages"
  PhaseFn run;
  bool (*enabled)(const Config&) = nullptr;  // null: always runs
  // For phases whose failure only warns: the warning line ("... warning: {}") and the line after.
  const char* warning_format = nullptr;
  const char* warning_followup = nullptr;
  const char* banner = nullptr;   // what the operator sees while it runs
};

// Driver steps around the phase sequences. A step that is not built into this executable is
// null and the sequence does not list it.
struct DriverSteps {
  // Runs the pre-flight checks and reports their figures; an error stops the capture.
  Status (*pre_flight)(PhaseContext&) = nullptr;
  // Runs the post-flight validation and reports it; never fatal.
  void (*post_flight)(PhaseContext&) = nullptr;
  // Writes the HTML report into the working directory.
  void (*report)(PhaseContext&) = nullptr;
};

const DriverSteps& Steps();
const std::vector<PhaseEntry>& CapturePhases();
const std::vector<PhaseEntry>& RestorePhases();

}  // namespace kestran
