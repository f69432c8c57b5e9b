/*
 * Maps absolute paths into and out of a root directory by string concatenation and prefix checks.
 * A root of "/" means the real filesystem, where both directions return the path unchanged.
 */
#include "common/sys_root.h"

namespace kestran {

SysRoot::SysRoot(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_.empty()) root_ = "/";
}

std::string SysRoot::Resolve(std::string_view path) const {
  if (root_ == "/" || path.empty() || path.front() != '/') return std::string(path);
  return root_ + std::string(path);
}

std::string SysRoot::Strip(std::string_view path) const {
  if (root_ == "/") return std::string(path);
  if (path.size() >= root_.size() && path.substr(0, root_.size()) == root_ &&
      (path.size() == root_.size() || path[root_.size()] == '/')) {
    std::string rest(path.substr(root_.size()));
    return rest.empty() ? "/" : rest;
  }
  return std::string(path);
}

}  // namespace kestran
