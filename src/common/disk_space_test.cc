/*
 * Tests the disk-space helpers against temporary directory trees and a fake command runner that is
 * given an expected reply for each exact argument list. DfArgv rebuilds the ssh df command, so
 * each registered reply matches what GetRemoteDiskSpace runs word for word. The checks cover
 * directory sizing with a symlink, address and path validation, df parsing, the boundary of the
 * quarter margin, and the warnings that let a transfer or a dump continue.
 */
#include "common/disk_space.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;

// The path is the final word exactly as handed to the runner, so a caller passes it already quoted
// where quoting applies, such as "'/my image'".
std::vector<std::string> DfArgv(const std::string& ip, const std::string& path) {
  return {"ssh", "-o", "ConnectTimeout=10", "-o", "BatchMode=yes", "root@" + ip, "df", "--output=avail", "-B1", path};
}

TEST(DiskSpace, DirectorySizeCountsLinksNotTargets) {
  testing::TempRoot t;
  t.Write("/d/a", std::string(1000, 'x'));
  t.Write("/d/sub/b", std::string(24, 'x'));
  t.Write("/big", std::string(100000, 'x'));
  std::string target = t.Path("/big");
  // The link sits inside /d and points at the 100000-byte file outside it.
  ASSERT_EQ(symlink(target.c_str(), t.Path("/d/link").c_str()), 0);
  auto size = GetDirectorySize(t.Path("/d"));
  ASSERT_TRUE(size.ok());
  // The expected sum is 1000 + 24 file bytes plus the link's own size, which is the length of the
  // target path it stores; the big target adds nothing.
  EXPECT_EQ(*size, static_cast<int64_t>(1024 + target.size()));
  // A missing root sums to 0 without an error, while GetDiskSpace on the same kind of path does
  // fail.
  EXPECT_EQ(*GetDirectorySize(t.Path("/missing")), 0);
  EXPECT_GT(*GetDiskSpace(t.path()), 0u);
  EXPECT_TRUE(GetDiskSpace(t.Path("/missing")).status().message().rfind("failed to get disk space for ", 0) == 0);
}

TEST(DiskSpace, Validation) {
  EXPECT_TRUE(validateIPAddress("10.1.2.3").ok());
  // An IPv6 literal is valid, but a host name is rejected because only literals pass.
  EXPECT_TRUE(validateIPAddress("fd42:1ab::2").ok());
  EXPECT_EQ(validateIPAddress("dest.example").message(), "invalid IP address format: dest.example");
  EXPECT_EQ(validatePath("/x/$HOME").message(), "path contains invalid characters: /x/$HOME");
  EXPECT_EQ(validatePath("/a;b").message(), "path contains invalid characters: /a;b");
  EXPECT_EQ(validatePath("rel/dir").message(), "path must be absolute: rel/dir");
  // Doubled and trailing slashes are accepted.
  EXPECT_TRUE(validatePath("/root//Image/").ok());
  EXPECT_EQ(HostForCopy("fd42:1ab::2"), "[fd42:1ab::2]");
  EXPECT_EQ(HostForCopy("127.77.0.2"), "127.77.0.2");
}

TEST(DiskSpace, RemoteQueryQuotesPathAndParses) {
  FakeCommandRunner r;
  // "/my image/" is cleaned and quoted to "'/my image'", and the padded header is trimmed away
  // before parsing.
  r.On(DfArgv("10.0.0.9", "'/my image'"), FakeCommandRunner::Ok("     Avail\n123456\n"));
  // A reply with only the header has fewer than two lines.
  r.On(DfArgv("10.0.0.9", "/hdr"), FakeCommandRunner::Ok("Avail\n"));
  // "lots" fails the digits-only check.
  r.On(DfArgv("10.0.0.9", "/bad"), FakeCommandRunner::Ok("Avail\nlots\n"));
  EXPECT_EQ(*GetRemoteDiskSpace(r, "10.0.0.9", "/my image/"), 123456u);
  EXPECT_EQ(GetRemoteDiskSpace(r, "10.0.0.9", "/hdr").status().message(), "unexpected df output format");
  EXPECT_TRUE(GetRemoteDiskSpace(r, "10.0.0.9", "/bad").status().message().rfind("failed to parse available space: ", 0) == 0);
  EXPECT_EQ(GetRemoteDiskSpace(r, "host", "/x").status().message(),
            "invalid destination IP: invalid IP address format: host");
  EXPECT_EQ(GetRemoteDiskSpace(r, "10.0.0.9", "/x;rm").status().message(),
            "invalid remote path: path contains invalid characters: /x;rm");
  // Every call that was made matched a registered argument list.
  EXPECT_TRUE(r.unexpected().empty());
}

