/*
 * Checks queryUnits and queryActiveStates against a FakeSystemd installed on a FakeCommandRunner,
 * looking both at the answers and at the exact systemctl command lines the runner records. Between
 * them the cases cover repeated names, unknown units that cut a shared call short, the argument
 * byte limit, output with more lines than units, and template units.
 */
#include "domains/services/unit_query.h"

#include <gtest/gtest.h>

#include "domains/services/fake_systemctl.h"
#include "testing/fake_runner.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;
using testing::FakeSystemd;

// Unit order in the answer follows the request, not the fake's table, so a mix-up between
// positions would show here.
TEST(QueryUnits, OneCallAnswersEveryUnitInOrder) {
  FakeCommandRunner runner;
  FakeSystemd systemd;
  systemd.units = {{"a.service", {"enabled", "active"}},
                   {"b.service", {"static", "failed"}},
                   {"c.service", {"disabled", "inactive"}}};
  systemd.Install(runner);

  // A name asked twice is sent once and answered at both places.
  EXPECT_EQ(queryUnits(runner, "is-active", {"c.service", "a.service", "b.service", "a.service"}),
            (std::vector<std::string>{"inactive", "active", "failed", "active"}));
  EXPECT_EQ(runner.Transcript(),
            std::vector<std::string>{"systemctl is-active c.service a.service b.service"});
  // An empty request starts no child: the call count stays at the one call made above.
  EXPECT_TRUE(queryUnits(runner, "is-active", {}).empty());
  EXPECT_EQ(runner.calls().size(), 1u);
}

// Unknown units are answered "" and cost one extra call each, plus one resumed call for the rest.
TEST(QueryUnits, ResumesAfterTheUnitWhereSystemctlGaveUp) {
  FakeCommandRunner runner;
  FakeSystemd systemd;
  systemd.units = {{"a.service", {"enabled", "active"}},
                   {"c.service", {"static", "inactive"}},
                   {"d.service", {"enabled-runtime", "active"}}};
  systemd.Install(runner);

  EXPECT_EQ(queryUnits(runner, "is-enabled",
                       {"a.service", "gone.service", "c.service", "also-gone.service", "d.service"}),
            (std::vector<std::string>{"enabled", "", "static", "", "enabled-runtime"}));
  // Trace: the first call stops after a.service at gone.service, which is then asked alone;
  // c.service onward goes in again and stops at also-gone.service, which is asked alone; only
  // d.service is left for the last call.
  EXPECT_EQ(runner.Transcript(),
            (std::vector<std::string>{
                "systemctl is-enabled a.service gone.service c.service also-gone.service d.service",
                "systemctl is-enabled gone.service",
                "systemctl is-enabled c.service also-gone.service d.service",
                "systemctl is-enabled also-gone.service",
                "systemctl is-enabled d.service",
            }));
}

// Each name here is 9 bytes plus a separator, so 10 bytes per name against a limit of 20.
TEST(QueryUnits, SplitsAtTheArgumentLimitAndDistrustsExtraLines) {
  FakeCommandRunner runner;
  FakeSystemd systemd;
  for (const char* n : {"a.service", "b.service", "c.service"}) systemd.units[n] = {"enabled", "active"};
  systemd.Install(runner);

  // Each name takes 10 bytes with its separator: two fit in 20.
  EXPECT_EQ(queryUnits(runner, "is-active", {"a.service", "b.service", "c.service"}, 20),
            (std::vector<std::string>{"active", "active", "active"}));
  // Two names fill the 20 bytes exactly, so c.service starts a second call.
  EXPECT_EQ(runner.Transcript(), (std::vector<std::string>{"systemctl is-active a.service b.service",
                                                           "systemctl is-active c.service"}));

  // A stray line makes the answers ambiguous: every unit is asked on its own.
  FakeCommandRunner noisy;
  // Three lines for two units cannot be matched to them by position.
  noisy.On({"systemctl", "is-active", "a.service", "b.service"},
           FakeCommandRunner::Ok("warning: something\nactive\nactive\n"));
  noisy.On({"systemctl", "is-active", "a.service"}, FakeCommandRunner::Ok("active\n"));
  // Exit status 3 is ignored; its trimmed output is still the answer.
  noisy.On({"systemctl", "is-active", "b.service"}, FakeCommandRunner::Exit(3, "inactive\n"));
  EXPECT_EQ(queryUnits(noisy, "is-active", {"a.service", "b.service"}),
            (std::vector<std::string>{"active", "inactive"}));
  EXPECT_EQ(noisy.calls().size(), 3u);
}

// A template unit file gets "" from queryActiveStates and is left out of the command line.
TEST(QueryActiveStates, TemplatesAreNotAsked) {
  FakeCommandRunner runner;
  FakeSystemd systemd;
  systemd.units = {{"getty@.service", {"enabled", "inactive"}},
                   {"getty@tty1.service", {"enabled", "active"}},
                   {"ssh.service", {"enabled", "active"}}};
  systemd.Install(runner);

  EXPECT_EQ(queryActiveStates(runner, {"getty@.service", "getty@tty1.service", "ssh.service"}),
            (std::vector<std::string>{"", "active", "active"}));
  EXPECT_EQ(runner.Transcript(),
            std::vector<std::string>{"systemctl is-active getty@tty1.service ssh.service"});
  // Asked anyway, a template cuts the shared call short: the rest is asked again.
  EXPECT_EQ(queryUnits(runner, "is-active", {"getty@.service", "ssh.service"}),
            (std::vector<std::string>{"", "active"}));
  // One call from queryActiveStates, then three from queryUnits: the shared call stops at
  // getty@.service, the template is asked alone, and ssh.service is asked again.
  EXPECT_EQ(runner.calls().size(), 1u + 3u);
}

}  // namespace
}  // namespace kestran
