/*
 * Builds gzip-compressed tar archives from filesystem paths and unpacks them with libarchive. A
 * writer is made by Create, fed entries through Add and finished by Close. The first Add loads
 * owner and group names from the passwd and group files under the writer's names root and keeps
 * them for its lifetime. ExtractTarGz reads entries one by one and checks each cleaned target path
 * against the destination and any symbolic links on its way. It creates directories and links
 * directly and hands regular files to writeRegular, which streams data blocks at their offsets.
 */
#include "common/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "common/files.h"

namespace kestran {

// Per-writer id→name maps that fill the uname and gname header fields.
struct NameTables {
  std::map<unsigned, std::string> users;
  std::map<unsigned, std::string> groups;
};

namespace {

// Formats "op path: reason", e.g. "open /x/a: No such file or directory".
Status errnoStatus(const char* op, const std::string& path, int e) {
  return Status::Errorf("{} {}: {}", op, path, std::strerror(e));
}

// libarchive can report no message, so a fixed text stands in for a null.
std::string archiveError(struct archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// id -> name from a passwd or group file (name:x:id:...); unreadable files give no names.
std::map<unsigned, std::string> readIdNames(const std::string& path) {
  std::map<unsigned, std::string> names;
  auto text = ReadFileToString(path);
  if (!text.ok()) return names;
  for (const std::string& line : SplitLines(*text)) {
    size_t a = line.find(':');
    if (a == std::string::npos) continue;
    size_t b = line.find(':', a + 1);
    if (b == std::string::npos) continue;
    size_t c = line.find(':', b + 1);
    // The id is the third field. When the line has no fourth colon, as in "root:x:0", it runs to
    // the end of the line.
    std::string id = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
    // Only all-digit ids are used, so "-2" or an empty field gives no name.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    // emplace keeps the first name for a repeated id: "root:x:0:" before "toor:x:0:" maps 0 to
    // root.
    names.emplace(static_cast<unsigned>(std::stoul(id)), line.substr(0, a));
  }
  return names;
}

}  // namespace

int TarTypeByte(mode_t file_type, bool hardlink) {
  // A hard link wins over the file type; the result is the ASCII code of the type byte, or 0 when
  // no tar type fits.
  if (hardlink) return '1';
  switch (file_type) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return 0;  // sockets have no tar type
  }
}

StatusOr<std::unique_ptr<TarGzWriter>> TarGzWriter::Create(const std::string& path, mode_t mode,
                                                           const std::string& names_root) {
  // The mode applies only when the file is created; an existing file keeps its mode and is
  // emptied.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return errnoStatus("open", path, errno);
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<TarGzWriter> w(new TarGzWriter());
  w->path_ = path;
  w->names_root_ = names_root;
  w->a_ = archive_write_new();
  // pax_restricted: plain ustar headers, PAX extended records only where a name, link target or
  // value does not fit.
  if (archive_write_add_filter_gzip(w->a_) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(w->a_) != ARCHIVE_OK ||
      archive_write_open_fd(w->a_, fd) != ARCHIVE_OK) {
    // fd_ is still -1 here, so this close is the only one, and the writer's destructor frees a_.
    Status s = Status::Errorf("create {}: {}", path, archiveError(w->a_));
    close(fd);
    return s;
  }
  // archive_write_open_fd does not take ownership of the descriptor; keep it open until Close.
  w->fd_ = fd;
  return w;
}

// After Close, a_ is null and fd_ is -1, so nothing is released twice.
TarGzWriter::~TarGzWriter() {
  if (a_ != nullptr) archive_write_free(a_);
  if (fd_ >= 0) close(fd_);
}

Status TarGzWriter::Add(const std::string& fs_path, const std::string& entry_name) {
  struct stat st;
  // stat follows links, so the entry describes the link's target.
  if (stat(fs_path.c_str(), &st) != 0) return errnoStatus("stat", fs_path, errno);
  int fd = -1;
  if (S_ISREG(st.st_mode)) {
    fd = open(fs_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoStatus("open", fs_path, errno);
  }
  // The tables are read once, on the first Add; later changes to those files are not seen by this
  // writer.
  if (!names_) {
    names_ = std::make_unique<NameTables>();
    names_->users = readIdNames(CleanPath(names_root_ + "/etc/passwd"));
    names_->groups = readIdNames(CleanPath(names_root_ + "/etc/group"));
  }
  struct archive_entry* e = archive_entry_new();
  archive_entry_copy_pathname(e, entry_name.c_str());
  archive_entry_set_filetype(e, st.st_mode & S_IFMT);
  // 07777 keeps the setuid, setgid and sticky bits as well as the nine permission bits.
  archive_entry_set_perm(e, st.st_mode & 07777);
  archive_entry_set_uid(e, st.st_uid);
  archive_entry_set_gid(e, st.st_gid);
  if (auto it = names_->users.find(st.st_uid); it != names_->users.end())
    archive_entry_copy_uname(e, it->second.c_str());
  if (auto it = names_->groups.find(st.st_gid); it != names_->groups.end())
    archive_entry_copy_gname(e, it->second.c_str());
  archive_entry_set_mtime(e, st.st_mtime, 0);
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) archive_entry_set_rdev(e, st.st_rdev);
  archive_entry_set_size(e, S_ISREG(st.st_mode) ? st.st_size : 0);

  Status result;
  // ARCHIVE_WARN still counts as success; only worse results stop the entry.
  if (archive_write_header(a_, e) < ARCHIVE_WARN) {
    result = Status::Errorf("write header {}: {}", entry_name, archiveError(a_));
  } else if (fd >= 0) {
    // The entry's size is fixed in the header: a file that shrinks while being read is padded by
    // libarchive, one that grows is cut at the recorded size.
    char buf[1 << 16];
    int64_t left = st.st_size;
    // At most st_size bytes are written, matching the size in the header.
    while (left > 0) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = errnoStatus("read", fs_path, errno);
        break;
      }
      if (n == 0) break;
      if (n > left) n = static_cast<ssize_t>(left);
      if (archive_write_data(a_, buf, static_cast<size_t>(n)) < 0) {
        result = Status::Errorf("write {}: {}", entry_name, archiveError(a_));
        break;
      }
      left -= n;
    }
  }
  // The descriptor and entry are released on every path, including a failed header.
  if (fd >= 0) close(fd);
  archive_entry_free(e);
  return result;
}

