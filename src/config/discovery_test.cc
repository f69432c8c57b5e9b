/*
 * Tests the two directory searches and the selection dialogue on temporary root trees.
 * StandardTree builds a layout whose only non-standard real directories are /home, /opt and /root.
 * kKernelMounts holds mounts that must all be filtered out. Selection runs the dialogue with
 * scripted input and captures both its output and its returned value.
 */
#include "config/discovery.h"

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using Paths = std::vector<std::string>;

// A root holding the standard layout plus /home, /opt and /root, and a merged-/usr /bin link.
void StandardTree(const testing::TempRoot& t) {
  for (const char* d : {"/boot", "/dev", "/etc", "/lib", "/proc", "/run", "/sbin", "/sys", "/tmp",
                        "/usr/bin", "/var", "/home", "/opt", "/root"}) {
    t.Mkdir(d);
  }
  // The /bin and /optlink links and the /vmlinuz file must not be offered, since only real
  // directories count.
  ASSERT_EQ(symlink("usr/bin", t.Path("/bin").c_str()), 0);
  ASSERT_EQ(symlink("/opt", t.Path("/optlink").c_str()), 0);
  t.Write("/vmlinuz", "");
}

// Every line is dropped: by its type, by being a standard mount point, by lying below /boot or
// /proc, or, for the last line, by having fewer than three fields.
const char kKernelMounts[] =
    "/dev/vda1 / ext4 rw,relatime 0 0\n"
    "proc /proc proc rw 0 0\n"
    "sysfs /sys sysfs rw 0 0\n"
    "devtmpfs /dev devtmpfs rw 0 0\n"
    "tmpfs /dev/shm tmpfs rw 0 0\n"
    "devpts /dev/pts devpts rw 0 0\n"
    "/dev/vda2 /boot ext4 rw 0 0\n"
    "/dev/vda3 /boot/efi vfat rw 0 0\n"
    "tmpfs /run/user/0 tmpfs rw 0 0\n"
    "binfmt_misc /proc/sys/fs/binfmt_misc binfmt_misc rw 0 0\n"
    "short line\n";

TEST(Discovery, StandardMachineOffersHomeOptRoot) {
  testing::TempRoot t;
  StandardTree(t);
  t.Write("/proc/mounts", kKernelMounts);
  EXPECT_EQ(FindNonstandardMountPoints(t.root()).value(), Paths{});
  EXPECT_EQ(FindNonstandardNonMountedDirectories(t.root()).value(), (Paths{"/home", "/opt", "/root"}));
}

TEST(Discovery, MountPointsKeepFileOrderAndDuplicates) {
  testing::TempRoot t;
  // overlay is dropped by its type, and /tmpdata is kept because it is not below /tmp. The
  // repeated /data mount is listed twice.
  t.Write("/proc/mounts", std::string(kKernelMounts) +
                              "/dev/vdb /data xfs rw 0 0\n"
                              "overlay /var/lib/docker/x overlay rw 0 0\n"
                              "/dev/vdc /srv/www ext4 rw 0 0\n"
                              "/dev/vdb /data xfs rw 0 0\n"
                              "/dev/vdd /tmpdata ext4 rw 0 0\n");
  EXPECT_EQ(FindNonstandardMountPoints(t.root()).value(),
            (Paths{"/data", "/srv/www", "/data", "/tmpdata"}));
  // A root without /proc/mounts yields the open error.
  testing::TempRoot empty;
  EXPECT_EQ(FindNonstandardMountPoints(empty.root()).status().message(),
            "failed to open /proc/mounts: No such file or directory");
}

TEST(Discovery, IsSubpathOfAny) {
  const Paths standard = {"/", "/boot", "/proc", "/dev", "/sys", "/run", "/tmp"};
  EXPECT_TRUE(isSubpathOfAny("/boot/efi", standard));
  EXPECT_TRUE(isSubpathOfAny("/dev", standard));
  EXPECT_FALSE(isSubpathOfAny("/bootstrap", standard));
  EXPECT_FALSE(isSubpathOfAny("/data", standard));  // "/" alone covers nothing
}

