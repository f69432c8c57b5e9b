/*
 * Runs the external commands that drive the destination host. Small helpers build an argv and run
 * it through a CommandRunner, and an ssh wrapper adds keepalive options and a deadline. Three
 * steps use them: confirm the remote login is root, copy this executable and its Kestran.conf into
 * kRemoteRunDir, then start that copy there with --restore. runRemoteRestoreDirect starts the file
 * that copySelfToRemote placed, matched only by kRemoteRunDir and the executable's base name, so
 * the copy must come first. Errors return as Status values, and a timeout is recognized by its
 * message prefix.
 */
#include "driver/remote.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/disk_space.h"
#include "common/files.h"
#include "config/config.h"

namespace kestran {

// Runs program with args as a plain argv, so no shell parses the arguments. Streams keep the
// Command defaults, and only the status is returned.
Status runCmd(CommandRunner& runner, const std::string& program,
              const std::vector<std::string>& args) {
  Command c;
  c.argv = {program};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  return runner.Run(c).status;
}

// Builds the same argv as runCmd but inherits all three streams, so the operator can interact
// through the terminal.
Status runLocalInteractiveCmd(CommandRunner& runner, const std::string& program,
                              const std::vector<std::string>& args) {
  Command c;
  c.argv = {program};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.in = c.out = c.err = Stream::kInherit;
  return runner.Run(c).status;
}

Status runSSH(PhaseContext& ctx, const std::vector<std::string>& words,
              std::chrono::milliseconds limit) {
  Command c;
  // ConnectTimeout=5 gives up on an unreachable host after five seconds. ServerAliveInterval=10
  // with ServerAliveCountMax=3 drops a silent connection after about 30 seconds without replies.
  // The words go after the host, so ssh joins them into one remote shell command line, and its
  // output goes straight to the operator's terminal.
  c.argv = {"ssh", "-o", "ConnectTimeout=5", "-o", "ServerAliveInterval=10", "-o",
            "ServerAliveCountMax=3", "root@" + ctx.config.DestinationIP};
  c.argv.insert(c.argv.end(), words.begin(), words.end());
  c.in = c.out = c.err = Stream::kInherit;
  c.timeout = limit;
  CommandResult r = ctx.runner.Run(c);
  // Only the local ssh process is stopped at the limit, as the restore path below notes.
  if (r.timed_out) {
    // A whole number of minutes prints as "N minutes": 30 minutes gives "30 minutes". Anything
    // else, including a zero limit, goes through FormatDuration: 1500 ms gives "1.5s", as the lab
    // test expects.
    const bool whole_minutes = limit.count() > 0 && limit % std::chrono::minutes(1) == std::chrono::milliseconds(0);
    return Status::Errorf("SSH command timed out after {}",
                          whole_minutes ? fmt::format("{} minutes", std::chrono::duration_cast<std::chrono::minutes>(limit).count())
                                        : FormatDuration(limit));
  }
  // Any other failure passes the runner's status through; a remote "exit 7" becomes "exit status
  // 7".
  return r.status;
}

bool isServiceActive(CommandRunner& runner, const std::string& service) {
  // systemctl is-active --quiet exits 0 only for an active unit. Any failure, including a unit
  // that does not exist, therefore reads as not active.
  return runCmd(runner, "systemctl", {"is-active", "--quiet", service}).ok();
}

Status ensureRemoteIsRoot(PhaseContext& ctx) {
  Command c;
  // This call has no ConnectTimeout options and no deadline, unlike runSSH. stdout is captured so
  // the uid can be read, then echoed to the operator.
  c.argv = {"ssh", "root@" + ctx.config.DestinationIP, "id", "-u"};
  c.in = Stream::kInherit;
  c.out = Stream::kCapture;
  c.err = Stream::kInherit;
  CommandResult r = ctx.runner.Run(c);
  ctx.out << r.out << std::flush;
  // Any ssh failure is reported as a root-login configuration problem. A refused login, for
  // example, shows up as exit status 255.
  if (!r.status.ok()) {
    return Status::Errorf(
        "\nssh to Destination IP FAILED! \nMake sure \"PermitRootLogin yes\" is configured on the "
        "Destination's /etc/ssh/sshd_config.\nError: {}",
        r.status.message());
  }
  // Trimming removes the trailing newline of id -u. "0\n" is root; "1000\n" gives "remote user is
  // not root (UID=1000)".
  std::string uid = TrimSpace(r.out);
  if (uid == "0") return Status::Ok();
  LogText(ctx.logs, "The user on the destination IP is not root. Check /root/.ssh/authorized_keys.");
  return Status::Errorf("remote user is not root (UID={})", uid);
}

StatusOr<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so one byte of the buffer is held back and the terminator
  // is written by hand.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Status::Errorf("readlink /proc/self/exe: {}", strerror(errno));
  buf[n] = 0;
  return std::string(buf);
}

