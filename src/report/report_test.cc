/*
 * Tests the report path: log parsing with both member orders, malformed and very long lines, and
 * the last-event-wins rule. Checks the exact rendered sections, a round trip through the real
 * logging calls, and the page for empty slots. Also covers reading the log path from the
 * configuration file, end-to-end generation with its failure messages and truncation, and an
 * offline headless Chromium screenshot judged by pixel statistics. Sections drops the fixed head
 * so that expectations compare only the generated body.
 */
#include "report/report.h"

#include <png.h>

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/log.h"
#include "common/process.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

// The part of the page after the title, where the sections go.
std::string Sections(const std::string& page) {
  const std::string h1 = "<h1 class=\"mb-4\">Kestran Comprehensive Report</h1>\n";
  size_t at = page.find(h1);
  // An empty result when the title is missing makes the equality checks fail visibly instead of
  // comparing the wrong text.
  return at == std::string::npos ? "" : page.substr(at + h1.size());
}

TEST(Report, LinesOfBothFormsFillTheSlotsAndTheLastEventWins) {
  testing::TempRoot t;
  // A 200 KiB package name shows that lines are read whole, with no length cap.
  const std::string long_pkg(200 * 1024, 'p');  // one line far above 64 KiB
  // Only the non-JSON line and the numeric event are malformed. The blank line is skipped
  // silently, and the unknown backupPackages_start event is ignored. The "oops" and "none"
  // payloads are rejected, so config files and services keep their earlier values. The second
  // packages event replaces ["old"].
  t.Write("/k.json",
          // timestamp/event/data layout
          "{\"timestamp\":\"2026-01-01 10:00:00\",\"event\":\"migration_started\",\"data\":{\"time\":\"x\","
          "\"source\":\"s\",\"destination\":\"10.0.0.2\",\"method\":\"RSYNC\"}}\n"
          "{\"timestamp\":\"t\",\"event\":\"source_detected_distro\",\"data\":{\"source os\":\"Debian "
          "GNU/Linux 12 (bookworm)\"}}\n"
          "{\"timestamp\":\"t\",\"event\":\"source_packages_collected\",\"data\":{\"packages\":[\"old\"]}}\n"
          "  \n"
          "not json at all\n"
          "{\"timestamp\":\"t\",\"event\":7,\"data\":{}}\n"
          "{\"timestamp\":\"t\",\"event\":\"source_packages_collected\",\"data\":{\"packages\":[\"a<b>\","
          "\"c&d\",\"" + long_pkg + "\"]}}\n"
          // data/event/timestamp layout, as sorted-member events are written
          "{\"data\":{\"config_files\":[\"/etc/x'y\\\"z\"]},\"event\":\"source_config_files_collected\","
          "\"timestamp\":\"t\"}\n"
          "{\"data\":[{\"IsSystemd\":true,\"Path\":\"/etc/systemd/system/app.service\",\"ServiceName\":"
          "\"app.service\",\"PackageOwned\":false,\"ReferencedLibs\":null}],\"event\":"
          "\"unmanaged_services_found\",\"timestamp\":\"t\"}\n"
          "{\"timestamp\":\"t\",\"event\":\"source_services_collected\",\"data\":{\"services\":["
          "{\"service\":\"nginx.service\",\"enabled\":true,\"active\":true},"
          "{\"service\":\"cron.service\",\"enabled\":true,\"active\":false},"
          "{\"service\":\"old.service\",\"enabled\":false,\"active\":false}]}}\n"
          // data that is not an object leaves the slot as it was
          "{\"timestamp\":\"t\",\"event\":\"source_config_files_collected\",\"data\":\"oops\"}\n"
          "{\"timestamp\":\"t\",\"event\":\"source_services_collected\",\"data\":{\"services\":\"none\"}}\n"
          "{\"timestamp\":\"t\",\"event\":\"backupPackages_start\",\"data\":{\"packages\":[\"ignored\"]}}\n");
  ReportSlots s;
  std::ostringstream err;
  ASSERT_TRUE(parseJSONLogFile(t.Path("/k.json"), &s, err).ok());
  std::string e = err.str();
  // Exactly two diagnostics, one per malformed line.
  EXPECT_EQ(std::count(e.begin(), e.end(), '\n'), 2) << e;
  EXPECT_NE(e.find(" Skipping malformed JSON line: not json at all\n"), std::string::npos) << e;
  EXPECT_NE(e.find(" Skipping malformed JSON line: {\"timestamp\":\"t\",\"event\":7,\"data\":{}}\n"),
            std::string::npos);
  // The fifth character is the slash after the year, so each diagnostic starts with the time
  // prefix.
  EXPECT_EQ(e[4], '/');  // "YYYY/MM/DD HH:MM:SS " before each message

  EXPECT_EQ(s.source_packages, (std::vector<std::string>{"a<b>", "c&d", long_pkg}));
  EXPECT_EQ(s.source_config_files, (std::vector<std::string>{"/etc/x'y\"z"}));
  EXPECT_EQ(s.source_service_files, (std::vector<std::string>{"/etc/systemd/system/app.service"}));

  // Shortening the long name keeps the expected page small. Five destination packages against
  // three source ones exercise the empty-cell padding.
  s.source_packages[2] = "long";
  s.destination_packages = {"d1", "d2", "d3", "d4", "d5"};
  // No completed paragraph appears because no migration_completed event was logged. The single
  // quote and double quote come out as &#39; and &#34;.
  EXPECT_EQ(Sections(RenderHTMLReport(s)),
            "  <div class=\"card mb-4\">\n"
            "    <div class=\"card-header bg-info text-white\">Migration Info</div>\n"
            "    <div class=\"card-body\">\n"
            "      <p><strong>Migration Started</strong>: Destination=10.0.0.2, Method=RSYNC</p>\n"
            "    </div>\n  </div>\n"
            "  <h2>Detected Distro</h2>\n"
            "  <div class=\"table-responsive mb-5\">\n"
            "  <table class=\"table table-bordered table-striped\">\n"
            "    <thead class=\"table-dark\"><tr><th style=\"width:50%\">Source Distro</th>"
            "<th style=\"width:50%\">Destination Distro</th></tr></thead>\n"
            "    <tbody>\n"
            "    <tr><td>Debian GNU/Linux 12 (bookworm)</td><td>N/A</td></tr>\n"
            "    </tbody>\n  </table>\n  </div>\n"
            "  <h2>Service Files</h2>\n"
            "  <div class=\"table-responsive mb-5\">\n"
            "  <table class=\"table table-bordered table-striped\">\n"
            "    <thead class=\"table-dark\"><tr><th style=\"width:50%\">Source Service Files</th>"
            "<th style=\"width:50%\">Destination Service Files</th></tr></thead>\n"
            "    <tbody>\n"
            "    <tr><td>/etc/systemd/system/app.service</td><td></td></tr>\n"
            "    </tbody>\n  </table>\n  </div>\n"
            "  <h2>Services</h2>\n"
            "  <div class=\"table-responsive mb-5\">\n"
            "  <table class=\"table table-bordered table-striped\">\n"
            "    <thead class=\"table-dark\"><tr><th style=\"width:50%\">Source Services</th>"
            "<th style=\"width:50%\">Destination Services</th></tr></thead>\n"
            "    <tbody>\n"
            "    <tr><td>nginx.service (enabled, active)</td><td></td></tr>\n"
            "    <tr><td>cron.service (enabled, inactive)</td><td></td></tr>\n"
            "    <tr><td>old.service (disabled, inactive)</td><td></td></tr>\n"
            "    </tbody>\n  </table>\n  </div>\n"
            "  <h2>Packages</h2>\n"
            "  <div class=\"table-responsive mb-5\">\n"
            "  <table class=\"table table-bordered table-striped\">\n"
            "    <thead class=\"table-dark\"><tr><th style=\"width:50%\">Source Packages</th>"
            "<th style=\"width:50%\">Destination Packages</th></tr></thead>\n"
            "    <tbody>\n"
            "    <tr><td>a&lt;b&gt;</td><td>d1</td></tr>\n"
            "    <tr><td>c&amp;d</td><td>d2</td></tr>\n"
            "    <tr><td>long</td><td>d3</td></tr>\n"
            "    <tr><td></td><td>d4</td></tr>\n"
            "    <tr><td></td><td>d5</td></tr>\n"
            "    </tbody>\n  </table>\n  </div>\n"
            "  <h2>Config Files</h2>\n"
            "  <div class=\"table-responsive mb-5\">\n"
            "  <table class=\"table table-bordered table-striped\">\n"
            "    <thead class=\"table-dark\"><tr><th style=\"width:50%\">Source Config Files</th>"
            "<th style=\"width:50%\">Destination Config Files</th></tr></thead>\n"
            "    <tbody>\n"
            "    <tr><td>/etc/x&#39;y&#34;z</td><td></td></tr>\n"
            "    </tbody>\n  </table>\n  </div>\n"
            "</div> <!-- container -->\n</body>\n</html>\n");
}

