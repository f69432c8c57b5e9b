// Capture of this machine's real package inventory: packages per second, and the number of
// child processes the capture starts for the whole list (constant, whatever the list's length).
#include <benchmark/benchmark.h>

#include "common/files.h"
#include "config/config.h"
#include "domains/packages/packages.h"

namespace kestran {
namespace {

class CountingRunner : public CommandRunner {
 public:
  CommandResult Run(const Command& cmd) override {
    ++children;
    return real_.Run(cmd);
  }
  int children = 0;

 private:
  RealCommandRunner real_;
};

void BM_BackupPackagesRealDpkg(benchmark::State& state) {
  auto dir = MakeTempDir("kestran-bench-packages");
  if (!dir.ok()) {
    state.SkipWithError("no temporary directory");
    return;
  }
  // A Debian release file in a private root: the capture reads the real dpkg database.
  SysRoot root(*dir + "/root");
  (void)MkdirAll(root.Resolve("/etc"));
  (void)WriteStringToFile(root.Resolve("/etc/os-release"), "ID=debian\nVERSION_CODENAME=bookworm\n");
  Config config;
  config.ImageDir = *dir + "/Image";
  Logs logs;  // no files: only the work of the capture is measured
  size_t packages = 0;
  int children = 0;
  for (auto _ : state) {
    CountingRunner runner;
    PhaseContext ctx{config, logs, runner, root};
    if (!BackupPackages(ctx).ok()) {
      state.SkipWithError("BackupPackages failed");
      break;
    }
    children = runner.children;
    auto lines = ReadLines(config.ImageDir + "/PackagesToInstall.txt");
    packages = lines.ok() ? lines->size() : 0;
  }
  state.counters["packages"] = static_cast<double>(packages);
  state.counters["child_processes"] = children;
  state.counters["packages_per_second"] = benchmark::Counter(
      static_cast<double>(packages) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (children > 2) state.SkipWithError("more than two child processes for the whole list");
  RemoveAll(*dir);
}
BENCHMARK(BM_BackupPackagesRealDpkg)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace kestran
