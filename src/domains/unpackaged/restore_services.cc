/*
 * Puts the captured custom-services archive back at the paths it recorded. It unpacks into a
 * staging directory in the image dir, then walks staging. For each non-directory it creates the
 * destination's parent directories under the root, and copies regular files over whatever is
 * there. Afterwards it runs restorecon when the root has it and always runs systemctl
 * daemon-reload. Setup, extraction and walk failures go through fail, which logs and emits an
 * error event. Staging is left in place, and StagedServiceUnits later reads it to name the units
 * that were put back.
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

// Same hooks as the binaries restore, but without a prefix, and skipped entries are called
// unknown.
Status untarFile(PhaseContext& ctx, const std::string& archive, const std::string& staging) {
  ExtractHooks hooks;
  hooks.refused = [&](const std::string& m) { LogText(ctx.logs, "Warning: refusing " + m); };
  hooks.symlink_failed = [&](const std::string& link, const std::string& target, const std::string& err) {
    LogText(ctx.logs, fmt::format("Warning: could not create symlink {} -> {}: {}", link, target, err));
  };
  hooks.skipped = [&](const std::string& name, int type) {
    LogText(ctx.logs, fmt::format("Skipping unknown tar entry {} of type {}", name, type));
  };
  return ExtractTarGz(archive, staging, hooks);
}

// Non-regular entries such as links only get their parent directory, so nothing is created at
// dest. A regular file replaces any existing file at the resolved path.
Status restoreOneFile(PhaseContext& ctx, const std::string& staged, const std::string& dest,
                      const struct stat& info) {
  const std::string real = ctx.root.Resolve(dest);
  if (Status s = MkdirAll(DirName(real), 0755); !s.ok()) return s;
  if (!S_ISREG(info.st_mode)) return Status::Ok();
  return CopyFile(staged, real);
}

// Every non-directory below dir in name order (links not followed); stops at the first
// unreadable entry.
Status walkFiles(const std::string& dir,
                 const std::function<void(const std::string&, const struct stat&)>& fn) {
  // Unlike the binaries walk, errors are returned: a failure to open or read any directory ends
  // the whole walk with an error.
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return Status::Errorf("open {}: {}", dir, ec.message());
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string p = dir + "/" + n;
    struct stat st;
    // An lstat failure stops the walk; files already handed to fn remain restored.
    if (lstat(p.c_str(), &st) != 0) return Status::Errorf("lstat {}: {}", p, std::strerror(errno));
    if (S_ISDIR(st.st_mode)) {
      if (Status s = walkFiles(p, fn); !s.ok()) return s;
    } else {
      // Every non-directory reaches fn, links included; fn decides what to do with its type.
      fn(p, st);
    }
  }
  return Status::Ok();
}

// Centralizes the failure path, so every error return is paired with an "ERROR:" line and one
// error event.
Status fail(PhaseContext& ctx, const std::string& msg) {
  LogText(ctx.logs, "ERROR: " + msg);
  LogEvent(ctx.logs, "restore_unpackaged_services_error", {{"error", msg}});
  return Status::Error(msg);
}

}  // namespace

Status RestoreUnpackagedServices(PhaseContext& ctx) {
  const std::string archive = ctx.config.ImageDir + "/custom_services_backup.tar.gz";
  const std::string staging = ctx.config.ImageDir + "/unpackaged_services_restore";
  struct stat st;
  // Only a missing archive skips the restore. Any other stat failure continues to extraction,
  // which reports its own error.
  if (stat(archive.c_str(), &st) != 0 && errno == ENOENT) {
    std::string msg = fmt::format("No unpackaged services backup found at {}. Skipping restore.", archive);
    LogText(ctx.logs, msg);
    LogEvent(ctx.logs, "restore_unpackaged_services_skip", {{"message", msg}});
    return Status::Ok();
  }
  // Returns before staging is created, so a dry run leaves no directory behind.
  if (ctx.config.DryRun) {
    // Unpacking would already write below / on the destination's image directory, and copying,
    // relabelling and the reload change the destination itself.
    LogText(ctx.logs, fmt::format("[DRY RUN] Would extract {} -> {}, restore its files to their "
                                  "paths and reload systemd; nothing changed.", archive, staging));
    return Status::Ok();
  }
  if (Status s = MkdirAll(staging, 0755); !s.ok())
    return fail(ctx, fmt::format("Could not create staging dir {}: {}", staging, s.message()));
  LogText(ctx.logs, fmt::format("Extracting {} -> {}", archive, staging));
  if (Status s = untarFile(ctx, archive, staging); !s.ok())
    return fail(ctx, fmt::format("Failed to extract {}: {}", archive, s.message()));
  LogText(ctx.logs, "Extraction complete.");

  Status walked = walkFiles(staging, [&](const std::string& staged, const struct stat& info) {
    // Strips the staging prefix and its slash, then roots the remainder. For example,
    // <staging>/etc/x.service becomes "/etc/x.service", which restoreOneFile then resolves under
    // the root.
    const std::string dest = "/" + staged.substr(staging.size() + 1);
    // A failure for one file is only a warning, and the walk continues with the next name.
    Status s = restoreOneFile(ctx, staged, dest, info);
    if (!s.ok())
      LogText(ctx.logs, fmt::format("WARNING: Could not restore file {} -> {}: {}", staged, dest, s.message()));
    else
      LogText(ctx.logs, fmt::format("Restored file {} -> {}", staged, dest));
  });
  if (!walked.ok())
    return fail(ctx, fmt::format("Error while restoring files from staging: {}", walked.message()));

  // The check uses the root's copy of restorecon. Both command results are discarded, so neither
  // can fail the phase.
  if (PathExists(ctx.root.Resolve("/usr/sbin/restorecon"))) {
    LogText(ctx.logs, "Running SELinux restorecon -R / ...");
    (void)ctx.runner.Run(MakeCommand({"/usr/sbin/restorecon", "-R", "/"}, Stream::kDiscard));
  }
  LogText(ctx.logs, "Reloading systemd to pick up new services (if any).");
  (void)ctx.runner.Run(MakeCommand({"systemctl", "daemon-reload"}, Stream::kDiscard));
  LogText(ctx.logs, "Unpackaged services restore complete.");
  LogEvent(ctx.logs, "restore_unpackaged_services_complete",
           {{"message", "Unpackaged services restore complete."}});
  return Status::Ok();
}

// Lists unit names found in staging, deduplicated and sorted. It is empty until a restore has
// unpacked, because each missing directory just yields no entries.
std::vector<std::string> StagedServiceUnits(const PhaseContext& ctx) {
  namespace fs = std::filesystem;
  const fs::path staging = ctx.config.ImageDir + "/unpackaged_services_restore";
  std::vector<std::string> units;
  auto add = [&](const std::string& name) {
    if (std::find(units.begin(), units.end(), name) == units.end()) units.push_back(name);
  };
  std::error_code ec;
  // Only direct children are read, so drop-in directories such as app.service.d add nothing. Only
  // regular files ending in ".service" count.
  for (const char* dir : {"etc/systemd/system", "lib/systemd/system", "usr/lib/systemd/system"}) {
    for (const auto& e : fs::directory_iterator(staging / dir, ec)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file(ec) && EndsWith(name, ".service")) add(name);
    }
  }
  // An init script runs as the unit systemd generates under the script's name.
  for (const auto& e : fs::directory_iterator(staging / "etc/init.d", ec)) {
    // Every regular file in etc/init.d contributes "<name>.service", whatever its mode.
    if (e.is_regular_file(ec)) add(e.path().filename().string() + ".service");
  }
  std::sort(units.begin(), units.end());
  return units;
}

}  // namespace kestran
