/*
 * Reads os-release, either below a SysRoot or from a given path, and classifies the release. The
 * SysRoot helpers search the text by substring or regex and fall back to false or "unknown" when
 * the file cannot be read. DetectDistro picks a display name, logs it and emits an event.
 * ParseOsReleaseFile fills an OsReleaseInfo, GetDistroFamily maps its ID onto a family,
 * DetermineMigrationStrategy combines two families into a strategy name, and StrategyReport packs
 * that name with both releases into JSON.
 */
#include "common/distro.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <sstream>

#include "common/files.h"

namespace kestran {
namespace {

std::string Lower(std::string s) {
  // Bytes pass through unsigned char so tolower always gets a value in its valid range.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool FamilyMatch(const SysRoot& root, std::initializer_list<const char*> names) {
  auto content = ReadFileToString(root.Resolve("/etc/os-release"));
  if (!content.ok()) return false;
  std::string text = Lower(*content);
  for (const char* name : names) {
    // A name must directly follow a lower-cased ID= or ID_LIKE= key, with or without an opening
    // quote. So only the first word of a quoted ID_LIKE list counts: "id_like=\"ubuntu debian\""
    // matches ubuntu.
    for (const char* prefix : {"id=", "id=\"", "id_like=", "id_like=\""}) {
      if (text.find(std::string(prefix) + name) != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

bool IsRHELbased(const SysRoot& root) {
  return FamilyMatch(root, {"centos", "fedora", "rhel", "redhat", "rocky", "alma"});
}

bool IsDebianBased(const SysRoot& root) {
  return FamilyMatch(root, {"debian", "ubuntu", "mint", "pop"});
}

std::string GetDebianCodename(const SysRoot& root) {
  auto content = ReadFileToString(root.Resolve("/etc/os-release"));
  if (!content.ok()) return "unknown";
  // The capture stops at a quote or newline, so "VERSION_CODENAME=victoria" gives victoria; only
  // the first match is used.
  static const std::regex re("VERSION_CODENAME=\"?([^\"\n]+)");
  std::smatch m;
  if (std::regex_search(*content, m, re)) return m[1];
  return "unknown";
}

std::string GetOSMajorVersion(const SysRoot& root) {
  auto content = ReadFileToString(root.Resolve("/etc/os-release"));
  if (!content.ok()) return "unknown";
  // Only the leading digits are kept: "21.2" gives 21 and "3.19.0" gives 3.
  static const std::regex re("VERSION_ID=\"?([0-9]+)");
  std::smatch m;
  if (std::regex_search(*content, m, re)) return m[1];
  return "unknown";
}

// Takes everything after the first '=', strips all leading and trailing double quotes, then trims.
// For example, "PRETTY_NAME=\"x\"" gives x, and a value made only of quotes gives "".
std::string extractValue(const std::string& line) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return "";
  std::string v = line.substr(eq + 1);
  size_t b = v.find_first_not_of('"');
  if (b == std::string::npos) return "";
  size_t e = v.find_last_not_of('"');
  return TrimSpace(v.substr(b, e - b + 1));
}

StatusOr<std::string> DetectDistro(Logs& logs, const std::string& role, const SysRoot& root) {
  auto content = ReadFileToString(root.Resolve("/etc/os-release"));
  if (!content.ok()) {
    return Status::Errorf("could not read /etc/os-release: {}", content.status().message());
  }
  std::string pretty, id, id_like;
  std::istringstream in(*content);
  for (std::string raw; std::getline(in, raw);) {
    std::string line = TrimSpace(raw);
    // Each prefix includes its '=', so "ID=" matches neither ID_LIKE nor VERSION_ID lines. A
    // repeated key keeps its last value.
    if (line.rfind("PRETTY_NAME=", 0) == 0) pretty = extractValue(line);
    else if (line.rfind("ID=", 0) == 0) id = Lower(extractValue(line));
    else if (line.rfind("ID_LIKE=", 0) == 0) id_like = Lower(extractValue(line));
  }
  // Preference order is PRETTY_NAME, then ID, then ID_LIKE.
  std::string distro = !pretty.empty() ? pretty : !id.empty() ? id : id_like;
  // The search is case-sensitive. ID "fedora" becomes rhel, but the pretty name "Fedora Linux 40"
  // is kept, and a file with none of the three keys also gives rhel.
  if (distro.empty() || distro.find("fedora") != std::string::npos) distro = "rhel";
  std::string role_title = role;
  // Only the first letter is raised: "source" logs as "Source".
  if (!role_title.empty()) role_title[0] = static_cast<char>(std::toupper(role_title[0]));
  LogText(logs, fmt::format("[{}] system is {}", role_title, distro));
  nlohmann::ordered_json data;
  // The event key is the role plus " os", such as "source os".
  data[role + " os"] = distro;
  LogEvent(logs, role + "_detected_distro", data);
  return distro;
}

StatusOr<OsReleaseInfo> ParseOsReleaseFile(const std::string& path) {
  auto content = ReadFileToString(path);
  if (!content.ok()) return content.status();
  OsReleaseInfo info;
  std::istringstream in(*content);
  for (std::string raw; std::getline(in, raw);) {
    std::string line = TrimSpace(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = TrimSpace(line.substr(0, eq));
    std::string value = TrimSpace(line.substr(eq + 1));
    size_t b = value.find_first_not_of('"');
    // Only double quotes are stripped, so 'x' keeps its single quotes. Key and value are both
    // trimmed, so " VERSION_CODENAME = blue " gives blue.
    value = b == std::string::npos ? "" : value.substr(b, value.find_last_not_of('"') - b + 1);
    if (key == "ID") info.ID = Lower(value);
    else if (key == "VERSION_ID") info.VersionID = value;
    else if (key == "PRETTY_NAME") info.PrettyName = value;
    else if (key == "VERSION_CODENAME") info.Codename = value;
  }
  // PRETTY_NAME alone does not make a file recognizable.
  if (info.ID.empty() && info.VersionID.empty() && info.Codename.empty()) {
    return Status::Errorf("no recognizable fields found in {}", path);
  }
  return info;
}

std::string GetDistroFamily(const std::string& id) {
  std::string l = Lower(id);
  auto any = [&](std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const char* n) { return l.find(n) != std::string::npos; });
  };
  // Substring tests run in this order and the first hit wins. IDs such as "ol" or "sles" contain
  // none of the names and end as other.
  if (any({"rhel", "centos", "fedora", "rocky", "alma", "redhat"})) return "rhel";
  if (any({"debian", "ubuntu", "mint", "pop"})) return "debian";
  if (any({"suse", "opensuse"})) return "suse";
  if (any({"photon"})) return "photon";
  if (any({"mandrake", "mandriva"})) return "mandrake";
  return "other";
}

MigrationStrategy DetermineMigrationStrategy(const OsReleaseInfo& source,
                                             const OsReleaseInfo& destination) {
  std::string s = GetDistroFamily(source.ID), d = GetDistroFamily(destination.ID);
  // Tested before equality, so two unknown families do not count as a same-family upgrade.
  if (s == "other" && d == "other") return kUnsupported;
  // Any equal family qualifies, photon to photon included.
  if (s == d) return kSameFamilyUpgrade;
  if (d == "rhel") {
    if (s == "suse") return kSuseToRhel;
    if (s == "other") return kOtherToRhel;
    if (s == "debian") return kDebianToRhel;
    if (s == "photon") return kPhotonToRhel;
    if (s == "mandrake") return kMandrakeToRhel;
  }
  // The only cross-family move to a target other than rhel.
  if (s == "rhel" && d == "debian") return kRhelToDebian;
  return kUnsupported;
}

nlohmann::json StrategyReport(const MigrationStrategy& strategy, const OsReleaseInfo& source,
                              const OsReleaseInfo& destination) {
  return {{"strategy", strategy},
          {"source_os", source.ID},
          {"source_version", source.VersionID},
          {"destination_os", destination.ID},
          {"destination_version", destination.VersionID}};
}

}  // namespace kestran
