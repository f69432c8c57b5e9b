/*
 * Tests the post-flight validation run against a destination built from a temporary root and a
 * scripted command runner. The fixture sets up a state where every validation passes. Each test
 * then changes one or two scripted replies or paths and checks three things: the exact log lines,
 * the counts and status in the report, and the returned Status. The shared table test relies on a
 * fixed order of validations: services, MySQL, PostgreSQL, network, filesystem, SSH, failed units.
 * It also relies on a fixed mapping of outcomes: FAIL is critical and gives FAILED, WARNING gives
 * PARTIAL, and only FAIL makes the run return an error.
 */
#include "flight/flight_checks.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "flight/flight_test_fixture.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;

// Sample `ss -tulpn` output in which sshd listens on port 22 over both IPv4 and IPv6, next to a
// UDP listener on another port, so the port-22 check passes here.
constexpr char kSS[] =
    "Netid State  Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
    "udp   UNCONN 0      0          127.0.0.1:323       0.0.0.0:*     users:((\"chronyd\",pid=9,fd=5))\n"
    "tcp   LISTEN 0      128          0.0.0.0:22        0.0.0.0:*     users:((\"sshd\",pid=7,fd=3))\n"
    "tcp   LISTEN 0      128             [::]:22           [::]:*     users:((\"sshd\",pid=7,fd=4))\n";

// A destination where every validation passes: one active critical service, no database
// clients, working name lookup and ping, the four paths, sshd on port 22, no failed units.
struct PostFlightFixture : testing::FlightFixture<PostFlightReport> {
  // The scripted replies give the passing baseline. Each case below overrides only the reply it
  // needs, because a later `On` for the same argv replaces the baseline one.
  PostFlightFixture() {
    config.PostFlightDNSHost = "kestran-src";
    config.PostFlightPingIP = "127.77.0.1";
    // Creates the four key directories under the temporary root, so the filesystem validation
    // finds them through the context root.
    for (const char* p : {"/etc", "/var", "/usr", "/home"}) t.Mkdir(p);
    // The lookup and ping arguments come from `PostFlightDNSHost` and `PostFlightPingIP` set just
    // above. Changing either setting needs the matching argv changed here.
    runner.On({"nslookup", "kestran-src"}, FakeCommandRunner::Ok("Name: kestran-src\n"));
    runner.On({"ping", "-c", "4", "127.77.0.1"}, FakeCommandRunner::Ok());
    runner.On({"systemctl", "is-active", "sshd"}, FakeCommandRunner::Ok("active\n"));
    runner.On({"ss", "-tulpn"}, FakeCommandRunner::Ok(kSS));
    // A reply of only a newline must count as zero failed units, since the full log expects "No
    // failed services detected".
    runner.On({"systemctl", "list-units", "--state=failed", "--no-legend"}, FakeCommandRunner::Ok("\n"));
  }
  Status RunChecks() {
    // Passes `t.root()` as the system root, so path checks resolve against the temporary
    // directories and not the real `/etc`, `/var`, `/usr` or `/home`.
    PhaseContext ctx{config, logs, runner, t.root(), out};
    return RunPostFlightValidation(ctx, &report, probes);
  }

  testing::TempRoot t;
};