Status TarGzWriter::Close() {
  // A second call returns Ok without touching the freed archive.
  if (closed_) return Status::Ok();
  closed_ = true;
  Status result;
  if (archive_write_close(a_) != ARCHIVE_OK)
    result = Status::Errorf("close {}: {}", path_, archiveError(a_));
  // The archive is freed even when closing failed, and a close error on the descriptor is reported
  // only when nothing failed earlier.
  archive_write_free(a_);
  a_ = nullptr;
  if (close(fd_) != 0 && result.ok()) result = errnoStatus("close", path_, errno);
  fd_ = -1;
  return result;
}

namespace {

// The first directory strictly between dest and target (target itself too when include_target)
// that exists as a symbolic link, or "" when there is none.
std::string linkOnPath(const std::string& dest, const std::string& target, bool include_target) {
  // Requires target to start with dest + "/", which the caller checks first. Example: dest "/d",
  // target "/d/a/b/f" checks "/d/a" and "/d/a/b" and returns "/d/a" if that is a link.
  std::string rel = target.substr(dest.size() + 1);
  std::string cur = dest;
  size_t pos = 0;
  for (;;) {
    size_t slash = rel.find('/', pos);
    bool last = slash == std::string::npos;
    if (last && !include_target) return "";
    cur = dest + "/" + rel.substr(0, last ? std::string::npos : slash);
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0) return "";  // nothing exists below a missing directory
    if (S_ISLNK(st.st_mode)) return cur;
    if (last) return "";
    pos = slash + 1;
  }
}

