/*
 * Runs the interactive dialogue that writes the KEY=VALUE configuration, along with the prompt,
 * check and file helpers it uses. StartKestran first offers an existing readable file, then asks
 * its questions in a fixed order through promptUser. It runs the SSH, service, disk and log-file
 * checks through the injected runner and file system, and may hand over to the directory discovery
 * dialogue. It then writes the collected map with writeConfig. An abort before that final write
 * leaves the config path untouched, though the image directory and log files may already exist.
 */
#include "config/generator.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>

#include "common/files.h"
#include "config/config_file.h"
#include "config/discovery.h"

namespace kestran {
namespace {

constexpr char kDefaultCriticalServices[] = "mysql httpd nginx postgresql";
const char* const kCandidateServices[] = {"mysql", "httpd", "nginx", "postgresql"};

// One line from the operator; false when input ended or failed before a line feed.
bool ReadAnswer(std::istream& in, std::string* line) {
  // A final answer without a line feed counts as failed, because getline then stops at end of
  // file.
  line->clear();
  if (!std::getline(in, *line)) return false;
  return !in.eof();
}

int InputFd(const GeneratorEnv& env) {
  // Without an explicit descriptor only std::cin maps to standard input; any other stream gets -1
  // and no terminal handling.
  if (env.in_fd >= 0) return env.in_fd;
  return &env.in == &std::cin ? STDIN_FILENO : -1;
}

// Ends the dialogue: the message is the last thing the operator sees.
bool Fail(GeneratorEnv& env, const std::string& message) {
  env.out << message << "\n" << std::flush;
  return false;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  // Quotes, backslashes and control characters are escaped, and other bytes, including those above
  // 0x7f, are copied. For example, a tab becomes \t and byte 0x01 becomes \x01.
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

StatusOr<std::string> promptUser(GeneratorEnv& env, const std::string& question,
                                 const std::string& default_value) {
  // The prompt reads "question [default]: " and is flushed so it appears before the read blocks.
  env.out << question << " [" << default_value << "]: " << std::flush;
  std::string line;
  if (!ReadAnswer(env.in, &line)) return Status::Error("EOF");
  std::string answer = TrimSpace(line);
  // Surrounding whitespace is trimmed, and an empty answer takes the default.
  return answer.empty() ? default_value : answer;
}

StatusOr<std::string> promptSecret(GeneratorEnv& env, const std::string& question,
                                   const std::string& default_value) {
  int fd = InputFd(env);
  struct termios saved;
  // If the input is not a terminal, or its settings cannot be read, this falls back to an ordinary
  // visible prompt.
  if (fd < 0 || !isatty(fd) || tcgetattr(fd, &saved) != 0) {
    return promptUser(env, question, default_value);
  }
  struct termios quiet = saved;
  // Keep ECHONL so the operator still sees the line end; the characters stay hidden.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  // TCSAFLUSH also discards input typed before the prompt.
  tcsetattr(fd, TCSAFLUSH, &quiet);
  auto answer = promptUser(env, question, default_value);
  // The settings are restored whether or not the read succeeded.
  tcsetattr(fd, TCSANOW, &saved);
  return answer;
}

Status checkSSHConnectivity(GeneratorEnv& env, const std::string& address) {
  Command cmd = MakeCommand({"ssh", "-o", "ConnectTimeout=5", address, "echo", "connected"});
  // Stderr joins stdout so that a failure message includes what ssh printed.
  cmd.err = Stream::kToStdout;
  CommandResult r = env.runner.Run(cmd);
  if (!r.status.ok()) {
    return Status::Errorf("failed SSH check ({}) - output: {}", r.status.message(), r.out);
  }
  // A successful run is not enough; the echoed word must appear in the output.
  if (r.out.find("connected") == std::string::npos) {
    return Status::Errorf("did not receive 'connected' response from remote: {}", r.out);
  }
  return Status::Ok();
}

StatusOr<std::vector<std::string>> getInstalledCriticalServices(GeneratorEnv& env) {
  std::vector<std::string> found;
  for (const char* name : kCandidateServices) {
    // An exit code of 0 from systemctl status counts as installed, and results keep the order of
    // kCandidateServices.
    CommandResult r = env.runner.Run(MakeCommand({"systemctl", "status", name}, Stream::kDiscard));
    if (r.status.ok() && r.exit_code == 0) found.push_back(name);
  }
  return found;
}

Status checkDiskSpace(const std::string& path, uint64_t threshold) {
  struct statfs st;
  if (statfs(path.c_str(), &st) != 0) {
    return Status::Errorf("Statfs error on {}: {}", path, strerror(errno));
  }
  // f_bavail counts blocks available to unprivileged users. For example, 1000 blocks of 4096 bytes
  // are 4096000 bytes, reported as 3 MB after integer division by 1048576.
  uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
  if (free_bytes < threshold) {
    return Status::Errorf("not enough disk space in {}: need at least {} MB, have {} MB", path,
                          threshold / 1048576, free_bytes / 1048576);
  }
  return Status::Ok();
}

Status prepareLogFile(const std::string& path) {
  std::string dir = DirName(path);
  // The parent directory is created first, with mode 0755 for new levels.
  if (Status s = MkdirAll(dir, 0755); !s.ok()) {
    return Status::Errorf("failed to create directory {}: {}", dir, s.message());
  }
  // An existing log is emptied, and a new one gets mode 0644.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Errorf("failed to open/truncate file {}: {}", path, strerror(errno));
  close(fd);
  return Status::Ok();
}

bool StartKestran(GeneratorEnv& env) {
  // Only a file the lenient reader can read is offered, and its values are not validated here.
  if (PathExists(env.config_path) && parseConfigFile(env.config_path).ok()) {
    env.out << "Found an existing " << env.config_path << ". Use it? (Y/N): " << std::flush;
    std::string line;
    // A failed read leaves the line empty, which is not Y, so a new file is generated.
    ReadAnswer(env.in, &line);
    if (ToUpper(TrimSpace(line)) == "Y") {
      env.out << "Using existing Kestran.conf...\n";
      return true;
    }
    env.out << "You chose to generate a new Kestran.conf ...\n";
  }

  // Collected answers are keyed by config name, and std::map makes writeConfig emit them in sorted
  // key order.
  std::map<std::string, std::string> values;
  // Questions 7 to 16 (and the directory dialogue) tolerate a failed read: the answer is empty.
  auto ask = [&](const std::string& question, const std::string& default_value) {
    auto answer = promptUser(env, question, default_value);
    return answer.ok() ? *answer : std::string();
  };

  env.out << "Welcome to the Kestran.conf generator!\n";

  auto dashboard = promptUser(env, "Enable Migration Dashboard? (Y/N)", "Y");
  if (!dashboard.ok()) {
    return Fail(env, "Error reading MIGRATION_DASHBOARD_ENABLED: " + dashboard.status().message());
  }
  // The answer is stored upper-cased as typed: "y" becomes Y, while "yes" is kept as YES and skips
  // the server question.
  values["MIGRATION_DASHBOARD_ENABLED"] = ToUpper(*dashboard);
  values["MIGRATION_DASHBOARD_SERVER"] = "";
  if (values["MIGRATION_DASHBOARD_ENABLED"] == "Y") {
    auto url = promptUser(env, "Migration Dashboard Server URL", kDefaultDashboardURL);
    if (!url.ok()) {
      return Fail(env, "Error reading MIGRATION_DASHBOARD_SERVER: " + url.status().message());
    }
    values["MIGRATION_DASHBOARD_SERVER"] = *url;
  }

  auto ip = promptUser(env, "Destination IP address", "192.168.0.100");
  if (!ip.ok()) return Fail(env, "Error reading IP: " + ip.status().message());
  env.out << "Checking SSH connectivity to " << *ip << " ...\n" << std::flush;
  // The connection is tested before the address is stored, and a failure ends the dialogue with
  // nothing written.
  if (Status s = checkSSHConnectivity(env, *ip); !s.ok()) {
    return Fail(env, fmt::format("Unable to SSH to {}: {}", *ip, s.message()));
  }
  values["DESTINATION_IP"] = *ip;

  auto method = promptUser(env, "Transfer method (SSH or RSYNC)", "SSH");
  if (!method.ok()) return Fail(env, "Error reading transfer method: " + method.status().message());
  std::string transfer = ToUpper(*method);
  if (transfer != "SSH" && transfer != "RSYNC") {
    return Fail(env, "Invalid transfer method; must be SSH or RSYNC.");
  }
  values["TRANSFER_METHOD"] = transfer;

  auto services = getInstalledCriticalServices(env);
  if (!services.ok()) {
    return Fail(env, "Error checking local services: " + services.status().message());
  }
  std::string default_services = JoinStrings(*services, " ");
  // When no candidate service responds, the full list is offered as the default anyway.
  if (services->empty()) {
    default_services = kDefaultCriticalServices;
    env.out << "No recognized default services found; using default: " << default_services << "\n";
  } else {
    env.out << "Services found: " << default_services << "\n";
  }
  auto critical = promptUser(env, "KESTRAN_CRITICAL_SERVICES (space-separated)", default_services);
  if (!critical.ok()) {
    return Fail(env, "Error reading critical services: " + critical.status().message());
  }
  values["KESTRAN_CRITICAL_SERVICES"] = *critical;

  values["KESTRAN_MIGRATE_UNMANAGED_SERVICES"] =
      ToUpper(ask("Do you want to migrate any unmanaged Services? (Y/N)", "N"));
  values["KESTRAN_MIGRATE_UNMANAGED_BINARIES"] = ToUpper(
      ask("Do you want to migrate the Binaries that are not linked to the standard package "
          "management system? (Y/N)",
          "N"));
  // These defaults differ from the Config defaults used when a key is absent.
  values["KESTRAN_LOGFILE"] = ask("LOGFILE path", "/var/log/Kestran.log");
  values["KESTRAN_JSON_LOGFILE"] = ask("JSON Log path", "/var/log/Kestran.json");
  values["KESTRAN_DRY_RUN"] = ask("Perform a DRY RUN (true/false)", "false");
  auto password = promptSecret(env, "MYSQL PASSWORD (empty = skip)", "");
  // A failed read stores an empty password.
  values["KESTRAN_MYSQL_PASSWORD"] = password.ok() ? *password : "";
  values["KESTRAN_RSYNC_PASSES"] = ask("RSYNC PASSES", "2");
  values["KESTRAN_COPY_USERS_GROUPS"] = ask("Migrate USERS & GROUPS? (true/false)", "true");
  values["KESTRAN_MIGRATE_NETWORK"] = ask("Migrate NETWORK? (true/false)", "false");
  values["KESTRAN_IMAGE_DIR"] = ask("Local Migration Staging Directory", "/root/Image");

  // The reference stays valid through later insertions because std::map nodes do not move.
  const std::string& image_dir = values["KESTRAN_IMAGE_DIR"];
  env.out << "Ensuring directory " << QuoteText(image_dir) << " exists...\n" << std::flush;
  // The directory must exist before statfs can measure it.
  if (Status s = MkdirAll(image_dir, 0755); !s.ok()) {
    return Fail(env, fmt::format("ERROR: Failed to create or access directory {}: {}", image_dir,
                                 s.message()));
  }
  if (Status s = checkDiskSpace(image_dir, kStagingSpaceThreshold); !s.ok()) {
    env.out << "WARNING: " << s.message() << "\n";
    // A failed read returns an empty answer, which is not Y, so the dialogue aborts.
    if (ToUpper(ask("Proceed anyway? (Y/N)", "N")) != "Y") {
      return Fail(env, "Aborting due to insufficient disk space.");
    }
  }
  // Both log files are created or emptied now, before the config is written.
  if (Status s = prepareLogFile(values["KESTRAN_LOGFILE"]); !s.ok()) {
    return Fail(env, fmt::format("Error preparing log file '{}': {}", values["KESTRAN_LOGFILE"],
                                 s.message()));
  }
  if (Status s = prepareLogFile(values["KESTRAN_JSON_LOGFILE"]); !s.ok()) {
    return Fail(env, fmt::format("Error preparing JSON log file '{}': {}",
                                 values["KESTRAN_JSON_LOGFILE"], s.message()));
  }

  values["NONSTANDARD_MOUNTPOINTS"] = "N";
  if (ToUpper(ask("Detect non-standard directories for the Migration (e.g. /data, /mydir)? (Y/N)",
                  "N")) == "Y") {
    values["NONSTANDARD_MOUNTPOINTS"] = SelectNonstandardDirectories(env);
  }

  // The architecture is always written as amd64, with no detection.
  values["SOURCE_ARCHITECTURE"] = "amd64";
  if (Status s = writeConfig(values, env.config_path); !s.ok()) {
    return Fail(env, "Error writing config file: " + s.message());
  }
  env.out << "Successfully wrote " << env.config_path << "\n" << std::flush;
  return true;
}

}  // namespace kestran
