/*
 * Exercises the file helpers in a throwaway tree from testing::TempRoot, whose Path maps a
 * root-relative name to a real path. Each test checks the returned status together with the
 * resulting contents or permission bits.
 */
#include "common/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_root.h"

namespace kestran {
namespace {

TEST(CopyFile, CreatesParentsAndKeepsExistingMode) {
  testing::TempRoot t;
  t.Write("/src", "new content", 0640);
  // "/a/b" does not exist yet, so this also checks that parents are created.
  ASSERT_TRUE(CopyFile(t.Path("/src"), t.Path("/a/b/dst")).ok());
  EXPECT_EQ(t.Read("/a/b/dst"), "new content");
  t.Write("/existing", "old", 0600);
  // The destination exists at 0600 while the source is 0640, and it must stay 0600 because
  // truncation leaves an existing mode alone.
  ASSERT_TRUE(CopyFile(t.Path("/src"), t.Path("/existing")).ok());
  struct stat st;
  stat(t.Path("/existing").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(t.Read("/existing"), "new content");
  EXPECT_FALSE(CopyFile(t.Path("/missing"), t.Path("/x")).ok());
}

TEST(CreateOrTruncatePrivateFile, EmptiesAnExistingFileAndTakesAwayOthersBits) {
  testing::TempRoot t;
  // Starting from 0644 shows that group and other read bits are taken away, not only that a new
  // file gets 0600.
  t.Write("/dump", "old rows", 0644);
  ASSERT_TRUE(CreateOrTruncatePrivateFile(t.Path("/dump")).ok());
  EXPECT_EQ(t.Read("/dump"), "");
  struct stat st;
  ASSERT_EQ(stat(t.Path("/dump").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(CreateOrTruncatePrivateFile(t.Path("/new")).ok());
  ASSERT_EQ(stat(t.Path("/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The missing parent makes open fail, and the message is compared exactly, strerror text
  // included.
  EXPECT_EQ(CreateOrTruncatePrivateFile(t.Path("/no/dir/x")).message(),
            "open " + t.Path("/no/dir/x") + ": No such file or directory");
}

TEST(LineFiles, WriteAppendsTrimmedLinesOnlyToExistingFile) {
  testing::TempRoot t;
  // Nothing exists at "/absent", and the call must not create it.
  WriteLinesToFile(t.Path("/absent"), "a\nb\n");
  EXPECT_FALSE(t.Exists("/absent"));
  t.Write("/list", "first\n");
  // Surrounding spaces and tabs are trimmed, and blank or all-space lines are dropped, with the
  // result landing after "first".
  WriteLinesToFile(t.Path("/list"), "  a  \n\n\tb\n   \n");
  EXPECT_EQ(t.Read("/list"), "first\na\nb\n");
  t.Write("/read", "\n  x \n\n\ty\n  \nz");
  auto lines = ReadLines(t.Path("/read"));
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(*lines, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_FALSE(ReadLines(t.Path("/nope")).ok());
}

TEST(IsExecutable, RegularFilesWithExecuteBitsOnly) {
  testing::TempRoot t;
  t.Write("/bin/tool", "#!/bin/sh\n", 0755);
  t.Write("/bin/data", "x", 0644);
  // Only the group execute bit is set, which still counts.
  t.Write("/bin/group-only", "x", 0610);
  t.Mkdir("/bin/dir");
  chmod(t.Path("/bin/dir").c_str(), 0755);
  // The link must be followed to reach the 0755 regular file.
  symlink(t.Path("/bin/tool").c_str(), t.Path("/bin/link").c_str());
  EXPECT_TRUE(IsExecutable(t.Path("/bin/tool")));
  EXPECT_TRUE(IsExecutable(t.Path("/bin/link")));
  EXPECT_TRUE(IsExecutable(t.Path("/bin/group-only")));
  EXPECT_FALSE(IsExecutable(t.Path("/bin/data")));
  EXPECT_FALSE(IsExecutable(t.Path("/bin/dir")));
  EXPECT_FALSE(IsExecutable(t.Path("/bin/missing")));
}

TEST(TimeAEST, TenHoursAheadOfUTC) {
  // 2024-12-31 14:00:00 UTC
  EXPECT_EQ(FormatAEST(1735653600), "01/01/2025 00:00:00");
  // Epoch zero plus ten hours.
  EXPECT_EQ(FormatAEST(0), "01/01/1970 10:00:00");
}

TEST(Text, QuotingAndPaths) {
  EXPECT_EQ(ShellQuote("/root/Image"), "/root/Image");
  EXPECT_EQ(ShellQuote("/my dir/it's"), "'/my dir/it'\\''s'");
  EXPECT_EQ(ShellQuote(""), "''");
  // "$" and the parentheses fall outside the bare set, so the word comes back single-quoted.
  EXPECT_EQ(ShellQuote("$(reboot)"), "'$(reboot)'");
  EXPECT_EQ(CleanPath("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(BaseName("/usr/bin/tar"), "tar");
  EXPECT_EQ(DirName("/usr/bin/tar"), "/usr/bin");
  EXPECT_EQ(DirName("tar"), ".");
  EXPECT_EQ(SplitFields("  a \t b\n"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kestran