// Pins the whole log for a clean run, which fixes both the order of the seven validations and the
// exact wording of every line.
TEST(PostFlight, AllPassLogsEveryValidationAndTheSummary) {
  PostFlightFixture f;
  ASSERT_TRUE(f.RunChecks().ok());
  EXPECT_EQ(f.rec.text, (std::vector<std::string>{
      "========== POST-FLIGHT VALIDATION ==========",
      "Running validation: services_running - Verify critical services are running",
      "    ✓ nginx is active",
      "  [PASS] services_running",
      "Running validation: mysql_connectivity - Verify MySQL/MariaDB connectivity (if applicable)",
      "    MySQL/MariaDB not installed, skipping check",
      "  [PASS] mysql_connectivity",
      "Running validation: postgresql_connectivity - Verify PostgreSQL connectivity (if applicable)",
      "    PostgreSQL not installed, skipping check",
      "  [PASS] postgresql_connectivity",
      "Running validation: network_connectivity - Verify network connectivity",
      "    ✓ DNS resolution working",
      "    ✓ External network connectivity working",
      "  [PASS] network_connectivity",
      "Running validation: filesystem_accessible - Verify key filesystems are accessible",
      "    ✓ /etc accessible",
      "    ✓ /var accessible",
      "    ✓ /usr accessible",
      "    ✓ /home accessible",
      "  [PASS] filesystem_accessible",
      "Running validation: ssh_access - Verify SSH service is accessible",
      "    ✓ SSH service is active",
      "    ✓ SSH port 22 is listening",
      "  [PASS] ssh_access",
      "Running validation: no_failed_services - Check for services in failed state",
      "    ✓ No failed services detected",
      "  [PASS] no_failed_services",
      "========== POST-FLIGHT SUMMARY ==========",
      "Total Validations: 7",
      "Passed: 7",
      "Failed: 0",
      "Critical Failures: 0",
      "Migration Status: SUCCESS",
      "=========================================",
  }));
  EXPECT_EQ(f.report.TotalChecks, 7);
  EXPECT_EQ(f.report.PassedChecks, 7);
  EXPECT_EQ(f.report.MigrationStatus, "SUCCESS");
  // Every command the validation ran had a scripted reply, so no unplanned command slipped
  // through.
  EXPECT_TRUE(f.runner.unexpected().empty());
  // Every command carried a positive time limit, so no probe can wait forever on a stuck tool.
  for (const auto& c : f.runner.calls()) EXPECT_GT(c.timeout.count(), 0) << c.argv[0];
}

