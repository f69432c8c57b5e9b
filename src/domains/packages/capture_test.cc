/*
 * Drives BackupPackages against a temporary root, where the os-release file written into it
 * selects rpm or dpkg. The commands run through either a fake runner that replays scripted output
 * or, in one test, the host's real dpkg tools. Fixture wires the image directory and a log
 * recorder, and each Run builds a fresh PhaseContext. The assertions read back the two list files
 * and the recorded text lines and events in order.
 */
#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "domains/packages/packages.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;

struct Fixture {
  // A fresh temporary root per Fixture, so the list files and os-release of one scenario never
  // reach another.
  testing::TempRoot t;
  Config config;
  Logs logs;
  LogRecord rec;
  Fixture(const std::string& os_release) {
    // The image directory lies inside the temporary root, so the files BackupPackages writes are
    // read back through Image().
    config.ImageDir = t.Path("/root/Image");
    // The recorder captures every text line in rec.text and every event as a (name, JSON payload)
    // pair in rec.events, in call order.
    logs.set_recorder(&rec);
    t.Write("/etc/os-release", os_release);
  }
  Status Run(CommandRunner& runner) {
    // The context is built per call, so changes made to config after construction, such as DryRun,
    // take effect.
    PhaseContext ctx{config, logs, runner, t.root()};
    return BackupPackages(ctx);
  }
  std::string Image(const std::string& name) { return t.Read("/root/Image/" + name); }
};

// kRocky's ID_LIKE lists rhel, and the tests expect it to route capture to rpm; kDebian has no
// such field and is expected to route to dpkg.
const char kRocky[] = "NAME=\"Rocky Linux\"\nID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.3\"\n";
const char kDebian[] = "ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n";

// What rpm -qa --qf '%{NAME}-%{VERSION}-%{RELEASE}\t%{NAME}\n' prints on a Rocky Linux 9.3
// host: package versions of that release, in database order (no RHEL-family host is reachable
// from the test machine, so the output is kept here as text).
const char kRockyRpmOutput[] =
    "libgcc-11.4.1-2.1.el9\tlibgcc\n"
    "crypto-policies-20230731-1.git94f0e2c.el9_3.1\tcrypto-policies\n"
    "tzdata-2023c-1.el9\ttzdata\n"
    "rocky-release-9.3-1.2.el9\trocky-release\n"
    "setup-2.13.7-9.el9\tsetup\n"
    "filesystem-3.16-2.el9\tfilesystem\n"
    "basesystem-11-13.el9\tbasesystem\n"
    "glibc-common-2.34-83.el9.7\tglibc-common\n"
    "glibc-2.34-83.el9.7\tglibc\n"
    "bash-5.1.8-6.el9_1\tbash\n"
    "kernel-tools-libs-5.14.0-362.13.1.el9_3\tkernel-tools-libs\n"
    "kernel-core-5.14.0-362.8.1.el9_3\tkernel-core\n"
    "grubby-8.40-64.el9\tgrubby\n"
    "libselinux-3.5-1.el9\tlibselinux\n"
    "python3-dnf-4.14.0-8.el9\tpython3-dnf\n"
    "yum-4.14.0-8.el9\tyum\n"
    "openssh-server-8.7p1-34.el9\topenssh-server\n"
    "NetworkManager-1.44.0-3.el9\tNetworkManager\n"
    "linux-firmware-20230814-140.el9_3\tlinux-firmware\n"
    "httpd-2.4.57-5.el9\thttpd\n"
    "gpg-pubkey-350d275d-6279464b\tgpg-pubkey\n";

