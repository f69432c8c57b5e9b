/*
 * Tests RunPhases directly, and RunMain through a fixture that makes a temporary root the working
 * directory and injects a fake command runner, the uid, the executable path, the remote steps and
 * empty phase lists, so only the driver's mode handling, terminal messages and log lines are
 * checked. Good and Bad record their calls in a shared trace so each test can see which phases ran
 * and in what order.
 */
#include "driver/driver.h"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "driver/phases.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;

// Good and Bad are plain functions, so they reach the trace through this pointer; every test that
// runs them must point it at a live vector first.
std::vector<std::string>* g_trace = nullptr;

Status Good(PhaseContext&) {
  g_trace->push_back("good");
  return Status::Ok();
}
Status Bad(PhaseContext&) {
  g_trace->push_back("bad");
  return Status::Error("disk on fire");
}

// Covers each branch: a disabled phase never runs, a warning-only failure is logged and passed
// over, the first fatal failure is wrapped with its name and stops the sequence. The trace
// therefore holds three entries, and "never" is absent.
TEST(RunPhases, OrderConditionsWarningsAndWrapping) {
  std::vector<std::string> trace;
  g_trace = &trace;
  Config config;
  config.CopyUsersGroups = false;
  Logs logs;
  LogRecord rec;
  logs.set_recorder(&rec);
  FakeCommandRunner runner;
  SysRoot root;
  std::ostringstream out;
  PhaseContext ctx{config, logs, runner, root, out};
  // PhaseEntry fields are positional: name, run function, enabled predicate, warning format,
  // warning follow-up, then banner.
  std::vector<PhaseEntry> phases = {
      {"first", Good},
      {"skipped", Bad, [](const Config& c) { return c.CopyUsersGroups; }},
      {"warnOnly", Bad, nullptr, "PostgreSQL backup warning: {}", "PostgreSQL may not be installed - continuing with migration"},
      {"backupData", Bad},
      {"never", Good},
  };
  Status s = RunPhases(ctx, phases);
  EXPECT_EQ(s.message(), "backupData: disk on fire");
  EXPECT_EQ(trace, (std::vector<std::string>{"good", "bad", "bad"}));
  EXPECT_EQ(rec.text, (std::vector<std::string>{"PostgreSQL backup warning: disk on fire",
                                                "PostgreSQL may not be installed - continuing with migration"}));
}

class DriverTest : public ::testing::Test {
 protected:
  // The driver reads Kestran.conf relative to the working directory, so SetUp changes into the
  // temporary root and TearDown changes back; os-release gives distribution detection a line to
  // log, and the fixed hostname appears as "src-host" in the events.
  void SetUp() override {
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(t.path().c_str()), 0);
    t.Mkdir("/var/log");
    t.Write("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    config_env.runner = &runner;
    config_env.root = t.root();
    config_env.getenv = [](const std::string&) { return std::string(); };
    config_env.hostname = [] { return std::string("src-host"); };
  }
  void TearDown() override { ASSERT_EQ(chdir(old_cwd), 0); }
  // A configuration that parses, with image and log paths inside the temporary root so the test
  // can read back both logs.
  void WriteConf(const std::string& extra = "") {
    t.Write("/Kestran.conf",
            "DESTINATION_IP=10.0.0.2\nTRANSFER_METHOD=RSYNC\nKESTRAN_IMAGE_DIR=" + t.Path("/img") +
                "\nKESTRAN_LOGFILE=" + t.Path("/k.log") + "\nKESTRAN_JSON_LOGFILE=" + t.Path("/k.json") +
                "\nSOURCE_ARCHITECTURE=amd64\n" + extra,
            0600);
  }
  // Each call gets its own input stream, which answers the configuration dialogue, and clears the
  // output so only that call's output is checked; uid defaults to 0, i.e. root.
  int Run(std::vector<std::string> args, const std::string& input, uid_t uid = 0) {
    std::istringstream in(input);
    out.str("");
    DriverEnv env{runner, t.root(), in, out, [uid] { return uid; }, config_env};
    env.ensure_remote_is_root = ensure;
    env.copy_self_to_remote = copy;
    env.run_remote_restore = restore;
    env.executable_path = [this] { return StatusOr<std::string>(exe_path); };
    // The modes and their messages are under test here; the phases have tests of their own.
    env.capture_phases = env_capture ? env_capture : &no_phases;
    env.restore_phases = &no_phases;
    env.steps = &no_steps;
    return RunMain(args, env);
  }
  testing::TempRoot t;
  char old_cwd[4096];
  FakeCommandRunner runner;
  ConfigEnv config_env;
  std::ostringstream out;
  PhaseFn ensure = [](PhaseContext&) { return Status::Ok(); };
  PhaseFn copy = [](PhaseContext&) { return Status::Ok(); };
  PhaseFn restore = [](PhaseContext&) { return Status::Ok(); };
  std::string exe_path = "/nonexistent/Kestran-linux-amd64";
  std::vector<PhaseEntry> no_phases;
  const std::vector<PhaseEntry>* env_capture = nullptr;
  DriverSteps no_steps;
};

