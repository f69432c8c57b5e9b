/*
 * Tests ParseConfig, the lenient reader and writer, and StartKestran's reuse question against a
 * temporary root tree. The fixture writes a config holding the two required keys plus each test's
 * lines and points the image directory into the tree. It injects a fake getent runner, an
 * environment map and a fixed hostname, so each outcome depends only on fixture state.
 * Table-driven cases cover value parsing, refusals with their exact messages, permissions,
 * directory checks and environment overrides.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config_file.h"
#include "config/generator.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;

class ParseConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.Mkdir("/var/log");
    // Any getent ahosts lookup not registered more specifically fails with exit 2, so unknown
    // hostnames do not resolve.
    runner.OnPrefix({"getent", "ahosts"}, FakeCommandRunner::Exit(2));
    // dest.lab is the one name that resolves here, to a loopback address.
    runner.On({"getent", "ahosts", "dest.lab"}, FakeCommandRunner::Ok("127.77.0.2 STREAM dest.lab\n"));
    env.runner = &runner;
    env.root = t.root();
    // Unset keys read as empty, matching the "" convention of ConfigEnv::getenv.
    env.getenv = [this](const std::string& k) {
      auto it = vars.find(k);
      return it == vars.end() ? std::string() : it->second;
    };
    env.hostname = [] { return std::string("src-host"); };
  }
  // A file with the two required keys, an image directory inside the tree, and extra lines.
  StatusOr<Config> Parse(const std::string& extra, mode_t mode = 0600,
                         const std::string& base = "DESTINATION_IP=10.0.0.2\nTRANSFER_METHOD=ssh\n") {
    // Extra lines come after the base keys, so with last-occurrence-wins they can override them.
    // The image directory lives in the temp tree so that parsing may create it there.
    t.Write("/Kestran.conf", base + "KESTRAN_IMAGE_DIR=" + t.Path("/img") + "\n" + extra, mode);
    return ParseConfig(t.Path("/Kestran.conf"), env);
  }
  testing::TempRoot t;
  FakeCommandRunner runner;
  ConfigEnv env;
  std::map<std::string, std::string> vars;
};

TEST_F(ParseConfigTest, DefaultsWhenKeysAbsent) {
  auto c = Parse("");
  ASSERT_TRUE(c.ok()) << c.status().message();
  // The base's TRANSFER_METHOD=ssh is upper-cased.
  EXPECT_EQ(c->TransferMethod, "SSH");
  EXPECT_EQ(c->LogFile, "/var/log/live_migrate.log");
  EXPECT_EQ(c->JsonLogFile, "/var/log/live_migrate.json");
  EXPECT_EQ(c->CriticalServices, (std::vector<std::string>{"mysql", "httpd", "nginx", "postgresql"}));
  EXPECT_EQ(c->RsyncPasses, 2);
  EXPECT_TRUE(c->CopyUsersGroups);
  EXPECT_TRUE(c->MigrateNetwork);
  EXPECT_FALSE(c->DryRun);
  EXPECT_EQ(c->PostgreSQLUser, "postgres");
  EXPECT_EQ(c->ServiceStartOrder, (std::vector<std::string>{"mysql", "httpd"}));
  EXPECT_EQ(c->SourceHostname, "src-host");
  // Without a SOURCE_ARCHITECTURE key the field stays empty, because it has no default.
  EXPECT_EQ(c->SourceArchitecture, "");
  EXPECT_TRUE(IsDirectory(t.Path("/img")));  // created by parsing alone
}

// Each line is appended to a fresh file. An RSYNC pass count that is zero, negative or not a
// number falls back to 2, while "3 passes" reads its leading 3. The flags accept different
// spellings per key: exact "true" for DRY_RUN, "Y" for the dashboard and "TRUE" for unmanaged
// services. Any other value turns a default-true flag off, and an empty service list stays empty.
TEST_F(ParseConfigTest, ValueRules) {
  struct Case {
    std::string line;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"TRANSFER_METHOD=rsync", [](const Config& c) { EXPECT_EQ(c.TransferMethod, "RSYNC"); }},
      {"KESTRAN_RSYNC_PASSES=0", [](const Config& c) { EXPECT_EQ(c.RsyncPasses, 2); }},
      {"KESTRAN_RSYNC_PASSES=-3", [](const Config& c) { EXPECT_EQ(c.RsyncPasses, 2); }},
      {"KESTRAN_RSYNC_PASSES=many", [](const Config& c) { EXPECT_EQ(c.RsyncPasses, 2); }},
      {"KESTRAN_RSYNC_PASSES=10", [](const Config& c) { EXPECT_EQ(c.RsyncPasses, 10); }},
      {"KESTRAN_RSYNC_PASSES=3 passes", [](const Config& c) { EXPECT_EQ(c.RsyncPasses, 3); }},
      {"KESTRAN_DRY_RUN=True", [](const Config& c) { EXPECT_FALSE(c.DryRun); }},
      {"KESTRAN_DRY_RUN=true", [](const Config& c) { EXPECT_TRUE(c.DryRun); }},
      {"MIGRATION_DASHBOARD_ENABLED=Y", [](const Config& c) { EXPECT_TRUE(c.MigrationDashboardEnabled); }},
      {"MIGRATION_DASHBOARD_ENABLED=yes", [](const Config& c) { EXPECT_FALSE(c.MigrationDashboardEnabled); }},
      {"KESTRAN_MIGRATE_UNMANAGED_SERVICES=TRUE", [](const Config& c) { EXPECT_TRUE(c.MigrateUnpackagedServices); }},
      {"KESTRAN_COPY_USERS_GROUPS=yes", [](const Config& c) { EXPECT_FALSE(c.CopyUsersGroups); }},
      {"KESTRAN_MIGRATE_NETWORK=1", [](const Config& c) { EXPECT_FALSE(c.MigrateNetwork); }},
      {"KESTRAN_CRITICAL_SERVICES=", [](const Config& c) { EXPECT_TRUE(c.CriticalServices.empty()); }},
      {"KESTRAN_CRITICAL_SERVICES=  nginx \t mariadb ", [](const Config& c) {
         EXPECT_EQ(c.CriticalServices, (std::vector<std::string>{"nginx", "mariadb"}));
       }},
      {"KESTRAN_LOGFILE = \"/var/log/k.log\" \r", [](const Config& c) { EXPECT_EQ(c.LogFile, "/var/log/k.log"); }},
      {"#KESTRAN_LOGFILE=/x", [](const Config& c) { EXPECT_EQ(c.LogFile, "/var/log/live_migrate.log"); }},
      {"KESTRAN_LOGFILE=/a\nKESTRAN_LOGFILE=/b", [](const Config& c) { EXPECT_EQ(c.LogFile, "/b"); }},
      {"NONSTANDARD_MOUNTPOINTS=/data,/srv/x", [](const Config& c) {
         EXPECT_EQ(c.NonstandardMountpoints, (std::vector<std::string>{"/data", "/srv/x"}));
       }},
      {"NONSTANDARD_MOUNTPOINTS=N", [](const Config& c) { EXPECT_TRUE(c.NonstandardMountpoints.empty()); }},
      {"SOURCE_ARCHITECTURE=amd64", [](const Config& c) { EXPECT_EQ(c.SourceArchitecture, "amd64"); }},
      {"#no timeout line", [](const Config& c) { EXPECT_EQ(c.RemoteTimeoutMinutes, 30); }},
      {"KESTRAN_REMOTE_TIMEOUT_MINUTES=240", [](const Config& c) { EXPECT_EQ(c.RemoteTimeoutMinutes, 240); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = Parse(c.line + "\n");
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    c.check(*parsed);
  }
}

TEST_F(ParseConfigTest, Refusals) {
  const std::string kTimeoutRange =
      "KESTRAN_REMOTE_TIMEOUT_MINUTES must be a whole number of minutes from 1 to 10080";
  struct Case {
    std::string base;
    std::string extra;
    mode_t mode;
    std::string error;
  } cases[] = {
      {"TRANSFER_METHOD=SSH\n", "", 0600, "DESTINATION_IP not set in config"},
      {"DESTINATION_IP=10.0.0.2=x\nTRANSFER_METHOD=SSH\n", "", 0600,
       "invalid DESTINATION_IP format (not a valid IP or resolvable hostname): 10.0.0.2=x"},
      {"DESTINATION_IP=nowhere.invalid\nTRANSFER_METHOD=SSH\n", "", 0600,
       "invalid DESTINATION_IP format (not a valid IP or resolvable hostname): nowhere.invalid"},
      {"DESTINATION_IP=10.0.0.2\nTRANSFER_METHOD=scp\n", "", 0600, "TRANSFER_METHOD must be 'SSH' or 'RSYNC'"},
      {"DESTINATION_IP=10.0.0.2\nTRANSFER_METHOD=SSH\n", "KESTRAN_RSYNC_PASSES=11\n", 0600,
       "RSYNC_PASSES must be between 1 and 10"},
      {"DESTINATION_IP=src-host\nTRANSFER_METHOD=SSH\n", "", 0600, ""},  // filled below
      {"DESTINATION_IP=10.0.0.2\nTRANSFER_METHOD=SSH\n", "KESTRAN_REMOTE_TIMEOUT_MINUTES=0\n", 0600, kTimeoutRange},
      {"DESTINATION_IP=10.0.0.2\nTRANSFER_METHOD=SSH\n", "KESTRAN_REMOTE_TIMEOUT_MINUTES=10081\n", 0600, kTimeoutRange},
      {"DESTINATION_IP=10.0.0.2\nTRANSFER_METHOD=SSH\n", "KESTRAN_REMOTE_TIMEOUT_MINUTES=2h\n", 0600, kTimeoutRange},
      {"DESTINATION_IP=10.0.0.2\nTRANSFER_METHOD=SSH\n", "KESTRAN_REMOTE_TIMEOUT_MINUTES=\n", 0600, kTimeoutRange},
  };
  // src-host must resolve so that the case DESTINATION_IP=src-host gets past resolution to the
  // comparison with the fixed hostname.
  runner.On({"getent", "ahosts", "src-host"}, FakeCommandRunner::Ok("127.0.1.1 src-host\n"));
  cases[5].error = "DESTINATION_IP cannot be the same as source system hostname";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Parse(c.extra, c.mode, c.base).status().message(), c.error);
  }
  EXPECT_TRUE(Parse("", 0600, "DESTINATION_IP=dest.lab\nTRANSFER_METHOD=SSH\n").ok());
  // An IPv6 literal is accepted even though its getent lookup would fail, so literals need no
  // resolution.
  EXPECT_TRUE(Parse("", 0600, "DESTINATION_IP=fd42:1ab::2\nTRANSFER_METHOD=SSH\n").ok());
}

TEST_F(ParseConfigTest, PermissionsAndUnreadableFiles) {
  // Owner-only read or read-write passes, while any group or other bit is refused. The message
  // shows the mode in four octal digits.
  for (mode_t ok_mode : {0600, 0400}) EXPECT_TRUE(Parse("", ok_mode).ok()) << ok_mode;
  const std::string path = t.Path("/Kestran.conf");
  EXPECT_EQ(Parse("", 0644).status().message(),
            "SECURITY: config file has insecure permissions (0644). Run: chmod 600 " + path);
  EXPECT_EQ(Parse("", 0640).status().message(),
            "SECURITY: config file has insecure permissions (0640). Run: chmod 600 " + path);
  // A missing file fails at the stat, before any reading, with the system error text appended.
  EXPECT_EQ(ParseConfig(t.Path("/none.conf"), env).status().message(),
            "failed to stat config file (" + t.Path("/none.conf") + "): stat " + t.Path("/none.conf") +
                ": No such file or directory");
  // A 70000-byte line makes the line reader's error reach the caller unchanged.
  EXPECT_EQ(Parse(std::string(70000, 'x') + "\n").status().message(), "bufio.Scanner: token too long");
}

TEST_F(ParseConfigTest, MissingLogDirectoryAndUncreatableImageDir) {
  // /proc takes no new directories, even from root.
  auto c = Parse("KESTRAN_IMAGE_DIR=/proc/kestran-none/img\n");
  EXPECT_TRUE(c.status().message().rfind("cannot create IMAGE_DIR (/proc/kestran-none/img): mkdir ", 0) == 0)
      << c.status().message();
  // A path whose existence cannot be decided is left alone.
  t.Write("/blocker", "file");
  // /blocker is a regular file, so stat of /blocker/img fails with something other than not-found,
  // and parsing still succeeds without creating it.
  EXPECT_TRUE(Parse("KESTRAN_IMAGE_DIR=" + t.Path("/blocker/img") + "\n").ok());
  // This comes last because every earlier Parse needs the log directory. The message names
  // /var/log without the temp prefix, although the check looks inside the tree.
  RemoveAll(t.Path("/var/log"));
  EXPECT_EQ(Parse("").status().message(), "log directory does not exist: /var/log");
}

// An empty MYSQL_PASSWORD counts as unset, so MYSQL_PWD supplies the value, and every environment
// value beats its file key.
TEST_F(ParseConfigTest, EnvironmentOverridesDatabaseCredentials) {
  vars = {{"MYSQL_PASSWORD", ""}, {"MYSQL_PWD", "from-pwd"}, {"PGPASSWORD", "pg"}, {"PGUSER", "admin"},
          {"KESTRAN_DASHBOARD_ACCESS_KEY", "key-env"}};
  auto c = Parse("KESTRAN_MYSQL_PASSWORD=file\nKESTRAN_POSTGRESQL_PASSWORD=filepg\nMIGRATION_DASHBOARD_ACCESS_KEY=key-file\n");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->MySQLPassword, "from-pwd");
  EXPECT_EQ(c->PostgreSQLPassword, "pg");
  EXPECT_EQ(c->PostgreSQLUser, "admin");
  EXPECT_EQ(c->DashboardAccessKey, "key-env");
  // MYSQL_PASSWORD outranks MYSQL_PWD, and with KESTRAN_DASHBOARD_ACCESS_KEY unset the file's key
  // is used.
  vars = {{"MYSQL_PASSWORD", "mp"}, {"MYSQL_PWD", "other"}};
  c = Parse("KESTRAN_MYSQL_PASSWORD=file\nMIGRATION_DASHBOARD_ACCESS_KEY=key-file\n");
  EXPECT_EQ(c->MySQLPassword, "mp");
  EXPECT_EQ(c->DashboardAccessKey, "key-file");
}

// The lenient reader keeps quotes and any '=' inside values, skips comments, blank lines and lines
// without '=', and keeps the last A2.
TEST(ConfigFile, LenientReaderKeepsQuotesAndWriterIsPrivate) {
  testing::TempRoot t;
  t.Write("/k.conf", "# comment\n   \nKESTRAN_IMAGE_DIR = \"/root/Image\" \r\nA=b=c\nnoequals\nA2=x\nA2=y\n");
  auto m = parseConfigFile(t.Path("/k.conf"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, (std::map<std::string, std::string>{
                    {"KESTRAN_IMAGE_DIR", "\"/root/Image\""}, {"A", "b=c"}, {"A2", "y"}}));
  ASSERT_TRUE(writeConfig({{"DESTINATION_IP", "10.0.0.2"}, {"X", "a b"}}, t.Path("/new.conf")).ok());
  struct stat st;
  stat(t.Path("/new.conf").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Written values read back unchanged, including the inner space of "a b".
  EXPECT_EQ(*parseConfigFile(t.Path("/new.conf")),
            (std::map<std::string, std::string>{{"DESTINATION_IP", "10.0.0.2"}, {"X", "a b"}}));
}

// Only a trimmed, case-insensitive "Y" reuses the file, while "yes" or closed input starts the
// generator. Only the output's prefix is checked, since the rest depends on later prompts.
TEST(StartKestran, ReusesAnExistingFileOnlyOnY) {
  testing::TempRoot t;
  t.Write("/Kestran.conf", "DESTINATION_IP=10.0.0.2\n", 0600);
  struct Case {
    std::string input;
    bool ready;
    std::string out_prefix;
  } cases[] = {
      {"y\n", true, "Found an existing " + t.Path("/Kestran.conf") + ". Use it? (Y/N): Using existing Kestran.conf...\n"},
      {" Y \n", true, "Found an existing"},
      {"yes\n", false, "Found an existing " + t.Path("/Kestran.conf") + ". Use it? (Y/N): You chose to generate a new Kestran.conf ...\n"},
      {"", false, "Found an existing"},
  };
  FakeCommandRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::istringstream in(c.input);
    std::ostringstream out;
    GeneratorEnv env{in, out, runner, t.root(), t.Path("/Kestran.conf")};
    EXPECT_EQ(StartKestran(env), c.ready);
    EXPECT_EQ(out.str().rfind(c.out_prefix, 0), 0u) << out.str();
  }
}

}  // namespace
}  // namespace kestran
