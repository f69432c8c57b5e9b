// Repository migration: the source's repository definitions and release file carried in
// repos.tar.gz, rewritten on the destination for its own release.
#pragma once

#include <string>
#include <vector>

#include "common/distro.h"
#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// Copies the repository definitions and the release file into reposBackup/ and packs them into
// repos.tar.gz. Fails only when reposBackup/ cannot be created.
Status BackupRepos(PhaseContext& ctx);

// Unpacks repos.tar.gz into reposStaging/, rewrites the definitions of this host's family for
// its release and installs them. Fails only on an unsupported pair of releases.
Status RestoreRepos(PhaseContext& ctx);

// The repository restore's release reader: ID kept as written, NAME as the pretty name.
StatusOr<OsReleaseInfo> parseOsReleaseFile(const std::string& path);

// True for a URL path segment that reads like a RHEL release (8, 8.6, 9-stream).
bool isLikelyRHELVersion(const std::string& segment);
// The major version of such a segment, or empty.
std::string parseRHELMajor(const std::string& segment);

// The release a repository definition should name on the destination. A release on the known
// chain (RHEL majors 3 to 10; Debian and Ubuntu codenames) walks forward and stops at the
// destination's own release; when the walk never meets it (the source is newer, or another
// chain) the destination's release is used all the same. A value off the chain is returned
// unchanged (RHEL) or replaced by the destination's codename (Debian suites).
std::string multiStepRHELUpgrade(const std::string& major, const std::string& destination_major);
std::string multiStepCodenameUpgrade(const std::string& codename,
                                     const std::string& destination_codename);

// Rewrites the text of a .repo file: baseurl=, mirrorlist= and metalink= lines. An unknown
// destination major leaves every line as it is and adds one warning.
std::string RewriteRHELRepoText(const std::string& text, const std::string& destination_major,
                                std::vector<std::string>* warnings);

// Rewrites one suite ("bullseye-updates" keeps its suffix: "bookworm-updates").
std::string RewriteSuite(const std::string& suite, const std::string& destination_codename);

// Rewrites the text of a one-line-style sources file (deb / deb-src lines, option blocks
// allowed) or of a deb822 .sources file ("Suites:" fields). An unknown destination codename
// leaves every line as it is and adds one warning.
std::string RewriteDebianSourcesText(const std::string& text,
                                     const std::string& destination_codename,
                                     std::vector<std::string>* warnings);
std::string RewriteDeb822SourcesText(const std::string& text,
                                     const std::string& destination_codename,
                                     std::vector<std::string>* warnings);

// Names in a directory (no "." or "..") matching a shell pattern, in name order; none when the
// directory cannot be read.
std::vector<std::string> MatchingNames(const std::string& dir, const char* pattern);

}  // namespace kestran
