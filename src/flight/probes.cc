/*
 * Wraps each system lookup the flight checks use: program presence, environment variables and free
 * disk space. Each wrapper calls the matching hook in `FlightProbes` when one is set, and the real
 * lookup otherwise, so tests can substitute them. `Probe` starts a command with its own
 * environment entries and time limit.
 */
#include "flight/probes.h"

#include "common/disk_space.h"
#include "config/config.h"

namespace kestran::flight {

bool HaveProgram(const FlightProbes& probes, const std::string& name) {
  if (probes.have_program) return probes.have_program(name);
  return !LookPath(name).empty();
}

std::string Env(const FlightProbes& probes, const std::string& name) {
  return probes.getenv ? probes.getenv(name) : GetEnv(name);
}

StatusOr<uint64_t> DiskSpace(const FlightProbes& probes, const std::string& path) {
  return probes.disk_space ? probes.disk_space(path) : GetDiskSpace(path);
}

bool HaveMySQLClient(const FlightProbes& probes) {
  // Either client name counts as installed.
  return HaveProgram(probes, "mysql") || HaveProgram(probes, "mariadb");
}

std::string PostgreSQLPassword(const Config& config, const FlightProbes& probes) {
  if (!config.PostgreSQLPassword.empty()) return config.PostgreSQLPassword;
  return Env(probes, "PGPASSWORD");
}

// The environment entries are "NAME=value" strings given only to the child, which lets callers
// pass passwords without putting them in the argument list.
CommandResult Probe(CommandRunner& runner, std::vector<std::string> argv,
                    std::chrono::milliseconds limit, std::vector<std::string> env) {
  Command c = MakeCommand(std::move(argv));
  c.env = std::move(env);
  c.timeout = limit;
  return runner.Run(c);
}

}  // namespace kestran::flight
