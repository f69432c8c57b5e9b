// Test-only: what the pre-flight and the post-flight tests share. A fixture holds the context a
// run needs, with the log recorded, the fake runner, and probes that find only the programs in
// `programs` and read PGPASSWORD from `pgpassword`; one critical service, nginx, is active.
#pragma once

#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "config/config.h"
#include "flight/flight_checks.h"
#include "testing/fake_runner.h"

namespace kestran::testing {

template <typename Report>
struct FlightFixture {
  FlightFixture() {
    config.CriticalServices = {"nginx"};
    logs.set_recorder(&rec);
    probes.have_program = [this](const std::string& p) { return programs.count(p) > 0; };
    probes.getenv = [this](const std::string& name) { return name == "PGPASSWORD" ? pgpassword : ""; };
    runner.On({"systemctl", "is-active", "nginx"}, FakeCommandRunner::Ok("active\n"));
  }
  // The probes point into this object.
  FlightFixture(const FlightFixture&) = delete;
  FlightFixture& operator=(const FlightFixture&) = delete;

  const CheckResult& Result(const std::string& name) const {
    for (const auto& c : report.Checks) {
      if (c.Name == name) return c;
    }
    ADD_FAILURE() << "no result for " << name;
    static CheckResult none;
    return none;
  }
  bool Logged(const std::string& line) const {
    return std::find(rec.text.begin(), rec.text.end(), line) != rec.text.end();
  }

  Config config;
  Logs logs;
  LogRecord rec;
  FakeCommandRunner runner;
  std::ostringstream out;
  FlightProbes probes;
  std::set<std::string> programs;
  std::string pgpassword;
  Report report;
};

// One altered condition on a fixture where every check passes, and how the named check must end.
template <typename Fixture>
struct CheckCase {
  const char* name;
  std::function<void(Fixture&)> setup;
  const char* check;
  const char* status;
  const char* message;
  const char* log_line;  // a line the check logs ("" for none to look for)
};

// Runs each case on a fresh fixture: the named check must end with the case's status and message,
// every other check must pass, and the case's log line must be in the log. check_report(c, f, s)
// then checks the report and the status the run returned.
template <typename Fixture, size_t N, typename CheckReport>
void RunCheckCases(const CheckCase<Fixture> (&cases)[N], CheckReport check_report) {
  for (const CheckCase<Fixture>& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.setup(f);
    Status s = f.RunChecks();
    const CheckResult& r = f.Result(c.check);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Message, c.message);
    for (const auto& other : f.report.Checks) {
      if (other.Name != c.check) {
        EXPECT_EQ(other.Status, "PASS") << other.Name;
      }
    }
    check_report(c, static_cast<const Fixture&>(f), s);
    if (*c.log_line) {
      EXPECT_TRUE(f.Logged(c.log_line)) << c.log_line;
    }
  }
}

}  // namespace kestran::testing
