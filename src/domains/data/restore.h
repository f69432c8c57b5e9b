// Data restore: user data copied over the destination's files (differing ones saved first), and
// system configuration trees merged without replacing any destination file.
#pragma once

#include <string>

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// Restores <ImageDir>/data and, when present, <ImageDir>/nonstandard with the user-data policy,
// then merges <ImageDir>/system_configs. Always succeeds; failures are logged.
Status RestoreData(PhaseContext& ctx);

namespace data {

// Verifies, stages (<ImageDir>/staging/user_data) and copies each archive of dir; returns the
// last archive's failure, or success.
Status restoreUserDataArchives(PhaseContext& ctx, const std::string& dir);
// Unpacks every archive of dir into a private scratch directory and adds the files the
// destination lacks; returns the last failure, or success.
Status restoreSystemConfigs(PhaseContext& ctx, const std::string& dir);
// Copies the staged tree onto the root: identical files are skipped, differing ones are saved as
// "<file>.backup.<pid>" and overwritten in place (owner and mode kept). Fails only when the
// walk itself fails.
Status copyFromStagingToRoot(PhaseContext& ctx, const std::string& staging);
// Adds the scratch tree's files that are missing under the root; differing files are kept and
// their diff logged.
void mergeExtractedSystemConfigs(PhaseContext& ctx, const std::string& scratch);
// Equal content, compared block by block; false when either cannot be opened.
bool filesAreIdentical(const std::string& a, const std::string& b);

}  // namespace data
}  // namespace kestran
