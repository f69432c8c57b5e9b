// The real package names of the source's inventory (PackageNames.txt), written beside
// PackagesToInstall.txt by the package capture and read by the restores and the config capture.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace kestran {

inline constexpr const char kPackageNamesFileName[] = "PackageNames.txt";
inline constexpr const char kPackagesToInstallFileName[] = "PackagesToInstall.txt";

// The package names, one per line of PackagesToInstall.txt and in its order: the names the
// package manager accepts (dpkg-query, apt-get, rpm, yum).
//
// From <image_dir>/PackageNames.txt when it exists. Otherwise (an image made before the names
// were recorded) each entry of <image_dir>/PackagesToInstall.txt is split by
// PackageNameFromEntry. Errors: the read error of whichever file was used.
StatusOr<std::vector<std::string>> ReadPackageNames(const std::string& image_dir);

// The name part of one "name-version" (Debian) or "NAME-VERSION-RELEASE" (RPM) entry.
//
// Such a text has no reliable split point: "g++-12-12.2.0-14" is g++-12 at 12.2.0-14. The rule
// takes the first "-" followed by a digit after which at most one more "-" follows (a version
// holds at most one revision separator in practice, an RPM VERSION-RELEASE exactly one), and the
// whole entry when no "-" qualifies. Correct for RPM entries whose version starts with a digit
// and for Debian versions without hyphens in the upstream part; only a fallback, because the
// recorded names are exact.
std::string PackageNameFromEntry(std::string_view entry);

}  // namespace kestran
