// Test-only: a database phase on a temporary tree, run against the private MariaDB and PostgreSQL
// servers with the real clients.
#pragma once

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/phase.h"
#include "config/config.h"
#include "testing/db_services.h"
#include "testing/temp_root.h"

namespace kestran::testing {

// The servers start once for the suite; a test fails at once when they did not. Each test gets a
// fresh tree whose image directory is /root/Image, logs to k.log and k.json in the tree and to
// `rec`, and runs every command through `runner`, pointed at the servers.
class DbServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { services_ = new DbServices(); }
  static void TearDownTestSuite() {
    delete services_;
    services_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(services_->error(), "") << "database servers did not start";
    config.ImageDir = t.Path("/root/Image");
    Logs::OpenFiles(log_path, json_path, &logs);
    logs.set_recorder(&rec);
  }

  static inline DbServices* services_ = nullptr;

  TempRoot t;
  Config config;
  const std::string log_path = t.Path("/k.log"), json_path = t.Path("/k.json");
  Logs logs;
  LogRecord rec;
  ServiceRunner runner{services_->ClientEnv()};
  std::ostringstream out;
  PhaseContext ctx{config, logs, runner, t.root(), out};
};

}  // namespace kestran::testing