Status copySelfToRemote(PhaseContext& ctx) {
  auto exe = ExecutablePath();
  if (!exe.ok()) return exe.status().Wrap("failed to find the current executable path");
  std::string abs_exe = *exe;
  // Rejects an empty or relative result before a directory is derived from it.
  if (abs_exe.empty() || abs_exe[0] != '/') {
    return Status::Errorf("failed to resolve absolute path of Kestran: {}", abs_exe);
  }
  // The configuration is the Kestran.conf beside the executable. If it is absent, scp fails and
  // its output names that path.
  std::string conf = DirName(abs_exe) + "/Kestran.conf";
  const std::string& ip = ctx.config.DestinationIP;

  // Both failure points log the captured output as a JSON event and return one message shape that
  // carries the status and that output.
  auto fail = [&](const Status& err, const std::string& output) {
    LogJSON(ctx.logs, "FAILED to copy Kestran files", JSONString(output));
    return Status::Errorf("FAILED to copy Kestran files: {}\nscp output: {}", err.message(), output);
  };
  // The run directory is made by root, for root only, before anything is copied into it.
  Command mk = MakeCommand({"ssh", "root@" + ip, "mkdir", "-p", "-m", "0700",
                            ShellQuote(kRemoteRunDir)});
  // stderr is folded into stdout, so the captured text carries ssh's complaint into the error.
  mk.err = Stream::kToStdout;
  CommandResult mr = ctx.runner.Run(mk);
  if (!mr.status.ok()) return fail(mr.status, mr.out);

  // Both files land in the run directory under their own base names. The lab test sends to both an
  // IPv4 and an IPv6 destination through HostForCopy.
  Command scp = MakeCommand({"scp", abs_exe, conf,
                             "root@" + HostForCopy(ip) + ":" + std::string(kRemoteRunDir)});
  scp.err = Stream::kToStdout;
  CommandResult r = ctx.runner.Run(scp);
  if (!r.status.ok()) return fail(r.status, r.out);
  LogText(ctx.logs, "Successfully copied Kestran binary and conf to remote.");
  return Status::Ok();
}

Status runRemoteRestoreDirect(PhaseContext& ctx) {
  LogText(ctx.logs, "Kestran performing restore phase on the Destination machine now...");
  auto exe = ExecutablePath();
  if (!exe.ok()) return exe.status().Wrap("failed to find the current executable path");
  // Exactly the file copied by copySelfToRemote, started from its own root-only directory, so it
  // finds "Kestran.conf" both beside itself and in its working directory.
  std::string dir = ShellQuote(kRemoteRunDir);
  // The remote name is this executable's own base name, which is the name scp gave the copy.
  std::string program = ShellQuote(std::string(kRemoteRunDir) + "/" + BaseName(*exe));
  // RemoteTimeoutMinutes is a whole number of minutes, so a timeout message reads "N minutes".
  const std::chrono::minutes limit(ctx.config.RemoteTimeoutMinutes);
  // Passed as a single word, so the remote shell sees the cd and the sudo start as one command
  // line, with both paths quoted.
  Status s = runSSH(ctx, {"cd " + dir + " ; sudo " + program + " --restore"}, limit);
  // This match on the prefix depends on the exact wording of runSSH's timeout message.
  if (!s.ok() && StartsWith(s.message(), "SSH command timed out")) {
    // Only this side's ssh is stopped: the restore may still be running over there.
    LogText(ctx.logs, fmt::format(
                          "The restore on {} ran longer than {} minutes. It may still be running there: "
                          "follow {} on that host before doing anything else, and raise "
                          "KESTRAN_REMOTE_TIMEOUT_MINUTES in Kestran.conf for the next run.",
                          ctx.config.DestinationIP, ctx.config.RemoteTimeoutMinutes, ctx.config.LogFile));
  }
  return s;
}

}  // namespace kestran