// The recorded listing has 21 lines. Eight contain an exclusion substring, so 13 remain.
TEST(BackupPackages, RecordedRpmListing) {
  Fixture f(kRocky);
  FakeCommandRunner runner;
  runner.On({"rpm", "-qa", "--qf", "%{NAME}-%{VERSION}-%{RELEASE}\t%{NAME}\n"},
            FakeCommandRunner::Ok(kRockyRpmOutput));
  ASSERT_TRUE(f.Run(runner).ok());
  // Only the rpm query runs, because the architecture query belongs to the dpkg path alone.
  EXPECT_EQ(runner.Transcript().size(), 1u);
  const char* kept =
      "libgcc-11.4.1-2.1.el9\ncrypto-policies-20230731-1.git94f0e2c.el9_3.1\ntzdata-2023c-1.el9\n"
      "setup-2.13.7-9.el9\nfilesystem-3.16-2.el9\nbasesystem-11-13.el9\nglibc-common-2.34-83.el9.7\n"
      "glibc-2.34-83.el9.7\nbash-5.1.8-6.el9_1\nopenssh-server-8.7p1-34.el9\n"
      "NetworkManager-1.44.0-3.el9\nhttpd-2.4.57-5.el9\ngpg-pubkey-350d275d-6279464b\n";
  // The kept entries keep the rpm listing order, with the excluded ones removed.
  EXPECT_EQ(f.Image("PackagesToInstall.txt"), kept);
  EXPECT_EQ(f.Image("PackageNames.txt"),
            "libgcc\ncrypto-policies\ntzdata\nsetup\nfilesystem\nbasesystem\nglibc-common\nglibc\n"
            "bash\nopenssh-server\nNetworkManager\nhttpd\ngpg-pubkey\n");
  // text[0] is the start line, and text[1..8] are the skip lines in listing order. Each skip line
  // names the first exclusion text found in array order, so "kernel-tools-libs" matches 'kernel'
  // and "linux-firmware" matches 'linux-firmware' rather than 'firmware'.
  EXPECT_EQ(std::vector<std::string>(f.rec.text.begin() + 1, f.rec.text.begin() + 9),
            (std::vector<std::string>{
                "Skipping blacklisted package: rocky-release-9.3-1.2.el9 (matched 'rocky-release')",
                "Skipping blacklisted package: kernel-tools-libs-5.14.0-362.13.1.el9_3 (matched 'kernel')",
                "Skipping blacklisted package: kernel-core-5.14.0-362.8.1.el9_3 (matched 'kernel')",
                "Skipping blacklisted package: grubby-8.40-64.el9 (matched 'grub')",
                "Skipping blacklisted package: libselinux-3.5-1.el9 (matched 'selinux')",
                "Skipping blacklisted package: python3-dnf-4.14.0-8.el9 (matched 'dnf')",
                "Skipping blacklisted package: yum-4.14.0-8.el9 (matched 'yum')",
                "Skipping blacklisted package: linux-firmware-20230814-140.el9_3 (matched 'linux-firmware')",
            }));
  // After the skips come exactly three lines: the discovery line (13 is under 20, so all are
  // shown), the bare count and the completion line.
  EXPECT_EQ(std::vector<std::string>(f.rec.text.begin() + 9, f.rec.text.end()),
            (std::vector<std::string>{
                "Discovered 13 total packages. First 13 shown: libgcc-11.4.1-2.1.el9, "
                "crypto-policies-20230731-1.git94f0e2c.el9_3.1, tzdata-2023c-1.el9, setup-2.13.7-9.el9, "
                "filesystem-3.16-2.el9, basesystem-11-13.el9, glibc-common-2.34-83.el9.7, "
                "glibc-2.34-83.el9.7, bash-5.1.8-6.el9_1, openssh-server-8.7p1-34.el9, "
                "NetworkManager-1.44.0-3.el9, httpd-2.4.57-5.el9, gpg-pubkey-350d275d-6279464b",
                "13",
                "Package backup complete. Total packages: 13",
            }));
  // Skip lines are text only, so the events are start, collected, dashboard and complete.
  ASSERT_EQ(f.rec.events.size(), 4u);
  EXPECT_EQ(f.rec.events[0].second, "{\"message\":\"Collecting installed packages (enhanced)...\"}");
  EXPECT_EQ(f.rec.events[1].first, "source_packages_collected");
  // Event payloads are the string map serialized as a JSON object.
  EXPECT_EQ(f.rec.events[2], (std::pair<std::string, std::string>{"Dashboard_source_packages", "{\"message\":\"13\"}"}));
  EXPECT_EQ(f.rec.events[3].second, "{\"message\":\"Package backup complete. Total packages: 13\"}");
}

