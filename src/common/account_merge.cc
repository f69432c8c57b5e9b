/*
 * Merges account entries from saved files into a destination's /etc/passwd, /etc/group,
 * /etc/shadow and /etc/gshadow by appending only lines that collide with nothing already there.
 * Each merge first reads the destination into indexes by name and by id, makes a `cp -a` backup,
 * and then opens the destination for appending. It then walks the source lines, which are trimmed,
 * with blank and "#" lines dropped. A line is skipped when its name or id is already taken. Each
 * appended entry is added to the indexes, so a later duplicate in the source collides with it.
 * Collisions that need a person's decision are gathered into one closing warning line.
 */
#include "common/account_merge.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "config/config.h"

namespace kestran {
namespace {

// Longest line the account readers accept; a longer one ends the reading with an error.
constexpr size_t kMaxLineLength = 64 * 1024;

// Splits on every colon and keeps empty fields, so there is always at least one field: "a::b"
// gives three, and an empty line gives one empty field.
std::vector<std::string> SplitColons(std::string_view line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t colon = line.find(':', start);
    if (colon == std::string_view::npos) {
      fields.emplace_back(line.substr(start));
      return fields;
    }
    fields.emplace_back(line.substr(start, colon - start));
    start = colon + 1;
  }
}

// Decimal integer with an optional sign, within 64 bits.
StatusOr<int64_t> ParseID(const std::string& text) {
  // `std::from_chars` does not accept a leading '+', so the sign is removed here and only '-' is
  // put back before converting; "+42" becomes "42".
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Only digits may follow the sign, which rejects "", "-", " 5" and "1e3" before any conversion.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Status::Errorf("parsing \"{}\": invalid syntax", text);
  }
  std::string normalized = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(normalized.data(), normalized.data() + normalized.size(), value);
  // Too many digits to fit in 64 bits are reported as out of range, for example
  // "99999999999999999999".
  if (ec != std::errc() || ptr != normalized.data() + normalized.size()) {
    return Status::Errorf("parsing \"{}\": value out of range", text);
  }
  return value;
}

// The lines of an account file as the merges read them: trimmed, empty and "#" lines passed
// over. `error` is set (and reading stops) at a line longer than the limit.
struct AccountLines {
  std::vector<std::string> lines;
  std::optional<Status> error;
};

// Lines before an over-long line stay in `lines` when `error` is set, so a merge still handles
// them and reports the error afterwards.
AccountLines SplitAccountLines(std::string_view content) {
  AccountLines result;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    // The length is measured before trimming, so a line of exactly 64 KiB passes and one byte more
    // stops the reading.
    if (end - start > kMaxLineLength) {
      result.error = Status::Error("bufio.Scanner: token too long");
      return result;
    }
    std::string line = TrimSpace(content.substr(start, end - start));
    if (!line.empty() && line[0] != '#') result.lines.push_back(std::move(line));
    // A final newline ends the loop without an extra empty line, because `start` then equals the
    // size.
    start = end + 1;
  }
  return result;
}

// The text before the first colon, or the whole line.
std::string NameOf(const std::string& line) { return line.substr(0, line.find(':')); }

// A malformed line goes to the log with its password field masked: passwd and group lines may
// still carry a hash there on hosts without shadow files.
std::string MaskPasswordField(const std::string& line) {
  // Only the second field is masked: "bob:$6$abc:1000:..." is logged as "bob:********:1000:...".
  // Placeholders that hold no secret are left as written.
  size_t first = line.find(':');
  if (first == std::string::npos) return line;
  size_t second = line.find(':', first + 1);
  size_t end = second == std::string::npos ? line.size() : second;
  std::string_view field = std::string_view(line).substr(first + 1, end - first - 1);
  if (field.empty() || field == "x" || field == "*" || field == "!") return line;
  return line.substr(0, first + 1) + "********" + line.substr(end);
}

// Gives the second colon-separated field, or empty when the line has no colon; a line with only
// one colon gives everything after it.
std::string_view PasswordField(std::string_view line) {
  size_t first = line.find(':');
  if (first == std::string_view::npos) return {};
  size_t end = line.find(':', first + 1);
  return line.substr(first + 1, end == std::string_view::npos ? std::string_view::npos : end - first - 1);
}

// Names in first-seen order without repeats, for the closing "needing attention" line.
void AddOnce(std::vector<std::string>& names, const std::string& name) {
  // A linear scan keeps the first-seen order that the warning line prints.
  for (const std::string& n : names) {
    if (n == name) return;
  }
  names.push_back(name);
}