// Each case gives a setup, the validation it targets, that validation's expected status and
// message, and a log line expected alongside it; the line is left empty where there is nothing
// extra to check.
TEST(PostFlight, EachValidationFailsOrSkips) {
  const testing::CheckCase<PostFlightFixture> cases[] = {
      {"critical service inactive",
       [](PostFlightFixture& f) {
         // With two critical services, the failure names only the one that is down, with its reply
         // in parentheses. The running one is still logged as active.
         f.config.CriticalServices = {"nginx", "mysql"};
         f.runner.On({"systemctl", "is-active", "mysql"}, FakeCommandRunner::Exit(3, "inactive\n"));
       },
       "services_running", "FAIL", "CRITICAL FAILURE: services not running: mysql(inactive)",
       "    ✓ nginx is active"},
      {"critical service reports activating with status 0",
       [](PostFlightFixture& f) {
         // Exit status 0 with the state "activating" still fails. The validation reads the printed
         // state, not just the exit code.
         f.runner.On({"systemctl", "is-active", "nginx"}, FakeCommandRunner::Ok("activating\n"));
       },
       "services_running", "FAIL", "CRITICAL FAILURE: services not running: nginx(activating)", ""},
      {"no critical services", [](PostFlightFixture& f) { f.config.CriticalServices = {}; },
       "services_running", "PASS", "Passed", ""},
      {"mysql client without password", [](PostFlightFixture& f) { f.programs.insert("mariadb"); },
       "mysql_connectivity", "PASS", "Passed", "    MySQL password not configured, skipping check"},
      {"mysql connected",
       [](PostFlightFixture& f) {
         f.programs.insert("mysql");
         f.config.MySQLPassword = "pw";
         // The connectivity query's reply is logged with its trailing newline trimmed but its
         // header line kept, giving "COUNT(*)\n5".
         f.runner.On({"mysql", "-u", "root", "-e", "SELECT COUNT(*) FROM information_schema.SCHEMATA;"},
                     [](const Command& c) {
                       // The password travels only as `MYSQL_PWD` in the child's environment,
                       // never as an argument.
                       EXPECT_EQ(c.env, (std::vector<std::string>{"MYSQL_PWD=pw"}));
                       return FakeCommandRunner::Ok("COUNT(*)\n5\n");
                     });
       },
       "mysql_connectivity", "PASS", "Passed",
       "    ✓ MySQL connected successfully, databases: COUNT(*)\n5"},
      {"mysql refused",
       [](PostFlightFixture& f) {
         f.programs.insert("mysql");
         f.config.MySQLPassword = "pw";
         // `OnPrefix` matches any mysql argv. A refused connection is a warning, not a critical
         // failure.
         f.runner.OnPrefix({"mysql"}, FakeCommandRunner::Exit(1));
       },
       "mysql_connectivity", "WARNING", "WARNING: MySQL connection failed: exit status 1", ""},
      {"psql without password", [](PostFlightFixture& f) { f.programs.insert("psql"); },
       "postgresql_connectivity", "PASS", "Passed",
       "    PostgreSQL password not configured, skipping check"},
      {"psql connected with the environment's password",
       [](PostFlightFixture& f) {
         f.programs.insert("psql");
         // With no password in the config, the one from the environment's `PGPASSWORD` is used and
         // handed to psql.
         f.pgpassword = "envpw";
         f.runner.On({"psql", "-h", "localhost", "-U", "postgres", "-d", "postgres", "-t", "-c",
                      "SELECT COUNT(*) FROM pg_database WHERE datistemplate = false;"},
                     [](const Command& c) {
                       EXPECT_EQ(c.env, (std::vector<std::string>{"PGPASSWORD=envpw"}));
                       // The padded count "     3" followed by blank lines is logged as just "3".
                       return FakeCommandRunner::Ok("     3\n\n");
                     });
       },
       "postgresql_connectivity", "PASS", "Passed",
       "    ✓ PostgreSQL connected successfully, databases: 3"},
      {"psql refused",
       [](PostFlightFixture& f) {
         f.programs.insert("psql");
         f.config.PostgreSQLPassword = "pw";
         f.runner.OnPrefix({"psql"}, FakeCommandRunner::Exit(2));
       },
       "postgresql_connectivity", "WARNING", "WARNING: PostgreSQL connection failed: exit status 2",
       ""},
      {"no name resolution: ping not attempted",
       [](PostFlightFixture& f) {
         // When the lookup fails, ping must not run at all. The handler below records a test
         // failure if it does.
         f.runner.On({"nslookup", "kestran-src"}, FakeCommandRunner::Exit(1));
         f.runner.OnPrefix({"ping"}, [](const Command&) {
           ADD_FAILURE() << "ping ran after a failed lookup";
           return FakeCommandRunner::Ok();
         });
       },
       "network_connectivity", "FAIL", "CRITICAL FAILURE: DNS resolution failed: exit status 1", ""},
      {"lookup stuck past its limit",
       [](PostFlightFixture& f) {
         // Builds a timed-out result whose message embeds the command's own limit. The expected
         // "20s" therefore pins the lookup's time limit at 20 seconds.
         f.runner.On({"nslookup", "kestran-src"}, [](const Command& c) {
           CommandResult r;
           r.timed_out = true;
           r.status = Status::Errorf("command timed out after {}: /usr/bin/nslookup",
                                     FormatDuration(c.timeout));
           return r;
         });
       },
       "network_connectivity", "FAIL",
       "CRITICAL FAILURE: DNS resolution failed: command timed out after 20s: /usr/bin/nslookup",
       ""},
      {"ping unanswered",
       [](PostFlightFixture& f) { f.runner.On({"ping", "-c", "4", "127.77.0.1"}, FakeCommandRunner::Exit(1)); },
       "network_connectivity", "FAIL",
       "CRITICAL FAILURE: external network connectivity failed: exit status 1",
       "    ✓ DNS resolution working"},
      {"missing /home and /var",
       [](PostFlightFixture& f) {
         // The two directories are removed as /home then /var, but the message lists them as
         // "/var, /home". That follows the check order, not the removal order.
         RemoveAll(f.t.Path("/home"));
         RemoveAll(f.t.Path("/var"));
       },
       "filesystem_accessible", "FAIL", "CRITICAL FAILURE: critical paths inaccessible: /var, /home",
       "    ✓ /usr accessible"},
      {"ssh unit named ssh",
       [](PostFlightFixture& f) {
         // When the `sshd` unit is not active, the `ssh` unit is tried next. Either one being
         // active is enough.
         f.runner.On({"systemctl", "is-active", "sshd"}, FakeCommandRunner::Exit(4));
         f.runner.On({"systemctl", "is-active", "ssh"}, FakeCommandRunner::Ok("active\n"));
       },
       "ssh_access", "PASS", "Passed", "    ✓ SSH port 22 is listening"},
      {"no ssh unit",
       [](PostFlightFixture& f) {
         f.runner.On({"systemctl", "is-active", "sshd"}, FakeCommandRunner::Exit(4));
         f.runner.On({"systemctl", "is-active", "ssh"}, FakeCommandRunner::Exit(3));
       },
       "ssh_access", "FAIL", "CRITICAL FAILURE: SSH service not running", ""},
      {"sshd on 2222 only",
       [](PostFlightFixture& f) {
         // These listeners are on 2222 and on an address containing 22 but port 80. Neither may
         // count as port 22, so the check must match the port field itself.
         f.runner.On({"ss", "-tulpn"},
                     FakeCommandRunner::Ok("Netid State Recv-Q Send-Q Local Address:Port Peer Address:Port Process\n"
                                           "tcp LISTEN 0 128 0.0.0.0:2222 0.0.0.0:*\n"
                                           "tcp LISTEN 0 128 10.0.0.22:80 0.0.0.0:*\n"));
       },
       "ssh_access", "FAIL", "CRITICAL FAILURE: SSH port 22 not listening", ""},
      {"ss missing",
       [](PostFlightFixture& f) { f.runner.On({"ss", "-tulpn"}, FakeCommandRunner::Exit(127)); },
       "ssh_access", "FAIL", "CRITICAL FAILURE: could not check listening ports: exit status 127", ""},
      {"two failed units",
       [](PostFlightFixture& f) {
         // Two unit lines give a count of 2. Each line is logged in full under a "      - "
         // prefix, as the second one shows.
         f.runner.On({"systemctl", "list-units", "--state=failed", "--no-legend"},
                     FakeCommandRunner::Ok("● a.service loaded failed failed A\n"
                                           "● b.service loaded failed failed B\n"));
       },
       "no_failed_services", "WARNING", "WARNING: 2 services in failed state",
       "      - ● b.service loaded failed failed B"},
      {"unit listing fails",
       [](PostFlightFixture& f) {
         f.runner.On({"systemctl", "list-units", "--state=failed", "--no-legend"},
                     FakeCommandRunner::Exit(1));
       },
       "no_failed_services", "WARNING", "WARNING: could not list failed services: exit status 1", ""},
  };
  // Maps the case status to the run outcome. FAIL gives FAILED, one failed and one critical check,
  // and an error naming the count. WARNING gives PARTIAL with one failed and no critical check.
  // PASS gives SUCCESS.
  testing::RunCheckCases(cases, [](const auto& c, const PostFlightFixture& f, const Status& s) {
    std::string status = c.status;
    EXPECT_EQ(f.report.MigrationStatus,
              status == "FAIL" ? "FAILED" : status == "WARNING" ? "PARTIAL" : "SUCCESS");
    EXPECT_EQ(f.report.FailedChecks, status == "PASS" ? 0 : 1);
    EXPECT_EQ(f.report.CriticalFailures, status == "FAIL" ? 1 : 0);
    if (status == "FAIL") {
      EXPECT_EQ(s.message(), "post-flight validation failed with 1 critical failures");
    } else {
      EXPECT_TRUE(s.ok());
    }
  });
}

