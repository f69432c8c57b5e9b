// The service inventory and restore against real systemd: captured on the lab's source host,
// replayed on its destination, with every systemctl call run inside the host.
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "config/config.h"
#include "domains/services/services.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

std::string labScript() {
  const char* src = std::getenv("KESTRAN_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/lab/lab.sh";
}

CommandResult lab(std::vector<std::string> args) {
  args.insert(args.begin(), labScript());
  Command c = MakeCommand(std::move(args));
  c.err = Stream::kCapture;
  c.timeout = std::chrono::minutes(10);
  return DefaultRunner().Run(c);
}

// Runs every command inside one lab host, as the phase would run it there; counts them.
class LabHostRunner : public CommandRunner {
 public:
  explicit LabHostRunner(std::string host) : host_(std::move(host)) {}
  CommandResult Run(const Command& cmd) override {
    Command c = cmd;
    c.argv.insert(c.argv.begin(), {labScript(), "exec", host_});
    c.timeout = std::chrono::minutes(2);
    ++calls;
    return DefaultRunner().Run(c);
  }
  int calls = 0;

 private:
  std::string host_;
};

std::string sh(const std::string& host, const std::string& script) {
  CommandResult r = lab({"exec", host, "sh", "-c", script});
  EXPECT_TRUE(r.status.ok()) << host << ": " << script << "\n" << r.out << r.err;
  return r.out;
}

bool g_up = false;
std::string g_skip;

// Test units: each one appends its name to /var/tmp/kt-order when it starts.
const std::map<std::string, std::string> kUnits = {
    {"kt-db.service", "[Service]\nExecStart=/bin/sh -c 'echo kt-db >>/var/tmp/kt-order; exec sleep infinity'\n"
                      "[Install]\nWantedBy=multi-user.target\n"},
    {"kt-web.service", "[Service]\nExecStart=/bin/sh -c 'echo kt-web >>/var/tmp/kt-order; exec sleep infinity'\n"
                       "[Install]\nWantedBy=multi-user.target\n"},
    {"kt-static.service", "[Service]\nExecStart=/bin/sh -c 'echo kt-static >>/var/tmp/kt-order; exec sleep infinity'\n"},
    {"kt-runtime.service", "[Service]\nExecStart=/bin/sh -c 'echo kt-runtime >>/var/tmp/kt-order; exec sleep infinity'\n"
                           "[Install]\nWantedBy=multi-user.target\n"},
    {"kt-fail.service", "[Service]\nType=oneshot\nExecStart=/bin/sh -c 'echo kt-fail >>/var/tmp/kt-order; exit 3'\n"
                        "[Install]\nWantedBy=multi-user.target\n"},
    {"kt-idle.service", "[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n"},
};

class ServicesLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      g_skip = "the lab needs root";
      return;
    }
    CommandResult up = lab({"up"});
    ASSERT_TRUE(up.status.ok()) << up.out << up.err;
    g_up = true;
    for (const char* host : {"src", "dst"}) {
      for (const auto& [name, text] : kUnits) {
        sh(host, "cat >/etc/systemd/system/" + name + " <<'EOF'\n" + text + "EOF\n");
      }
      sh(host, "rm -f /var/tmp/kt-order; systemctl daemon-reload");
    }
  }
  static void TearDownTestSuite() {
    if (g_up) lab({"down"});
    g_up = false;
  }
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    ASSERT_TRUE(g_up);
  }
};

std::map<std::string, ServiceInfo> byName(const std::vector<ServiceInfo>& list) {
  std::map<std::string, ServiceInfo> out;
  for (const ServiceInfo& s : list) out[s.Name] = s;
  return out;
}

