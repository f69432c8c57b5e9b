/*
 * Table-driven tests for the repository rewriters: RHEL repo text, one-line Debian sources, deb822
 * Suites fields, and the os-release reader. Each case gives a destination release, one input line
 * and the line expected back. Warnings are expected only when the destination is "unknown" for the
 * line rewriters, or empty for deb822. The helpers isLikelyRHELVersion and parseRHELMajor are
 * checked on edge inputs. parseOsReleaseFile is checked on quoting, an oversized file and a file
 * with no field it reads.
 */
#include <gtest/gtest.h>

#include "domains/repos/repos.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

TEST(RepoRewrite, RHELRepositoryLines) {
  // name labels the failure trace, dest is the destination release passed to the rewriter, and in
  // and out are one line before and after rewriting.
  struct Case {
    const char* name;
    const char* dest;
    const char* in;
    const char* out;
  } cases[] = {
      {"releasever is the destination's own major", "9",
       "baseurl=http://mirror/rocky/$releasever/BaseOS/$basearch/os/",
       "baseurl=http://mirror/rocky/9/BaseOS/$basearch/os/"},
      {"every releasever", "9", "mirrorlist=http://m/?release=$releasever&r=$releasever",
       "mirrorlist=http://m/?release=9&r=9"},
      {"minor release walks to the destination", "9", "baseurl=http://vault/centos/8.6/os/",
       "baseurl=http://vault/centos/9/os/"},
      {"stream", "9", "metalink=https://m/centos/8-stream/x", "metalink=https://m/centos/9/x"},
      {"source newer than destination", "8", "baseurl=http://m/el/9/os", "baseurl=http://m/el/8/os"},
      {"same release unchanged", "9", "baseurl=http://m/el/9/os", "baseurl=http://m/el/9/os"},
      {"off the chain keeps major only", "9", "baseurl=http://m/app/2.5/el", "baseurl=http://m/app/2/el"},
      {"two dots stay", "9", "baseurl=http://vault/centos/7.9.2009/os", "baseurl=http://vault/centos/7.9.2009/os"},
      {"year stays", "9", "baseurl=http://m/2024/el", "baseurl=http://m/2024/el"},
      {"indented key keeps indentation", "9", "  baseurl=http://m/el/8/os", "  baseurl=http://m/el/9/os"},
      {"spaces around = unchanged", "9", "baseurl = http://m/el/8/os", "baseurl = http://m/el/8/os"},
      {"other keys unchanged", "9", "name=EL 8 $releasever", "name=EL 8 $releasever"},
      {"unknown destination keeps the line", "unknown", "baseurl=http://m/$releasever/os",
       "baseurl=http://m/$releasever/os"},
  };
  // Each case gets a fresh warnings vector, so the count checked below belongs to that case alone.
  for (const Case& c : cases) {
    // SCOPED_TRACE attaches the case name to every failure reported within this loop iteration.
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    EXPECT_EQ(RewriteRHELRepoText(c.in, c.dest, &warnings), c.out);
    // An unknown destination must produce exactly one warning while leaving the line as it was;
    // every known destination produces none.
    EXPECT_EQ(warnings.size(), std::string(c.dest) == "unknown" ? 1u : 0u);
  }
  // A section header passes through untouched, only the baseurl line is rewritten, the trailing
  // newline survives, and a null warnings sink is accepted.
  EXPECT_EQ(RewriteRHELRepoText("[base]\nbaseurl=http://m/8/\n", "9", nullptr),
            "[base]\nbaseurl=http://m/9/\n");
  // "9-stream" counts as a likely RHEL version, while a lone "2" and the empty string do not.
  EXPECT_TRUE(isLikelyRHELVersion("9-stream"));
  EXPECT_FALSE(isLikelyRHELVersion("2"));
  EXPECT_FALSE(isLikelyRHELVersion(""));
  // A token that holds digits but is no release, such as "x86_64", gives an empty major.
  EXPECT_EQ(parseRHELMajor("x86_64"), "");
}

