/*
 * Restores captured archives onto the destination root under two policies. User-data archives are
 * checksum-verified and extracted into a staging tree under ImageDir. copyFromStagingToRoot then
 * copies that tree over the root entry by entry, walking it with walkTree, re-creating links
 * through restoreLink, backing up differing files and giving new entries their staged owner
 * through giveOwner. System-config archives are unpacked with plain tar into a private temporary
 * directory, and mergeExtractedSystemConfigs only adds missing files and logs a diff for each
 * conflict. RestoreData runs data, then nonstandard, then system_configs, and a failing step does
 * not stop the next.
 */
#include "domains/data/restore.h"

#include <fcntl.h>
#include <fts.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "common/checksum.h"
#include "common/files.h"
#include "common/log.h"
#include "config/config.h"

namespace kestran {
namespace data {
namespace {

// The archives of dir in byte order of their names; a missing dir gives none.
StatusOr<std::vector<std::string>> listArchives(const std::string& dir) {
  glob_t g{};
  const std::string pattern = dir + "/*.tar.gz";
  int rc = glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  // Only codes other than 0 and GLOB_NOMATCH are errors, so an empty or absent directory makes the
  // callers' loops run zero times.
  if (rc != 0 && rc != GLOB_NOMATCH) return Status::Errorf("glob {}: error {}", pattern, rc);
  return out;
}

// Unpacks archive into target with the system tar, with no checksum check. stdout is discarded but
// stderr is captured, so a failure message carries tar's own complaint, JSON-quoted.
Status extractTarGz(PhaseContext& ctx, const std::string& archive, const std::string& target) {
  Command cmd = MakeCommand({"tar", "-xzf", archive, "-C", target}, Stream::kDiscard);
  cmd.err = Stream::kCapture;
  CommandResult r = ctx.runner.Run(cmd);
  if (r.status.ok()) return r.status;
  return Status::Errorf("tar extraction error: {}, stderr={}", r.status.message(), JSONString(r.err));
}

// Returns the captured output of a unified diff of a against b, with stderr folded into the same
// text. The exit status is not checked, since diff exits nonzero whenever the files differ.
std::string runDiff(PhaseContext& ctx, const std::string& a, const std::string& b) {
  Command cmd = MakeCommand({"diff", "-u", a, b});
  cmd.err = Stream::kToStdout;
  return ctx.runner.Run(cmd).out;
}

// Walks the tree below dir (dir itself passed over) in lexical order, parents first, links not
// followed. visit gets the entry's path, its path relative to dir, and whether it is a directory.
// Entries that cannot be read are reported through on_error.
Status walkTree(const std::string& dir,
                const std::function<void(const std::string&, const std::string&, const struct stat&, bool)>& visit,
                const std::function<void(const std::string&, const std::string&)>& on_error) {
  // A mutable copy, because fts_open takes a null-terminated array of non-const char pointers.
  std::string p = dir;
  char* paths[] = {p.data(), nullptr};
  // FTS_PHYSICAL reports links as links instead of following them, and FTS_NOCHDIR keeps fts_path
  // usable from the current directory. The comparator orders siblings by name with strcmp.
  FTS* fts = fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR,
                      [](const FTSENT** a, const FTSENT** b) { return strcmp((*a)->fts_name, (*b)->fts_name); });
  if (!fts) return Status::Errorf("lstat {}: {}", dir, strerror(errno));
  Status result;
  while (FTSENT* e = fts_read(fts)) {
    // Level 0 is dir itself: an unreadable root ends the walk with an error, and any other root
    // entry is skipped rather than visited.
    if (e->fts_level == 0) {
      if (e->fts_info == FTS_NS || e->fts_info == FTS_ERR || e->fts_info == FTS_DNR) {
        result = Status::Errorf("lstat {}: {}", dir, strerror(e->fts_errno));
        break;
      }
      continue;
    }
    // Directories are visited once, in preorder; the postorder FTS_DP pass is dropped.
    if (e->fts_info == FTS_DP) continue;
    const std::string path = e->fts_path;
    // NS and ERR entries have no usable stat, so they are only reported. A DNR directory is
    // reported and still visited as a directory so it can be created, but its contents are not
    // walked.
    if (e->fts_info == FTS_NS || e->fts_info == FTS_ERR || e->fts_info == FTS_DNR) {
      on_error(path, strerror(e->fts_errno));
      if (e->fts_info != FTS_DNR) continue;
    }
    // With dir "/s" and path "/s/home/a", rel is "home/a"; a trailing slash on dir already serves
    // as the separator, so only dir.size() characters are dropped.
    const std::string rel = path.substr(dir.size() + (dir.back() == '/' ? 0 : 1));
    visit(path, rel, *e->fts_statp, e->fts_info == FTS_D || e->fts_info == FTS_DNR);
  }
  fts_close(fts);
  return result;
}

// A regular file once links are followed. Anything else (a fifo, socket or device) would make a
// content copy block or read garbage, so the copies pass it over.
bool isRegularFile(const std::string& path) {
  struct stat st;
  // stat, not lstat: a link to a regular file counts as regular, while a dangling link or a
  // missing path does not.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An entry this restore creates belongs to whoever owned it on the source (the staged copy keeps
// the archive's numeric ids): a home directory restored as root's would lock its user out. An
// entry that already existed keeps its owner.
void giveOwner(PhaseContext& ctx, const std::string& target, const struct stat& staged,
               const std::string& shown) {
  // lchown changes a link itself rather than what it points to, which matters because restoreLink
  // passes a freshly made symlink here.
  if (lchown(target.c_str(), staged.st_uid, staged.st_gid) != 0) {
    LogText(ctx.logs, fmt::format("Warning: failed to set owner of {}: {}", shown, strerror(errno)));
    return;
  }
  // chown clears set-id bits on files; directories get their staged bits back.
  if (S_ISDIR(staged.st_mode)) chmod(target.c_str(), staged.st_mode & 07777);
}

// Reads a link's target text without following it. readlink adds no terminator and returns the
// byte count, so the buffer is cut to exactly n bytes.
StatusOr<std::string> linkTarget(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return Status::Errorf("readlink {}: {}", path, strerror(errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// A staged symbolic link is re-created as the same link, never copied through: its target is
// read on the destination, where it may not exist yet or may be a different file altogether. A
// file or link already at the place is kept beside it as the backup, as for regular files.
void restoreLink(PhaseContext& ctx, const std::string& staged, const std::string& target,
                 const std::string& shown, const struct stat& st, const std::string& pid) {
  // If the staged link cannot be read, the destination is left untouched.
  auto wanted = linkTarget(staged);
  if (!wanted.ok()) {
    LogText(ctx.logs, fmt::format("Warning: error accessing {}: {}", staged, wanted.status().message()));
    return;
  }
  struct stat existing;
  // lstat, so an existing link at the place is examined itself rather than its target.
  if (lstat(target.c_str(), &existing) == 0) {
    if (S_ISLNK(existing.st_mode)) {
      auto current = linkTarget(target);
      // Identical means the same target text, so a link to "a" and a link to "./a" count as
      // different; an identical link is left as it is, with no backup.
      if (current.ok() && *current == *wanted) {
        LogText(ctx.logs, "Skipping identical file: " + shown);
        return;
      }
    } else if (!S_ISREG(existing.st_mode)) {
      LogText(ctx.logs, fmt::format("Warning: skipping {}: not a regular file", shown));
      return;
    }
    // Regular files are backed up by copying, but here the old entry is moved away because symlink
    // needs the name free. With pid 812, "/x/l" becomes "/x/l.backup.812".
    const std::string backup = target + ".backup." + pid;
    if (rename(target.c_str(), backup.c_str()) != 0) {
      LogText(ctx.logs, fmt::format("Warning: failed to backup {}: {}", shown, strerror(errno)));
      return;
    }
    LogText(ctx.logs, "Created backup: " + shown + ".backup." + pid);
    LogText(ctx.logs, "WARNING: Overwriting existing file: " + shown);
  } else if (Status s = MkdirAll(DirName(target), 0755); !s.ok()) {
    LogText(ctx.logs, fmt::format("Warning: failed to copy {} to {}: {}", staged, shown, s.message()));
    return;
  }
  // The target text is stored as read, so a relative target stays relative to the link's own
  // directory on the destination.
  if (symlink(wanted->c_str(), target.c_str()) != 0) {
    LogText(ctx.logs, fmt::format("Warning: failed to copy {} to {}: {}", staged, shown, strerror(errno)));
    return;
  }
  // The link is always newly made, even after a move-aside, so it always takes the staged owner.
  giveOwner(ctx, target, st, shown);
  LogText(ctx.logs, fmt::format("Copied: {} -> {}", shown, *wanted));
}

}  // namespace

// Opens both files read-only and compares 4096-byte blocks in lockstep, stopping at the first
// difference in length or bytes; a read error on either side counts as a difference.
bool filesAreIdentical(const std::string& a, const std::string& b) {
  int fa = open(a.c_str(), O_RDONLY | O_CLOEXEC);
  if (fa < 0) return false;
  int fb = open(b.c_str(), O_RDONLY | O_CLOEXEC);
  if (fb < 0) {
    close(fa);
    return false;
  }
  // Full blocks on both sides, so that a short read on one side does not look like a difference.
  auto fill = [](int fd, char* buf, size_t size) -> ssize_t {
    size_t got = 0;
    while (got < size) {
      ssize_t n = read(fd, buf + got, size - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
  };
  char ba[4096], bb[4096];
  // Becomes true only when both sides reach end of file together after every block has matched.
  bool same = false;
  for (;;) {
    ssize_t na = fill(fa, ba, sizeof ba);
    ssize_t nb = fill(fb, bb, sizeof bb);
    // na != nb catches unequal lengths: a 4102-byte file against a 4096-byte one matches on the
    // first block, then reads 6 bytes against 0 and stops.
    if (na < 0 || nb < 0 || na != nb || memcmp(ba, bb, static_cast<size_t>(na)) != 0) break;
    // Both sides are at end of file with every earlier block equal; two empty files reach this on
    // the first pass.
    if (na == 0) {
      same = true;
      break;
    }
  }
  close(fa);
  close(fb);
  return same;
}

Status copyFromStagingToRoot(PhaseContext& ctx, const std::string& staging) {
  LogText(ctx.logs, fmt::format("Copying files from staging: {} to /", staging));
  // Every backup in this run shares this suffix, and runs under different process ids name their
  // backups differently.
  const std::string pid = std::to_string(getpid());
  Status walk = walkTree(
      staging,
      [&](const std::string& path, const std::string& rel, const struct stat& st, bool is_dir) {
        // rel has no leading slash, so "home/a.txt" becomes "/home/a.txt", the path used in log
        // lines and passed to ctx.root.Resolve to get the destination path.
        const std::string shown = "/" + rel;
        const std::string target = ctx.root.Resolve(shown);
        if (is_dir) {
          // An existing directory keeps its own mode and owner. A missing one is created with the
          // staged permission bits and then given the staged owner.
          if (PathExists(target)) return;
          if (Status s = MkdirAll(target, st.st_mode & 07777); !s.ok()) {
            LogText(ctx.logs, fmt::format("Warning: failed to create directory {}: {}", shown, s.message()));
          } else {
            giveOwner(ctx, target, st, shown);
            LogText(ctx.logs, "Created directory: " + shown);
          }
          return;
        }
        // Checked before isRegularFile, which follows links and would treat a link to a file as a
        // file to copy.
        if (S_ISLNK(st.st_mode)) {
          restoreLink(ctx, path, target, shown, st, pid);
          return;
        }
        // Skips staged fifos, sockets and devices, and any destination entry that exists but is
        // not a regular file, such as a directory where the archive has a file.
        if (!isRegularFile(path) || (PathExists(target) && !isRegularFile(target))) {
          LogText(ctx.logs, fmt::format("Warning: skipping {}: not a regular file", shown));
          return;
        }
        // An existing regular file is compared first; an identical one gets no backup and no
        // write.
        if (PathExists(target)) {
          if (filesAreIdentical(path, target)) {
            LogText(ctx.logs, "Skipping identical file: " + shown);
            return;
          }
          const std::string backup = target + ".backup." + pid;
          // The old content is copied to the backup rather than moved. A failed backup is only
          // logged, and the overwrite still goes ahead.
          if (Status s = CopyFile(target, backup); !s.ok()) {
            LogText(ctx.logs, fmt::format("Warning: failed to backup {}: {}", shown, s.message()));
          } else {
            LogText(ctx.logs, "Created backup: " + shown + ".backup." + pid);
          }
          LogText(ctx.logs, "WARNING: Overwriting existing file: " + shown);
        }
        // Checked before the copy so that only files this copy creates are re-owned; an
        // overwritten file keeps its destination owner.
        const bool is_new = !PathExists(target);
        if (Status s = CopyFile(path, target); !s.ok()) {
          LogText(ctx.logs, fmt::format("Warning: failed to copy {} to {}: {}", path, shown, s.message()));
        } else {
          if (is_new) giveOwner(ctx, target, st, shown);
          LogText(ctx.logs, "Copied: " + shown);
        }
      },
      [&](const std::string& path, const std::string& err) {
        LogText(ctx.logs, fmt::format("Warning: error accessing {}: {}", path, err));
      });
  // A single entry's failure is only logged; only a root that cannot be walked makes the copy
  // fail.
  if (!walk.ok()) return walk.Wrap("error walking staging directory");
  return Status::Ok();
}

void mergeExtractedSystemConfigs(PhaseContext& ctx, const std::string& scratch) {
  Status walk = walkTree(
      scratch,
      [&](const std::string& path, const std::string& rel, const struct stat&, bool is_dir) {
        if (is_dir) return;
        const std::string shown = "/" + rel;
        const std::string target = ctx.root.Resolve(shown);
        // Same filter as the user-data copy: only regular files on both sides are considered.
        if (!isRegularFile(path) || (PathExists(target) && !isRegularFile(target))) {
          LogText(ctx.logs, fmt::format("Skipping {}: not a regular file", shown));
          return;
        }
        if (!PathExists(target)) {
          if (Status s = CopyFile(path, target); !s.ok()) {
            LogText(ctx.logs, fmt::format("Failed to copy new config file {} -> {}: {}", path, shown, s.message()));
          } else {
            LogText(ctx.logs, "Created new config file: " + shown);
          }
          return;
        }
        // Identical content is the quiet case and produces no log line.
        if (filesAreIdentical(path, target)) return;
        const std::string diff = runDiff(ctx, path, target);
        // Empty diff output still logs the conflict, marked "(no diff output)".
        if (!diff.empty()) {
          LogText(ctx.logs, fmt::format("CONFIG CONFLICT: (Keeping new OS) {} != {}\nDIFF:\n{}", path, shown, diff));
        } else {
          LogText(ctx.logs, fmt::format("CONFIG CONFLICT: (Keeping new OS) {} != {} (no diff output)", path, shown));
        }
      },
      [&](const std::string& path, const std::string& err) {
        LogText(ctx.logs, fmt::format("Error accessing {}: {}", path, err));
      });
  // A failed walk is only logged; this function returns nothing to its caller.
  if (!walk.ok()) LogText(ctx.logs, "Error walking staging directory: " + walk.message());
}

Status restoreUserDataArchives(PhaseContext& ctx, const std::string& dir) {
  LogText(ctx.logs, "[Destination] Restoring user/application data from: " + dir);
  LogEvent(ctx.logs, "restore_user_data_start", {{"data_directory", dir}});
  auto archives = listArchives(dir);
  if (!archives.ok()) {
    const std::string m = fmt::format("failed to list user data archives in {}: {}", dir, archives.status().message());
    LogText(ctx.logs, "ERROR: " + m);
    LogEvent(ctx.logs, "restore_user_data_error", {{"error", m}});
    return archives.status();
  }
  // One staging directory is reused for every archive, so each archive's tree is copied before the
  // next is extracted into it.
  const std::string staging = ctx.config.ImageDir + "/staging/user_data";
  if (Status s = MkdirAll(staging, 0755); !s.ok()) return s.Wrap("failed to create staging directory");
  // Each failing archive overwrites this value, so the caller sees only the last failure while
  // later archives still run.
  Status failure;
  for (const std::string& archive : *archives) {
    const std::string base = BaseName(archive);
    LogText(ctx.logs, fmt::format("Extracting user data archive (with verification): {} -> staging", base));
    LogEvent(ctx.logs, "extract_user_data", {{"archive", base}, {"staging", staging}});
    // A dry run verifies and extracts nothing, but the staging directory was already created above
    // and so is still left behind.
    if (ctx.config.DryRun) {
      LogText(ctx.logs, "[DRY RUN] Skipping extraction for " + base);
      continue;
    }
    LogText(ctx.logs, "Verifying checksum for: " + base);
    // Verified before extraction, so an archive with a mismatching or missing checksum file is
    // never unpacked.
    if (Status s = VerifyChecksum(archive); !s.ok()) {
      const std::string m = fmt::format("Checksum verification failed for {}: {}", base, s.message());
      LogText(ctx.logs, "ERROR: " + m);
      LogEvent(ctx.logs, "checksum_error", {{"error", m}});
      failure = Status::Error(m);
      continue;
    }
    LogText(ctx.logs, fmt::format("Extracting {} to staging...", base));
    if (Status s = ExtractTarWithVerification(ctx.runner, archive, staging, std::chrono::hours(1), ctx.logs);
        !s.ok()) {
      const std::string m = fmt::format("Failed to extract user data archive {}: {}", base, s.message());
      LogText(ctx.logs, "ERROR: " + m);
      LogEvent(ctx.logs, "extract_user_data_error", {{"error", m}});
      failure = Status::Error(m);
      continue;
    }
    LogText(ctx.logs, "Copying verified data from staging to final location...");
    // A failed copy skips the clearing below, which leaves this archive's tree in staging.
    if (Status s = copyFromStagingToRoot(ctx, staging); !s.ok()) {
      LogText(ctx.logs, fmt::format("ERROR: Failed to copy from staging for {}: {}", base, s.message()));
      failure = s;
      continue;
    }
    // Emptied and made again between archives, so files from one archive are not copied a second
    // time with the next.
    RemoveAll(staging);
    (void)MkdirAll(staging, 0755);
  }
  LogText(ctx.logs, "[Destination] Completed restoring user/application data.");
  return failure;
}

Status restoreSystemConfigs(PhaseContext& ctx, const std::string& dir) {
  LogText(ctx.logs, "[Destination] Restoring system configs from: " + dir);
  LogEvent(ctx.logs, "restore_system_configs_start", {{"system_config_directory", dir}});
  auto archives = listArchives(dir);
  if (!archives.ok()) {
    const std::string m = fmt::format("failed to list system config archives in {}: {}", dir, archives.status().message());
    LogText(ctx.logs, "ERROR: " + m);
    LogEvent(ctx.logs, "restore_system_configs_error", {{"error", m}});
    return archives.status();
  }
  // A private scratch directory: a fixed name in /tmp could be prepared by another local user,
  // whose files would then be merged into /etc.
  std::string scratch = "the scratch directory";
  // A dry run creates no scratch directory, so its log lines carry the initial text of scratch
  // instead of a path.
  if (!ctx.config.DryRun) {
    auto made = MakeTempDir("kestran-old-cfg-");
    if (!made.ok()) {
      const std::string m = fmt::format("failed to create staging dir {}: {}", scratch, made.status().message());
      LogText(ctx.logs, "ERROR: " + m);
      LogEvent(ctx.logs, "restore_system_configs_error", {{"error", m}});
      return made.status();
    }
    scratch = *made;
  }
  Status failure;
  for (const std::string& archive : *archives) {
    const std::string base = BaseName(archive);
    LogText(ctx.logs, fmt::format("Extracting system config archive: {} -> {}", base, scratch));
    LogEvent(ctx.logs, "extract_system_config", {{"archive", base}, {"staging", scratch}});
    if (ctx.config.DryRun) {
      LogText(ctx.logs, "[DRY RUN] Skipping extraction for " + base);
      continue;
    }
    // An extraction error is recorded but the loop goes on, and the merge below still runs over
    // whatever was unpacked.
    if (Status s = extractTarGz(ctx, archive, scratch); !s.ok()) {
      const std::string m = fmt::format("Failed to extract system config archive {}: {}", base, s.message());
      LogText(ctx.logs, "ERROR: " + m);
      LogEvent(ctx.logs, "extract_system_config_error", {{"error", m}});
      failure = Status::Error(m);
    }
  }
  // All archives unpack into the same scratch tree before one merge pass; where two archives hold
  // the same path, the later extraction's file is the one merged.
  if (!ctx.config.DryRun) {
    mergeExtractedSystemConfigs(ctx, scratch);
    RemoveAll(scratch);
  }
  LogText(ctx.logs, "[Destination] Completed restoring system configs (safe-merge).");
  return failure;
}

}  // namespace data

Status RestoreData(PhaseContext& ctx) {
  LogText(ctx.logs, "[Destination] Starting data restore (safe-merge).");
  LogEvent(ctx.logs, "data_restore_start", {{"message", "Starting data restore (safe-merge)..."}, {"phase", "start"}});
  // Each step's failure is logged as a warning and the next step still runs; the function returns
  // success regardless.
  if (Status s = data::restoreUserDataArchives(ctx, ctx.config.ImageDir + "/data"); !s.ok()) {
    LogText(ctx.logs, "Warning: restoreUserDataArchives encountered errors: " + s.message());
  }
  // The operator's chosen directories, restored with the same policy as user data.
  const std::string chosen = ctx.config.ImageDir + "/nonstandard";
  // The nonstandard group is optional: when its directory is missing, it is skipped with no log
  // line or event.
  if (IsDirectory(chosen)) {
    if (Status s = data::restoreUserDataArchives(ctx, chosen); !s.ok()) {
      LogText(ctx.logs, "Warning: restoreUserDataArchives encountered errors: " + s.message());
    }
  }
  if (Status s = data::restoreSystemConfigs(ctx, ctx.config.ImageDir + "/system_configs"); !s.ok()) {
    LogText(ctx.logs, "Warning: restoreSystemConfigs encountered errors: " + s.message());
  }
  LogText(ctx.logs, "[Destination] Data restore completed (safe-merge).");
  LogEvent(ctx.logs, "data_restore_complete", {{"message", "Data restore completed (safe-merge)."}, {"phase", "complete"}});
  return Status::Ok();
}

}  // namespace kestran
