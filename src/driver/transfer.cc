/*
 * Copies the image directory from this host to the same path on the destination, and copies it
 * once more after the critical services are stopped. transferData logs its start and stops there
 * in a dry run. Otherwise it checks space on the destination, creates the remote directory over
 * SSH, then runs scp once or rsync RsyncPasses times with the operator's terminal attached.
 * finalSyncAfterQuiesce stops the active critical services, then runs one more copy through
 * runCmd. Both build their arguments with RsyncArgs and ScpArgs, so every copy has the same source
 * and target.
 */
#include "driver/transfer.h"

#include "common/disk_space.h"
#include "common/files.h"
#include "config/config.h"
#include "driver/remote.h"

namespace kestran {

// The trailing slash on both sides makes rsync fill the remote directory of the same path instead
// of nesting a copy inside it. --delete removes remote files that are gone from the source, and
// --partial-dir keeps interrupted files for the next pass to resume. HostForCopy brackets IPv6
// addresses: fd00::2 becomes [fd00::2].
std::vector<std::string> RsyncArgs(const Config& config, bool with_progress) {
  std::vector<std::string> args = {"-avz", "--delete", "--partial",
                                   "--partial-dir=.rsync-partial"};
  // Only the terminal passes ask for progress; the final sync passes false.
  if (with_progress) args.push_back("--progress");
  args.insert(args.end(), {"-e", "ssh -o Compression=no", config.ImageDir + "/",
                           HostForCopy(config.DestinationIP) + ":" + config.ImageDir + "/"});
  return args;
}

// For an ImageDir of /srv/img the target is host:/srv, so scp -r recreates img there.
std::vector<std::string> ScpArgs(const Config& config) {
  // The copy lands in the parent, so the directory merges into the existing one of the same
  // name instead of nesting inside it.
  return {"-r", config.ImageDir,
          HostForCopy(config.DestinationIP) + ":" + DirName(CleanPath(config.ImageDir))};
}

Status transferData(PhaseContext& ctx) {
  const Config& c = ctx.config;
  LogText(ctx.logs,
          fmt::format("[Transfer] Preparing to send '{}' to {}...", c.ImageDir, c.DestinationIP));
  LogEvent(ctx.logs, "transfer_started",
           {{"destination", c.DestinationIP}, {"method", c.TransferMethod}});
  // A dry run stops after the two start entries, before the space check or any remote command.
  if (c.DryRun) {
    LogText(ctx.logs, "[DRY RUN] Would create directory on remote side and transfer files.");
    return Status::Ok();
  }

  // Runs before the mkdir, so a destination without room fails before anything is created there.
  // This error is wrapped, while the mkdir and copy errors below are returned unchanged.
  if (Status s = CheckDiskSpace(ctx.runner, c.DestinationIP, c.ImageDir, c.ImageDir, ctx.logs);
      !s.ok()) {
    LogText(ctx.logs, "ERROR: Disk space check failed: " + s.message());
    LogEvent(ctx.logs, "transfer_diskspace_error", {{"error", s.message()}});
    return s.Wrap("disk space check failed");
  }

  // ShellQuote is needed because the remote shell parses the command line again; mkdir -p also
  // succeeds when the directory already exists.
  if (Status s = runSSH(ctx, {"mkdir", "-p", ShellQuote(c.ImageDir)}); !s.ok()) {
    LogText(ctx.logs, "ERROR: Could not create remote directory: " + s.message());
    return s;
  }

  if (c.TransferMethod == "RSYNC") {
    // Each later pass sends only what changed since the pass before. With RsyncPasses at 0 or less
    // no copy runs, yet the transfer still logs completion.
    for (int64_t pass = 1; pass <= c.RsyncPasses; ++pass) {
      std::string line = fmt::format("Incremental sync pass {}/{}...", pass, c.RsyncPasses);
      LogText(ctx.logs, line);
      // rsync's own --progress figures follow on the terminal.
      ctx.out << line << "\n" << std::flush;
      // The first failing pass ends the loop, and later passes are not tried.
      if (Status s = runLocalInteractiveCmd(ctx.runner, "rsync", RsyncArgs(c, true)); !s.ok()) {
        LogText(ctx.logs, fmt::format("ERROR: rsync pass {} failed: {}", pass, s.message()));
        return s;
      }
    }
  } else if (Status s = runLocalInteractiveCmd(ctx.runner, "scp", ScpArgs(c)); !s.ok()) {
    LogText(ctx.logs, "ERROR: scp transfer failed: " + s.message());
    return s;
  }

  LogText(ctx.logs, "[Transfer] Completed.");
  LogEvent(ctx.logs, "transfer_completed",
           {{"destination", c.DestinationIP}, {"method", c.TransferMethod}});
  return Status::Ok();
}

Status finalSyncAfterQuiesce(PhaseContext& ctx) {
  const Config& c = ctx.config;
  LogText(ctx.logs, "Stopping critical services on source for final sync...");
  LogJSON(ctx.logs, "Final Sync",
          JSONString("Stopping critical services on source for final sync..."));
  // Only services that are active now are stopped. The activity probes still run in a dry run.
  for (const std::string& service : c.CriticalServices) {
    if (!isServiceActive(ctx.runner, service)) continue;
    LogText(ctx.logs, "Stopping service: " + service);
    if (c.DryRun) {
      LogText(ctx.logs, "[DRY RUN] skipping systemctl stop " + service);
    } else {
      // A service that refuses to stop does not hold up the copy.
      (void)runCmd(ctx.runner, "systemctl", {"stop", service});
    }
  }
  if (c.DryRun) {
    LogText(ctx.logs, "[DRY RUN] Final rsync pass with --delete would happen here.");
    return Status::Ok();
  }
  // Unlike the transfer passes, this copy runs through runCmd, without the terminal and without
  // --progress, and its status is returned as is.
  if (c.TransferMethod == "RSYNC") return runCmd(ctx.runner, "rsync", RsyncArgs(c, false));
  return runCmd(ctx.runner, "scp", ScpArgs(c));
}

}  // namespace kestran
