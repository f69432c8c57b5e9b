/*
 * Installs the network definitions captured on the source. restoreNetworkWithEnv checks for
 * <image>/network.tar.gz, unpacks it into networkStaging with tar, and detects the destination's
 * family from ctx.root. It then hands the staged networkBackup directory to installStaged, which
 * picks files by name. Afterwards it either logs manual restart instructions, when
 * insideSSHSession sees an SSH variable, or runs the family's restart command with one fallback;
 * commands go through ctx.runner, install paths resolve under ctx.root, and progress is reported
 * through ctx.logs as text lines and start, error and complete events.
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

enum class Family { kRedHat, kDebian, kUnknown };

// Returns the entries of dir sorted by name, without "." and "..". readdir order is unspecified,
// so sorting fixes the install and log order. A directory that cannot be opened yields an empty
// list.
std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Installs the staged copies that belong to the destination's family.
void installStaged(PhaseContext& ctx, Family family, const std::string& staged_dir) {
  // Red Hat takes only ifcfg-* into network-scripts. Other families map *.yaml to /etc/netplan,
  // "interfaces" to /etc/network/interfaces, and interfaces.d_<name> into
  // /etc/network/interfaces.d; any other name is skipped.
  for (const std::string& name : sortedEntries(staged_dir)) {
    std::string src = staged_dir + "/" + name;
    if (family == Family::kRedHat) {
      if (!StartsWith(name, "ifcfg-")) continue;
      std::string dst = "/etc/sysconfig/network-scripts/" + name;
      // Resolve places the absolute destination under the context's root, while the logged
      // destination stays the unresolved path.
      if (Status s = CopyFile(src, ctx.root.Resolve(dst)); !s.ok()) {
        LogText(ctx.logs, fmt::format("WARNING: Could not restore {}: {}", src, s.message()));
        continue;
      }
      LogText(ctx.logs, fmt::format("Restored network file {} -> {}", src, dst));
      continue;
    }
    // Only the Debian family reaches this point, because the caller does not call installStaged
    // for kUnknown.
    std::string dst;
    bool warn = false;  // only netplan failures are reported; ifupdown ones are passed over
    if (EndsWith(name, ".yaml")) {
      dst = "/etc/netplan/" + name;
      warn = true;
    } else if (name == "interfaces") {
      dst = "/etc/network/interfaces";
    } else if (StartsWith(name, "interfaces.d_")) {
      // Strips the 13-character prefix, e.g. "interfaces.d_eth1" installs as
      // /etc/network/interfaces.d/eth1.
      dst = "/etc/network/interfaces.d/" + name.substr(std::string("interfaces.d_").size());
    } else {
      continue;
    }
    if (Status s = CopyFile(src, ctx.root.Resolve(dst)); !s.ok()) {
      if (warn) LogText(ctx.logs, fmt::format("WARNING: Could not restore {}: {}", src, s.message()));
      continue;
    }
    LogText(ctx.logs, fmt::format("Restored {} -> {}", src, dst));
  }
}

// Inside an SSH session a restart could cut the operator off: leave instructions instead.
void logManualRestart(Logs& logs, Family family) {
  // For kUnknown no command lines are printed, only the surrounding notice and banner.
  const char* rule = "========================================";
  LogText(logs, rule);
  LogText(logs, "IMPORTANT: Network restart required but SSH session detected");
  LogText(logs, rule);
  LogText(logs, "Network configuration files have been restored, but automatic restart");
  LogText(logs, "has been skipped to prevent dropping the SSH connection.");
  LogText(logs, "");
  LogText(logs, "MANUAL ACTION REQUIRED after migration completes:");
  if (family == Family::kRedHat) {
    LogText(logs, "  Run: systemctl restart network");
    LogText(logs, "  OR:  systemctl restart NetworkManager");
    LogText(logs, "  OR:  Reboot the system");
  } else if (family == Family::kDebian) {
    LogText(logs, "  Run: netplan apply");
    LogText(logs, "  OR:  systemctl restart networking");
    LogText(logs, "  OR:  Reboot the system");
  }
  LogText(logs, "");
  LogText(logs, "WARNING: The new network configuration will NOT be active until you");
  LogText(logs, "manually restart the network or reboot the system.");
  LogText(logs, rule);
}

// Output is discarded and only the status is kept; for a non-zero exit its message reads like
// "exit status 5".
Status runQuiet(PhaseContext& ctx, std::vector<std::string> argv) {
  return ctx.runner.Run(MakeCommand(std::move(argv), Stream::kDiscard)).status;
}

// Each family gets one primary command and one fallback, tried only when the first fails. Failures
// are only warnings, and the closing line is logged even when both fail or, for kUnknown, when
// nothing runs.
void restartNetwork(PhaseContext& ctx, Family family) {
  LogText(ctx.logs, "Local execution detected - safe to restart network automatically");
  if (family == Family::kRedHat) {
    LogText(ctx.logs, "Restarting network service...");
    if (Status s = runQuiet(ctx, {"systemctl", "restart", "network"}); !s.ok()) {
      LogText(ctx.logs, fmt::format("Warning: network restart failed: {}", s.message()));
      LogText(ctx.logs, "Trying NetworkManager instead...");
      if (Status s2 = runQuiet(ctx, {"systemctl", "restart", "NetworkManager"}); !s2.ok()) {
        LogText(ctx.logs, fmt::format("Warning: NetworkManager restart also failed: {}", s2.message()));
      }
    }
  } else if (family == Family::kDebian) {
    LogText(ctx.logs, "Applying network configuration...");
    if (Status s = runQuiet(ctx, {"netplan", "apply"}); !s.ok()) {
      LogText(ctx.logs, fmt::format("Warning: netplan apply failed: {}", s.message()));
      LogText(ctx.logs, "Trying networking service restart...");
      if (Status s2 = runQuiet(ctx, {"systemctl", "restart", "networking"}); !s2.ok()) {
        LogText(ctx.logs, fmt::format("Warning: networking restart also failed: {}", s2.message()));
      }
    }
  }
  LogText(ctx.logs, "Network restart complete");
}

}  // namespace

bool insideSSHSession(const EnvLookup& getenv) {
  for (const char* name : {"SSH_CONNECTION", "SSH_CLIENT", "SSH_TTY"}) {
    // An empty value counts as unset, matching EnvLookup returning "" for unset variables.
    if (!getenv(name).empty()) return true;
  }
  return false;
}

Status RestoreNetwork(PhaseContext& ctx) { return restoreNetworkWithEnv(ctx, GetEnv); }

Status restoreNetworkWithEnv(PhaseContext& ctx, const EnvLookup& getenv) {
  LogText(ctx.logs, "[Destination] Restoring network configuration...");
  LogEvent(ctx.logs, "restoreNetwork_start", {{"message", "Restoring network configs..."}});

  const std::string& image = ctx.config.ImageDir;
  std::string archive = image + "/network.tar.gz";
  struct stat st;
  // Any stat failure, not only absence, ends the phase here with Ok and without the complete
  // event.
  if (stat(archive.c_str(), &st) != 0) {
    LogText(ctx.logs, "No network.tar.gz found. Skipping network restore.");
    return Status::Ok();
  }

  std::string staging = image + "/networkStaging";
  if (ctx.config.DryRun) {
    LogText(ctx.logs, "[DRY RUN] Would extract network.tar.gz to staging.");
  } else {
    // Failing to create the staging directory is the only error this phase returns; it is logged
    // with an error event, and no completion follows.
    if (Status s = MkdirAll(staging, 0755); !s.ok()) {
      std::string msg = fmt::format("Cannot create staging dir for network restore: {}", s.message());
      LogText(ctx.logs, msg);
      LogEvent(ctx.logs, "restoreNetwork_error", {{"error", msg}});
      return s;
    }
    // Archive members are networkBackup/<name>, so the copies land in staging/networkBackup, which
    // staged_dir names below.
    Status s = runQuiet(ctx, {"tar", "-xzf", archive, "-C", staging});
    if (!s.ok()) {
      // Whatever was unpacked before the failure is still installed below.
      LogText(ctx.logs, "ERROR extracting network.tar.gz: " + s.message());
      // The event carries the bare runner message, while the text line adds a prefix.
      LogEvent(ctx.logs, "restoreNetwork_error", {{"error", s.message()}});
    } else {
      LogText(ctx.logs, fmt::format("Extracted {} -> {}", archive, staging));
    }
  }

  // Dry run skips family detection, installation and the restart entirely.
  if (ctx.config.DryRun) {
    LogText(ctx.logs, "[DRY RUN] Would restore network files from staging to system paths.");
  } else {
    // Red Hat is checked first, so a root that matches both families is treated as Red Hat.
    Family family = IsRHELbased(ctx.root)     ? Family::kRedHat
                    : IsDebianBased(ctx.root) ? Family::kDebian
                                              : Family::kUnknown;
    std::string staged_dir = staging + "/networkBackup";
    if (family == Family::kUnknown) {
      LogText(ctx.logs, "Unknown distro. Skipping network restore.");
    } else if (IsDirectory(staged_dir)) {
      installStaged(ctx, family, staged_dir);
    }
    // The restart decision is made for every family, kUnknown included, whether or not anything
    // was installed.
    if (insideSSHSession(getenv)) {
      logManualRestart(ctx.logs, family);
    } else {
      restartNetwork(ctx, family);
    }
  }

  LogText(ctx.logs, "[Destination] Network restore complete.");
  LogEvent(ctx.logs, "restoreNetwork_complete", {{"message", "Network restore complete."}});
  return Status::Ok();
}

}  // namespace kestran
