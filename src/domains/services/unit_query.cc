#include "domains/services/unit_query.h"

#include <map>

#include "common/files.h"

namespace kestran {
namespace {

// The answer lines of one call, white space trimmed.
std::vector<std::string> answerLines(const std::string& out) {
  std::vector<std::string> lines = SplitLines(out);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string& line : lines) line = TrimSpace(line);
  return lines;
}

// What a single `systemctl <verb> <unit>` prints, trimmed.
std::string askOne(CommandRunner& runner, const std::string& verb, const std::string& unit) {
  return TrimSpace(runner.Run(MakeCommand({"systemctl", verb, unit})).out);
}

}  // namespace

std::vector<std::string> queryUnits(CommandRunner& runner, const std::string& verb,
                                    const std::vector<std::string>& units, size_t max_arg_bytes) {
  // systemctl may fold repeated names into one answer, which would shift every later line: ask
  // each name once.
  std::vector<std::string> unique;
  std::map<std::string, std::string> answers;
  for (const std::string& u : units) {
    if (answers.emplace(u, "").second) unique.push_back(u);
  }

  size_t pos = 0;
  while (pos < unique.size()) {
    std::vector<std::string> argv = {"systemctl", verb};
    size_t bytes = 0;
    size_t end = pos;
    while (end < unique.size() && (end == pos || bytes + unique[end].size() + 1 <= max_arg_bytes)) {
      bytes += unique[end].size() + 1;
      argv.push_back(unique[end++]);
    }
    size_t asked = end - pos;
    if (asked == 1) {
      answers[unique[pos]] = askOne(runner, verb, unique[pos]);
      pos = end;
      continue;
    }
    std::vector<std::string> lines = answerLines(runner.Run(MakeCommand(argv)).out);
    if (lines.size() > asked) {
      // More lines than units: the answers cannot be told apart, ask each unit itself.
      for (size_t i = pos; i < end; ++i) answers[unique[i]] = askOne(runner, verb, unique[i]);
      pos = end;
      continue;
    }
    for (size_t i = 0; i < lines.size(); ++i) answers[unique[pos + i]] = lines[i];
    pos += lines.size();
    if (lines.size() < asked) {
      // The unit the call stopped at, on its own; the rest go in together again.
      answers[unique[pos]] = askOne(runner, verb, unique[pos]);
      ++pos;
    }
  }

  std::vector<std::string> out;
  out.reserve(units.size());
  for (const std::string& u : units) out.push_back(answers[u]);
  return out;
}

bool isTemplateUnit(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && name[dot - 1] == '@';
}

std::vector<std::string> queryActiveStates(CommandRunner& runner,
                                           const std::vector<std::string>& units) {
  std::vector<std::string> asked;
  for (const std::string& u : units) {
    if (!isTemplateUnit(u)) asked.push_back(u);
  }
  std::vector<std::string> answers = queryUnits(runner, "is-active", asked);
  std::vector<std::string> out;
  out.reserve(units.size());
  size_t next = 0;
  for (const std::string& u : units) out.push_back(isTemplateUnit(u) ? "" : answers[next++]);
  return out;
}

}  // namespace kestran
