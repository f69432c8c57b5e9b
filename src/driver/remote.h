// Controlling the destination over OpenSSH: root check, copying this executable, remote restore.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// Where the executable and its configuration go on the destination: a directory only root can
// write to, so nobody else can plant a program that the remote start would run as root.
inline constexpr char kRemoteRunDir[] = "/var/lib/kestran";

Status runCmd(CommandRunner& runner, const std::string& program,
              const std::vector<std::string>& args);
Status runLocalInteractiveCmd(CommandRunner& runner, const std::string& program,
                              const std::vector<std::string>& args);
// ssh root@<destination> <words...> on the terminal, killed at the limit (30 minutes).
Status runSSH(PhaseContext& ctx, const std::vector<std::string>& words,
              std::chrono::milliseconds limit = std::chrono::minutes(30));
bool isServiceActive(CommandRunner& runner, const std::string& service);

Status ensureRemoteIsRoot(PhaseContext& ctx);
Status copySelfToRemote(PhaseContext& ctx);
Status runRemoteRestoreDirect(PhaseContext& ctx);

// The running executable's absolute path (/proc/self/exe).
StatusOr<std::string> ExecutablePath();

}  // namespace kestran
