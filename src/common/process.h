// Child processes: one CommandRunner interface for every program this tool starts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/status.h"

namespace kestran {

// Where a child's standard stream goes (or comes from).
enum class Stream {
  kDiscard,      // /dev/null
  kCapture,      // collected into CommandResult::out / err (stdin: fed from Command::stdin_data)
  kInherit,      // this process's own stream (terminal pass-through)
  kFile,         // a file: stdin reads it; stdout/stderr create or truncate it (mode 0600)
  kToStdout,     // stderr only: merged into whatever stdout receives
};

struct Command {
  std::vector<std::string> argv;  // argv[0] is the program, looked up in PATH when it has no "/"
  std::vector<std::string> env;   // extra "KEY=VALUE" entries, overriding the inherited ones
  std::vector<std::string> unset_env;  // inherited variables removed from the child's environment
  std::string dir;                // working directory; empty: this process's
  Stream in = Stream::kDiscard;
  std::string stdin_data;         // with in == kCapture
  std::string stdin_file;         // with in == kFile
  Stream out = Stream::kDiscard;
  std::string stdout_file;        // with out == kFile
  Stream err = Stream::kDiscard;
  std::string stderr_file;        // with err == kFile
  std::chrono::milliseconds timeout{0};  // zero: no limit
};

struct CommandResult {
  // Ok, or "exit status N", "signal: killed", "command timed out after 30m0s: /usr/bin/ssh",
  // `exec: "name": executable file not found in $PATH`.
  Status status;
  int exit_code = -1;  // -1 when the program never ran or died from a signal
  bool timed_out = false;
  std::string out;
  std::string err;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs the command to its end (or its deadline) and waits for it.
  virtual CommandResult Run(const Command& cmd) = 0;
};

// The real runner: fork/exec without a shell. Each child leads its own process group (unless it
// reads this process's terminal), and at the deadline the whole group gets SIGKILL.
class RealCommandRunner : public CommandRunner {
 public:
  CommandResult Run(const Command& cmd) override;
};

// The process-wide real runner.
CommandRunner& DefaultRunner();

// Convenience: argv only, output captured, optional deadline.
Command MakeCommand(std::vector<std::string> argv, Stream out = Stream::kCapture);

// Go-style duration text: 30m0s, 1h0m0s, 1.5s, 250ms.
std::string FormatDuration(std::chrono::milliseconds d);

// Full path of a program found in PATH, or empty.
std::string LookPath(const std::string& name);

// Runs the command under a time limit. The result's status reads
// "command timed out after %v: %s" when the limit expired, else the command's own error.
CommandResult RunCommandWithTimeout(CommandRunner& runner, Command cmd,
                                    std::chrono::milliseconds limit);

}  // namespace kestran
