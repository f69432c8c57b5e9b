// The text log and the JSON event log, shared by every phase.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kestran {

// What the logs received, kept in memory for tests: text messages without their time stamp,
// and (event, data text) pairs.
struct LogRecord {
  std::vector<std::string> text;
  std::vector<std::pair<std::string, std::string>> events;
};

// The two open log handles of a run. Either may be absent (the open failed): writes through an
// absent handle are dropped, while dashboard forwarding still happens.
class Logs {
 public:
  Logs() = default;
  Logs(FILE* text, FILE* json) : text_(text), json_(json) {}
  Logs(const Logs&) = delete;
  Logs& operator=(const Logs&) = delete;
  ~Logs();

  // Opens both files in append mode (created 0644). A failed open leaves that handle absent.
  static void OpenFiles(const std::string& text_path, const std::string& json_path, Logs* logs);

  void set_recorder(LogRecord* recorder) { recorder_ = recorder; }

  FILE* text_handle() const { return text_; }
  FILE* json_handle() const { return json_; }
  LogRecord* recorder() const { return recorder_; }

 private:
  FILE* text_ = nullptr;
  FILE* json_ = nullptr;
  bool owned_ = false;
  LogRecord* recorder_ = nullptr;
};

// How a LogJSON2 value reaches the dashboard: a generic object goes as the event's data, every
// other kind (a map of texts, a list, a text) wrapped under "_raw".
enum class ValueKind { kGenericObject, kStringMap, kOther };

// One text-log line "[YYYY-MM-DD HH:MM:SS] message". Never fails.
void LogText(Logs& logs, std::string_view message);
void LogText2(Logs& logs, std::string_view message);

// One JSON-log line {"timestamp":...,"event":...,"data":<data_json>} with data inserted as given.
void LogJSON(Logs& logs, std::string_view event, std::string_view data_json);

// One JSON-log line {"data":...,"event":...,"timestamp":...} (sorted members, <>& escaped).
void LogJSON2(Logs& logs, std::string_view event, const nlohmann::json& value, ValueKind kind);

// Typed events: the data object keeps its members in the order they were added. Goes through
// LogJSON, so the line has the timestamp/event/data layout.
void LogEvent(Logs& logs, std::string_view event, const nlohmann::ordered_json& data);

// ["a","b"] with JSON string escaping; [] for an empty list.
std::string JSONArray(const std::vector<std::string>& items);

// A value as a JSON string literal (with quotes), invalid UTF-8 replaced.
std::string JSONString(std::string_view text);

// Serialises with invalid UTF-8 replaced rather than throwing.
std::string DumpJSON(const nlohmann::ordered_json& value);

// Local time as "YYYY-MM-DD HH:MM:SS" and as RFC 3339 with offset ("Z" in UTC).
std::string LocalTimestamp();
std::string RFC3339Now();

}  // namespace kestran
