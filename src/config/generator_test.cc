/*
 * Runs the generator in-process: Dialogue places an istringstream of answer lines, an
 * ostringstream, a FakeCommandRunner with scripted ssh and systemctl replies and a TempRoot into a
 * GeneratorEnv, then calls StartKestran and keeps its result and output. The tests compare whole
 * transcripts and written files, check that early aborts leave no file, and cover the reuse
 * question. checkDiskSpace, prepareLogFile and QuoteText are also tested directly. Answers come
 * from a stream rather than a terminal, so nothing is echoed and prompts run together in the
 * output.
 */
#include "config/generator.h"

#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "common/files.h"
#include "config/config.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran {
namespace {

using testing::FakeCommandRunner;

// One run of the dialogue in-process: answers fed as lines, commands scripted.
struct Dialogue {
  testing::TempRoot t;
  FakeCommandRunner runner;
  std::string out;
  bool ok = false;

  // mysql and nginx exit 0, httpd 4 and postgresql 3, so the services found are "mysql nginx".
  Dialogue() {
    runner.On({"ssh", "-o", "ConnectTimeout=5", "127.0.0.1", "echo", "connected"},
              FakeCommandRunner::Ok("connected\n"));
    runner.On({"systemctl", "status", "mysql"}, FakeCommandRunner::Ok());
    runner.On({"systemctl", "status", "httpd"}, FakeCommandRunner::Exit(4));
    runner.On({"systemctl", "status", "nginx"}, FakeCommandRunner::Ok());
    runner.On({"systemctl", "status", "postgresql"}, FakeCommandRunner::Exit(3));
  }
  // Passed as config_path so the generator writes inside the temp root, not the working directory.
  std::string conf() const { return t.path() + "/Kestran.conf"; }
  std::string dir(const std::string& name) const { return t.path() + "/" + name; }

