// SysRoot: maps the absolute system paths a phase touches onto "/" or a test tree.
#pragma once

#include <string>
#include <string_view>

namespace kestran {

class SysRoot {
 public:
  SysRoot() : root_("/") {}
  explicit SysRoot(std::string root);

  // "/etc/passwd" -> "<root>/etc/passwd". A relative path is returned unchanged.
  std::string Resolve(std::string_view absolute_path) const;
  // The inverse of Resolve for paths below the root; other paths are returned unchanged.
  std::string Strip(std::string_view resolved_path) const;
  const std::string& root() const { return root_; }
  bool is_real_root() const { return root_ == "/"; }

 private:
  std::string root_;
};

}  // namespace kestran
