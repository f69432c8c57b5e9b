/*
 * Tests BackupServices against a scripted fake command runner. The tests check how many commands
 * it runs, the exact JSON file it writes, and its log lines and events in order. They also cover
 * an empty listing, a dry run, and the listing and file-open failures. A last test checks the
 * services file encoder and the decoder's leniency and rejections.
 */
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

using Events = std::vector<std::pair<std::string, std::string>>;

class BackupServicesTest : public testing::ServicesPhaseTest {
 protected:
  // Runs the phase with the fixture's shared context, whose runner, config and log recorder the
  // tests script and inspect.
  Status Run() { return BackupServices(ctx_); }
};

// The rows cover each kind of file state. "lonely-field" and the blank line have fewer than two
// fields and are skipped, which leaves six services.
const char kListing[] =
    "cron.service                 enabled         enabled\n"
    "getty@.service               enabled         enabled\n"
    "broken.service               enabled         enabled\n"
    "runtime.service              enabled-runtime enabled\n"
    "systemd-journald.service     static          -\n"
    "lonely-field\n"
    "\n"
    "masked.service               masked          enabled\n";

TEST_F(BackupServicesTest, RecordsStatesWithOneActivityQuery) {
  // The listing answer is keyed by the exact argv the phase sends.
  runner_.On({"systemctl", "list-unit-files", "--type=service", "--no-pager", "--no-legend"},
             FakeCommandRunner::Ok(kListing));
  // The template is no unit systemd would answer for: it is not asked.
  runner_.On({"systemctl", "is-active", "cron.service", "broken.service", "runtime.service",
              "systemd-journald.service", "masked.service"},
             FakeCommandRunner::Exit(3, "active\nfailed\nactive\nactive\ninactive\n"));

  ASSERT_TRUE(Run().ok());

  // Exactly two commands run: the listing and one batched is-active query.
  EXPECT_EQ(runner_.calls().size(), 2u);
  // The file keeps listing order and a two-space pretty layout. getty@.service, which was never
  // queried, is recorded as inactive.
  EXPECT_EQ(ReadFileToString(jsonPath()).value(), R"([
  {
    "service": "cron.service",
    "enabled": true,
    "active": true
  },
  {
    "service": "getty@.service",
    "enabled": true,
    "active": false
  },
  {
    "service": "broken.service",
    "enabled": true,
    "active": false
  },
  {
    "service": "runtime.service",
    "enabled": false,
    "active": true
  },
  {
    "service": "systemd-journald.service",
    "enabled": false,
    "active": true
  },
  {
    "service": "masked.service",
    "enabled": false,
    "active": false
  }
]
)");
  // The log holds four text lines: start, counts, the written path and completion.
  EXPECT_EQ(rec_.text, (std::vector<std::string>{
                           "[Source] Backing up systemd services...",
                           "Collected 6 services from source system (3 active, 3 inactive).",
                           "Wrote 6 services to " + jsonPath(),
                           "[Source] Service backup complete.",
                       }));
  EXPECT_EQ(rec_.events,
            (Events{
                {"backupServices_start", R"({"message":"Collecting service states..."})"},
                {"source_services_collected",
                 R"({"services":[{"service":"cron.service","enabled":true,"active":true},)"
                 R"({"service":"getty@.service","enabled":true,"active":false},)"
                 R"({"service":"broken.service","enabled":true,"active":false},)"
                 R"({"service":"runtime.service","enabled":false,"active":true},)"
                 R"({"service":"systemd-journald.service","enabled":false,"active":true},)"
                 R"({"service":"masked.service","enabled":false,"active":false}]})"},
                {"Dashboard_source_services_collected",
                 R"({"total_count":6,"active_count":3,"inactive_count":3})"},
                {"backupServices_complete", R"({"message":"Service backup complete."})"},
            }));
}

// An empty listing encodes as JSON null, both in the file and in the event, and no is-active call
// is made at all.
TEST_F(BackupServicesTest, EmptyListingWritesNull) {
  runner_.On({"systemctl", "list-unit-files", "--type=service", "--no-pager", "--no-legend"},
             FakeCommandRunner::Ok("\n"));
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(ReadFileToString(jsonPath()).value(), "null\n");
  EXPECT_EQ(rec_.text[1], "Collected 0 services from source system (0 active, 0 inactive).");
  EXPECT_EQ(rec_.events[1], (std::pair<std::string, std::string>{"source_services_collected",
                                                                 R"({"services":null})"}));
  EXPECT_EQ(runner_.calls().size(), 1u);
}

