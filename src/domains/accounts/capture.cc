/*
 * Captures the source host's account files for migration. Each of the four files is copied under
 * the image directory with its own mode, and the copies are packed into a gzip tar that is made
 * 0600 before tar writes into it. The user and group line counts are then logged as events.
 * BackupUsersGroups drives the run, while CopyKeepingMode and MakeArchive do the file work.
 * Failures after the backup directory exists are only logged, and a temporary list file naming the
 * archive members is removed at the end.
 */
#include "domains/accounts/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "config/config.h"

namespace kestran {
namespace {

// Longest line the counters read; a longer one ends the count.
constexpr size_t kMaxLineLength = 64 * 1024;

// Copy order is archive order.
constexpr const char* kAccountFiles[] = {"/etc/passwd", "/etc/group", "/etc/shadow",
                                         "/etc/gshadow"};

// Copies the file so that the copy is never more open than its source, also when a copy from
// an earlier run (with another mode) is already there.
Status CopyKeepingMode(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (stat(src.c_str(), &st) != 0) {
    return Status::Errorf("stat {}: {}", src, strerror(errno));
  }
  // Keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits, so a
  // 0640 source gives 0640.
  const mode_t mode = st.st_mode & 07777;
  // An existing copy is narrowed before new content goes into it; for example, a stale 0644 shadow
  // copy becomes 0000 first. The result is not checked, because the chmod after the copy decides
  // success.
  if (PathExists(dst)) chmod(dst.c_str(), mode);
  if (Status s = CopyFile(src, dst); !s.ok()) return s;
  // Applied again after the copy, so the destination ends with the source mode whether it existed
  // before or not.
  if (chmod(dst.c_str(), mode) != 0) return Status::Errorf("chmod {}: {}", dst, strerror(errno));
  return Status::Ok();
}

// Creates or truncates the archive as 0600 before tar writes into it, so the account hashes
// never sit in a file others can read.
Status PrepareClosedFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the archive path is a symbolic link, and O_TRUNC empties a
  // stale archive.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Status::Errorf("open {}: {}", path, strerror(errno));
  // The 0600 given to open applies only when the file is created, and then under the umask, so an
  // existing 0644 archive is narrowed here. errno is saved before close can change it.
  int rc = fchmod(fd, 0600);
  int e = errno;
  close(fd);
  if (rc != 0) return Status::Errorf("chmod {}: {}", path, strerror(e));
  return Status::Ok();
}

void LogBackupError(Logs& logs, const std::string& message) {
  LogJSON2(logs, "backupUsers_error", nlohmann::json{{"error", message}}, ValueKind::kStringMap);
}

// Packs the copied files; failures are logged and the phase goes on.
void MakeArchive(PhaseContext& ctx, const std::string& backup_dir,
                 const std::vector<std::string>& copied, std::string* list_file) {
  const std::string archive = ctx.config.ImageDir + "/userGroupFiles.tar.gz";
  std::string list;
  // Bare file names, one per line; with -C backup_dir, tar stores them without a directory, so the
  // archive unpacks flat.
  for (const std::string& path : copied) list += BaseName(path) + "\n";
  Status status = Status::Ok();
  StatusOr<std::string> tmp = MakeTempFile("userGroupList");
  if (tmp.ok()) {
    *list_file = *tmp;
    status = WriteStringToFile(*tmp, list);
  } else {
    status = tmp.status();
  }
  if (status.ok()) status = PrepareClosedFile(archive);
  if (status.ok()) {
    CommandResult r = ctx.runner.Run(MakeCommand(
        {"tar", "-czf", archive, "-C", backup_dir, "-T", *list_file}, Stream::kDiscard));
    status = r.status;
  }
  if (!status.ok()) {
    const std::string m = fmt::format("ERROR tarring user/group files: {}", status.message());
    LogText(ctx.logs, m);
    LogBackupError(ctx.logs, m);
    return;
  }
  // Narrowed once more after tar has written the archive; the result is not checked.
  chmod(archive.c_str(), 0600);
  LogText(ctx.logs, "Created userGroupFiles.tar.gz in " + ctx.config.ImageDir);
}

}  // namespace

int lineCount(const std::string& path) {
  StatusOr<std::string> content = ReadFileToString(path);
  if (!content.ok()) return 0;
  int count = 0;
  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Lines counted before an overlong one stand: one, two, a 70000-byte line, three gives 2.
    if (line.size() > kMaxLineLength) break;
    if (!TrimSpace(line).empty()) ++count;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return count;
}

std::pair<int, int> countUsersAndGroups(const SysRoot& root) {
  return {lineCount(root.Resolve("/etc/passwd")), lineCount(root.Resolve("/etc/group"))};
}

Status BackupUsersGroups(PhaseContext& ctx) {
  LogText(ctx.logs, "Backing up users and groups (including shadow info)...");
  LogEvent(ctx.logs, "backupUsers_start", {{"message", "Collecting user and group files..."}});

  const std::string backup_dir = ctx.config.ImageDir + "/usersGroupsBackup";
  // The directory is created even in a dry run; this is the only failure the phase returns.
  if (Status s = MkdirAll(backup_dir, 0755); !s.ok()) {
    const std::string m = fmt::format("Cannot create users/groups backup dir: {}", s.message());
    LogText(ctx.logs, "ERROR: " + m);
    LogBackupError(ctx.logs, m);
    return s;
  }

  std::vector<std::string> copied;
  for (const char* file : kAccountFiles) {
    const std::string target = backup_dir + "/" + BaseName(file);
    if (ctx.config.DryRun) {
      LogText(ctx.logs, fmt::format("[DRY RUN] Would copy {} -> {}", file, target));
      continue;
    }
    // Sources are read through ctx.root, while copies go straight under ImageDir. A failed copy is
    // only a warning and is left out of the archive and the event.
    if (Status s = CopyKeepingMode(ctx.root.Resolve(file), target); !s.ok()) {
      LogText(ctx.logs, fmt::format("WARNING: Could not copy {}: {}", file, s.message()));
      continue;
    }
    LogText(ctx.logs, fmt::format("Copied {} -> {}", file, target));
    copied.push_back(target);
  }

  std::string list_file;
  if (ctx.config.DryRun) {
    LogText(ctx.logs, "[DRY RUN] Would tar user/group files into userGroupFiles.tar.gz");
  } else if (!copied.empty()) {
    MakeArchive(ctx, backup_dir, copied, &list_file);
  }

  const auto [users, groups] = countUsersAndGroups(ctx.root);
  LogText(ctx.logs, fmt::format("Found {} users and {} groups on the system.", users, groups));
  nlohmann::ordered_json data;
  data["userGroupFiles"] = copied.empty() ? nlohmann::ordered_json(nullptr)
                                          : nlohmann::ordered_json(copied);
  data["userCount"] = users;
  data["groupCount"] = groups;
  LogEvent(ctx.logs, "source_users_collected", data);
  LogEvent(ctx.logs, "Dashboard_source_users", data);

  LogText(ctx.logs, "Backup of users and groups completed.");
  LogEvent(ctx.logs, "backupUsers_complete", {{"message", "Users & groups backup complete."}});
  // list_file stays empty when no temp file was made, so nothing is removed then.
  if (!list_file.empty()) unlink(list_file.c_str());
  return Status::Ok();
}

}  // namespace kestran
