/*
 * Scripts answers for commands and records every call made through it. The On and OnPrefix
 * overloads only append rules. Run first records the command, then searches the rules from newest
 * to oldest, so the last matching rule wins. It returns that rule's handler result and, when
 * output goes to a file, also writes the scripted output there. A command that no rule matches is
 * added to unexpected and fails with an error status. Ok and Exit build results for these scripts.
 */
#include "testing/fake_runner.h"

#include "common/files.h"

namespace kestran::testing {

void FakeCommandRunner::On(std::vector<std::string> argv, CommandResult result) {
  // The result is captured by value, so every matching run returns the same copy.
  rules_.push_back({std::move(argv), false, [result](const Command&) { return result; }});
}

void FakeCommandRunner::On(std::vector<std::string> argv, Handler handler) {
  rules_.push_back({std::move(argv), false, std::move(handler)});
}

void FakeCommandRunner::OnPrefix(std::vector<std::string> prefix, Handler handler) {
  rules_.push_back({std::move(prefix), true, std::move(handler)});
}

void FakeCommandRunner::OnPrefix(std::vector<std::string> prefix, CommandResult result) {
  rules_.push_back({std::move(prefix), true, [result](const Command&) { return result; }});
}

CommandResult FakeCommandRunner::Run(const Command& cmd) {
  calls_.push_back(cmd);
  // Later rules override earlier ones, so a test can refine a shared fixture.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    // A prefix rule needs an argv at least as long as the prefix: prefix {"tar"} matches {"tar",
    // "-x"}, but prefix {"tar", "-x"} does not match {"tar"}.
    bool match = it->prefix ? (cmd.argv.size() >= it->argv.size() &&
                               std::equal(it->argv.begin(), it->argv.end(), cmd.argv.begin()))
                            : cmd.argv == it->argv;
    if (!match) continue;
    CommandResult r = it->handler(cmd);
    // This mimics redirected stdout by writing the scripted text to stdout_file with mode 0600. A
    // failed write is ignored.
    if (cmd.out == Stream::kFile && !cmd.stdout_file.empty()) {
      (void)WriteStringToFile(cmd.stdout_file, r.out, 0600);
    }
    return r;
  }
  std::string joined = JoinStrings(cmd.argv, " ");
  unexpected_.push_back(joined);
  CommandResult r;
  r.status = Status::Error("unscripted command: " + joined);
  return r;
}

std::vector<std::string> FakeCommandRunner::Transcript() const {
  std::vector<std::string> out;
  for (const auto& c : calls_) out.push_back(JoinStrings(c.argv, " "));
  return out;
}

CommandResult FakeCommandRunner::Ok(std::string out) {
  CommandResult r;
  r.exit_code = 0;
  r.out = std::move(out);
  return r;
}

CommandResult FakeCommandRunner::Exit(int code, std::string out, std::string err) {
  CommandResult r;
  r.exit_code = code;
  r.out = std::move(out);
  r.err = std::move(err);
  // Only a nonzero code sets an error: Exit(2) gives the message "exit status 2", while Exit(0)
  // keeps the default status.
  if (code != 0) r.status = Status::Errorf("exit status {}", code);
  return r;
}

}  // namespace kestran::testing
