// Test-only: a services phase on a temporary tree with the image directory in place, its log
// recorded, and every command answered by the fake runner.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "common/log.h"
#include "common/phase.h"
#include "config/config.h"
#include "testing/fake_runner.h"
#include "testing/temp_root.h"

namespace kestran::testing {

class ServicesPhaseTest : public ::testing::Test {
 protected:
  ServicesPhaseTest() {
    config_.ImageDir = root_.Path("/root/Image");
    root_.Mkdir("/root/Image");
    logs_.set_recorder(&rec_);
  }

  std::string jsonPath() const { return config_.ImageDir + "/services.json"; }

  TempRoot root_;
  Config config_;
  Logs logs_;
  LogRecord rec_;
  FakeCommandRunner runner_;
  PhaseContext ctx_{config_, logs_, runner_, root_.root()};
};

}  // namespace kestran::testing
