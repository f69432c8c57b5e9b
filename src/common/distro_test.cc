/*
 * Tests the os-release readers on files written into temporary roots, table by table. The tables
 * cover the family tests and version readers, DetectDistro's log line and event,
 * ParseOsReleaseFile's quoting and trimming, and the family and strategy mappings.
 */
#include "common/distro.h"

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace kestran {
namespace {

TEST(Distro, FamilyTestsAndVersionReaders) {
  // Rocky matches rhel through its quoted ID, oracle (ID "ol") only through ID_LIKE "fedora", and
  // mint through the first ID_LIKE word "ubuntu". Alpine's unquoted "3.19.0" still gives major 3.
  struct Case {
    const char* name;
    const char* os_release;
    bool rhel, debian;
    const char* codename;
    const char* major;
  } cases[] = {
      {"rocky", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.3\"\n", true, false, "unknown", "9"},
      {"mint", "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=\"21.2\"\nVERSION_CODENAME=victoria\n", false, true, "victoria", "21"},
      {"oracle", "ID=\"ol\"\nID_LIKE=\"fedora\"\n", true, false, "unknown", "unknown"},
      {"ubuntu", "ID=ubuntu\nVERSION_ID=\"22.04\"\nVERSION_CODENAME=jammy\n", false, true, "jammy", "22"},
      {"alpine", "ID=alpine\nVERSION_ID=3.19.0\n", false, false, "unknown", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempRoot t;
    t.Write("/etc/os-release", c.os_release);
    EXPECT_EQ(IsRHELbased(t.root()), c.rhel);
    EXPECT_EQ(IsDebianBased(t.root()), c.debian);
    EXPECT_EQ(GetDebianCodename(t.root()), c.codename);
    EXPECT_EQ(GetOSMajorVersion(t.root()), c.major);
  }
  // A root without os-release gives false and "unknown" rather than an error.
  testing::TempRoot empty;
  EXPECT_FALSE(IsRHELbased(empty.root()));
  EXPECT_EQ(GetOSMajorVersion(empty.root()), "unknown");
}

TEST(Distro, DetectDistroLogsAndEmits) {
  // PRETTY_NAME wins when present, even capitalized "Fedora". An ID of fedora alone becomes rhel,
  // and so does a file without any of the keys.
  struct Case {
    const char* os_release;
    const char* role;
    const char* expected;
  } cases[] = {
      {"PRETTY_NAME=\"Fedora Linux 40 (Server Edition)\"\nID=fedora\n", "source", "Fedora Linux 40 (Server Edition)"},
      {"ID=fedora\n", "destination", "rhel"},
      {"NAME=x\n", "source", "rhel"},
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n", "destination", "Debian GNU/Linux 12 (bookworm)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    testing::TempRoot t;
    t.Write("/etc/os-release", c.os_release);
    Logs logs;
    LogRecord rec;
    logs.set_recorder(&rec);
    auto got = DetectDistro(logs, c.role, t.root());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.expected);
    // The expected title capitalizes only the role's first letter.
    std::string role_title = std::string(c.role) == "source" ? "Source" : "Destination";
    EXPECT_EQ(rec.text, (std::vector<std::string>{"[" + role_title + "] system is " + c.expected}));
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].first, std::string(c.role) + "_detected_distro");
    // The event is expected as compact JSON with the single key "<role> os".
    EXPECT_EQ(rec.events[0].second, "{\"" + std::string(c.role) + " os\":\"" + c.expected + "\"}");
  }
  testing::TempRoot none;
  Logs logs;
  // A missing file gives an error with the read failure appended to the prefix.
  EXPECT_TRUE(DetectDistro(logs, "source", none.root()).status().message().rfind(
                  "could not read /etc/os-release: open ", 0) == 0);
}

TEST(Distro, ParseOsReleaseFile) {
  testing::TempRoot t;
  // The file has a comment line, a quoted mixed-case ID, a single-quoted pretty name and spaces
  // around a key and its value.
  t.Write("/a", "# c\nID=\"Rocky\"\nVERSION_ID=\"9.3\"\nPRETTY_NAME='x'\n  VERSION_CODENAME = blue \n");
  auto a = ParseOsReleaseFile(t.Path("/a"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->ID, "rocky");
  EXPECT_EQ(a->VersionID, "9.3");
  EXPECT_EQ(a->PrettyName, "'x'");
  EXPECT_EQ(a->Codename, "blue");
  // NAME and PRETTY_NAME alone leave ID, VERSION_ID and Codename empty, so the file is rejected.
  t.Write("/b", "NAME=x\nPRETTY_NAME=\"y\"\n");
  EXPECT_EQ(ParseOsReleaseFile(t.Path("/b")).status().message(),
            "no recognizable fields found in " + t.Path("/b"));
}

TEST(Distro, FamiliesAndStrategies) {
  // "ol", "amzn" and "sles" contain no listed name, so they map to other, as does an empty id.
  struct Fam {
    const char* id;
    const char* family;
  } fams[] = {{"rocky", "rhel"}, {"almalinux", "rhel"}, {"linuxmint", "debian"}, {"ol", "other"},
              {"amzn", "other"}, {"sles", "other"}, {"opensuse-leap", "suse"}, {"photon", "photon"},
              {"mandriva", "mandrake"}, {"", "other"}};
  for (const auto& f : fams) EXPECT_EQ(GetDistroFamily(f.id), f.family) << f.id;

  // Unknown sources may still move onto rhel, but rhel to an unknown target and debian to suse are
  // unsupported.
  struct Strat {
    const char* src;
    const char* dst;
    const char* strategy;
  } strats[] = {
      {"centos", "rocky", "same_family_upgrade"}, {"debian", "ubuntu", "same_family_upgrade"},
      {"opensuse-leap", "rhel", "suse_to_rhel"},  {"arch", "rhel", "other_to_rhel"},
      {"debian", "almalinux", "debian_to_rhel"},  {"photon", "rocky", "photon_to_rhel"},
      {"mandriva", "rhel", "mandrake_to_rhel"},   {"rhel", "debian", "rhel_to_debian"},
      {"rhel", "arch", "unsupported"},            {"arch", "gentoo", "unsupported"},
      {"debian", "opensuse", "unsupported"},      {"photon", "photon", "same_family_upgrade"},
  };
  for (const auto& s : strats) {
    // Only the IDs matter to the strategy, so the other fields stay empty.
    OsReleaseInfo a, b;
    a.ID = s.src;
    b.ID = s.dst;
    EXPECT_EQ(DetermineMigrationStrategy(a, b), s.strategy) << s.src << " -> " << s.dst;
  }
}

}  // namespace
}  // namespace kestran
