// Test-only: a database phase on a temporary tree, with PATH narrowed to chosen client programs.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/log.h"
#include "common/phase.h"
#include "config/config.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran::testing {

class DbPhaseTest : public ::testing::Test {
 protected:
  // What `rec` holds, as tests write out the expected transcript.
  using Lines = std::vector<std::string>;
  using Events = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    config.ImageDir = t.Path("/root/Image");
    config.MySQLPassword = "s3cret-Pw";
    config.PostgreSQLPassword = "pg-S3cret";
    logs.set_recorder(&rec);
    UsePrograms({});
  }
  void TearDown() override { setenv("PATH", old_path_.c_str(), 1); }

  // Only these programs (empty executables) are on PATH.
  void UsePrograms(const std::vector<std::string>& names) {
    t.Mkdir("/bin-" + std::to_string(++bin_count_));
    std::string bin = t.Path("/bin-" + std::to_string(bin_count_));
    for (const auto& n : names) t.Write("/bin-" + std::to_string(bin_count_) + "/" + n, "", 0755);
    setenv("PATH", bin.c_str(), 1);
  }

  // The recorded text lines with the free-space figures replaced by "<free>": other processes
  // write to the same file system while a test runs, so the figure is not stable between the
  // phase's measurement and the test's.
  Lines TextWithFreeSpaceMasked() const {
    Lines masked;
    for (const std::string& line : rec.text) masked.push_back(MaskFreeSpace(line));
    return masked;
  }
  static std::string MaskFreeSpace(const std::string& line) {
    static const std::regex kFree(R"((Available space: |, have )\d+ MB)");
    return std::regex_replace(line, kFree, "$1<free> MB");
  }

  TempRoot t;
  Config config;
  Logs logs;
  LogRecord rec;
  FakeCommandRunner runner;
  std::ostringstream out;
  PhaseContext ctx{config, logs, runner, t.root(), out};

 private:
  std::string old_path_;
  int bin_count_ = 0;
};

}  // namespace kestran::testing