// An account file opened for appending only: never created, never truncated.
class AppendFile {
 public:
  // The descriptor is closed only when Open succeeded.
  ~AppendFile() {
    if (fd_ >= 0) close(fd_);
  }
  Status Open(const std::string& path) {
    // There is no O_CREAT or O_TRUNC, so a missing file makes Open fail and an existing file's
    // content is never cut. O_APPEND puts every write at the current end of the file.
    fd_ = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd_ < 0) return Status::Errorf("open {}: {}", path, strerror(errno));
    path_ = path;
    return Status::Ok();
  }
  Status WriteLine(const std::string& line) {
    std::string data = line + "\n";
    size_t off = 0;
    // Short writes are continued from `off`, and writes broken by a signal (EINTR) are retried, so
    // a whole line goes out or an error is returned.
    while (off < data.size()) {
      ssize_t n = write(fd_, data.data() + off, data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Status::Errorf("write {}: {}", path_, strerror(errno));
      }
      off += static_cast<size_t>(n);
    }
    return Status::Ok();
  }

 private:
  int fd_ = -1;
  std::string path_;
};

// `cp -a file file.backup.<pid>`, so mode, owner and times of the copy match the original.
StatusOr<std::string> BackUp(PhaseContext& ctx, const std::string& file) {
  // The suffix is this process's id, for example "/etc/passwd.backup.4242".
  std::string backup = file + ".backup." + std::to_string(getpid());
  CommandResult r = ctx.runner.Run(MakeCommand({"cp", "-a", file, backup}, Stream::kDiscard));
  if (!r.status.ok()) return r.status;
  return backup;
}

}  // namespace

StatusOr<PasswdEntry> parsePasswdLine(std::string_view line) {
  // The whole line, as passed, is kept in RawLine; UID and GID must pass ParseID, so "x" or an
  // empty id makes the line malformed.
  std::vector<std::string> f = SplitColons(line);
  if (f.size() != 7) {
    return Status::Errorf("invalid passwd format: expected 7 fields, got {}", f.size());
  }
  StatusOr<int64_t> uid = ParseID(f[2]);
  if (!uid.ok()) return uid.status().Wrap("invalid UID");
  StatusOr<int64_t> gid = ParseID(f[3]);
  if (!gid.ok()) return gid.status().Wrap("invalid GID");
  return PasswdEntry{f[0], f[1], *uid, *gid, f[4], f[5], f[6], std::string(line)};
}

StatusOr<GroupEntry> parseGroupLine(std::string_view line) {
  std::vector<std::string> f = SplitColons(line);
  if (f.size() != 4) {
    return Status::Errorf("invalid group format: expected 4 fields, got {}", f.size());
  }
  StatusOr<int64_t> gid = ParseID(f[2]);
  if (!gid.ok()) return gid.status().Wrap("invalid GID");
  return GroupEntry{f[0], f[1], *gid, f[3], std::string(line)};
}

// Unparseable lines are left out silently. When two lines share a name or a UID, the later line
// replaces the earlier one in that map.
StatusOr<PasswdIndex> readExistingPasswd(const SysRoot& root) {
  StatusOr<std::string> content = ReadFileToString(root.Resolve("/etc/passwd"));
  if (!content.ok()) return content.status();
  AccountLines lines = SplitAccountLines(*content);
  if (lines.error) return *lines.error;
  PasswdIndex index;
  for (const std::string& line : lines.lines) {
    StatusOr<PasswdEntry> e = parsePasswdLine(line);
    if (!e.ok()) continue;
    index.by_name[e->Username] = *e;
    index.by_uid[e->UID] = *e;
  }
  return index;
}

StatusOr<GroupIndex> readExistingGroup(const SysRoot& root) {
  StatusOr<std::string> content = ReadFileToString(root.Resolve("/etc/group"));
  if (!content.ok()) return content.status();
  AccountLines lines = SplitAccountLines(*content);
  if (lines.error) return *lines.error;
  GroupIndex index;
  for (const std::string& line : lines.lines) {
    StatusOr<GroupEntry> e = parseGroupLine(line);
    if (!e.ok()) continue;
    index.by_name[e->GroupName] = *e;
    index.by_gid[e->GID] = *e;
  }
  return index;
}

