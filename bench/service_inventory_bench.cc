// The service inventory on a host with a few hundred unit files: the batched activity query
// against one child per unit. systemctl is a stand-in script over a generated unit tree, so the
// figures count real child processes (fork, exec, a shell's start-up), not D-Bus round trips.
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "config/config.h"
#include "domains/services/services.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

// Answers list-unit-files and is-active (several units per call) from <root>/units/<name>,
// each holding "<unit file state> <active state>".
const char kFakeSystemctl[] = R"(#!/bin/sh
units=$(dirname "$0")/../units
cmd=$1; shift
case "$cmd" in
list-unit-files)
  for f in "$units"/*; do read fs as <"$f"; echo "${f##*/} $fs -"; done ;;
is-active)
  rc=0
  for u; do
    as=inactive
    [ -f "$units/$u" ] && read fs as <"$units/$u"
    echo "$as"
    [ "$as" = active ] || rc=3
  done
  exit $rc ;;
*) exit 1 ;;
esac
)";

class CountingRunner : public CommandRunner {
 public:
  CommandResult Run(const Command& cmd) override {
    ++children;
    return DefaultRunner().Run(cmd);
  }
  int64_t children = 0;
};

// A unit tree of n services in a mix of states, and PATH pointing at the stand-in.
struct FakeHost {
  explicit FakeHost(int n) {
    const char* states[] = {"enabled active", "static active", "disabled inactive",
                            "enabled failed", "enabled-runtime active", "masked inactive"};
    for (int i = 0; i < n; ++i) {
      root.Write("/units/unit-" + std::to_string(1000 + i) + ".service", std::string(states[i % 6]) + "\n");
    }
    root.Write("/bin/systemctl", kFakeSystemctl, 0755);
    root.Mkdir("/image");
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (root.Path("/bin") + ":" + old_path).c_str(), 1);
  }
  ~FakeHost() { setenv("PATH", old_path.c_str(), 1); }
  testing::TempRoot root;
  std::string old_path;
};

void BM_InventoryBatched(benchmark::State& state) {
  FakeHost host(static_cast<int>(state.range(0)));
  Config config;
  config.ImageDir = host.root.Path("/image");
  Logs logs;  // no files: the phase's own work only
  CountingRunner runner;
  for (auto _ : state) {
    PhaseContext ctx{config, logs, runner, host.root.root()};
    if (!BackupServices(ctx).ok()) state.SkipWithError("BackupServices failed");
  }
  state.counters["children"] =
      benchmark::Counter(static_cast<double>(runner.children), benchmark::Counter::kAvgIterations);
}

// The inventory as one activity query per listed unit: the listing, then is-active per unit.
void BM_InventoryPerUnit(benchmark::State& state) {
  FakeHost host(static_cast<int>(state.range(0)));
  CountingRunner runner;
  for (auto _ : state) {
    CommandResult listing = runner.Run(MakeCommand(
        {"systemctl", "list-unit-files", "--type=service", "--no-pager", "--no-legend"}));
    std::vector<ServiceInfo> services;
    for (const std::string& line : SplitLines(TrimSpace(listing.out))) {
      std::vector<std::string> fields = SplitFields(line);
      if (fields.size() < 2) continue;
      ServiceInfo info{fields[0], fields[1] == "enabled", false};
      info.Active = TrimSpace(runner.Run(MakeCommand({"systemctl", "is-active", info.Name})).out) == "active";
      services.push_back(info);
    }
    benchmark::DoNotOptimize(services);
  }
  state.counters["children"] =
      benchmark::Counter(static_cast<double>(runner.children), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_InventoryBatched)->Arg(100)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InventoryPerUnit)->Arg(100)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kestran

BENCHMARK_MAIN();
