/*
 * Checks the name split on RPM and Debian entries, and that ReadPackageNames prefers
 * PackageNames.txt and falls back to splitting PackagesToInstall.txt.
 */
#include "common/package_names.h"

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace kestran {
namespace {

// Edge cases: an epoch ("1:9.2p1-2+deb12u2") and a letter in the version ("2024a-0+deb12u1") still
// split at the first qualifying hyphen; an entry with no qualifying hyphen returns whole;
// surrounding spaces are trimmed first.
TEST(PackageNames, NameFromEntry) {
  struct Case {
    const char* entry;
    const char* name;
  } cases[] = {
      {"bash-5.1.8-6.el9", "bash"},
      {"glibc-common-2.34-83.el9", "glibc-common"},
      {"gcc-toolset-12-gcc-12.2.1-7.el9", "gcc-toolset-12-gcc"},
      {"adduser-3.134", "adduser"},
      {"g++-12-12.2.0-14", "g++-12"},
      {"gcc-12-12.2.0-14", "gcc-12"},
      {"gcc-12-base-12.2.0-14", "gcc-12-base"},
      {"libc6-2.36-9+deb12u4", "libc6"},
      {"openssh-server-1:9.2p1-2+deb12u2", "openssh-server"},
      {"ca-certificates-20230311", "ca-certificates"},
      {"libgcc-s1-12.2.0-14", "libgcc-s1"},
      {"tzdata-2024a-0+deb12u1", "tzdata"},
      {"plainname", "plainname"},
      {"  padded-1.0-1  ", "padded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(PackageNameFromEntry(c.entry), c.name);
  }
}

TEST(PackageNames, RecordedNamesWinAndEntriesAreTheFallback) {
  testing::TempRoot t;
  // The trailing empty line yields no name, as the two-element result shows.
  t.Write("/img/PackagesToInstall.txt", "g++-12-12.2.0-14\nca-certificates-20230311\n\n");
  auto derived = ReadPackageNames(t.Path("/img"));
  ASSERT_TRUE(derived.ok());
  EXPECT_EQ(*derived, (std::vector<std::string>{"g++-12", "ca-certificates"}));

  // Recorded names are returned verbatim; "libc6:i386" is not something the split would produce.
  t.Write("/img/PackageNames.txt", "g++-12\nlibc6:i386\n");
  auto recorded = ReadPackageNames(t.Path("/img"));
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ(*recorded, (std::vector<std::string>{"g++-12", "libc6:i386"}));

  // With neither file present, the error comes from the fallback file.
  auto none = ReadPackageNames(t.Path("/nothing"));
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.status().message().find("PackagesToInstall.txt"), std::string::npos);
}

}  // namespace
}  // namespace kestran
