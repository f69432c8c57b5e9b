/*
 * Turns configuration text into a key-to-value map and writes such a map back. parseConfigFile
 * reads the whole file and passes each line from ForEachConfigLine to a lambda that skips blank
 * lines, comments and lines without '='. It stores the trimmed key and value, so a later line
 * replaces an earlier one. writeConfig emits the map in its sorted key order, one KEY=VALUE per
 * line.
 */
#include "config/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "common/files.h"

namespace kestran {

Status ForEachConfigLine(const std::string& content,
                         const std::function<void(const std::string&)>& fn) {
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    size_t end = nl == std::string::npos ? content.size() : nl;
    // The length counted here still includes a trailing carriage return, so a 65535-character line
    // ending in CR already fails.
    if (end - start > 65535) return Status::Error("bufio.Scanner: token too long");
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    fn(line);
    // A last line without a line feed is still passed on, and text that ends in a line feed yields
    // no extra empty call.
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return Status::Ok();
}

StatusOr<std::map<std::string, std::string>> parseConfigFile(const std::string& path) {
  auto content = ReadFileToString(path);
  if (!content.ok()) return content.status();
  std::map<std::string, std::string> values;
  Status s = ForEachConfigLine(*content, [&](const std::string& line) {
    // '#' marks a comment only in the first column, so "  #A=1" is stored under the key "#A".
    if (line.empty() || line[0] == '#' || TrimSpace(line).empty()) return;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    // The split is at the first '=', so "A=b=c" gives A the value "b=c".
    values[TrimSpace(line.substr(0, eq))] = TrimSpace(line.substr(eq + 1));
  });
  if (!s.ok()) return s;
  return values;
}

Status writeConfig(const std::map<std::string, std::string>& values, const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Errorf("open {}: {}", path, strerror(errno));
  std::string out;
  for (const auto& [k, v] : values) out += k + "=" + v + "\n";
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = write(fd, out.data() + off, out.size() - off);
    if (n < 0) {
      // An interrupted write is retried, and a short write continues from off.
      if (errno == EINTR) continue;
      Status e = Status::Errorf("write {}: {}", path, strerror(errno));
      close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return Status::Errorf("close {}: {}", path, strerror(errno));
  return Status::Ok();
}

}  // namespace kestran
