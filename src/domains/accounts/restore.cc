/*
 * Restores the captured account files on the destination. RestoreUsersGroups unpacks the archive
 * into a staging directory, then merges passwd, group, shadow and gshadow, in that order, into the
 * live files. Each merge reads the destination once into maps, sorts every source entry into
 * collided or queued, and appends the queued lines in one go to the existing file. It then logs
 * the names needing an operator's look. Collided names and counts from the four merges become two
 * events, and the phase returns Ok whatever happened.
 */
#include "domains/accounts/accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/account_merge.h"
#include "common/files.h"
#include "config/config.h"

namespace kestran {
namespace {

// An unreadable or missing file reads as no lines. A missing source therefore makes a merge do
// nothing, and a missing destination gives empty maps.
std::vector<std::string> ReadAccountLines(const std::string& path) {
  StatusOr<std::vector<std::string>> lines = ReadLines(path);
  return lines.ok() ? *lines : std::vector<std::string>{};
}

// Splits on every colon and keeps empty fields: "root:x:0:" gives root, x, 0 and an empty fourth
// field, and an empty line gives one empty field.
std::vector<std::string> SplitColons(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t colon = line.find(':', start);
    if (colon == std::string::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, colon - start));
    start = colon + 1;
  }
}

// Appends the lines to an existing file; never creates or truncates it.
Status AppendLines(const std::string& path, const std::vector<std::string>& lines) {
  // Without O_CREAT, a missing destination fails with ENOENT instead of being created. New lines
  // land after whatever the file holds, and its mode is left untouched.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Status::Errorf("open {}: {}", path, strerror(errno));
  for (const std::string& line : lines) {
    std::string data = line + "\n";
    // A short or failed write is not retried: what was written stays.
    [[maybe_unused]] ssize_t n = write(fd, data.data(), data.size());
  }
  close(fd);
  return Status::Ok();
}

// The names that collided, each once, for the closing line that asks the operator to look at
// them: a user left out of /etc/passwd may still have had its shadow entry appended.
void ReportNeedingAttention(Logs& logs, const char* what, const std::string& destination,
                            const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::vector<std::string> unique;
  // Linear dedup that keeps first-seen order: bob, alice, bob gives "bob, alice".
  for (const std::string& n : names) {
    bool seen = false;
    for (const std::string& u : unique) seen = seen || u == n;
    if (!seen) unique.push_back(n);
  }
  LogText(logs, fmt::format("WARNING: {} needing attention (not merged into {}): {}", what,
                            destination, JoinStrings(unique, ", ")));
}

