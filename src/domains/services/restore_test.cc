/*
 * Tests the services restore phase against a fake systemd installed on the fake command runner,
 * checking the exact systemctl transcript, the logged text and the structured events. Each case
 * writes a source and a destination os-release, and optionally a name-mapping file and a
 * services.json inventory, under a temporary root, then runs RestoreServices or
 * RestoreRecordedStatesOf. The release pair picks the strategy: same family never reads the
 * mapping file, different families load a name table. The runner, recorder and config are fixture
 * state, so a later run in the same test sees the calls and lines of earlier ones.
 */
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/log.h"
#include "config/config.h"
#include "domains/services/fake_systemctl.h"
#include "domains/services/services.h"
#include "domains/services/services_phase_test.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;
using testing::FakeSystemd;
using testing::TempRoot;

using Events = std::vector<std::pair<std::string, std::string>>;

// Two Debian copies give the same_family_upgrade strategy; with the Rocky text as the destination
// the strategy becomes debian_to_rhel, as the cross-family test's log shows.
const char kDebianRelease[] = "ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n";
const char kRockyRelease[] = "ID=\"rocky\"\nVERSION_ID=\"9.3\"\n";

class RestoreServicesTest : public testing::ServicesPhaseTest {
 protected:
  // Once the fake is installed, systemctl commands are answered from systemd_.units, so each test
  // fills units before calling Run.
  RestoreServicesTest() { systemd_.Install(runner_); }

  // The source copy goes where the repository restore stages it, and the destination copy is the
  // host's own file; both must exist before Run, because the strategy is chosen from them.
  void releases(const char* source, const char* destination) {
    root_.Write("/root/Image/reposStaging/os-release", source);
    root_.Write("/etc/os-release", destination);
  }

  // ctx_ shares config_, logs_ and runner_ with the test body, so config changes made before this
  // call take effect.
  Status Run() { return RestoreServices(ctx_); }

  FakeSystemd systemd_;
};

// "mysql" in the start order gains ".service" and goes first, then httpd.service; the repeated
// mysql.service and the unknown "nosuch" get no second "Processing" line. The rest follow file
// order: idle gets no command, gone has no unit so its enable fails, and flaky only gets a start,
// which fails.
TEST_F(RestoreServicesTest, ConfiguredOrderFirstThenFileOrder) {
  releases(kDebianRelease, kDebianRelease);
  // A same-family migration never reads the mapping file: this one would only warn.
  root_.Write("/root/packageMappings.json", "not json");
  root_.Write("/root/Image/services.json", R"([
    {"service": "cron.service", "enabled": true, "active": true},
    {"service": "httpd.service", "enabled": true, "active": true},
    {"service": "idle.service", "enabled": false, "active": false},
    {"service": "mysql.service", "enabled": true, "active": true},
    {"service": "gone.service", "enabled": true, "active": false},
    {"service": "flaky.service", "enabled": false, "active": true}
  ])");
  // idle is static and active on the host, so the report gives it enabled false and active true
  // even though the source had it inactive.
  systemd_.units = {{"cron.service", {"disabled", "inactive"}},
                    {"httpd.service", {"disabled", "inactive"}},
                    {"idle.service", {"static", "active"}},
                    {"mysql.service", {"disabled", "inactive"}},
                    {"flaky.service", {"disabled", "inactive", /*start_fails=*/true}}};
  config_.ServiceStartOrder = {"mysql", "httpd.service", "mysql.service", "nosuch"};

  ASSERT_TRUE(Run().ok());

  // The state queries use the inventory's names in processing order: is-enabled is asked for all
  // six together, then gone.service and flaky.service one at a time; is-active needs a single
  // call.
  EXPECT_EQ(runner_.Transcript(),
            (std::vector<std::string>{
                "systemctl enable mysql.service",
                "systemctl start mysql.service",
                "systemctl enable httpd.service",
                "systemctl start httpd.service",
                "systemctl enable cron.service",
                "systemctl start cron.service",
                "systemctl enable gone.service",
                "systemctl start flaky.service",
                // The critical services, in the configured order, pick up the restored configuration.
                "systemctl try-restart mysql.service",
                "systemctl try-restart httpd.service",
                "systemctl is-enabled mysql.service httpd.service cron.service idle.service "
                "gone.service flaky.service",
                "systemctl is-enabled gone.service",
                "systemctl is-enabled flaky.service",
                "systemctl is-active mysql.service httpd.service cron.service idle.service "
                "gone.service flaky.service",
            }));
  // The summary counts the host's real states, not the inventory's: Enabled 3 is mysql, httpd and
  // cron; Active 4 adds idle to those three, and Inactive 2 is gone and flaky, whose enable and
  // start failed.
  EXPECT_EQ(rec_.text, (std::vector<std::string>{
                           "[Destination] Restoring systemd services from JSON backup...",
                           "Service restoration strategy: same_family_upgrade",
                           "Loaded 6 services from " + jsonPath(),
                           "Starting services in configured order: [mysql httpd.service mysql.service nosuch]",
                           "Processing ordered service: mysql.service",
                           "Enabled service mysql.service (source had it enabled)",
                           "Started service mysql.service (source had it active)",
                           "Processing ordered service: httpd.service",
                           "Enabled service httpd.service (source had it enabled)",
                           "Started service httpd.service (source had it active)",
                           "Starting remaining services...",
                           "Enabled service cron.service (source had it enabled)",
                           "Started service cron.service (source had it active)",
                           "WARNING: failed to enable gone.service: exit status 1",
                           "WARNING: failed to start flaky.service: exit status 1",
                           "Restarted service mysql.service to apply the migrated configuration",
                           "Restarted service httpd.service to apply the migrated configuration",
                           "Restored 6 services. Enabled: 3, Disabled: 3, Active: 4, Inactive: 2.",
                           "[Destination] Services restore complete.",
                       }));
  // The collected list also reflects the host: gone stays disabled and flaky inactive, because
  // their commands failed.
  EXPECT_EQ(rec_.events,
            (Events{
                {"restoreServices_start", R"({"message":"Restoring services from JSON backup..."})"},
                {"destination_services_collected",
                 R"({"services":[{"service":"mysql.service","enabled":true,"active":true},)"
                 R"({"service":"httpd.service","enabled":true,"active":true},)"
                 R"({"service":"cron.service","enabled":true,"active":true},)"
                 R"({"service":"idle.service","enabled":false,"active":true},)"
                 R"({"service":"gone.service","enabled":false,"active":false},)"
                 R"({"service":"flaky.service","enabled":false,"active":false}]})"},
                {"Dashboard_destination_services_collected",
                 R"({"total_count":6,"enabled_count":3,"disabled_count":3,"active_count":4,"inactive_count":2})"},
                {"restoreServices_complete", R"({"message":"Service restore complete."})"},
            }));
}