  void Run(const std::string& input) {
    std::istringstream in(input);
    std::ostringstream os;
    // in_fd stays -1 and `in` is not std::cin, so per the header the password is read as any other
    // answer.
    GeneratorEnv env{in, os, runner, t.root(), conf()};
    ok = StartKestran(env);
    out = os.str();
  }
};

TEST(Generator, FullDialogueWritesEveryKeyAndParseConfigAcceptsIt) {
  Dialogue d;
  const std::string log = d.dir("logs/k.log"), json = d.dir("logs/k.json"), image = d.dir("img");
  // Pre-filled so the test can show that preparing the log empties it.
  d.t.Write("/logs/k.log", "old text line\n");
  // "n" turns the dashboard off and skips the URL prompt, "rsync" sets the method, and "" keeps
  // "mysql nginx". "y" and "n" answer the unmanaged questions, "" keeps dry run false, " s3cret "
  // is trimmed, then come 3 passes, users false, network true and the image directory. The final
  // "" keeps N.
  d.Run("n\n127.0.0.1\nrsync\n\ny\nn\n" + log + "\n" + json + "\n\n s3cret \n3\nfalse\ntrue\n" +
        image + "\n\n");
  ASSERT_TRUE(d.ok) << d.out;
  EXPECT_EQ(d.out,
            "Welcome to the Kestran.conf generator!\n"
            "Enable Migration Dashboard? (Y/N) [Y]: "
            "Destination IP address [192.168.0.100]: "
            "Checking SSH connectivity to 127.0.0.1 ...\n"
            "Transfer method (SSH or RSYNC) [SSH]: "
            "Services found: mysql nginx\n"
            "KESTRAN_CRITICAL_SERVICES (space-separated) [mysql nginx]: "
            "Do you want to migrate any unmanaged Services? (Y/N) [N]: "
            "Do you want to migrate the Binaries that are not linked to the standard package "
            "management system? (Y/N) [N]: "
            "LOGFILE path [/var/log/Kestran.log]: "
            "JSON Log path [/var/log/Kestran.json]: "
            "Perform a DRY RUN (true/false) [false]: "
            "MYSQL PASSWORD (empty = skip) []: "
            "RSYNC PASSES [2]: "
            "Migrate USERS & GROUPS? (true/false) [true]: "
            "Migrate NETWORK? (true/false) [false]: "
            "Local Migration Staging Directory [/root/Image]: "
            "Ensuring directory \"" + image + "\" exists...\n"
            "Detect non-standard directories for the Migration (e.g. /data, /mydir)? (Y/N) [N]: "
            "Successfully wrote " + d.conf() + "\n");
  // Keys are written in sorted order, whatever order they were asked in.
  EXPECT_EQ(ReadFileToString(d.conf()).value(),
            "DESTINATION_IP=127.0.0.1\n"
            "KESTRAN_COPY_USERS_GROUPS=false\n"
            "KESTRAN_CRITICAL_SERVICES=mysql nginx\n"
            "KESTRAN_DRY_RUN=false\n"
            "KESTRAN_IMAGE_DIR=" + image + "\n"
            "KESTRAN_JSON_LOGFILE=" + json + "\n"
            "KESTRAN_LOGFILE=" + log + "\n"
            "KESTRAN_MIGRATE_NETWORK=true\n"
            "KESTRAN_MIGRATE_UNMANAGED_BINARIES=N\n"
            "KESTRAN_MIGRATE_UNMANAGED_SERVICES=Y\n"
            "KESTRAN_MYSQL_PASSWORD=s3cret\n"
            "KESTRAN_RSYNC_PASSES=3\n"
            "MIGRATION_DASHBOARD_ENABLED=N\n"
            "MIGRATION_DASHBOARD_SERVER=\n"
            "NONSTANDARD_MOUNTPOINTS=N\n"
            "SOURCE_ARCHITECTURE=amd64\n"
            "TRANSFER_METHOD=RSYNC\n");
  struct stat st;
  ASSERT_EQ(stat(d.conf().c_str(), &st), 0);
  // The file holding the password is 0600, unlike log files, which get 0644.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A new configuration starts the logs afresh.
  EXPECT_EQ(ReadFileToString(log).value(), "");
  EXPECT_TRUE(IsDirectory(image));
  // The dialogue issued only the scripted commands.
  EXPECT_TRUE(d.runner.unexpected().empty());

  ConfigEnv cenv;
  cenv.root = d.t.root();
  d.t.Mkdir("/var/log");
  // getenv returns "" for every name, so the test process's environment cannot override the file's
  // values.
  cenv.getenv = [](const std::string&) { return std::string(); };
  auto parsed = ParseConfig(d.conf(), cenv);
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  EXPECT_EQ(parsed->TransferMethod, "RSYNC");
  EXPECT_EQ(parsed->MySQLPassword, "s3cret");
  EXPECT_EQ(parsed->RsyncPasses, 3);
  EXPECT_FALSE(parsed->MigrationDashboardEnabled);
}

// Each of these ends the dialogue before any file is touched.
TEST(Generator, FatalAnswersEndBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::string input;
    std::string last_line;
  };
  // A leading "n\n" skips the URL prompt, so the next read is the address. An input that ends
  // earlier makes that question's read fail with EOF.
  const Case kCases[] = {
      {"input closed at once", "", "Error reading MIGRATION_DASHBOARD_ENABLED: EOF"},
      {"input closed at the URL", "Y\n", "Error reading MIGRATION_DASHBOARD_SERVER: EOF"},
      {"input closed at the address", "n\n", "Error reading IP: EOF"},
      {"ssh refused", "n\n10.255.255.1\n",
       "Unable to SSH to 10.255.255.1: failed SSH check (exit status 255) - output: ssh: connect "
       "to host 10.255.255.1 port 22: Connection refused\n"},
      {"reply without the word", "n\n127.0.0.2\n",
       "Unable to SSH to 127.0.0.2: did not receive 'connected' response from remote: hello"},
      {"scp is not a method", "n\n127.0.0.1\nscp\n", "Invalid transfer method; must be SSH or RSYNC."},
      {"input closed at the method", "n\n127.0.0.1\n", "Error reading transfer method: EOF"},
      {"input closed at the services", "n\n127.0.0.1\nssh\n", "Error reading critical services: EOF"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Dialogue d;
    // Extra destinations for two cases: one refused with status 255, one whose reply lacks
    // "connected".
    d.runner.On({"ssh", "-o", "ConnectTimeout=5", "10.255.255.1", "echo", "connected"},
                FakeCommandRunner::Exit(
                    255, "ssh: connect to host 10.255.255.1 port 22: Connection refused\n"));
    d.runner.On({"ssh", "-o", "ConnectTimeout=5", "127.0.0.2", "echo", "connected"},
                FakeCommandRunner::Ok("hello"));
    d.Run(c.input);
    EXPECT_FALSE(d.ok);
    ASSERT_TRUE(EndsWith(d.out, c.last_line + "\n")) << d.out;
    EXPECT_FALSE(PathExists(d.conf()));
  }
}

TEST(Generator, ExistingFileIsReusedOnlyOnYes) {
  // "y" and " Y " reuse the file after trimming and case folding. "yes", an empty answer and "n"
  // all refuse.
  for (const std::string answer : {"y", " Y ", "yes", "", "n"}) {
    SCOPED_TRACE(answer);
    Dialogue d;
    ASSERT_TRUE(WriteStringToFile(d.conf(), "DESTINATION_IP=127.0.0.1\n", 0600).ok());
    // A fresh dialogue after a refusal: ended at once by the closed input.
    d.Run(answer + "\n");
    bool reuse = answer == "y" || answer == " Y ";
    EXPECT_EQ(d.ok, reuse);
    EXPECT_EQ(d.out, reuse ? "Found an existing " + d.conf() +
                                 ". Use it? (Y/N): Using existing Kestran.conf...\n"
                           : "Found an existing " + d.conf() +
                                 ". Use it? (Y/N): You chose to generate a new Kestran.conf ...\n"
                                 "Welcome to the Kestran.conf generator!\n"
                                 "Enable Migration Dashboard? (Y/N) [Y]: "
                                 "Error reading MIGRATION_DASHBOARD_ENABLED: EOF\n");
    EXPECT_EQ(ReadFileToString(d.conf()).value(), "DESTINATION_IP=127.0.0.1\n");
    // No command runs before the address is known, in either branch.
    EXPECT_TRUE(d.runner.calls().empty());
  }
}

TEST(Generator, InputClosedAfterTheServicesQuestionAbortsAtTheStagingDirectory) {
  Dialogue d;
  ASSERT_TRUE(WriteStringToFile(d.conf(), "not a usable line\n", 0600).ok());
  // The answers are: "n" refuses reuse, "N" turns the dashboard off, then the address and "SSH"
  // follow, and "" keeps the services default. Input then ends at the unmanaged services question.
  d.Run("n\nN\n127.0.0.1\nSSH\n\n");
  EXPECT_FALSE(d.ok);
  // Every later answer is empty, so the staging directory is "" and cannot be created.
  EXPECT_TRUE(EndsWith(d.out,
                       "Local Migration Staging Directory [/root/Image]: "
                       "Ensuring directory \"\" exists...\n"
                       "ERROR: Failed to create or access directory : mkdir : empty path\n"))
      << d.out;
  // The unusable file survives because the abort comes before writing.
  EXPECT_EQ(ReadFileToString(d.conf()).value(), "not a usable line\n");
}

TEST(Generator, NoRunningCandidateOffersTheFourDefaults) {
  Dialogue d;
  // Re-scripted to exit 3, so no candidate exits 0 and all four are offered.
  for (const char* s : {"mysql", "nginx"}) d.runner.On({"systemctl", "status", s}, FakeCommandRunner::Exit(3));
  d.Run("n\n127.0.0.1\nssh\n");
  EXPECT_TRUE(EndsWith(d.out,
                       "No recognized default services found; using default: mysql httpd nginx "
                       "postgresql\n"
                       "KESTRAN_CRITICAL_SERVICES (space-separated) [mysql httpd nginx postgresql]: "
                       "Error reading critical services: EOF\n"))
      << d.out;
}

TEST(Generator, CheckDiskSpaceAndPrepareLogFile) {
  testing::TempRoot t;
  EXPECT_TRUE(checkDiskSpace(t.path(), 1).ok());
  // ~0ULL / 1048576 rounds down to 17592186044415 MB, which no file system has free.
  Status s = checkDiskSpace(t.path(), ~0ULL);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(StartsWith(s.message(), "not enough disk space in " + t.path() +
                                          ": need at least 17592186044415 MB, have "))
      << s.message();
  EXPECT_EQ(checkDiskSpace(t.path() + "/missing", 1).message(),
            "Statfs error on " + t.path() + "/missing: No such file or directory");

  const std::string log = t.path() + "/a/b/x.log";
  ASSERT_TRUE(prepareLogFile(log).ok());
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
  // prepareLogFile asks for 0644 and the process umask clears bits. The lambda reads the umask by
  // setting 0 and restoring it.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  // A regular file where a directory is needed makes the directory creation fail.
  t.Write("/file", "x");
  EXPECT_TRUE(StartsWith(prepareLogFile(t.path() + "/file/x.log").message(),
                         "failed to create directory " + t.path() + "/file: "));
}

TEST(Generator, QuoteTextEscapesLikeAStringLiteral) {
  EXPECT_EQ(QuoteText("/root/Image"), "\"/root/Image\"");
  // The quote and the backslash are escaped, the tab becomes \t and the 0x01 byte becomes \x01.
  EXPECT_EQ(QuoteText("a\"b\\c\td\x01"), "\"a\\\"b\\\\c\\td\\x01\"");
}

}  // namespace
}  // namespace kestran
