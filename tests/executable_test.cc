// Tests of the built executable as an operator runs it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/process.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

// The built executable's path comes from KESTRAN_BINARY and is empty when that variable is unset,
// which the first test asserts against.
std::string Binary() {
  const char* b = getenv("KESTRAN_BINARY");
  return b ? b : "";
}

TEST(Executable, IsStaticallyLinkedAndNamedForRemoteStart) {
  ASSERT_FALSE(Binary().empty());
  // An rfind at position 0 is a starts-with check on the base name.
  EXPECT_EQ(BaseName(Binary()).rfind("Kestran-", 0), 0u);
  RealCommandRunner r;
  // The -L option makes file follow a symlink and describe the executable itself.
  CommandResult res = r.Run(MakeCommand({"file", "-L", Binary()}));
  ASSERT_TRUE(res.status.ok());
  EXPECT_NE(res.out.find("statically linked"), std::string::npos) << res.out;
}

TEST(Executable, HelpAndVersionNeedNoRootAndTouchNothing) {
  testing::TempRoot t;
  RealCommandRunner r;
  for (const char* arg : {"--help", "--version"}) {
    // setpriv drops to an unprivileged user when we are root.
    Command c = MakeCommand(getuid() == 0
                                ? std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534",
                                                           "--clear-groups", Binary(), arg}
                                : std::vector<std::string>{Binary(), arg});
    // Running inside the temporary tree means a stray config file would land there, which the
    // final check detects.
    c.dir = t.path();
    CommandResult res = r.Run(c);
    EXPECT_TRUE(res.status.ok()) << arg << ": " << res.status.message();
    EXPECT_FALSE(res.out.empty());
  }
  EXPECT_FALSE(t.Exists("/Kestran.conf"));
}

TEST(Executable, NonRootIsRefused) {
  // Only root can switch users with setpriv, so the test is skipped otherwise.
  if (getuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
  RealCommandRunner r;
  CommandResult res = r.Run(MakeCommand(
      {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Binary(), "--restore"}));
  EXPECT_EQ(res.exit_code, 1);
  EXPECT_EQ(res.out, "ERROR: Must run as root on the source system.\n");
}

}  // namespace
}  // namespace kestran
