/*
 * Runs child processes for the phases. Run resolves the program on PATH, builds the environment,
 * and forks. The child redirects its three streams and execs, reporting any failure through a
 * close-on-exec pipe as an errno. The parent then polls to feed stdin, drain stdout and stderr,
 * and watch for exit or the deadline, and turns the wait status into a Status. FormatDuration
 * renders the timeout in that status, and RunCommandWithTimeout sets the limit on a copy of the
 * command.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

extern char** environ;

namespace kestran {
namespace {

using Clock = std::chrono::steady_clock;

// A pidfd becomes readable when the process exits, so poll can sleep until exit or output. It
// returns -1 when the syscall is not defined at build time or fails, and Run then wakes every 20
// ms to re-check waitpid.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) return fd;
#endif
  (void)pid;
  return -1;
}

// Inherited variables whose name appears in cmd.env or cmd.unset_env are dropped, then cmd.env is
// appended. For example, "LANG=C" replaces any inherited LANG. An entry without '=' counts its
// whole text as the name.
std::vector<std::string> BuildEnv(const Command& cmd) {
  std::set<std::string> overridden;
  for (const auto& e : cmd.env) overridden.insert(e.substr(0, e.find('=')));
  for (const auto& k : cmd.unset_env) overridden.insert(k);
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string entry(*p);
    if (!overridden.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& e : cmd.env) env.push_back(e);
  return env;
}

// Without O_NONBLOCK, one full or empty pipe would stall the single loop that services all of
// them.
void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available; returns false at end of file or on a hard error.
bool Drain(int fd, std::string* sink) {
  // Returns true on EAGAIN (the pipe is open but empty for now), and false on end of file (read
  // returns 0) or another error.
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      sink->append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

}  // namespace

// Example: 3723456 ms gives h=1, m=2, s=3, frac=456, so "1h2m3.456s". 1500 gives "1.5s", because
// trailing zeros of the fraction are trimmed. 250 gives "250ms", and negative values get a leading
// "-".
std::string FormatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  long long h = ms / 3600000, m = (ms / 60000) % 60, s = (ms / 1000) % 60, frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac) {
    std::string f = fmt::format("{:03d}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  if (h) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m) return fmt::format("{}{}m{}s", sign, m, sec);
  return sign + sec + "s";
}

std::string LookPath(const std::string& name) {
  // A name containing '/' is returned unchecked; a missing file then surfaces as the execve errno.
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  size_t start = 0;
  // Uses <= so a trailing ':' still yields a final empty element, which means the current
  // directory.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st;
    // Requires a regular file with at least one execute bit; the first match in PATH order wins,
    // and "" means none was found.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111))
      return candidate;
    start = end + 1;
  }
  return "";
}

// Sets only argv and the stdout mode; every other field keeps Command's defaults.
Command MakeCommand(std::vector<std::string> argv, Stream out) {
  Command c;
  c.argv = std::move(argv);
  c.out = out;
  return c;
}

CommandResult RealCommandRunner::Run(const Command& cmd) {
  CommandResult result;
  if (cmd.argv.empty()) {
    result.status = Status::Error("exec: no command");
    return result;
  }
  std::string program = LookPath(cmd.argv[0]);
  if (program.empty()) {
    result.status = Status::Errorf("exec: \"{}\": executable file not found in $PATH", cmd.argv[0]);
    return result;
  }

  // Pipes: stdin (we write), stdout and stderr (we read), and one to learn about exec failures.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, exec_pipe[2];
  auto close_fd = [](int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
  };
  // O_CLOEXEC keeps the raw pipe ends out of the exec'd program; dup2 onto 0, 1 or 2 clears the
  // flag on the copy, so only those descriptors survive.
  if (cmd.in == Stream::kCapture && pipe2(in_pipe, O_CLOEXEC) != 0) {
    result.status = Status::Errorf("pipe: {}", strerror(errno));
    return result;
  }
  if (cmd.out == Stream::kCapture && pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.status = Status::Errorf("pipe: {}", strerror(errno));
    return result;
  }
  if (cmd.err == Stream::kCapture && pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.status = Status::Errorf("pipe: {}", strerror(errno));
    return result;
  }
  // On a successful exec the kernel closes the child's write end, so the parent's read sees end of
  // file; on failure the child writes its errno first.
  if (pipe2(exec_pipe, O_CLOEXEC) != 0) {
    result.status = Status::Errorf("pipe: {}", strerror(errno));
    return result;
  }

  // A child that reads our terminal must stay in the foreground process group.
  const bool own_group = !(cmd.in == Stream::kInherit && isatty(STDIN_FILENO));

  // argvp and envp point into env and args, which must stay alive until execve in the child.
  std::vector<std::string> env = BuildEnv(cmd);
  std::vector<char*> envp, argvp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = cmd.argv;
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    result.status = Status::Errorf("fork: {}", strerror(errno));
    return result;
  }
  if (pid == 0) {
    if (own_group) setpgid(0, 0);
    // Lets a child that writes to a closed pipe die as usual, even if this process ignores
    // SIGPIPE.
    signal(SIGPIPE, SIG_DFL);
    // Exits with 127 after sending the errno; the parent treats a full sizeof(int) read as a
    // failed start.
    auto fail = [&](int code) {
      int e = code;
      ssize_t ignored = write(exec_pipe[1], &e, sizeof e);
      (void)ignored;
      _exit(127);
    };
    auto open_into = [&](const std::string& path, int flags, int target) {
      int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
      if (fd < 0) fail(errno);
      if (dup2(fd, target) < 0) fail(errno);
    };
    switch (cmd.in) {
      case Stream::kCapture: dup2(in_pipe[0], 0); break;
      case Stream::kFile: open_into(cmd.stdin_file, O_RDONLY, 0); break;
      case Stream::kInherit: break;
      default: open_into("/dev/null", O_RDONLY, 0); break;
    }
    switch (cmd.out) {
      case Stream::kCapture: dup2(out_pipe[1], 1); break;
      case Stream::kFile: open_into(cmd.stdout_file, O_WRONLY | O_CREAT | O_TRUNC, 1); break;
      case Stream::kInherit: break;
      default: open_into("/dev/null", O_WRONLY, 1); break;
    }
    switch (cmd.err) {
      case Stream::kCapture: dup2(err_pipe[1], 2); break;
      case Stream::kFile: open_into(cmd.stderr_file, O_WRONLY | O_CREAT | O_TRUNC, 2); break;
      case Stream::kInherit: break;
      // This works because stdout was redirected just before, so stderr joins wherever stdout now
      // goes.
      case Stream::kToStdout: dup2(1, 2); break;
      default: open_into("/dev/null", O_WRONLY, 2); break;
    }
    if (!cmd.dir.empty() && chdir(cmd.dir.c_str()) != 0) fail(errno);
    execve(program.c_str(), argvp.data(), envp.data());
    fail(errno);
  }
  if (own_group) setpgid(pid, pid);  // closes the race with the child's own call

  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  // The parent must drop its own write end, or the read below would never see end of file.
  close(exec_pipe[1]);
  int exec_errno = 0;
  ssize_t got;
  // Blocks until the exec succeeds (0 bytes) or the child reports an errno.
  do got = read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  while (got < 0 && errno == EINTR);
  close(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    // Reaps the child, which has already exited with 127.
    waitpid(pid, nullptr, 0);
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    // ENOENT while stdin comes from a file is reported as that file's open error.
    if (exec_errno == ENOENT && cmd.in == Stream::kFile) {
      result.status = Status::Errorf("open {}: {}", cmd.stdin_file, strerror(exec_errno));
    } else {
      result.status = Status::Errorf("fork/exec {}: {}", program, strerror(exec_errno));
    }
    return result;
  }

  // A zero or negative timeout means no deadline.
  const bool has_deadline = cmd.timeout.count() > 0;
  const auto deadline = Clock::now() + cmd.timeout;
  int pidfd = OpenPidFd(pid);
  size_t stdin_written = 0;
  if (in_pipe[1] >= 0) {
    SetNonBlocking(in_pipe[1]);
    // Empty stdin data closes the write end at once, so the child reads end of file immediately.
    if (cmd.stdin_data.empty()) close_fd(in_pipe[1]);
  }
  if (out_pipe[0] >= 0) SetNonBlocking(out_pipe[0]);
  if (err_pipe[0] >= 0) SetNonBlocking(err_pipe[0]);

  int wstatus = 0;
  bool exited = false;
  while (!exited) {
    pid_t w = waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) {
      exited = true;
      break;
    }
    // Example: with 150 ms left, the wait is 20 ms without a pidfd and 150 ms with one. With a
    // pidfd and no deadline, poll waits indefinitely, and a deadline caps that wait at 60000 ms.
    int wait_ms = pidfd >= 0 ? -1 : 20;
    if (has_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        // Kills the whole process group when the child has its own, so its descendants die too,
        // then reaps the child.
        kill(own_group ? -pid : pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        exited = true;
        break;
      }
      long long l = left.count();
      wait_ms = wait_ms < 0 ? static_cast<int>(std::min<long long>(l, 60000))
                            : static_cast<int>(std::min<long long>(l, wait_ms));
    }
    std::vector<pollfd> fds;
    if (pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});
    if (out_pipe[0] >= 0) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_pipe[0] >= 0) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_pipe[1] >= 0) fds.push_back({in_pipe[1], POLLOUT, 0});
    int n = poll(fds.data(), fds.size(), wait_ms);
    if (n < 0 && errno != EINTR) break;
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == out_pipe[0]) {
        // At end of file the descriptor is closed, so it drops out of later polls.
        if (!Drain(out_pipe[0], &result.out)) close_fd(out_pipe[0]);
      } else if (p.fd == err_pipe[0]) {
        if (!Drain(err_pipe[0], &result.err)) close_fd(err_pipe[0]);
      } else if (p.fd == in_pipe[1]) {
        // The reader has gone, so the remaining stdin data is abandoned.
        if (p.revents & (POLLERR | POLLHUP)) {
          close_fd(in_pipe[1]);
          continue;
        }
        // Partial writes advance stdin_written; the write end is closed after the last byte, or on
        // a hard error, so the child sees end of file.
        ssize_t wn = write(in_pipe[1], cmd.stdin_data.data() + stdin_written,
                           cmd.stdin_data.size() - stdin_written);
        if (wn > 0) stdin_written += static_cast<size_t>(wn);
        if ((wn < 0 && errno != EAGAIN && errno != EINTR) ||
            stdin_written == cmd.stdin_data.size())
          close_fd(in_pipe[1]);
      }
    }
  }
  // The child is gone: take what it left in the pipes. Grandchildren that keep a pipe open do not
  // hold us up.
  if (out_pipe[0] >= 0) Drain(out_pipe[0], &result.out);
  if (err_pipe[0] >= 0) Drain(err_pipe[0], &result.err);
  close_fd(out_pipe[0]);
  close_fd(err_pipe[0]);
  close_fd(in_pipe[1]);
  if (pidfd >= 0) close(pidfd);

  // A timeout takes precedence over the wait status. exit_code is set only for a normal exit.
  // Example: a 30000 ms limit reports "command timed out after 30s: <program>".
  if (result.timed_out) {
    result.status = Status::Errorf("command timed out after {}: {}",
                                   FormatDuration(cmd.timeout), program);
  } else if (WIFEXITED(wstatus)) {
    result.exit_code = WEXITSTATUS(wstatus);
    if (result.exit_code != 0) result.status = Status::Errorf("exit status {}", result.exit_code);
  } else if (WIFSIGNALED(wstatus)) {
    // Gives the signal's abbreviation without the "SIG" prefix, or null for an unknown number;
    // SIGKILL and SIGTERM get words instead.
    const char* name = sigabbrev_np(WTERMSIG(wstatus));
    std::string sig = WTERMSIG(wstatus) == SIGKILL ? "killed"
                      : WTERMSIG(wstatus) == SIGTERM ? "terminated"
                                                      : (name ? name : "unknown");
    result.status = Status::Errorf("signal: {}", sig);
  }
  return result;
}

CommandRunner& DefaultRunner() {
  // Created on first use and shared by every caller.
  static RealCommandRunner runner;
  return runner;
}

// The command is taken by value, so the caller's Command keeps its own timeout.
CommandResult RunCommandWithTimeout(CommandRunner& runner, Command cmd,
                                    std::chrono::milliseconds limit) {
  cmd.timeout = limit;
  return runner.Run(cmd);
}

}  // namespace kestran
