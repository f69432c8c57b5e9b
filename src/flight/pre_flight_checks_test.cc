/*
 * Tests the pre-flight checks against a source made of scripted commands, a fixed set of installed
 * programs and an adjustable disk-space probe. The fixture builds a state where all six checks
 * pass. Each case then alters one condition, and the shared checker verifies the effect. A
 * required check that fails blocks the run and returns an error. An optional check that fails only
 * counts as a warning. Separate tests confirm two things: passwords stay out of arguments and
 * logs, and failing required checks do not stop the later ones from running.
 */
#include "flight/flight_checks.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "flight/flight_test_fixture.h"
#include "testing/fake_runner.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;
// Matches the bytes-per-GB constant the disk check divides by, so amounts written in `kGiB` map
// directly onto the logged GB figures.
constexpr uint64_t kGiB = 1073741824;

// A source where every check passes: 5 GiB free, all tools, root SSH, no database clients,
// one running critical service.
struct PreFlightFixture : testing::FlightFixture<PreFlightReport> {
  // Installs exactly the five required commands and scripts the exact ssh probe command. No
  // database client is installed, so both database checks take their skip path.
  PreFlightFixture() {
    config.DestinationIP = "10.0.0.2";
    config.ImageDir = "/root/Image";
    programs = {"tar", "gzip", "rsync", "ssh", "systemctl"};
    // The probe records which path was measured and reads `free_bytes` at call time, so a test can
    // change the free space after construction.
    probes.disk_space = [this](const std::string& path) -> StatusOr<uint64_t> {
      disk_path = path;
      return free_bytes;
    };
    runner.On({"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o",
               "StrictHostKeyChecking=accept-new", "root@10.0.0.2", "echo 'SSH connection successful'"},
              FakeCommandRunner::Ok("SSH connection successful\n"));
  }
  Status RunChecks() {
    // Uses a default `SysRoot`, since no pre-flight check reads files under the root.
    PhaseContext ctx{config, logs, runner, root, out};
    return RunPreFlightChecks(ctx, &report, probes);
  }

  SysRoot root;
  // Exactly 5 GiB gives 5 GB, which meets the 5 GB minimum because the check fails only below it.
  uint64_t free_bytes = 5 * kGiB;
  std::string disk_path;
};

// Combines the fixture with the gtest base class, so `TEST_F` bodies can use the fixture's members
// directly.
class PreFlightTest : public ::testing::Test, public PreFlightFixture {};

TEST_F(PreFlightTest, AllPassLogsEveryCheckAndTheSummary) {
  ASSERT_TRUE(RunChecks().ok());
  // The disk check measures the configured image directory, not the root or the working directory.
  EXPECT_EQ(disk_path, "/root/Image");
  EXPECT_EQ(rec.text, (std::vector<std::string>{
      "========== PRE-FLIGHT CHECKS ==========",
      "Running check: disk_space_source - Check sufficient disk space on source for backup",
      "  Available disk space: 5 GB",
      "  Required disk space: 5 GB",
      "  [PASS] disk_space_source",
      "Running check: required_commands - Check required commands are available",
      "  All required commands present: tar, gzip, rsync, ssh, systemctl",
      "  [PASS] required_commands",
      "Running check: ssh_connectivity - Check SSH connectivity to destination",
      "  SSH connection to 10.0.0.2 successful",
      "  [PASS] ssh_connectivity",
      "Running check: mysql_access - Check MySQL/MariaDB database access (if configured)",
      "  MySQL/MariaDB not installed, skipping check",
      "  [PASS] mysql_access",
      "Running check: postgresql_access - Check PostgreSQL database access (if configured)",
      "  PostgreSQL not installed, skipping check",
      "  [PASS] postgresql_access",
      "Running check: critical_services - Check critical services are running",
      "  All critical services running: nginx",
      "  [PASS] critical_services",
      "========== PRE-FLIGHT SUMMARY ==========",
      "Total Checks: 6",
      "Passed: 6",
      "Failed: 0",
      "Warnings: 0",
      "Can Proceed: true",
      "========================================",
  }));
  EXPECT_EQ(report.TotalChecks, 6);
  EXPECT_EQ(report.PassedChecks, 6);
  EXPECT_TRUE(report.CanProceed);
  ASSERT_EQ(report.Checks.size(), 6u);
  // The report keeps table order: entry 2 is the required SSH check and entry 5 the optional
  // services check.
  EXPECT_EQ(report.Checks[2].Name, "ssh_connectivity");
  EXPECT_EQ(report.Checks[2].Status, "PASS");
  EXPECT_EQ(report.Checks[2].Message, "Passed");
  EXPECT_TRUE(report.Checks[2].Required);
  EXPECT_FALSE(report.Checks[5].Required);
  EXPECT_TRUE(runner.unexpected().empty());
}

