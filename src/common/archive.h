// In-process gzip-compressed tar archives (libarchive): a writer that stores paths as ustar
// entries with PAX records where a name does not fit, and a reader that unpacks into one
// directory and never writes outside it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "common/status.h"

struct archive;

namespace kestran {

// Writes a gzip stream of a POSIX tar archive. Not copyable; Close() must be called for a
// complete archive (the destructor only releases resources).
class TarGzWriter {
 public:
  // Creates or truncates path with the given mode (before the umask). Owner and group names are
  // looked up in <names_root>/etc/passwd and <names_root>/etc/group, never through NSS.
  static StatusOr<std::unique_ptr<TarGzWriter>> Create(const std::string& path, mode_t mode,
                                                       const std::string& names_root = "/");
  ~TarGzWriter();
  TarGzWriter(const TarGzWriter&) = delete;
  TarGzWriter& operator=(const TarGzWriter&) = delete;

  // Adds the file at fs_path under entry_name, built from its status with links followed: a link
  // is stored as what it points to. Regular files carry their bytes; directories, devices and
  // FIFOs carry none (a FIFO is never opened). A regular file that cannot be opened writes no
  // entry and returns the error.
  Status Add(const std::string& fs_path, const std::string& entry_name);
  // Writes the end-of-archive blocks and closes the gzip stream and the file.
  Status Close();

 private:
  TarGzWriter() = default;
  struct archive* a_ = nullptr;
  int fd_ = -1;
  bool closed_ = false;
  std::string path_;
  std::string names_root_;
  std::unique_ptr<struct NameTables> names_;
};

// Tar type bytes as decimal numbers ('0' regular = 48, '3' character device = 51, ...).
int TarTypeByte(mode_t file_type, bool hardlink);

// What the unpacking reports without stopping.
struct ExtractHooks {
  // An entry not unpacked because of a safety rule; message names the entry and the reason.
  std::function<void(const std::string& message)> refused;
  // A symbolic link entry that could not be created.
  std::function<void(const std::string& link, const std::string& target, const std::string& error)>
      symlink_failed;
  // An entry of a type that is never unpacked (devices, FIFOs, sockets, hard links).
  std::function<void(const std::string& name, int type_byte)> skipped;
};

// Unpacks the gzip-compressed tar archive into dest (which must exist). Regular files get the
// nine permission bits of their entry, directories mode 0755 with parents, symbolic links their
// target. Safety: every entry is joined to dest and cleaned, and is refused when the result lies
// outside dest, when any existing directory on its way inside dest is a symbolic link, or when a
// regular file would be opened through a link at its own name; so nothing is ever written through
// a link an earlier entry created. Devices, FIFOs, sockets and hard links are never created.
// Returns the first error in reading the archive or in creating a directory or file.
Status ExtractTarGz(const std::string& archive_path, const std::string& dest,
                    const ExtractHooks& hooks);

}  // namespace kestran