TEST(DiskSpace, CheckDiskSpaceBoundaryAndWarnings) {
  testing::TempRoot t;
  t.Write("/img/f", std::string(4000, 'x'));
  const std::string img = t.Path("/img");
  // The single 4000-byte file gives size 4000 and need 5000.
  int64_t size = *GetDirectorySize(img);
  uint64_t need = static_cast<uint64_t>(size + size / 4);
  // Each case gives the df reply, the expected error (empty means Ok) and the last log line. With
  // need at 5000 bytes, every MB figure truncates to 0, so the short case reads "need 0 MB, have 0
  // MB" and ends on the remote-space line.
  struct Case {
    std::string name;
    CommandResult df;
    std::string error;
    std::string last_line;
  } cases[] = {
      {"exact", FakeCommandRunner::Ok("Avail\n" + std::to_string(need) + "\n"), "", "  Disk space check: PASSED"},
      {"one byte short", FakeCommandRunner::Ok("Avail\n" + std::to_string(need - 1) + "\n"),
       "insufficient disk space on destination: need 0 MB, have 0 MB", "  Remote available space: 0 MB"},
      {"header only", FakeCommandRunner::Ok("Avail\n"), "", "Continuing anyway - please ensure destination has sufficient space"},
      {"ssh fails", FakeCommandRunner::Exit(255), "", "Continuing anyway - please ensure destination has sufficient space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCommandRunner r;
    // Local and remote paths are both img, so the df argument list is fixed for every case.
    r.On(DfArgv("10.0.0.9", img), c.df);
    Logs logs;
    LogRecord rec;
    logs.set_recorder(&rec);
    Status s = CheckDiskSpace(r, "10.0.0.9", img, img, logs);
    EXPECT_EQ(s.message(), c.error);
    EXPECT_EQ(rec.text.back(), c.last_line);
    EXPECT_EQ(rec.text[0], "Checking disk space on source and destination...");
  }
  FakeCommandRunner none;
  Logs logs;
  LogRecord rec;
  logs.set_recorder(&rec);
  // A host name fails validation, which is only a warning, so the check still returns Ok.
  EXPECT_TRUE(CheckDiskSpace(none, "dest.example", img, img, logs).ok());
  // The warning is the fourth line, after the opening line, the directory size and the local
  // space.
  EXPECT_EQ(rec.text[3], "WARNING: Could not check remote disk space: invalid destination IP: invalid IP address format: dest.example");
  // Validation rejected the address before any command was built.
  EXPECT_TRUE(none.calls().empty());
  // A missing local path is a hard error that comes before any remote query.
  EXPECT_TRUE(CheckDiskSpace(none, "10.0.0.9", t.Path("/missing"), "/x", logs).message().rfind(
                  "could not check local disk space: ", 0) == 0);
}

TEST(DiskSpace, CheckDumpSpace) {
  testing::TempRoot t;
  const std::string dir = t.path();
  Logs logs;
  LogRecord rec;
  logs.set_recorder(&rec);

  // Free space moves while other programs write, so only its line's start is fixed.
  ASSERT_TRUE(CheckDumpSpace(uint64_t{4 * 1048576}, "PostgreSQL", dir, logs).ok());
  ASSERT_EQ(rec.text.size(), 4u);
  EXPECT_EQ(rec.text[2].rfind("Available space: ", 0), 0u) << rec.text[2];
  // The free-space line is blanked so the remaining lines can be compared exactly.
  rec.text[2] = "";
  EXPECT_EQ(rec.text, (std::vector<std::string>{
                          "Estimated PostgreSQL database size: 4 MB",
                          "Required space (with 25% buffer): 5 MB", "",
                          "✓ Sufficient disk space available for PostgreSQL backup"}));

  // The whole file system as the estimate leaves no room for the quarter on top.
  Status s = CheckDumpSpace(*GetDiskSpace(dir) + 1048576, "MySQL", dir, logs);
  EXPECT_EQ(s.message().rfind("Insufficient disk space for MySQL backup: need ", 0), 0u) << s.message();

  // Even a zero estimate measures the directory, so a missing one fails with the system error
  // text.
  EXPECT_EQ(CheckDumpSpace(uint64_t{0}, "MySQL", t.Path("/missing"), logs).message(),
            "Failed to check available disk space: failed to get disk space for " + t.Path("/missing") +
                ": No such file or directory");

  // The record is reset so only this call's lines are compared.
  rec = LogRecord();
  // With a failed estimate the directory is never measured, so the missing path does not matter.
  EXPECT_TRUE(CheckDumpSpace(Status::Error("exit status 1"), "MySQL", t.Path("/missing"), logs).ok());
  EXPECT_EQ(rec.text, (std::vector<std::string>{"WARNING: Could not estimate database size: exit status 1",
                                                "Proceeding with backup anyway (use caution)"}));
}

}  // namespace
}  // namespace kestran
