/*
 * Turns an image's package inventory into bare package names, preferring the recorded names file
 * and otherwise splitting each "name-version" entry.
 */
#include "common/package_names.h"

#include <algorithm>
#include <cctype>

#include "common/files.h"

namespace kestran {

std::string PackageNameFromEntry(std::string_view entry) {
  std::string e = TrimSpace(entry);
  // Example "g++-12-12.2.0-14": at i=3, "-1" qualifies, but two hyphens follow, so it is skipped;
  // at i=6, one hyphen follows ("12.2.0-14"), so "g++-12" is returned.
  for (size_t i = 0; i + 1 < e.size(); ++i) {
    if (e[i] != '-' || !std::isdigit(static_cast<unsigned char>(e[i + 1]))) continue;
    // A leading hyphen would leave an empty name, so it never counts as the split point.
    if (i == 0) continue;
    size_t hyphens = std::count(e.begin() + static_cast<std::ptrdiff_t>(i) + 1, e.end(), '-');
    if (hyphens <= 1) return e.substr(0, i);
  }
  return e;
}

StatusOr<std::vector<std::string>> ReadPackageNames(const std::string& image_dir) {
  std::string names_path = image_dir + "/" + kPackageNamesFileName;
  // When the names file exists, its lines (or its read error) are returned as they are, with no
  // fallback to the entries file.
  if (PathExists(names_path)) return ReadLines(names_path);
  auto entries = ReadLines(image_dir + "/" + kPackagesToInstallFileName);
  if (!entries.ok()) return entries.status();
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (const std::string& e : *entries) names.push_back(PackageNameFromEntry(e));
  return names;
}

}  // namespace kestran
