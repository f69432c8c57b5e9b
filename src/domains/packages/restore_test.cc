/*
 * Tests the package-restore phase against a scripted package manager. Each restore test builds a
 * Fixture over a temporary root and writes the source and destination os-release files and the
 * image's package lists. FakeHost answers the query, install and version commands from its two
 * name sets. The test then runs RestorePackages and checks the exact command transcript, the
 * recorded events and the text printed to the output stream. BaseNames checks the name parsing and
 * the skip rule on their own, with no commands involved.
 */
#include <gtest/gtest.h>

#include <set>

#include "common/files.h"
#include "common/package_mappings.h"
#include "config/config.h"
#include "domains/packages/packages.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;

// Pins how a recorded list line is cut down to its base name under the RHEL rule and under the
// Debian rule. For example, 'foo-1' stays whole under the RHEL rule, and a line with no dash such
// as 'plain' comes back unchanged.
TEST(RestorePackages, BaseNames) {
  struct Case {
    const char* line;
    bool rhel;
    const char* base;
  } cases[] = {
      {"bash-5.1.8-6.el9", true, "bash"},
      {"glibc-common-2.34-83.el9.x86_64", true, "glibc-common"},
      {"adduser-3.134", true, "adduser"},
      {"foo-1", true, "foo-1"},
      {"openssh-server-1:9.2p1-2+deb12u2", true, "openssh-server"},
      {"noarchpkg-1.0-1.noarch", true, "noarchpkg"},
      {"plain", true, "plain"},
      {"libsss_idmap-2.9.1-2.el9", false, "libsss"},
      {"g++-12-12.2.0-14", false, "g++-12"},
      {"gcc-12-12.2.0-14", false, "gcc-12"},
      {"adduser-3.134", false, "adduser"},
      {"ca-certificates-20230311", false, "ca-certificates"},
      {"openssh-server-1:9.2p1-2+deb12u2", false, "openssh-server"},
      {"bash-5.1.8-6.el9", false, "bash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parseBasePackageName(c.line, c.rhel), c.base);
  }
  // skipPackageLine takes the line and its parsed base name. The libselinux and grub2-tools lines
  // are skipped, while grubby, though it also starts with 'grub', is kept.
  EXPECT_TRUE(skipPackageLine("libselinux-3.5-1.el9", "libselinux"));
  EXPECT_TRUE(skipPackageLine("grub2-tools-2.06-70.el9", "grub2-tools"));
  EXPECT_FALSE(skipPackageLine("grubby-8.40-64.el9", "grubby"));
}

// A package manager that knows which packages exist and which are installed.
struct FakeHost {
  // installed answers the query and version commands, and available is what an install may add. A
  // name must be in available for its install to succeed, and a successful install moves it into
  // installed so the follow-up query passes.
  std::set<std::string> installed, available;
  void Script(FakeCommandRunner& r, bool rhel) {
    // Every handler reads the package name from the last argument, so one handler serves any
    // package.
    auto query = [this](const Command& c) {
      return installed.count(c.argv.back()) ? FakeCommandRunner::Ok() : FakeCommandRunner::Exit(1);
    };
    auto install = [this](const Command& c) {
      const std::string& n = c.argv.back();
      // Exit status 100 for a name outside available is how the restore sees a failed install
      // here.
      if (!available.count(n)) return FakeCommandRunner::Exit(100);
      installed.insert(n);
      return FakeCommandRunner::Ok();
    };
    // Printing the name plus '-1.0' is why the collected-packages event in the Debian test reads
    // 'curl-1.0' and so on.
    auto version = [this](const Command& c) {
      return installed.count(c.argv.back()) ? FakeCommandRunner::Ok(c.argv.back() + "-1.0\n")
                                            : FakeCommandRunner::Exit(1);
    };
    // Both branches register the same three behaviours under each family's own commands, plus the
    // cache refresh that the restore issues first.
    if (rhel) {
      r.On({"yum", "-y", "makecache"}, FakeCommandRunner::Ok());
      r.OnPrefix({"rpm", "-q"}, query);
      r.OnPrefix({"yum", "-y", "install"}, install);
      r.OnPrefix({"rpm", "-q", "--qf"}, version);
    } else {
      r.On({"apt-get", "update", "-y"}, FakeCommandRunner::Exit(100));  // ignored
      r.OnPrefix({"dpkg", "-s"}, query);
      r.OnPrefix({"apt-get", "install", "-y"}, install);
      r.OnPrefix({"dpkg-query", "-W"}, version);
    }
  }
};

// Sets up one restore run over a temporary root. ImageDir points inside the root, logs record into
// rec, and out captures what RestorePackages prints.
struct Fixture {
  testing::TempRoot t;
  Config config;
  Logs logs;
  LogRecord rec;
  FakeCommandRunner runner;
  FakeHost host;
  std::ostringstream out;
  Fixture(const std::string& source_release, const std::string& dest_release) {
    // The mapping table is process-wide, so resetting it keeps a mapping file loaded by one test
    // from changing what the next test sees.
    GlobalPackageMappings().reset();
    config.ImageDir = t.Path("/root/Image");
    logs.set_recorder(&rec);
    t.Write("/etc/os-release", dest_release);
    // An empty source release writes no staged source os-release; the unsupported-path test relies
    // on this to get an empty source ID.
    if (!source_release.empty()) t.Write("/root/Image/reposStaging/os-release", source_release);
  }
  Status Run() {
    PhaseContext ctx{config, logs, runner, t.root(), out};
    return RestorePackages(ctx);
  }
  // Returns the payloads of recorded events with this name, in recording order.
  std::vector<std::string> Events(const std::string& name) {
    std::vector<std::string> data;
    for (const auto& [n, d] : rec.events) {
      if (n == name) data.push_back(d);
    }
    return data;
  }
};

// os-release text for the source and destination. kRocky quotes its values, so they must be
// unquoted for the strategy event to read 'rocky' and '9.3'.
const char kBullseye[] = "ID=debian\nVERSION_ID=\"11\"\nVERSION_CODENAME=bullseye\n";
const char kBookworm[] = "ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n";
const char kRocky[] = "ID=\"rocky\"\nVERSION_ID=\"9.3\"\nPRETTY_NAME=\"Rocky Linux 9.3 (Blue Onyx)\"\n";

// Trace: g++-12 and the first curl are each queried, installed and queried again. The second curl
// is only queried, because it is now installed, and is logged as already installed. The empty line
// is dropped. libselinux1 is skipped without any command. ghost fails to install. libc6:i386
// installs under its qualified name. Version queries then run only for the four names that ended
// up installed.
TEST(RestorePackages, DebianDestinationInstallsRecordedNamesInOrder) {
  Fixture f(kBullseye, kBookworm);
  f.t.Write("/root/Image/PackagesToInstall.txt",
            "g++-12-12.2.0-14\ncurl-7.74.0-1.3+deb11u11\n\ncurl-7.74.0-1.3+deb11u11\n"
            "libselinux1-3.1-3\nghost-1.0-1\nlibc6-2.31-13+deb11u8\n");
  // Six names for the six non-empty list lines, so these names are used instead of parsed ones;
  // this is how libc6 keeps its ':i386' qualifier.
  f.t.Write("/root/Image/PackageNames.txt", "g++-12\ncurl\ncurl\nlibselinux1\nghost\nlibc6:i386\n");
  f.host.available = {"g++-12", "curl", "libc6:i386"};
  f.host.Script(f.runner, false);
  ASSERT_TRUE(f.Run().ok());
  EXPECT_EQ(f.runner.Transcript(), (std::vector<std::string>{
      "apt-get update -y",
      "dpkg -s g++-12", "apt-get install -y g++-12", "dpkg -s g++-12",
      "dpkg -s curl", "apt-get install -y curl", "dpkg -s curl",
      "dpkg -s curl",
      "dpkg -s ghost", "apt-get install -y ghost", "dpkg -s ghost",
      "dpkg -s libc6:i386", "apt-get install -y libc6:i386", "dpkg -s libc6:i386",
      "dpkg-query -W -f=${Package}-${Version} g++-12",
      "dpkg-query -W -f=${Package}-${Version} curl",
      "dpkg-query -W -f=${Package}-${Version} curl",
      "dpkg-query -W -f=${Package}-${Version} libc6:i386",
  }));
  // Every apt-get and dpkg call must carry the noninteractive frontend; dpkg-query calls are left
  // out of this check.
  for (const Command& c : f.runner.calls()) {
    if (c.argv[0] == "dpkg-query") continue;
    EXPECT_EQ(c.env, std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive"}) << c.argv[0];
  }
  EXPECT_EQ(f.Events("restorePackages_blacklisted"),
            std::vector<std::string>{"{\"skipped\":\"libselinux1-3.1-3\"}"});
  EXPECT_EQ(f.Events("restorePackages_alreadyInstalled"),
            std::vector<std::string>{"{\"package\":\"curl\",\"originalLine\":\"curl-7.74.0-1.3+deb11u11\",\"message\":\"Already installed\"}"});
  EXPECT_EQ(f.Events("restorePackages_error"),
            std::vector<std::string>{"{\"error\":\"ERROR: Could not install package 'ghost' (original line 'ghost-1.0-1'), no working alternatives found.\",\"package\":\"ghost\"}"});
  EXPECT_EQ(f.Events("destination_packages_collected"),
            std::vector<std::string>{"{\"packages\":[\"g++-12-1.0\",\"curl-1.0\",\"curl-1.0\",\"libc6:i386-1.0\"]}"});
  // Installed 4 is g++-12, both curl lines and libc6:i386, matching the four collected versions.
  // Not installed 1 is ghost. The skipped libselinux1 line is in neither count.
  EXPECT_EQ(f.Events("Dashboard_destination_packages"),
            std::vector<std::string>{"{\"packages_installed\":4,\"packages_not_installed\":1}"});
  EXPECT_EQ(f.out.str(), "WARNING: 1 package(s) could not be installed under any name: ghost\n");
  EXPECT_EQ(f.rec.text.back(), "[Destination] Package restore completed.");
  // The second log line reports that no mapping file exists under the temporary root and that the
  // legacy table is used instead.
  EXPECT_EQ(f.rec.text[1], "WARNING: Could not load package mappings: failed to read package mappings: "
                           "open packageMappings.json: No such file or directory. Using legacy mappings.");
}

// httpd is not available, so after its own install fails, the built-in table's apache2 is tried
// once with no follow-up query. bash is already installed and is only queried. kernel-core issues
// no command and is in neither count. glibc-common installs under its name without the arch
// suffix. No PackageNames.txt exists here, so every name comes from parsing its line.
TEST(RestorePackages, RHELDestinationFallsBackToTheBuiltInTable) {
  Fixture f(kRocky, kRocky);
  f.t.Write("/root/Image/PackagesToInstall.txt",
            "httpd-2.4.57-5.el9\nbash-5.1.8-6.el9\nkernel-core-5.14.0-362.el9\n"
            "glibc-common-2.34-83.el9.x86_64\n");
  f.host.installed = {"bash"};
  f.host.available = {"glibc-common"};
  f.host.Script(f.runner, true);
  ASSERT_TRUE(f.Run().ok());
  EXPECT_EQ(f.runner.Transcript(), (std::vector<std::string>{
      "yum -y makecache",
      "rpm -q httpd", "yum -y install httpd", "rpm -q httpd", "yum -y install apache2",
      "rpm -q bash",
      "rpm -q glibc-common", "yum -y install glibc-common", "rpm -q glibc-common",
      "rpm -q --qf %{NAME}-%{VERSION}-%{RELEASE} bash",
      "rpm -q --qf %{NAME}-%{VERSION}-%{RELEASE} glibc-common",
  }));
  EXPECT_EQ(f.Events("restorePackages_legacyMappedAttempt"),
            std::vector<std::string>{"{\"original\":\"httpd\",\"mapped\":\"apache2\",\"originalLine\":\"httpd-2.4.57-5.el9\"}"});
  EXPECT_EQ(f.Events("migration_strategy_detected"),
            std::vector<std::string>{"{\"destination_os\":\"rocky\",\"destination_version\":\"9.3\",\"source_os\":\"rocky\",\"source_version\":\"9.3\",\"strategy\":\"same_family_upgrade\"}"});
  EXPECT_EQ(f.Events("Dashboard_destination_packages"),
            std::vector<std::string>{"{\"packages_installed\":2,\"packages_not_installed\":1}"});
}

// httpd maps to apache2 with two dependencies. libapache2-mod-php is attempted and fails without
// changing the outcome, and ssl-cert is already installed, so it gets no install. mariadb-server's
// mapped name and first alternative fail, and default-mysql-server succeeds. 'empty' maps to an
// empty name, so no mapped attempt is logged and it ends up not installed.
TEST(RestorePackages, MappingFileEntriesDependenciesAndAlternatives) {
  Fixture f(kRocky, kBookworm);
  f.t.Write("/root/packageMappings.json", R"({
    "rhel_to_debian": {
      "httpd": {"package": "apache2", "dependencies": ["libapache2-mod-php", "ssl-cert"], "notes": "web"},
      "mariadb-server": {"package": "mariadb-missing", "alternatives": ["nope", "default-mysql-server"]},
      "empty": {"package": ""}
    }})");
  f.t.Write("/root/Image/PackagesToInstall.txt",
            "httpd-2.4.57-5.el9\nmariadb-server-10.5.22-1.el9_2\nempty-1-1.el9\n");
  f.t.Write("/root/Image/PackageNames.txt", "httpd\nmariadb-server\nempty\n");
  f.host.installed = {"ssl-cert"};
  f.host.available = {"apache2", "default-mysql-server"};
  f.host.Script(f.runner, false);
  ASSERT_TRUE(f.Run().ok());
  EXPECT_EQ(f.runner.Transcript(), (std::vector<std::string>{
      "apt-get update -y",
      "dpkg -s httpd", "apt-get install -y httpd", "dpkg -s httpd",
      "apt-get install -y apache2", "dpkg -s apache2",
      "dpkg -s libapache2-mod-php", "apt-get install -y libapache2-mod-php", "dpkg -s ssl-cert",
      "dpkg -s mariadb-server", "apt-get install -y mariadb-server", "dpkg -s mariadb-server",
      "apt-get install -y mariadb-missing", "apt-get install -y nope",
      "apt-get install -y default-mysql-server", "dpkg -s default-mysql-server",
      "dpkg -s empty", "apt-get install -y empty", "dpkg -s empty",
      "dpkg-query -W -f=${Package}-${Version} apache2",
      "dpkg-query -W -f=${Package}-${Version} default-mysql-server",
  }));
  EXPECT_EQ(f.rec.text[1], "Successfully loaded external package mappings.");
  // A mapping entry without notes is logged with notes as an empty string.
  EXPECT_EQ(f.Events("restorePackages_mappedAttempt"),
            (std::vector<std::string>{
                "{\"original\":\"httpd\",\"mapped\":\"apache2\",\"originalLine\":\"httpd-2.4.57-5.el9\",\"notes\":\"web\"}",
                "{\"original\":\"mariadb-server\",\"mapped\":\"mariadb-missing\",\"originalLine\":\"mariadb-server-10.5.22-1.el9_2\",\"notes\":\"\"}"}));
  EXPECT_EQ(f.Events("restorePackages_installSuccess"),
            (std::vector<std::string>{
                "{\"package\":\"apache2\",\"status\":\"installed\",\"originalLine\":\"httpd-2.4.57-5.el9\"}",
                "{\"package\":\"default-mysql-server\",\"status\":\"installed\",\"originalLine\":\"mariadb-server-10.5.22-1.el9_2\"}"}));
  EXPECT_EQ(f.out.str(), "WARNING: 1 package(s) could not be installed under any name: empty\n");
}

// A source with no os-release, or an ID outside the supported pairs, stops the phase with an error
// status before any command runs. The empty ID leaves two spaces in the message.
TEST(RestorePackages, UnsupportedPairsInstallNothing) {
  struct Case {
    const char* source;
    const char* message;
  } cases[] = {
      {"", "Unsupported migration path:  -> debian"},
      {"ID=sles\nVERSION_ID=15\n", "Unsupported migration path: sles -> debian"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Fixture f(c.source, kBookworm);
    f.t.Write("/root/Image/PackagesToInstall.txt", "curl-7.88.1-10\n");
    Status st = f.Run();
    EXPECT_EQ(st.message(), c.message);
    EXPECT_TRUE(f.runner.calls().empty());
    EXPECT_EQ(f.rec.events.back(),
              (std::pair<std::string, std::string>{"restorePackages_error",
                                                   std::string("{\"error\":\"") + c.message + "\"}"}));
  }
}

TEST(RestorePackages, MissingListDryRunAndMisalignedNames) {
  {
    Fixture f(kBullseye, kBookworm);
    ASSERT_TRUE(f.Run().ok());
    EXPECT_EQ(f.rec.events.back().first, "restorePackages_skip");
    EXPECT_TRUE(f.runner.calls().empty());
  }
  {
    Fixture f(kBullseye, kBookworm);
    f.config.DryRun = true;
    f.t.Write("/root/Image/PackagesToInstall.txt", "curl-7.88.1-10\n");
    ASSERT_TRUE(f.Run().ok());
    EXPECT_EQ(f.rec.events.back().first, "restorePackages_dryrun");
    EXPECT_TRUE(f.runner.calls().empty());
  }
  {
    // Names that do not line up with the list are not trusted: each name comes from its line.
    Fixture f(kBullseye, kBookworm);
    f.t.Write("/root/Image/PackagesToInstall.txt", "ca-certificates-20230311\n");
    f.t.Write("/root/Image/PackageNames.txt", "a\nb\n");
    f.host.installed = {"ca-certificates"};
    f.host.Script(f.runner, false);
    ASSERT_TRUE(f.Run().ok());
    // Index 0 is the ignored apt-get update, so index 1 is the first query, made with the name
    // parsed from the line rather than 'a'.
    EXPECT_EQ(f.runner.Transcript()[1], "dpkg -s ca-certificates");
  }
}

}  // namespace
}  // namespace kestran
