/*
 * Tests BackupUnpackagedServices on a temporary root with a scripted dpkg. Each test lays out unit
 * files, init scripts and the files they name, runs the phase, and checks four things: the archive
 * listing, the log lines, the single event and the order of "dpkg -S" queries. The fixture marks
 * the root as Debian 12 and places ImageDir inside the temp root. It records logs and answers
 * every "dpkg -S" from owned_, which a test may replace before calling Run.
 */
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/log.h"
#include "config/config.h"
#include "testing/test_archive.h"
#include "domains/unpackaged/unpackaged.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;
using testing::TempRoot;

class UnpackagedServicesCaptureTest : public ::testing::Test {
 protected:
  UnpackagedServicesCaptureTest() {
    root_.Write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n");
    config_.ImageDir = root_.Path("/root/Image");
    logs_.set_recorder(&rec_);
    // The fake dpkg reads the queried path from argv[2]. A path in owned_ succeeds with "pkg:
    // <path>". /etc/init.d/broken exits 2, a query error rather than an answer. Every other path
    // exits 1, which means no package owns it.
    runner_.OnPrefix({"dpkg", "-S"}, [this](const Command& c) {
      const std::string& p = c.argv[2];
      // owned_ is read through the captured this when the query runs, so a test that reassigns
      // owned_ before Run changes the answers.
      if (owned_.count(p)) return FakeCommandRunner::Ok("pkg: " + p + "\n");
      if (p == "/etc/init.d/broken") return FakeCommandRunner::Exit(2, "dpkg-query: database locked\n");
      return FakeCommandRunner::Exit(1, "dpkg-query: no path found matching pattern " + p + "\n");
    });
  }

  // Builds a fresh PhaseContext on each call from the fixture's config, logs, runner and root, so
  // config changes made in a test body take effect.
  Status Run() {
    PhaseContext ctx{config_, logs_, runner_, root_.root()};
    return BackupUnpackagedServices(ctx);
  }

  TempRoot root_;
  Config config_;
  Logs logs_;
  LogRecord rec_;
  FakeCommandRunner runner_;
  // By default the packaged ssh unit and its init script count as package-owned, so they are
  // queried but never archived.
  std::set<std::string> owned_ = {"/lib/systemd/system/ssh.service", "/etc/init.d/ssh"};
};

