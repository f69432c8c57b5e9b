// The configuration dialogue that leaves a usable "Kestran.conf" in the working directory.
#pragma once

#include <istream>
#include <ostream>
#include <string>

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
};

// Prints "<question> [<default>]: ", reads one line and trims it; an empty answer gives the
// default. A failed read (also end of input before a line feed) gives "" and an error.
StatusOr<std::string> promptUser(GeneratorEnv& env, const std::string& question,
                                 const std::string& default_value);

// Reuses an existing Kestran.conf after asking, or runs the dialogue. Returns true when the
// file is ready; false when the run must end with status 1 (the reason is already printed).
bool StartKestran(GeneratorEnv& env);

}  // namespace kestran