// The events the program itself writes, through the real log calls, reach the page.
TEST(Report, EventsWrittenByTheLoggerAreRead) {
  testing::TempRoot t;
  {
    Logs logs;
    Logs::OpenFiles(t.Path("/k.log"), t.Path("/k.json"), &logs);
    LogEvent(logs, "destination_detected_distro", {{"destination os", "Rocky <Linux> 9"}});
    LogJSON(logs, "destination_packages_collected", "{\"packages\":" + JSONArray({"bash", "zsh"}) + "}");
    LogJSON2(logs, "destination_services_collected",
             {{"services", {{{"service", "sshd.service"}, {"enabled", true}, {"active", true}}}}},
             ValueKind::kGenericObject);
    LogEvent(logs, "migration_completed", {{"time", "x"}, {"destination", "10.0.0.2"}, {"method", "SSH"}});
  }
  ReportSlots s;
  std::ostringstream err;
  ASSERT_TRUE(parseJSONLogFile(t.Path("/k.json"), &s, err).ok());
  // Nothing the logger wrote counts as malformed.
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(s.destination_distro, "Rocky <Linux> 9");
  EXPECT_EQ(s.destination_packages, (std::vector<std::string>{"bash", "zsh"}));
  EXPECT_EQ(s.destination_services, (std::vector<std::string>{"sshd.service (enabled, active)"}));
  EXPECT_EQ(s.completed.method, "SSH");
  std::string page = RenderHTMLReport(s);
  // The unknown source distro shows as N/A, and the angle brackets in the destination name are
  // escaped.
  EXPECT_NE(page.find("<tr><td>N/A</td><td>Rocky &lt;Linux&gt; 9</td></tr>"), std::string::npos);
  EXPECT_NE(page.find("<p><strong>Migration Completed</strong>: Destination=10.0.0.2, Method=SSH</p>"),
            std::string::npos);
}

