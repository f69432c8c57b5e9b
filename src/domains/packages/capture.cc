/*
 * Builds the source's package inventory for the image directory. It picks rpm or dpkg from the
 * root's distribution family, trims each listed entry and drops any entry containing an exclusion
 * substring. It then writes two line-parallel files: the kept entries and one installable name per
 * entry. The image directory is created before the dry-run check, so a dry run still leaves it
 * behind but runs no command and writes no list. Every failure goes through Fail, so it is logged
 * as an ERROR line and a backupPackages_error event before it is returned.
 */
#include "domains/packages/packages.h"

#include <algorithm>

#include "common/distro.h"
#include "common/files.h"
#include "common/log.h"
#include "common/package_names.h"
#include "config/config.h"

namespace kestran {
namespace {

// Substrings that keep an entry off the list: kernels, boot loaders, release and branding
// packages, security frameworks and the package tools belong to the destination's own install.
constexpr const char* kExcluded[] = {
    "kernel", "kernel-devel", "kernel-headers", "kernel-modules", "linux-image", "linux-headers",
    "linux-modules", "linux-firmware", "grub", "grub2", "grub-pc", "grub-efi", "grub-common",
    "subscription-manager", "rhn-check", "yum-rhn-plugin", "redhat-release", "centos-release",
    "ubuntu-release", "debian-release", "fedora-release", "suse-release", "rocky-release",
    "alma-release", "selinux", "selinux-policy", "selinux-policy-targeted", "apparmor",
    "apparmor-profiles", "microcode_ctl", "amd64-microcode", "intel-microcode", "firmware",
    "linux-firmware", "-i386", "-i686", "-x86_64", "-amd64", "-arm64", "-aarch64", "systemd-sysv",
    "sysvinit-core", "upstart", "yum", "dnf", "apt", "dpkg", "rpm-build", "redhat-logos",
    "centos-logos", "fedora-logos", "ubuntu-artwork", "debian-artwork",
};

// The returned status carries the message without the "ERROR: " prefix; only the text log gets the
// prefix, as the failure test expects.
Status Fail(PhaseContext& ctx, const std::string& message) {
  LogText(ctx.logs, "ERROR: " + message);
  LogEvent(ctx.logs, "backupPackages_error", {{"error", message}});
  return Status::Error(message);
}

// The tab-separated extras after the standard "name version" (or NVR) part of each line let one
// query give both the entry and the package's real name.
StatusOr<std::vector<InstalledPackage>> ListRPM(CommandRunner& runner) {
  // Each output line is "entry<TAB>name", for example "bash-5.1.8-6.el9_1\tbash".
  CommandResult r = runner.Run(
      MakeCommand({"rpm", "-qa", "--qf", "%{NAME}-%{VERSION}-%{RELEASE}\t%{NAME}\n"}));
  // A failing rpm run returns its own status, which BackupPackages prefixes with "Failed to list
  // packages: ".
  if (!r.status.ok()) return r.status;
  std::vector<InstalledPackage> out;
  for (const std::string& line : SplitLines(r.out)) {
    size_t tab = line.find('\t');
    // A line with no tab supplies both fields. The entry is left untrimmed here because
    // BackupPackages trims it, and a blank line ends up with an empty entry that BackupPackages
    // skips.
    if (tab == std::string::npos) {
      out.push_back({line, TrimSpace(line)});
    } else {
      // Only the name is trimmed; the entry part is trimmed later by BackupPackages.
      out.push_back({line.substr(0, tab), TrimSpace(line.substr(tab + 1))});
    }
  }
  return out;
}

StatusOr<std::vector<InstalledPackage>> ListDpkg(CommandRunner& runner) {
  // The native architecture is queried first, and a failure there returns before the listing runs.
  CommandResult arch = runner.Run(MakeCommand({"dpkg", "--print-architecture"}));
  if (!arch.status.ok()) return arch.status;
  std::string native = TrimSpace(arch.out);
  CommandResult r =
      runner.Run(MakeCommand({"dpkg-query", "-W", "-f=${Package} ${Version}\t${Architecture}\n"}));
  if (!r.status.ok()) return r.status;
  std::vector<InstalledPackage> out;
  for (const std::string& line : SplitLines(r.out)) {
    // The architecture follows the last tab; everything before it is the "Package Version" pair.
    size_t tab = line.rfind('\t');
    std::string pair = tab == std::string::npos ? line : line.substr(0, tab);
    std::string pkg_arch = tab == std::string::npos ? "" : TrimSpace(line.substr(tab + 1));
    std::vector<std::string> fields = SplitFields(pair);
    // A line with an empty version, such as "removed \tamd64", does not give exactly two fields
    // and is dropped.
    if (fields.size() != 2) continue;
    // A name stays bare for the native architecture and "all"; a foreign-architecture package
    // (libc6:i386 beside libc6) keeps its qualifier so that it names the same package again.
    std::string name = fields[0];
    if (!pkg_arch.empty() && pkg_arch != "all" && pkg_arch != native) name += ":" + pkg_arch;
    // The entry never carries the architecture, so libc6 for amd64 and for i386 both give
    // "libc6-2.36-9+deb12u4"; only their names ("libc6", "libc6:i386") differ.
    out.push_back({fields[0] + "-" + fields[1], std::move(name)});
  }
  return out;
}

}  // namespace

// This is a plain substring test in array order that returns the first hit. "kernel-core-5.14.0-…"
// therefore reports 'kernel', "grubby-8.40" reports 'grub', "python3-dnf-…" reports 'dnf' and
// "libapt-pkg6.0-2.6.1" reports 'apt'. The returned pointer is to a static literal.
const char* MatchExcludedPackage(const std::string& entry) {
  for (const char* text : kExcluded) {
    if (entry.find(text) != std::string::npos) return text;
  }
  return nullptr;
}

StatusOr<std::vector<InstalledPackage>> listInstalledPackages(CommandRunner& runner,
                                                              const SysRoot& root) {
  // Any root not detected as RHEL-based is listed through dpkg.
  if (IsRHELbased(root)) return ListRPM(runner);
  return ListDpkg(runner);
}

Status BackupPackages(PhaseContext& ctx) {
  Logs& logs = ctx.logs;
  const std::string& image_dir = ctx.config.ImageDir;
  LogText(logs, "Collecting installed packages (enhanced backupPackages)...");
  LogEvent(logs, "backupPackages_start", {{"message", "Collecting installed packages (enhanced)..."}});

  // The directory is created before the dry-run branch, so it exists even in a dry run, as the
  // dry-run test checks.
  if (Status st = MkdirAll(image_dir, 0755); !st.ok()) {
    return Fail(ctx, fmt::format("Unable to create directory '{}': {}", image_dir, st.message()));
  }
  // Returns before any command runs, so neither list file is written.
  if (ctx.config.DryRun) {
    const char* msg = "[DRY RUN] Would create a list of installed packages here.";
    LogText(logs, msg);
    LogEvent(logs, "backupPackages_dryrun", {{"message", msg}});
    return Status::Ok();
  }

  auto listed = listInstalledPackages(ctx.runner, ctx.root);
  if (!listed.ok()) return Fail(ctx, "Failed to list packages: " + listed.status().message());

  std::vector<std::string> entries, names;
  for (const InstalledPackage& p : *listed) {
    // The match runs on the whole trimmed entry, name and version, so text inside a version string
    // can exclude an entry as well.
    std::string entry = TrimSpace(p.entry);
    if (entry.empty()) continue;
    if (const char* text = MatchExcludedPackage(entry)) {
      LogText(logs, fmt::format("Skipping blacklisted package: {} (matched '{}')", entry, text));
      continue;
    }
    entries.push_back(std::move(entry));
    // Exactly one name is pushed per kept entry, which keeps the two files line-parallel. When a
    // lister supplies no name, the name is derived from the entry itself.
    names.push_back(p.name.empty() ? PackageNameFromEntry(entries.back()) : p.name);
  }

  std::string list_path = image_dir + "/" + kPackagesToInstallFileName;
  std::string entries_text, names_text;
  for (const auto& e : entries) entries_text += e + "\n";
  for (const auto& n : names) names_text += n + "\n";
  // Both files are written even when empty. The entries file comes first, so a failure writing the
  // names file leaves the entries file in place.
  if (Status st = WriteStringToFile(list_path, entries_text, 0666); !st.ok()) {
    return Fail(ctx, fmt::format("Unable to create {}: {}", list_path, st.message()));
  }
  std::string names_path = image_dir + "/" + kPackageNamesFileName;
  if (Status st = WriteStringToFile(names_path, names_text, 0666); !st.ok()) {
    return Fail(ctx, fmt::format("Unable to create {}: {}", names_path, st.message()));
  }

  if (!entries.empty()) {
    // At most 20 entries are shown; with 25 entries the line reads "First 20 shown" and ends at
    // the 20th.
    size_t shown = std::min<size_t>(entries.size(), 20);
    std::vector<std::string> first(entries.begin(), entries.begin() + static_cast<long>(shown));
    LogText(logs, fmt::format("Discovered {} total packages. First {} shown: {}", entries.size(),
                              shown, JoinStrings(first, ", ")));
  } else {
    LogText(logs, "No valid packages discovered.");
    LogEvent(logs, "backupPackages_none", {{"message", "No valid packages discovered."}});
  }
  // The full kept list is sent as one JSON event, with "[]" when nothing was kept.
  LogJSON(logs, "source_packages_collected", "{\"packages\":" + JSONArray(entries) + "}");
  std::string count = std::to_string(entries.size());
  // The bare count is logged as its own text line and as the dashboard event's message.
  LogText(logs, count);
  LogEvent(logs, "Dashboard_source_packages", {{"message", count}});
  std::string done = fmt::format("Package backup complete. Total packages: {}", entries.size());
  LogText(logs, done);
  LogEvent(logs, "backupPackages_complete", {{"message", done}});
  return Status::Ok();
}

}  // namespace kestran
