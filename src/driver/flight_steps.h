// The driver's pre-flight and post-flight steps: run the checks and report their figures.
#pragma once

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// Runs the pre-flight checks; an error (wrapped for the capture sequence) stops the capture.
Status PreFlightStep(PhaseContext& ctx);
// Runs the post-flight validation; problems are reported as warnings only.
void PostFlightStep(PhaseContext& ctx);

}  // namespace kestran
