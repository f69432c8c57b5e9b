// What every capture and restore phase receives.
#pragma once

#include <iostream>
#include <ostream>

#include "common/log.h"
#include "common/process.h"
#include "common/status.h"
#include "common/sys_root.h"

namespace kestran {

struct Config;

// A phase reads its settings from config, logs through logs, starts every child process through
// runner, resolves absolute system paths through root, and prints operator messages to out.
struct PhaseContext {
  const Config& config;
  Logs& logs;
  CommandRunner& runner;
  const SysRoot& root;
  std::ostream& out = std::cout;
  std::istream& in = std::cin;
};

using PhaseFn = Status (*)(PhaseContext&);

}  // namespace kestran