TEST_F(ServicesLabTest, CaptureOnSourceAndReplayOnDestination) {
  // The source's states: enabled and running, runtime-enabled and running, static and running,
  // enabled but failed, installed and idle.
  sh("src",
     "systemctl enable --now kt-db.service kt-web.service && "
     "systemctl enable --runtime kt-runtime.service && systemctl start kt-runtime.service && "
     "systemctl start kt-static.service && systemctl enable kt-fail.service && "
     "{ systemctl start kt-fail.service; systemctl is-failed --quiet kt-fail.service; }");

  testing::TempRoot root;
  root.Write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n");
  root.Write("/root/Image/reposStaging/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  Config config;
  config.ImageDir = root.Path("/root/Image");
  config.ServiceStartOrder = {"kt-web", "kt-db.service"};

  // Capture: the listing and one activity query, however many units the host has.
  LabHostRunner src("src");
  Logs src_logs;
  PhaseContext capture{config, src_logs, src, root.root()};
  ASSERT_TRUE(BackupServices(capture).ok());
  EXPECT_EQ(src.calls, 2);
  auto captured = DecodeServicesFile(ReadFileToString(config.ImageDir + "/services.json").value());
  ASSERT_TRUE(captured.ok());
  EXPECT_GT(captured->size(), 50u);
  auto cap = byName(*captured);
  EXPECT_EQ(cap["kt-db.service"], (ServiceInfo{"kt-db.service", true, true}));
  EXPECT_EQ(cap["kt-web.service"], (ServiceInfo{"kt-web.service", true, true}));
  EXPECT_EQ(cap["kt-runtime.service"], (ServiceInfo{"kt-runtime.service", false, true}));
  EXPECT_EQ(cap["kt-static.service"], (ServiceInfo{"kt-static.service", false, true}));
  EXPECT_EQ(cap["kt-fail.service"], (ServiceInfo{"kt-fail.service", true, false}));
  EXPECT_EQ(cap["kt-idle.service"], (ServiceInfo{"kt-idle.service", false, false}));
  EXPECT_EQ(cap["ssh.service"], (ServiceInfo{"ssh.service", true, true}));
  EXPECT_EQ(cap["getty@.service"], (ServiceInfo{"getty@.service", true, false}));

  // Replay only the test units (and a unit the destination lacks) so the lab host stays usable.
  std::vector<ServiceInfo> replay;
  for (const ServiceInfo& s : *captured) {
    if (StartsWith(s.Name, "kt-")) replay.push_back(s);
  }
  replay.push_back({"kt-missing.service", true, true});
  ASSERT_TRUE(WriteStringToFile(config.ImageDir + "/services.json", EncodeServicesFile(replay)).ok());

  LabHostRunner dst("dst");
  Logs dst_logs;
  LogRecord rec;
  dst_logs.set_recorder(&rec);
  PhaseContext restore{config, dst_logs, dst, root.root()};
  ASSERT_TRUE(RestoreServices(restore).ok());

  // Configured order first, then file order; a failing unit is enabled but never started.
  EXPECT_EQ(sh("dst", "cat /var/tmp/kt-order"), "kt-web\nkt-db\nkt-runtime\nkt-static\n");
  std::map<std::string, std::string> want = {
      {"kt-db.service", "enabled active"},       {"kt-web.service", "enabled active"},
      {"kt-runtime.service", "disabled active"}, {"kt-static.service", "static active"},
      {"kt-fail.service", "enabled inactive"},   {"kt-idle.service", "disabled inactive"},
  };
  for (const auto& [name, states] : want) {
    EXPECT_EQ(TrimSpace(sh("dst", "echo $(systemctl is-enabled " + name + ") $(systemctl is-active " +
                                      name + ")")),
              states)
        << name;
  }
  // The reported states are the destination's own.
  auto reported = std::find_if(rec.events.begin(), rec.events.end(), [](const auto& e) {
    return e.first == "destination_services_collected";
  });
  ASSERT_NE(reported, rec.events.end());
  EXPECT_EQ(reported->second,
            R"({"services":[{"service":"kt-web.service","enabled":true,"active":true},)"
            R"({"service":"kt-db.service","enabled":true,"active":true},)"
            R"({"service":"kt-fail.service","enabled":true,"active":false},)"
            R"({"service":"kt-idle.service","enabled":false,"active":false},)"
            R"({"service":"kt-runtime.service","enabled":false,"active":true},)"
            R"({"service":"kt-static.service","enabled":false,"active":true},)"
            R"({"service":"kt-missing.service","enabled":false,"active":false}]})");
  EXPECT_NE(std::find(rec.text.begin(), rec.text.end(),
                      "WARNING: failed to enable kt-missing.service: exit status 1"),
            rec.text.end());
  // Enable and start per unit (2 + 2 + 1 + 1 + 1 + 2), then the states: one is-enabled call cut
  // short at the missing unit, which is asked alone, and one is-active call.
  EXPECT_EQ(dst.calls, 9 + 2 + 1);
}

}  // namespace
}  // namespace kestran
