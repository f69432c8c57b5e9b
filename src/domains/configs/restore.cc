/*
 * Restores captured configuration files on the destination. The archive is first extracted into
 * the image's staging directory. Each entry of ConfigFilesNames.txt is then skipped if it is a
 * repository or host identity file, copied if it has no live counterpart, or diffed and replaced
 * (keeping a .bak backup) when it differs. User and group files are merged separately when
 * CopyUsersGroups is set. Every step only logs its errors, and RestoreConfigs always returns Ok.
 */
#include "domains/configs/restore.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include "common/account_merge.h"
#include "common/files.h"
#include "common/log.h"
#include "config/config.h"

namespace kestran {
namespace configs {

// Matches exact relative paths without a leading slash; "etc/passwd-" or "etc/hostname.d/x" do not
// match.
bool isHostIdentityFile(std::string_view relative) {
  static constexpr std::string_view kFiles[] = {
      "etc/fstab",  "etc/crypttab", "etc/passwd",   "etc/group",
      "etc/shadow", "etc/gshadow",  "etc/hostname", "etc/machine-id",
  };
  for (std::string_view f : kFiles) {
    if (relative == f) return true;
  }
  return false;
}

}  // namespace configs

namespace {

void extractArchive(PhaseContext& ctx) {
  const std::string image = ctx.config.ImageDir;
  const std::string archive = image + "/configfiles.tar.gz";
  struct stat st;
  // A missing archive only skips extraction; comparison still runs below but finds nothing staged.
  if (stat(archive.c_str(), &st) != 0) {
    const std::string m = "No configfiles.tar.gz found. Skipping config file restore.";
    LogText(ctx.logs, m);
    LogEvent(ctx.logs, "restoreConfigs_skip", {{"message", m}});
    return;
  }
  LogText(ctx.logs, "Extracting configfiles.tar.gz to staging dir...");
  LogEvent(ctx.logs, "restoreConfigs_extract", {{"message", "Extracting configfiles.tar.gz to staging..."}});
  if (ctx.config.DryRun) {
    LogText(ctx.logs, "[DRY RUN] Skipped extracting configfiles.tar.gz");
    LogEvent(ctx.logs, "restoreConfigs_dryrun", {{"message", "Skipped extracting configfiles.tar.gz"}});
    return;
  }
  Status s = MkdirAll(image + "/staging", 0755);
  if (s.ok()) {
    // Members are stored without leading slashes, so they land under staging with their relative
    // paths.
    s = ctx.runner.Run(MakeCommand({"tar", "-xzf", archive, "-C", image + "/staging"}, Stream::kDiscard)).status;
  }
  if (!s.ok()) {
    const std::string m = "ERROR extracting configfiles.tar.gz: " + s.message();
    LogText(ctx.logs, m);
    LogEvent(ctx.logs, "restoreConfigs_error", {{"error", m}});
  }
}

std::string diffName(const std::string& relative) {
  std::string name = relative;
  for (char& c : name) {
    // For example, "etc/ssh/sshd_config" becomes "etc_ssh_sshd_config.diff".
    if (c == '/') c = '_';
  }
  return name + ".diff";
}

// Walks the captured list; returns the restored-file list.
std::vector<std::string> compareAndCopy(PhaseContext& ctx, const std::string& list_path) {
  const std::string image = ctx.config.ImageDir;
  const std::string diffs = image + "/diffs";
  (void)MkdirAll(diffs, 0755);
  std::vector<std::string> restored;
  std::ifstream in(list_path);
  std::string line;
  while (std::getline(in, line)) {
    std::string entry = TrimSpace(line);
    if (entry.empty()) continue;
    // Entries are usually absolute, and the leading slash is removed here to build both the
    // staging path and the live path.
    std::string rel = StartsWith(entry, "/") ? entry.substr(1) : entry;
    // The sources.list prefix also matches "etc/apt/sources.list.d/" entries.
    if (StartsWith(rel, "etc/yum.repos.d/") || StartsWith(rel, "etc/apt/sources.list")) {
      LogText(ctx.logs, "Skipping repo overwrite: " + rel);
      LogEvent(ctx.logs, "restoreConfigs_skipRepo", {{"file", rel}});
      continue;
    }
    if (configs::isHostIdentityFile(rel)) {
      LogText(ctx.logs, "Skipping host identity file: " + rel);
      LogEvent(ctx.logs, "restoreConfigs_skipHostIdentity", {{"file", rel}});
      continue;
    }
    const std::string staged = image + "/staging/" + rel;
    // Entries missing from staging are neither restored nor reported.
    if (!PathExists(staged)) continue;
    // An entry counts as restored once it is staged, whether it is then copied, found identical or
    // replaced.
    restored.push_back(entry);
    const std::string live = ctx.root.Resolve("/" + rel);
    if (!PathExists(live)) {
      LogText(ctx.logs, "No existing file for " + rel + ", copying from staging...");
      LogEvent(ctx.logs, "restoreConfigs_fileNew", {{"file", rel}, {"action", "copy_from_staging"}});
      (void)ctx.runner.Run(MakeCommand({"cp", "-f", staged, live}, Stream::kDiscard));
      continue;
    }
    CommandResult diff = ctx.runner.Run(MakeCommand({"diff", "-u", live, staged}));
    // An empty diff output is taken to mean the files are identical, and the live file is left
    // alone.
    if (diff.out.empty()) continue;
    const std::string diff_path = diffs + "/" + diffName(rel);
    (void)WriteStringToFile(diff_path, diff.out, 0644);
    LogText(ctx.logs, "WARNING: " + rel + " differs. See diff: " + diff_path);
    LogEvent(ctx.logs, "restoreConfigs_diff", {{"file", rel}, {"diff", diff_path}});
    (void)std::rename(live.c_str(), (live + ".bak").c_str());
    (void)ctx.runner.Run(MakeCommand({"cp", "-f", staged, live}, Stream::kDiscard));
  }
  return restored;
}

}  // namespace

Status RestoreConfigs(PhaseContext& ctx) {
  const Config& config = ctx.config;
  LogText(ctx.logs, "[Destination] Restoring configuration files...");
  LogEvent(ctx.logs, "restoreConfigs_start", {{"message", "Restoring configuration files..."}, {"role", "destination"}});

  extractArchive(ctx);

  std::vector<std::string> restored;
  const std::string list_path = config.ImageDir + "/ConfigFilesNames.txt";
  if (!PathExists(list_path)) {
    const std::string m = "No ConfigFilesNames.txt found. Skipping config comparison.";
    LogText(ctx.logs, m);
    LogEvent(ctx.logs, "restoreConfigs_noConfigList", {{"message", m}});
  } else if (config.DryRun) {
    LogText(ctx.logs, "[DRY RUN] Would compare & merge config files.");
    LogEvent(ctx.logs, "restoreConfigs_dryrun",
             {{"message", "Skipping compare & merge of config files (DRY RUN)."}, {"phase", "compare_merge"}});
  } else {
    restored = compareAndCopy(ctx, list_path);
  }

  // This merge depends only on CopyUsersGroups, not on whether the list or the archive exists.
  if (config.CopyUsersGroups) {
    if (config.DryRun) {
      LogText(ctx.logs, "[DRY RUN] Would merge /etc/passwd, /etc/group, /etc/shadow, /etc/gshadow.");
      LogEvent(ctx.logs, "restoreConfigs_dryrun",
               {{"message", "Skipping merge of user/group files (DRY RUN)."}, {"phase", "user_group_merge"}});
    } else {
      safeMergePasswdGroupFiles(ctx);
      safeMergeShadowFiles(ctx);
    }
  }

  LogText(ctx.logs, "[Destination] Configuration restore completed.");
  LogEvent(ctx.logs, "restoreConfigs_complete", {{"message", "Configuration restore completed."}, {"role", "destination"}});
  // The event lists the staged entries in list order, with their leading slashes.
  LogEvent(ctx.logs, "destination_config_files_collected", {{"config_files", restored}});
  return Status::Ok();
}

}  // namespace kestran
