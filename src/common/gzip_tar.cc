#include "common/gzip_tar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/process.h"

namespace kestran {

std::vector<std::string> GzipTarCreateArgv(const std::string& archive) {
  static const bool have_pigz = !LookPath("pigz").empty();
  if (have_pigz) return {"tar", "--use-compress-program=pigz", "-cf", archive};
  return {"tar", "-czf", archive};
}

Status CreateEmptyPrivateFile(const std::string& path, mode_t mode) {
  // An older file keeps its mode when truncated, so start from a new one.
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Status::Errorf("remove {}: {}", path, strerror(errno));
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return Status::Errorf("open {}: {}", path, strerror(errno));
  // The umask may have taken bits away from a mode that wanted them; never adds any.
  fchmod(fd, mode);
  close(fd);
  return Status::Ok();
}

}  // namespace kestran
