// Collision-safe merges of source account entries into the destination's account files.
//
// Called at the end of the configuration restore: entries are appended to /etc/passwd,
// /etc/group, /etc/shadow and /etc/gshadow only when they collide with nothing there, after a
// full `cp -a` copy of each file is made beside it as "<file>.backup.<pid>".
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// One parsed passwd line.
struct PasswdEntry {
  std::string Username;
  std::string Password;
  int64_t UID = 0;
  int64_t GID = 0;
  std::string GECOS;
  std::string HomeDir;
  std::string Shell;
  std::string RawLine;
};

// One parsed group line; Members is the comma-separated list as written.
struct GroupEntry {
  std::string GroupName;
  std::string Password;
  int64_t GID = 0;
  std::string Members;
  std::string RawLine;
};

// The destination's users by name and by numeric UID (a later line wins a shared key).
struct PasswdIndex {
  std::map<std::string, PasswdEntry> by_name;
  std::map<int64_t, PasswdEntry> by_uid;
};

// The destination's groups by name and by numeric GID (a later line wins a shared key).
struct GroupIndex {
  std::map<std::string, GroupEntry> by_name;
  std::map<int64_t, GroupEntry> by_gid;
};

// Exactly 7 colon-separated fields with decimal UID and GID, else an error naming the fault.
// Whether a same-named account or group on both hosts needs the operator. The same account
// (same id) does not, nor a system account that each host's packages created under an id of its
// own (both ids below 1000, the first id given to people on Debian and Red Hat systems).
bool CollisionNeedsAttention(int64_t existing_id, int64_t source_id);
// Whether a shadow or gshadow entry left out because the name exists needs the operator: only
// when the source's entry carries a usable password that the destination's entry does not have.
bool ShadowCollisionNeedsAttention(std::string_view existing_line, std::string_view source_line);

StatusOr<PasswdEntry> parsePasswdLine(std::string_view line);
// Exactly 4 colon-separated fields with a decimal GID, else an error naming the fault.
StatusOr<GroupEntry> parseGroupLine(std::string_view line);

// Indexes of the destination's /etc/passwd or /etc/group (resolved through root). Malformed lines
// are left out; fails only when the file cannot be opened or read.
StatusOr<PasswdIndex> readExistingPasswd(const SysRoot& root);
StatusOr<GroupIndex> readExistingGroup(const SysRoot& root);

// Appends the new entries of the source file to the destination file; the error says why the
// merge stopped (lines appended before it stay). The source path is used as given.
Status mergePasswdFile(PhaseContext& ctx, const std::string& source);
Status mergeGroupFile(PhaseContext& ctx, const std::string& source);
// destination is an absolute system path (/etc/shadow or /etc/gshadow), resolved through root.
Status mergeShadowFile(PhaseContext& ctx, const std::string& source,
                       const std::string& destination);

// Merge <ImageDir>/passwd then <ImageDir>/group, and <ImageDir>/shadow then <ImageDir>/gshadow,
// when those files exist. Every failure is logged here; nothing is returned.
void safeMergePasswdGroupFiles(PhaseContext& ctx);
void safeMergeShadowFiles(PhaseContext& ctx);

}  // namespace kestran
