// The configuration dialogue that leaves a usable "Kestran.conf" in the working directory.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "common/status.h"
#include "common/sys_root.h"

namespace kestran {

struct GeneratorEnv {
  std::istream& in;
  std::ostream& out;
  CommandRunner& runner;
  const SysRoot& root;
  std::string config_path = "Kestran.conf";
  // The descriptor behind `in`, for reading the password without echo. -1: standard input
  // when `in` is std::cin, otherwise none (the answer is then read as any other).
  int in_fd = -1;
};

// The dashboard URL offered when the operator enables forwarding.
inline constexpr char kDefaultDashboardURL[] = "https://dashboard.kestran.example";
// Free space wanted in the staging directory: 5 GiB.
inline constexpr uint64_t kStagingSpaceThreshold = 5368709120ULL;

// Prints "<question> [<default>]: ", reads one line and trims it; an empty answer gives the
// default. A failed read (also end of input before a line feed) gives "" and an error.
StatusOr<std::string> promptUser(GeneratorEnv& env, const std::string& question,
                                 const std::string& default_value);

// As promptUser, but the terminal does not echo what is typed (when the input is a terminal).
StatusOr<std::string> promptSecret(GeneratorEnv& env, const std::string& question,
                                   const std::string& default_value);

// Reuses an existing Kestran.conf after asking, or runs the dialogue. Returns true when the
// file is ready; false when the run must end with status 1 (the reason is already printed).
bool StartKestran(GeneratorEnv& env);

// `ssh -o ConnectTimeout=5 <address> echo connected`: an error unless the reply says connected.
Status checkSSHConnectivity(GeneratorEnv& env, const std::string& address);

// The candidates mysql, httpd, nginx, postgresql (in that order) for which `systemctl status`
// exits 0.
StatusOr<std::vector<std::string>> getInstalledCriticalServices(GeneratorEnv& env);

// An error when the file system holding path has fewer than threshold bytes free.
Status checkDiskSpace(const std::string& path, uint64_t threshold);

// Creates the file's directory and creates or empties the file (mode 0644).
Status prepareLogFile(const std::string& path);

// A text as a double-quoted literal with backslash escapes, for showing operator input.
std::string QuoteText(std::string_view text);

}  // namespace kestran
