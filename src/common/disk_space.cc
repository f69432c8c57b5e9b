/*
 * Measures free space locally through statfs and on a destination host through df run over ssh,
 * totals the size of a directory tree, and checks those figures before a transfer or a database
 * dump. GetRemoteDiskSpace validates the address and path before building any command, so rejected
 * input never reaches the runner. CheckDiskSpace chains local free space, the tree size and the
 * remote query, logs each figure, and requires the tree size plus a quarter on the destination.
 * CheckDumpSpace applies the same quarter margin to a size estimate against local free space. Both
 * checks turn an unmeasurable remote side or a failed estimate into a logged warning and Ok.
 */
#include "common/disk_space.h"

#include <arpa/inet.h>
#include <fts.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"

namespace kestran {

StatusOr<uint64_t> GetDiskSpace(const std::string& path) {
  struct statfs st;
  if (statfs(path.c_str(), &st) != 0) {
    return Status::Errorf("failed to get disk space for {}: {}", path, strerror(errno));
  }
  // f_bavail counts blocks available to unprivileged users. Both factors are widened to 64 bits
  // before multiplying, so 1000 blocks of 4096 bytes give 4096000.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
}

StatusOr<int64_t> GetDirectorySize(const std::string& path) {
  struct stat root_st;
  // A root that lstat cannot reach, such as a missing path, counts as an empty tree, and the
  // result is 0 rather than an error.
  if (lstat(path.c_str(), &root_st) != 0) return int64_t{0};
  std::string p = path;
  // fts_open takes a null-terminated array of mutable char pointers, so the path is copied into a
  // local string whose buffer must outlive the walk.
  char* paths[] = {p.data(), nullptr};
  // FTS_PHYSICAL reports symlinks as links instead of following them, so a link adds its own
  // st_size, not its target's. FTS_NOCHDIR leaves the working directory untouched.
  FTS* fts = fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
  if (!fts) return Status::Errorf("failed to calculate directory size: {}", strerror(errno));
  int64_t total = 0;
  while (FTSENT* e = fts_read(fts)) {
    switch (e->fts_info) {
      // Directory entries in both orders, cycles, unreadable directories and entries whose stat
      // failed add nothing; files, symlinks and other non-directory entries add their size.
      case FTS_D: case FTS_DP: case FTS_DC: case FTS_DNR: case FTS_ERR: case FTS_NS:
        break;
      default:
        if (e->fts_statp) total += e->fts_statp->st_size;
    }
  }
  // fts_read returns null both at the end of the walk and on error, and either way the sum
  // gathered so far is returned.
  fts_close(fts);
  return total;
}

Status validateIPAddress(const std::string& ip) {
  // The buffer is sized for an IPv6 address, so it also holds the smaller IPv4 result.
  unsigned char buf[sizeof(struct in6_addr)];
  // Only numeric literals pass: inet_pton does not resolve names, so "dest.example" is rejected.
  if (inet_pton(AF_INET, ip.c_str(), buf) == 1 || inet_pton(AF_INET6, ip.c_str(), buf) == 1) {
    return Status::Ok();
  }
  return Status::Errorf("invalid IP address format: {}", ip);
}

Status validatePath(const std::string& path) {
  // The raw text is screened for shell metacharacters before cleaning, so "/x/$HOME" and "/a;b"
  // fail here.
  if (path.find_first_of(";&|$(){}`") != std::string::npos) {
    return Status::Errorf("path contains invalid characters: {}", path);
  }
  std::string clean = CleanPath(path);
  // The absolute-path test is made on the cleaned form, and the error shows that form.
  if (clean.empty() || clean[0] != '/') return Status::Errorf("path must be absolute: {}", clean);
  return Status::Ok();
}

StatusOr<uint64_t> GetRemoteDiskSpace(CommandRunner& runner, const std::string& ip,
                                      const std::string& path) {
  // Both validations return before the runner is called, so invalid input runs no command at all.
  if (Status s = validateIPAddress(ip); !s.ok()) return s.Wrap("invalid destination IP");
  if (Status s = validatePath(path); !s.ok()) return s.Wrap("invalid remote path");
  // The words after the host are joined by the remote shell: the path goes as one quoted word.
  auto r = runner.Run(MakeCommand({"ssh", "-o", "ConnectTimeout=10", "-o", "BatchMode=yes",
                                   "root@" + ip, "df", "--output=avail", "-B1",
                                   ShellQuote(CleanPath(path))}));
  if (!r.status.ok()) {
    return r.status.Wrap(
        "failed to check remote disk space (ensure SSH key authentication is configured)");
  }
  // df prints a header line and then the value. For example, "     Avail\n123456\n" trims and
  // splits into two lines, and lines[1] is "123456".
  auto lines = SplitLines(TrimSpace(r.out));
  if (lines.size() < 2) return Status::Error("unexpected df output format");
  std::string num = TrimSpace(lines[1]);
  // Only plain digits are accepted, and at most 20 of them, the width of UINT64_MAX. This stops
  // strtoull from accepting a sign or leading spaces.
  if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos || num.size() > 20) {
    return Status::Errorf("failed to parse available space: strconv.ParseUint: parsing \"{}\": invalid syntax", num);
  }
  // errno is cleared so that ERANGE reflects only this call; a 20-digit value above UINT64_MAX
  // sets it.
  errno = 0;
  unsigned long long v = strtoull(num.c_str(), nullptr, 10);
  if (errno == ERANGE) {
    return Status::Errorf("failed to parse available space: strconv.ParseUint: parsing \"{}\": value out of range", num);
  }
  return static_cast<uint64_t>(v);
}