struct Selection {
  testing::TempRoot t;
  std::string out;
  std::string value;

  void Run(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream os;
    testing::FakeCommandRunner runner;
    // Each run gets its own fake runner and streams.
    GeneratorEnv env{in, os, runner, t.root()};
    value = SelectNonstandardDirectories(env);
    out = os.str();
  }
};

TEST(Discovery, SelectionListsMergedCandidatesAndReportsInvalidPieces) {
  Selection s;
  StandardTree(s.t);
  s.t.Mkdir("/data");
  s.t.Write("/proc/mounts", std::string(kKernelMounts) + "/dev/vdb /data xfs rw 0 0\n"
                                                          "/dev/vdc /srv/www ext4 rw 0 0\n");
  // The answers pick "2, 2,x,0,6,", add /mnt/extra, answer Y and then give an empty path that is
  // not added, then answer n. /data is both mounted and a directory but is listed once, and
  // /srv/www comes from the mount table alone.
  s.Run("2, 2,x,0,6,\ny\n/mnt/extra\nY\n\nn\n");
  // Answers are not echoed, so the prompts follow one another directly.
  EXPECT_EQ(s.out,
            "Detected candidate directories:\n"
            "  1) /data\n"
            "  2) /home\n"
            "  3) /opt\n"
            "  4) /root\n"
            "  5) /srv/www\n"
            "Enter the numbers (comma-separated) of directories to include (or type 'all' for "
            "all): []: "
            "Invalid selection: \"x\"\n"
            "Invalid selection: \"0\"\n"
            "Invalid selection: \"6\"\n"
            "Invalid selection: \"\"\n"
            "Do you want to manually add another directory? (Y/N) [N]: "
            "Enter directory path to add: []: "
            "Do you want to manually add another directory? (Y/N) [N]: "
            "Enter directory path to add: []: "
            "Do you want to manually add another directory? (Y/N) [N]: ");
  EXPECT_EQ(s.value, "/home,/home,/mnt/extra");
}

TEST(Discovery, SelectionAllNoneAndClosedInput) {
  struct Case {
    const char* name;
    std::string input;
    std::string value;
  };
  const Case kCases[] = {
      {"ALL", "ALL\n\n", "/home,/opt,/root"},
      {"nothing chosen", "\n\n", "N"},
      {"input closed", "", "N"},
      {"closed while adding", "2\ny\n", "/opt"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Selection s;
    StandardTree(s.t);
    s.t.Write("/proc/mounts", kKernelMounts);
    s.Run(c.input);
    EXPECT_EQ(s.value, c.value);
  }
}

TEST(Discovery, NoCandidatesAsksNothingAndSearchErrorsArePrinted) {
  Selection s;
  s.t.Write("/proc/mounts", kKernelMounts);
  for (const char* d : {"/etc", "/usr", "/var"}) s.t.Mkdir(d);
  // With no candidates nothing is asked, so the scripted answers stay unread.
  s.Run("1\ny\n/x\n");
  EXPECT_EQ(s.out, "No candidate non-standard directories were detected.\n");
  EXPECT_EQ(s.value, "N");

  Selection broken;
  broken.t.Mkdir("/srv");
  // The mount search fails because /proc/mounts is missing, yet the directory search still offers
  // /srv.
  broken.Run("1\n\n");
  EXPECT_EQ(broken.out,
            "Error detecting non-standard mount points: failed to open /proc/mounts: No such file "
            "or directory\n"
            "Detected candidate directories:\n"
            "  1) /srv\n"
            "Enter the numbers (comma-separated) of directories to include (or type 'all' for "
            "all): []: "
            "Do you want to manually add another directory? (Y/N) [N]: ");
  EXPECT_EQ(broken.value, "/srv");
}

}  // namespace
}  // namespace kestran
