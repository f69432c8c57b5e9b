// Network migration: the interface definitions of the host's family, captured into
// network.tar.gz and installed on the destination.
#pragma once

#include <functional>
#include <string>

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// Copies the interface definition files of the source's family into <image>/networkBackup and
// packs the copies into <image>/network.tar.gz. Fails only when networkBackup cannot be created;
// failed copies and a failed archive are logged and the phase completes.
Status BackupNetwork(PhaseContext& ctx);

// Unpacks <image>/network.tar.gz into <image>/networkStaging and installs the definitions of the
// destination's family. Networking is restarted only outside an SSH session; inside one the
// operator gets manual instructions in the text log. Fails only when the staging directory cannot
// be created; a missing archive skips the phase.
Status RestoreNetwork(PhaseContext& ctx);

// The environment as the restore reads it: the value of a variable, "" when unset.
using EnvLookup = std::function<std::string(const std::string&)>;

// RestoreNetwork with the SSH-session variables read through getenv.
Status restoreNetworkWithEnv(PhaseContext& ctx, const EnvLookup& getenv);

// True when SSH_CONNECTION, SSH_CLIENT or SSH_TTY holds a non-empty value.
bool insideSSHSession(const EnvLookup& getenv);

}  // namespace kestran
