// Test-only: a private directory tree standing in for "/", removed at the end of the test.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/sys_root.h"

namespace kestran::testing {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& path() const { return path_; }
  const SysRoot& root() const { return root_; }
  // "<root>/etc/x" for "/etc/x".
  std::string Path(const std::string& absolute) const { return root_.Resolve(absolute); }
  // Writes a file below the root, creating its parents.
  void Write(const std::string& absolute, const std::string& content, mode_t mode = 0644) const;
  std::string Read(const std::string& absolute) const;
  bool Exists(const std::string& absolute) const;
  void Mkdir(const std::string& absolute) const;

 private:
  std::string path_;
  SysRoot root_;
};

}  // namespace kestran::testing
