// Sending the image directory to the same path on the destination, and the final copy after the
// critical services have been stopped.
#pragma once

#include <string>
#include <vector>

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// Space check, remote mkdir -p, then one scp copy or RsyncPasses rsync passes on the terminal.
Status transferData(PhaseContext& ctx);
// Stops the active critical services on this host, then copies the image directory once more.
Status finalSyncAfterQuiesce(PhaseContext& ctx);

// The rsync argument list shared by the transfer passes (with_progress) and the final sync.
std::vector<std::string> RsyncArgs(const Config& config, bool with_progress);
// scp arguments that merge ImageDir into the directory of the same name on the destination.
std::vector<std::string> ScpArgs(const Config& config);

}  // namespace kestran
