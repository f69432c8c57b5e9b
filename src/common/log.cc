/*
 * Writes each message to a text log and a JSON event log, optionally copies it into an in-memory
 * LogRecord, and forwards it to the dashboard when Dashboard().SendToDashboard is set and a sender
 * is installed. WriteLine, Record and RecordEvent all take g_log_mu, so file lines and recorded
 * entries from different threads never mix. A Logs may hold no handles, in which case file writes
 * are skipped while recording and forwarding go on. LogJSON inserts caller-given JSON text as is,
 * whereas LogJSON2 serialises a value itself and falls back to an error object when that fails.
 */
#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/dashboard.h"

namespace kestran {
namespace {

// One lock for both files: lines never interleave.
std::mutex g_log_mu;

std::string FormatLocal(const char* format) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[64];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// The lock spans body, newline and flush together, so one thread's 5000-byte line cannot be split
// by another's. Each line is flushed as soon as it is written.
void WriteLine(FILE* f, const std::string& line) {
  if (!f) return;
  std::lock_guard<std::mutex> l(g_log_mu);
  fwrite(line.data(), 1, line.size(), f);
  fputc('\n', f);
  fflush(f);
}

void Record(Logs& logs, std::string_view message) {
  if (logs.recorder()) {
    std::lock_guard<std::mutex> l(g_log_mu);
    logs.recorder()->text.emplace_back(message);
  }
}

void RecordEvent(Logs& logs, std::string_view event, std::string_view data) {
  if (logs.recorder()) {
    std::lock_guard<std::mutex> l(g_log_mu);
    logs.recorder()->events.emplace_back(std::string(event), std::string(data));
  }
}

// Sends a one-event batch stamped with RFC3339Now, and drops the event silently when forwarding is
// off or no sender is installed.
void Forward(const std::string& event, nlohmann::ordered_json data) {
  if (!Dashboard().SendToDashboard) return;
  auto sender = CurrentDashboardSender();
  if (!sender) return;
  Event e{RFC3339Now(), event, std::move(data)};
  sender->sendJSONEvents({e});
}

// Replaces <, > and & by their \u escapes, as the second line form requires. They only occur
// inside strings of a serialised document, so a plain substitution is exact.
std::string EscapeHtmlChars(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

}  // namespace

// Only handles opened by OpenFiles (owned_) are closed. FILE pointers given to the constructor
// stay the caller's.
Logs::~Logs() {
  if (owned_) {
    if (text_) fclose(text_);
    if (json_) fclose(json_);
  }
}

void Logs::OpenFiles(const std::string& text_path, const std::string& json_path, Logs* logs) {
  auto open_append = [](const std::string& path) -> FILE* {
    // open supplies O_CLOEXEC and the 0644 create mode, and fdopen then wraps the descriptor. If
    // fdopen fails, the descriptor is closed.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "a");
    if (!f) close(fd);
    return f;
  };
  logs->text_ = open_append(text_path);
  logs->json_ = open_append(json_path);
  logs->owned_ = true;
}

std::string LocalTimestamp() { return FormatLocal("%Y-%m-%d %H:%M:%S"); }

std::string RFC3339Now() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is seconds east of UTC: 36000 gives "+10:00", and -16200 gives "-04:30" because
  // 16200 / 3600 = 4 and 16200 / 60 % 60 = 30.
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, sign, off / 3600, (off / 60) % 60);
}

std::string DumpJSON(const nlohmann::ordered_json& value) {
  // Compact output with non-ASCII kept as UTF-8, and invalid UTF-8 replaced by U+FFFD instead of
  // throwing.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string JSONString(std::string_view text) { return DumpJSON(nlohmann::ordered_json(text)); }

std::string JSONArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += JSONString(items[i]);
  }
  return out + "]";
}

void LogText(Logs& logs, std::string_view message) {
  // The file and the dashboard get the stamped line. The recorder gets only the bare message.
  std::string line = "[" + LocalTimestamp() + "] " + std::string(message);
  WriteLine(logs.text_handle(), line);
  Record(logs, message);
  if (Dashboard().SendToDashboard) {
    if (auto sender = CurrentDashboardSender()) sender->sendLogText(line);
  }
}

void LogText2(Logs& logs, std::string_view message) { LogText(logs, message); }

void LogJSON(Logs& logs, std::string_view event, std::string_view data_json) {
  std::string line = fmt::format("{{\"timestamp\":\"{}\",\"event\":\"{}\",\"data\":{}}}",
                                 LocalTimestamp(), event, data_json);
  WriteLine(logs.json_handle(), line);
  RecordEvent(logs, event, data_json);
  if (Dashboard().SendToDashboard) {
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    // Parsing without exceptions gives a discarded value on bad text. Unless the data is a JSON
    // object the dashboard gets {}, so "\"just text\"" forwards as {}.
    auto parsed = nlohmann::ordered_json::parse(data_json, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) data = std::move(parsed);
    Forward(std::string(event), std::move(data));
  }
}

void LogJSON2(Logs& logs, std::string_view event, const nlohmann::json& value, ValueKind kind) {
  std::string timestamp = LocalTimestamp();
  // A plain nlohmann::json object keeps members sorted by key, which yields the data, event,
  // timestamp order of this line.
  nlohmann::json line_obj = {{"data", value}, {"event", event}, {"timestamp", timestamp}};
  std::string line;
  bool failed = false;
  try {
    // dump throws on invalid UTF-8 in a string, and the catch then writes a fixed error object as
    // data, so the line stays well formed.
    line = EscapeHtmlChars(line_obj.dump());
  } catch (const nlohmann::json::exception&) {
    failed = true;
    line = fmt::format("{{\"timestamp\":\"{}\",\"event\":\"{}\",\"data\":{{\"error\":\"failed to marshal\"}}}}",
                       timestamp, event);
  }
  WriteLine(logs.json_handle(), line);
  if (logs.recorder()) {
    RecordEvent(logs, event, failed ? std::string("{\"error\":\"failed to marshal\"}")
                                    : EscapeHtmlChars(value.dump()));
  }
  if (!Dashboard().SendToDashboard) return;
  if (failed) {
    Forward(std::string(event), {{"error", "failed to marshal"}});
  } else if (kind == ValueKind::kGenericObject && value.is_object()) {
    Forward(std::string(event), nlohmann::ordered_json::parse(value.dump()));
  } else {
    nlohmann::ordered_json data;
    data["_raw"] = nlohmann::ordered_json::parse(value.dump());
    Forward(std::string(event), std::move(data));
  }
}

void LogEvent(Logs& logs, std::string_view event, const nlohmann::ordered_json& data) {
  // DumpJSON does not throw on bad UTF-8, so this path needs no marshal-failure branch.
  LogJSON(logs, event, DumpJSON(data));
}

}  // namespace kestran
