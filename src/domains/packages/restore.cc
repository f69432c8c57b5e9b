/*
 * Installs the captured package list on the destination host. It first loads name mappings and
 * derives a migration strategy from the source and destination release info. It stops with an
 * error only for an unsupported pair, and returns OK without installing when the list is missing
 * or on a dry run. Otherwise it refreshes the package index and resolves each line to a base name,
 * from the recorded names file when it lines up or else by parsing the line. Lines matching the
 * blacklist are dropped, and each remaining line is tried in order: already installed, direct
 * install, mapped package with dependencies, alternatives, then the legacy mapping. PackageManager
 * hides the yum/rpm versus apt-get/dpkg commands, and RestoreRun carries the shared list of names
 * counted as present, which the final version report walks.
 */
#include "domains/packages/packages.h"

#include <algorithm>
#include <cctype>

#include "common/distro.h"
#include "common/files.h"
#include "common/log.h"
#include "common/package_mappings.h"
#include "common/package_names.h"
#include "common/source_release.h"
#include "config/config.h"

namespace kestran {
namespace {

// These are the suffixes parseBasePackageName strips after a line's last dot on an RHEL
// destination, such as ".x86_64" or ".noarch".
constexpr const char* kArchitectures[] = {"x86_64", "i386",  "i686",    "amd64", "arm64", "aarch64",
                                          "armhf",  "armv7l", "ppc64", "ppc64le", "s390x", "noarch"};

// The package-manager commands of one destination family.
class PackageManager {
 public:
  // The family flag chooses the command set for every method, and the runner must outlive this
  // object.
  PackageManager(CommandRunner& runner, bool rhel) : runner_(runner), rhel_(rhel) {}

  bool rhel() const { return rhel_; }

  // The refresh result is ignored; RestorePackages logs "Ran …" whether or not it succeeded.
  void Refresh() {
    Run(rhel_ ? std::vector<std::string>{"yum", "-y", "makecache"}
              : std::vector<std::string>{"apt-get", "update", "-y"});
  }
  // Presence is judged only by the exit status of rpm -q or dpkg -s.
  bool IsInstalled(const std::string& name) {
    return Run(rhel_ ? std::vector<std::string>{"rpm", "-q", name}
                     : std::vector<std::string>{"dpkg", "-s", name});
  }
  // The install succeeded and the package then tests as installed.
  bool TryInstall(const std::string& name) {
    // A zero exit from yum or apt-get alone is not enough; the package must also test as installed
    // afterwards.
    bool ok = Run(rhel_ ? std::vector<std::string>{"yum", "-y", "install", name}
                        : std::vector<std::string>{"apt-get", "install", "-y", name});
    return ok && IsInstalled(name);
  }
  StatusOr<std::string> NameVersion(const std::string& name) {
    // Unlike Run, this call keeps standard output, so the name-version string can be read back.
    Command cmd = MakeCommand(
        rhel_ ? std::vector<std::string>{"rpm", "-q", "--qf", "%{NAME}-%{VERSION}-%{RELEASE}", name}
              : std::vector<std::string>{"dpkg-query", "-W", "-f=${Package}-${Version}", name});
    CommandResult r = runner_.Run(cmd);
    if (!r.status.ok()) return r.status;
    // The query's output is returned trimmed; a failing query returns the runner's status, which
    // RestorePackages replaces with the bare name.
    return TrimSpace(r.out);
  }

 private:
  bool Run(std::vector<std::string> argv) {
    // Output is discarded, so only the exit status reaches the caller.
    Command cmd = MakeCommand(std::move(argv), Stream::kDiscard);
    // Standard input is the null device and no invocation has a time limit: a configuration
    // question from a package's maintainer scripts must be answered by its default, not wait.
    if (!rhel_) cmd.env.push_back("DEBIAN_FRONTEND=noninteractive");
    // A true result means the command's status was OK, so every caller sees a failure and a
    // nonzero exit alike as false.
    return runner_.Run(cmd).status.ok();
  }

