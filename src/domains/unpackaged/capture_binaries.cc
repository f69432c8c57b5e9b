#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "common/archive.h"
#include "common/distro.h"
#include "common/files.h"
#include "common/log.h"
#include "config/config.h"
#include "domains/unpackaged/unpackaged.h"

namespace kestran {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kBinaryDirs = {"/usr/bin", "/usr/sbin", "/bin", "/sbin"};

// The directory's real location as an absolute path on the host (links resolved inside the
// root), or "" when it does not exist.
std::string realDir(const SysRoot& root, const std::string& dir) {
  char buf[PATH_MAX];
  if (realpath(root.Resolve(dir).c_str(), buf) == nullptr) return "";
  struct stat st;
  if (stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  std::string stripped = root.Strip(buf);
  return stripped.empty() ? "/" : stripped;
}

// The directories to scan, each once under its real location: on a merged-/usr host /bin and
// /sbin are links to /usr/bin and /usr/sbin and add nothing.
std::vector<std::string> binaryDirs(PhaseContext& ctx) {
  std::vector<std::string> dirs = kBinaryDirs;
  // The user-data archive carries the whole of /usr/local when it is a real directory; only a
  // /usr/local that is a link (its content then not archived) needs its binaries carried here.
  struct stat st;
  if (lstat(ctx.root.Resolve("/usr/local").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    dirs.push_back("/usr/local/bin");
  return dirs;
}

// Every path the package manager lists, in one read.
StatusOr<std::vector<std::string>> listPackageFiles(PhaseContext& ctx) {
  std::vector<std::string> paths;
  if (IsRHELbased(ctx.root)) {
    CommandResult r = ctx.runner.Run(MakeCommand({"rpm", "-qal"}));
    if (!r.status.ok()) return Status::Errorf("rpm -qal: {}: {}", r.status.message(), TrimSpace(r.err));
    for (const std::string& line : SplitLines(r.out))
      if (StartsWith(line, "/")) paths.push_back(line);
    return paths;
  }
  if (!IsDebianBased(ctx.root))
    return Status::Error("unsupported distribution: only RHEL-based or Debian-based currently handled");
  // dpkg's own database: one .list file per installed package, the same list `dpkg-query -L`
  // prints, read without starting a child per package.
  const std::string info = ctx.root.Resolve("/var/lib/dpkg/info");
  std::error_code ec;
  fs::directory_iterator it(info, ec);
  if (ec) return Status::Errorf("open {}: {}", info, ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!EndsWith(name, ".list")) continue;
    auto text = ReadFileToString(it->path().string());
    if (!text.ok()) return text.status();
    for (const std::string& line : SplitLines(*text))
      if (StartsWith(line, "/")) paths.push_back(line);
  }
  if (ec) return Status::Errorf("readdirent {}: {}", info, ec.message());
  // A diverted file lives under its new name but still belongs to a package: the diversions
  // file holds triples of lines (original, new name, package).
  if (auto div = ReadFileToString(ctx.root.Resolve("/var/lib/dpkg/diversions")); div.ok()) {
    std::vector<std::string> lines = SplitLines(*div);
    for (size_t i = 1; i < lines.size(); i += 3)
      if (StartsWith(lines[i], "/")) paths.push_back(lines[i]);
  }
  return paths;
}

}  // namespace

StatusOr<std::set<std::string>> packageOwnedFiles(PhaseContext& ctx,
                                                  const std::vector<std::string>& dirs_of_interest) {
  std::map<std::string, std::string> canonical;  // directory as listed -> real location
  for (const std::string& d : dirs_of_interest)
    if (std::string r = realDir(ctx.root, d); !r.empty()) canonical[d] = r;
  auto paths = listPackageFiles(ctx);
  if (!paths.ok()) return paths.status();
  std::set<std::string> owned;
  for (const std::string& p : *paths) {
    const std::string clean = CleanPath(p);
    auto it = canonical.find(DirName(clean));
    if (it != canonical.end()) owned.insert(it->second + "/" + BaseName(clean));
  }
  return owned;
}

Status BackupUnpackagedBinaries(PhaseContext& ctx) {
  LogText(ctx.logs, "[Source] Looking for executables that no package owns...");
  std::vector<std::string> dirs;
  for (const std::string& d : binaryDirs(ctx)) {
    std::string r = realDir(ctx.root, d);
    if (!r.empty() && std::find(dirs.begin(), dirs.end(), r) == dirs.end()) dirs.push_back(r);
  }
  auto owned = packageOwnedFiles(ctx, binaryDirs(ctx));
  if (!owned.ok()) {
    std::string msg = fmt::format("failed to read the package file list: {}", owned.status().message());
    LogText(ctx.logs, "ERROR: " + msg);
    LogEvent(ctx.logs, "backupUnpackagedBinaries_error", {{"error", msg}});
    return Status::Error(msg);
  }
  std::vector<std::string> found;
  for (const std::string& dir : dirs) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(ctx.root.Resolve(dir), ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) LogText(ctx.logs, fmt::format("Warning: could not read directory {}: {}", dir, ec.message()));
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      const std::string path = dir + "/" + n;
      struct stat st;
      // Links (alternatives, compatibility names) are not stand-alone binaries.
      if (lstat(ctx.root.Resolve(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if ((st.st_mode & 0111) == 0 || owned->count(path)) continue;
      found.push_back(path);
    }
  }
  LogText(ctx.logs, fmt::format("Found {} unpackaged binaries in {}", found.size(), JoinStrings(dirs, ", ")));
  for (const std::string& f : found) LogText(ctx.logs, "Unpackaged binary: " + f);

  const std::string archive = ctx.config.ImageDir + "/unpackaged_binaries.tar.gz";
  if (ctx.config.DryRun) {
    LogText(ctx.logs, fmt::format("[DRY RUN] Would archive {} binaries into {}", found.size(), archive));
    return Status::Ok();
  }
  if (Status s = MkdirAll(ctx.config.ImageDir, 0755); !s.ok())
    return Status::Errorf("failed to create image directory: {}", s.message());
  // Written even when empty, so that an archive from an earlier run never installs binaries
  // the source no longer has.
  auto w = TarGzWriter::Create(archive, 0666, ctx.root.root());
  if (!w.ok()) return w.status();
  std::vector<std::string> archived;
  for (const std::string& f : found) {
    if (Status s = (*w)->Add(ctx.root.Resolve(f), f.substr(1)); !s.ok()) {
      LogText(ctx.logs, fmt::format("Warning: could not add {} to {}: {}", f, archive, s.message()));
      continue;
    }
    archived.push_back(f);
  }
  if (Status s = (*w)->Close(); !s.ok()) return s;
  LogEvent(ctx.logs, "backupUnpackagedBinaries_complete",
           {{"binaries", archived}, {"count", archived.size()}, {"archive", archive}});
  return Status::Ok();
}

}  // namespace kestran