Status writeRegular(struct archive* a, const std::string& target, mode_t perm, off_t entry_size,
                    bool* refused) {
  // O_NOFOLLOW: a link left at this name by an earlier entry is refused, never written through.
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno == ELOOP) {
      *refused = true;
      return Status::Ok();
    }
    return errnoStatus("open", target, errno);
  }
  const void* buf;
  size_t size;
  la_int64_t offset;
  Status result;
  for (;;) {
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      result = Status::Errorf("read {}: {}", target, archiveError(a));
      break;
    }
    // Sparse entries leave holes; write at the recorded offset.
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    while (done < size) {
      // pwrite is repeated until the whole block is written, resuming after short writes and
      // EINTR.
      ssize_t n = pwrite(fd, p + done, size - done, offset + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        result = errnoStatus("write", target, errno);
        break;
      }
      done += static_cast<size_t>(n);
    }
    if (!result.ok()) break;
  }
  // A trailing hole of a sparse entry leaves the file short of the entry's size.
  if (result.ok() && ftruncate(fd, entry_size) != 0) result = errnoStatus("truncate", target, errno);
  // Only the nine permission bits are applied, so setuid, setgid and sticky bits from the archive
  // are dropped.
  if (result.ok() && fchmod(fd, perm & 0777) != 0) result = errnoStatus("chmod", target, errno);
  if (close(fd) != 0 && result.ok()) result = errnoStatus("close", target, errno);
  return result;
}

}  // namespace

Status ExtractTarGz(const std::string& archive_path, const std::string& dest_in,
                    const ExtractHooks& hooks) {
  // Cleaning dest lets the string prefix test below compare like with like.
  const std::string dest = CleanPath(dest_in);
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    Status s = Status::Errorf("open {}: {}", archive_path, archiveError(a));
    archive_read_free(a);
    return s;
  }
  auto refuse = [&](const std::string& msg) {
    if (hooks.refused) hooks.refused(msg);
  };
  Status result;
  struct archive_entry* e;
  for (;;) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // Header results at ARCHIVE_WARN still go on to process the entry.
    if (r < ARCHIVE_WARN) {
      result = Status::Errorf("read {}: {}", archive_path, archiveError(a));
      break;
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    const mode_t type = archive_entry_filetype(e);
    const bool hardlink = archive_entry_hardlink(e) != nullptr;
    if (hardlink || (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)) {
      // A character device, for example, is reported with type byte 51 and nothing is created.
      if (hooks.skipped) hooks.skipped(name, TarTypeByte(type, hardlink));
      continue;
    }
    // A leading "/" is just another separator after the join; ".." is resolved lexically.
    const std::string target = CleanPath(dest + "/" + name);
    // Names such as "./" or "/" clean to dest itself; a directory entry there is silently passed
    // over.
    if (target == dest) {
      if (type != AE_IFDIR) refuse(fmt::format("tar entry {} names the unpacking directory itself", name));
      continue;
    }
    // "../x" cleans to a path beside dest, which fails the prefix test.
    if (!StartsWith(target, dest + "/")) {
      refuse(fmt::format("tar entry {} would land outside {}", name, dest));
      continue;
    }
    // For directories the target itself is checked too; for a regular file the last step is
    // covered by writeRegular's O_NOFOLLOW.
    if (std::string link = linkOnPath(dest, target, type == AE_IFDIR); !link.empty()) {
      refuse(fmt::format("tar entry {} would be written through the symbolic link {}", name, link));
      continue;
    }
    if (type == AE_IFDIR) {
      result = MkdirAll(target, 0755);
      if (!result.ok()) break;
      continue;
    }
    // A file's parent directories are created with 0755 even when the archive has no entries for
    // them.
    result = MkdirAll(DirName(target), 0755);
    if (!result.ok()) break;
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      const std::string link_target = t ? t : "";
      // A failed symlink, such as one whose name already exists, is reported through the hook and
      // does not end extraction.
      if (symlink(link_target.c_str(), target.c_str()) != 0 && hooks.symlink_failed)
        hooks.symlink_failed(target, link_target, std::strerror(errno));
      continue;
    }
    bool refused = false;
    result = writeRegular(a, target, archive_entry_perm(e), archive_entry_size(e), &refused);
    if (!result.ok()) break;
    if (refused) refuse(fmt::format("tar entry {} would be written through the symbolic link {}", name, target));
  }
  // The reader is freed on every path after a successful open.
  archive_read_free(a);
  return result;
}

}  // namespace kestran
