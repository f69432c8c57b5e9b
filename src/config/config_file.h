// The lenient reader and the writer of KEY=VALUE configuration files.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "common/status.h"

namespace kestran {

// Every KEY=VALUE line (keys and values trimmed, quotes kept); the last occurrence wins.
StatusOr<std::map<std::string, std::string>> parseConfigFile(const std::string& path);

// Writes KEY=VALUE lines; a new file gets mode 0600, an existing one is truncated.
Status writeConfig(const std::map<std::string, std::string>& values, const std::string& path);

// Calls fn(line) for each line (carriage return before the line feed dropped). Fails like a
// line scanner on a line over 65535 bytes.
Status ForEachConfigLine(const std::string& content, const std::function<void(const std::string&)>& fn);

}  // namespace kestran