// Non-root is refused for no argument, restore and an unknown argument alike, while help and
// version work for any user and create no configuration file.
TEST_F(DriverTest, RootCheckComesFirstButHelpIsForEveryone) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"--restore"}, {"--bogus"}}) {
    EXPECT_EQ(Run(args, "", 1000), 1);
    EXPECT_EQ(out.str(), "ERROR: Must run as root on the source system.\n");
  }
  EXPECT_EQ(Run({"--help"}, "", 1000), 0);
  EXPECT_EQ(out.str().rfind("Usage: ", 0), 0u);
  EXPECT_EQ(Run({"--version"}, "", 1000), 0);
  EXPECT_EQ(out.str().rfind("Kestran ", 0), 0u);
  EXPECT_FALSE(t.Exists("/Kestran.conf"));
}

TEST_F(DriverTest, BackupModeRunsCaptureSequence) {
  WriteConf();
  // "y" answers the prompt to reuse the existing Kestran.conf.
  EXPECT_EQ(Run({"--backup"}, "y\n"), 0);
  EXPECT_NE(out.str().find("Using existing Kestran.conf...\n"), std::string::npos);
  EXPECT_TRUE(EndsWith(out.str(), "Backup phase complete. Exiting after completing successfully\n"));
  std::string log = t.Read("/k.log");
  EXPECT_NE(log.find("] Starting backup for migration to 10.0.0.2 using RSYNC\n"), std::string::npos);
  EXPECT_NE(log.find("] [Source] system is Debian GNU/Linux 12 (bookworm)\n"), std::string::npos);
  EXPECT_NE(log.find("] Kestran has completed all assigned tasks on the source system.\n"), std::string::npos);
  std::string json = t.Read("/k.json");
  EXPECT_NE(json.find("\"event\":\"Dashboard_Source_Architecture\",\"data\":{\"Architecture\":\"amd64\"}"), std::string::npos);
  EXPECT_NE(json.find("\"event\":\"migration_started\",\"data\":{\"time\":\""), std::string::npos);
  EXPECT_NE(json.find(" AEST\",\"source\":\"src-host\",\"destination\":\"10.0.0.2\",\"method\":\"RSYNC\"}"), std::string::npos);
  EXPECT_NE(json.find("\"message\":\"Kestran has completed all assigned tasks on the Source System.\""), std::string::npos);
}

// The first phase has no banner but still counts, so the second prints "[2/2]". In backup mode the
// fatal failure reaches only the text log, never a migration_failed event.
TEST_F(DriverTest, BackupPhaseFailureIsOnlyInTheTextLog) {
  WriteConf();
  std::vector<std::string> trace;
  g_trace = &trace;
  std::vector<PhaseEntry> phases = {
      {"backupPostgreSQL", Bad, nullptr, "PostgreSQL backup warning: {}", "PostgreSQL may not be installed - continuing with migration"},
      {"backupData", Bad, nullptr, nullptr, nullptr, "Capturing data directories..."},
  };
  env_capture = &phases;
  EXPECT_EQ(Run({"--backup"}, "y\n"), 1);
  EXPECT_EQ(trace, (std::vector<std::string>{"bad", "bad"}));
  EXPECT_EQ(out.str(), "Found an existing Kestran.conf. Use it? (Y/N): Using existing Kestran.conf...\n"
                       "[2/2] Capturing data directories...\n");
  std::string log = t.Read("/k.log");
  EXPECT_NE(log.find("] PostgreSQL backup warning: disk on fire\n"), std::string::npos);
  EXPECT_NE(log.find("] Backup failed: backupData: disk on fire\n"), std::string::npos);
  EXPECT_EQ(t.Read("/k.json").find("migration_failed"), std::string::npos);
}

