/*
 * Creates a uniquely named temporary directory on construction and removes it, with everything
 * below it, on destruction. The other methods map absolute paths into the tree through Path. Setup
 * failures throw std::runtime_error, so a test stops at the step that went wrong.
 */
#include "testing/temp_root.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "common/files.h"

namespace kestran::testing {

TempRoot::TempRoot() {
  auto dir = MakeTempDir("kestran-test-");
  if (!dir.ok()) throw std::runtime_error(dir.status().message());
  path_ = *dir;
  root_ = SysRoot(path_);
}

TempRoot::~TempRoot() { RemoveAll(path_); }

void TempRoot::Write(const std::string& absolute, const std::string& content, mode_t mode) const {
  std::string p = Path(absolute);
  if (!MkdirAll(DirName(p)).ok()) throw std::runtime_error("mkdir " + DirName(p));
  if (!WriteStringToFile(p, content, mode).ok()) throw std::runtime_error("write " + p);
  // The chmod makes the bits exactly `mode`, even where the write left them different, for example
  // through a umask or an existing file.
  chmod(p.c_str(), mode);
}

std::string TempRoot::Read(const std::string& absolute) const {
  auto s = ReadFileToString(Path(absolute));
  // Read never throws: on failure it returns a marker containing the reason, so a comparison shows
  // why.
  return s.ok() ? *s : std::string("<unreadable: ") + s.status().message() + ">";
}

bool TempRoot::Exists(const std::string& absolute) const { return PathExists(Path(absolute)); }

void TempRoot::Mkdir(const std::string& absolute) const {
  if (!MkdirAll(Path(absolute)).ok()) throw std::runtime_error("mkdir " + absolute);
}

}  // namespace kestran::testing