// Worked cases: 5 and 5 give false, the same account; 110 and 112 give false, since both are
// system ids; 998 and 1002 give true; 1000 and 1001 give true.
bool CollisionNeedsAttention(int64_t existing_id, int64_t source_id) {
  constexpr int64_t kFirstPersonId = 1000;
  if (existing_id == source_id) return false;
  return existing_id >= kFirstPersonId || source_id >= kFirstPersonId;
}

// Example: source "alice:$6$x:..." against existing "alice:$6$y:..." gives true, while a source
// "daemon:*:..." gives false whatever the destination has.
bool ShadowCollisionNeedsAttention(std::string_view existing_line, std::string_view source_line) {
  std::string_view source = PasswordField(source_line);
  // Empty, locked ("!...") and disabled ("*") passwords carry nothing to log in with.
  if (source.empty() || source.front() == '!' || source.front() == '*') return false;
  return PasswordField(existing_line) != source;
}

Status mergePasswdFile(PhaseContext& ctx, const std::string& source) {
  // The destination is indexed before anything is written, so a destination that can't be read
  // fails the merge before any backup is made.
  StatusOr<PasswdIndex> index = readExistingPasswd(ctx.root);
  if (!index.ok()) return index.status().Wrap("failed to read existing passwd");
  StatusOr<std::string> content = ReadFileToString(source);
  if (!content.ok()) return content.status().Wrap("failed to open source passwd");
  const std::string target = ctx.root.Resolve("/etc/passwd");
  StatusOr<std::string> backup = BackUp(ctx, target);
  if (!backup.ok()) return backup.status().Wrap("failed to create passwd backup");
  LogText(ctx.logs, fmt::format("Created backup: {}", *backup));
  AppendFile out;
  if (Status s = out.Open(target); !s.ok()) return s.Wrap("failed to open /etc/passwd for writing");

  int added = 0, skipped = 0, name_collisions = 0, uid_collisions = 0;
  std::vector<std::string> collided;
  auto report_collided = [&] {
    if (collided.empty()) return;
    LogText(ctx.logs, fmt::format("WARNING: Users needing attention (not merged into /etc/passwd): {}",
                                  JoinStrings(collided, ", ")));
  };
  AccountLines lines = SplitAccountLines(*content);
  for (const std::string& line : lines.lines) {
    StatusOr<PasswdEntry> e = parsePasswdLine(line);
    if (!e.ok()) {
      LogText(ctx.logs, fmt::format("WARNING: Skipping malformed passwd line: {}",
                                    MaskPasswordField(line)));
      ++skipped;
      continue;
    }
    // Names are checked before UIDs, so a line matching both counts only as a name collision. Only
    // that branch lets same-id and system-id pairs stay out of the warning.
    if (auto it = index->by_name.find(e->Username); it != index->by_name.end()) {
      LogText(ctx.logs,
              fmt::format("WARNING: Username collision: {} (existing UID={}, source UID={}) - SKIPPED",
                          e->Username, it->second.UID, e->UID));
      ++name_collisions;
      ++skipped;
      if (CollisionNeedsAttention(it->second.UID, e->UID)) AddOnce(collided, e->Username);
      continue;
    }
    // A UID held by a different name always goes into the warning list.
    if (auto it = index->by_uid.find(e->UID); it != index->by_uid.end()) {
      LogText(ctx.logs,
              fmt::format("WARNING: UID collision: {} (existing user={}, source user={}) - SKIPPED",
                          e->UID, it->second.Username, e->Username));
      ++uid_collisions;
      ++skipped;
      AddOnce(collided, e->Username);
      continue;
    }
    if (Status s = out.WriteLine(line); !s.ok()) {
      // The gathered collisions are still logged before the write error is returned.
      report_collided();
      return s.Wrap("failed to write passwd entry");
    }
    // Registering the appended entry makes a later source line with the same name or UID collide
    // with it.
    index->by_name[e->Username] = *e;
    index->by_uid[e->UID] = *e;
    ++added;
  }
  report_collided();
  // A source line over the length limit is reported only after the lines before it have been
  // merged, and the summary line is not logged in that case.
  if (lines.error) return lines.error->Wrap("error reading source passwd");
  LogText(ctx.logs, fmt::format("Passwd merge complete: {} added, {} skipped ({} username "
                                "collisions, {} UID collisions)",
                                added, skipped, name_collisions, uid_collisions));
  return Status::Ok();
}