TEST_F(UnpackagedServicesCaptureTest, ArchivesCustomUnitsScriptsAndWhatTheyName) {
  // Of the paths app.service names, the expected archive holds only /usr/bin/python3. pre.sh,
  // main.py and the missing /opt/app/other are absent, and /run/app.pid is only logged.
  root_.Write("/etc/systemd/system/app.service",
              "[Service]\nExecStartPre=/opt/app/pre.sh\nExecStart=/usr/bin/python3 /opt/app/main.py\n"
              "PIDFile=/run/app.pid\nExecStart=-/opt/app/other\n");
  root_.Write("/usr/bin/python3", "interp", 0755);
  root_.Write("/opt/app/pre.sh", "pre", 0755);
  root_.Write("/opt/app/main.py", "main");
  root_.Write("/run/app.pid", "42\n");
  root_.Write("/etc/systemd/system/shared.service", "ExecStart=/usr/bin/python3\n");
  root_.Mkdir("/etc/systemd/system/multi-user.target.wants");  // directories are not candidates
  root_.Write("/etc/systemd/system/timer.timer", "");          // nor other unit types
  // A masked unit is a link to /dev/null. The transcript shows dpkg asked about the link and then
  // about its target, and the archive stores the device as a "c" entry.
  ASSERT_EQ(symlink("/dev/null", root_.Path("/etc/systemd/system/masked.service").c_str()), 0);
  // Owned, so it is not archived, and the sshd it names is never queried.
  root_.Write("/lib/systemd/system/ssh.service", "ExecStart=/usr/sbin/sshd\n");
  root_.Write("/etc/init.d/ssh", "#!/bin/sh\n", 0755);
  // Not executable, so it is not a candidate: it is neither queried nor archived.
  root_.Write("/etc/init.d/README", "not executable\n");
  // The path on the comment line and the missing /missing/path are not archived; the two existing
  // paths are.
  root_.Write("/etc/init.d/myd", "#!/bin/sh\n# uses /opt/commented\nDAEMON=/opt/myd/bin/myd\n"
                                 "cat /opt/myd/conf.d/a.conf /missing/path\n", 0755);
  root_.Write("/opt/myd/bin/myd", "bin", 0755);
  root_.Write("/opt/myd/conf.d/a.conf", "a");
  root_.Write("/opt/commented/x", "never");
  // The dpkg error (exit 2) becomes a warning, and the script is still treated as custom and
  // archived.
  root_.Write("/etc/init.d/broken", "#!/bin/sh\n", 0755);

  ASSERT_TRUE(Run().ok());

  const std::string archive = config_.ImageDir + "/custom_services_backup.tar.gz";
  // Each listing line is a type letter ("-" regular, "c" character device) and a member name. Each
  // custom candidate is followed by the references archived for it.
  EXPECT_EQ(testing::ListWithTar(archive), (std::vector<std::string>{
      "- etc/systemd/system/app.service",
      "- usr/bin/python3",
      "c etc/systemd/system/masked.service",  // a masked unit is the null device
      "- etc/systemd/system/shared.service",  // python3 named again: archived once
      "- etc/init.d/broken",
      "- etc/init.d/myd",
      "- opt/myd/bin/myd",
      "- opt/myd/conf.d/a.conf",
  }));
  // The query warning comes first because ownership is decided before anything is reported. The
  // PID file is refused as run-time state without a dpkg query.
  EXPECT_EQ(rec_.text, (std::vector<std::string>{
      "Warning: cannot determine if /etc/init.d/broken is package-owned: dpkg -S error: exit status 2 "
      "(output: dpkg-query: database locked\n)",
      "Custom services found:",
      "Not archiving /run/app.pid (named by /etc/systemd/system/app.service): run-time state of the source",
      "Backup process ended (check logs for details). Last attempted path: " + archive,
  }));
  // One event carries a JSON list of the custom candidates in candidate order; ReferencedLibs is
  // null for app.service.
  ASSERT_EQ(rec_.events.size(), 1u);
  EXPECT_EQ(rec_.events[0].first, "unmanaged_services_found");
  EXPECT_TRUE(StartsWith(rec_.events[0].second,
            R"([{"Path":"/etc/systemd/system/app.service","ServiceName":"app.service","IsSystemd":true,)"
            R"("PackageOwned":false,"ReferencedLibs":null},{"Path":"/etc/systemd/system/masked.serv)"))
      << rec_.events[0].second;
  // Every candidate was asked about, in candidate order, then the references of the custom ones.
  EXPECT_EQ(runner_.Transcript(), (std::vector<std::string>{
      "dpkg -S /etc/systemd/system/app.service", "dpkg -S /etc/systemd/system/masked.service",
      "dpkg -S /dev/null", "dpkg -S /etc/systemd/system/shared.service",
      "dpkg -S /lib/systemd/system/ssh.service", "dpkg -S /etc/init.d/broken", "dpkg -S /etc/init.d/myd",
      "dpkg -S /etc/init.d/ssh", "dpkg -S /usr/bin/python3", "dpkg -S /usr/bin/python3", "dpkg -S /opt/myd/bin/myd", "dpkg -S /opt/myd/conf.d/a.conf"}));
}

// On a merged-/usr host packages record /lib/... and /bin/... while the files are reached under
// /usr too, and `systemctl enable` leaves aliases in /etc pointing at packaged units: none of
// them is hand-installed, and a package's program named by a hand-installed unit stays behind.
TEST_F(UnpackagedServicesCaptureTest, PackagedFilesUnderOtherNamesStayBehind) {
  // Builds a merged-/usr layout: /lib and /bin are relative links into usr, and owned_ below lists
  // only the /lib and /bin spellings.
  root_.Mkdir("/usr/lib/systemd/system");
  root_.Mkdir("/usr/bin");
  ASSERT_EQ(symlink("usr/lib", root_.Path("/lib").c_str()), 0);
  ASSERT_EQ(symlink("usr/bin", root_.Path("/bin").c_str()), 0);
  root_.Write("/usr/lib/systemd/system/ssh.service", "ExecStart=/usr/sbin/sshd\n");
  root_.Write("/usr/lib/systemd/system/nginx.service", "ExecStart=/usr/sbin/nginx\n");
  root_.Write("/usr/lib/systemd/system/vendorless.service", "ExecStart=/opt/v/run\n");
  root_.Write("/opt/v/run", "v", 0755);
  root_.Mkdir("/etc/systemd/system");
  // An alias in /etc pointing at the packaged ssh unit through /lib; it is expected to stay out of
  // the archive.
  ASSERT_EQ(symlink("/lib/systemd/system/ssh.service", root_.Path("/etc/systemd/system/sshd.service").c_str()), 0);
  // /bin/bash resolves to the owned /usr/bin/bash and is left out. hello.sh is named both as an
  // argument and as a program, and is archived once.
  root_.Write("/etc/systemd/system/hello.service", "ExecStart=/bin/bash /opt/hello/hello.sh\nExecStart=/opt/hello/hello.sh\n");
  root_.Write("/usr/bin/bash", "bash", 0755);
  root_.Write("/opt/hello/hello.sh", "#!/bin/bash\n", 0755);
  // Replaces the default ownership set. vendorless.service is owned by nothing, so it and
  // /opt/v/run are archived under the lib/ spelling.
  owned_ = {"/lib/systemd/system/ssh.service", "/lib/systemd/system/nginx.service", "/bin/bash"};

  ASSERT_TRUE(Run().ok());

  EXPECT_EQ(testing::ListWithTar(config_.ImageDir + "/custom_services_backup.tar.gz"),
            (std::vector<std::string>{
                "- etc/systemd/system/hello.service",
                "- opt/hello/hello.sh",
                "- lib/systemd/system/vendorless.service",
                "- opt/v/run",
            }));
  EXPECT_NE(std::find(rec_.text.begin(), rec_.text.end(),
                      "Not archiving /bin/bash (named by /etc/systemd/system/hello.service): it belongs to a package"),
            rec_.text.end());
}

// With only a package-owned unit, the log is a single line and no archive is created.
TEST_F(UnpackagedServicesCaptureTest, NoCustomServicesWritesNothing) {
  root_.Write("/lib/systemd/system/ssh.service", "ExecStart=/usr/sbin/sshd\n");
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(rec_.text, (std::vector<std::string>{"No custom (manually installed) services found."}));
  EXPECT_FALSE(root_.Exists("/root/Image/custom_services_backup.tar.gz"));
}

// Dry run still finds the custom unit but ends with a skip message instead of writing the archive.
TEST_F(UnpackagedServicesCaptureTest, DryRunWritesNoArchive) {
  config_.DryRun = true;
  root_.Write("/etc/systemd/system/app.service", "ExecStart=/opt/app/run\n");
  root_.Write("/opt/app/run", "x", 0755);
  ASSERT_TRUE(Run().ok());
  EXPECT_FALSE(root_.Exists("/root/Image/custom_services_backup.tar.gz"));
  EXPECT_EQ(rec_.text.back(), "[DRY RUN] Skipping creation of " + config_.ImageDir +
                                  "/custom_services_backup.tar.gz");
}

// a.service names a FIFO. The phase must return rather than block on reading it, and the FIFO
// appears as a "p" entry between its unit and the next one.
TEST_F(UnpackagedServicesCaptureTest, FifoReferenceIsArchivedWithoutBlocking) {
  root_.Write("/etc/systemd/system/a.service", "ExecStart=/opt/a/secret\n");
  root_.Write("/etc/systemd/system/b.service", "ExecStart=/opt/b/run\n");
  root_.Write("/opt/a/secret", "s", 0755);
  root_.Write("/opt/b/run", "b", 0755);
  // A FIFO named by a unit is stored as a FIFO entry; its content is never read.
  ASSERT_EQ(unlink(root_.Path("/opt/a/secret").c_str()), 0);
  ASSERT_EQ(mkfifo(root_.Path("/opt/a/secret").c_str(), 0600), 0);
  ASSERT_TRUE(Run().ok());
  EXPECT_EQ(testing::ListWithTar(config_.ImageDir + "/custom_services_backup.tar.gz"),
            (std::vector<std::string>{"- etc/systemd/system/a.service", "p opt/a/secret",
                                      "- etc/systemd/system/b.service", "- opt/b/run"}));
}

}  // namespace
}  // namespace kestran