TEST(Report, NoKnownEventsGivesHeadAndClosingOnly) {
  std::string page = RenderHTMLReport(ReportSlots{});
  // With every slot empty, each section is omitted and only the closing tags follow the title.
  EXPECT_EQ(Sections(page), "</div> <!-- container -->\n</body>\n</html>\n");
  // rfind with start position 0 checks that the page begins with this text.
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n  <meta charset=\"UTF-8\">\n"
                       "  <title>Kestran Comprehensive Report</title>\n", 0), 0u);
  EXPECT_NE(page.find("<link rel=\"stylesheet\" href=\"https://cdn.jsdelivr.net/npm/bootstrap@5.3.0/"
                      "dist/css/bootstrap.min.css\">"),
            std::string::npos);
  EXPECT_NE(page.find("<body class=\"bg-light\">\n<div class=\"container py-4\">\n"), std::string::npos);
}

TEST(Report, JSONLogPathComesFromTheConfigurationFile) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // value, or the error text
    bool ok;
  };
  testing::TempRoot t;
  const std::string conf = t.Path("/Kestran.conf");
  // The three cases cover the first matching key winning over a later duplicate, trimming of
  // spaces and quotes, and a commented-out key plus a line without '=' leading to the not-found
  // error.
  const Case kCases[] = {
      {"plain", "A=1\nKESTRAN_JSON_LOGFILE=/var/log/k.json\nKESTRAN_JSON_LOGFILE=/second\n", "/var/log/k.json", true},
      {"quoted and spaced", "# c\n  KESTRAN_JSON_LOGFILE  =  \"/x y.json\"  \n", "/x y.json", true},
      {"commented out", "#KESTRAN_JSON_LOGFILE=/a\nnoequals\n", "KESTRAN_JSON_LOGFILE not found in '" + conf + "'", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    t.Write("/Kestran.conf", c.content, 0600);
    auto got = getJSONLogPath(conf);
    EXPECT_EQ(got.ok(), c.ok);
    EXPECT_EQ(got.ok() ? *got : got.status().message(), c.want);
  }
  // A missing file reports the system's error text after the path.
  EXPECT_EQ(getJSONLogPath(t.Path("/none")).status().message(),
            "cannot open config file: open " + t.Path("/none") + ": No such file or directory");
}

