// Release rewriting of repository definitions, and the restore's own release-file reader.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "common/files.h"
#include "domains/repos/repos.h"

namespace kestran {
namespace {

// Successor of each release, built once.
const std::map<std::string, std::string>& RHELChain() {
  // Each major maps to the next one. 10 appears only as a successor, which OnChain also accepts.
  static const std::map<std::string, std::string> chain = {
      {"3", "4"}, {"4", "5"}, {"5", "6"}, {"6", "7"}, {"7", "8"}, {"8", "9"}, {"9", "10"},
  };
  return chain;
}

const std::map<std::string, std::string>& CodenameChain() {
  // Debian and Ubuntu codenames share one map as two chains that never link: wheezy through forky,
  // and trusty through noble.
  static const std::map<std::string, std::string> chain = {
      {"wheezy", "jessie"}, {"jessie", "stretch"}, {"stretch", "buster"},
      {"buster", "bullseye"}, {"bullseye", "bookworm"}, {"bookworm", "trixie"},
      {"trixie", "forky"}, {"trusty", "xenial"}, {"xenial", "bionic"},
      {"bionic", "focal"}, {"focal", "jammy"}, {"jammy", "noble"},
  };
  return chain;
}

// True if v is a key or a successor. Successors are found by a linear scan, so the last releases,
// such as 10, forky and noble, count as on the chain.
bool OnChain(const std::map<std::string, std::string>& chain, const std::string& v) {
  if (chain.count(v)) return true;
  for (const auto& [from, to] : chain) {
    if (to == v) return true;
  }
  return false;
}

// Digits only: "9" passes, while "9.3", "9-stream" and the empty string fail, and then no URL is
// rewritten.
bool KnownMajor(const std::string& v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Rejects only the empty string and "unknown"; any other word is used as the destination codename.
bool KnownCodename(const std::string& v) { return !v.empty() && v != "unknown"; }

// Adds message once, however many lines trigger it. A null warnings pointer drops it.
void WarnOnce(std::vector<std::string>* warnings, const std::string& message) {
  if (warnings == nullptr) return;
  if (std::find(warnings->begin(), warnings->end(), message) == warnings->end()) {
    warnings->push_back(message);
  }
}

constexpr char kNoMajor[] = "the destination's release has no major version; release left unchanged";
constexpr char kNoCodename[] = "the destination's release has no codename; suites left unchanged";

}  // namespace

StatusOr<OsReleaseInfo> parseOsReleaseFile(const std::string& path) {
  std::ifstream in(path);
  // A file that cannot be opened returns an error carrying the errno text.
  if (!in) return Status::Errorf("open {}: {}", path, std::strerror(errno));
  OsReleaseInfo info;
  for (std::string line; std::getline(in, line);) {
    // A line longer than 64 KiB fails the whole read rather than being skipped.
    if (line.size() > 64 * 1024) return Status::Error("bufio.Scanner: token too long");
    // Comments, blank lines and lines without '=' are skipped; the key is the text before the
    // first '='.
    if (line.empty() || line[0] == '#' || line.find('=') == std::string::npos) continue;
    size_t eq = line.find('=');
    std::string key = TrimSpace(line.substr(0, eq));
    std::string value = TrimSpace(line.substr(eq + 1));
    // Strips any run of double quotes from both ends, so the value "rocky" in quotes gives rocky,
    // and a value made only of quotes gives an empty string.
    size_t b = value.find_first_not_of('"');
    value = b == std::string::npos ? "" : value.substr(b, value.find_last_not_of('"') - b + 1);
    // A later line overwrites an earlier one with the same key, and unknown keys are ignored.
    if (key == "ID") info.ID = value;
    else if (key == "NAME") info.PrettyName = value;
    else if (key == "VERSION_ID") info.VersionID = value;
    else if (key == "VERSION_CODENAME") info.Codename = value;
  }
  // NAME alone does not make the file valid; at least one of ID, VERSION_ID or VERSION_CODENAME
  // must be set.
  if (info.ID.empty() && info.VersionID.empty() && info.Codename.empty()) {
    return Status::Errorf("no recognizable fields found in {}", path);
  }
  return info;
}

bool isLikelyRHELVersion(const std::string& segment) {
  if (segment.empty()) return false;
  // A single character counts only from 3 to 9, so "1" or "x" is rejected. Longer segments go
  // through the regex, which also accepts numbers like 2024 or 8.6-stream.
  if (segment.size() == 1) return segment[0] >= '3' && segment[0] <= '9';
  static const std::regex re("^[0-9]+(\\.[0-9]+)?(-stream)?$");
  return std::regex_match(segment, re);
}

std::string parseRHELMajor(const std::string& segment) {
  // Captures the leading digits: "8-stream" and "8.6" both give "8", and "stream" gives an empty
  // string.
  static const std::regex re("^(\\d+)(\\..+)?(-stream)?$");
  std::smatch m;
  if (std::regex_match(segment, m, re)) return m[1];
  return "";
}

// On a chain, the walk forward from the source's release stops at the destination's own; a
// source newer than the destination, or on the other chain, never meets it and must still
// name the release the destination runs. So every release on a chain becomes the destination's.
std::string multiStepRHELUpgrade(const std::string& major, const std::string& destination_major) {
  if (!OnChain(RHELChain(), major)) return major;  // 2, 2024: not a RHEL release number
  // Any on-chain major, older or newer than the destination, becomes destination_major; with a
  // destination of 9, both 7 and 10 give 9.
  return destination_major;
}

std::string multiStepCodenameUpgrade(const std::string& codename,
                                     const std::string& destination_codename) {
  // A suite off the chain (stable, a third-party name) is replaced by the destination's
  // codename as well, which keeps the repository on the destination's release.
  (void)codename;
  // The codename argument is unused, so every suite passed here becomes destination_codename.
  return destination_codename;
}

std::string RewriteRHELRepoText(const std::string& text, const std::string& destination_major,
                                std::vector<std::string>* warnings) {
  std::vector<std::string> lines = SplitLines(text);
  for (std::string& line : lines) {
    // Only the trimmed line is tested, so indented keys match. The key below is taken from the raw
    // line, so it keeps its leading blanks.
    std::string trimmed = TrimSpace(line);
    if (!StartsWith(trimmed, "baseurl=") && !StartsWith(trimmed, "mirrorlist=") &&
        !StartsWith(trimmed, "metalink=")) {
      continue;
    }
    // The check runs per matching line, so a file with no URL lines gets no warning.
    if (!KnownMajor(destination_major)) {
      WarnOnce(warnings, kNoMajor);
      continue;
    }
    size_t eq = line.find('=');
    std::string key = line.substr(0, eq);
    std::string url = line.substr(eq + 1);
    // When $releasever is present, only it is replaced and no path segment is examined;
    // "?r=$releasever" with destination 9 gives "?r=9".
    if (url.find("$releasever") != std::string::npos) {
      std::string out;
      for (size_t pos = 0;;) {
        size_t at = url.find("$releasever", pos);
        if (at == std::string::npos) {
          out += url.substr(pos);
          break;
        }
        // multiStepRHELUpgrade returns destination_major here whether or not that value is on the
        // chain.
        out += url.substr(pos, at - pos) + multiStepRHELUpgrade(destination_major, destination_major);
        pos = at + std::string("$releasever").size();
      }
      url = out;
    } else {
      std::vector<std::string> segments;
      size_t start = 0;
      // Splitting on every '/' keeps empty segments, such as the one between the two slashes after
      // "http:", so the join restores every unchanged part of the URL exactly.
      for (size_t slash; (slash = url.find('/', start)) != std::string::npos; start = slash + 1) {
        segments.push_back(url.substr(start, slash - start));
      }
      segments.push_back(url.substr(start));
      for (std::string& seg : segments) {
        if (!isLikelyRHELVersion(seg)) continue;
        std::string major = parseRHELMajor(seg);
        if (!major.empty()) seg = multiStepRHELUpgrade(major, destination_major);
      }
      url = JoinStrings(segments, "/");
    }
    line = key + "=" + url;
  }
  return JoinStrings(lines, "\n");
}

std::string RewriteSuite(const std::string& suite, const std::string& destination_codename) {
  // "bullseye-updates", "focal-security": the release part moves, the pocket stays.
  size_t dash = suite.find('-');
  // Only the text before the first dash is tested. bullseye-updates keeps -updates, while a suite
  // whose prefix is off the chain is replaced whole by the destination codename.
  if (dash != std::string::npos && OnChain(CodenameChain(), suite.substr(0, dash))) {
    return multiStepCodenameUpgrade(suite.substr(0, dash), destination_codename) +
           suite.substr(dash);
  }
  return multiStepCodenameUpgrade(suite, destination_codename);
}

std::string RewriteDebianSourcesText(const std::string& text,
                                     const std::string& destination_codename,
                                     std::vector<std::string>* warnings) {
  std::vector<std::string> lines = SplitLines(text);
  for (std::string& line : lines) {
    std::string type;
    // The keyword must start the line and be followed by a space, so indented or commented lines
    // stay as they are.
    if (StartsWith(line, "deb ")) type = "deb";
    else if (StartsWith(line, "deb-src ")) type = "deb-src";
    else continue;
    std::string rest = line.substr(type.size());
    // An option block ([arch=amd64 signed-by=...]) may hold blanks; the suite follows the URI
    // after it.
    std::string options;
    size_t first = rest.find_first_not_of(" \t");
    if (first != std::string::npos && rest[first] == '[') {
      size_t close = rest.find(']', first);
      // An unclosed option block leaves the line unchanged.
      if (close == std::string::npos) continue;
      options = rest.substr(first, close - first + 1);
      rest = rest.substr(close + 1);
    }
    std::vector<std::string> fields = SplitFields(rest);
    // fields[0] is the URI and fields[1] the suite; lines with fewer fields are kept.
    if (fields.size() < 2) continue;
    if (!KnownCodename(destination_codename)) {
      WarnOnce(warnings, kNoCodename);
      continue;
    }
    fields[1] = RewriteSuite(fields[1], destination_codename);
    std::vector<std::string> all = {type};
    if (!options.empty()) all.push_back(options);
    all.insert(all.end(), fields.begin(), fields.end());
    // The line is rebuilt with single spaces, so the original spacing between fields is not kept.
    line = JoinStrings(all, " ");
  }
  return JoinStrings(lines, "\n");
}

std::string RewriteDeb822SourcesText(const std::string& text,
                                     const std::string& destination_codename,
                                     std::vector<std::string>* warnings) {
  std::vector<std::string> lines = SplitLines(text);
  for (std::string& line : lines) {
    size_t colon = line.find(':');
    // The field name is matched case-insensitively but must start the line; its original spelling
    // is kept when the line is rebuilt.
    if (colon == std::string::npos || ToLower(line.substr(0, colon)) != "suites") continue;
    std::vector<std::string> suites = SplitFields(line.substr(colon + 1));
    if (suites.empty()) continue;
    if (!KnownCodename(destination_codename)) {
      WarnOnce(warnings, kNoCodename);
      continue;
    }
    for (std::string& s : suites) s = RewriteSuite(s, destination_codename);
    // The value is rebuilt as ": " followed by the rewritten suites separated by single spaces,
    // giving for example "Suites: bookworm bookworm-backports".
    line = line.substr(0, colon) + ": " + JoinStrings(suites, " ");
  }
  return JoinStrings(lines, "\n");
}

}  // namespace kestran