TEST_F(RestoreServicesTest, CrossFamilyTranslatesThroughTheNameTable) {
  releases(kDebianRelease, kRockyRelease);
  // Only the service_mappings section that applies to debian_to_rhel counts here, so "Loaded 3"
  // covers apache2, cron (empty) and ssh. The package entries, including the non-string 7, and the
  // rhel_to_debian section have no effect.
  root_.Write("/root/packageMappings.json", R"({
    "all_to_rhel": {"apache2": {"package": "httpd"}},
    "debian_to_rhel": {"ignored": {"package": 7}},
    "service_mappings": {
      "all_to_rhel": {"apache2": "httpd", "cron": "", "ssh": "sshd.service"},
      "rhel_to_debian": {"httpd": "apache2"}
    }
  })");
  root_.Write("/root/Image/services.json", R"([
    {"service": "apache2.service", "enabled": true, "active": true},
    {"service": "cron.service", "enabled": true, "active": false},
    {"service": "ssh.service", "enabled": false, "active": true}
  ])");
  // The host knows only the translated names. sshd is already enabled, and ssh was disabled on the
  // source, so it only gets a start.
  systemd_.units = {{"httpd.service", {"disabled", "inactive"}},
                    {"cron.service", {"disabled", "inactive"}},
                    {"sshd.service", {"enabled", "inactive"}}};
  // The start order is written with the source's name and still puts httpd.service first.
  config_.ServiceStartOrder = {"apache2"};
  // The try-restarts go to httpd and sshd only, since cron was enabled but not active on the
  // source.
  config_.CriticalServices = {"apache2", "cron", "ssh"};  // the source's names

  ASSERT_TRUE(Run().ok());

  EXPECT_EQ(runner_.Transcript(),
            (std::vector<std::string>{
                "systemctl enable httpd.service",
                "systemctl start httpd.service",
                "systemctl enable cron.service",
                "systemctl start sshd.service",
                "systemctl try-restart httpd.service",  // cron was not running on the source
                "systemctl try-restart sshd.service",
                "systemctl is-enabled httpd.service cron.service sshd.service",
                "systemctl is-active httpd.service cron.service sshd.service",
            }));
  // Skips the opening header line and compares the next six.
  EXPECT_EQ(std::vector<std::string>(rec_.text.begin() + 1, rec_.text.begin() + 7),
            (std::vector<std::string>{
                "Service restoration strategy: debian_to_rhel",
                "Loaded 3 service name mappings for cross-distro migration",
                "Loaded 3 services from " + jsonPath(),
                "Starting services in configured order: [apache2]",
                "Processing ordered service: apache2.service",
                "Mapped service apache2.service -> httpd.service (cross-distro)",
            }));
  // events[0] is the start event, so the first mapping is at index 1.
  EXPECT_EQ(rec_.events[1],
            (std::pair<std::string, std::string>{
                "service_mapped",
                R"({"original":"apache2.service","mapped":"httpd.service","strategy":"debian_to_rhel"})"}));
  // Because cron's empty value maps nothing, only two service_mapped events precede the collected
  // list at index 3.
  EXPECT_EQ(rec_.events[2].first, "service_mapped");  // ssh -> sshd.service; cron's empty value maps nothing
  // sshd reports enabled true from the host's own state, not the source's false.
  EXPECT_EQ(rec_.events[3],
            (std::pair<std::string, std::string>{
                "destination_services_collected",
                R"({"services":[{"service":"httpd.service","enabled":true,"active":true},)"
                R"({"service":"cron.service","enabled":true,"active":false},)"
                R"({"service":"sshd.service","enabled":true,"active":true}]})"}));
}