Status mergeGroupFile(PhaseContext& ctx, const std::string& source) {
  // Same flow as the passwd merge, keyed on group name and GID.
  StatusOr<GroupIndex> index = readExistingGroup(ctx.root);
  if (!index.ok()) return index.status().Wrap("failed to read existing group");
  StatusOr<std::string> content = ReadFileToString(source);
  if (!content.ok()) return content.status().Wrap("failed to open source group");
  const std::string target = ctx.root.Resolve("/etc/group");
  StatusOr<std::string> backup = BackUp(ctx, target);
  if (!backup.ok()) return backup.status().Wrap("failed to create group backup");
  LogText(ctx.logs, fmt::format("Created backup: {}", *backup));
  AppendFile out;
  if (Status s = out.Open(target); !s.ok()) return s.Wrap("failed to open /etc/group for writing");

  int added = 0, skipped = 0, name_collisions = 0, gid_collisions = 0;
  std::vector<std::string> collided;
  auto report_collided = [&] {
    if (collided.empty()) return;
    LogText(ctx.logs, fmt::format("WARNING: Groups needing attention (not merged into /etc/group): {}",
                                  JoinStrings(collided, ", ")));
  };
  AccountLines lines = SplitAccountLines(*content);
  for (const std::string& line : lines.lines) {
    StatusOr<GroupEntry> e = parseGroupLine(line);
    if (!e.ok()) {
      LogText(ctx.logs, fmt::format("WARNING: Skipping malformed group line: {}",
                                    MaskPasswordField(line)));
      ++skipped;
      continue;
    }
    if (auto it = index->by_name.find(e->GroupName); it != index->by_name.end()) {
      LogText(ctx.logs, fmt::format(
                            "WARNING: Group name collision: {} (existing GID={}, source GID={}) - SKIPPED",
                            e->GroupName, it->second.GID, e->GID));
      ++name_collisions;
      ++skipped;
      if (CollisionNeedsAttention(it->second.GID, e->GID)) AddOnce(collided, e->GroupName);
      continue;
    }
    if (auto it = index->by_gid.find(e->GID); it != index->by_gid.end()) {
      LogText(ctx.logs,
              fmt::format("WARNING: GID collision: {} (existing group={}, source group={}) - SKIPPED",
                          e->GID, it->second.GroupName, e->GroupName));
      ++gid_collisions;
      ++skipped;
      AddOnce(collided, e->GroupName);
      continue;
    }
    if (Status s = out.WriteLine(line); !s.ok()) {
      report_collided();
      return s.Wrap("failed to write group entry");
    }
    index->by_name[e->GroupName] = *e;
    index->by_gid[e->GID] = *e;
    ++added;
  }
  report_collided();
  if (lines.error) return lines.error->Wrap("error reading source group");
  LogText(ctx.logs, fmt::format("Group merge complete: {} added, {} skipped ({} group name "
                                "collisions, {} GID collisions)",
                                added, skipped, name_collisions, gid_collisions));
  return Status::Ok();
}

Status mergeShadowFile(PhaseContext& ctx, const std::string& source,
                       const std::string& destination) {
  // Unlike the passwd and group merges, the destination is matched only by the text before the
  // first colon, with no parsing of the other fields.
  const std::string target = ctx.root.Resolve(destination);
  StatusOr<std::string> existing = ReadFileToString(target);
  if (!existing.ok()) return existing.status().Wrap(fmt::format("failed to open {}", destination));
  std::set<std::string> names;
  std::map<std::string, std::string> existing_lines;
  // A read error on the destination only ends the reading: the names seen so far stand.
  for (const std::string& line : SplitAccountLines(*existing).lines) {
    names.insert(NameOf(line));
    // `emplace` keeps the first destination line for a repeated name, and that line is the one
    // used for the attention check.
    existing_lines.emplace(NameOf(line), line);
  }

  // The backup is made before the source is read, so a source that cannot be opened fails after a
  // backup already exists.
  StatusOr<std::string> backup = BackUp(ctx, target);
  if (!backup.ok()) {
    return backup.status().Wrap(fmt::format("failed to create backup of {}", destination));
  }
  LogText(ctx.logs, fmt::format("Created backup: {}", *backup));
  StatusOr<std::string> content = ReadFileToString(source);
  if (!content.ok()) return content.status().Wrap("failed to open source file");
  AppendFile out;
  if (Status s = out.Open(target); !s.ok()) {
    return s.Wrap(fmt::format("failed to open {} for appending", destination));
  }

  int added = 0, skipped = 0, collisions = 0;
  std::vector<std::string> collided;
  auto report_collided = [&] {
    if (collided.empty()) return;
    LogText(ctx.logs, fmt::format("WARNING: Entries needing attention (not merged into {}): {}",
                                  destination, JoinStrings(collided, ", ")));
  };
  AccountLines lines = SplitAccountLines(*content);
  for (const std::string& line : lines.lines) {
    std::string name = NameOf(line);
    if (names.count(name) != 0) {
      LogText(ctx.logs, fmt::format("WARNING: Shadow entry collision for user '{}' - SKIPPED", name));
      ++collisions;
      ++skipped;
      // A name repeated within the source collides with its own first entry, appended above.
      auto first = existing_lines.find(name);
      if (first == existing_lines.end() || ShadowCollisionNeedsAttention(first->second, line))
        AddOnce(collided, name);
      continue;
    }
    if (Status s = out.WriteLine(line); !s.ok()) {
      report_collided();
      return s.Wrap("failed to write shadow entry");
    }
    // Only `names` is updated, not `existing_lines`, so a later repeat in the source finds no
    // destination line and is always listed for attention.
    names.insert(name);
    ++added;
  }
  report_collided();
  if (lines.error) return lines.error->Wrap("error reading source shadow file");
  LogText(ctx.logs, fmt::format("Shadow merge complete: {} added, {} skipped ({} collisions)",
                                added, skipped, collisions));
  return Status::Ok();
}

