/*
 * Exercises the tar.gz extractor and writer end to end. Each ExtractTest case writes a raw archive
 * under a fresh temporary root and unpacks it into /stage through the extract helper. It then
 * compares the ordered hook reports with the files that appear in /stage and in the sibling
 * /outside directory. The writer test works the other way round: it stores files with TarGzWriter
 * and checks the result with the system tar binary, first by listing and then by unpacking.
 */
#include "common/archive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/process.h"
#include "testing/temp_root.h"
#include "testing/test_archive.h"

namespace kestran {
namespace {

using testing::Member;
using testing::TempRoot;
using testing::WriteRawArchive;

// Everything one extraction produced: the returned status and every hook message. A test can then
// compare the whole sequence of refusals, failed links and skips in one assertion.
struct Outcome {
  Status status;
  std::vector<std::string> reports;  // in order, one line per hook call
};

// All three hooks append a tagged line to the same vector, so the reports appear in the order in
// which the extractor met the entries.
Outcome extract(const std::string& archive, const std::string& dest) {
  Outcome o;
  ExtractHooks hooks;
  hooks.refused = [&](const std::string& m) { o.reports.push_back("refused: " + m); };
  hooks.symlink_failed = [&](const std::string& l, const std::string& t, const std::string& err) {
    o.reports.push_back("symlink failed: " + l + " -> " + t + ": " + err);
  };
  hooks.skipped = [&](const std::string& n, int type) {
    o.reports.push_back("skipped: " + n + " type " + std::to_string(type));
  };
  o.status = ExtractTarGz(archive, dest, hooks);
  return o;
}

// readlink adds no terminating zero, so the string is built from the returned length. An empty
// result means the path is not a link or could not be read.
std::string linkTarget(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// Each test gets its own temporary root, with /stage as the extraction target and an empty
// /outside beside it. Any entry that lands outside the target therefore shows up as a file under
// /outside.
class ExtractTest : public ::testing::Test {
 protected:
  ExtractTest() {
    t_.Mkdir("/stage");
    t_.Mkdir("/outside");
    dest_ = t_.Path("/stage");
    archive_ = t_.Path("/a.tar.gz");
  }
  TempRoot t_;
  std::string dest_;
  std::string archive_;
};

// Absolute names are placed under the target rather than refused: /etc/abs.conf becomes
// /stage/etc/abs.conf and produces no report. Names that climb above the target through ".." steps
// are refused. ok/./nested/../file collapses to ok/file and keeps its 0750 mode, and the "."
// directory entry is accepted silently.
TEST_F(ExtractTest, HostileNamesStayInsideTheDirectory) {
  WriteRawArchive(archive_, {
      {"/etc/abs.conf", '0', "abs\n"},
      {"../outside/dotdot", '0', "x"},
      {"sub/../../outside/dotdot2", '0', "x"},
      {"ok/./nested/../file", '0', "fine", 0750},
      {".", '5'},
      {"..", '5'},
  });
  Outcome o = extract(archive_, dest_);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  EXPECT_EQ(o.reports, (std::vector<std::string>{
      "refused: tar entry ../outside/dotdot would land outside " + dest_,
      "refused: tar entry sub/../../outside/dotdot2 would land outside " + dest_,
      "refused: tar entry ../ would land outside " + dest_,  // directories get a trailing "/"
  }));
  EXPECT_EQ(t_.Read("/stage/etc/abs.conf"), "abs\n");
  EXPECT_EQ(t_.Read("/stage/ok/file"), "fine");
  struct stat st;
  ASSERT_EQ(stat(t_.Path("/stage/ok/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_FALSE(t_.Exists("/outside/dotdot"));
  EXPECT_FALSE(t_.Exists("/outside/dotdot2"));
  EXPECT_FALSE(t_.Exists("/etc/abs.conf"));
}

// Link entries are created whatever they point at, as dir and the dangling plain show. No later
// entry may be written through such a link. A file or directory below a link to an outside
// directory, a path below a relative link leading out, and a file whose name already holds a link
// to an outside file are all refused, and each message names the link's path.
TEST_F(ExtractTest, NothingIsWrittenThroughALinkAnEarlierEntryCreated) {
  t_.Write("/outside/victim", "original\n");
  WriteRawArchive(archive_, {
      {"dir", '2', t_.Path("/outside")},          // absolute link to a directory outside
      {"dir/planted", '0', "evil"},               // a file through it
      {"dir/sub", '5'},                           // a directory through it
      {"rel", '2', "../outside"},                 // relative link leading out
      {"rel/deeper/planted2", '0', "evil"},
      {"victim", '2', t_.Path("/outside/victim")},  // link to a file outside
      {"victim", '0', "overwritten"},             // then a file of the same name
      {"plain", '2', "target-that-does-not-exist"},
  });
  Outcome o = extract(archive_, dest_);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  EXPECT_EQ(o.reports, (std::vector<std::string>{
      "refused: tar entry dir/planted would be written through the symbolic link " + dest_ + "/dir",
      "refused: tar entry dir/sub/ would be written through the symbolic link " + dest_ + "/dir",
      "refused: tar entry rel/deeper/planted2 would be written through the symbolic link " + dest_ + "/rel",
      "refused: tar entry victim would be written through the symbolic link " + dest_ + "/victim",
  }));
  // The outside file keeps its content, so the refusal came before any open that would have
  // followed the link.
  EXPECT_EQ(t_.Read("/outside/victim"), "original\n");
  EXPECT_FALSE(t_.Exists("/outside/planted"));
  EXPECT_FALSE(t_.Exists("/outside/sub"));
  EXPECT_FALSE(t_.Exists("/outside/deeper"));
  // The links themselves are unpacked as links.
  EXPECT_EQ(linkTarget(dest_ + "/dir"), t_.Path("/outside"));
  EXPECT_EQ(linkTarget(dest_ + "/plain"), "target-that-does-not-exist");
}

// The skipped hook receives the type flag character as an int: '3' (character device) reports 51,
// '6' (FIFO) reports 54 and '1' (hard link) reports 49. None of these entries leaves anything in
// /stage, and the regular file next to them still unpacks.
TEST_F(ExtractTest, DevicesFifosAndHardLinksAreNeverCreated) {
  WriteRawArchive(archive_, {
      {"etc/systemd/system/masked.service", '3'},
      {"run/app.fifo", '6'},
      {"bin/tool", '0', "#!/bin/sh\n", 0755},
      {"bin/alias", '1', "bin/tool"},
  });
  Outcome o = extract(archive_, dest_);
  ASSERT_TRUE(o.status.ok()) << o.status.message();
  EXPECT_EQ(o.reports, (std::vector<std::string>{
      "skipped: etc/systemd/system/masked.service type 51",
      "skipped: run/app.fifo type 54",
      "skipped: bin/alias type 49",
  }));
  EXPECT_FALSE(t_.Exists("/stage/etc/systemd/system/masked.service"));
  EXPECT_FALSE(t_.Exists("/stage/run/app.fifo"));
  EXPECT_FALSE(t_.Exists("/stage/bin/alias"));
  EXPECT_EQ(t_.Read("/stage/bin/tool"), "#!/bin/sh\n");
}

// A second link entry with the same name does not replace the first. Creating it fails with the
// system's "File exists" text, which goes to symlink_failed, and the link keeps the target "one".
// The extraction as a whole still succeeds.
TEST_F(ExtractTest, ExistingSymlinkAtALinkEntryIsReported) {
  WriteRawArchive(archive_, {{"l", '2', "one"}, {"l", '2', "two"}});
  Outcome o = extract(archive_, dest_);
  ASSERT_TRUE(o.status.ok());
  EXPECT_EQ(o.reports, (std::vector<std::string>{"symlink failed: " + dest_ + "/l -> two: File exists"}));
  EXPECT_EQ(linkTarget(dest_ + "/l"), "one");
}

// A path that does not exist and a file that is not gzip data both fail the whole call rather than
// producing per-entry reports.
TEST_F(ExtractTest, CorruptOrMissingArchiveIsAnError) {
  EXPECT_FALSE(extract(t_.Path("/missing.tar.gz"), dest_).status.ok());
  t_.Write("/bad.tar.gz", "this is not gzip at all, not even close to a tar header");
  EXPECT_FALSE(extract(t_.Path("/bad.tar.gz"), dest_).status.ok());
}

// The stored path is well over the 100 bytes of a plain tar name field, and real tar must still
// list it in full. The owner and group names me and mine exist only in the passwd and group files
// written under the temporary root handed to Create. The symbolic link is stored as a regular file
// holding its target's 13 bytes, the setuid bit survives, and the FIFO is stored as a FIFO entry.
TEST(TarGzWriterTest, RealTarReadsWhatTheWriterStores) {
  TempRoot t;
  const std::string long_dir = "/opt/" + std::string(120, 'd');
  t.Write(long_dir + "/long-named-file", "long\n", 0640);
  t.Write("/usr/local/bin/suid", "s", 04755);
  t.Write("/srv/target", "through link\n");
  ASSERT_EQ(symlink(t.Path("/srv/target").c_str(), t.Path("/srv/link").c_str()), 0);
  ASSERT_EQ(mkfifo(t.Path("/srv/fifo").c_str(), 0600), 0);
  t.Write("/etc/passwd", "me:x:" + std::to_string(getuid()) +
                             ":" + std::to_string(getgid()) + "::/:/bin/sh\n");
  t.Write("/etc/group", "mine:x:" + std::to_string(getgid()) + ":\n");

  const std::string path = t.Path("/out.tar.gz");
  auto w = TarGzWriter::Create(path, 0600, t.path());
  ASSERT_TRUE(w.ok()) << w.status().message();
  for (const std::string& p : {long_dir + "/long-named-file", std::string("/usr/local/bin/suid"),
                              std::string("/srv/link"), std::string("/srv/fifo")})
    ASSERT_TRUE((*w)->Add(t.Path(p), p.substr(1)).ok()) << p;
  // A failed Add for a missing source leaves the writer usable: Close still succeeds and the
  // listing holds exactly the four earlier entries.
  EXPECT_FALSE((*w)->Add(t.Path("/nope"), "nope").ok());
  ASSERT_TRUE((*w)->Close().ok());

  CommandResult list = DefaultRunner().Run(MakeCommand({"tar", "-tvzf", path}));
  ASSERT_TRUE(list.status.ok()) << list.err;
  std::vector<std::string> lines = SplitLines(TrimSpace(list.out));
  ASSERT_EQ(lines.size(), 4u) << list.out;
  EXPECT_TRUE(StartsWith(lines[0], "-rw-r----- me/mine ")) << lines[0];
  EXPECT_TRUE(EndsWith(lines[0], long_dir.substr(1) + "/long-named-file")) << lines[0];
  EXPECT_TRUE(StartsWith(lines[1], "-rwsr-xr-x ")) << lines[1];
  EXPECT_TRUE(StartsWith(lines[2], "-rw-r--r-- ")) << lines[2];  // the link stored as its target
  EXPECT_NE(lines[2].find(" 13 "), std::string::npos) << lines[2];
  EXPECT_TRUE(EndsWith(lines[2], " srv/link")) << lines[2];
  EXPECT_TRUE(StartsWith(lines[3], "prw------- ")) << lines[3];

  TempRoot out;
  // The FIFO entry is excluded so that unpacking creates no FIFO in the output tree.
  CommandResult x = DefaultRunner().Run(MakeCommand({"tar", "-xzf", path, "-C", out.path(), "--exclude=srv/fifo"}));
  ASSERT_TRUE(x.status.ok()) << x.err;
  EXPECT_EQ(out.Read(long_dir + "/long-named-file"), "long\n");
  EXPECT_EQ(out.Read("/srv/link"), "through link\n");
  struct stat st;
  ASSERT_EQ(lstat(out.Path("/srv/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The archive file itself gets the 0600 mode passed to Create.
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kestran