// One altered condition each; the named check must end as stated, every other check passes.
TEST(PreFlight, EachCheckFailsOrSkips) {
  const testing::CheckCase<PreFlightFixture> cases[] = {
      {"4.99 GiB free fails", [](PreFlightFixture& t) { t.free_bytes = 5 * kGiB - 1; },
       "disk_space_source", "FAIL",
       "FAILED: insufficient disk space: 4 GB available, 5 GB required",
       "  [FAIL] disk_space_source: insufficient disk space: 4 GB available, 5 GB required"},
      {"unmeasurable disk fails",
       [](PreFlightFixture& t) {
         // A probe error is passed on inside "failed to check disk space: ", not treated as zero
         // bytes free.
         t.probes.disk_space = [](const std::string&) -> StatusOr<uint64_t> {
           return Status::Error("failed to get disk space for /root/Image: no such file or directory");
         };
       },
       "disk_space_source", "FAIL",
       "FAILED: failed to check disk space: failed to get disk space for /root/Image: no such file or directory",
       ""},
      {"rsync missing", [](PreFlightFixture& t) { t.programs.erase("rsync"); }, "required_commands",
       "FAIL", "FAILED: missing required commands: rsync", ""},
      {"two commands missing",
       [](PreFlightFixture& t) {
         // The missing commands appear in the check's own order, tar before systemctl, regardless
         // of the order they were removed.
         t.programs.erase("tar");
         t.programs.erase("systemctl");
       },
       "required_commands", "FAIL", "FAILED: missing required commands: tar, systemctl", ""},
      {"ssh refused",
       [](PreFlightFixture& t) {
         // Exit status 255 and ssh's error text both appear in the message. The error text keeps
         // its trailing newline.
         t.runner.OnPrefix({"ssh"}, FakeCommandRunner::Exit(255, "Permission denied (publickey).\n"));
       },
       "ssh_connectivity", "FAIL",
       "FAILED: SSH connection failed to 10.0.0.2: exit status 255 - Permission denied (publickey).\n",
       ""},
      {"no destination", [](PreFlightFixture& t) { t.config.DestinationIP = ""; }, "ssh_connectivity",
       "FAIL", "FAILED: destination IP not configured", ""},
      {"mysql without password",
       [](PreFlightFixture& t) { t.programs.insert("mysql"); }, "mysql_access", "WARNING",
       "WARNING: MySQL installed but no password configured",
       "  [WARN] mysql_access: MySQL installed but no password configured"},
      {"mariadb client only still runs mysql",
       [](PreFlightFixture& t) {
         // With only mariadb installed, the check still runs "mysql". The scripted not-found error
         // turns into a warning.
         t.programs.insert("mariadb");
         t.config.MySQLPassword = "pw";
         t.runner.On({"mysql", "-u", "root", "-e", "SELECT 1;"}, [](const Command&) {
           CommandResult r;
           r.status = Status::Error("exec: \"mysql\": executable file not found in $PATH");
           return r;
         });
       },
       "mysql_access", "WARNING",
       "WARNING: MySQL connection failed: exec: \"mysql\": executable file not found in $PATH", ""},
      {"mysql reachable",
       [](PreFlightFixture& t) {
         t.programs.insert("mysql");
         t.config.MySQLPassword = "pw";
         t.runner.On({"mysql", "-u", "root", "-e", "SELECT 1;"}, FakeCommandRunner::Ok("1\n1\n"));
       },
       "mysql_access", "PASS", "Passed", "  MySQL/MariaDB connection successful"},
      {"psql without any password", [](PreFlightFixture& t) { t.programs.insert("psql"); },
       "postgresql_access", "WARNING", "WARNING: PostgreSQL installed but no password configured",
       ""},
      {"psql refused",
       [](PreFlightFixture& t) {
         t.programs.insert("psql");
         t.config.PostgreSQLPassword = "pw";
         t.runner.OnPrefix({"psql"}, FakeCommandRunner::Exit(2));
       },
       "postgresql_access", "WARNING", "WARNING: PostgreSQL connection failed: exit status 2", ""},
      {"psql with the environment's password",
       [](PreFlightFixture& t) {
         t.programs.insert("psql");
         // With no configured password, the environment's `PGPASSWORD` is used and reaches psql
         // only through the child's environment.
         t.pgpassword = "envpw";
         t.runner.On({"psql", "-h", "localhost", "-U", "postgres", "-d", "postgres", "-c", "SELECT 1;"},
                     [](const Command& c) {
                       EXPECT_EQ(c.env, (std::vector<std::string>{"PGPASSWORD=envpw"}));
                       return FakeCommandRunner::Ok();
                     });
       },
       "postgresql_access", "PASS", "Passed", "  PostgreSQL connection successful"},
      {"critical services down",
       [](PreFlightFixture& t) {
         // The failed services are listed in config order: mysql, then httpd. Exit codes 3 and 4
         // are treated alike.
         t.config.CriticalServices = {"nginx", "mysql", "httpd"};
         t.runner.On({"systemctl", "is-active", "mysql"}, FakeCommandRunner::Exit(3, "inactive\n"));
         t.runner.On({"systemctl", "is-active", "httpd"}, FakeCommandRunner::Exit(4, "inactive\n"));
       },
       "critical_services", "WARNING", "WARNING: critical services not running: mysql, httpd", ""},
      {"no critical services", [](PreFlightFixture& t) { t.config.CriticalServices = {}; },
       "critical_services", "PASS", "Passed", "  All critical services running: "},
  };
  // A FAIL blocks the run and returns the fixed error. A WARNING adds one warning and still
  // proceeds. In both cases five checks pass instead of six.
  testing::RunCheckCases(cases, [](const auto& c, const PreFlightFixture& t, const Status& s) {
    bool failed = std::string(c.status) == "FAIL";
    EXPECT_EQ(t.report.CanProceed, !failed);
    EXPECT_EQ(t.report.FailedChecks, failed ? 1 : 0);
    EXPECT_EQ(t.report.WarningChecks, std::string(c.status) == "WARNING" ? 1 : 0);
    EXPECT_EQ(t.report.PassedChecks, std::string(c.status) == "PASS" ? 6 : 5);
    EXPECT_EQ(s.ok(), !failed);
    if (failed) {
      EXPECT_EQ(s.message(), "pre-flight checks failed - cannot proceed with migration");
    }
  });
}