Status CheckDiskSpace(CommandRunner& runner, const std::string& ip, const std::string& local_path,
                      const std::string& remote_path, Logs& logs) {
  constexpr uint64_t kMB = 1048576;
  LogText(logs, "Checking disk space on source and destination...");
  // Local measurement failures are hard errors, unlike the remote query below.
  auto local = GetDiskSpace(local_path);
  if (!local.ok()) return local.status().Wrap("could not check local disk space");
  auto size = GetDirectorySize(local_path);
  if (!size.ok()) return size.status().Wrap("could not calculate backup directory size");
  // An MB here is 1048576 bytes and division truncates, so a 4000-byte tree logs 0 MB.
  LogText(logs, fmt::format("  Backup directory size: {} MB", *size / static_cast<int64_t>(kMB)));
  LogText(logs, fmt::format("  Local available space: {} MB", *local / kMB));
  auto remote = GetRemoteDiskSpace(runner, ip, remote_path);
  // An unreachable or unparsable destination only warns, and the transfer goes ahead.
  if (!remote.ok()) {
    LogText(logs, "WARNING: Could not check remote disk space: " + remote.status().message());
    LogText(logs, "Continuing anyway - please ensure destination has sufficient space");
    return Status::Ok();
  }
  LogText(logs, fmt::format("  Remote available space: {} MB", *remote / kMB));
  // Integer arithmetic: a 4000-byte tree needs 4000 + 1000 = 5000 bytes.
  uint64_t need = static_cast<uint64_t>(*size) + static_cast<uint64_t>(*size) / 4;
  // The test is strict, so exactly `need` bytes passes and need − 1 fails.
  if (*remote < need) {
    return Status::Errorf("insufficient disk space on destination: need {} MB, have {} MB",
                          need / kMB, *remote / kMB);
  }
  LogText(logs, "  Disk space check: PASSED");
  return Status::Ok();
}

Status CheckDumpSpace(const StatusOr<uint64_t>& estimate, const std::string& product,
                      const std::string& dir, Logs& logs) {
  constexpr uint64_t kMB = 1048576;
  if (!estimate.ok()) {
    LogText(logs, fmt::format("WARNING: Could not estimate database size: {}", estimate.status().message()));
    LogText(logs, "Proceeding with backup anyway (use caution)");
    return Status::Ok();
  }
  const uint64_t size = *estimate;
  // A margin that would wrap around is as good as unlimited: no disk holds it.
  const uint64_t margin = size / 4;
  // For example, 4 MB gives a 1 MB margin and 5 MB required. An estimate so large that adding the
  // margin would wrap saturates to UINT64_MAX instead.
  const uint64_t required = size > UINT64_MAX - margin ? UINT64_MAX : size + margin;
  LogText(logs, fmt::format("Estimated {} database size: {} MB", product, size / kMB));
  LogText(logs, fmt::format("Required space (with 25% buffer): {} MB", required / kMB));
  auto available = GetDiskSpace(dir);
  // Unlike a failed estimate, free space that cannot be measured stops the dump.
  if (!available.ok()) {
    return Status::Errorf("Failed to check available disk space: {}", available.status().message());
  }
  LogText(logs, fmt::format("Available space: {} MB", *available / kMB));
  if (*available < required) {
    return Status::Errorf("Insufficient disk space for {} backup: need {} MB, have {} MB", product,
                          required / kMB, *available / kMB);
  }
  LogText(logs, fmt::format("✓ Sufficient disk space available for {} backup", product));
  return Status::Ok();
}

std::string HostForCopy(const std::string& address) {
  unsigned char buf[sizeof(struct in6_addr)];
  // IPv6 literals get brackets so their colons are not read as the host:path separator; IPv4
  // addresses and names pass through unchanged.
  if (inet_pton(AF_INET6, address.c_str(), buf) == 1) return "[" + address + "]";
  return address;
}

}  // namespace kestran