// The machine's own dpkg database, through the real tools.
TEST(BackupPackages, RealDpkgDatabase) {
  // Needs a host with dpkg and more than 50 installed packages.
  Fixture f(kDebian);
  RealCommandRunner real;
  ASSERT_TRUE(f.Run(real).ok());
  auto entries = ReadLines(f.config.ImageDir + "/PackagesToInstall.txt");
  auto names = ReadLines(f.config.ImageDir + "/PackageNames.txt");
  ASSERT_TRUE(entries.ok() && names.ok());
  // Line-parallel files must have equal line counts.
  ASSERT_EQ(entries->size(), names->size());
  ASSERT_GT(entries->size(), 50u);

  // Independently: the plain listing, each two-field line either kept in order or logged as
  // skipped.
  CommandResult plain = real.Run(MakeCommand({"dpkg-query", "-W", "-f=${Package} ${Version}\n"}));
  ASSERT_TRUE(plain.status.ok());
  size_t kept = 0, skipped = 0;
  for (const std::string& line : SplitLines(plain.out)) {
    auto fields = SplitFields(line);
    if (fields.size() != 2) continue;
    std::string entry = fields[0] + "-" + fields[1];
    // Because excluded entries are removed without reordering, a single cursor over the kept list
    // must match them in order.
    if (kept < entries->size() && (*entries)[kept] == entry) {
      // Each recorded name with any ":arch" suffix removed, followed by "-", must begin its entry.
      EXPECT_TRUE(StartsWith(entry, (*names)[kept].substr(0, (*names)[kept].find(':')) + "-")) << entry;
      ++kept;
    } else {
      ++skipped;
      // Any entry not kept must have produced a skip line naming it.
      bool logged = std::any_of(f.rec.text.begin(), f.rec.text.end(), [&](const std::string& t) {
        return StartsWith(t, "Skipping blacklisted package: " + entry + " (matched '");
      });
      EXPECT_TRUE(logged) << entry;
    }
  }
  EXPECT_EQ(kept, entries->size());
  // A real Debian system always has at least one excluded package, such as the entry for dpkg
  // itself, which contains 'dpkg'.
  EXPECT_GT(skipped, 0u);
  // 'dpkg' and 'apt' are substrings of these entries, so no such entry can survive.
  for (const auto& e : *entries) {
    EXPECT_FALSE(StartsWith(e, "dpkg-")) << e;
    EXPECT_FALSE(StartsWith(e, "libapt-pkg")) << e;
  }

  // Every recorded name is one dpkg-query accepts, asked in one call.
  std::vector<std::string> argv = {"dpkg-query", "-W", "-f=${binary:Package}\n"};
  // All names go into one dpkg-query call. The test relies on dpkg-query returning a failing
  // status if any name matches no installed package, so a single bad name fails the check.
  argv.insert(argv.end(), names->begin(), names->end());
  CommandResult check = real.Run(MakeCommand(argv));
  EXPECT_TRUE(check.status.ok()) << check.err;
}

TEST(BackupPackages, ForeignArchitecturesKeepTheirQualifier) {
  Fixture f(kDebian);
  FakeCommandRunner runner;
  // Native is amd64, so only the i386 line gets a qualifier; tzdata's "all" stays bare.
  runner.On({"dpkg", "--print-architecture"}, FakeCommandRunner::Ok("amd64\n"));
  runner.On({"dpkg-query", "-W", "-f=${Package} ${Version}\t${Architecture}\n"},
            FakeCommandRunner::Ok("libc6 2.36-9+deb12u4\tamd64\n"
                                  "libc6 2.36-9+deb12u4\ti386\n"
                                  "g++-12 12.2.0-14\tamd64\n"
                                  "tzdata 2024a-0+deb12u1\tall\n"
                                  "openssh-server 1:9.2p1-2+deb12u2\tamd64\n"
                                  "removed \tamd64\n"
                                  "libapt-pkg6.0 2.6.1\tamd64\n"));
  ASSERT_TRUE(f.Run(runner).ok());
  // The "removed" line has no version and is dropped, and libapt-pkg is dropped by 'apt'. The two
  // libc6 lines yield identical entries.
  EXPECT_EQ(f.Image("PackagesToInstall.txt"),
            "libc6-2.36-9+deb12u4\nlibc6-2.36-9+deb12u4\ng++-12-12.2.0-14\ntzdata-2024a-0+deb12u1\n"
            "openssh-server-1:9.2p1-2+deb12u2\n");
  // Names stay parallel to the entries: "libc6" for the native line and "libc6:i386" for the
  // foreign one.
  EXPECT_EQ(f.Image("PackageNames.txt"), "libc6\nlibc6:i386\ng++-12\ntzdata\nopenssh-server\n");
}