// A dry run still runs the listing and the activity query but creates no file. Its dry-run line
// takes the place of the "Wrote" line at index 2, and the same four events are logged.
TEST_F(BackupServicesTest, DryRunQueriesButWritesNothing) {
  FakeSystemd systemd;
  systemd.units = {{"a.service", {"enabled", "active"}}, {"b.service", {"disabled", "inactive"}}};
  systemd.Install(runner_);
  config_.DryRun = true;

  ASSERT_TRUE(Run().ok());

  EXPECT_FALSE(PathExists(jsonPath()));
  EXPECT_EQ(rec_.text[2], "[DRY RUN] Would write 2 services to " + jsonPath());
  EXPECT_EQ(rec_.events.size(), 4u);
  EXPECT_EQ(rec_.events.back().first, "backupServices_complete");
  // FakeSystemd stores units in a std::map, so the query lists them in sorted name order.
  EXPECT_EQ(runner_.Transcript().back(), "systemctl is-active a.service b.service");
}

// A listing failure returns the runner's own status, whose message matches the logged error's
// tail.
TEST_F(BackupServicesTest, ListingAndFileFailuresStopThePhase) {
  runner_.On({"systemctl", "list-unit-files", "--type=service", "--no-pager", "--no-legend"},
             FakeCommandRunner::Exit(1));
  Status s = Run();
  EXPECT_EQ(s.message(), "exit status 1");
  EXPECT_EQ(rec_.text.back(), "ERROR: failed to list unit files: exit status 1");
  EXPECT_EQ(rec_.events.back(),
            (std::pair<std::string, std::string>{
                "backupServices_error", R"({"error":"ERROR: failed to list unit files: exit status 1"})"}));

  // A fresh recorder lets the second run's log be checked on its own.
  LogRecord rec2;
  logs_.set_recorder(&rec2);
  runner_.On({"systemctl", "list-unit-files", "--type=service", "--no-pager", "--no-legend"},
             FakeCommandRunner::Ok("a.service enabled enabled\n"));
  runner_.On({"systemctl", "is-active", "a.service"}, FakeCommandRunner::Ok("active\n"));
  // With ImageDir pointing at a missing directory, open fails with ENOENT, and the message carries
  // both the path and strerror's text.
  config_.ImageDir = root_.Path("/missing");
  s = Run();
  const std::string why = "open " + config_.ImageDir + "/services.json: No such file or directory";
  EXPECT_EQ(s.message(), why);
  EXPECT_EQ(rec2.text.back(), "ERROR: Cannot create services backup file: " + why);
  EXPECT_EQ(rec2.events.back().first, "backupServices_error");
}

TEST(ServicesFile, EscapesMarkupAndReadsBackLeniently) {
  EXPECT_EQ(EncodeServicesFile({{"a<b>&c.service", true, false}}),
            "[\n  {\n    \"service\": \"a\\u003cb\\u003e\\u0026c.service\",\n"
            "    \"enabled\": true,\n    \"active\": false\n  }\n]\n");
  auto back = DecodeServicesFile(EncodeServicesFile({{"a<b>&c.service", true, false}}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, (std::vector<ServiceInfo>{{"a<b>&c.service", true, false}}));

  // Keys match regardless of case, unknown keys are ignored, and a null or missing boolean reads
  // as false.
  auto mixed = DecodeServicesFile(
      R"([{"SERVICE":"x.service","Active":true,"extra":1},{"service":"y.service","enabled":null}])");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(*mixed, (std::vector<ServiceInfo>{{"x.service", false, true}, {"y.service", false, false}}));

  // Rejected inputs: a string where a boolean belongs, an object instead of an array, a non-object
  // element, and truncated JSON.
  for (const char* bad : {R"([{"service":"x","enabled":"yes"}])", R"({"service":"x"})", "[1]", "[{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeServicesFile(bad).ok());
  }
}

}  // namespace
}  // namespace kestran
