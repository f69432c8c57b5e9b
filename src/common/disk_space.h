// Free space on local file systems and on the destination, and the transfer's space check.
#pragma once

#include <cstdint>
#include <string>

#include "common/log.h"
#include "common/process.h"
#include "common/status.h"

namespace kestran {

// Bytes available to unprivileged users on the file system holding the path.
StatusOr<uint64_t> GetDiskSpace(const std::string& path);
// Sum of the sizes of every non-directory entry below the path (links not followed). A missing
// root gives 0.
StatusOr<int64_t> GetDirectorySize(const std::string& path);
Status validateIPAddress(const std::string& ip);
Status validatePath(const std::string& path);
// df --output=avail -B1 <path> on the destination over SSH (batch mode, 10 s connect limit).
StatusOr<uint64_t> GetRemoteDiskSpace(CommandRunner& runner, const std::string& ip,
                                      const std::string& path);
// Refuses only a measured shortfall (need size + size/4); an unmeasurable destination warns.
Status CheckDiskSpace(CommandRunner& runner, const std::string& ip, const std::string& local_path,
                      const std::string& remote_path, Logs& logs);
// Whether the file system holding `dir` has room for a database dump of the estimated size plus
// a quarter, logging "Estimated <product> database size: N MB", the space required and the space
// available, then "✓ Sufficient disk space available for <product> backup". A failed estimate
// only warns and gives Ok: the dump goes ahead unchecked. Otherwise fails, with the message for
// the operator, when the free space cannot be measured ("Failed to check available disk space:
// ...") or is short ("Insufficient disk space for <product> backup: need N MB, have M MB").
Status CheckDumpSpace(const StatusOr<uint64_t>& estimate, const std::string& product,
                      const std::string& dir, Logs& logs);

// An address as scp and rsync need it in host:path arguments ([v6] in brackets).
std::string HostForCopy(const std::string& address);

}  // namespace kestran
