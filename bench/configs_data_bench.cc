// Configuration-file capture on this machine's real package set (batched against one query per
// package plus a shell filter), and data archive throughput against plain `tar -czf`.
#include <benchmark/benchmark.h>

#include <sstream>

#include "common/files.h"
#include "common/log.h"
#include "common/phase.h"
#include "config/config.h"
#include "domains/configs/capture.h"
#include "domains/data/capture.h"

namespace kestran {
namespace {

// Lists the installed binary package names from one `dpkg-query` call, one name per output line,
// and drops empty lines such as the one after the final newline.
std::vector<std::string> InstalledPackages() {
  RealCommandRunner real;
  CommandResult r = real.Run(MakeCommand({"dpkg-query", "-W", "-f=${binary:Package}\\n"}));
  std::vector<std::string> out;
  for (const std::string& l : SplitLines(r.out)) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// Bundles everything a PhaseContext refers to; `ctx` is declared last because members are built in
// declaration order, so the objects it binds to exist before it does. The root defaults to "/".
struct Ctx {
  Config config;
  Logs logs;
  RealCommandRunner runner;
  SysRoot root;
  std::ostringstream out;
  PhaseContext ctx{config, logs, runner, root, out};
  explicit Ctx(std::string r = "/") : root(std::move(r)) {}
};

// The package list is fetched once, outside the timed loop, so only the candidate collection and
// finalizing are measured; the counters report the last iteration's file count.
void BM_ConfigCaptureBatched(benchmark::State& state) {
  const std::vector<std::string> packages = InstalledPackages();
  Ctx c;
  size_t files = 0;
  for (auto _ : state) {
    std::vector<std::string> list =
        configs::finalizeConfigList(configs::collectConfigCandidates(c.ctx, packages, false), c.root);
    files = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["packages"] = static_cast<double>(packages.size());
  state.counters["files"] = static_cast<double>(files);
}

// Two lookups per package (the conffiles file, then `dpkg -L`), appended to a collection file,
// then bash, sort and grep build the final list.
void BM_ConfigCapturePerPackage(benchmark::State& state) {
  const std::vector<std::string> packages = InstalledPackages();
  RealCommandRunner runner;
  size_t files = 0;
  for (auto _ : state) {
    // Both temporary files are made fresh in every iteration, so each pass starts from an empty
    // collection, and both are removed at its end.
    auto raw = MakeTempFile("kestran-bench-raw-");
    auto final_list = MakeTempFile("kestran-bench-final-");
    for (const std::string& p : packages) {
      const std::string conffiles = "/var/lib/dpkg/info/" + p + ".conffiles";
      // The conffiles list is appended only when the package has one; the output of `dpkg -L` is
      // always appended, after `filterLikelyConfigFiles` has narrowed it.
      if (PathExists(conffiles)) WriteLinesToFile(*raw, *ReadFileToString(conffiles));
      CommandResult r = runner.Run(MakeCommand({"dpkg", "-L", p}));
      WriteLinesToFile(*raw, configs::filterLikelyConfigFiles(r.out));
    }
    // `sort -u` removes duplicates, the two `grep -v` steps drop dpkg's "contains no files"
    // notices and one fixed repository file, and the loop keeps only paths that exist as regular
    // files.
    const std::string script = "\nsort -u " + *raw +
                               " | grep -v 'contains no files' | grep -v '/etc/yum.repos.d/redhat.repo' | "
                               "while read line; do\n  [ -f \"$line\" ] && echo \"$line\"\ndone > " +
                               *final_list + "\n";
    (void)runner.Run(MakeCommand({"bash", "-c", script}, Stream::kDiscard));
    files = ReadLines(*final_list)->size();
    RemoveAll(*raw);
    RemoveAll(*final_list);
  }
  state.counters["packages"] = static_cast<double>(packages.size());
  state.counters["files"] = static_cast<double>(files);
}

// The iteration counts are fixed because each pass works over the whole installed package set.
BENCHMARK(BM_ConfigCaptureBatched)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ConfigCapturePerPackage)->Unit(benchmark::kMillisecond)->Iterations(1);

// A tree of text-like files (compressible, like most server data) under a private root.
class DataTree {
 public:
  // Builds one 1 MiB chunk and writes it `megabytes` times, spreading the files over directories
  // d0 to d7 by `i % 8`; with 64, each directory gets 8 files.
  explicit DataTree(size_t megabytes) {
    root_ = *MakeTempDir("kestran-bench-data-");
    std::string line;
    for (int i = 0; i < 80; ++i) line += static_cast<char>('a' + (i * 7) % 26);
    std::string chunk;
    // A fixed seed makes every run write the same bytes, so the two archive benchmarks compress
    // identical input.
    uint64_t seed = 42;
    while (chunk.size() < (1u << 20)) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // Each line is a pseudo-random number followed by a suffix of the 80-letter line that starts
      // at `seed % 40`, so the suffixes run from 41 to 80 letters.
      chunk += std::to_string(seed >> 20) + " " + line.substr(seed % 40) + "\n";
    }
    // The last line usually runs past 1 MiB, so the chunk is cut back to exactly 1,048,576 bytes.
    chunk.resize(1u << 20);
    for (size_t i = 0; i < megabytes; ++i) {
      const std::string dir = root_ + "/srv/d" + std::to_string(i % 8);
      (void)MkdirAll(dir);
      (void)WriteStringToFile(dir + "/f" + std::to_string(i), chunk);
    }
    // The nominal size used for throughput, for example 64 << 20 = 67,108,864 bytes.
    bytes_ = megabytes << 20;
  }
  ~DataTree() { RemoveAll(root_); }
  const std::string& root() const { return root_; }
  int64_t bytes() const { return static_cast<int64_t>(bytes_); }

 private:
  std::string root_;
  size_t bytes_ = 0;
};

void BM_DataArchiveRunTar(benchmark::State& state) {
  DataTree tree(static_cast<size_t>(state.range(0)));
  // The context is rooted at the generated tree, and the archive is written at that root, beside
  // `/srv` rather than inside it.
  Ctx c(tree.root());
  const std::string archive = tree.root() + "/out.tar.gz";
  for (auto _ : state) {
    Status s = data::runTar(c.ctx, "/srv", archive, {"--exclude", "**/.cache"});
    if (!s.ok()) state.SkipWithError(s.message().c_str());
  }
  // Throughput counts the input tree's size, not the archive's.
  state.SetBytesProcessed(state.iterations() * tree.bytes());
}

void BM_DataArchivePlainTarGzip(benchmark::State& state) {
  DataTree tree(static_cast<size_t>(state.range(0)));
  RealCommandRunner runner;
  const std::string archive = tree.root() + "/out.tar.gz";
  for (auto _ : state) {
    // `-C` makes the archive hold the relative path `srv`; each iteration overwrites the same
    // archive file.
    CommandResult r = runner.Run(MakeCommand({"tar", "-czf", archive, "-C", tree.root(), "srv"}, Stream::kDiscard));
    if (!r.status.ok()) state.SkipWithError(r.status.message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * tree.bytes());
}

// Real time is used because the work is done in child processes, which the benchmark thread's CPU
// time would not include.
BENCHMARK(BM_DataArchiveRunTar)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_DataArchivePlainTarGzip)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
}  // namespace kestran
