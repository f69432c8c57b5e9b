/*
 * Finds directories that a standard Linux layout does not account for and lets the operator choose
 * among them. One search reads /proc/mounts under the system root and drops kernel or ephemeral
 * file systems and anything at or below a standard mount point. The other lists real directories
 * directly under "/" whose names are not standard. SelectNonstandardDirectories merges both into a
 * sorted set, numbers the entries, and turns the operator's answers into the comma-joined
 * NONSTANDARD_MOUNTPOINTS value.
 */
#include "config/discovery.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "common/files.h"

namespace kestran {
namespace {

// Used both for exact matches and, through isSubpathOfAny, for everything below these paths.
const std::vector<std::string> kStandardMountPoints = {"/",   "/boot", "/proc", "/dev",
                                                       "/sys", "/run", "/tmp"};
const std::set<std::string> kEphemeralTypes = {"proc",   "sysfs",      "tmpfs",
                                               "cgroup", "devtmpfs",   "devpts",
                                               "securityfs", "pstore", "overlay"};
const std::set<std::string> kStandardTopLevel = {"/bin", "/boot", "/dev",  "/etc", "/lib",
                                                 "/lib64", "/proc", "/run", "/sbin", "/sys",
                                                 "/tmp", "/usr",  "/var"};

// Only plain digits pass, so stoul never sees a sign, a space or an empty piece.
bool IsDecimal(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isSubpathOfAny(const std::string& path, const std::vector<std::string>& mount_points) {
  for (const auto& m : mount_points) {
    // "/" is skipped because every absolute path lies below it.
    if (m == "/") continue;
    // The appended slash keeps /bootstrap from counting as below /boot.
    if (path == m || StartsWith(path, m + "/")) return true;
  }
  return false;
}

StatusOr<std::vector<std::string>> FindNonstandardMountPoints(const SysRoot& root) {
  std::ifstream in(root.Resolve("/proc/mounts"));
  if (!in) return Status::Errorf("failed to open /proc/mounts: {}", strerror(errno));
  std::vector<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f = SplitFields(line);
    // f[1] is the mount point and f[2] the file system type.
    if (f.size() < 3) continue;
    const std::string& mount_point = f[1];
    if (kEphemeralTypes.count(f[2])) continue;
    // This is needed for "/" itself, which isSubpathOfAny never matches.
    if (std::find(kStandardMountPoints.begin(), kStandardMountPoints.end(), mount_point) !=
        kStandardMountPoints.end()) {
      continue;
    }
    if (isSubpathOfAny(mount_point, kStandardMountPoints)) continue;
    found.push_back(mount_point);
  }
  // Only a stream failure is an error; stopping at end of file is normal.
  if (in.bad()) return Status::Errorf("error reading /proc/mounts: {}", strerror(errno));
  return found;
}

StatusOr<std::vector<std::string>> FindNonstandardNonMountedDirectories(const SysRoot& root) {
  std::string dir = root.Resolve("/");
  DIR* d = opendir(dir.c_str());
  if (!d) return Status::Errorf("open /: {}", strerror(errno));
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::vector<std::string> found;
  for (const auto& name : names) {
    struct stat st;
    // lstat: a symbolic link to a directory (/bin on merged-/usr systems) is not a directory.
    if (lstat((CleanPath(dir + "/" + name)).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string path = "/" + name;
    if (!kStandardTopLevel.count(path)) found.push_back(path);
  }
  return found;
}

std::string SelectNonstandardDirectories(GeneratorEnv& env) {
  // The set removes duplicates between the two searches and repeated mounts. A failed search is
  // reported, and the other's results are still used.
  std::set<std::string> merged;
  auto mounts = FindNonstandardMountPoints(env.root);
  if (mounts.ok()) {
    merged.insert(mounts->begin(), mounts->end());
  } else {
    env.out << "Error detecting non-standard mount points: " << mounts.status().message() << "\n";
  }
  auto dirs = FindNonstandardNonMountedDirectories(env.root);
  if (dirs.ok()) {
    merged.insert(dirs->begin(), dirs->end());
  } else {
    env.out << "Error detecting non-mounted directories: " << dirs.status().message() << "\n";
  }
  if (merged.empty()) {
    env.out << "No candidate non-standard directories were detected.\n";
    return "N";
  }
  // std::set orders by byte value, the order the operator is shown.
  std::vector<std::string> candidates(merged.begin(), merged.end());
  env.out << "Detected candidate directories:\n";
  for (size_t i = 0; i < candidates.size(); ++i) {
    env.out << "  " << (i + 1) << ") " << candidates[i] << "\n";
  }

  std::vector<std::string> chosen;
  auto answer = promptUser(
      env, "Enter the numbers (comma-separated) of directories to include (or type 'all' for all):",
      "");
  // A failed read is treated like an empty answer and chooses nothing from the list.
  std::string text = answer.ok() ? *answer : "";
  if (ToLower(text) == "all") {
    chosen = candidates;
  } else if (!text.empty()) {
    // If candidate 2 is /home among five, "2, 2,x,0,6," picks /home twice and reports x, 0, 6 and
    // the empty piece after the trailing comma. Chosen entries are not deduplicated.
    size_t start = 0;
    while (true) {
      size_t comma = text.find(',', start);
      std::string piece = TrimSpace(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                                  : comma - start));
      // Bounded length keeps stoul in range; anything longer is out of range anyway.
      if (IsDecimal(piece) && piece.size() < 10 && std::stoul(piece) >= 1 &&
          std::stoul(piece) <= candidates.size()) {
        chosen.push_back(candidates[std::stoul(piece) - 1]);
      } else {
        env.out << "Invalid selection: " << QuoteText(piece) << "\n";
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }

  // Repeats until the answer is not Y or input ends. An empty path is not added, and added paths
  // are not checked.
  while (true) {
    auto more = promptUser(env, "Do you want to manually add another directory? (Y/N)", "N");
    if (!more.ok() || ToUpper(*more) != "Y") break;
    auto path = promptUser(env, "Enter directory path to add:", "");
    if (path.ok() && !path->empty()) chosen.push_back(*path);
  }
  return chosen.empty() ? "N" : JoinStrings(chosen, ",");
}

}  // namespace kestran
