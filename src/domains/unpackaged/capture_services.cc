#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>

#include "common/archive.h"
#include "common/distro.h"
#include "common/files.h"
#include "common/log.h"
#include "config/config.h"
#include "domains/unpackaged/unpackaged.h"

namespace kestran {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kCommonSystemdDirs = {"/etc/systemd/system", "/lib/systemd/system",
                                                     "/usr/lib/systemd/system"};
const std::vector<std::string> kRhelInitDirs = {"/etc/rc.d/init.d"};
const std::vector<std::string> kDebInitDirs = {"/etc/init.d"};

struct DirEntry {
  std::string name;
  bool is_dir;  // as the directory reports it, links not followed
};

// Entries in name order. A missing directory gives an empty list and no error.
StatusOr<std::vector<DirEntry>> readDirSorted(const std::string& path) {
  std::vector<DirEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return entries;
    return Status::Errorf("open {}: {}", path, ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Status::Errorf("readdirent {}: {}", path, ec.message());
    std::error_code tec;
    bool dir = it->symlink_status(tec).type() == fs::file_type::directory;
    entries.push_back({it->path().filename().string(), dir});
  }
  if (ec) return Status::Errorf("readdirent {}: {}", path, ec.message());
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

StatusOr<bool> isOwnedByPackage(PhaseContext& ctx, const std::string& path) {
  const bool rhel = IsRHELbased(ctx.root);
  if (!rhel && !IsDebianBased(ctx.root))
    return Status::Error("unsupported distribution: only RHEL-based or Debian-based currently handled");
  Command cmd = MakeCommand(rhel ? std::vector<std::string>{"rpm", "-qf", path}
                                 : std::vector<std::string>{"dpkg", "-S", path});
  cmd.err = Stream::kToStdout;
  CommandResult r = ctx.runner.Run(cmd);
  if (r.status.ok()) return true;
  if (rhel) {
    if (r.out.find("is not owned by any package") != std::string::npos) return false;
    return Status::Errorf("rpm -qf error: {} (output: {})", r.status.message(), r.out);
  }
  if (r.out.find("no path found matching") != std::string::npos) return false;
  return Status::Errorf("dpkg -S error: {} (output: {})", r.status.message(), r.out);
}

// Other names under which the package manager may have recorded the same file: where a link
// leads (an alias made by `systemctl enable`, pointing at a packaged unit), and on a merged-/usr
// host the directory names from before the merge (/lib/systemd/system for /usr/lib/systemd/system
// and back), since packages record the paths they ship, not the file's real location.
std::vector<std::string> otherNames(const SysRoot& root, const std::string& path) {
  static const char* const kMerged[] = {"bin", "sbin", "lib", "lib32", "lib64", "libx32"};
  std::vector<std::string> names;
  auto add = [&](const std::string& n) {
    if (n != path && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  auto add_with_usr_alias = [&](const std::string& p) {
    add(p);
    for (const char* d : kMerged) {
      const std::string top = std::string("/") + d;
      const std::string usr = "/usr" + top;
      char buf[PATH_MAX];
      // Only where /<d> really is /usr/<d> are the two names one file.
      if (realpath(root.Resolve(top).c_str(), buf) == nullptr || root.Strip(buf) != usr) continue;
      if (StartsWith(p, usr + "/")) add(top + p.substr(usr.size()));
      if (StartsWith(p, top + "/")) add(usr + p.substr(top.size()));
    }
  };
  add_with_usr_alias(path);
  char buf[PATH_MAX];
  if (realpath(root.Resolve(path).c_str(), buf) != nullptr) {
    const std::string real = root.Strip(buf);
    if (StartsWith(real, "/")) add_with_usr_alias(real);
  }
  return names;
}

// Owned under the path itself or any other name of the same file. Only the path's own query
// can fail the question; the other names can only add an owner.
StatusOr<bool> ownedUnderAnyName(PhaseContext& ctx, const std::string& path) {
  auto owned = isOwnedByPackage(ctx, path);
  if (!owned.ok() || *owned) return owned;
  for (const std::string& name : otherNames(ctx.root, path)) {
    auto other = isOwnedByPackage(ctx, name);
    if (other.ok() && *other) return true;
  }
  return false;
}

// Run-time state (PID files, sockets) describes the source's running processes; put on the
// destination it would only mislead the services running there.
bool isRuntimePath(const std::string& path) {
  for (const char* dir : {"/run/", "/var/run/", "/proc/", "/sys/", "/dev/"})
    if (StartsWith(path, dir)) return true;
  return false;
}

nlohmann::ordered_json serviceJSON(const ServiceFile& s, bool refs_known) {
  nlohmann::ordered_json j{{"Path", s.Path},
                           {"ServiceName", s.ServiceName},
                           {"IsSystemd", s.IsSystemd},
                           {"PackageOwned", s.PackageOwned}};
  j["ReferencedLibs"] = refs_known ? nlohmann::ordered_json(s.ReferencedLibs) : nullptr;
  return j;
}

// Writes the archive; the already-added set keeps a path named twice to one entry.
class ServiceArchive {
 public:
  ServiceArchive(PhaseContext& ctx, TarGzWriter& w) : ctx_(ctx), w_(w) {}

  Status addFileToTar(const std::string& path) {
    if (added_.count(path)) return Status::Ok();
    Status s = w_.Add(ctx_.root.Resolve(path), path.substr(1));
    if (!s.ok()) return s;
    added_.insert(path);
    return Status::Ok();
  }

  // A directory is archived with its whole tree (links inside it not followed, directories
  // themselves get no entries); the first failure stops the walk.
  Status addFileOrDirToTar(const std::string& path) {
    struct stat st;
    const std::string real = ctx_.root.Resolve(path);
    if (stat(real.c_str(), &st) != 0)
      return Status::Errorf("stat {}: {}", path, std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return addFileToTar(path);
    return walk(path);
  }

 private:
  Status walk(const std::string& dir) {
    auto entries = readDirSorted(ctx_.root.Resolve(dir));
    if (!entries.ok()) return entries.status();
    for (const DirEntry& e : *entries) {
      const std::string child = dir == "/" ? "/" + e.name : dir + "/" + e.name;
      Status s = e.is_dir ? walk(child) : addFileToTar(child);
      if (!s.ok()) return s;
    }
    return Status::Ok();
  }

  PhaseContext& ctx_;
  TarGzWriter& w_;
  std::set<std::string> added_;
};

Status backupUnPackagedServices(PhaseContext& ctx, const std::vector<ServiceFile>& custom,
                                const std::string& archive_path) {
  auto w = TarGzWriter::Create(archive_path, 0666, ctx.root.root());
  if (!w.ok()) return w.status();
  ServiceArchive tar(ctx, **w);
  bool failed = false;
  for (const ServiceFile& s : custom) {
    Status st = tar.addFileToTar(s.Path);
    if (!st.ok()) {
      LogText(ctx.logs, fmt::format("Failed adding service file {}: {}", s.Path, st.message()));
      failed = true;
      continue;
    }
    for (const std::string& ref : s.ReferencedLibs) {
      Status rs = tar.addFileOrDirToTar(ref);
      if (!rs.ok()) {
        LogText(ctx.logs, fmt::format("Warning: could not add reference {} to tar: {}", ref, rs.message()));
        failed = true;
      }
    }
  }
  Status closed = (*w)->Close();
  if (!closed.ok()) return closed;
  if (failed) return Status::Error("some errors occurred during backup; see log for details");
  return Status::Ok();
}

}  // namespace

std::vector<ServiceFile> gatherAllServices(PhaseContext& ctx) {
  std::vector<ServiceFile> found;
  std::set<std::string> scanned;  // real locations: on a merged-/usr host /lib is /usr/lib
  for (const std::string& dir : kCommonSystemdDirs) {
    char buf[PATH_MAX];
    if (realpath(ctx.root.Resolve(dir).c_str(), buf) != nullptr && !scanned.insert(buf).second) continue;
    auto entries = readDirSorted(ctx.root.Resolve(dir));
    if (!entries.ok()) {
      LogText(ctx.logs, fmt::format("Warning: could not read directory {}: {}", dir, entries.status().message()));
      continue;
    }
    for (const DirEntry& e : *entries)
      if (!e.is_dir && EndsWith(e.name, ".service"))
        found.push_back({dir + "/" + e.name, e.name, true});
  }
  for (const std::string& dir : IsRHELbased(ctx.root) ? kRhelInitDirs : kDebInitDirs) {
    auto entries = readDirSorted(ctx.root.Resolve(dir));
    if (!entries.ok()) {
      LogText(ctx.logs, fmt::format("Warning: could not read init dir {}: {}", dir, entries.status().message()));
      continue;
    }
    for (const DirEntry& e : *entries)
      if (!e.is_dir && IsExecutable(ctx.root.Resolve(dir + "/" + e.name)))
        found.push_back({dir + "/" + e.name, e.name, false});
  }
  return found;
}

StatusOr<std::vector<std::string>> parseServiceFileForRefs(const SysRoot& root,
                                                           const ServiceFile& service) {
  auto text = ReadFileToString(root.Resolve(service.Path));
  if (!text.ok()) return text.status();
  static const std::regex kExecStart(R"(^\s*ExecStart\s*=\s*(\S+))");
  static const std::regex kPIDFile(R"(^\s*PIDFile\s*=\s*(\S+))");
  static const std::regex kPath(R"((/[\w/\.\-]+))");
  std::vector<std::string> refs;
  auto add = [&refs](const std::string& r) {
    if (std::find(refs.begin(), refs.end(), r) == refs.end()) refs.push_back(r);
  };
  for (const std::string& raw : SplitLines(*text)) {
    const std::string line = TrimSpace(raw);
    std::smatch m;
    if (service.IsSystemd) {
      if (std::regex_search(line, m, kExecStart) || std::regex_search(line, m, kPIDFile)) add(m[1]);
      continue;
    }
    if (StartsWith(line, "#")) continue;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), kPath); it != std::sregex_iterator(); ++it)
      add((*it)[1]);
  }
  std::vector<std::string> existing;
  for (const std::string& r : refs) {
    struct stat st;
    // Only absolute paths name files on this host; a systemd prefix ("-/usr/bin/x") fails here.
    if (StartsWith(r, "/") && stat(root.Resolve(r).c_str(), &st) == 0) existing.push_back(r);
  }
  return existing;
}

Status BackupUnpackagedServices(PhaseContext& ctx) {
  std::vector<ServiceFile> candidates = gatherAllServices(ctx);
  for (ServiceFile& s : candidates) {
    auto owned = ownedUnderAnyName(ctx, s.Path);
    if (!owned.ok()) {
      LogText(ctx.logs, fmt::format("Warning: cannot determine if {} is package-owned: {}", s.Path,
                                    owned.status().message()));
      continue;
    }
    s.PackageOwned = *owned;
  }
  std::vector<ServiceFile> custom;
  for (const ServiceFile& s : candidates)
    if (!s.PackageOwned) custom.push_back(s);
  if (custom.empty()) {
    LogText(ctx.logs, "No custom (manually installed) services found.");
    return Status::Ok();
  }
  LogText(ctx.logs, "Custom services found:");
  nlohmann::ordered_json found = nlohmann::ordered_json::array();
  for (const ServiceFile& s : custom) found.push_back(serviceJSON(s, false));
  LogEvent(ctx.logs, "unmanaged_services_found", found);

  for (ServiceFile& s : custom) {
    auto refs = parseServiceFileForRefs(ctx.root, s);
    if (!refs.ok()) {
      LogText(ctx.logs, fmt::format("Error parsing references in {}: {}", s.Path, refs.status().message()));
      continue;
    }
    // What a package owns comes with that package on the destination, in the destination's own
    // release; the source's copy would overwrite it with an older or foreign build.
    for (const std::string& ref : *refs) {
      if (isRuntimePath(ref)) {
        LogText(ctx.logs, fmt::format("Not archiving {} (named by {}): run-time state of the source", ref, s.Path));
        continue;
      }
      auto owned = ownedUnderAnyName(ctx, ref);
      if (owned.ok() && *owned) {
        LogText(ctx.logs, fmt::format("Not archiving {} (named by {}): it belongs to a package", ref, s.Path));
        continue;
      }
      s.ReferencedLibs.push_back(ref);
    }
  }
  const std::string& image = ctx.config.ImageDir;
  if (Status s = MkdirAll(image, 0755); !s.ok()) {
    std::string msg = fmt::format("Failed to create directory {}: {}", image, s.message());
    LogText(ctx.logs, msg);
    return Status::Error(msg);
  }
  const std::string archive = image + "/custom_services_backup.tar.gz";
  if (ctx.config.DryRun) {
    // The archive would travel to the destination with the image directory; a dry run leaves
    // the image directory as it was.
    for (const ServiceFile& s : custom)
      LogText(ctx.logs, fmt::format("[DRY RUN] Would archive {} with {} referenced path(s)", s.Path,
                                    s.ReferencedLibs.size()));
    LogText(ctx.logs, fmt::format("[DRY RUN] Skipping creation of {}", archive));
    return Status::Ok();
  }
  if (Status s = backupUnPackagedServices(ctx, custom, archive); !s.ok())
    LogText(ctx.logs, fmt::format("Backup encountered errors: {}", s.message()));
  LogText(ctx.logs, fmt::format("Backup process ended (check logs for details). Last attempted path: {}", archive));
  return Status::Ok();
}

}  // namespace kestran
