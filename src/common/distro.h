// Distribution facts from os-release, and the migration strategy between two releases.
#pragma once

#include <string>

#include "common/log.h"
#include "common/status.h"
#include "common/sys_root.h"

namespace kestran {

struct OsReleaseInfo {
  std::string ID;         // lower-cased
  std::string VersionID;  // as written
  std::string Codename;   // empty on releases without one
  std::string PrettyName;
};

using MigrationStrategy = std::string;
inline constexpr const char kSameFamilyUpgrade[] = "same_family_upgrade";
inline constexpr const char kSuseToRhel[] = "suse_to_rhel";
inline constexpr const char kOtherToRhel[] = "other_to_rhel";
inline constexpr const char kDebianToRhel[] = "debian_to_rhel";
inline constexpr const char kPhotonToRhel[] = "photon_to_rhel";
inline constexpr const char kMandrakeToRhel[] = "mandrake_to_rhel";
inline constexpr const char kRhelToDebian[] = "rhel_to_debian";
inline constexpr const char kUnsupported[] = "unsupported";

// Family tests on <root>/etc/os-release; an unreadable file gives false. Callers test
// IsRHELbased first.
bool IsRHELbased(const SysRoot& root);
bool IsDebianBased(const SysRoot& root);
// VERSION_CODENAME / the leading digits of VERSION_ID, or "unknown".
std::string GetDebianCodename(const SysRoot& root);
std::string GetOSMajorVersion(const SysRoot& root);

// Logs "[Source] system is ..." and emits "<role>_detected_distro"; returns the distribution text.
StatusOr<std::string> DetectDistro(Logs& logs, const std::string& role, const SysRoot& root);

std::string extractValue(const std::string& line);
StatusOr<OsReleaseInfo> ParseOsReleaseFile(const std::string& path);
std::string GetDistroFamily(const std::string& id);
MigrationStrategy DetermineMigrationStrategy(const OsReleaseInfo& source,
                                             const OsReleaseInfo& destination);

// The chosen strategy with both releases, as the phases that choose one report it:
// {"strategy", "source_os", "source_version", "destination_os", "destination_version"}.
nlohmann::json StrategyReport(const MigrationStrategy& strategy, const OsReleaseInfo& source,
                              const OsReleaseInfo& destination);

}  // namespace kestran
