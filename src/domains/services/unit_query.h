// Per-unit systemctl answers (is-active, is-enabled) gathered with few child processes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/process.h"

namespace kestran {

// Upper bound on the unit-name bytes given to one systemctl call, well below ARG_MAX.
inline constexpr size_t kMaxQueryArgBytes = 96 * 1024;

// For each unit, the trimmed standard output that `systemctl <verb> <unit>` prints (exit status
// ignored), in the order of `units`. systemctl answers one line per unit when given several, so
// the units go in as few calls as the argument limit allows. A call that stops early (systemctl
// gives up at a unit it cannot resolve, printing nothing for it) is resumed: the answers before
// it are kept, that unit is asked on its own, and the rest go in again together.
std::vector<std::string> queryUnits(CommandRunner& runner, const std::string& verb,
                                    const std::vector<std::string>& units,
                                    size_t max_arg_bytes = kMaxQueryArgBytes);

// A template unit file ("getty@.service"): no instance, so nothing that can be active.
bool isTemplateUnit(const std::string& name);

// queryUnits for is-active, with templates answered "" without asking: systemd refuses a template
// as a unit name and prints nothing for it, and asking would only cut the shared call short.
std::vector<std::string> queryActiveStates(CommandRunner& runner,
                                           const std::vector<std::string>& units);

}  // namespace kestran
