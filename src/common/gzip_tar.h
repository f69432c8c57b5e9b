// Creating gzip-compressed tar archives with the real tar, in parallel when pigz is installed.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"

namespace kestran {

// The start of a `tar` command line that writes the gzip-compressed archive: compressed by pigz
// (same gzip format, several cores) when it is in PATH, else by tar's own -z. Callers append
// their options and members.
std::vector<std::string> GzipTarCreateArgv(const std::string& archive);

// Replaces whatever is at path with a new empty file of the given mode, so that tar writes into a
// file that was never readable by others. Fails when the file cannot be created.
Status CreateEmptyPrivateFile(const std::string& path, mode_t mode = 0600);

}  // namespace kestran
