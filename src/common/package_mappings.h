// The operator's package mapping file (packageMappings.json): package and service names to use
// on a destination of another distribution family, and the built-in fallback table.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/distro.h"
#include "common/status.h"

namespace kestran {

// One translation: what to install on the destination instead of a source package.
struct PackageMapping {
  std::string Package;  // empty: the entry names no package
  std::vector<std::string> Alternatives;  // tried in order when Package cannot be installed
  std::vector<std::string> Dependencies;  // installed after Package, each when missing
  std::string Notes;
  std::map<std::string, std::string> VersionMapping;  // carried, not interpreted
};

// Source package name (exact, case included) to its translation.
using PackageMappingSection = std::map<std::string, PackageMapping>;
// Source service name to destination service name.
using ServiceNameTable = std::map<std::string, std::string>;

struct PackageMappings {
  std::string Version;
  std::string Description;
  // An absent section is distinct from an empty one only for reporting; lookups treat both alike.
  std::optional<PackageMappingSection> AllToRhel;
  std::optional<PackageMappingSection> RhelToDebian;
  std::optional<PackageMappingSection> DebianToRhel;
  // Group key ("all_to_rhel", "rhel_to_debian") to a service name table.
  std::map<std::string, ServiceNameTable> ServiceMappings;
};

// The file name looked for next to the image directory and in the working directory.
inline constexpr const char kPackageMappingsFileName[] = "packageMappings.json";

// "<dir>/packageMappings.json", or the relative "packageMappings.json" (the working directory's)
// when the file system reports that the first does not exist. Any other stat failure keeps the
// first path, so its read error is the one reported.
std::string PackageMappingsPath(const std::string& dir);

// Decodes the file's JSON. Record keys match without regard to case, unknown keys are ignored,
// null leaves a field empty; a value of the wrong JSON type anywhere fails the whole decode.
// The error text is the decoder's own (callers add their prefix).
StatusOr<PackageMappings> ParsePackageMappings(std::string_view json_text);

// Decodes only the "service_mappings" member (with the same type rules); the rest of the file
// may hold anything. Missing member: no tables.
StatusOr<std::map<std::string, ServiceNameTable>> ParseServiceMappings(std::string_view json_text);

// Reads PackageMappingsPath(dir) and replaces the process-wide mappings. Errors:
// "failed to read package mappings: <why>", "failed to parse package mappings: <why>"; a failed
// load leaves the previous mappings in place.
Status loadPackageMappings(const std::string& dir);

// The process-wide mappings, absent until a load succeeds (tests may reset it).
std::optional<PackageMappings>& GlobalPackageMappings();

// The section a strategy reads: "all_to_rhel" for every strategy ending on a RHEL-family
// destination; for "rhel_to_debian" the "rhel_to_debian" section when it holds an entry, else
// "debian_to_rhel"; none for "same_family_upgrade" and "unsupported". Null when absent.
const PackageMappingSection* SectionForStrategy(const PackageMappings& mappings,
                                                const MigrationStrategy& strategy);

// Looks a source base name up in the strategy's section of `mappings`.
std::optional<PackageMapping> FindPackageMapping(const PackageMappings& mappings,
                                                 const std::string& base_name,
                                                 const MigrationStrategy& strategy);

// The same lookup in the process-wide mappings; nothing when none are loaded.
std::optional<PackageMapping> getPackageMapping(const std::string& base_name,
                                                const MigrationStrategy& strategy);

// The built-in table (httpd <-> apache2), consulted whatever the strategy.
std::optional<std::string> LegacyPackageMapping(const std::string& base_name);

}  // namespace kestran
