// Test-only: a systemd stand-in behind the fake runner, answering systemctl as the real one does
// (several units per query, is-enabled giving up at an unknown unit).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "testing/fake_runner.h"

namespace kestran::testing {

// One fake unit. start_fails makes "start" mark it failed and exit 1, and restarts counts the
// try-restart calls that found it active.
struct FakeUnit {
  std::string file_state;    // "enabled", "disabled", "static", "enabled-runtime", ...
  std::string active_state;  // "active", "inactive", "failed", ...
  bool start_fails = false;
  int restarts = 0;
};

// Tests fill units, then call Install. Every handler captures this, so the object must outlive the
// runner's use of the handlers.
class FakeSystemd {
 public:
  std::map<std::string, FakeUnit> units;

  void Install(FakeCommandRunner& runner) {
    runner.On({"systemctl", "list-unit-files", "--type=service", "--no-pager", "--no-legend"},
              [this](const Command&) {
                std::string out;
                // Each row is name, file state and "-" for the preset, in map order, so the rows
                // come out sorted by name.
                for (const auto& [name, u] : units) out += name + " " + u.file_state + " -\n";
                return FakeCommandRunner::Ok(out);
              });
    runner.OnPrefix({"systemctl", "is-active"}, [this](const Command& c) {
      std::string out;
      bool all_active = true;
      // Unit names start at argv index 2, after "systemctl" and the verb.
      for (size_t i = 2; i < c.argv.size(); ++i) {
        // A template is refused as a unit name, and the call ends there.
        if (c.argv[i].find("@.") != std::string::npos) return FakeCommandRunner::Exit(1, out);
        auto it = units.find(c.argv[i]);
        // A unit the fake does not know reads as "inactive" rather than as an error.
        std::string state = it == units.end() ? "inactive" : it->second.active_state;
        all_active = all_active && state == "active";
        out += state + "\n";
      }
      // Exits 0 only when every named unit is active, and 3 otherwise, with the states still
      // printed.
      return FakeCommandRunner::Exit(all_active ? 0 : 3, out);
    });
    // Stops at the first unknown unit with exit 1. It keeps the states printed so far on stdout
    // and the error on stderr.
    runner.OnPrefix({"systemctl", "is-enabled"}, [this](const Command& c) {
      std::string out;
      for (size_t i = 2; i < c.argv.size(); ++i) {
        auto it = units.find(c.argv[i]);
        if (it == units.end()) {
          return FakeCommandRunner::Exit(
              1, out, "Failed to get unit file state for " + c.argv[i] + ": No such file or directory\n");
        }
        out += it->second.file_state + "\n";
      }
      return FakeCommandRunner::Ok(out);
    });
    // enable, try-restart and start each look only at argv[2], so one unit is handled per call. An
    // unknown unit gives exit 1 for enable and 5 for the other two.
    runner.OnPrefix({"systemctl", "enable"}, [this](const Command& c) {
      auto it = units.find(c.argv[2]);
      if (it == units.end()) return FakeCommandRunner::Exit(1);
      it->second.file_state = "enabled";
      return FakeCommandRunner::Ok();
    });
    runner.OnPrefix({"systemctl", "try-restart"}, [this](const Command& c) {
      auto it = units.find(c.argv[2]);
      if (it == units.end()) return FakeCommandRunner::Exit(5);
      if (it->second.active_state == "active") ++it->second.restarts;  // else: nothing to do
      return FakeCommandRunner::Ok();
    });
    runner.OnPrefix({"systemctl", "start"}, [this](const Command& c) {
      auto it = units.find(c.argv[2]);
      if (it == units.end()) return FakeCommandRunner::Exit(5);
      if (it->second.start_fails) {
        it->second.active_state = "failed";
        return FakeCommandRunner::Exit(1);
      }
      it->second.active_state = "active";
      return FakeCommandRunner::Ok();
    });
  }
};

}  // namespace kestran::testing