TEST(BackupPackages, DiscoveryLineEmptyListDryRunAndFailures) {
  {
    // With 25 entries, the discovery line shows only the first 20, p0-1-1 through p19-1-1.
    Fixture f(kRocky);
    FakeCommandRunner runner;
    std::string out;
    for (int i = 0; i < 25; ++i) out += "p" + std::to_string(i) + "-1-1\tp" + std::to_string(i) + "\n";
    // The prefix rule answers any rpm command, so the exact query format does not matter here.
    runner.OnPrefix({"rpm"}, FakeCommandRunner::Ok(out));
    ASSERT_TRUE(f.Run(runner).ok());
    // Nothing is excluded, so the discovery line directly follows the start line at text[1].
    EXPECT_TRUE(StartsWith(f.rec.text[1], "Discovered 25 total packages. First 20 shown: p0-1-1, "));
    EXPECT_TRUE(EndsWith(f.rec.text[1], ", p19-1-1"));
  }
  {
    Fixture f(kRocky);
    FakeCommandRunner runner;
    // The only entry is excluded and the blank line is skipped, so both files are written empty.
    runner.OnPrefix({"rpm"}, FakeCommandRunner::Ok("kernel-5-1\tkernel\n\n"));
    ASSERT_TRUE(f.Run(runner).ok());
    EXPECT_EQ(f.Image("PackagesToInstall.txt"), "");
    EXPECT_EQ(f.Image("PackageNames.txt"), "");
    // In the empty case the "none" event comes second, and the collected event carries an empty
    // array.
    EXPECT_EQ(f.rec.events[1], (std::pair<std::string, std::string>{"backupPackages_none", "{\"message\":\"No valid packages discovered.\"}"}));
    EXPECT_EQ(f.rec.events[2], (std::pair<std::string, std::string>{"source_packages_collected", "{\"packages\":[]}"}));
  }
  {
    Fixture f(kRocky);
    f.config.DryRun = true;
    FakeCommandRunner runner;
    // The runner has no scripted responses, so any command would show up in calls(); the test
    // asserts there are none.
    ASSERT_TRUE(f.Run(runner).ok());
    // The image directory exists because it is created before the dry-run branch.
    EXPECT_TRUE(IsDirectory(f.config.ImageDir));
    EXPECT_FALSE(f.t.Exists("/root/Image/PackagesToInstall.txt"));
    EXPECT_TRUE(runner.calls().empty());
    EXPECT_EQ(f.rec.events.back().first, "backupPackages_dryrun");
  }
  {
    Fixture f(kRocky);
    FakeCommandRunner runner;
    // The listing fails with exit status 1.
    runner.OnPrefix({"rpm"}, FakeCommandRunner::Exit(1));
    Status st = f.Run(runner);
    // The returned message has no "ERROR: " prefix; the last text line and error event carry the
    // same message.
    EXPECT_EQ(st.message(), "Failed to list packages: exit status 1");
    EXPECT_EQ(f.rec.text.back(), "ERROR: Failed to list packages: exit status 1");
    EXPECT_EQ(f.rec.events.back(), (std::pair<std::string, std::string>{"backupPackages_error", "{\"error\":\"Failed to list packages: exit status 1\"}"}));
  }
}

}  // namespace
}  // namespace kestran