  CommandRunner& runner_;
  bool rhel_;
};

// This holds references into the caller's context and package manager, so it must not outlive
// RestorePackages. installed gets exactly one name per line that succeeds. A name can appear twice
// when two lines resolve to it, such as libc6 and libc6:i386 once the qualifier is stripped on
// RPM.
struct RestoreRun {
  PhaseContext& ctx;
  PackageManager& pm;
  MigrationStrategy strategy;
  std::vector<std::string> installed;  // names recorded as present, in order
};

bool tryInstallPackageWithDeps(RestoreRun& run, const std::string& name,
                               const std::vector<std::string>& deps) {
  // Dependencies are tried only after the primary package succeeds.
  if (!run.pm.TryInstall(name)) return false;
  for (const std::string& dep : deps) {
    if (run.pm.IsInstalled(dep)) continue;
    LogText(run.ctx.logs, "Installing dependency: " + dep);
    (void)run.pm.TryInstall(dep);
  }
  return true;
}

void RecordSuccess(RestoreRun& run, const std::string& pkg, const std::string& line) {
  LogEvent(run.ctx.logs, "restorePackages_installSuccess",
           {{"package", pkg}, {"status", "installed"}, {"originalLine", line}});
  // Whatever name was actually installed is recorded, whether mapped, alternative or legacy, not
  // the line's base name.
  run.installed.push_back(pkg);
}

bool tryInstallWithMapping(RestoreRun& run, const std::string& base, const std::string& line) {
  Logs& logs = run.ctx.logs;
  auto mapping = getPackageMapping(base, run.strategy);
  // A mapping with an empty Package skips straight to the legacy lookup.
  if (mapping.has_value() && !mapping->Package.empty()) {
    const std::string& p = mapping->Package;
    LogText(logs, fmt::format("Trying mapped package: {} (for basePkg '{}', original line '{}')", p,
                              base, line));
    LogEvent(logs, "restorePackages_mappedAttempt",
             {{"original", base}, {"mapped", p}, {"originalLine", line}, {"notes", mapping->Notes}});
    if (tryInstallPackageWithDeps(run, p, mapping->Dependencies)) {
      LogText(logs, fmt::format(
                        "Successfully installed mapped package '{}' (for basePkg '{}', original line '{}').",
                        p, base, line));
      RecordSuccess(run, p, line);
      return true;
    }
    // Alternatives are tried in order without the mapping's dependencies, and the first success
    // wins.
    for (const std::string& alt : mapping->Alternatives) {
      LogText(logs, "Primary package failed, trying alternative: " + alt);
      if (run.pm.TryInstall(alt)) {
        LogText(logs, fmt::format("Successfully installed alternative package '{}' (for basePkg '{}').",
                                  alt, base));
        RecordSuccess(run, alt, line);
        return true;
      }
    }
  }
  // The legacy mapping is consulted whenever the strategy mapping is absent or every one of its
  // candidates failed.
  auto legacy = LegacyPackageMapping(base);
  if (!legacy.has_value()) return false;
  const std::string& t = *legacy;
  LogText(logs, fmt::format("Trying legacy mapped package: {} (for basePkg '{}', original line '{}')",
                            t, base, line));
  LogEvent(logs, "restorePackages_legacyMappedAttempt",
           {{"original", base}, {"mapped", t}, {"originalLine", line}});
  if (run.pm.TryInstall(t)) {
    LogText(logs, fmt::format(
                      "Successfully installed legacy mapped package '{}' (for basePkg '{}', original line '{}').",
                      t, base, line));
    RecordSuccess(run, t, line);
    return true;
  }
  return false;
}

// Returns false when nothing was installed for the line.
bool RestoreLine(RestoreRun& run, const std::string& base, const std::string& line) {
  Logs& logs = run.ctx.logs;
  // Already present counts as installed without running any install command.
  if (run.pm.IsInstalled(base)) {
    LogText(logs, fmt::format("Package '{}' (from line '{}') is already installed. Skipping re-install.",
                              base, line));
    LogEvent(logs, "restorePackages_alreadyInstalled",
             {{"package", base}, {"originalLine", line}, {"message", "Already installed"}});
    run.installed.push_back(base);
    return true;
  }
  LogText(logs, fmt::format("Attempting to install: {} (line: '{}')", base, line));
  LogEvent(logs, "restorePackages_installAttempt",
           {{"package", base}, {"originalLine", line}, {"action", "install"}});
  if (run.pm.TryInstall(base)) {
    LogText(logs, fmt::format("Successfully installed base package '{}' (original line '{}').", base,
                              line));
    RecordSuccess(run, base, line);
    return true;
  }
  // TryInstall checks presence only after a zero exit, so this rechecks a package that was present
  // despite a failing install command.
  if (run.pm.IsInstalled(base)) {
    std::string msg = fmt::format(
        "'{}' shows as installed after a failing install cmd. Possibly already installed.", base);
    LogText(logs, msg);
    LogEvent(logs, "restorePackages_conflictInstalled", {{"package", base}, {"message", msg}});
    run.installed.push_back(base);
    return true;
  }
  // Only if the base name cannot be installed directly are mapped names tried.
  if (tryInstallWithMapping(run, base, line)) return true;
  std::string msg = fmt::format(
      "ERROR: Could not install package '{}' (original line '{}'), no working alternatives found.",
      base, line);
  LogText(logs, msg);
  LogEvent(logs, "restorePackages_error", {{"error", msg}, {"package", base}});
  // A false return makes RestorePackages add the base name to its not-installed summary.
  return false;
}

// The real names recorded beside the list, one per line, or none when they are missing or do
// not line up with the list (then every line's name is derived from the line itself).
std::vector<std::string> RecordedNames(PhaseContext& ctx, size_t line_count) {
  std::string path = ctx.config.ImageDir + "/" + kPackageNamesFileName;
  // A missing names file falls back to parsing silently, while a read error or a count mismatch
  // logs a warning. An index mismatch would pair lines with the wrong names.
  if (!PathExists(path)) return {};
  auto names = ReadLines(path);
  if (!names.ok() || names->size() != line_count) {
    LogText(ctx.logs, fmt::format("WARNING: {} does not match {}; deriving names from the list.",
                                  kPackageNamesFileName, kPackagesToInstallFileName));
    return {};
  }
  return *names;
}

}  // namespace

// On a non-RHEL destination, a line is cut at its first underscore, so "libc6_2.36-9_amd64" gives
// "libc6"; other lines go to PackageNameFromEntry. On RHEL, a known architecture after the last
// dot is stripped, then the last two hyphen-separated parts are dropped. For example,
// "bash-5.1.8-6.el9_1.x86_64" becomes "bash-5.1.8-6.el9_1", then "bash". In
// "glibc-common-2.34-83.el9.7" the suffix "7" is no architecture, and "glibc-common" remains.
std::string parseBasePackageName(const std::string& raw, bool rhel_destination) {
  std::string line = TrimSpace(raw);
  if (!rhel_destination) {
    size_t us = line.find('_');
    if (us != std::string::npos) return line.substr(0, us);
    // A Debian name-version or an RPM NAME-VERSION-RELEASE: see PackageNameFromEntry.
    return PackageNameFromEntry(line);
  }
  size_t dot = line.rfind('.');
  if (dot != std::string::npos) {
    std::string arch = line.substr(dot + 1);
    if (std::find(std::begin(kArchitectures), std::end(kArchitectures), arch) !=
        std::end(kArchitectures)) {
      line.erase(dot);
    }
  }
  std::vector<size_t> hyphens;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '-') hyphens.push_back(i);
  }
  // Cutting at the second-to-last hyphen removes both VERSION and RELEASE, so names with hyphens
  // of their own survive.
  if (hyphens.size() >= 2) return line.substr(0, hyphens[hyphens.size() - 2]);
  if (hyphens.size() == 1) {
    size_t h = hyphens[0];
    std::string rest = line.substr(h + 1);
    // With a single hyphen, the tail is treated as a version only if it starts with a digit and
    // contains a dot: "foo-1.2" gives "foo" and "foo-bar" stays whole.
    if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) &&
        rest.find('.') != std::string::npos) {
      return line.substr(0, h);
    }
  }
  // A line with no hyphen, or with a tail that fails the version test, is returned whole.
  return line;
}