// Each case loads the rhel_to_debian table directly and expects an empty table; the warning is
// matched as a prefix, and an empty warning means no line was logged at all.
TEST_F(RestoreServicesTest, NameTableProblemsOnlyWarn) {
  struct Case {
    const char* name;
    const char* file;  // null: no file at all
    std::string warning;
  };
  // The parse error's detail after the colon varies, so only the prefix is compared; a file
  // without a section for the strategy is silent.
  const std::vector<Case> cases = {
      {"missing file", nullptr, "WARNING: Could not load service mappings: open packageMappings.json: "
                                "No such file or directory"},
      {"wrong type", R"({"service_mappings": {"rhel_to_debian": {"httpd": 1}}})",
       "WARNING: Could not parse service mappings: "},
      {"no section for the strategy", R"({"service_mappings": {"all_to_rhel": {"x": "y"}}})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree per case, so a file written for one case cannot leak into the next.
    TempRoot root;
    if (c.file) root.Write("/root/packageMappings.json", c.file);
    // A separate Logs and recorder per case keeps each case's lines apart from the fixture's
    // record.
    Logs logs;
    LogRecord rec;
    logs.set_recorder(&rec);
    ServiceNameTable table = loadServiceMappings(root.Path("/root"), kRhelToDebian, logs);
    EXPECT_TRUE(table.empty());
    if (c.warning.empty()) {
      EXPECT_TRUE(rec.text.empty());
    } else {
      ASSERT_EQ(rec.text.size(), 1u);
      EXPECT_EQ(rec.text[0].substr(0, c.warning.size()), c.warning);
    }
  }
}

// A "null" inventory decodes to zero services: no systemctl call at all, all counts zero, and the
// collected event carries null rather than an empty array.
TEST_F(RestoreServicesTest, NullFileRestoresNothing) {
  releases(kDebianRelease, kDebianRelease);
  root_.Write("/root/Image/services.json", "null\n");
  ASSERT_TRUE(Run().ok());
  EXPECT_TRUE(runner_.calls().empty());
  // The summary is second to last, because the completion line follows it.
  EXPECT_EQ(rec_.text[rec_.text.size() - 2],
            "Restored 0 services. Enabled: 0, Disabled: 0, Active: 0, Inactive: 0.");
  EXPECT_EQ(rec_.events[1], (std::pair<std::string, std::string>{"destination_services_collected",
                                                                 R"({"services":null})"}));
}

// A CentOS 7 source with a Debian destination gives rhel_to_debian; the mapping is still loaded
// before the dry run stops, so only the start event is emitted and no command runs.
TEST_F(RestoreServicesTest, DryRunReadsReleasesAndTouchesNoUnit) {
  releases("ID=\"centos\"\nVERSION_ID=\"7\"\n", kDebianRelease);
  root_.Write("/root/packageMappings.json", R"({"service_mappings": {"rhel_to_debian": {"httpd": "apache2"}}})");
  root_.Write("/root/Image/services.json", R"([{"service": "httpd.service", "enabled": true, "active": true}])");
  config_.DryRun = true;

  ASSERT_TRUE(Run().ok());

  EXPECT_EQ(rec_.text, (std::vector<std::string>{
                           "[Destination] Restoring systemd services from JSON backup...",
                           "Service restoration strategy: rhel_to_debian",
                           "Loaded 1 service name mappings for cross-distro migration",
                           "[DRY RUN] Would read services from JSON backup.",
                       }));
  EXPECT_EQ(rec_.events.size(), 1u);
  EXPECT_TRUE(runner_.calls().empty());
}

// With no inventory the phase still succeeds, logs a skip line and emits the same text as the skip
// event's message.
TEST_F(RestoreServicesTest, MissingAndUnreadableInventory) {
  releases(kDebianRelease, kDebianRelease);
  ASSERT_TRUE(Run().ok());
  const std::string skip = "No services.json found at " + jsonPath() + ". Skipping service restore.";
  EXPECT_EQ(rec_.text.back(), skip);
  EXPECT_EQ(rec_.events.back(), (std::pair<std::string, std::string>{"restoreServices_skip",
                                                                     DumpJSON({{"message", skip}})}));

  // A second recorder isolates the lines of the second run from those of the first.
  LogRecord rec2;
  logs_.set_recorder(&rec2);
  // An object instead of an array makes decoding fail, and the phase returns that error and logs
  // its message.
  root_.Write("/root/Image/services.json", R"({"service": "x.service"})");
  Status s = Run();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(rec2.text.back(), "ERROR decoding services JSON: " + s.message());
  EXPECT_EQ(rec2.events.back().first, "restoreServices_error");
  // Neither the skipped run nor the failed run reached systemctl.
  EXPECT_TRUE(runner_.calls().empty());
}

// A hand-installed unit whose file arrives after the general restore: its recorded state is
// applied then, and only the named units are touched.
TEST_F(RestoreServicesTest, RecordedStatesOfLateUnits) {
  // On the first run only cron has a unit, so enabling hello.service fails, as it would before a
  // hand-installed unit file arrives.
  releases(kDebianRelease, kDebianRelease);
  root_.Write("/root/Image/services.json", R"([
    {"service": "cron.service", "enabled": true, "active": true},
    {"service": "hello.service", "enabled": true, "active": true},
    {"service": "broken.service", "enabled": true, "active": true},
    {"service": "idle.service", "enabled": false, "active": false}])");
  systemd_.units["cron.service"] = {"disabled", "inactive"};
  ASSERT_TRUE(Run().ok());
  EXPECT_NE(std::find(rec_.text.begin(), rec_.text.end(), "WARNING: failed to enable hello.service: exit status 1"),
            rec_.text.end());

  // The late units now exist; cron is reset to disabled so that any change to it would show.
  systemd_.units["hello.service"] = {"disabled", "inactive"};
  systemd_.units["broken.service"] = {"disabled", "inactive", /*start_fails=*/true};
  systemd_.units["idle.service"] = {"disabled", "inactive"};
  systemd_.units["cron.service"] = {"disabled", "inactive"};
  // Only calls made after this mark are checked for ghost.service.
  size_t before = runner_.calls().size();
  PhaseContext ctx{config_, logs_, runner_, root_.root()};
  // ghost.service is not in services.json, so it must never reach systemctl.
  ASSERT_TRUE(RestoreRecordedStatesOf(ctx, {"broken.service", "hello.service", "idle.service", "ghost.service"}).ok());

  EXPECT_EQ(systemd_.units["hello.service"].file_state, "enabled");
  EXPECT_EQ(systemd_.units["hello.service"].active_state, "active");
  EXPECT_EQ(systemd_.units["idle.service"].file_state, "disabled");
  // cron is recorded as enabled and active but was not named, so it stays disabled.
  EXPECT_EQ(systemd_.units["cron.service"].file_state, "disabled");  // not named: left alone
  for (size_t i = before; i < runner_.calls().size(); ++i) {
    for (const auto& arg : runner_.calls()[i].argv) EXPECT_NE(arg, "ghost.service");
  }
  // broken.service was enabled but its start failed, so the warning gives the host's state next to
  // the source's.
  EXPECT_NE(std::find(rec_.text.begin(), rec_.text.end(),
                      "WARNING: hand-installed service broken.service is enabled and not active on this host "
                      "(source: enabled and active); check it with: systemctl status broken.service"),
            rec_.text.end());
  EXPECT_EQ(rec_.events.back().first, "unpackaged_services_states");

  // Nothing recorded, nothing named: no systemctl call.
  before = runner_.calls().size();
  // An empty name list does nothing; after the inventory is removed, a named unit does nothing
  // either, and neither run issues a command.
  ASSERT_TRUE(RestoreRecordedStatesOf(ctx, {}).ok());
  ASSERT_EQ(unlink(jsonPath().c_str()), 0);
  ASSERT_TRUE(RestoreRecordedStatesOf(ctx, {"hello.service"}).ok());
  EXPECT_EQ(runner_.calls().size(), before);
}

}  // namespace
}  // namespace kestran
