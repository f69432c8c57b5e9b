// Configuration-file capture: the configuration files of the installed packages, listed and
// archived into the image directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/phase.h"
#include "common/status.h"
#include "common/sys_root.h"

namespace kestran {

// Writes ConfigFilesNames.txt, configfiles.tar.gz (mode 0600) and its .sha256 into the image
// directory. Only a missing temporary file, an unreadable package list or a failed archive fail
// the phase; a missing package list only warns.
Status BackupConfigs(PhaseContext& ctx);

namespace configs {

// The trimmed lines of a package file listing that lie under /etc/ or /usr/local/etc/, joined by
// line feeds (none after the last).
std::string filterLikelyConfigFiles(std::string_view listing);

// Every candidate path of the packages, in the order found, as the raw collection holds it:
// declared configuration files unfiltered, other package files through filterLikelyConfigFiles.
// One batched query per package manager (split only when the argument list would get too long),
// so the number of child processes does not grow with the package count.
std::string collectConfigCandidates(PhaseContext& ctx, const std::vector<std::string>& packages,
                                    bool rhel);

// The final list: the distinct trimmed candidates in byte order that are absolute paths of
// existing regular files (links followed, resolved through root), without rpm's "contains no
// files" lines and the subscription-managed redhat.repo.
std::vector<std::string> finalizeConfigList(std::string_view raw, const SysRoot& root);

}  // namespace configs
}  // namespace kestran