// The password reaches mysql only as `MYSQL_PWD` in the child's environment. It appears in no
// argument and no log line, and every command has a positive time limit.
TEST_F(PreFlightTest, PasswordsOnlyInTheChildsEnvironment) {
  programs.insert("mysql");
  config.MySQLPassword = "s3cret";
  runner.On({"mysql", "-u", "root", "-e", "SELECT 1;"}, FakeCommandRunner::Ok());
  ASSERT_TRUE(RunChecks().ok());
  for (const auto& c : runner.calls()) {
    for (const auto& a : c.argv) EXPECT_EQ(a.find("s3cret"), std::string::npos);
    if (c.argv[0] == "mysql") {
      EXPECT_EQ(c.env, (std::vector<std::string>{"MYSQL_PWD=s3cret"}));
    }
    EXPECT_GT(c.timeout.count(), 0) << c.argv[0];
  }
  for (const auto& line : rec.text) EXPECT_EQ(line.find("s3cret"), std::string::npos);
}

// Three optional failures: mysql and psql installed without passwords, and nginx reported
// inactive. That gives three warnings and three passes, and the run still proceeds.
TEST_F(PreFlightTest, OptionalFailuresAloneStillProceed) {
  programs.insert("mysql");
  programs.insert("psql");
  runner.On({"systemctl", "is-active", "nginx"}, FakeCommandRunner::Exit(3));
  ASSERT_TRUE(RunChecks().ok());
  EXPECT_TRUE(report.CanProceed);
  EXPECT_EQ(report.PassedChecks, 3);
  EXPECT_EQ(report.WarningChecks, 3);
  EXPECT_EQ(report.FailedChecks, 0);
  EXPECT_EQ(std::vector<std::string>(rec.text.end() - 3, rec.text.end()),
            (std::vector<std::string>{"Warnings: 3", "Can Proceed: true",
                                      "========================================"}));
}

// Three required failures: no free space, no programs, and no destination. The later optional
// checks still run. With no programs installed, both database checks skip.
TEST_F(PreFlightTest, RequiredFailuresDoNotStopLaterChecks) {
  free_bytes = 0;
  programs.clear();
  config.DestinationIP = "";
  EXPECT_EQ(RunChecks().message(), "pre-flight checks failed - cannot proceed with migration");
  EXPECT_EQ(report.FailedChecks, 3);
  EXPECT_EQ(report.PassedChecks, 3);
  EXPECT_EQ(report.Checks.size(), 6u);
  EXPECT_EQ(rec.text[rec.text.size() - 2], "Can Proceed: false");
  // The only command run is the nginx status probe. ssh never starts, because the empty
  // destination is rejected first.
  EXPECT_EQ(runner.Transcript(), (std::vector<std::string>{"systemctl is-active nginx"}));
}

}  // namespace
}  // namespace kestran