// A unit line with leading spaces is logged with them stripped. It is followed by the warning line
// carrying the count.
TEST(PostFlight, FailedServicesLogTheCountAndEachLine) {
  PostFlightFixture f;
  f.runner.On({"systemctl", "list-units", "--state=failed", "--no-legend"},
              FakeCommandRunner::Ok("  x.service loaded failed failed X\n"));
  ASSERT_TRUE(f.RunChecks().ok());
  auto it = std::find(f.rec.text.begin(), f.rec.text.end(), "    ⚠ Found 1 failed services:");
  ASSERT_NE(it, f.rec.text.end());
  EXPECT_EQ(*(it + 1), "      - x.service loaded failed failed X");
  EXPECT_EQ(*(it + 2), "  [WARN] no_failed_services: 1 services in failed state");
}

// The status depends on which kinds failed, never on their order.
TEST(PostFlight, StatusArithmetic) {
  struct Case {
    const char* name;
    bool optional_fails;  // no_failed_services (last in the list)
    bool mysql_fails;     // mysql_connectivity (second)
    bool required_fails;  // ssh_access (sixth)
    const char* status;
    int failed, critical;
  };
  // Example: "optional only" has the MySQL and failed-units warnings. That gives 2 failed, 0
  // critical, 5 passed and PARTIAL, and the run still returns ok.
  const Case cases[] = {
      {"nothing fails", false, false, false, "SUCCESS", 0, 0},
      {"optional only", true, true, false, "PARTIAL", 2, 0},
      {"optional before required", false, true, true, "FAILED", 2, 1},
      {"required before optional", true, false, true, "FAILED", 2, 1},
      {"all three", true, true, true, "FAILED", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PostFlightFixture f;
    if (c.optional_fails) {
      f.runner.On({"systemctl", "list-units", "--state=failed", "--no-legend"},
                  FakeCommandRunner::Ok("a.service loaded failed failed A\n"));
    }
    if (c.mysql_fails) {
      f.programs.insert("mysql");
      f.config.MySQLPassword = "pw";
      f.runner.OnPrefix({"mysql"}, FakeCommandRunner::Exit(1));
    }
    if (c.required_fails) {
      // Both SSH units must be down for ssh_access to fail, because either one alone would pass.
      f.runner.On({"systemctl", "is-active", "sshd"}, FakeCommandRunner::Exit(3));
      f.runner.On({"systemctl", "is-active", "ssh"}, FakeCommandRunner::Exit(3));
    }
    Status s = f.RunChecks();
    EXPECT_EQ(f.report.MigrationStatus, c.status);
    EXPECT_EQ(f.report.FailedChecks, c.failed);
    EXPECT_EQ(f.report.CriticalFailures, c.critical);
    // Every validation is counted as either passed or failed, so passed and failed always sum to
    // seven.
    EXPECT_EQ(f.report.PassedChecks, 7 - c.failed);
    EXPECT_EQ(s.ok(), c.critical == 0);
    EXPECT_TRUE(f.Logged(std::string("Migration Status: ") + c.status));
  }
}

// Two independent critical failures, services and network, are both counted. The returned message
// carries the total.
TEST(PostFlight, TwoCriticalFailuresAreCounted) {
  PostFlightFixture f;
  f.runner.On({"systemctl", "is-active", "nginx"}, FakeCommandRunner::Exit(3, "failed\n"));
  f.runner.On({"nslookup", "kestran-src"}, FakeCommandRunner::Exit(1));
  EXPECT_EQ(f.RunChecks().message(), "post-flight validation failed with 2 critical failures");
  EXPECT_TRUE(f.Logged("Critical Failures: 2"));
  // The [FAIL] log line carries the reason without the "CRITICAL FAILURE:" prefix used in the
  // check message.
  EXPECT_TRUE(f.Logged("  [FAIL] services_running: services not running: nginx(failed)"));
}

}  // namespace
}  // namespace kestran
