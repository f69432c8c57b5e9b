// Configuration restore: the captured configuration files compared with the destination's and
// brought into place, followed by the account merges.
#pragma once

#include <string_view>

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// Unpacks configfiles.tar.gz into <ImageDir>/staging and walks ConfigFilesNames.txt: a missing
// file is copied in, a differing one is diffed into <ImageDir>/diffs, kept as "<file>.bak" and
// replaced. Repository definitions and host identity files are never touched. Always succeeds;
// failures are logged.
Status RestoreConfigs(PhaseContext& ctx);

namespace configs {

// The destination's own files that a source copy must never replace (relative path, no leading
// slash): the mount tables name the destination's disks, the account files hold its own accounts
// (those arrive through the account merges), hostname and machine-id name the machine.
bool isHostIdentityFile(std::string_view relative);

}  // namespace configs
}  // namespace kestran
