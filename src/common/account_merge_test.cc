/*
 * Checks the account-file merge: parsing single passwd and group lines, indexing a destination
 * tree's accounts, and merging source files from the image directory into the destination's
 * /etc/passwd, /etc/group, /etc/shadow and /etc/gshadow. Each merge appends only source entries
 * that collide with nothing, backs up the destination with `cp -a` first, and logs every skip with
 * a summary. The text log and the events are compared line by line. The same fixture also drives
 * failure cases, password masking in both logs and the helpers that decide which collisions are
 * listed for attention.
 */
#include "common/account_merge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "testing/fake_runner.h"
#include "testing/phase_fixture.h"

namespace kestran {
namespace {

using testing::Events;
using testing::Lines;
using testing::ModeOf;

// A destination tree with its own accounts, the image directory inside it, and real `cp`.
struct Fixture : testing::PhaseFixture {
  std::string pid = std::to_string(getpid());

  Fixture() {
    t.Mkdir("/root/Image");
    t.Write("/etc/passwd",
            "# local users\n"
            "root:x:0:0:root:/root:/bin/bash\n"
            "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
            "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n",
            0644);
    t.Write("/etc/group", "root:x:0:\nadm:x:4:alice\nalice:x:1000:\n", 0644);
    t.Write("/etc/shadow", "root:$6$destroot:19000:0:99999:7:::\nalice:$6$destalice:19000::::::\n",
            0640);
    t.Write("/etc/gshadow", "root:*::\nalice:!::\n", 0600);
  }
  // Where a merge must copy a destination file before appending to it, e.g.
  // "<root>/etc/passwd.backup.4242".
  std::string Backup(const std::string& file) const { return t.Path(file) + ".backup." + pid; }
};

// A line must split on ':' into exactly seven pieces, so a trailing colon gives eight. IDs take
// leading zeros and one sign ("007" → 7, "+8" → 8, "-2" → -2). "+-1" is bad syntax, and twenty
// nines are out of range.
TEST(ParseAccountLines, PasswdFieldsAndIds) {
  struct Case {
    const char* line;
    const char* error;  // empty: parses
    int64_t uid;
    int64_t gid;
  };
  const Case kCases[] = {
      {"bob:x:1001:1002:Bob B:/home/bob:/bin/sh", "", 1001, 1002},
      {"bob:x:007:+8::/home/bob:", "", 7, 8},
      {"nobody:x:-2:-2:::", "", -2, -2},
      {"bob:x:1001:1002:Bob:/home/bob", "invalid passwd format: expected 7 fields, got 6", 0, 0},
      {"bob:x:1001:1002:Bob:/home/bob:/bin/sh:", "invalid passwd format: expected 7 fields, got 8",
       0, 0},
      {"bob", "invalid passwd format: expected 7 fields, got 1", 0, 0},
      {"bob:x::1002:Bob:/home/bob:/bin/sh", "invalid UID: parsing \"\": invalid syntax", 0, 0},
      {"bob:x:1a:1002:Bob:/home/bob:/bin/sh", "invalid UID: parsing \"1a\": invalid syntax", 0, 0},
      {"bob:x:+-1:1002:Bob:/home/bob:/bin/sh", "invalid UID: parsing \"+-1\": invalid syntax", 0, 0},
      {"bob:x:99999999999999999999:1:::", "invalid UID: parsing \"99999999999999999999\": value out of range", 0, 0},
      {"bob:x:1001:staff:Bob:/home/bob:/bin/sh", "invalid GID: parsing \"staff\": invalid syntax", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    StatusOr<PasswdEntry> e = parsePasswdLine(c.line);
    // An empty error text means the line must parse; otherwise only the message is compared.
    if (*c.error != '\0') {
      EXPECT_EQ(e.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.status().message();
    EXPECT_EQ(e->UID, c.uid);
    EXPECT_EQ(e->GID, c.gid);
    // RawLine keeps the line exactly as given, so "007" is not rewritten as "7".
    EXPECT_EQ(e->RawLine, c.line);
  }
  // Commas inside the GECOS field stay part of that one field.
  StatusOr<PasswdEntry> full = parsePasswdLine("bob:pw:1:2:G,E:/h:/s");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->Username + "|" + full->Password + "|" + full->GECOS + "|" + full->HomeDir + "|" +
                full->Shell,
            "bob|pw|G,E|/h|/s");
}

TEST(ParseAccountLines, GroupFieldsAndIds) {
  struct Case {
    const char* line;
    const char* error;
    int64_t gid;
    const char* members;
  };
  // Group lines need exactly four fields; the member list is kept as raw text and may be empty
  // ("050" still gives GID 50).
  const Case kCases[] = {
      {"staff:x:50:alice,bob", "", 50, "alice,bob"},
      {"staff:x:050:", "", 50, ""},
      {"staff:x:50", "invalid group format: expected 4 fields, got 3", 0, ""},
      {"staff:x:50:alice:", "invalid group format: expected 4 fields, got 5", 0, ""},
      {"staff:x::", "invalid GID: parsing \"\": invalid syntax", 0, ""},
      {"staff:x:fifty:", "invalid GID: parsing \"fifty\": invalid syntax", 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    StatusOr<GroupEntry> e = parseGroupLine(c.line);
    if (*c.error != '\0') {
      EXPECT_EQ(e.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(e.ok()) << e.status().message();
    EXPECT_EQ(e->GID, c.gid);
    EXPECT_EQ(e->Members, c.members);
  }
}

TEST(ReadExistingAccounts, LaterLineWinsAndMalformedLinesAreLeftOut) {
  Fixture f;
  // Trace: "broken" has three fields and is dropped. by_name ends with a→12 because the later "a"
  // line replaces the first, and by_uid 10 ends as "b", the later holder of that UID.
  f.t.Write("/etc/passwd", "a:x:10:10:::\nbroken:x:11\nb:x:10:10:::\na:x:12:12:::\n");
  StatusOr<PasswdIndex> p = readExistingPasswd(f.t.root());
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->by_name.size(), 2u);
  EXPECT_EQ(p->by_name.at("a").UID, 12);
  EXPECT_EQ(p->by_uid.at(10).Username, "b");
  EXPECT_EQ(p->by_uid.count(11), 0u);
  f.t.Write("/etc/group", "g:x:5:\nh:x:5:\n");
  StatusOr<GroupIndex> g = readExistingGroup(f.t.root());
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->by_gid.at(5).GroupName, "h");
  // A missing destination file is an error, not an empty index.
  unlink(f.t.Path("/etc/group").c_str());
  EXPECT_FALSE(readExistingGroup(f.t.root()).ok());
}

TEST(SafeMergePasswdGroup, AppendsOnlyEntriesThatCollideWithNothing) {
  Fixture f;
  const std::string original_passwd = f.t.Read("/etc/passwd");
  // Comment and blank lines are passed over without being counted as skipped.
  f.t.Write("/root/Image/passwd",
            "# source users\n"
            "\n"
            "root:x:0:0:root:/root:/bin/bash\n"                       // name collision
            "  bob:x:1001:1001:Bob:/home/bob:/bin/bash  \n"           // new: trimmed and added
            "carol:x:0007:7:Carol:/home/carol:/bin/sh\n"              // new
            "mallory:x:1000:1000:M:/home/m:/bin/sh\n"                 // UID collision with alice
            "dave:x:7:7:Dave:/home/dave:/bin/sh\n"                    // "7" is carol's 0007
            "bob:x:1002:1002:Bob2:/home/bob2:/bin/sh\n"               // repeats bob
            "eve:$6$evehash:1003:1003:Eve:/home/eve:/bin/sh:\n"       // trailing colon
            "frank:x::1004:F:/home/f:/bin/sh\n");                     // empty UID
  f.t.Write("/root/Image/group",
            "adm:x:4:bob\n"
            "devs:x:2000:bob,carol\n"
            "ops:x:1000:\n"
            "devs:x:2001:\n"
            "qa:x:0020\n");
  // Entries added earlier in the same run join the collision check. Dave's "7" hits carol's "0007"
  // by numeric value, and the second bob hits the bob just added.
  safeMergePasswdGroupFiles(f.ctx);

  // Accepted lines are appended after the untouched original, trimmed but otherwise verbatim, so
  // carol keeps "0007".
  EXPECT_EQ(f.t.Read("/etc/passwd"),
            original_passwd +
                "bob:x:1001:1001:Bob:/home/bob:/bin/bash\n"
                "carol:x:0007:7:Carol:/home/carol:/bin/sh\n");
  // Only devs with GID 2000 is appended. adm and the second devs collide by name, ops collides
  // with alice's GID 1000, and qa has three fields.
  EXPECT_EQ(f.t.Read("/etc/group"), "root:x:0:\nadm:x:4:alice\nalice:x:1000:\ndevs:x:2000:bob,carol\n");
  EXPECT_EQ(ReadFileToString(f.Backup("/etc/passwd")).value(), original_passwd);
  EXPECT_EQ(ReadFileToString(f.Backup("/etc/group")).value(),
            "root:x:0:\nadm:x:4:alice\nalice:x:1000:\n");
  // The backup keeps the destination's 0644 mode.
  EXPECT_EQ(ModeOf(f.Backup("/etc/passwd")), 0644u);
  // Skipped counts include malformed lines while the collision counts do not: 6 = 2 username + 2
  // UID + eve + frank. Malformed lines are logged with the password field replaced by asterisks.
  EXPECT_EQ(f.rec.text,
            (Lines{
                "Merging user accounts from 'passwd' file with collision detection...",
                "Created backup: " + f.Backup("/etc/passwd"),
                "WARNING: Username collision: root (existing UID=0, source UID=0) - SKIPPED",
                "WARNING: UID collision: 1000 (existing user=alice, source user=mallory) - SKIPPED",
                "WARNING: UID collision: 7 (existing user=carol, source user=dave) - SKIPPED",
                "WARNING: Username collision: bob (existing UID=1001, source UID=1002) - SKIPPED",
                "WARNING: Skipping malformed passwd line: eve:********:1003:1003:Eve:/home/eve:/bin/sh:",
                "WARNING: Skipping malformed passwd line: frank:x::1004:F:/home/f:/bin/sh",
                // root is the same account on both hosts: nothing to look at.
                "WARNING: Users needing attention (not merged into /etc/passwd): mallory, dave, bob",
                "Passwd merge complete: 2 added, 6 skipped (2 username collisions, 2 UID collisions)",
                "Merging group accounts from 'group' file with collision detection...",
                "Created backup: " + f.Backup("/etc/group"),
                "WARNING: Group name collision: adm (existing GID=4, source GID=4) - SKIPPED",
                "WARNING: GID collision: 1000 (existing group=alice, source group=ops) - SKIPPED",
                "WARNING: Group name collision: devs (existing GID=2000, source GID=2001) - SKIPPED",
                "WARNING: Skipping malformed group line: qa:x:0020",
                "WARNING: Groups needing attention (not merged into /etc/group): ops, devs",
                "Group merge complete: 1 added, 4 skipped (2 group name collisions, 1 GID "
                "collisions)",
            }));
  EXPECT_EQ(f.rec.events,
            (Events{{"restoreConfigs_mergePasswd", R"({"message":"Merging /etc/passwd entries"})"},
                    {"restoreConfigs_mergeGroup", R"({"message":"Merging /etc/group entries"})"}}));

  // A second run adds nothing: every source entry now collides.
  const std::string after_passwd = f.t.Read("/etc/passwd");
  // The recorder is cleared so that back() is the second run's summary.
  f.rec = {};
  ASSERT_TRUE(mergePasswdFile(f.ctx, f.config.ImageDir + "/passwd").ok());
  EXPECT_EQ(f.t.Read("/etc/passwd"), after_passwd);
  // Trace: root, bob, carol and the second bob now collide by name. carol matches on both name and
  // UID but counts as a name collision, so names are checked first. mallory and dave collide on
  // UID, and eve and frank are malformed: 8 skipped.
  EXPECT_EQ(f.rec.text.back(),
            "Passwd merge complete: 0 added, 8 skipped (4 username collisions, 2 UID collisions)");
}

TEST(SafeMergeShadow, KeyedByNameAloneAndKeepsTheFilesClosed) {
  Fixture f;
  // The source files get mode 0000, unlike the readable destination files.
  f.t.Write("/root/Image/shadow",
            "# comment\n"
            "root:$6$srcroot:19000:0:99999:7:::\n"
            "mallory:$6$srcmallory:19000::::::\n"  // its passwd line collided on UID
            "mallory:$6$again:19000::::::\n"
            "nocolon\n",
            0000);
  f.t.Write("/root/Image/gshadow", "root:*::\nops:!::bob\n", 0000);
  safeMergeShadowFiles(f.ctx);

  // Shadow lines are matched by name only: mallory is added once and its repeat collides with it.
  // The colon-less "nocolon" line is appended as is and is not rejected as malformed.
  EXPECT_EQ(f.t.Read("/etc/shadow"),
            "root:$6$destroot:19000:0:99999:7:::\nalice:$6$destalice:19000::::::\n"
            "mallory:$6$srcmallory:19000::::::\nnocolon\n");
  EXPECT_EQ(f.t.Read("/etc/gshadow"), "root:*::\nalice:!::\nops:!::bob\n");
  // Appending leaves the destination at 0640, and each backup copies its file's mode.
  EXPECT_EQ(ModeOf(f.t.Path("/etc/shadow")), 0640u);
  EXPECT_EQ(ModeOf(f.Backup("/etc/shadow")), 0640u);
  EXPECT_EQ(ModeOf(f.Backup("/etc/gshadow")), 0600u);
  // root is listed for attention because its source hash differs from the destination's; the
  // logged lines name the user without the hash.
  EXPECT_EQ(f.rec.text,
            (Lines{
                "Merging shadow accounts from 'shadow' file with collision detection...",
                "Created backup: " + f.Backup("/etc/shadow"),
                "WARNING: Shadow entry collision for user 'root' - SKIPPED",
                "WARNING: Shadow entry collision for user 'mallory' - SKIPPED",
                "WARNING: Entries needing attention (not merged into /etc/shadow): root, mallory",
                "Shadow merge complete: 2 added, 2 skipped (2 collisions)",
                "Merging gshadow accounts from 'gshadow' file with collision detection...",
                "Created backup: " + f.Backup("/etc/gshadow"),
                "WARNING: Shadow entry collision for user 'root' - SKIPPED",  // "*": no password
                "Shadow merge complete: 1 added, 1 skipped (1 collisions)",
            }));
  EXPECT_EQ(f.rec.events,
            (Events{{"restoreConfigs_mergeShadow", R"({"message":"Merging /etc/shadow entries"})"},
                    {"restoreConfigs_mergeGshadow",
                     R"({"message":"Merging /etc/gshadow entries"})"}}));
}

TEST(SafeMerge, NoPasswordHashReachesEitherLog) {
  Fixture f;
  Logs file_logs;
  f.t.Mkdir("/var/log");
  Logs::OpenFiles(f.t.Path("/var/log/text.log"), f.t.Path("/var/log/events.json"), &file_logs);
  PhaseContext ctx{f.config, file_logs, f.runner, f.t.root()};
  // Every password field carries a distinct SECRET marker, so any leak into either log file is
  // caught by one search.
  f.t.Write("/etc/shadow", "root:$6$SECRET-A:19000::::::\n", 0640);
  f.t.Write("/root/Image/passwd",
            "old:$1$SECRET-B:1500:1500:::\nold:$1$SECRET-C:1500:1500::::\n");
  f.t.Write("/root/Image/group", "g:$1$SECRET-D:1500\n");
  f.t.Write("/root/Image/shadow",
            "root:$6$SECRET-E:19000::::::\nnew:$6$SECRET-F:1::::::\nnew:$6$SECRET-G:1::::::\n");
  f.t.Write("/root/Image/gshadow", "root:$6$SECRET-H::\n");
  f.t.Write("/etc/gshadow", "root:$6$SECRET-I::\n");
  safeMergePasswdGroupFiles(ctx);
  safeMergeShadowFiles(ctx);
  // Make a merge fail too, so error texts are covered.
  unlink(f.t.Path("/etc/shadow").c_str());
  // The second run fails on the removed /etc/shadow and adds an error event whose text must also
  // be free of hashes.
  safeMergeShadowFiles(ctx);
  fflush(file_logs.text_handle());
  fflush(file_logs.json_handle());
  const std::string text = f.t.Read("/var/log/text.log");
  const std::string json = f.t.Read("/var/log/events.json");
  // 1 added ("new"), 2 skipped (root and the repeated "new").
  EXPECT_NE(text.find("Shadow merge complete: 1 added, 2 skipped"), std::string::npos) << text;
  EXPECT_NE(json.find("shadow merge failed"), std::string::npos) << json;
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_EQ(json.find("SECRET"), std::string::npos) << json;
}

TEST(SafeMerge, AbsentSourcesAreSilentAndEmptyOnesStillBackUp) {
  Fixture f;
  // With no source files, nothing is logged, no event is sent and no backup is made.
  safeMergePasswdGroupFiles(f.ctx);
  safeMergeShadowFiles(f.ctx);
  EXPECT_EQ(f.rec.text, Lines{});
  EXPECT_EQ(f.rec.events, Events{});
  EXPECT_FALSE(PathExists(f.Backup("/etc/passwd")));

  // An empty file, or one holding only blank and comment lines, still counts as a source: it is
  // backed up and gets an all-zero summary.
  f.t.Write("/root/Image/passwd", "");
  f.t.Write("/root/Image/gshadow", "\n# nothing\n");
  safeMergePasswdGroupFiles(f.ctx);
  safeMergeShadowFiles(f.ctx);
  EXPECT_EQ(f.rec.text,
            (Lines{"Merging user accounts from 'passwd' file with collision detection...",
                   "Created backup: " + f.Backup("/etc/passwd"),
                   "Passwd merge complete: 0 added, 0 skipped (0 username collisions, 0 UID "
                   "collisions)",
                   "Merging gshadow accounts from 'gshadow' file with collision detection...",
                   "Created backup: " + f.Backup("/etc/gshadow"),
                   "Shadow merge complete: 0 added, 0 skipped (0 collisions)"}));
  EXPECT_TRUE(PathExists(f.Backup("/etc/gshadow")));
}

TEST(SafeMerge, FailuresAreReportedAndLeaveTheDestinationAlone) {
  Fixture f;
  testing::FakeCommandRunner fake;
  // Every `cp -a` exits with status 1, so each backup attempt fails.
  fake.OnPrefix({"cp", "-a"}, testing::FakeCommandRunner::Exit(1));
  PhaseContext ctx{f.config, f.logs, fake, f.t.root()};
  const std::string before = f.t.Read("/etc/passwd");
  f.t.Write("/root/Image/passwd", "bob:x:1001:1001:::\n");
  f.t.Write("/root/Image/group", "devs:x:2000:\n");
  f.t.Write("/root/Image/shadow", "bob:!:1::::::\n");
  // Without /etc/group, the group merge fails while reading the destination, before any backup is
  // tried.
  unlink(f.t.Path("/etc/group").c_str());
  safeMergePasswdGroupFiles(ctx);
  safeMergeShadowFiles(ctx);
  EXPECT_EQ(f.t.Read("/etc/passwd"), before);
  // Only two copies are attempted: group failed earlier and gshadow has no source file.
  EXPECT_EQ(fake.Transcript(),
            (Lines{"cp -a " + f.t.Path("/etc/passwd") + " " + f.Backup("/etc/passwd"),
                   "cp -a " + f.t.Path("/etc/shadow") + " " + f.Backup("/etc/shadow")}));
  const std::string no_group = "open " + f.t.Path("/etc/group") + ": No such file or directory";
  // Each failure logs "ERROR merging <kind>: <cause>" and sends an event "<kind> merge failed:
  // <cause>". The passwd destination stays byte for byte the same.
  EXPECT_EQ(f.rec.text,
            (Lines{"Merging user accounts from 'passwd' file with collision detection...",
                   "ERROR merging passwd: failed to create passwd backup: exit status 1",
                   "Merging group accounts from 'group' file with collision detection...",
                   "ERROR merging group: failed to read existing group: " + no_group,
                   "Merging shadow accounts from 'shadow' file with collision detection...",
                   "ERROR merging shadow: failed to create backup of /etc/shadow: exit status 1"}));
  EXPECT_EQ(f.rec.events,
            (Events{{"restoreConfigs_mergePasswd", R"({"message":"Merging /etc/passwd entries"})"},
                    {"restoreConfigs_error",
                     R"({"error":"passwd merge failed: failed to create passwd backup: exit status 1"})"},
                    {"restoreConfigs_mergeGroup", R"({"message":"Merging /etc/group entries"})"},
                    {"restoreConfigs_error",
                     R"({"error":"group merge failed: failed to read existing group: )" + no_group +
                         "\"}"},
                    {"restoreConfigs_mergeShadow", R"({"message":"Merging /etc/shadow entries"})"},
                    {"restoreConfigs_error",
                     R"({"error":"shadow merge failed: failed to create backup of /etc/shadow: exit status 1"})"}}));
}

TEST(SafeMerge, OverlongSourceLineEndsTheMergeAfterEarlierLines) {
  Fixture f;
  // The middle line is 70000 bytes, longer than the merge's line reader accepts.
  f.t.Write("/root/Image/passwd",
            "bob:x:1001:1001:::\n" + std::string(70000, 'z') + "\ncarol:x:1002:1002:::\n");
  Status s = mergePasswdFile(f.ctx, f.config.ImageDir + "/passwd");
  EXPECT_EQ(s.message(), "error reading source passwd: bufio.Scanner: token too long");
  // bob was appended before the long line stopped the read, so lines are written as they come;
  // carol after it is never reached.
  EXPECT_TRUE(EndsWith(f.t.Read("/etc/passwd"), "/bin/bash\nbob:x:1001:1001:::\n"));
}

}  // namespace
}  // namespace kestran

namespace kestran {
namespace {

TEST(CollisionAttention, OnlyWhatTheOperatorMustLookAt) {
  struct IdCase {
    int64_t existing, source;
    bool want;
  } ids[] = {{0, 0, false},        {106, 107, false},  // a package's system account, its own id per host
             {1000, 1001, true},   {999, 1000, true},   {1001, 1001, false}};
  for (const IdCase& c : ids) {
    SCOPED_TRACE(std::to_string(c.existing) + " " + std::to_string(c.source));
    EXPECT_EQ(CollisionNeedsAttention(c.existing, c.source), c.want);
  }
  struct ShadowCase {
    const char* existing;
    const char* source;
    bool want;
  } shadows[] = {{"root:$6$a:1::::::", "root:$6$a:2::::::", false},  // same password
                 {"root:$6$a:1::::::", "root:$6$b:1::::::", true},
                 {"daemon:*:1::::::", "daemon:*:1::::::", false},
                 {"alice:!:1::::::", "alice:!$6$locked:1::::::", false},
                 {"bob:$6$x:1::::::", "bob::1::::::", false},
                 {"adm:*::", "adm:$6$grouppw::", true}};
  for (const ShadowCase& c : shadows) {
    SCOPED_TRACE(std::string(c.existing) + " / " + c.source);
    EXPECT_EQ(ShadowCollisionNeedsAttention(c.existing, c.source), c.want);
  }
}

}  // namespace
}  // namespace kestran
