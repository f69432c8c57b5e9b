/*
 * Finds OS release facts for the source and the destination. StagedReleaseFiles lists the staging
 * directory, sorts the names and keeps the os-release matches, or else the release matches.
 * FindSourceOSInfo tries each candidate with the injected parser and returns the first success.
 * ParseDestinationOSInfo does the same over three fixed files resolved through SysRoot. Files that
 * fail to parse are skipped without an error, and an empty OsReleaseInfo is returned when nothing
 * parses.
 */
#include "common/source_release.h"

#include <dirent.h>
#include <fnmatch.h>

#include <algorithm>

#include "common/files.h"

namespace kestran {
namespace {

// With no flags, "*" also matches names that begin with a dot. The input order is kept.
std::vector<std::string> Matching(const std::vector<std::string>& names, const char* pattern) {
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (fnmatch(pattern, n.c_str(), 0) == 0) out.push_back(n);
  }
  return out;
}

}  // namespace

std::string ReposStagingDir(const std::string& image_dir) { return image_dir + "/reposStaging"; }

std::vector<std::string> StagedReleaseFiles(const std::string& staging_dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened leaves names empty and gives an empty result, not an error.
  if (DIR* d = opendir(staging_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  // readdir's order is unspecified; sorting makes the tries repeatable, for example redhat-release
  // before zz-release.
  std::sort(names.begin(), names.end());
  std::vector<std::string> picked = Matching(names, "*os-release*");
  // Applies only when no name contains os-release; otherwise the other release files are never
  // tried.
  if (picked.empty()) picked = Matching(names, "*release*");
  for (std::string& n : picked) n = staging_dir + "/" + n;
  return picked;
}

OsReleaseInfo FindSourceOSInfo(const std::string& staging_dir, Logs* logs, OsReleaseParser parse) {
  for (const std::string& path : StagedReleaseFiles(staging_dir)) {
    auto info = parse(path);
    // A candidate that does not parse passes control to the next one.
    if (!info.ok()) continue;
    if (logs) {
      LogText(*logs, fmt::format("Found source OS info in {}: {}", path, FormatOsReleaseInfo(*info)));
    }
    return *info;
  }
  if (logs) LogText(*logs, "No recognized OS release file found in staging. Using defaults.");
  return {};
}

OsReleaseInfo ParseDestinationOSInfo(const SysRoot& root, Logs* logs, OsReleaseParser parse) {
  for (const char* file : {"/etc/os-release", "/etc/redhat-release", "/etc/lsb-release"}) {
    std::string path = root.Resolve(file);
    // Missing files are skipped before parsing, and no log line is written for them.
    if (!PathExists(path)) continue;
    auto info = parse(path);
    if (!info.ok()) continue;
    if (logs) {
      LogText(*logs, fmt::format("Local OS info from {}: {}", file, FormatOsReleaseInfo(*info)));
    }
    return *info;
  }
  return {};
}

std::string FormatOsReleaseInfo(const OsReleaseInfo& info) {
  // The doubled braces print as literal braces.
  return fmt::format("{{ID:{} VersionID:{} Codename:{} PrettyName:{}}}", info.ID, info.VersionID,
                     info.Codename, info.PrettyName);
}

}  // namespace kestran
