// Test-only: a CommandRunner that answers from a script and records every command it was given.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/process.h"

namespace kestran::testing {

class FakeCommandRunner : public CommandRunner {
 public:
  using Handler = std::function<CommandResult(const Command&)>;

  // Answers this exact argv with the result (every time it is run).
  void On(std::vector<std::string> argv, CommandResult result);
  // Answers this exact argv by calling the handler (for side effects such as writing files).
  void On(std::vector<std::string> argv, Handler handler);
  // Answers every argv that starts with these words.
  void OnPrefix(std::vector<std::string> prefix, Handler handler);
  void OnPrefix(std::vector<std::string> prefix, CommandResult result);

  CommandResult Run(const Command& cmd) override;

  // Every command run, in order.
  const std::vector<Command>& calls() const { return calls_; }
  // The argvs joined with blanks, one per call, for whole-transcript comparisons.
  std::vector<std::string> Transcript() const;
  // Commands that matched nothing in the script (each also failed with an error).
  const std::vector<std::string>& unexpected() const { return unexpected_; }

  static CommandResult Ok(std::string out = "");
  static CommandResult Exit(int code, std::string out = "", std::string err = "");

 private:
  struct Rule {
    std::vector<std::string> argv;
    bool prefix;
    Handler handler;
  };
  std::vector<Rule> rules_;
  std::vector<Command> calls_;
  std::vector<std::string> unexpected_;
};

}  // namespace kestran::testing
