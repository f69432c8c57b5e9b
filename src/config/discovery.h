// Discovery of directories outside the standard Linux layout, offered in the configuration
// dialogue.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"
#include "common/sys_root.h"
#include "config/generator.h"

namespace kestran {

// Mount points of /proc/mounts that are neither kernel/ephemeral file systems nor at or below a
// standard mount point, in file order (a path mounted twice is listed twice).
StatusOr<std::vector<std::string>> FindNonstandardMountPoints(const SysRoot& root);

// True when path equals a member other than "/" or lies below one.
bool isSubpathOfAny(const std::string& path, const std::vector<std::string>& mount_points);

// Directories (not links to them) directly under "/" that are not standard top-level
// directories, in name order.
StatusOr<std::vector<std::string>> FindNonstandardNonMountedDirectories(const SysRoot& root);

// The selection dialogue: lists the candidates of both searches and lets the operator choose
// and add paths. Returns the value of NONSTANDARD_MOUNTPOINTS: the paths joined with "," or "N".
std::string SelectNonstandardDirectories(GeneratorEnv& env);

}  // namespace kestran
