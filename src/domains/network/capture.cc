/*
 * Copies the source system's network configuration into the image's networkBackup directory and
 * packs those copies into network.tar.gz. BackupNetwork creates the directory and picks the Red
 * Hat or Debian layout from the distribution family. NetworkCapture copies files found under the
 * system root and records each successful copy in copied_, which archive reads, so archive must
 * come after the capture calls. Copy and archive failures are logged and the phase still succeeds;
 * only failing to create the backup directory returns an error.
 */
#include "domains/network/network.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/distro.h"
#include "common/files.h"
#include "common/log.h"
#include "config/config.h"

namespace kestran {
namespace {

// Entry names of a directory in lexical order, or an error when it cannot be opened.
StatusOr<std::vector<std::string>> sortedEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return Status::Errorf("open {}: {}", dir, strerror(errno));
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(d);
  // readdir returns entries in no set order; sorting makes copies and logs come out the same on
  // every run.
  std::sort(names.begin(), names.end());
  return names;
}

// Depth-first walk in name order; calls visit with each non-directory entry (path below the
// root as seen by the system). Directories that cannot be read are passed over.
template <typename Visit>
void walkFiles(const SysRoot& root, const std::string& dir, const Visit& visit) {
  // Paths stay as the system sees them and are mapped through the root only to touch the
  // filesystem, so visit and the logs get system paths.
  auto names = sortedEntries(root.Resolve(dir));
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    std::string path = dir + "/" + name;
    struct stat st;
    // lstat does not follow links, so a symbolic link, even one to a directory, is handed to visit
    // rather than descended into.
    if (lstat(root.Resolve(path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walkFiles(root, path, visit);
    } else {
      visit(path, name);
    }
  }
}

class NetworkCapture {
 public:
  NetworkCapture(PhaseContext& ctx, std::string backup_dir)
      : ctx_(ctx), backup_dir_(std::move(backup_dir)) {}

  void captureRedHat() {
    const std::string scripts = "/etc/sysconfig/network-scripts";
    auto names = sortedEntries(ctx_.root.Resolve(scripts));
    // Both a failed listing and a path that is not a directory count as absent.
    if (!names.ok() || !IsDirectory(ctx_.root.Resolve(scripts))) {
      LogText(ctx_.logs, fmt::format("Skipping {}; not found or inaccessible.", scripts));
      return;
    }
    for (const std::string& name : *names) {
      // Only ifcfg- entries are taken, from this directory alone without descending.
      if (!StartsWith(name, "ifcfg-")) continue;
      std::string src = scripts + "/" + name;
      std::string dst = backup_dir_ + "/" + name;
      // A dry run logs the copy but records nothing, so archive has nothing to pack.
      if (ctx_.config.DryRun) {
        LogText(ctx_.logs, fmt::format("[DRY RUN] Would copy {} -> {}", src, dst));
        continue;
      }
      Status s = CopyFile(ctx_.root.Resolve(src), dst);
      if (!s.ok()) {
        LogText(ctx_.logs, fmt::format("WARNING: Could not copy {}: {}", src, s.message()));
        continue;
      }
      copied_.push_back(name);
      LogText(ctx_.logs, fmt::format("Copied {} -> {}", src, dst));
    }
  }

  void captureDebian() {
    if (IsDirectory(ctx_.root.Resolve("/etc/netplan"))) {
      walkFiles(ctx_.root, "/etc/netplan", [&](const std::string& src, const std::string& name) {
        // Taken from any depth under /etc/netplan but stored under the base name alone.
        if (EndsWith(name, ".yaml")) copyQuietly(src, name);
      });
    }
    if (PathExists(ctx_.root.Resolve("/etc/network/interfaces"))) {
      copyQuietly("/etc/network/interfaces", "interfaces");
    }
    const std::string dropins = "/etc/network/interfaces.d";
    if (IsDirectory(ctx_.root.Resolve(dropins))) {
      auto names = sortedEntries(ctx_.root.Resolve(dropins));
      if (names.ok()) {
        // Drop-ins from this level only, prefixed with interfaces.d_ so they stay apart from the
        // interfaces file in the flat backup directory.
        for (const std::string& name : *names) copyQuietly(dropins + "/" + name, "interfaces.d_" + name);
      }
    }
  }

  // Packs the copies made in this run; a failure is logged and the phase still completes.
  void archive() {
    if (ctx_.config.DryRun || copied_.empty()) return;
    const std::string& image = ctx_.config.ImageDir;
    std::string tarball = image + "/network.tar.gz";
    std::string list_text;
    // Names are relative to the image directory, where tar runs, so the archive holds
    // networkBackup/<name> entries.
    for (const std::string& name : copied_) list_text += "networkBackup/" + name + "\n";
    // A private list file: a fixed name in a shared temporary directory could be planted.
    auto list = MakeTempFile("networkFilesList");
    if (list.ok()) (void)WriteStringToFile(*list, list_text);
    Command tar = MakeCommand({"tar", "-czf", tarball, "-T", list.ok() ? *list : ""},
                              Stream::kDiscard);
    tar.dir = image;
    CommandResult r = ctx_.runner.Run(tar);
    // The list file is removed whether or not tar succeeded.
    if (list.ok()) RemoveAll(*list);
    if (!r.status.ok()) {
      std::string msg = fmt::format("ERROR tarring network files: {}", r.status.message());
      LogText(ctx_.logs, msg);
      LogEvent(ctx_.logs, "backupNetwork_error", {{"error", msg}});
      return;
    }
    LogText(ctx_.logs, "Created network.tar.gz in " + image);
  }

 private:
  // Debian-family copies: a failed copy is passed over without a message.
  void copyQuietly(const std::string& src, const std::string& copy_name) {
    std::string dst = backup_dir_ + "/" + copy_name;
    if (ctx_.config.DryRun) {
      LogText(ctx_.logs, fmt::format("[DRY RUN] Would copy {} -> {}", src, dst));
      return;
    }
    if (!CopyFile(ctx_.root.Resolve(src), dst).ok()) return;
    copied_.push_back(copy_name);
    LogText(ctx_.logs, fmt::format("Copied {} -> {}", src, dst));
  }

  PhaseContext& ctx_;
  std::string backup_dir_;
  std::vector<std::string> copied_;  // file names inside networkBackup, in copy order
};

}  // namespace

Status BackupNetwork(PhaseContext& ctx) {
  LogText(ctx.logs, "[Source] Backing up network configuration...");
  LogEvent(ctx.logs, "backupNetwork_start", {{"message", "Backing up network configs..."}});

  std::string backup_dir = ctx.config.ImageDir + "/networkBackup";
  if (Status s = MkdirAll(backup_dir, 0755); !s.ok()) {
    std::string msg = fmt::format("Could not create network backup dir: {}", s.message());
    LogText(ctx.logs, "ERROR: " + msg);
    LogEvent(ctx.logs, "backupNetwork_error", {{"error", msg}});
    // Returns the directory error itself; the logged message adds the context.
    return s;
  }

  NetworkCapture capture(ctx, backup_dir);
  // Red Hat is checked first, so a root matching both families is treated as Red Hat.
  if (IsRHELbased(ctx.root)) {
    capture.captureRedHat();
  } else if (IsDebianBased(ctx.root)) {
    capture.captureDebian();
  } else {
    LogText(ctx.logs, "Unknown distro. Skipping network backup.");
  }
  // Runs on every path, including an unknown distribution, where it returns at once because
  // nothing was copied.
  capture.archive();

  LogText(ctx.logs, "[Source] Network backup complete.");
  LogEvent(ctx.logs, "backupNetwork_complete", {{"message", "Network backup complete."}});
  return Status::Ok();
}

}  // namespace kestran
