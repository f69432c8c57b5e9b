// Test-only: private MariaDB and PostgreSQL servers (scripts/test-services.sh) for the database
// integration tests, and a runner that points the real clients at them.
#pragma once

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/process.h"

namespace kestran::testing {

// Starts both servers in a fresh directory under /var/tmp and stops them again, unless
// KESTRAN_TEST_SERVICES names the directory of servers that are already running (started with
// `scripts/test-services.sh start DIR`), which are then used and left running.
class DbServices {
 public:
  DbServices() {
    const char* shared = std::getenv("KESTRAN_TEST_SERVICES");
    if (shared && *shared) {
      dir_ = shared;
    } else {
      auto dir = MakeTempDirIn("/var/tmp/kestran-db.XXXXXX");
      if (dir.empty()) {
        error_ = "could not create a directory under /var/tmp";
        return;
      }
      dir_ = dir;
      owned_ = true;
      CommandResult r = RunScript("start");
      if (!r.status.ok()) {
        error_ = "test-services.sh start: " + r.status.message() + "\n" + r.out + r.err;
        return;
      }
    }
    auto lines = ReadLines(dir_ + "/env");
    if (!lines.ok()) {
      error_ = "no environment file in " + dir_ + ": " + lines.status().message();
      return;
    }
    for (const auto& line : *lines) {
      size_t eq = line.find('=');
      if (eq != std::string::npos) env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  ~DbServices() {
    if (!owned_) return;
    (void)RunScript("stop");
    RemoveAll(dir_);  // also when the script itself could not run
  }
  DbServices(const DbServices&) = delete;
  DbServices& operator=(const DbServices&) = delete;

  // Empty when both servers are up.
  const std::string& error() const { return error_; }
  std::string Get(const std::string& key) const {
    auto it = env_.find(key);
    return it == env_.end() ? "" : it->second;
  }
  std::string mysql_password() const { return Get("KESTRAN_TEST_MYSQL_PASSWORD"); }
  std::string pg_password() const { return Get("KESTRAN_TEST_PG_PASSWORD"); }
  // What the clients need to find the private servers (no passwords).
  std::vector<std::string> ClientEnv() const {
    return {"MYSQL_HOME=" + Get("MYSQL_HOME"), "MYSQL_UNIX_PORT=" + Get("MYSQL_UNIX_PORT"),
            "PGPORT=" + Get("PGPORT")};
  }

 private:
  static std::string MakeTempDirIn(std::string pattern) {
    char* made = mkdtemp(pattern.data());
    return made ? std::string(made) : std::string();
  }
  CommandResult RunScript(const std::string& action) const {
    // The source tree: from the environment CTest gives, else from where this header lives
    // (<source>/src/testing/).
    const char* src = std::getenv("KESTRAN_SOURCE_DIR");
    std::string source = src && *src ? src : DirName(DirName(DirName(__FILE__)));
    std::string script = source + "/scripts/test-services.sh";
    Command cmd = MakeCommand({script, action, dir_});
    cmd.err = Stream::kCapture;
    cmd.timeout = std::chrono::minutes(3);
    RealCommandRunner runner;
    return runner.Run(cmd);
  }

  std::string dir_;
  bool owned_ = false;
  std::string error_;
  std::map<std::string, std::string> env_;
};

// The real runner, with the clients pointed at the private servers, keeping every command it
// ran so tests can inspect argv and environment.
class ServiceRunner : public CommandRunner {
 public:
  explicit ServiceRunner(std::vector<std::string> client_env) : client_env_(std::move(client_env)) {}
  // One more variable for the clients, after the others.
  void AddClientEnv(const std::string& var) { client_env_.push_back(var); }
  CommandResult Run(const Command& cmd) override {
    calls_.push_back(cmd);
    Command c = cmd;
    c.env.insert(c.env.begin(), client_env_.begin(), client_env_.end());
    return real_.Run(c);
  }
  const std::vector<Command>& calls() const { return calls_; }

 private:
  std::vector<std::string> client_env_;
  std::vector<Command> calls_;
  RealCommandRunner real_;
};

}  // namespace kestran::testing
