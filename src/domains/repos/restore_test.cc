/*
 * Tests RestoreRepos end to end on a fixture root. Each test writes the destination's os-release,
 * packs a source archive into the image directory, runs the phase, and checks the installed files,
 * the text log and the events. The cases cover a Debian same-family upgrade, a RHEL upgrade, and
 * the cross-family, missing-archive and dry-run paths.
 */
#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "domains/repos/repos.h"
#include "testing/fake_runner.h"
#include "testing/phase_fixture.h"

namespace kestran {
namespace {

struct Fixture : testing::PhaseFixture {
  // Packs the given files into the image's repos.tar.gz with the real tar.
  void Archive(const std::vector<std::pair<std::string, std::string>>& files) {
    // Files are written under /src-files first and tar runs with -C there, so members carry bare
    // names, as BackupRepos produces them.
    std::string src = t.Path("/src-files");
    std::vector<std::string> argv = {"tar", "-czf", config.ImageDir + "/repos.tar.gz", "-C", src};
    for (const auto& [name, content] : files) {
      t.Write("/src-files/" + name, content);
      argv.push_back(name);
    }
    // The image directory must exist before tar writes into it; the returned status is discarded.
    MkdirAll(config.ImageDir).message();
    ASSERT_TRUE(runner.Run(MakeCommand(argv)).status.ok());
  }
  Status Run() { return RestoreRepos(ctx); }
};

TEST(RestoreRepos, DebianSameFamilyRewritesAndInstallsEveryKind) {
  Fixture f;
  f.t.Write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n");
  // keep.list is absent from the archive, so it must be left as it was.
  f.t.Write("/etc/apt/sources.list.d/keep.list", "deb http://local bookworm main\n");
  // This existing sources.list is replaced by the restored copy.
  f.t.Write("/etc/apt/sources.list", "old\n", 0640);
  // The source is bullseye and the destination bookworm. Every suite becomes bookworm with its
  // -security or -backports pocket kept, and the docker option block survives.
  f.Archive({{"os-release", "ID=debian\nVERSION_ID=\"11\"\nVERSION_CODENAME=bullseye\n"},
             {"sources.list", "deb http://deb.debian.org/debian bullseye main\n"
                              "deb http://security.debian.org/debian-security bullseye-security main\n"},
             {"docker.list", "deb [arch=amd64] https://download.docker.com/linux/debian bullseye stable\n"},
             {"extra.sources", "Types: deb\nSuites: bullseye bullseye-backports\n"}});
  ASSERT_TRUE(f.Run().ok());
  EXPECT_EQ(f.t.Read("/etc/apt/sources.list"),
            "deb http://deb.debian.org/debian bookworm main\n"
            "deb http://security.debian.org/debian-security bookworm-security main\n");
  EXPECT_EQ(f.t.Read("/etc/apt/sources.list.d/docker.list"),
            "deb [arch=amd64] https://download.docker.com/linux/debian bookworm stable\n");
  EXPECT_EQ(f.t.Read("/etc/apt/sources.list.d/extra.sources"),
            "Types: deb\nSuites: bookworm bookworm-backports\n");
  EXPECT_EQ(f.t.Read("/etc/apt/sources.list.d/keep.list"), "deb http://local bookworm main\n");
  std::string staging = f.config.ImageDir + "/reposStaging";
  // The full text log fixes the order: the source and destination release lines, the strategy,
  // then sources.list, the .list files and the .sources files, each rewritten and restored in
  // turn. PrettyName is empty because neither release file has a NAME line.
  EXPECT_EQ(f.rec.text, (std::vector<std::string>{
      "[Destination] Restoring repository definitions (adapting OS version).",
      "Found source OS info in " + staging + "/os-release: {ID:debian VersionID:11 Codename:bullseye PrettyName:}",
      "Local OS info from /etc/os-release: {ID:debian VersionID:12 Codename:bookworm PrettyName:}",
      "Source OS: debian (Version: 11), Destination OS: debian (Version: 12)",
      "Migration Strategy: same_family_upgrade",
      "Rewrote " + staging + "/sources.list using multi-step upgrade logic (default codename 'bookworm').",
      "Restored " + staging + "/sources.list -> /etc/apt/sources.list",
      "Rewrote " + staging + "/docker.list using multi-step upgrade logic (default codename 'bookworm').",
      "Restored " + staging + "/docker.list -> /etc/apt/sources.list.d/docker.list",
      "Rewrote " + staging + "/extra.sources using multi-step upgrade logic (default codename 'bookworm').",
      "Restored " + staging + "/extra.sources -> /etc/apt/sources.list.d/extra.sources",
      "Repository restore complete.",
  }));
  EXPECT_EQ(f.rec.events[1].first, "restore_repos_strategy");
  // The strategy report's JSON lists its keys in alphabetical order.
  EXPECT_EQ(f.rec.events[1].second,
            "{\"destination_os\":\"debian\",\"destination_version\":\"12\",\"source_os\":\"debian\","
            "\"source_version\":\"11\",\"strategy\":\"same_family_upgrade\"}");
}

TEST(RestoreRepos, RHELDestinationRewritesRepoFiles) {
  Fixture f;
  f.t.Write("/etc/os-release", "ID=\"rocky\"\nVERSION_ID=\"9.3\"\n");
  // The segment 8-stream parses to major 8, which is on the chain, so it becomes 9 from the 9.3
  // destination. $releasever in the mirrorlist is replaced with 9 as well.
  f.Archive({{"os-release", "ID=\"centos\"\nVERSION_ID=\"8\"\n"},
             {"base.repo", "[base]\nbaseurl=http://vault/centos/8-stream/BaseOS/\nmirrorlist=http://m/?r=$releasever\n"}});
  ASSERT_TRUE(f.Run().ok());
  EXPECT_EQ(f.t.Read("/etc/yum.repos.d/base.repo"),
            "[base]\nbaseurl=http://vault/centos/9/BaseOS/\nmirrorlist=http://m/?r=9\n");
}

TEST(RestoreRepos, CrossFamilyAndUnsupportedPairs) {
  {
    Fixture f;
    f.t.Write("/etc/os-release", "ID=debian\nVERSION_CODENAME=bookworm\n");
    // A RHEL source on a Debian destination is cross-family: the phase succeeds and /etc/apt is
    // never created.
    f.Archive({{"os-release", "ID=rocky\nVERSION_ID=9.3\n"}, {"a.repo", "[a]\n"}});
    ASSERT_TRUE(f.Run().ok());
    EXPECT_FALSE(f.t.Exists("/etc/apt"));
    EXPECT_EQ(f.rec.events.back(),
              (std::pair<std::string, std::string>{
                  "restoreRepos_complete", "{\"message\":\"Repository restore skipped (cross-distro).\"}"}));
  }
  {
    // No archive: the source family is unknown, which a Debian destination cannot accept.
    Fixture f;
    f.t.Write("/etc/os-release", "ID=debian\nVERSION_CODENAME=bookworm\n");
    Status st = f.Run();
    // The source ID is empty, hence the double space before the arrow.
    EXPECT_EQ(st.message(), "Unsupported migration path:  -> debian");
    EXPECT_EQ(f.rec.text[1], "No repos.tar.gz found. Skipping repo restore.");
  }
  {
    // Dry run: nothing is unpacked, the strategy comes from what staging already holds.
    Fixture f;
    f.config.DryRun = true;
    f.t.Write("/etc/os-release", "ID=debian\nVERSION_CODENAME=bookworm\n");
    // Staging is pre-filled with a bullseye release while the archive holds rocky. Getting
    // same_family_upgrade shows the archive was not unpacked.
    f.t.Write("/root/Image/reposStaging/os-release", "ID=debian\nVERSION_CODENAME=bullseye\n");
    f.Archive({{"os-release", "ID=rocky\n"}});
    ASSERT_TRUE(f.Run().ok());
    EXPECT_EQ(f.rec.text[1], "[DRY RUN] Would extract repos.tar.gz to staging.");
    // Index 5 follows the start line, the dry-run line, the two release lines and the Source OS
    // line.
    EXPECT_EQ(f.rec.text[5], "Migration Strategy: same_family_upgrade");
  }
}

}  // namespace
}  // namespace kestran