TEST(RepoRewrite, DebianSourceLines) {
  struct Case {
    const char* name;
    const char* dest;
    const char* in;
    const char* out;
  } cases[] = {
      {"upgrade stops at the destination", "bookworm", "deb http://deb.debian.org/debian bullseye main",
       "deb http://deb.debian.org/debian bookworm main"},
      {"end of the other chain", "bookworm", "deb http://archive.ubuntu.com/ubuntu noble main",
       "deb http://archive.ubuntu.com/ubuntu bookworm main"},
      {"suffix kept", "bookworm", "deb http://deb.debian.org/debian bullseye-updates main contrib",
       "deb http://deb.debian.org/debian bookworm-updates main contrib"},
      {"security suffix kept", "bookworm",
       "deb-src http://security.debian.org/debian-security bullseye-security main",
       "deb-src http://security.debian.org/debian-security bookworm-security main"},
      {"ubuntu pockets", "noble", "deb http://archive.ubuntu.com/ubuntu focal-backports universe",
       "deb http://archive.ubuntu.com/ubuntu noble-backports universe"},
      {"same release", "bookworm", "deb http://deb.debian.org/debian bookworm-updates main",
       "deb http://deb.debian.org/debian bookworm-updates main"},
      {"newer source stays on the destination", "bullseye", "deb http://d/debian bookworm main",
       "deb http://d/debian bullseye main"},
      {"option block", "bookworm",
       "deb [arch=amd64 signed-by=/usr/share/keyrings/docker.gpg] https://download.docker.com/linux/debian bullseye stable",
       "deb [arch=amd64 signed-by=/usr/share/keyrings/docker.gpg] https://download.docker.com/linux/debian bookworm stable"},
      {"tabs become spaces", "bookworm", "deb\thttp://d/debian\tbullseye\tmain",
       "deb\thttp://d/debian\tbullseye\tmain"},
      {"tabs after deb ", "bookworm", "deb http://d/debian\tbullseye\tmain", "deb http://d/debian bookworm main"},
      {"commented line", "bookworm", "# deb http://d/debian bullseye main", "# deb http://d/debian bullseye main"},
      {"too few fields", "bookworm", "deb http://d/debian", "deb http://d/debian"},
      {"unclosed option block", "bookworm", "deb [arch=amd64 http://d bullseye main",
       "deb [arch=amd64 http://d bullseye main"},
      {"unknown destination keeps the line", "unknown", "deb http://d/debian bullseye main",
       "deb http://d/debian bullseye main"},
  };
  // The same per-case check as for RHEL lines, run through the one-line Debian sources rewriter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> warnings;
    EXPECT_EQ(RewriteDebianSourcesText(c.in, c.dest, &warnings), c.out);
    // Only the "unknown" destination warns; every other case, including the lines left untouched,
    // yields no warning.
    EXPECT_EQ(warnings.size(), std::string(c.dest) == "unknown" ? 1u : 0u);
  }
}

// The Suites key matches regardless of case ("suites:"), the tab after its colon becomes one
// space, and every suite in the field is rewritten with its suffix kept. A commented "# Suites:"
// line is left alone.
TEST(RepoRewrite, Deb822SuitesFields) {
  const std::string in =
      "Types: deb deb-src\nURIs: http://deb.debian.org/debian\n"
      "Suites: bullseye bullseye-updates\nComponents: main\n"
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
      "Types: deb\nURIs: http://security.debian.org/debian-security\nsuites:\tbullseye-security\n"
      "# Suites: bullseye\n";
  const std::string want =
      "Types: deb deb-src\nURIs: http://deb.debian.org/debian\n"
      "Suites: bookworm bookworm-updates\nComponents: main\n"
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg\n\n"
      "Types: deb\nURIs: http://security.debian.org/debian-security\nsuites: bookworm-security\n"
      "# Suites: bullseye\n";
  // With a null warnings sink, the text after each rewritten field is copied unchanged, including
  // the blank line between stanzas.
  EXPECT_EQ(RewriteDeb822SourcesText(in, "bookworm", nullptr), want);
  std::vector<std::string> warnings;
  // An empty destination returns the input byte for byte and reports one warning.
  EXPECT_EQ(RewriteDeb822SourcesText(in, "", &warnings), in);
  EXPECT_EQ(warnings.size(), 1u);
}

// ID is kept in the case it was written in, and quotes are stripped. NAME fills PrettyName, and an
// indented comment line is skipped even though it contains "=".
TEST(RepoRewrite, OwnReleaseReaderKeepsIdAsWrittenAndReadsName) {
  testing::TempRoot t;
  t.Write("/r", "NAME=\"Rocky Linux\"\nID=\"Rocky\"\n  # indented comment=x\nVERSION_ID=\"9.3\"\n");
  auto info = parseOsReleaseFile(t.Path("/r"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->ID, "Rocky");
  EXPECT_EQ(info->PrettyName, "Rocky Linux");
  EXPECT_EQ(info->VersionID, "9.3");
  // A single 70 KiB line makes the parse fail.
  t.Write("/long", "ID=" + std::string(70 * 1024, 'x') + "\n");
  EXPECT_FALSE(parseOsReleaseFile(t.Path("/long")).ok());
  // A file holding only PRETTY_NAME counts as having no recognizable fields. The error message
  // ends with the file's path.
  t.Write("/none", "PRETTY_NAME=x\n");
  EXPECT_EQ(parseOsReleaseFile(t.Path("/none")).status().message(),
            "no recognizable fields found in " + t.Path("/none"));
}

}  // namespace
}  // namespace kestran
