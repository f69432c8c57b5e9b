/*
 * Restores repository definitions on the destination host. RestoreRepos unpacks repos.tar.gz into
 * the staging directory, reads the source release from staging and the destination's release from
 * its root, and picks a migration strategy. Cross-distribution pairs are skipped with success, and
 * unsupported pairs return an error. On a same-family host, RewriteStaged rewrites each staged
 * file in place with the matching rewriter and the destination's major version or codename, and
 * Install then copies it into place. Per-file problems are logged as warnings and never stop the
 * phase.
 */
#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>

#include "common/distro.h"
#include "common/files.h"
#include "common/log.h"
#include "common/source_release.h"
#include "config/config.h"
#include "domains/repos/repos.h"

namespace kestran {
namespace {

using TextRewriter = std::string (*)(const std::string&, const std::string&,
                                     std::vector<std::string>*);

// Rewrites a staged file in place. Problems are logged; the file is then installed in whatever
// state it is.
void RewriteStaged(Logs& logs, const std::string& path, const std::string& release,
                   TextRewriter rewrite, const char* done_format) {
  auto text = ReadFileToString(path);
  if (!text.ok()) {
    LogText(logs, fmt::format("Could not read {} for rewriting: {}", path, text.status().message()));
    return;
  }
  std::vector<std::string> warnings;
  // The rewriter fills warnings, such as the one for an unknown destination release, and each is
  // logged with the file path.
  std::string out = rewrite(*text, release, &warnings);
  for (const std::string& w : warnings) LogText(logs, fmt::format("WARNING: {}: {}", path, w));
  // The staged copy is overwritten with mode 0644; Install then copies it from staging.
  if (Status st = WriteStringToFile(path, out, 0644); !st.ok()) {
    LogText(logs, fmt::format("Could not rewrite {}: {}", path, st.message()));
    return;
  }
  // done_format takes the path and the release as its two arguments. fmt::runtime is needed
  // because the format arrives as a runtime pointer, not a compile-time constant.
  LogText(logs, fmt::format(fmt::runtime(done_format), path, release));
}

// system_path is resolved under the host root for the copy but logged unresolved. A failed copy is
// only a warning.
void Install(PhaseContext& ctx, const std::string& staged, const std::string& system_path) {
  if (Status st = CopyFile(staged, ctx.root.Resolve(system_path)); !st.ok()) {
    LogText(ctx.logs, fmt::format("WARNING: could not restore {}: {}", staged, st.message()));
    return;
  }
  LogText(ctx.logs, fmt::format("Restored {} -> {}", staged, system_path));
}

}  // namespace

Status RestoreRepos(PhaseContext& ctx) {
  Logs& logs = ctx.logs;
  const std::string& image_dir = ctx.config.ImageDir;
  const bool dry = ctx.config.DryRun;
  LogText(logs, "[Destination] Restoring repository definitions (adapting OS version).");
  LogEvent(logs, "restoreRepos_start", {{"message", "Restoring repos (adapting OS version)..."}});

  std::string archive = image_dir + "/repos.tar.gz";
  std::string staging = ReposStagingDir(image_dir);
  // A missing archive or a dry run does not stop the phase. The release is still read from
  // whatever staging already holds, so leftovers from an earlier run decide the strategy, as the
  // dry-run test shows.
  if (!PathExists(archive)) {
    LogText(logs, "No repos.tar.gz found. Skipping repo restore.");
  } else if (dry) {
    LogText(logs, "[DRY RUN] Would extract repos.tar.gz to staging.");
  } else {
    (void)MkdirAll(staging, 0755);
    CommandResult r =
        ctx.runner.Run(MakeCommand({"tar", "-xzf", archive, "-C", staging}, Stream::kDiscard));
    // Extraction failures are logged, and the phase continues with whatever staging holds.
    if (!r.status.ok()) {
      std::string msg = "ERROR extracting repos.tar.gz: " + r.status.message();
      LogText(logs, msg);
      LogJSON2(logs, "restoreRepos_error", {{"error", msg}}, ValueKind::kStringMap);
    }
  }

  // With no release file in staging the source ID is empty, which makes a Debian destination an
  // unsupported pair.
  OsReleaseInfo src = FindSourceOSInfo(staging, &logs, parseOsReleaseFile);
  OsReleaseInfo dst = ParseDestinationOSInfo(ctx.root, &logs, parseOsReleaseFile);
  MigrationStrategy strategy = DetermineMigrationStrategy(src, dst);
  LogText(logs, fmt::format("Source OS: {} (Version: {}), Destination OS: {} (Version: {})", src.ID,
                            src.VersionID, dst.ID, dst.VersionID));
  LogText(logs, "Migration Strategy: " + strategy);
  LogJSON2(logs, "restore_repos_strategy", StrategyReport(strategy, src, dst), ValueKind::kStringMap);

  // Both cross-family strategies return success without touching any repository file.
  if (strategy == kDebianToRhel || strategy == kRhelToDebian) {
    std::string msg = fmt::format(
        "Cross-distribution migration detected ({}). Skipping repository restoration. Repositories "
        "are distro-specific and cannot be directly migrated. Please configure appropriate "
        "repositories for {} manually.",
        strategy, dst.ID);
    LogText(logs, msg);
    LogEvent(logs, "restoreRepos_crossDistroSkip", {{"message", msg}, {"strategy", strategy}});
    LogText(logs, "Repository restore skipped for cross-distro migration.");
    LogEvent(logs, "restoreRepos_complete", {{"message", "Repository restore skipped (cross-distro)."}});
    return Status::Ok();
  }
  if (strategy == kUnsupported) {
    std::string msg = fmt::format("Unsupported migration path: {} -> {}", src.ID, dst.ID);
    LogText(logs, "ERROR: " + msg);
    LogJSON2(logs, "restoreRepos_error", {{"error", msg}}, ValueKind::kStringMap);
    // This is the only error RestoreRepos returns, and it is returned in dry run too.
    return Status::Error(msg);
  }

  // The family is chosen from the destination root, not from the strategy.
  if (IsRHELbased(ctx.root)) {
    // For a 9.3 destination this is the "9" that the tests see in every rewritten segment and
    // $releasever. An empty or non-numeric value makes RewriteRHELRepoText leave the URLs
    // unchanged.
    std::string major = GetOSMajorVersion(ctx.root);
    if (dry) {
      LogText(logs, "[DRY RUN] Would rewrite & restore .repo files for RHEL-based system.");
    } else {
      for (const std::string& n : MatchingNames(staging, "*.repo")) {
        std::string staged = staging + "/" + n;
        RewriteStaged(logs, staged, major, RewriteRHELRepoText,
                      "Rewrote {} using multi-step RHEL logic (default major '{}').");
        Install(ctx, staged, "/etc/yum.repos.d/" + n);
      }
    }
  } else if (IsDebianBased(ctx.root)) {
    std::string codename = GetDebianCodename(ctx.root);
    const char* done = "Rewrote {} using multi-step upgrade logic (default codename '{}').";
    if (dry) {
      LogText(logs, "[DRY RUN] Would rewrite & restore .list files for Debian-based system.");
    } else {
      // sources.list is handled first and on its own because it is installed as
      // /etc/apt/sources.list, while every other .list file goes to sources.list.d/. The loop
      // below skips it by name.
      std::string main_list = staging + "/sources.list";
      if (PathExists(main_list)) {
        RewriteStaged(logs, main_list, codename, RewriteDebianSourcesText, done);
        Install(ctx, main_list, "/etc/apt/sources.list");
      }
      for (const std::string& n : MatchingNames(staging, "*.list")) {
        if (n == "sources.list") continue;
        std::string staged = staging + "/" + n;
        RewriteStaged(logs, staged, codename, RewriteDebianSourcesText, done);
        Install(ctx, staged, "/etc/apt/sources.list.d/" + n);
      }
      // deb822 files use their own rewriter, which touches only Suites fields.
      for (const std::string& n : MatchingNames(staging, "*.sources")) {
        std::string staged = staging + "/" + n;
        RewriteStaged(logs, staged, codename, RewriteDeb822SourcesText, done);
        Install(ctx, staged, "/etc/apt/sources.list.d/" + n);
      }
    }
  } else {
    LogText(logs, "Unknown distro. Skipping repo restore.");
  }

  LogText(logs, "Repository restore complete.");
  LogEvent(logs, "restoreRepos_complete", {{"message", "Repository restore complete."}});
  return Status::Ok();
}

}  // namespace kestran
