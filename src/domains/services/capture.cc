/*
 * Captures the source host's systemd service inventory. It lists service unit files once, asks for
 * every unit's active state in one batched query, logs the counts as text and events, and writes
 * the list as JSON to ImageDir/services.json unless DryRun is set. Every failure goes through
 * failCapture, which logs a text line and a backupServices_error event and returns the underlying
 * status unchanged.
 */
#include "domains/services/services.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/files.h"
#include "config/config.h"
#include "domains/services/unit_query.h"

namespace kestran {
namespace {

// Loops until every byte is written, because write may accept only part of the buffer. EINTR is
// retried, and any other error is returned with the path in its message.
Status writeAll(int fd, const std::string& path, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Errorf("write {}: {}", path, strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return Status::Ok();
}

// The returned status is the cause itself, not the logged message, so callers see, for example,
// "exit status 1" rather than the "ERROR: ..." text.
Status failCapture(Logs& logs, const std::string& message, Status cause) {
  LogText(logs, message);
  LogEvent(logs, "backupServices_error", {{"error", message}});
  return cause;
}

}  // namespace

Status BackupServices(PhaseContext& ctx) {
  LogText(ctx.logs, "[Source] Backing up systemd services...");
  LogEvent(ctx.logs, "backupServices_start", {{"message", "Collecting service states..."}});

  // --no-legend drops the header and footer, so every remaining line is a unit row of name, file
  // state and preset.
  CommandResult listing = ctx.runner.Run(MakeCommand(
      {"systemctl", "list-unit-files", "--type=service", "--no-pager", "--no-legend"}));
  if (!listing.status.ok()) {
    return failCapture(ctx.logs,
                       fmt::format("ERROR: failed to list unit files: {}", listing.status.message()),
                       listing.status);
  }

  std::vector<ServiceInfo> services;
  std::vector<std::string> names;
  // TrimSpace removes the trailing newline so no empty last line is produced. Blank or one-word
  // lines are then skipped by the field check.
  for (const std::string& line : SplitLines(TrimSpace(listing.out))) {
    std::vector<std::string> fields = SplitFields(line);
    if (fields.size() < 2) continue;
    // Enabled is true only for a file state of exactly "enabled"; "enabled-runtime", "static" and
    // "masked" all count as not enabled. Active is filled in after the batched query.
    services.push_back({fields[0], fields[1] == "enabled", false});
    names.push_back(fields[0]);
  }
  // One is-active call answers the whole inventory instead of one child per unit.
  std::vector<std::string> states = queryActiveStates(ctx.runner, names);
  // The loop indexes states by position, so it relies on queryActiveStates returning one entry per
  // name, in the same order.
  int active = 0;
  for (size_t i = 0; i < services.size(); ++i) {
    services[i].Active = states[i] == "active";
    if (services[i].Active) ++active;
  }
  int total = static_cast<int>(services.size());

  LogText(ctx.logs, fmt::format("Collected {} services from source system ({} active, {} inactive).",
                                total, active, total - active));
  LogEvent(ctx.logs, "source_services_collected", {{"services", ServiceListJSON(services)}});
  LogEvent(ctx.logs, "Dashboard_source_services_collected",
           {{"total_count", total}, {"active_count", active}, {"inactive_count", total - active}});

  std::string path = ctx.config.ImageDir + "/services.json";
  if (ctx.config.DryRun) {
    LogText(ctx.logs, fmt::format("[DRY RUN] Would write {} services to {}", total, path));
  } else {
    // O_TRUNC replaces any earlier backup. The 0666 mode is reduced by the process umask, and
    // O_CLOEXEC keeps the descriptor out of child processes.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      Status cause = Status::Errorf("open {}: {}", path, strerror(errno));
      return failCapture(
          ctx.logs, fmt::format("ERROR: Cannot create services backup file: {}", cause.message()),
          cause);
    }
    Status written = writeAll(fd, path, EncodeServicesFile(services));
    // The close result is always checked, but a close error replaces the status only when the
    // write succeeded, so the first failure is the one reported.
    if (close(fd) != 0 && written.ok()) {
      written = Status::Errorf("close {}: {}", path, strerror(errno));
    }
    if (!written.ok()) {
      // Write and close failures both take this path and end the phase before the success lines
      // are logged.
      return failCapture(
          ctx.logs, fmt::format("ERROR: Cannot encode services to JSON: {}", written.message()),
          written);
    }
    LogText(ctx.logs, fmt::format("Wrote {} services to {}", total, path));
  }

  LogText(ctx.logs, "[Source] Service backup complete.");
  LogEvent(ctx.logs, "backupServices_complete", {{"message", "Service backup complete."}});
  return Status::Ok();
}

}  // namespace kestran
