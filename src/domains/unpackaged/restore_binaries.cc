/*
 * Restores the unpackaged-binaries archive from the image directory into /usr/local/bin on the
 * root. It checks for the archive, then empties and recreates a scratch directory beside it and
 * unpacks there through ExtractTarGz with logging hooks. It then walks the scratch tree and copies
 * each regular file, flattened to its base name, into /usr/local/bin unless something already
 * exists at that name. Collisions are collected, reported in two events and a summary line, and
 * the scratch directory is removed. In dry run nothing is removed, unpacked or copied, but the
 * walk still runs over whatever scratch already holds and logs what it would restore.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/archive.h"
#include "common/files.h"
#include "common/log.h"
#include "config/config.h"
#include "domains/unpackaged/unpackaged.h"

namespace kestran {
namespace {

namespace fs = std::filesystem;

// Every message from this phase carries the "[Restore Unpackaged] " prefix, which the tests match
// exactly.
void logU(PhaseContext& ctx, const std::string& msg) { LogText2(ctx.logs, "[Restore Unpackaged] " + msg); }

// Unpacked in process rather than by tar: members with absolute names or ".." and members that
// would be written through a link unpacked earlier are refused, so nothing lands outside dir.
Status extractTarGzSafe(PhaseContext& ctx, const std::string& archive, const std::string& dir) {
  // The hooks only log. Refused members, failed links and unsupported entry types never fail the
  // extraction; only an error returned by ExtractTarGz does.
  ExtractHooks hooks;
  hooks.refused = [&](const std::string& m) { logU(ctx, "Warning: refusing " + m); };
  hooks.symlink_failed = [&](const std::string& link, const std::string& target, const std::string& err) {
    logU(ctx, fmt::format("Warning: could not create symlink {} -> {}: {}", link, target, err));
  };
  hooks.skipped = [&](const std::string& name, int type) {
    logU(ctx, fmt::format("Skipping tar entry {} of type {}", name, type));
  };
  return ExtractTarGz(archive, dir, hooks);
}

// Walks dir in name order without following links; unreadable entries are logged and skipped.
void walk(PhaseContext& ctx, const std::string& dir,
          const std::function<void(const std::string&)>& regular_file) {
  std::error_code ec;
  std::vector<std::string> names;
  // If dir cannot be opened (as in dry run when scratch is absent), the error is logged and the
  // callback is never called.
  fs::directory_iterator it(dir, ec);
  if (ec) {
    logU(ctx, fmt::format("Walk error: open {}: {}", dir, ec.message()));
    return;
  }
  // Names are gathered first and sorted afterwards, so visits follow byte order of names whatever
  // order the directory returns. After a read error, the names already gathered are still visited.
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) logU(ctx, fmt::format("Walk error: readdirent {}: {}", dir, ec.message()));
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string p = dir + "/" + n;
    struct stat st;
    // lstat keeps links unfollowed. Only directories are descended and only regular files reach
    // the callback; links, devices and FIFOs are dropped silently.
    if (lstat(p.c_str(), &st) != 0) {
      logU(ctx, fmt::format("Walk error: lstat {}: {}", p, std::strerror(errno)));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      walk(ctx, p, regular_file);
    } else if (S_ISREG(st.st_mode)) {
      regular_file(p);
    }
  }
}

// Returns the logical target paths that already existed, in walk order. Nothing at those paths is
// overwritten.
std::vector<std::string> copyUnmanagedBinaries(PhaseContext& ctx, const std::string& scratch,
                                               const std::string& target_dir) {
  const bool dry = ctx.config.DryRun;
  if (dry) logU(ctx, "DRY RUN: skipping actual copy of binaries.");
  std::vector<std::string> collisions;
  walk(ctx, scratch, [&](const std::string& src) {
    // Flattening maps usr/bin/tool and usr/local/bin/tool to the same /usr/local/bin/tool. The
    // first in walk order ("bin" sorts before "local") is copied and the second becomes a
    // collision.
    const std::string target = target_dir + "/" + BaseName(src);
    const std::string real = ctx.root.Resolve(target);
    struct stat st;
    // The collision check runs before the dry-run check, so dry run reports collisions too. A file
    // copied earlier in the same walk counts as existing.
    if (stat(real.c_str(), &st) == 0) {
      collisions.push_back(target);
      logU(ctx, fmt::format("Collision: {} already exists. Skipping overwrite.", target));
      return;
    }
    if (dry) {
      logU(ctx, "DRY RUN: would restore " + target);
      return;
    }
    // Missing parent directories under the root are created with mode 0755; a failure skips only
    // this file.
    if (Status s = MkdirAll(DirName(real), 0755); !s.ok()) {
      logU(ctx, fmt::format("Failed to create dir for {}: {}", target, s.message()));
      return;
    }
    if (Status s = CopyFile(src, real); !s.ok()) {
      logU(ctx, fmt::format("Failed to restore {} => {}: {}", src, target, s.message()));
      return;
    }
    (void)chmod(real.c_str(), 0755);
    logU(ctx, "Restored " + target);
  });
  return collisions;
}

}  // namespace

Status RestoreUnpackagedBinaries(PhaseContext& ctx) {
  const std::string archive = ctx.config.ImageDir + "/unpackaged_binaries.tar.gz";
  const std::string scratch = ctx.config.ImageDir + "/unpackaged_binaries_extract";
  const bool dry = ctx.config.DryRun;
  struct stat st;
  // Only ENOENT means "nothing to restore": one log line, no events, success. Any other stat
  // failure aborts the phase.
  if (stat(archive.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      logU(ctx, "No 'unpackaged_binaries.tar.gz' found. Skipping restore.");
      return Status::Ok();
    }
    return Status::Errorf("failed to stat unpackaged_binaries.tar.gz: stat {}: {}", archive, std::strerror(errno));
  }
  logU(ctx, "Found unpackaged_binaries.tar.gz. Preparing to restore...");
  // Clears leftovers from an earlier run before extracting, so stale files are not installed.
  // remove_all on an absent path is not an error.
  if (!dry) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
    if (ec) return Status::Errorf("failed to remove old extractDir '{}': {}", scratch, ec.message());
    if (Status s = MkdirAll(scratch, 0755); !s.ok())
      return Status::Errorf("failed to create extractDir '{}': {}", scratch, s.message());
  }
  if (dry) {
    logU(ctx, "DRY RUN: Skipping extraction of " + archive);
  } else {
    // On extraction failure the same text is logged and wrapped in the returned error, and the
    // scratch directory is left in place.
    if (Status s = extractTarGzSafe(ctx, archive, scratch); !s.ok()) {
      std::string msg = fmt::format("Failed to extract tar.gz: {}", s.message());
      logU(ctx, msg);
      return Status::Errorf("failed to extract unpackaged_binaries.tar.gz: {}", msg);
    }
    logU(ctx, "Extracted unpackaged_binaries.tar.gz to " + scratch);
  }
  std::vector<std::string> collisions = copyUnmanagedBinaries(ctx, scratch, "/usr/local/bin");
  // Both events are emitted even when the list is empty, giving "[]" and a count of 0.
  LogEvent(ctx.logs, "unpackaged_binaries_collisions", {{"collisions", collisions}});
  LogEvent(ctx.logs, "unpackaged_binaries_collisions_count", {{"count", collisions.size()}});
  if (!collisions.empty())
    logU(ctx, fmt::format("{} collisions encountered (did not overwrite).", collisions.size()));
  else
    logU(ctx, "No collisions encountered.");
  // Removing scratch is best effort: a failure is only a warning, and the phase still succeeds.
  if (!dry) {
    std::error_code ec;
    fs::remove_all(scratch, ec);
    if (ec)
      logU(ctx, "WARNING: Failed to remove extractDir: " + scratch + " => " + ec.message());
    else
      logU(ctx, "Removed the temp extract folder: " + scratch);
  }
  logU(ctx, "Completed restoring unmanaged binaries safely.");
  return Status::Ok();
}

}  // namespace kestran
