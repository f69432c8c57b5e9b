/*
 * Checks both log line layouts, the JSON helpers, dashboard forwarding and writes from two
 * threads. LogTest opens both log files in a fresh TempRoot before each test and reads them back
 * with ReadLines. RecordingSender stands in for the dashboard and keeps every text line and event
 * it gets. TearDown resets the global dashboard settings and sender, which outlive each test.
 */
#include "common/log.h"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "common/dashboard.h"
#include "common/files.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

class RecordingSender : public DashboardSender {
 public:
  void sendLogText(const std::string& line) override { lines.push_back(line); }
  void sendJSONEvents(const std::vector<Event>& events) override {
    for (const auto& e : events) this->events.push_back(e);
  }
  std::vector<std::string> lines;
  std::vector<Event> events;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logs::OpenFiles(t.Path("/log.txt"), t.Path("/log.json"), &logs);
  }
  void TearDown() override {
    Dashboard() = DashboardSettings{};
    SetDashboardSender(nullptr);
  }
  std::vector<std::string> Lines(const std::string& p) {
    auto l = ReadLines(t.Path(p));
    return l.ok() ? *l : std::vector<std::string>{};
  }
  testing::TempRoot t;
  Logs logs;
};

TEST_F(LogTest, LineFormats) {
  LogText(logs, "hello");
  LogJSON(logs, "ev", "{\"a\":1}");
  LogJSON2(logs, "ev2", nlohmann::json{{"z", "<b>&"}, {"a", 2}}, ValueKind::kGenericObject);
  // The keys are out of alphabetical order, so this checks that LogEvent keeps insertion order,
  // unlike LogJSON2.
  LogEvent(logs, "ev3", nlohmann::ordered_json{{"time", "t"}, {"source", "s\"q"}, {"n", 3}});
  const std::string ts = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  auto text = Lines("/log.txt");
  ASSERT_EQ(text.size(), 1u);
  EXPECT_TRUE(std::regex_match(text[0], std::regex("\\[" + ts + "\\] hello"))) << text[0];
  auto json = Lines("/log.json");
  ASSERT_EQ(json.size(), 3u);
  EXPECT_TRUE(std::regex_match(json[0], std::regex("\\{\"timestamp\":\"" + ts + "\",\"event\":\"ev\",\"data\":\\{\"a\":1\\}\\}"))) << json[0];
  EXPECT_TRUE(std::regex_match(json[1], std::regex("\\{\"data\":\\{\"a\":2,\"z\":\"\\\\u003cb\\\\u003e\\\\u0026\"\\},\"event\":\"ev2\",\"timestamp\":\"" + ts + "\"\\}"))) << json[1];
  EXPECT_NE(json[2].find("\"data\":{\"time\":\"t\",\"source\":\"s\\\"q\",\"n\":3}"), std::string::npos) << json[2];
}

TEST_F(LogTest, JSONArrayEscapes) {
  EXPECT_EQ(JSONArray({}), "[]");
  EXPECT_EQ(JSONArray({"a", "b\"c", "d\\e\n"}), "[\"a\",\"b\\\"c\",\"d\\\\e\\n\"]");
  // The invalid byte becomes the UTF-8 form of U+FFFD.
  EXPECT_EQ(JSONString(std::string("bad\xff")), "\"bad\xef\xbf\xbd\"");
}

TEST_F(LogTest, AbsentHandleStillForwardsAndDataKindsReachDashboard) {
  auto sender = std::make_shared<RecordingSender>();
  SetDashboardSender(sender);
  Dashboard().SendToDashboard = true;
  // A Logs without handles: nothing reaches a file, yet the line and all six events still reach
  // the sender.
  Logs absent;
  LogText(absent, "line");
  LogJSON(absent, "string_data", "\"just text\"");
  LogJSON(absent, "object_data", "{\"k\":\"v\"}");
  LogJSON2(absent, "text_value", "plain", ValueKind::kOther);
  LogJSON2(absent, "generic", nlohmann::json{{"k", 1}}, ValueKind::kGenericObject);
  LogJSON2(absent, "string_map", nlohmann::json{{"error", "boom"}}, ValueKind::kStringMap);
  LogJSON2(absent, "bad_utf8", std::string("\xff"), ValueKind::kOther);
  ASSERT_EQ(sender->lines.size(), 1u);
  EXPECT_TRUE(EndsWith(sender->lines[0], "] line"));
  ASSERT_EQ(sender->events.size(), 6u);
  // The data text was a JSON string, not an object, so the forwarded data is empty.
  EXPECT_EQ(sender->events[0].Data.dump(), "{}");
  EXPECT_EQ(sender->events[1].Data.dump(), "{\"k\":\"v\"}");
  EXPECT_EQ(sender->events[2].Data.dump(), "{\"_raw\":\"plain\"}");
  EXPECT_EQ(sender->events[3].Data.dump(), "{\"k\":1}");
  EXPECT_EQ(sender->events[4].Data.dump(), "{\"_raw\":{\"error\":\"boom\"}}");
  // A lone 0xFF byte cannot be dumped, so LogJSON2 forwards the marshal-failure object.
  EXPECT_EQ(sender->events[5].Data.dump(), "{\"error\":\"failed to marshal\"}");
  EXPECT_TRUE(std::regex_match(sender->events[0].Timestamp,
                               std::regex("[0-9-]{10}T[0-9:]{8}(Z|[+-][0-9]{2}:[0-9]{2})")));

  // With forwarding switched off, the sender must receive nothing more.
  Dashboard().SendToDashboard = false;
  LogText(absent, "not sent");
  EXPECT_EQ(sender->lines.size(), 1u);
}

TEST_F(LogTest, ConcurrentWritersNeverInterleave) {
  std::string big(5000, 'x');
  auto writer = [&](char c) {
    for (int i = 0; i < 200; ++i) LogText(logs, std::string(1, c) + big);
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  auto lines = Lines("/log.txt");
  ASSERT_EQ(lines.size(), 400u);
  // Each line is "[" plus the 19-character timestamp plus "] " (22 bytes), then the letter and
  // 5000 x's (5001 bytes). Any interleaving would change a length or the count of 400.
  for (const auto& l : lines) EXPECT_EQ(l.size(), 22u + 5001u);
}

TEST(LogFiles, UnwritableDirectoryLeavesHandlesAbsent) {
  Logs logs;
  Logs::OpenFiles("/nonexistent-dir/x.log", "/nonexistent-dir/x.json", &logs);
  EXPECT_EQ(logs.text_handle(), nullptr);
  // Both calls must drop their lines when the handles are null.
  LogText(logs, "dropped");  // must not crash
  LogJSON(logs, "e", "{}");
}

}  // namespace
}  // namespace kestran
