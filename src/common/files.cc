/*
 * POSIX file helpers built on raw descriptors, plus the string, path and time utilities they and
 * their callers share. Each descriptor is opened with O_CLOEXEC and closed on every return path,
 * and most reads and writes retry on EINTR and loop until a whole buffer is done. Failures come
 * back as Status values whose text reads "<op> <path>: <strerror>". The line readers and writers
 * go through SplitLines and TrimSpace, and MkdirAll and CopyFile lean on DirName, so changing
 * those text helpers changes file behaviour too.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kestran {
namespace {

// Callers that must close a descriptor first save errno and pass the saved value, since close may
// change errno.
Status Errno(const char* op, const std::string& path, int err) {
  return Status::Errorf("{} {}: {}", op, path, strerror(err));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Reads in 64 KiB chunks until read returns 0. An EINTR read is retried, and any other error
// closes the descriptor and fails. An empty file yields "".
StatusOr<std::string> ReadFileToString(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int e = errno;
      close(fd);
      return Errno("read", path, e);
    }
  }
  close(fd);
  return out;
}

// Loops because write may take fewer bytes than asked: off counts what is already written, so 10
// bytes written as 6 then 4 end with off == 10. mode matters only when O_CREAT makes the file, and
// the umask still removes bits.
Status WriteStringToFile(const std::string& path, std::string_view content, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errno("open", path, errno);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return Errno("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  // An error reported by close still fails the call, unlike the read paths, which ignore close's
  // result.
  if (close(fd) != 0) return Errno("close", path, errno);
  return Status::Ok();
}

// Ensures the DirName chain before creating the leaf: for "/x/y/z" it makes "/x", then "/x/y",
// then "z". An existing directory succeeds at once, and an existing non-directory fails.
Status MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Status::Error("mkdir : empty path");
  struct stat st;
  // Any stat failure, not only ENOENT, falls through to creation, where mkdir reports the real
  // error.
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Status::Errorf("mkdir {}: not a directory", path);
  }
  std::string parent = DirName(path);
  // Stops at "/" and at "." (the DirName of a bare name), and at a parent equal to the path, which
  // would otherwise recurse forever.
  if (parent != path && parent != "/" && parent != ".") {
    Status s = MkdirAll(parent, mode);
    if (!s.ok()) return s;
  }
  // EEXIST is accepted so that a directory made by someone else between the stat and the mkdir
  // still counts as success.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Errno("mkdir", path, errno);
  return Status::Ok();
}

// lstat does not follow links, so a dangling symbolic link exists here, while IsDirectory follows
// links.
bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// O_TRUNC keeps an existing file's mode, and the 0600 in open applies only on creation, so it is
// fchmod that brings an existing 0644 file down to 0600.
Status CreateOrTruncatePrivateFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Errorf("open {}: {}", path, strerror(errno));
  Status s;
  // s starts out Ok, and a chmod failure is still returned after the descriptor is closed.
  if (fchmod(fd, 0600) != 0) s = Status::Errorf("chmod {}: {}", path, strerror(errno));
  close(fd);
  return s;
}

// Parents are made with 0755 first. DirName of a bare name is ".", which MkdirAll accepts as an
// existing directory.
Status CopyFile(const std::string& src, const std::string& dst) {
  Status s = MkdirAll(DirName(dst), 0755);
  if (!s.ok()) return s;
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Errno("open", src, errno);
  struct stat st;
  if (fstat(in, &st) != 0) {
    int e = errno;
    close(in);
    return Errno("stat", src, e);
  }
  // The bits come from fstat of the opened source, so a link is followed, and 07777 keeps setuid,
  // setgid and sticky. They apply only when dst is created, minus the umask, and an existing dst
  // keeps its mode.
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    int e = errno;
    close(in);
    return Errno("open", dst, e);
  }
  char buf[1 << 16];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(in);
      close(out);
      return Errno("read", src, e);
    }
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        close(in);
        close(out);
        return Errno("write", dst, e);
      }
      off += w;
    }
  }
  close(in);
  // A failed close of the destination fails the copy. The source's close result is ignored.
  if (close(out) != 0) return Errno("close", dst, errno);
  return Status::Ok();
}

// No O_CREAT, so a missing file makes this a no-op, and O_APPEND puts the lines after the existing
// content. "  a  \n\n\tb\n" appends "a\nb\n".
void WriteLinesToFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string out;
  for (const auto& piece : SplitLines(text)) {
    std::string t = TrimSpace(piece);
    if (!t.empty()) out += t + "\n";
  }
  ssize_t ignored = write(fd, out.data(), out.size());
  (void)ignored;
  close(fd);
}

// Same filtering on the read side: "\n  x \n\n\ty\n  \nz" gives {"x", "y", "z"}, and a trailing
// "\r" is trimmed as well.
StatusOr<std::vector<std::string>> ReadLines(const std::string& path) {
  auto content = ReadFileToString(path);
  if (!content.ok()) return content.status();
  std::vector<std::string> lines;
  for (const auto& piece : SplitLines(*content)) {
    std::string t = TrimSpace(piece);
    if (!t.empty()) lines.push_back(std::move(t));
  }
  return lines;
}

// Any of the owner, group or other execute bits counts (mask 0111), so a 0610 file qualifies.
// Directories fail S_ISREG whatever their bits.
bool IsExecutable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

// Adds 36000 seconds (10 hours) and formats as UTC, so the result never depends on the local zone:
// t = 0 gives "01/01/1970 10:00:00".
std::string FormatAEST(std::time_t t) {
  std::time_t shifted = t + 36000;
  struct tm tm;
  gmtime_r(&shifted, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S", &tm);
  return buf;
}

std::string TimeNowAEST() { return FormatAEST(std::time(nullptr)); }

// An empty or all-space input leaves b == e and returns "".
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(s[b])) ++b;
  while (e > b && IsSpace(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

// Skips a run of white space, then takes the run up to the next white space. j == i only happens
// at trailing white space, so "  a \t b\n" gives {"a", "b"} and "" gives {}.
std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Each "\n" ends a piece and the rest forms a final piece, so "a\n" gives {"a", ""}, "" gives
// {""}, and "\r" stays in the pieces.
std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string ToUpper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string ToLower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view p) {
  // The size check comes first because s.size() - p.size() would wrap around for a shorter s.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

static std::string TempBase() {
  const char* t = getenv("TMPDIR");
  return (t && *t) ? t : "/tmp";
}

// mkstemp fills in the XXXXXX inside tmpl and creates the file. The descriptor is closed, and the
// file stays for the caller to use and remove.
StatusOr<std::string> MakeTempFile(const std::string& prefix) {
  std::string tmpl = TempBase() + "/" + prefix + "XXXXXX";
  int fd = mkstemp(tmpl.data());
  if (fd < 0) return Errno("mkstemp", tmpl, errno);
  close(fd);
  return tmpl;
}

StatusOr<std::string> MakeTempDir(const std::string& prefix) {
  std::string tmpl = TempBase() + "/" + prefix + "XXXXXX";
  if (!mkdtemp(tmpl.data())) return Errno("mkdtemp", tmpl, errno);
  return tmpl;
}

void RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Words of letters, digits and @%+=:,./_- come back bare. Anything else, the empty word included,
// goes in single quotes, with each inner quote written as '\'' (close, escaped quote, reopen):
// "it's" becomes 'it'\''s'.
std::string ShellQuote(std::string_view word) {
  if (!word.empty() &&
      std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("@%+=:,./_-", c);
      })) {
    return std::string(word);
  }
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Drops empty and "." parts, and lets ".." remove the previous name. A rooted path loses ".." at
// the root ("/../x" gives "/x"), while a relative path keeps leading ".." ("a/../../b" gives
// "../b"). An empty result becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    if (comp.empty() || comp == ".") {
    } else if (comp == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.emplace_back("..");
    } else {
      parts.emplace_back(comp);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  out += JoinStrings(parts, "/");
  return out.empty() ? "." : out;
}

// Trailing slashes go first, keeping a lone "/". Then "/usr/bin/" gives "bin", "/" gives "/", and
// a bare name is returned whole.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// With trailing slashes stripped, no slash gives ".", a slash only at index 0 gives "/", and
// otherwise the text before the last slash.
std::string DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

}  // namespace kestran
