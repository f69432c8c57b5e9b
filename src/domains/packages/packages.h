// Package migration: the installed-package inventory on the source and its installation on the
// destination, with name translations across distribution families.
#pragma once

#include <string>
#include <vector>

#include "common/phase.h"
#include "common/status.h"
#include "common/sys_root.h"

namespace kestran {

// One installed package as the source's package database lists it.
struct InstalledPackage {
  std::string entry;  // "NAME-VERSION-RELEASE" (RPM) or "name-version" (Debian)
  std::string name;   // what the package tools accept: NAME, or name[:foreign-arch]
};

// Writes PackagesToInstall.txt and PackageNames.txt (one name per kept entry, same order) into
// the image directory. Fails when the directory or a list file cannot be created or the package
// tool fails.
Status BackupPackages(PhaseContext& ctx);

// Installs the captured list on this host, one package at a time, translating names across
// families. Fails only on an unsupported pair of releases.
Status RestorePackages(PhaseContext& ctx);

// The raw inventory in the package tool's order, from one listing query (plus, on Debian, one
// query of the native architecture).
StatusOr<std::vector<InstalledPackage>> listInstalledPackages(CommandRunner& runner,
                                                              const SysRoot& root);

// The capture's exclusion text contained in the entry, or null.
const char* MatchExcludedPackage(const std::string& entry);

// The base name of a list line by the destination's family (see restore.cc for the rules).
std::string parseBasePackageName(const std::string& line, bool rhel_destination);

// True when the line must not be installed on any destination.
bool skipPackageLine(const std::string& line, const std::string& base_name);

}  // namespace kestran
