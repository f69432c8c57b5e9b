/*
 * Checks how source-release lookup selects candidates, falls back between patterns, orders its
 * tries and words its log lines, using a temporary tree. It also checks the destination lookup's
 * file order through TempRoot's SysRoot. A LogRecord attached to the Logs collects each logged
 * text so it can be compared exactly.
 */
#include "common/source_release.h"

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace kestran {
namespace {

TEST(SourceRelease, StagedCopiesArePickedByPatternAndParsed) {
  testing::TempRoot t;
  std::string staging = ReposStagingDir(t.Path("/img"));
  Logs logs;
  LogRecord rec;
  logs.set_recorder(&rec);

  // The staging directory does not exist yet, so the result is an empty record plus the "Using
  // defaults" line.
  EXPECT_EQ(FindSourceOSInfo(staging, &logs).ID, "");
  t.Write("/img/reposStaging/redhat-release", "Rocky Linux release 9.3 (Blue Onyx)\n");
  t.Write("/img/reposStaging/zz-release", "ID=centos\nVERSION_ID=7\n");
  // No os-release name exists yet, so both release files are picked, in sorted order.
  EXPECT_EQ(StagedReleaseFiles(staging),
            (std::vector<std::string>{staging + "/redhat-release", staging + "/zz-release"}));
  // The log shows that redhat-release, tried first, gave no record, so zz-release supplied the
  // result.
  EXPECT_EQ(FindSourceOSInfo(staging, &logs).ID, "centos");

  t.Write("/img/reposStaging/os-release",
          "ID=\"Rocky\"\nVERSION_ID=\"9.3\"\nPRETTY_NAME=\"Rocky Linux 9.3 (Blue Onyx)\"\n");
  // Once an os-release name exists, the other release files drop out.
  EXPECT_EQ(StagedReleaseFiles(staging), (std::vector<std::string>{staging + "/os-release"}));
  EXPECT_EQ(FindSourceOSInfo(staging, &logs).VersionID, "9.3");
  // The logged ID appears lower-cased and unquoted, as the parser returns it.
  EXPECT_EQ(rec.text,
            (std::vector<std::string>{
                "No recognized OS release file found in staging. Using defaults.",
                "Found source OS info in " + staging + "/zz-release: {ID:centos VersionID:7 "
                "Codename: PrettyName:}",
                "Found source OS info in " + staging + "/os-release: {ID:rocky VersionID:9.3 "
                "Codename: PrettyName:Rocky Linux 9.3 (Blue Onyx)}",
            }));
}

TEST(SourceRelease, DestinationFactsFromTheFirstParsableFile) {
  testing::TempRoot t;
  Logs logs;
  LogRecord rec;
  logs.set_recorder(&rec);
  // Nothing exists under the root: the result is an empty record and no log line.
  EXPECT_EQ(ParseDestinationOSInfo(t.root(), &logs).ID, "");
  t.Write("/etc/os-release", "NAME=only\n");
  t.Write("/etc/lsb-release", "ID=ubuntu\nVERSION_CODENAME=jammy\n");
  // os-release yields no record and redhat-release is absent, so lsb-release is the only file
  // logged.
  EXPECT_EQ(ParseDestinationOSInfo(t.root(), &logs).Codename, "jammy");
  EXPECT_EQ(rec.text, (std::vector<std::string>{
                          "Local OS info from /etc/lsb-release: {ID:ubuntu VersionID: "
                          "Codename:jammy PrettyName:}"}));
}

}  // namespace
}  // namespace kestran
