// Account migration: the account files captured on the source and merged, append-only, into the
// destination's account files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// Copies /etc/passwd, /etc/group, /etc/shadow and /etc/gshadow into <ImageDir>/usersGroupsBackup
// (each keeping its source's mode) and packs the copies into <ImageDir>/userGroupFiles.tar.gz
// (mode 0600). Fails only when the backup directory cannot be created.
Status BackupUsersGroups(PhaseContext& ctx);

// Unpacks the account archive into <ImageDir>/usersGroupsStaging and appends every source entry
// whose name (and, for passwd and group, id text) is new on this host. Always succeeds.
Status RestoreUsersGroups(PhaseContext& ctx);

// Non-blank lines of /etc/passwd and /etc/group (users first); 0 for a file that cannot be read.
std::pair<int, int> countUsersAndGroups(const SysRoot& root);
// Lines that are not empty after trimming; reading stops at a line longer than 64 KiB.
int lineCount(const std::string& path);

// What one restore merge left out: the collision count and the collided names in source order.
struct CollisionResult {
  int count = 0;
  std::vector<std::string> names;
};

// The source path is used as given; destination is an absolute system path resolved through
// ctx.root (it is named that way in messages).
CollisionResult mergePasswd(PhaseContext& ctx, const std::string& source,
                            const std::string& destination);
CollisionResult mergeGroup(PhaseContext& ctx, const std::string& source,
                           const std::string& destination);
CollisionResult mergeShadow(PhaseContext& ctx, const std::string& source,
                            const std::string& destination);

}  // namespace kestran