TEST(Report, GenerateLocalReportAndItsFailures) {
  testing::TempRoot t;
  std::ostringstream out, err;
  const std::string conf = t.Path("/Kestran.conf"), html = t.Path("/KestranReport.html");
  t.Write("/Kestran.conf", "KESTRAN_JSON_LOGFILE=" + t.Path("/missing.json") + "\n", 0600);
  // A missing log file fails at the parse step, and its message is nested inside the outer prefix.
  EXPECT_EQ(GenerateLocalHTMLReport(out, err, conf, html).message(),
            "Failed to parse JSON logfile '" + t.Path("/missing.json") +
                "': cannot open JSON log file: open " + t.Path("/missing.json") +
                ": No such file or directory");
  t.Write("/Kestran.conf", "DESTINATION_IP=1\n", 0600);
  EXPECT_EQ(GenerateLocalHTMLReport(out, err, conf, html).message(),
            "Failed to parse Kestran.conf: KESTRAN_JSON_LOGFILE not found in '" + conf + "'");
  // Neither failed run created the report file.
  EXPECT_FALSE(t.Exists("/KestranReport.html"));

  t.Write("/Kestran.conf", "KESTRAN_JSON_LOGFILE=" + t.Path("/k.json") + "\n", 0600);
  t.Write("/k.json", "{\"timestamp\":\"t\",\"event\":\"source_packages_collected\",\"data\":{\"packages\":[\"vim\"]}}\n");
  // A 100000-byte old file checks that the new, shorter page replaces it completely.
  t.Write("/KestranReport.html", std::string(100000, 'x'));
  ASSERT_TRUE(GenerateLocalHTMLReport(out, err, conf, html).ok());
  EXPECT_EQ(out.str(), "Report successfully generated: " + html + "\n");
  std::string page = t.Read("/KestranReport.html");
  EXPECT_NE(page.find("<tr><td>vim</td><td></td></tr>"), std::string::npos);
  EXPECT_TRUE(EndsWith(page, "</html>\n"));  // an older, longer page is truncated
  // A path in a missing directory fails at open, before any page is rendered.
  EXPECT_EQ(GenerateLocalHTMLReport(out, err, conf, t.Path("/no/dir/r.html")).message(),
            "Failed to generate HTML report: open " + t.Path("/no/dir/r.html") +
                ": No such file or directory");
}

// Reads an RGBA copy of a PNG; empty on failure.
std::vector<uint8_t> ReadPNG(const std::string& path, png_uint_32* w, png_uint_32* h) {
  // Uses libpng's simplified API. With RGBA, PNG_IMAGE_SIZE is width × height × 4 bytes, and a row
  // stride of 0 means tightly packed rows.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  *w = image.width;
  *h = image.height;
  return pixels;
}

// Looks at the page as an operator would, offline: headless Chromium in a namespace without
// network (the stylesheet cannot load), and the screenshot must show more than a blank page.
TEST(Report, RendersReadablyOfflineInChromium) {
  // Skips rather than fails when the browser or unshare is not on the path, or when not running as
  // root.
  if (LookPath("chromium").empty() || LookPath("unshare").empty()) GTEST_SKIP() << "no chromium";
  if (getuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  testing::TempRoot t;
  ReportSlots s;
  s.started = {"10.0.0.2", "RSYNC"};
  s.source_distro = "Debian GNU/Linux 12 (bookworm)";
  for (int i = 0; i < 40; ++i) s.source_packages.push_back("package-" + std::to_string(i));
  s.destination_packages = {"bash", "coreutils"};
  ASSERT_TRUE(generateHTMLReport(t.Path("/KestranReport.html"), s).ok());
  t.Mkdir("/profile");

  RealCommandRunner runner;
  // unshare --net runs Chromium in a network namespace with no network, so the stylesheet cannot
  // load and only the inline rules style the page. The profile directory and HOME under the
  // temporary root keep browser state out of the real home.
  Command c = MakeCommand({"unshare", "--net", "--", "chromium", "--headless", "--no-sandbox",
                           "--disable-gpu", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync", "--no-first-run",
                           "--user-data-dir=" + t.Path("/profile"), "--window-size=1000,800",
                           "--screenshot=" + t.Path("/shot.png"),
                           "file://" + t.Path("/KestranReport.html")});
  c.err = Stream::kCapture;
  c.env = {"HOME=" + t.path()};
  CommandResult r = RunCommandWithTimeout(runner, c, std::chrono::seconds(120));
  // The screenshot's existence is the success test; captured stderr explains a failure.
  ASSERT_TRUE(t.Exists("/shot.png")) << r.status.message() << "\n" << r.err;

  png_uint_32 w = 0, h = 0;
  std::vector<uint8_t> px = ReadPNG(t.Path("/shot.png"), &w, &h);
  ASSERT_FALSE(px.empty());
  EXPECT_EQ(w, 1000u);
  std::set<uint32_t> colours;
  size_t dark = 0;
  // Steps over RGBA pixels and keys colours on the three colour bytes, ignoring alpha. A pixel is
  // dark when all three channels are below 80.
  for (size_t i = 0; i + 3 < px.size(); i += 4) {
    colours.insert(px[i] << 16 | px[i + 1] << 8 | px[i + 2]);
    if (px[i] < 80 && px[i + 1] < 80 && px[i + 2] < 80) ++dark;
  }
  // Text, the dark table heads and the striped rows: many colours and a fair share of dark
  // pixels, where a blank or unstyled-empty page has one or two colours.
  EXPECT_GT(colours.size(), 20u);
  // More than one percent of pixels must be dark. For the requested 1000×800 window, that is more
  // than 8000 pixels.
  EXPECT_GT(dark, static_cast<size_t>(w) * h / 100);
}

}  // namespace
}  // namespace kestran