// The two merges are independent: the group file is merged even if the passwd merge fails, and
// each failure goes to both the text log and the event log.
void safeMergePasswdGroupFiles(PhaseContext& ctx) {
  const std::string passwd = ctx.config.ImageDir + "/passwd";
  if (PathExists(passwd)) {
    LogText(ctx.logs, "Merging user accounts from 'passwd' file with collision detection...");
    LogEvent(ctx.logs, "restoreConfigs_mergePasswd", {{"message", "Merging /etc/passwd entries"}});
    if (Status s = mergePasswdFile(ctx, passwd); !s.ok()) {
      LogText(ctx.logs, fmt::format("ERROR merging passwd: {}", s.message()));
      LogEvent(ctx.logs, "restoreConfigs_error", {{"error", "passwd merge failed: " + s.message()}});
    }
  }
  const std::string group = ctx.config.ImageDir + "/group";
  if (PathExists(group)) {
    LogText(ctx.logs, "Merging group accounts from 'group' file with collision detection...");
    LogEvent(ctx.logs, "restoreConfigs_mergeGroup", {{"message", "Merging /etc/group entries"}});
    if (Status s = mergeGroupFile(ctx, group); !s.ok()) {
      LogText(ctx.logs, fmt::format("ERROR merging group: {}", s.message()));
      LogEvent(ctx.logs, "restoreConfigs_error", {{"error", "group merge failed: " + s.message()}});
    }
  }
}

// Both shadow files go through the same name-only merge and differ only in the destination path.
void safeMergeShadowFiles(PhaseContext& ctx) {
  const std::string shadow = ctx.config.ImageDir + "/shadow";
  if (PathExists(shadow)) {
    LogText(ctx.logs, "Merging shadow accounts from 'shadow' file with collision detection...");
    LogEvent(ctx.logs, "restoreConfigs_mergeShadow", {{"message", "Merging /etc/shadow entries"}});
    if (Status s = mergeShadowFile(ctx, shadow, "/etc/shadow"); !s.ok()) {
      LogText(ctx.logs, fmt::format("ERROR merging shadow: {}", s.message()));
      LogEvent(ctx.logs, "restoreConfigs_error", {{"error", "shadow merge failed: " + s.message()}});
    }
  }
  const std::string gshadow = ctx.config.ImageDir + "/gshadow";
  if (PathExists(gshadow)) {
    LogText(ctx.logs, "Merging gshadow accounts from 'gshadow' file with collision detection...");
    LogEvent(ctx.logs, "restoreConfigs_mergeGshadow",
             {{"message", "Merging /etc/gshadow entries"}});
    if (Status s = mergeShadowFile(ctx, gshadow, "/etc/gshadow"); !s.ok()) {
      LogText(ctx.logs, fmt::format("ERROR merging gshadow: {}", s.message()));
      LogEvent(ctx.logs, "restoreConfigs_error",
               {{"error", "gshadow merge failed: " + s.message()}});
    }
  }
}

}  // namespace kestran
