#include "config/generator.h"

#include "common/files.h"
#include "config/config_file.h"

namespace kestran {
namespace {

// One line from the operator; false when input ended or failed before a line feed.
bool ReadAnswer(std::istream& in, std::string* line) {
  line->clear();
  if (!std::getline(in, *line)) return false;
  return !in.eof();
}

}  // namespace

StatusOr<std::string> promptUser(GeneratorEnv& env, const std::string& question,
                                 const std::string& default_value) {
  env.out << question << " [" << default_value << "]: " << std::flush;
  std::string line;
  if (!ReadAnswer(env.in, &line)) return Status::Error("EOF");
  std::string answer = TrimSpace(line);
  return answer.empty() ? default_value : answer;
}

bool StartKestran(GeneratorEnv& env) {
  if (PathExists(env.config_path) && parseConfigFile(env.config_path).ok()) {
    env.out << "Found an existing " << env.config_path << ". Use it? (Y/N): " << std::flush;
    std::string line;
    ReadAnswer(env.in, &line);
    if (ToUpper(TrimSpace(line)) == "Y") {
      env.out << "Using existing Kestran.conf...\n";
      return true;
    }
    env.out << "You chose to generate a new Kestran.conf ...\n";
  }
  env.out << "No usable " << env.config_path
          << " here, and this build cannot generate one interactively. Write it by hand "
             "(KEY=VALUE lines, mode 0600) and run again.\n";
  return false;
}

}  // namespace kestran