// An id field as a number; text that is not one gives nothing.
std::optional<int64_t> ParseId(const std::string& text) {
  int64_t v = 0;
  // Trailing text, an empty field or a value outside int64 all give nothing; a leading minus is
  // accepted.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Format texts for one MergeById caller. Placeholders are filled as identical(name, id),
// other_id(name, destination id, source id), id_taken(name, id, existing name) and appended(count,
// destination).
struct IdTexts {
  const char* identical;   // name and id text both taken
  const char* other_id;    // name taken with another id
  const char* id_taken;    // new name, id text taken
  const char* appended;
  const char* attention;   // "Users" / "Groups"
};

// passwd and group share one algorithm: name (field 1) and id text (field 3) must both be new.
CollisionResult MergeById(PhaseContext& ctx, const std::string& source,
                          const std::string& destination, const IdTexts& texts) {
  CollisionResult result;
  std::vector<std::string> src = ReadAccountLines(source);
  // A missing or empty source changes nothing and reports no collision.
  if (src.empty()) return result;
  const std::string target = ctx.root.Resolve(destination);

  std::map<std::string, std::string> id_by_name;   // name -> id text
  std::map<std::string, std::string> name_by_id;   // id text -> name
  for (const std::string& line : ReadAccountLines(target)) {
    std::vector<std::string> f = SplitColons(line);
    // Lines with fewer than three fields, such as a comment without colons or a blank line, never
    // enter the maps. A later duplicate name or id text overwrites the earlier one.
    if (f.size() < 3) continue;
    id_by_name[f[0]] = f[2];
    name_by_id[f[2]] = f[0];
  }

  std::vector<std::string> queued;
  std::vector<std::string> attention;
  for (const std::string& line : src) {
    std::vector<std::string> f = SplitColons(line);
    if (f.size() < 3) continue;
    const std::string& name = f[0];
    const std::string& id = f[2];
    // The maps hold only destination entries, so a name repeated within the source is judged each
    // time against the destination alone.
    if (auto it = id_by_name.find(name); it != id_by_name.end()) {
      // Identical id text is taken as the same account: it is counted but never needs attention.
      if (it->second == id) {
        LogText(ctx.logs, fmt::format(fmt::runtime(texts.identical), name, id));
      } else {
        LogText(ctx.logs, fmt::format(fmt::runtime(texts.other_id), name, it->second, id));
        auto existing_id = ParseId(it->second);
        auto source_id = ParseId(id);
        // An id that is not a plain number always needs attention; two numbers are left to
        // CollisionNeedsAttention.
        if (!existing_id || !source_id || CollisionNeedsAttention(*existing_id, *source_id))
          attention.push_back(name);
      }
    } else if (auto by_id = name_by_id.find(id); by_id != name_by_id.end()) {
      // Ids are compared as text: a source id "0100" does not match a destination "100", so that
      // entry is appended.
      LogText(ctx.logs, fmt::format(fmt::runtime(texts.id_taken), name, id, by_id->second));
      attention.push_back(name);
    } else {
      queued.push_back(line);
      continue;
    }
    // Every collided name is recorded in source order, repeats included; attention holds only some
    // of them.
    result.names.push_back(name);
    ++result.count;
  }

  // An append failure here is not logged; only the appended-count line is left out.
  if (!queued.empty() && AppendLines(target, queued).ok()) {
    LogText(ctx.logs, fmt::format(fmt::runtime(texts.appended), queued.size(), destination));
  }
  ReportNeedingAttention(ctx.logs, texts.attention, destination, attention);
  return result;
}

nlohmann::ordered_json NamesOrNull(const std::vector<std::string>& names) {
  return names.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(names);
}

}  // namespace

CollisionResult mergePasswd(PhaseContext& ctx, const std::string& source,
                            const std::string& destination) {
  static const IdTexts kTexts{
      "Collision for user '{}' with identical UID {} in /etc/passwd, skipping line.",
      "Collision for user '{}': Destination UID={}, Source UID={}. Skipping/renaming needed.",
      "Source user '{}' (UID={}) collides with existing user '{}' with the same UID.",
      "Appended {} new users to {}",
      "Users",
  };
  return MergeById(ctx, source, destination, kTexts);
}

CollisionResult mergeGroup(PhaseContext& ctx, const std::string& source,
                           const std::string& destination) {
  static const IdTexts kTexts{
      "Collision for group '{}' with same GID {}, skipping line.",
      "Collision for group '{}': Destination GID={}, Source GID={}. Possible rename needed.",
      "Source group '{}' (GID={}) collides with existing group '{}' with the same GID.",
      "Appended {} new groups to {}",
      "Groups",
  };
  return MergeById(ctx, source, destination, kTexts);
}

