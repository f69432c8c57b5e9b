/*
 * Captures the source host's repository definitions for migration. BackupRepos creates
 * reposBackup/ under the image directory and copies one OS release file there. It then copies the
 * .repo files (RHEL family) or the APT list and deb822 files (Debian family) through a shared copy
 * lambda that records each successful copy. The recorded names, plus any os-release* file in the
 * backup, go into a temporary list that tar reads to build repos.tar.gz. MatchingNames supplies
 * every directory listing in sorted order, and dry run logs each intended copy and builds no
 * archive.
 */
#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>

#include "common/distro.h"
#include "common/files.h"
#include "common/log.h"
#include "config/config.h"
#include "domains/repos/repos.h"

namespace kestran {
namespace {

// Tries the candidate release files in order and stops at the first one that exists under the
// root, whether it was copied, only announced in dry run, or failed to copy. So with both
// os-release and redhat-release present, only os-release is copied. Failures are logged, never
// returned.
void copyOSInfoToBackup(PhaseContext& ctx, const std::string& backup_dir) {
  Logs& logs = ctx.logs;
  for (const char* file : {"/etc/os-release", "/etc/redhat-release", "/etc/centos-release",
                           "/etc/lsb-release", "/etc/system-release"}) {
    std::string src = ctx.root.Resolve(file);
    if (!PathExists(src)) continue;
    // The backup keeps only the base name, so /etc/os-release becomes <backup_dir>/os-release, the
    // name BackupRepos later matches with os-release*.
    std::string dst = backup_dir + "/" + BaseName(file);
    if (ctx.config.DryRun) {
      LogText(logs, fmt::format("[DRY RUN] Would copy OS info {} -> {}", file, dst));
      return;
    }
    if (Status st = CopyFile(src, dst); !st.ok()) {
      std::string msg = fmt::format("WARNING: could not copy OS info {}: {}", file, st.message());
      LogText(logs, msg);
      LogJSON2(logs, "copyOSInfoToBackup_error", {{"error", msg}}, ValueKind::kStringMap);
      return;
    }
    LogText(logs, fmt::format("Copied OS info from {} -> {}", file, dst));
    return;
  }
  // Reached only when none of the five files exists under the root.
  LogText(logs, "No recognized OS release file found (e.g. /etc/os-release). Skipping OS info backup.");
}

}  // namespace

Status BackupRepos(PhaseContext& ctx) {
  Logs& logs = ctx.logs;
  const std::string& image_dir = ctx.config.ImageDir;
  const bool dry = ctx.config.DryRun;
  LogText(logs, "[Source] Backing up repository definitions...");
  LogEvent(logs, "backupRepos_start", {{"message", "Backing up repos..."}});

  // reposBackup/ is created even in dry run. Failing here is the one error BackupRepos returns,
  // and it happens before any copy.
  std::string backup_dir = image_dir + "/reposBackup";
  if (Status st = MkdirAll(backup_dir, 0755); !st.ok()) {
    std::string msg = "Could not create repos backup dir: " + st.message();
    LogText(logs, "ERROR: " + msg);
    LogJSON2(logs, "backupRepos_error", {{"error", msg}}, ValueKind::kStringMap);
    return st;
  }
  copyOSInfoToBackup(ctx, backup_dir);

  std::vector<std::string> recorded;  // base names of the copies, in the order they were made
  // Shared by both families: system_path is resolved under the root, and name is the base name in
  // the backup. A name is recorded only after a real, successful copy, so in dry run, or when
  // every copy fails, recorded stays empty and no archive is made. log_failure is false for the
  // APT files, whose copy failures pass silently.
  auto copy = [&](const std::string& system_path, const std::string& name, bool log_failure) {
    std::string dst = backup_dir + "/" + name;
    if (dry) {
      LogText(logs, fmt::format("[DRY RUN] Would copy {} -> {}", system_path, dst));
      return;
    }
    if (Status st = CopyFile(ctx.root.Resolve(system_path), dst); !st.ok()) {
      if (log_failure) LogText(logs, fmt::format("WARNING: could not copy {}: {}", system_path, st.message()));
      return;
    }
    LogText(logs, fmt::format("Copied {} -> {}", system_path, dst));
    recorded.push_back(name);
  };

  if (IsRHELbased(ctx.root)) {
    // Only names ending in .repo are taken, so notes.txt is ignored. An unreadable directory
    // yields no names.
    for (const std::string& n : MatchingNames(ctx.root.Resolve("/etc/yum.repos.d"), "*.repo")) {
      copy("/etc/yum.repos.d/" + n, n, true);
    }
  } else if (IsDebianBased(ctx.root)) {
    if (PathExists(ctx.root.Resolve("/etc/apt/sources.list"))) {
      copy("/etc/apt/sources.list", "sources.list", false);
    }
    // Current releases keep their repositories in deb822 .sources files only, so those travel
    // with the one-line .list files.
    std::string dir = ctx.root.Resolve("/etc/apt/sources.list.d");
    for (const char* pattern : {"*.list", "*.sources"}) {
      for (const std::string& n : MatchingNames(dir, pattern)) copy("/etc/apt/sources.list.d/" + n, n, false);
    }
  } else {
    LogText(logs, "Unknown distro family. Skipping repo backup.");
  }

  std::string list_path;
  // Archiving needs at least one copied repository file; the release file alone never produces
  // repos.tar.gz.
  if (!dry && !recorded.empty()) {
    std::vector<std::string> members = recorded;
    // Only a release file whose base name starts with os-release joins the archive. A
    // redhat-release copied in its place stays only in reposBackup/.
    for (const std::string& n : MatchingNames(backup_dir, "os-release*")) members.push_back(n);
    std::string list_text;
    for (const auto& m : members) list_text += m + "\n";
    auto tmp = MakeTempFile("reposList");
    Status st = tmp.ok() ? WriteStringToFile(*tmp, list_text) : tmp.status();
    // list_path is kept whenever the temp file was created, even if writing to it failed, so the
    // cleanup at the end still removes it.
    if (tmp.ok()) list_path = *tmp;
    if (st.ok()) {
      // Every member is named relative to the backup directory, so the archive holds base
      // names only; names are read verbatim, never as tar options.
      CommandResult r = ctx.runner.Run(MakeCommand(
          {"tar", "-czf", image_dir + "/repos.tar.gz", "-C", backup_dir, "--verbatim-files-from",
           "-T", list_path},
          Stream::kDiscard));
      // A tar failure takes the same error path as a failed list write.
      st = r.status;
    }
    // Archive errors are logged but not returned, so the phase still reports success.
    if (!st.ok()) {
      std::string msg = "ERROR tarring repo files: " + st.message();
      LogText(logs, msg);
      LogJSON2(logs, "backupRepos_error", {{"error", msg}}, ValueKind::kStringMap);
    } else {
      LogText(logs, "Created repos.tar.gz in " + image_dir);
    }
  }

  LogText(logs, "Repository backup complete.");
  LogEvent(logs, "backupRepos_complete", {{"message", "Repository backup complete."}});
  // The temporary list is removed after the completion log, whatever the archive outcome.
  if (!list_path.empty()) RemoveAll(list_path);
  return Status::Ok();
}

// Entries are matched by name only, with fnmatch flags 0, so '*' also matches a leading dot and
// directories with matching names are returned too. The sort is byte order, so "-weird.repo" comes
// before "epel.repo".
std::vector<std::string> MatchingNames(const std::string& dir, const char* pattern) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && fnmatch(pattern, n.c_str(), 0) == 0) names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestran
