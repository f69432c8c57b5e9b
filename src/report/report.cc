/*
 * Turns this host's JSON event log into an HTML report: GenerateLocalHTMLReport finds the log path
 * in the configuration file, parseJSONLogFile feeds each valid line to ApplyEvent, and
 * generateHTMLReport writes the page that RenderHTMLReport builds from the filled ReportSlots.
 * ApplyEvent picks a slot parser by event name. Every slot parser builds its result in a local and
 * assigns it only when the whole payload has the expected shape, so a badly shaped event leaves
 * the slot as it was and a later good one replaces it. WriteLocalHTMLReport wraps the whole run
 * and ends the process on failure.
 */
#include "report/report.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.h"

namespace kestran {
namespace {

using nlohmann::json;

// The prefix of a diagnostic line on standard error: "YYYY/MM/DD HH:MM:SS ".
std::string DiagnosticTime() {
  // Uses local time; localtime_r fills the caller's struct rather than a shared static one.
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  // The formatted prefix is 20 characters plus the terminator, well inside the 32-byte buffer.
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// A member that must be text when present; false when it has another kind.
bool TextMember(const json& data, const char* key, std::string* out) {
  // Absent and null both count as an empty text and succeed; only a present non-string fails. For
  // example {"method":null} gives "" and true, while {"method":3} gives false.
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) {
    out->clear();
    return true;
  }
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// A list of texts under key; absent or null gives an empty list.
bool TextList(const json& data, const char* key, std::vector<std::string>* out) {
  // Collects into a local list so that one non-text element, as in ["a", 1], fails without
  // touching the previous *out.
  if (!data.is_object()) return false;
  auto it = data.find(key);
  std::vector<std::string> items;
  if (it != data.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
      if (!v.is_string()) return false;
      items.push_back(v.get<std::string>());
    }
  }
  *out = std::move(items);
  return true;
}

// Only "destination" and "method" are read; other members such as "time" or "source" are ignored.
bool MigrationSlot(const json& data, ReportSlots::Migration* out) {
  if (!data.is_object()) return false;
  ReportSlots::Migration m;
  if (!TextMember(data, "destination", &m.destination) || !TextMember(data, "method", &m.method)) {
    return false;
  }
  *out = std::move(m);
  return true;
}

// The key differs by side ("source os" or "destination os"), so the caller passes it in.
bool DistroSlot(const json& data, const char* key, std::string* out) {
  if (!data.is_object()) return false;
  std::string value;
  if (!TextMember(data, key, &value)) return false;
  *out = std::move(value);
  return true;
}

// {"services": [{"service": "...", "enabled": bool, "active": bool}, ...]}
bool ServicesSlot(const json& data, std::vector<std::string>* out) {
  if (!data.is_object()) return false;
  auto it = data.find("services");
  std::vector<std::string> items;
  if (it != data.end() && !it->is_null()) {
    if (!it->is_array()) return false;
    for (const auto& s : *it) {
      if (!s.is_object()) return false;
      std::string name;
      if (!TextMember(s, "service", &name)) return false;
      // A missing or non-boolean flag reads as false, so {"service":"cron.service","enabled":true}
      // becomes "cron.service (enabled, inactive)".
      auto flag = [&](const char* key) {
        auto f = s.find(key);
        return f != s.end() && f->is_boolean() && f->get<bool>();
      };
      items.push_back(fmt::format("{} ({}, {})", name, flag("enabled") ? "enabled" : "disabled",
                                  flag("active") ? "active" : "inactive"));
    }
  }
  *out = std::move(items);
  return true;
}

// The unmanaged unit records: a list of objects with "Path" (and "ServiceName").
bool ServiceFilesSlot(const json& data, std::vector<std::string>* out) {
  // Here the event's data is itself the array, not an object. Null data yields an empty list and
  // so clears the slot, which happens when the event has no "data" member at all.
  std::vector<std::string> items;
  if (!data.is_null()) {
    if (!data.is_array()) return false;
    for (const auto& f : data) {
      if (!f.is_object()) return false;
      std::string path;
      if (!TextMember(f, "Path", &path)) return false;
      // A record without "Path" adds an empty entry rather than failing.
      items.push_back(path);
    }
  }
  *out = std::move(items);
  return true;
}

// Parser results are ignored on purpose: a rejected payload just leaves the slot unchanged.
// Unknown event names fall through and change nothing.
void ApplyEvent(const std::string& event, const json& data, ReportSlots* s) {
  if (event == "migration_started") MigrationSlot(data, &s->started);
  else if (event == "migration_completed") MigrationSlot(data, &s->completed);
  else if (event == "source_detected_distro") DistroSlot(data, "source os", &s->source_distro);
  else if (event == "destination_detected_distro") DistroSlot(data, "destination os", &s->destination_distro);
  else if (event == "source_packages_collected") TextList(data, "packages", &s->source_packages);
  else if (event == "destination_packages_collected") TextList(data, "packages", &s->destination_packages);
  else if (event == "source_config_files_collected") TextList(data, "config_files", &s->source_config_files);
  else if (event == "destination_config_files_collected") TextList(data, "config_files", &s->destination_config_files);
  else if (event == "source_services_collected") ServicesSlot(data, &s->source_services);
  else if (event == "destination_services_collected") ServicesSlot(data, &s->destination_services);
  else if (event == "unmanaged_services_found") ServiceFilesSlot(data, &s->source_service_files);
}

// Bootstrap styles the page when the stylesheet can be fetched; the inline rules keep the
// tables readable offline.
constexpr char kHead[] =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "  <meta charset=\"UTF-8\">\n"
    "  <title>Kestran Comprehensive Report</title>\n"
    "  <link rel=\"stylesheet\" "
    "href=\"https://cdn.jsdelivr.net/npm/bootstrap@5.3.0/dist/css/bootstrap.min.css\">\n"
    "  <style>\n"
    "    body { font-family: system-ui, -apple-system, \"Segoe UI\", Roboto, sans-serif; "
    "background: #f8f9fa; color: #212529; margin: 0; }\n"
    "    .container { max-width: 1140px; margin: 0 auto; padding: 1.5rem 0.75rem; }\n"
    "    .card { border: 1px solid #dee2e6; border-radius: 0.375rem; background: #fff; "
    "margin-bottom: 1.5rem; }\n"
    "    .card-header { background: #0dcaf0; color: #fff; padding: 0.5rem 1rem; }\n"
    "    .card-body { padding: 1rem; }\n"
    "    .table-responsive { overflow-x: auto; margin-bottom: 3rem; }\n"
    "    table { width: 100%; border-collapse: collapse; table-layout: fixed; background: #fff; }\n"
    "    th, td { border: 1px solid #dee2e6; padding: 0.5rem; text-align: left; "
    "vertical-align: top; word-break: break-all; }\n"
    "    thead th { background: #212529; color: #fff; }\n"
    "    tbody tr:nth-child(odd) td { background: #f2f2f2; }\n"
    "  </style>\n"
    "</head>\n"
    "<body class=\"bg-light\">\n"
    "<div class=\"container py-4\">\n"
    "  <h1 class=\"mb-4\">Kestran Comprehensive Report</h1>\n";

// Both header texts are escaped here, so callers pass plain text. Each call must be paired with
// TableEnd, which closes the elements opened here.
void TableStart(std::string& page, const std::string& left, const std::string& right) {
  page += "  <div class=\"table-responsive mb-5\">\n"
          "  <table class=\"table table-bordered table-striped\">\n"
          "    <thead class=\"table-dark\"><tr><th style=\"width:50%\">" + EscapeHTML(left) +
          "</th><th style=\"width:50%\">" + EscapeHTML(right) + "</th></tr></thead>\n"
          "    <tbody>\n";
}

void TableEnd(std::string& page) { page += "    </tbody>\n  </table>\n  </div>\n"; }

void writeMigrationInfo(std::string& page, const ReportSlots& s) {
  // The card appears only when at least one destination is known. A started event with a method
  // but an empty destination shows nothing.
  if (s.started.destination.empty() && s.completed.destination.empty()) return;
  page += "  <div class=\"card mb-4\">\n"
          "    <div class=\"card-header bg-info text-white\">Migration Info</div>\n"
          "    <div class=\"card-body\">\n";
  if (!s.started.destination.empty()) {
    page += fmt::format("      <p><strong>Migration Started</strong>: Destination={}, Method={}</p>\n",
                        EscapeHTML(s.started.destination), EscapeHTML(s.started.method));
  }
  if (!s.completed.destination.empty()) {
    page += fmt::format(
        "      <p><strong>Migration Completed</strong>: Destination={}, Method={}</p>\n",
        EscapeHTML(s.completed.destination), EscapeHTML(s.completed.method));
  }
  page += "    </div>\n  </div>\n";
}

void writeDistroInfo(std::string& page, const ReportSlots& s) {
  if (s.source_distro.empty() && s.destination_distro.empty()) return;
  // A side that was never detected is shown as "N/A" instead of an empty cell.
  auto shown = [](const std::string& v) { return v.empty() ? std::string("N/A") : EscapeHTML(v); };
  page += "  <h2>Detected Distro</h2>\n";
  TableStart(page, "Source Distro", "Destination Distro");
  page += fmt::format("    <tr><td>{}</td><td>{}</td></tr>\n", shown(s.source_distro),
                      shown(s.destination_distro));
  TableEnd(page);
}

void writeComparisonTable(std::string& page, const std::string& title,
                          const std::vector<std::string>& source,
                          const std::vector<std::string>& destination) {
  if (source.empty() && destination.empty()) return;
  page += "  <h2>" + EscapeHTML(title) + "</h2>\n";
  TableStart(page, "Source " + title, "Destination " + title);
  // The longer list sets the row count and the shorter side gets empty cells. For example, 3
  // source and 5 destination entries give 5 rows, the last two with an empty left cell.
  size_t rows = std::max(source.size(), destination.size());
  for (size_t i = 0; i < rows; ++i) {
    page += fmt::format("    <tr><td>{}</td><td>{}</td></tr>\n",
                        i < source.size() ? EscapeHTML(source[i]) : "",
                        i < destination.size() ? EscapeHTML(destination[i]) : "");
  }
  TableEnd(page);
}

}  // namespace

// Works byte by byte. UTF-8 multibyte sequences never contain these ASCII bytes, so they pass
// through unchanged. The reserve covers the case with nothing to escape.
std::string EscapeHTML(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

StatusOr<std::string> getJSONLogPath(const std::string& config_path) {
  std::ifstream in(config_path);
  if (!in) return Status::Errorf("cannot open config file: open {}: {}", config_path, strerror(errno));
  std::string line;
  // The first uncommented line whose trimmed key matches wins, and later duplicates are never
  // read. A line counts as a comment only when '#' is its first non-blank character.
  while (std::getline(in, line)) {
    line = TrimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    if (TrimSpace(line.substr(0, eq)) != "KESTRAN_JSON_LOGFILE") continue;
    std::string value = TrimSpace(line.substr(eq + 1));
    // Strips every leading and trailing double quote: "\"/x y.json\"" gives "/x y.json". A value
    // that is empty or all quotes returns an empty path as a success.
    size_t b = value.find_first_not_of('"');
    if (b == std::string::npos) return std::string();
    return value.substr(b, value.find_last_not_of('"') - b + 1);
  }
  // bad() separates a read error from an ordinary end of file, which falls through to the
  // not-found error.
  if (in.bad()) return Status::Errorf("reading config file: {}", strerror(errno));
  return Status::Errorf("KESTRAN_JSON_LOGFILE not found in '{}'", config_path);
}

Status parseJSONLogFile(const std::string& path, ReportSlots* slots, std::ostream& err) {
  std::ifstream in(path);
  if (!in) return Status::Errorf("cannot open JSON log file: open {}: {}", path, strerror(errno));
  // No line-length limit: a package inventory of a few thousand names is one long line.
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = TrimSpace(raw);
    if (line.empty()) continue;
    // With exceptions off, unparsable text yields a discarded value, which is not an object and so
    // is reported as malformed.
    json parsed = json::parse(line, nullptr, false);
    auto event = parsed.is_object() ? parsed.find("event") : parsed.end();
    // A line is malformed when it is not an object or when "event" or "timestamp" is present with
    // a type other than text or null.
    bool valid = parsed.is_object() && (event == parsed.end() || event->is_string() || event->is_null());
    if (valid) {
      auto ts = parsed.find("timestamp");
      valid = ts == parsed.end() || ts->is_string() || ts->is_null();
    }
    if (!valid) {
      err << DiagnosticTime() << "Skipping malformed JSON line: " << line << "\n";
      continue;
    }
    // Well-formed lines with no textual event, such as a null event, are skipped without a
    // diagnostic.
    if (event == parsed.end() || !event->is_string()) continue;
    auto data = parsed.find("data");
    // A missing "data" becomes null, which most slot parsers reject but ServiceFilesSlot takes as
    // an empty list.
    ApplyEvent(event->get<std::string>(), data == parsed.end() ? json() : *data, slots);
  }
  if (in.bad()) return Status::Errorf("error scanning JSON log file: {}", strerror(errno));
  return Status::Ok();
}

std::string RenderHTMLReport(const ReportSlots& s) {
  std::string page = kHead;
  writeMigrationInfo(page, s);
  writeDistroInfo(page, s);
  // Service files are only collected from the source, so the destination column of this table is
  // always empty.
  writeComparisonTable(page, "Service Files", s.source_service_files, {});
  writeComparisonTable(page, "Services", s.source_services, s.destination_services);
  writeComparisonTable(page, "Packages", s.source_packages, s.destination_packages);
  writeComparisonTable(page, "Config Files", s.source_config_files, s.destination_config_files);
  page += "</div> <!-- container -->\n</body>\n</html>\n";
  return page;
}

Status generateHTMLReport(const std::string& path, const ReportSlots& slots) {
  // O_TRUNC makes sure an older, longer report leaves no tail after the new page.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Status::Errorf("open {}: {}", path, strerror(errno));
  std::string page = RenderHTMLReport(slots);
  size_t off = 0;
  while (off < page.size()) {
    // write may accept fewer bytes than asked, so the loop resumes at the offset. An EINTR retries
    // the same chunk.
    ssize_t n = write(fd, page.data() + off, page.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close so that close cannot overwrite the errno it reports.
      Status e = Status::Errorf("write {}: {}", path, strerror(errno));
      close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  // A failing close is reported as well, since a delayed write error can surface there.
  if (close(fd) != 0) return Status::Errorf("close {}: {}", path, strerror(errno));
  return Status::Ok();
}

Status GenerateLocalHTMLReport(std::ostream& out, std::ostream& err, const std::string& config_path,
                               const std::string& report_path) {
  // The steps run in order and stop at the first failure, so a failed configuration or log read
  // never creates the report file.
  auto log_path = getJSONLogPath(config_path);
  if (!log_path.ok()) return Status::Error("Failed to parse Kestran.conf: " + log_path.status().message());
  ReportSlots slots;
  if (Status s = parseJSONLogFile(*log_path, &slots, err); !s.ok()) {
    return Status::Errorf("Failed to parse JSON logfile '{}': {}", *log_path, s.message());
  }
  if (Status s = generateHTMLReport(report_path, slots); !s.ok()) {
    return Status::Error("Failed to generate HTML report: " + s.message());
  }
  out << "Report successfully generated: " << report_path << "\n" << std::flush;
  return Status::Ok();
}

void WriteLocalHTMLReport(PhaseContext& ctx) {
  Status s = GenerateLocalHTMLReport(ctx.out, std::cerr);
  if (s.ok()) return;
  // Flushes normal output first so that it appears before the error line, then exits with status 1
  // instead of returning to the driver.
  ctx.out << std::flush;
  std::cerr << DiagnosticTime() << s.message() << "\n" << std::flush;
  std::exit(1);
}

}  // namespace kestran
