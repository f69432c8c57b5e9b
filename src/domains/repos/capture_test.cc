/*
 * Exercises BackupRepos against a fixture root. Each test writes source files, runs the phase, and
 * checks the archive by listing it with a real tar, along with the copies in reposBackup/ and the
 * recorded text and event logs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/files.h"
#include "config/config.h"
#include "domains/repos/repos.h"
#include "testing/phase_fixture.h"

namespace kestran {
namespace {

// Members of a real archive, listed by the real tar, sorted.
std::vector<std::string> Members(const std::string& archive) {
  // A separate real runner lists the archive, so the result reflects the actual tar contents. The
  // sort makes the comparison independent of list order, and blank lines are dropped.
  RealCommandRunner runner;
  CommandResult r = runner.Run(MakeCommand({"tar", "-tzf", archive}));
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  std::vector<std::string> names;
  for (const auto& l : SplitLines(r.out)) {
    if (!l.empty()) names.push_back(l);
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct Fixture : testing::PhaseFixture {
  // Runs the phase on the fixture's context, so each test can set files and config first.
  Status Run() { return BackupRepos(ctx); }
};

TEST(BackupRepos, RHELSourceArchivesRepoFilesAndOsReleaseAtTopLevel) {
  Fixture f;
  f.t.Write("/etc/os-release", "ID=\"rocky\"\nVERSION_ID=\"9.3\"\n");
  f.t.Write("/etc/redhat-release", "Rocky Linux release 9.3\n");
  // The dash-leading name checks that tar reads list entries as names rather than options, and
  // notes.txt checks the *.repo filter. redhat-release stays out of the archive because only
  // os-release is copied.
  for (const char* n : {"rocky.repo", "epel.repo", "-weird.repo"}) f.t.Write(std::string("/etc/yum.repos.d/") + n, "[x]\n");
  f.t.Write("/etc/yum.repos.d/notes.txt", "");
  ASSERT_TRUE(f.Run().ok());
  EXPECT_EQ(Members(f.config.ImageDir + "/repos.tar.gz"),
            (std::vector<std::string>{"-weird.repo", "epel.repo", "os-release", "rocky.repo"}));
  EXPECT_EQ(f.rec.events.front(), (std::pair<std::string, std::string>{"backupRepos_start", "{\"message\":\"Backing up repos...\"}"}));
  EXPECT_EQ(f.rec.text.back(), "Repository backup complete.");
  // Index 2 is the first repository copy: text[0] is the start line, text[1] is the OS info copy,
  // and "-weird.repo" sorts first in byte order.
  EXPECT_EQ(f.rec.text[2], "Copied /etc/yum.repos.d/-weird.repo -> " + f.config.ImageDir + "/reposBackup/-weird.repo");
}

TEST(BackupRepos, DebianSourceCarriesListAndSourcesFiles) {
  Fixture f;
  f.t.Write("/etc/os-release", "ID=debian\nVERSION_CODENAME=bookworm\n");
  f.t.Write("/etc/apt/sources.list.d/docker.list", "deb x bookworm stable\n");
  f.t.Write("/etc/apt/sources.list.d/debian.sources", "Suites: bookworm\n");
  // backup.list.save ends in neither .list nor .sources, so it is not copied. With no
  // /etc/apt/sources.list, only the sources.list.d files and os-release are archived.
  f.t.Write("/etc/apt/sources.list.d/backup.list.save", "");
  ASSERT_TRUE(f.Run().ok());
  EXPECT_EQ(Members(f.config.ImageDir + "/repos.tar.gz"),
            (std::vector<std::string>{"debian.sources", "docker.list", "os-release"}));
}

TEST(BackupRepos, NoRepositoriesOrDryRunMakesNoArchive) {
  {
    Fixture f;
    f.t.Write("/etc/redhat-release", "CentOS release 6\n");
    f.t.Write("/etc/os-release", "ID=rhel\n");
    // An empty yum.repos.d means nothing is recorded, so the release file is copied but no archive
    // is built.
    f.t.Mkdir("/etc/yum.repos.d");
    ASSERT_TRUE(f.Run().ok());
    EXPECT_TRUE(PathExists(f.config.ImageDir + "/reposBackup/os-release"));
    EXPECT_FALSE(PathExists(f.config.ImageDir + "/repos.tar.gz"));
  }
  {
    Fixture f;
    f.config.DryRun = true;
    f.t.Write("/etc/os-release", "ID=rocky\n");
    f.t.Write("/etc/yum.repos.d/a.repo", "[a]\n");
    ASSERT_TRUE(f.Run().ok());
    EXPECT_TRUE(IsDirectory(f.config.ImageDir + "/reposBackup"));
    EXPECT_FALSE(PathExists(f.config.ImageDir + "/reposBackup/a.repo"));
    EXPECT_FALSE(PathExists(f.config.ImageDir + "/repos.tar.gz"));
    std::string backup = f.config.ImageDir + "/reposBackup";
    // The exact text log shows that dry run adds no Copied lines and no archive line, while
    // reposBackup/ is still created.
    EXPECT_EQ(f.rec.text, (std::vector<std::string>{
                              "[Source] Backing up repository definitions...",
                              "[DRY RUN] Would copy OS info /etc/os-release -> " + backup + "/os-release",
                              "[DRY RUN] Would copy /etc/yum.repos.d/a.repo -> " + backup + "/a.repo",
                              "Repository backup complete.",
                          }));
  }
  {
    Fixture f;
    f.t.Write("/etc/os-release", "ID=rocky\n");
    f.t.Write("/root/Image", "");  // the image directory is a file
    Status st = f.Run();
    EXPECT_FALSE(st.ok());
    // Creating reposBackup/ beneath a regular file fails, so the phase returns before any copy and
    // its error event is the last one logged.
    EXPECT_EQ(f.rec.events.back().first, "backupRepos_error");
  }
}

}  // namespace
}  // namespace kestran
