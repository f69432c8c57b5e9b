// Test-only: a phase run on a temporary tree with real commands, its log recorded, and the image
// directory at /root/Image inside the tree (not created: a test says whether it is there).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/phase.h"
#include "common/process.h"
#include "config/config.h"
#include "testing/temp_root.h"

namespace kestran::testing {

// What `rec` holds, as tests write out the expected transcript.
using Lines = std::vector<std::string>;
using Events = std::vector<std::pair<std::string, std::string>>;

// The permission bits of the file (0 when it is not there).
inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

struct PhaseFixture {
  TempRoot t;
  Config config;
  Logs logs;
  LogRecord rec;
  RealCommandRunner runner;
  PhaseContext ctx{config, logs, runner, t.root()};
  std::string image = t.Path("/root/Image");

  PhaseFixture() {
    config.ImageDir = image;
    logs.set_recorder(&rec);
  }
  PhaseFixture(const PhaseFixture&) = delete;
  PhaseFixture& operator=(const PhaseFixture&) = delete;
};

}  // namespace kestran::testing