CollisionResult mergeShadow(PhaseContext& ctx, const std::string& source,
                            const std::string& destination) {
  CollisionResult result;
  std::vector<std::string> src = ReadAccountLines(source);
  if (src.empty()) return result;
  const std::string target = ctx.root.Resolve(destination);
  std::map<std::string, std::string> by_name;
  std::vector<std::string> attention;
  for (const std::string& line : ReadAccountLines(target)) {
    size_t colon = line.find(':');
    // Keyed on the text before the first colon and holding the whole line, so
    // ShadowCollisionNeedsAttention sees both full entries. Lines without a colon are ignored on
    // both sides.
    if (colon != std::string::npos) by_name[line.substr(0, colon)] = line;
  }

  std::vector<std::string> queued;
  for (const std::string& line : src) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    if (auto existing = by_name.find(name); existing != by_name.end()) {
      // The text names /etc/shadow for the gshadow merge too.
      LogText(ctx.logs, fmt::format(
                            "Collision for user '{}' in /etc/shadow, skipping line or rename logic needed.",
                            name));
      // Only the name is logged, never either line. A collision is counted whether or not it needs
      // attention.
      if (ShadowCollisionNeedsAttention(existing->second, line)) attention.push_back(name);
      result.names.push_back(name);
      ++result.count;
      continue;
    }
    queued.push_back(line);
  }

  if (!queued.empty()) {
    // Unlike MergeById, this merge logs an append failure.
    if (Status s = AppendLines(target, queued); !s.ok()) {
      LogText(ctx.logs, fmt::format("ERROR: Could not append to {}: {}", destination, s.message()));
    } else {
      LogText(ctx.logs,
              fmt::format("Appended {} new shadow entries to {}", queued.size(), destination));
    }
  }
  ReportNeedingAttention(ctx.logs, "Entries", destination, attention);
  return result;
}

Status RestoreUsersGroups(PhaseContext& ctx) {
  LogText(ctx.logs, "[Destination] Restoring users and groups (enhanced collision logic)...");
  LogEvent(ctx.logs, "restoreUsers_start",
           {{"message", "Restoring users/groups..."}, {"role", "destination"}});

  const std::string archive = ctx.config.ImageDir + "/userGroupFiles.tar.gz";
  const std::string staging = ctx.config.ImageDir + "/usersGroupsStaging";
  // Only whether the archive exists is checked; its content is left to tar.
  struct stat st {};
  if (stat(archive.c_str(), &st) != 0) {
    LogText(ctx.logs, "No userGroupFiles.tar.gz found. Skipping user/group file restore.");
  } else if (ctx.config.DryRun) {
    LogText(ctx.logs, "[DRY RUN] Would extract userGroupFiles.tar.gz");
  } else {
    (void)MkdirAll(staging, 0755);
    CommandResult r = ctx.runner.Run(
        MakeCommand({"tar", "-xzf", archive, "-C", staging}, Stream::kDiscard));
    // An extraction failure is logged, but the merges still run on whatever the staging directory
    // already holds.
    if (!r.status.ok()) {
      const std::string m = "ERROR extracting userGroupFiles.tar.gz: " + r.status.message();
      LogText(ctx.logs, m);
      LogJSON2(ctx.logs, "restoreUsers_error", nlohmann::json{{"error", m}},
               ValueKind::kStringMap);
    }
  }

  // These stay default in a dry run, so both events report null lists and zero counts.
  CollisionResult users, groups, shadow, gshadow;
  if (ctx.config.DryRun) {
    LogText(ctx.logs, "[DRY RUN] Skipping merges of user/group files.");
  } else {
    // Without an archive the merges still run, and with no staging files each source reads empty.
    // Staging paths are used as given, while destinations go through ctx.root.
    users = mergePasswd(ctx, staging + "/passwd", "/etc/passwd");
    groups = mergeGroup(ctx, staging + "/group", "/etc/group");
    shadow = mergeShadow(ctx, staging + "/shadow", "/etc/shadow");
    gshadow = mergeShadow(ctx, staging + "/gshadow", "/etc/gshadow");
  }

  LogEvent(ctx.logs, "restoreUsers_collisionSummary",
           {{"user_collided_accounts", NamesOrNull(users.names)},
            {"group_collided_accounts", NamesOrNull(groups.names)},
            {"shadow_collided_accounts", NamesOrNull(shadow.names)},
            {"gshadow_collided_accounts", NamesOrNull(gshadow.names)}});
  LogEvent(ctx.logs, "Dashboard_destination_users",
           {{"user_collision_count", users.count},
            {"group_collision_count", groups.count},
            {"shadow_collision_count", shadow.count},
            {"gshadow_collision_count", gshadow.count}});

  LogText(ctx.logs, "Users & groups restore (collision logic) completed.");
  LogEvent(ctx.logs, "restoreUsers_complete",
           {{"message", "Users & groups restore completed."}, {"role", "destination"}});
  return Status::Ok();
}

}  // namespace kestran