TEST_F(DriverTest, ConfigurationErrorsAreShownBeforeLogsOpen) {
  // "scp" is not an accepted transfer method; the failure is printed because the logs cannot open
  // before parsing succeeds.
  t.Write("/Kestran.conf", "DESTINATION_IP=10.0.0.2\nTRANSFER_METHOD=scp\n", 0600);
  EXPECT_EQ(Run({"--backup"}, "y\n"), 1);
  EXPECT_TRUE(EndsWith(out.str(), "Failed to parse config: TRANSFER_METHOD must be 'SSH' or 'RSYNC'\n"));
  EXPECT_EQ(Run({}, "n\n"), 1);  // declining reuse: the dialogue finds no answers; nothing written
  EXPECT_EQ(t.Read("/Kestran.conf"), "DESTINATION_IP=10.0.0.2\nTRANSFER_METHOD=scp\n");
}

// Each full-mode stage is failed in turn; the three arguments used all fall through to the full
// mode because none matches a mode exactly.
TEST_F(DriverTest, FullModeFailuresAndSuccess) {
  WriteConf();
  ensure = [](PhaseContext&) { return Status::Error("no route"); };
  EXPECT_EQ(Run({}, "y\n"), 1);
  EXPECT_NE(t.Read("/k.log").find("] SSH to the Remote machine FAILED: no route\n"), std::string::npos);

  ensure = [](PhaseContext&) { return Status::Ok(); };
  copy = [](PhaseContext&) { return Status::Error("scp broke"); };
  EXPECT_EQ(Run({"backup"}, "y\n"), 1);  // no dashes: the full mode
  EXPECT_NE(t.Read("/k.log").find("] FAILED to copy Kestran to /tmp on the Remote machine: scp broke\n"), std::string::npos);

  copy = [](PhaseContext&) { return Status::Ok(); };
  restore = [](PhaseContext&) { return Status::Error("SSH command timed out after 30 minutes"); };
  EXPECT_EQ(Run({"--BACKUP"}, "y\n"), 1);
  EXPECT_TRUE(EndsWith(out.str(), "Backup phase complete.\nERROR: Migration failed during restore phase.\n"));
  EXPECT_NE(t.Read("/k.log").find("] CRITICAL: Restore failed: SSH command timed out after 30 minutes\n"), std::string::npos);
  EXPECT_NE(t.Read("/k.json").find("\"event\":\"migration_failed\",\"data\":{\"phase\":\"restore\",\"error\":\"SSH command timed out after 30 minutes\"}"), std::string::npos);

  restore = [](PhaseContext&) { return Status::Ok(); };
  EXPECT_EQ(Run({"--backupx"}, "y\n"), 0);
  EXPECT_TRUE(EndsWith(out.str(),
                       "Restore phase complete. Migration has completed successfully\n"
                       "Please consider rebooting the Destination system to ensure all system services operate as intended.\n"));
}

TEST_F(DriverTest, RestoreModeReadsWorkingDirectoryConfig) {
  // The configuration beside the executable exists, so no dialogue; the working directory's
  // file is the one parsed.
  t.Write("/bin/Kestran.conf", "DESTINATION_IP=10.9.9.9\n", 0600);
  exe_path = t.Path("/bin/Kestran-linux-amd64");
  // The working directory has no Kestran.conf yet, so parsing fails on stat even though a file
  // sits beside the executable.
  EXPECT_EQ(Run({"--restore"}, ""), 1);
  EXPECT_EQ(out.str().rfind("Failed to parse config: failed to stat config file (Kestran.conf)", 0), 0u) << out.str();

  WriteConf();
  EXPECT_EQ(Run({"--restore"}, ""), 0);
  EXPECT_EQ(out.str().find("Found an existing"), std::string::npos);
  EXPECT_TRUE(EndsWith(out.str(),
                       "Restore phase complete. Exiting after completing successfully.\n"
                       "Please consider rebooting this system to ensure all system services operate as intended.\n"));
  std::string json = t.Read("/k.json");
  EXPECT_NE(json.find("\"event\":\"Dashboard_Destination_Architecture\",\"data\":{\"Architecture\":\"amd64\"}"), std::string::npos);
  EXPECT_NE(json.find("\"event\":\"migration_completed\""), std::string::npos);
  EXPECT_NE(json.find("\"message\":\"Kestran has completed all assigned tasks on the Destination System.\""), std::string::npos);

  // Nothing beside the executable: the dialogue runs first (it finds the working directory's file).
  exe_path = t.Path("/elsewhere/Kestran-linux-amd64");
  EXPECT_EQ(Run({"--restore"}, "y\n"), 0);
  EXPECT_NE(out.str().find("Found an existing Kestran.conf. Use it? (Y/N): "), std::string::npos);
}

}  // namespace
}  // namespace kestran
