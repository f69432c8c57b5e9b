// The HTML migration report, built from this host's JSON event log.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// What the page shows, filled from the log's events; the last event of each kind wins.
struct ReportSlots {
  struct Migration {
    std::string destination;
    std::string method;
  };
  Migration started;
  Migration completed;
  std::string source_distro;
  std::string destination_distro;
  std::vector<std::string> source_service_files;  // unmanaged service unit paths
  std::vector<std::string> source_services;       // "name (enabled, active)"
  std::vector<std::string> destination_services;
  std::vector<std::string> source_packages;
  std::vector<std::string> destination_packages;
  std::vector<std::string> source_config_files;
  std::vector<std::string> destination_config_files;
};

// The value of KESTRAN_JSON_LOGFILE in the configuration file (quotes removed); an error when
// the file cannot be read or has no such key.
StatusOr<std::string> getJSONLogPath(const std::string& config_path);

// Reads every line of the JSON log (no length limit) into the slots. Malformed lines are
// reported on err ("YYYY/MM/DD HH:MM:SS Skipping malformed JSON line: ...") and skipped; events
// whose data do not have the expected shape are skipped silently.
Status parseJSONLogFile(const std::string& path, ReportSlots* slots, std::ostream& err);

// The whole page.
std::string RenderHTMLReport(const ReportSlots& slots);

// Writes the page to path (created 0666 before the umask, or truncated).
Status generateHTMLReport(const std::string& path, const ReportSlots& slots);

// Builds "KestranReport.html" in the working directory from the log named in "Kestran.conf".
// On success prints "Report successfully generated: KestranReport.html" to out; on failure
// returns the message the operator is shown.
Status GenerateLocalHTMLReport(std::ostream& out, std::ostream& err,
                               const std::string& config_path = "Kestran.conf",
                               const std::string& report_path = "KestranReport.html");

// The driver's report step: GenerateLocalHTMLReport, and on failure the message on standard
// error and the end of the process with status 1.
void WriteLocalHTMLReport(PhaseContext& ctx);

// &, <, >, " and ' as entities.
std::string EscapeHTML(const std::string& text);

}  // namespace kestran
