/*
 * Tests the restore phase against a destination tree whose account archive is built with real tar
 * from given source files. One trace covers every collision kind in all four merges, the exact
 * lines appended, the modes kept and hashes kept out of the logs. It also covers a second run in
 * which the earlier appends collide. Other cases cover a missing archive, a dry run, a failed
 * unpack that still merges staging leftovers, and destinations that are never created.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "domains/accounts/accounts.h"
#include "testing/fake_runner.h"
#include "testing/phase_fixture.h"

namespace kestran {
namespace {

using testing::Events;
using testing::Lines;
using testing::ModeOf;

// The comment line has no colon, so it never enters the merge maps; svc's UID text is "100".
constexpr char kDestPasswd[] =
    "# destination users\n"
    "root:x:0:0:root:/root:/bin/bash\n"
    "alice:x:1000:1000::/home/alice:/bin/bash\n"
    "svc:x:100:100::/var/svc:/sbin/nologin\n";
// Destination hashes differ from the source's, so the root shadow entries differ in full.
constexpr char kDestShadow[] = "root:$6$DESTROOT:19000::::::\nalice:$6$DESTALICE:19000::::::\n";

// A destination tree; the account archive is built with real tar from the given source files.
struct RestoreFixture : testing::PhaseFixture {
  RestoreFixture() {
    t.Mkdir("/root/Image");
    t.Write("/etc/passwd", kDestPasswd, 0644);
    // Group 1000 belongs to alice, which the source group staff collides with by GID.
    t.Write("/etc/group", "root:x:0:\nadm:x:4:alice\nalice:x:1000:\n", 0644);
    t.Write("/etc/shadow", kDestShadow, 0640);
    t.Write("/etc/gshadow", "root:*::\nadm:*::alice\n", 0600);
  }
  // Writes each source file 0600 under /src and packs only the named files; the staging shadow
  // later shows that mode kept by extraction.
  void Archive(const std::vector<std::pair<std::string, std::string>>& files) {
    t.Mkdir("/src");
    std::vector<std::string> argv = {"tar", "-czf", image + "/userGroupFiles.tar.gz", "-C",
                                     t.Path("/src")};
    for (const auto& [name, content] : files) {
      t.Write("/src/" + name, content, 0600);
      argv.push_back(name);
    }
    ASSERT_TRUE(runner.Run(MakeCommand(argv)).status.ok());
  }
};

TEST(RestoreUsersGroups, AppendsNewEntriesAndReportsCollisions) {
  RestoreFixture f;
  // For passwd, root and alice collide by name and mallory by UID 1000. bob, old, the second bob
  // and the comment line are appended, 4 in all, and short has two fields and is dropped.
  f.Archive({
      {"passwd",
       "root:x:0:0:root:/root:/bin/bash\n"        // identical UID
       "alice:x:1001:1001::/home/alice:/bin/sh\n"  // other UID
       "  bob:x:1002:1002::/home/bob:/bin/sh  \n"  // new, trimmed
       "mallory:x:1000:1000::/home/m:/bin/sh\n"    // UID taken by alice
       "old:x:0100:100::/home/old:/bin/sh\n"       // "0100" is not "100"
       "bob:x:1002:1002::/home/bob:/bin/sh\n"      // repeats only a source entry: appended too
       "short:x\n"
       "# comment:x:77:77:::\n"},                  // has 3 fields: an entry
      {"group", "adm:x:4:bob\nstaff:x:1000:\ndevs:x:3000:bob\n"},
      {"shadow",
       "root:$6$SRCROOT:19000::::::\nmallory:$6$SRCMALLORY:19000::::::\nnocolon\n"},
      {"gshadow", "adm:*::bob\ndevs:!::bob\n"},
  });
  ASSERT_TRUE(RestoreUsersGroups(f.ctx).ok());

  EXPECT_EQ(f.t.Read("/etc/passwd"),
            std::string(kDestPasswd) +
                "bob:x:1002:1002::/home/bob:/bin/sh\n"
                "old:x:0100:100::/home/old:/bin/sh\n"
                "bob:x:1002:1002::/home/bob:/bin/sh\n"
                "# comment:x:77:77:::\n");
  // adm has the same GID and is skipped, staff's GID 1000 is alice's, and only devs is new.
  EXPECT_EQ(f.t.Read("/etc/group"), "root:x:0:\nadm:x:4:alice\nalice:x:1000:\ndevs:x:3000:bob\n");
  // mallory's shadow line is appended although its passwd line was not; nocolon is ignored.
  EXPECT_EQ(f.t.Read("/etc/shadow"), std::string(kDestShadow) + "mallory:$6$SRCMALLORY:19000::::::\n");
  // adm collides by name, and devs is new.
  EXPECT_EQ(f.t.Read("/etc/gshadow"), "root:*::\nadm:*::alice\ndevs:!::bob\n");
  // Appending leaves the destination modes as they were.
  EXPECT_EQ(ModeOf(f.t.Path("/etc/shadow")), 0640u);
  EXPECT_EQ(ModeOf(f.t.Path("/etc/gshadow")), 0600u);
  // The source file's 0600 survives extraction into staging.
  EXPECT_EQ(ModeOf(f.image + "/usersGroupsStaging/shadow"), 0600u);

  EXPECT_EQ(
      f.rec.text,
      (Lines{
          "[Destination] Restoring users and groups (enhanced collision logic)...",
          "Collision for user 'root' with identical UID 0 in /etc/passwd, skipping line.",
          "Collision for user 'alice': Destination UID=1000, Source UID=1001. Skipping/renaming "
          "needed.",
          "Source user 'mallory' (UID=1000) collides with existing user 'alice' with the same UID.",
          "Appended 4 new users to /etc/passwd",
          // root is the same account on both hosts; alice and mallory need the operator.
          "WARNING: Users needing attention (not merged into /etc/passwd): alice, mallory",
          "Collision for group 'adm' with same GID 4, skipping line.",
          "Source group 'staff' (GID=1000) collides with existing group 'alice' with the same GID.",
          "Appended 1 new groups to /etc/group",
          "WARNING: Groups needing attention (not merged into /etc/group): staff",
          "Collision for user 'root' in /etc/shadow, skipping line or rename logic needed.",
          "Appended 1 new shadow entries to /etc/shadow",
          "WARNING: Entries needing attention (not merged into /etc/shadow): root",
          "Collision for user 'adm' in /etc/shadow, skipping line or rename logic needed.",
          "Appended 1 new shadow entries to /etc/gshadow",  // adm's "*" carries no password
          "Users & groups restore (collision logic) completed.",
      }));
  EXPECT_EQ(
      f.rec.events,
      (Events{
          {"restoreUsers_start", R"({"message":"Restoring users/groups...","role":"destination"})"},
          {"restoreUsers_collisionSummary",
           R"({"user_collided_accounts":["root","alice","mallory"],"group_collided_accounts":["adm","staff"],)"
           R"("shadow_collided_accounts":["root"],"gshadow_collided_accounts":["adm"]})"},
          {"Dashboard_destination_users",
           R"({"user_collision_count":3,"group_collision_count":2,"shadow_collision_count":1,)"
           R"("gshadow_collision_count":1})"},
          {"restoreUsers_complete",
           R"({"message":"Users & groups restore completed.","role":"destination"})"},
      }));
  // No log line or event carries a hash from either host.
  for (const std::string& line : f.rec.text) EXPECT_EQ(line.find("$6$"), std::string::npos) << line;
  for (const auto& e : f.rec.events) EXPECT_EQ(e.second.find("$6$"), std::string::npos) << e.second;

  // Run again: the entries appended the first time now collide with identical ids.
  f.rec = {};
  ASSERT_TRUE(RestoreUsersGroups(f.ctx).ok());
  // Every earlier append now collides by name, both bobs included, and names stay in source order
  // with repeats.
  EXPECT_EQ(f.rec.events[1].second,
            R"({"user_collided_accounts":["root","alice","bob","mallory","old","bob","# comment"],)"
            R"("group_collided_accounts":["adm","staff","devs"],"shadow_collided_accounts":["root","mallory"],)"
            R"("gshadow_collided_accounts":["adm","devs"]})");
  // devs is not appended a second time.
  EXPECT_EQ(f.t.Read("/etc/gshadow"), "root:*::\nadm:*::alice\ndevs:!::bob\n");
}

TEST(RestoreUsersGroups, WithoutArchiveOrInDryRunNothingChanges) {
  for (bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run);
    RestoreFixture f;
    f.config.DryRun = dry_run;
    // Only the dry run gets an archive, so its skip comes from DryRun and not from a missing file.
    if (dry_run) f.Archive({{"passwd", "bob:x:1002:1002:::\n"}});
    ASSERT_TRUE(RestoreUsersGroups(f.ctx).ok());
    EXPECT_EQ(f.t.Read("/etc/passwd"), kDestPasswd);
    // Neither path extracts, so no staging directory appears.
    EXPECT_FALSE(f.t.Exists("/root/Image/usersGroupsStaging"));
    Lines expected = {"[Destination] Restoring users and groups (enhanced collision logic)..."};
    if (dry_run) {
      expected.push_back("[DRY RUN] Would extract userGroupFiles.tar.gz");
      expected.push_back("[DRY RUN] Skipping merges of user/group files.");
    } else {
      expected.push_back("No userGroupFiles.tar.gz found. Skipping user/group file restore.");
    }
    expected.push_back("Users & groups restore (collision logic) completed.");
    EXPECT_EQ(f.rec.text, expected);
    // These are start, summary, dashboard and complete, with no error event.
    ASSERT_EQ(f.rec.events.size(), 4u);
    // Either no merge ran or none found a source, so the lists are null and the counts zero.
    EXPECT_EQ(f.rec.events[1].second,
              R"({"user_collided_accounts":null,"group_collided_accounts":null,)"
              R"("shadow_collided_accounts":null,"gshadow_collided_accounts":null})");
    EXPECT_EQ(f.rec.events[2].second,
              R"({"user_collision_count":0,"group_collision_count":0,"shadow_collision_count":0,)"
              R"("gshadow_collision_count":0})");
  }
}

TEST(RestoreUsersGroups, FailedUnpackStillRunsTheMergesOnLeftovers) {
  RestoreFixture f;
  // Only the presence of the file matters; the fake tar never reads it.
  f.t.Write("/root/Image/userGroupFiles.tar.gz", "not gzip");
  // A leftover staging file from before, and the only source the merges find.
  f.t.Write("/root/Image/usersGroupsStaging/group", "devs:x:3000:\n");
  testing::FakeCommandRunner fake;
  fake.OnPrefix({"tar", "-xzf"}, testing::FakeCommandRunner::Exit(2));
  PhaseContext ctx{f.config, f.logs, fake, f.t.root()};
  ASSERT_TRUE(RestoreUsersGroups(ctx).ok());
  // There is one command only, since the merges run no tools.
  EXPECT_EQ(fake.Transcript(), (Lines{"tar -xzf " + f.image + "/userGroupFiles.tar.gz -C " +
                                      f.image + "/usersGroupsStaging"}));
  EXPECT_EQ(f.rec.text[1], "ERROR extracting userGroupFiles.tar.gz: exit status 2");
  EXPECT_EQ(f.rec.events[1],
            (std::pair<std::string, std::string>{
                "restoreUsers_error", R"({"error":"ERROR extracting userGroupFiles.tar.gz: exit status 2"})"}));
  // The leftover devs group is merged although extraction failed; passwd, shadow and gshadow have
  // no staging source and log nothing.
  EXPECT_EQ(f.rec.text[2], "Appended 1 new groups to /etc/group");
  EXPECT_EQ(f.t.Read("/etc/group"), "root:x:0:\nadm:x:4:alice\nalice:x:1000:\ndevs:x:3000:\n");
}

TEST(RestoreMerges, MissingDestinationsAreNeverCreated) {
  RestoreFixture f;
  f.t.Write("/src/passwd", "bob:x:1002:1002:::\n");
  f.t.Write("/src/gshadow", "devs:!::\n");
  unlink(f.t.Path("/etc/passwd").c_str());
  unlink(f.t.Path("/etc/gshadow").c_str());
  // Source paths are host paths used as given; destinations are resolved through ctx.root.
  CollisionResult p = mergePasswd(f.ctx, f.t.Path("/src/passwd"), "/etc/passwd");
  CollisionResult g = mergeShadow(f.ctx, f.t.Path("/src/gshadow"), "/etc/gshadow");
  EXPECT_EQ(p.count + g.count, 0);
  EXPECT_FALSE(f.t.Exists("/etc/passwd"));
  EXPECT_FALSE(f.t.Exists("/etc/gshadow"));
  // The passwd append fails silently while mergeShadow logs its failure, so this is the only line.
  EXPECT_EQ(f.rec.text, (Lines{"ERROR: Could not append to /etc/gshadow: open " +
                               f.t.Path("/etc/gshadow") + ": No such file or directory"}));
}

}  // namespace
}  // namespace kestran
