/*
 * Gathers the configuration files of the installed packages, archives them into the image
 * directory and saves their list there. BackupConfigs reads the package list, and queryNames turns
 * it into the names the package manager accepts. collectConfigCandidates builds a raw
 * newline-separated collection from rpm queries or from dpkg conffiles plus dpkg-query listings,
 * and finalizeConfigList turns it into a sorted, de-duplicated list of existing regular files.
 * That list is written to a private temporary file and is moved to ConfigFilesNames.txt only after
 * the archive and its checksum step, so a failed archive leaves no new list behind.
 */
#include "domains/configs/capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/checksum.h"
#include "common/distro.h"
#include "common/files.h"
#include "common/gzip_tar.h"
#include "common/log.h"
#include "common/progress.h"
#include "common/package_names.h"
#include "config/config.h"

namespace kestran {
namespace configs {
namespace {

// Package names per query: far below ARG_MAX, so a whole Debian or RHEL install is one or two
// queries while an unusual list still cannot overflow the argument space.
constexpr size_t kMaxArgBytes = 512 * 1024;

// A uniquely named file "kestran-configs-<random>.txt" under TMPDIR (or /tmp).
StatusOr<std::string> createRawCollectionFile() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* t = getenv("TMPDIR");
  std::string path = std::string((t && *t) ? t : "/tmp") + "/kestran-configs-XXXXXX.txt";
  // mkstemps rewrites the six X characters in place and leaves the 4-character ".txt" suffix
  // intact. The descriptor is closed at once because callers only need the path, and the file
  // stays until the caller removes it.
  int fd = mkstemps(path.data(), 4);
  if (fd < 0) return Status::Errorf("open {}: {}", path, strerror(errno));
  close(fd);
  return path;
}

// rename, or copy and remove when the two paths lie on different file systems.
Status moveFile(const std::string& from, const std::string& to) {
  if (rename(from.c_str(), to.c_str()) == 0) return Status::Ok();
  // Only a cross-device rename (EXDEV) falls back to copying; any other rename error is returned
  // as it is.
  if (errno != EXDEV) return Status::Errorf("rename {} {}: {}", from, to, strerror(errno));
  auto content = ReadFileToString(from);
  if (!content.ok()) return content.status();
  // Any existing target is removed before the copy, and the source is deleted only after the copy
  // succeeds, so a failed write leaves the source in place.
  unlink(to.c_str());
  if (Status s = WriteStringToFile(to, *content, 0644); !s.ok()) return s;
  unlink(from.c_str());
  return Status::Ok();
}

// Runs argv_prefix + packages in as few commands as the argument limit allows and returns the
// concatenated standard output. Exit statuses are ignored: a package that is not installed
// contributes nothing, the others still print their files.
std::string batchedQuery(CommandRunner& runner, const std::vector<std::string>& argv_prefix,
                         const std::vector<std::string>& packages) {
  std::string out;
  size_t i = 0;
  while (i < packages.size()) {
    // Each batch starts a fresh command from the prefix and then takes as many names as fit within
    // kMaxArgBytes.
    Command cmd = MakeCommand(argv_prefix);
    size_t bytes = 0;
    // The bytes == 0 test lets a batch take its first name even when that name alone is over the
    // limit, so every pass consumes at least one package and the loop always ends. Each name
    // counts one extra byte for its separator. For example, 20-byte names give about 25,000 names
    // per command.
    while (i < packages.size() && (bytes == 0 || bytes + packages[i].size() + 1 <= kMaxArgBytes)) {
      bytes += packages[i].size() + 1;
      cmd.argv.push_back(packages[i++]);
    }
    CommandResult r = runner.Run(cmd);
    out += r.out;
    // A newline is added when a batch's output lacks one, so the last line of one batch cannot
    // join the first line of the next.
    if (!out.empty() && out.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace

std::string filterLikelyConfigFiles(std::string_view listing) {
  std::vector<std::string> kept;
  for (const std::string& line : SplitLines(listing)) {
    std::string t = TrimSpace(line);
    // The prefixes include the trailing slash, so "/etc" itself, "/etcetera/x" and
    // "/usr/local/etcx" are dropped.
    if (StartsWith(t, "/etc/") || StartsWith(t, "/usr/local/etc/")) kept.push_back(t);
  }
  return JoinStrings(kept, "\n");
}

std::string collectConfigCandidates(PhaseContext& ctx, const std::vector<std::string>& packages,
                                    bool rhel) {
  std::string raw;
  // Each piece is followed by a newline unless it already ends with one. This is needed because
  // filterLikelyConfigFiles adds no line feed after its last line.
  auto append = [&raw](std::string_view text) {
    raw.append(text);
    if (!raw.empty() && raw.back() != '\n') raw += '\n';
  };
  if (rhel) {
    // Files that rpm declares as configuration files are kept unfiltered, wherever they lie. The
    // full file lists are then reduced to /etc and /usr/local/etc paths.
    append(batchedQuery(ctx.runner, {"rpm", "-q", "--configfiles"}, packages));
    append(filterLikelyConfigFiles(batchedQuery(ctx.runner, {"rpm", "-ql"}, packages)));
    return raw;
  }
  for (const std::string& p : packages) {
    if (p.find('/') != std::string::npos) continue;  // not a package name; never a path
    // Each package's conffiles file is read straight from the dpkg info directory under root, so
    // no process is started per package. A name such as "libfoo1:amd64" looks for
    // "libfoo1:amd64.conffiles".
    std::string conffiles = ctx.root.Resolve("/var/lib/dpkg/info/" + p + ".conffiles");
    if (!PathExists(conffiles)) continue;
    if (auto content = ReadFileToString(conffiles); content.ok()) append(*content);
  }
  std::vector<std::string> query = {"dpkg-query"};
  // A test tree carries its own package database.
  if (!ctx.root.is_real_root()) query.push_back("--admindir=" + ctx.root.Resolve("/var/lib/dpkg"));
  query.push_back("-L");
  append(filterLikelyConfigFiles(batchedQuery(ctx.runner, query, packages)));
  return raw;
}

std::vector<std::string> finalizeConfigList(std::string_view raw, const SysRoot& root) {
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(raw)) {
    std::string t = TrimSpace(line);
    if (!t.empty()) lines.push_back(std::move(t));
  }
  std::sort(lines.begin(), lines.end());
  lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
  std::vector<std::string> final_list;
  for (std::string& line : lines) {
    // The front() call cannot hit an empty string because blank lines were dropped above. Lines
    // that are not absolute paths, such as rpm's "package … is not installed" messages, end here.
    if (line.front() != '/') continue;
    if (line.find("contains no files") != std::string::npos) continue;
    if (line.find("/etc/yum.repos.d/redhat.repo") != std::string::npos) continue;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is kept and a dangling link or a
    // directory is dropped. The path is resolved through root, but the list keeps the unresolved
    // path.
    if (stat(root.Resolve(line).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    final_list.push_back(std::move(line));
  }
  return final_list;
}

}  // namespace configs

namespace {

using configs::collectConfigCandidates;
using configs::finalizeConfigList;
using configs::createRawCollectionFile;
using configs::moveFile;

void logError(PhaseContext& ctx, const std::string& m, bool prefix) {
  // With prefix false the message is logged exactly as given; both forms emit the same
  // backupConfigs_error event.
  LogText(ctx.logs, prefix ? "ERROR: " + m : m);
  LogEvent(ctx.logs, "backupConfigs_error", {{"error", m}});
}

// The names the package manager's queries accept: the inventory lines themselves on the Red Hat
// family (rpm takes name-version-release), the bare names on Debian, whose inventory lines carry
// the version.
StatusOr<std::vector<std::string>> queryNames(PhaseContext& ctx, const std::string& list_path,
                                              bool rhel) {
  // On Debian the names come from the image directory through ReadPackageNames, not from the
  // inventory file at list_path.
  if (!rhel) return ReadPackageNames(ctx.config.ImageDir);
  auto content = ReadFileToString(list_path);
  if (!content.ok()) return content.status();
  std::vector<std::string> names;
  for (const std::string& line : SplitLines(*content)) {
    std::string t = TrimSpace(line);
    if (!t.empty()) names.push_back(std::move(t));
  }
  return names;
}

// Archives the listed files (members without their leading slash) into a new 0600 archive.
Status archiveConfigFiles(PhaseContext& ctx, const std::vector<std::string>& files,
                          const std::string& archive) {
  // The archive is created empty and private before tar writes into it; the tests expect mode 0600
  // on the result.
  if (Status s = CreateEmptyPrivateFile(archive); !s.ok()) return s;
  Command cmd = MakeCommand(GzipTarCreateArgv(archive), Stream::kDiscard);
  // -C makes the paths relative to root, and "--null -T -" makes tar read NUL-separated member
  // names from standard input.
  for (std::string a : {std::string("-C"), ctx.root.root(), std::string("--null"), std::string("-T"), std::string("-")}) {
    cmd.argv.push_back(std::move(a));
  }
  cmd.in = Stream::kCapture;
  for (const std::string& f : files) {
    // Starting at index 1 drops the leading slash that finalizeConfigList guarantees. NUL
    // separators let names containing line feeds pass through unchanged.
    cmd.stdin_data.append(f, 1, std::string::npos);
    cmd.stdin_data.push_back('\0');
  }
  // The watch lives until the function returns, so it spans the whole tar run.
  FileGrowthWatch watch(ctx.out, "Archiving configuration files", archive);
  return RunCommandWithTimeout(ctx.runner, std::move(cmd), std::chrono::minutes(30)).status;
}

}  // namespace

Status BackupConfigs(PhaseContext& ctx) {
  const Config& config = ctx.config;
  LogText(ctx.logs, "Collecting config files from installed packages (enhanced).");
  LogEvent(ctx.logs, "backupConfigs_start",
           {{"message", "Collecting config files from installed packages (enhanced)..."}});

  // A missing package list is the one early exit that returns Ok after only a warning.
  const std::string package_list = config.ImageDir + "/PackagesToInstall.txt";
  if (!PathExists(package_list)) {
    const std::string w = "WARNING: PackagesToInstall.txt does not exist. Skipping config gathering.";
    LogText(ctx.logs, w);
    LogEvent(ctx.logs, "backupConfigs_warning", {{"warning", w}});
    return Status::Ok();
  }

  auto raw_file = createRawCollectionFile();
  if (!raw_file.ok()) {
    logError(ctx, "Cannot create temp file for config gathering: " + raw_file.status().message(), true);
    return raw_file.status();
  }
  // The destructor unlinks the raw collection file on every return path after this point,
  // including error returns.
  struct Remove {
    std::string path;
    ~Remove() { unlink(path.c_str()); }
  } remove_raw{*raw_file};
  LogText(ctx.logs, "Using temporary config file: " + *raw_file);

  const bool rhel = IsRHELbased(ctx.root);
  auto packages = queryNames(ctx, package_list, rhel);
  if (!packages.ok()) {
    logError(ctx, "Cannot open package list: " + packages.status().message(), true);
    return packages.status();
  }
  const std::string raw = collectConfigCandidates(ctx, *packages, rhel);
  // The raw collection is written to the temporary file, which the Remove guard deletes when the
  // phase returns.
  WriteLinesToFile(*raw_file, raw);
  const std::vector<std::string> files = finalizeConfigList(raw, ctx.root);

  // With nothing to archive, no list file or archive is written, but the collected event is still
  // emitted with an empty array.
  if (files.empty()) {
    LogText(ctx.logs, "No config files found after filtering.");
    LogEvent(ctx.logs, "backupConfigs_noneFound", {{"message", "No config files found after filtering."}});
    LogEvent(ctx.logs, "source_config_files_collected", {{"config_files", nlohmann::ordered_json::array()}});
    return Status::Ok();
  }

  // The final list is written privately first and only moved into the image directory once the
  // archive that matches it exists.
  auto final_file = MakeTempFile("kestran-configs-final-");
  if (!final_file.ok()) {
    logError(ctx, "Cannot create temp file for config gathering: " + final_file.status().message(), true);
    return final_file.status();
  }
  // After a successful move the guard's unlink finds nothing at the old path; otherwise it deletes
  // the leftover private list.
  struct Remove remove_final{*final_file};
  std::string text;
  // Every path, including the last, ends with a line feed.
  for (const std::string& f : files) text += f + "\n";
  if (Status s = WriteStringToFile(*final_file, text, 0600); !s.ok()) {
    logError(ctx, "Cannot create temp file for config gathering: " + s.message(), true);
    return s;
  }

  const std::string archive = config.ImageDir + "/configfiles.tar.gz";
  // A dry run skips the archive but still saves the list below.
  if (config.DryRun) {
    LogText(ctx.logs, "[DRY RUN] Would tar config files into configfiles.tar.gz");
    LogEvent(ctx.logs, "backupConfigs_dryrun", {{"message", "Would tar config files into configfiles.tar.gz"}});
  } else {
    LogText(ctx.logs, "Creating tar archive with timeout protection...");
    if (Status s = archiveConfigFiles(ctx, files, archive); !s.ok()) {
      logError(ctx, "ERROR tarring config files: " + s.message(), false);
      return s.Wrap("failed to create config tar archive");
    }
    struct stat st;
    if (stat(archive.c_str(), &st) != 0) {
      return Status::Errorf("stat {}: {}", archive, strerror(errno)).Wrap("tar file not created");
    }
    // An archive that exists but has zero size is still treated as a failure.
    if (st.st_size == 0) return Status::Error("tar file is empty");
    LogText(ctx.logs, "Generating checksum for config archive...");
    // A failed checksum only warns; the archive and the list are kept.
    if (Status s = CreateChecksumFile(archive); !s.ok()) {
      LogText(ctx.logs, "WARNING: Failed to create checksum: " + s.message());
    }
    LogText(ctx.logs, "Created archive of config files at: " + archive);
    LogEvent(ctx.logs, "backupConfigs_archiveCreated", {{"archive", archive}});
  }

  const std::string list_path = config.ImageDir + "/ConfigFilesNames.txt";
  // A failed move only warns and does not fail the phase.
  if (Status s = moveFile(*final_file, list_path); !s.ok()) {
    LogText(ctx.logs, "WARNING: Failed to save config file list: " + s.message());
  } else {
    LogText(ctx.logs, "Config file list saved to: " + list_path);
    LogEvent(ctx.logs, "backupConfigs_listSaved", {{"list", list_path}});
  }
  // The event reports the list read back from the image directory; if it cannot be read, the event
  // carries an empty array.
  auto saved = ReadLines(list_path);
  LogEvent(ctx.logs, "source_config_files_collected",
           {{"config_files", saved.ok() ? *saved : std::vector<std::string>{}}});
  return Status::Ok();
}

}  // namespace kestran
