/*
 * Archives directory trees of the root into the image directory, one gzip tar per directory,
 * grouped into data, system_configs, nonstandard and sensitive_system subdirectories. backupData
 * creates those subdirectories and runs each group through runGroup. runGroup calls
 * preCheckDiskSpaceForBackup first and archiveMultipleDirs only after it passes;
 * archiveMultipleDirs calls runTar and writes a checksum beside each archive. A group short of
 * space ends the phase with an error, while a directory whose tar fails is logged and the rest go
 * on. When the image directory lies inside an archived tree, it is left out of both the size
 * estimate and the archive.
 */
#include "domains/data/capture.h"

#include <sys/stat.h>

#include <set>

#include "common/checksum.h"
#include "common/disk_space.h"
#include "common/files.h"
#include "common/gzip_tar.h"
#include "common/log.h"
#include "common/progress.h"
#include "config/config.h"

namespace kestran {
namespace data {
namespace {

// Bytes per MB for logged figures. Integer division truncates, so 1.9 MB shows as 1.
constexpr uint64_t kMB = 1048576;

// Paths are relative to the root with no leading slash; nonstandardDirs treats these and
// everything below them as already covered.
const std::vector<std::string> kUserDataDirs = {"var/www", "home", "srv", "opt", "usr/local"};
const std::vector<std::string> kSystemConfigDirs = {"etc/sysconfig", "etc/ssl"};
const std::vector<std::string> kSensitiveDirs = {"root"};

const std::vector<std::string> kExcludes = {"--exclude", "lost+found", "--exclude", ".snapshot",
                                            "--exclude", "**/.cache",  "--exclude", "**/Image"};

// A text-only test of whether path is dir or below it. "/home/alice" is within "/home", but
// "/homes" is not, because "/" is appended before the prefix check. With dir "/", any absolute
// path counts.
bool isWithin(const std::string& path, const std::string& dir) {
  return path == dir || (dir == "/" ? !path.empty() && path[0] == '/' : StartsWith(path, dir + "/"));
}

// The image directory as a path below the (resolved) root, cleaned.
std::string imageDir(const PhaseContext& ctx) { return CleanPath(ctx.config.ImageDir); }

// One archive group: dirs relative to the root, subdir below ImageDir, and the texts logged around
// its check and its failures.
struct Group {
  std::vector<std::string> dirs;
  std::string subdir;
  std::string checking;      // "Checking disk space for ... backup..."
  std::string insufficient;  // "Insufficient disk space for ... backup: "
  std::string some_failed;   // the group warning
};

// Only a space refusal is returned, as an error prefixed by the group's insufficient text. Archive
// failures just log some_failed, and the result is Ok.
Status runGroup(PhaseContext& ctx, const Group& g, const DiskSpaceFn& disk_space) {
  LogText(ctx.logs, g.checking);
  if (Status s = preCheckDiskSpaceForBackup(ctx, g.dirs, disk_space); !s.ok()) {
    const std::string m = g.insufficient + s.message();
    LogText(ctx.logs, "ERROR: " + m);
    LogEvent(ctx.logs, "data_backup_error", {{"error", m}});
    return Status::Error(m);
  }
  if (!archiveMultipleDirs(ctx, g.dirs, ctx.config.ImageDir + "/" + g.subdir, kExcludes).ok()) {
    LogText(ctx.logs, g.some_failed);
  }
  return Status::Ok();
}

}  // namespace

// Distinct directories can map to one name, for example "a/b" and "a_b" both give "a_b.tar.gz",
// which is why nonstandardDirs checks names.
std::string dirToTarName(const std::string& relative_dir) {
  std::string name = relative_dir;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name + ".tar.gz";
}

Status preCheckDiskSpaceForBackup(PhaseContext& ctx, const std::vector<std::string>& dirs,
                                  const DiskSpaceFn& disk_space) {
  // The image path is cleaned so it compares as text with the cleaned resolved paths below.
  const std::string image = imageDir(ctx);
  uint64_t total = 0;
  for (const std::string& d : dirs) {
    const std::string p = "/" + d;
    const std::string resolved = ctx.root.Resolve(p);
    // Missing directories add nothing to the total and log nothing.
    if (!IsDirectory(resolved)) continue;
    auto size = GetDirectorySize(resolved);
    // A size that cannot be read is logged and that directory is left out of the total instead of
    // failing the check.
    if (!size.ok()) {
      LogText(ctx.logs, fmt::format("WARNING: Could not estimate size of {}: {}", p, size.status().message()));
      continue;
    }
    int64_t bytes = *size;
    // Earlier groups' archives already sit in the image directory; they are not archived again.
    if (isWithin(image, CleanPath(resolved)) && image != CleanPath(resolved)) {
      if (auto inner = GetDirectorySize(image); inner.ok()) bytes = std::max<int64_t>(0, bytes - *inner);
    }
    LogText(ctx.logs, fmt::format("  {}: {} MB", p, static_cast<uint64_t>(bytes) / kMB));
    total += static_cast<uint64_t>(bytes);
  }
  // An empty total returns before disk_space is called, so free space is never asked for.
  if (total == 0) {
    LogText(ctx.logs, "No directories to backup or all directories are empty");
    return Status::Ok();
  }
  LogText(ctx.logs, fmt::format("Total estimated data size: {} MB", total / kMB));
  // A 25% buffer in whole bytes: 100 MB of data needs 125 MB.
  const uint64_t required = total + total / 4;
  LogText(ctx.logs, fmt::format("Required space (with 25% buffer): {} MB", required / kMB));
  // Free space is measured at ImageDir as configured, not through ctx.root.
  auto available = disk_space(ctx.config.ImageDir);
  if (!available.ok()) {
    return Status::Errorf("failed to check available disk space: {}", available.status().message());
  }
  LogText(ctx.logs, fmt::format("Available space in {}: {} MB", ctx.config.ImageDir, *available / kMB));
  // Byte comparison: with 125 MB required, 124 MB free is refused and exactly 125 MB passes.
  if (*available < required) {
    return Status::Errorf("insufficient disk space: need {} MB (including buffer), but only {} MB available",
                          required / kMB, *available / kMB);
  }
  LogText(ctx.logs, "✓ Sufficient disk space available for backup");
  return Status::Ok();
}

Status runTar(PhaseContext& ctx, const std::string& dir, const std::string& archive,
              const std::vector<std::string>& excludes) {
  // The archive is created empty first, so tar writes into a file that already has the private
  // mode (0600 in the tests). If creation fails, tar never runs, r stays default and the error's
  // stderr part is empty.
  Status s = CreateEmptyPrivateFile(archive);
  CommandResult r;
  if (s.ok()) {
    // stdout is discarded; stderr is captured below only for the error message.
    Command cmd = MakeCommand(GzipTarCreateArgv(archive), Stream::kDiscard);
    // Unreadable files do not fail the run, and warnings about files changing during the read are
    // suppressed.
    cmd.argv.push_back("--ignore-failed-read");
    cmd.argv.push_back("--warning=no-file-changed");
    cmd.argv.insert(cmd.argv.end(), excludes.begin(), excludes.end());
    cmd.argv.push_back("-C");
    // Paired with the directory minus its leading slash, members come out relative to the root,
    // such as "home/alice/notes.txt".
    cmd.argv.push_back(ctx.root.root());
    cmd.argv.push_back(dir.substr(1));
    cmd.err = Stream::kCapture;
    // The watch reports the archive's growth on ctx.out while tar runs.
    FileGrowthWatch watch(ctx.out, "Archiving " + dir, archive);
    r = ctx.runner.Run(cmd);
    s = r.status;
  }
  if (s.ok()) return s;
  // The failure goes to ctx.out here and is also returned, and archiveMultipleDirs logs it again.
  const std::string m = fmt::format("ERROR: tar failed for {} -> {}: {} (stderr={})", dir, archive,
                                    s.message(), JSONString(r.err));
  ctx.out << m << "\n";
  return Status::Error(m);
}

Status archiveMultipleDirs(PhaseContext& ctx, const std::vector<std::string>& dirs,
                           const std::string& out_dir, const std::vector<std::string>& excludes) {
  const std::string image = imageDir(ctx);
  // failure starts as success and is overwritten by each failing directory, so the last failure is
  // returned.
  Status failure;
  std::vector<std::string> archived;
  for (const std::string& d : dirs) {
    const std::string p = "/" + d;
    const std::string resolved = ctx.root.Resolve(p);
    // A missing directory produces no archive and no checksum.
    if (!IsDirectory(resolved)) {
      LogText(ctx.logs, fmt::format("Skipping directory {}; doesn't exist or is inaccessible.", p));
      continue;
    }
    const std::string archive = out_dir + "/" + dirToTarName(d);
    LogText(ctx.logs, fmt::format("[BackupData] Archiving /{} -> {}", d, archive));
    LogEvent(ctx.logs, "data_backup_dir", {{"source", p}, {"destination", archive}});
    // Dry run logs the intended archive, then skips it, so the directory never reaches the
    // archived list.
    if (ctx.config.DryRun) {
      LogText(ctx.logs, "[DRY RUN] Skipping tar operation for " + p);
      LogEvent(ctx.logs, "data_backup_dryrun", {{"skipped", p}});
      continue;
    }
    // Each directory gets its own copy, so the image exclusion added below never carries over to
    // the next one.
    std::vector<std::string> x = excludes;
    // The image directory never goes into its own archives, whatever it is called.
    const std::string clean = CleanPath(resolved);
    // For example, dir /root with image /root/Image excludes the member "root/Image" anchored and
    // literal. The flags are then switched back to unanchored wildcards.
    if (isWithin(image, clean) && image != clean) {
      std::string member = ctx.root.Strip(image).substr(1);
      x.insert(x.end(), {"--anchored", "--no-wildcards", "--exclude", member, "--no-anchored", "--wildcards"});
    }
    if (Status s = runTar(ctx, p, archive, x); !s.ok()) {
      LogText(ctx.logs, "ERROR archiving " + p + ": " + s.message());
      LogEvent(ctx.logs, "data_backup_error", {{"directory", p}, {"error", s.message()}});
      failure = s;
      continue;
    }
    // A checksum failure only warns; the archive still counts as archived.
    if (Status s = CreateChecksumFile(archive); !s.ok()) {
      LogText(ctx.logs, "WARNING: Failed to create checksum: " + s.message());
    }
    archived.push_back(p);
  }
  // Only directories whose tar succeeded are listed, in input order.
  LogEvent(ctx.logs, "backup_dirs_collected", {{"data_files", archived}});
  return failure;
}

std::vector<std::string> nonstandardDirs(PhaseContext& ctx) {
  const std::string image = imageDir(ctx);
  // All fixed groups' directories as absolute paths, for the coverage test below.
  std::vector<std::string> fixed;
  for (const auto* group : {&kUserDataDirs, &kSystemConfigDirs, &kSensitiveDirs}) {
    for (const std::string& d : *group) fixed.push_back("/" + d);
  }
  std::vector<std::string> out;
  std::set<std::string> names;
  for (const std::string& entry : ctx.config.NonstandardMountpoints) {
    std::string t = TrimSpace(entry);
    // Blank or whitespace-only entries are dropped without a log line.
    if (t.empty()) continue;
    const std::string p = CleanPath(t);
    // A relative entry such as "relative" stays relative after cleaning and is refused, as is "/"
    // itself.
    if (p.front() != '/' || p == "/") {
      LogText(ctx.logs, fmt::format("Skipping non-standard directory {}; it is not an absolute path below /.", t));
      continue;
    }
    std::string covering;
    // Only p inside a fixed directory counts. /home/alice is covered by /home, but /usr, a parent
    // of /usr/local, is not.
    for (const std::string& f : fixed) {
      if (isWithin(p, f)) covering = f;
    }
    if (!covering.empty()) {
      LogText(ctx.logs, fmt::format("Skipping non-standard directory {}; already archived with {}.", p, covering));
      continue;
    }
    // Only p inside the image is refused. An image inside p is handled by the archive exclusion in
    // archiveMultipleDirs.
    if (isWithin(CleanPath(ctx.root.Resolve(p)), image)) {
      LogText(ctx.logs, fmt::format("Skipping non-standard directory {}; it lies inside the image directory.", p));
      continue;
    }
    const std::string rel = p.substr(1);
    // The first entry with a name wins; "/data/" cleans to "/data" and is refused as a repeat.
    if (!names.insert(dirToTarName(rel)).second) {
      LogText(ctx.logs, fmt::format("Skipping non-standard directory {}; its archive name is already taken.", p));
      continue;
    }
    out.push_back(rel);
  }
  return out;
}

Status backupData(PhaseContext& ctx, const DiskSpaceFn& disk_space) {
  const std::string& image = ctx.config.ImageDir;
  LogText(ctx.logs, "[Source] Starting data backup (enhanced).");
  LogEvent(ctx.logs, "data_backup_start", {{"message", "Starting data backup (enhanced)..."}, {"phase", "start"}});
  // The subdirectories are made before any group runs, so dry run creates them too.
  if (Status s = MkdirAll(image, 0755); !s.ok()) {
    const std::string m = fmt::format("Failed to create image dir ({}): {}", image, s.message());
    LogText(ctx.logs, "ERROR: " + m);
    LogEvent(ctx.logs, "data_backup_error", {{"error", m}});
    return Status::Error(m);
  }
  if (Status s = MkdirAll(image + "/data", 0755); !s.ok()) {
    return Status::Errorf("failed to create user data subdir: {}", s.message());
  }
  if (Status s = MkdirAll(image + "/system_configs", 0755); !s.ok()) {
    return Status::Errorf("failed to create system configs subdir: {}", s.message());
  }
  if (Status s = MkdirAll(image + "/sensitive_system", 0755); !s.ok()) {
    return Status::Errorf("failed to create sensitive system subdir: {}", s.message());
  }

  // Groups run as user, system, non-standard, then sensitive. A refusal returns at once, and later
  // groups are not archived.
  const Group user{kUserDataDirs, "data", "Checking disk space for user data backup...",
                   "Insufficient disk space for user data backup: ",
                   "WARNING: Some user data directories failed to back up; see logs for details."};
  if (Status s = runGroup(ctx, user, disk_space); !s.ok()) return s;
  const Group system{kSystemConfigDirs, "system_configs", "Checking disk space for system config backup...",
                     "Insufficient disk space for system config backup: ",
                     "WARNING: Some system config directories failed to back up; see logs for details."};
  if (Status s = runGroup(ctx, system, disk_space); !s.ok()) return s;

  // The operator's chosen directories form a group of their own, restored like user data.
  const std::vector<std::string> chosen = nonstandardDirs(ctx);
  // The nonstandard subdirectory is created only when some directory was chosen.
  if (!chosen.empty()) {
    if (Status s = MkdirAll(image + "/nonstandard", 0755); !s.ok()) {
      return Status::Errorf("failed to create non-standard data subdir: {}", s.message());
    }
    const Group extra{chosen, "nonstandard", "Checking disk space for non-standard directory backup...",
                      "Insufficient disk space for non-standard directory backup: ",
                      "WARNING: Some non-standard directories failed to back up; see logs for details."};
    if (Status s = runGroup(ctx, extra, disk_space); !s.ok()) return s;
  }

  const std::string rule(40, '=');
  // The banner is logged before the sensitive group even if that group archives nothing.
  for (const char* line : {rule.c_str(), "SECURITY: Backing up sensitive system directories", rule.c_str(),
                           "These directories may contain:", "  - SSH private keys (/root/.ssh/id_rsa)",
                           "  - SSH authorized_keys", "  - Shell command history", "  - Application credentials",
                           "", "RECOMMENDATION: Encrypt these backups or store securely", rule.c_str()}) {
    LogText(ctx.logs, line);
  }
  const Group sensitive{kSensitiveDirs, "sensitive_system", "Checking disk space for sensitive system backup...",
                        "Insufficient disk space for sensitive system backup: ",
                        "WARNING: Some sensitive system directories failed to back up; see logs for details."};
  if (Status s = runGroup(ctx, sensitive, disk_space); !s.ok()) return s;

  LogText(ctx.logs, "[Source] Data backup completed (enhanced).");
  LogEvent(ctx.logs, "data_backup_complete", {{"message", "Data backup completed (enhanced)."}, {"phase", "complete"}});
  return Status::Ok();
}

}  // namespace data

// The production entry point, with free space from GetDiskSpace.
Status BackupData(PhaseContext& ctx) { return data::backupData(ctx, GetDiskSpace); }

}  // namespace kestran