bool skipPackageLine(const std::string& line, const std::string& base) {
  // This is a substring test on both the raw line and the base name, and it is separate from the
  // capture's exclusion list. "kernel" therefore also drops names such as "kernel-tools".
  for (const char* text : {"kernel", "subscription-manager", "selinux", "grub2", "rhn-check"}) {
    if (line.find(text) != std::string::npos || base.find(text) != std::string::npos) return true;
  }
  return false;
}

Status RestorePackages(PhaseContext& ctx) {
  Logs& logs = ctx.logs;
  const std::string& image_dir = ctx.config.ImageDir;
  LogText(logs, "[Destination] Restoring packages...");
  LogEvent(logs, "restorePackages_start", {{"message", "Restoring packages..."}, {"role", "destination"}});

  // Mappings come from the image directory's parent, and a load failure only downgrades the run to
  // legacy mappings.
  if (Status st = loadPackageMappings(DirName(image_dir)); !st.ok()) {
    LogText(logs, fmt::format("WARNING: Could not load package mappings: {}. Using legacy mappings.",
                              st.message()));
  } else {
    LogText(logs, "Successfully loaded external package mappings.");
  }

  OsReleaseInfo src = FindSourceOSInfo(ReposStagingDir(image_dir), &logs);
  OsReleaseInfo dst = ParseDestinationOSInfo(ctx.root, &logs);
  MigrationStrategy strategy = DetermineMigrationStrategy(src, dst);
  LogText(logs, "Migration Strategy: " + strategy);
  LogText(logs, fmt::format("Source OS: {} {} ({})", src.ID, src.VersionID, src.PrettyName));
  LogText(logs, fmt::format("Destination OS: {} {} ({})", dst.ID, dst.VersionID, dst.PrettyName));
  LogJSON2(logs, "migration_strategy_detected", StrategyReport(strategy, src, dst), ValueKind::kStringMap);

  // This is the only error return; every later outcome, including failed installs, returns OK.
  if (strategy == kUnsupported) {
    std::string msg = fmt::format("Unsupported migration path: {} -> {}", src.ID, dst.ID);
    LogText(logs, "ERROR: " + msg);
    LogEvent(logs, "restorePackages_error", {{"error", msg}});
    return Status::Error(msg);
  }

  std::string list_path = image_dir + "/" + kPackagesToInstallFileName;
  if (!PathExists(list_path)) {
    const char* msg = "No PackagesToInstall.txt found. Skipping package restore.";
    LogText(logs, msg);
    LogEvent(logs, "restorePackages_skip", {{"message", msg}});
    return Status::Ok();
  }
  // The dry run comes after the mapping load, strategy logging and list check, but before the
  // refresh and any install.
  if (ctx.config.DryRun) {
    const char* msg = "[DRY RUN] Would install packages from the list.";
    LogText(logs, msg);
    LogEvent(logs, "restorePackages_dryrun", {{"message", msg}});
    return Status::Ok();
  }

  // The destination family comes from the root itself, not from the migration strategy.
  PackageManager pm(ctx.runner, IsRHELbased(ctx.root));
  pm.Refresh();
  std::string refreshed = pm.rhel() ? "Ran 'yum -y makecache'." : "Ran 'apt-get update -y'.";
  LogText(logs, refreshed);
  LogEvent(logs, "restorePackages_update", {{"message", refreshed}});

  std::vector<std::string> lines;
  // A read failure leaves the list empty, so nothing is installed but the reports still run.
  if (auto read = ReadLines(list_path); read.ok()) lines = std::move(*read);
  std::vector<std::string> names = RecordedNames(ctx, lines.size());

  RestoreRun run{ctx, pm, strategy, {}};
  size_t candidates = 0;
  std::vector<std::string> not_installed;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string base;
    if (!names.empty()) {
      base = names[i];
      // An architecture qualifier is Debian's multiarch syntax; RPM tools name the package bare.
      if (pm.rhel()) base = base.substr(0, base.find(':'));
    } else {
      base = parseBasePackageName(line, pm.rhel());
    }
    // Blacklisted lines are not counted as candidates, so they appear in neither dashboard figure.
    if (skipPackageLine(line, base)) {
      LogText(logs, fmt::format("Skipping blacklisted package line: '{}'", line));
      LogEvent(logs, "restorePackages_blacklisted", {{"skipped", line}});
      continue;
    }
    ++candidates;
    if (!RestoreLine(run, base, line)) not_installed.push_back(base);
  }

  std::vector<std::string> present;
  // Each recorded name is reported as NAME-VERSION when the query succeeds with output, and bare
  // otherwise.
  for (const std::string& name : run.installed) {
    auto nv = pm.NameVersion(name);
    present.push_back(nv.ok() && !nv->empty() ? *nv : name);
  }
  LogJSON(logs, "destination_packages_collected", "{\"packages\":" + JSONArray(present) + "}");
  LogJSON2(logs, "Dashboard_destination_packages",
           {{"packages_installed", run.installed.size()},
            {"packages_not_installed", static_cast<long>(candidates) - static_cast<long>(run.installed.size())}},
           ValueKind::kGenericObject);
  if (!not_installed.empty()) {
    std::string summary = fmt::format("WARNING: {} package(s) could not be installed under any name: {}",
                                      not_installed.size(), JoinStrings(not_installed, ", "));
    LogText(logs, summary);
    // The summary also goes to the output stream, while the phase still returns OK.
    ctx.out << summary << "\n";
  }
  LogText(logs, "[Destination] Package restore completed.");
  LogEvent(logs, "restorePackages_complete",
           {{"message", "Package restore completed."}, {"role", "destination"}});
  return Status::Ok();
}

}  // namespace kestran
