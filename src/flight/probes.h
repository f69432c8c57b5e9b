// Helpers shared by the pre- and post-flight checks (internal to the flight library).
#pragma once

#include <string>
#include <vector>

#include "common/process.h"
#include "flight/flight_checks.h"

namespace kestran::flight {

bool HaveProgram(const FlightProbes& probes, const std::string& name);
std::string Env(const FlightProbes& probes, const std::string& name);
StatusOr<uint64_t> DiskSpace(const FlightProbes& probes, const std::string& path);

// True when a MySQL or MariaDB client is on the search path.
bool HaveMySQLClient(const FlightProbes& probes);
// The PostgreSQL password: the configured one, else PGPASSWORD from the environment ("" if neither).
std::string PostgreSQLPassword(const Config& config, const FlightProbes& probes);

// Runs argv with stdout captured (stderr discarded), stdin from /dev/null, under the limit.
CommandResult Probe(CommandRunner& runner, std::vector<std::string> argv,
                    std::chrono::milliseconds limit, std::vector<std::string> env = {});

}  // namespace kestran::flight
