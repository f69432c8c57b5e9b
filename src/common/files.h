// File, text and time helpers shared by every domain.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace kestran {

// Errors read like "open /etc/x: No such file or directory".
StatusOr<std::string> ReadFileToString(const std::string& path);
// Creates or truncates the file (mode applies to a new file only) and writes the content.
Status WriteStringToFile(const std::string& path, std::string_view content, mode_t mode = 0666);

// Creates the directory and its missing parents with the given mode.
Status MkdirAll(const std::string& path, mode_t mode = 0755);
bool PathExists(const std::string& path);  // lstat succeeds
bool IsDirectory(const std::string& path);  // follows links

// Creates the file, or truncates the one there in place, and sets it to mode 0600 so that only
// its owner may read what is written into it next. Errors read like "open <path>: ..." and
// "chmod <path>: ...".
Status CreateOrTruncatePrivateFile(const std::string& path);

// Copies the content (following links); a new destination gets the source's permission bits,
// an existing one keeps its owner and mode. Creates the destination's parents.
Status CopyFile(const std::string& src, const std::string& dst);
// Appends each trimmed non-empty line of text to an existing file; silently does nothing when
// the file cannot be opened.
void WriteLinesToFile(const std::string& path, const std::string& text);
// The trimmed non-empty lines of the file, in order.
StatusOr<std::vector<std::string>> ReadLines(const std::string& path);
// A regular file (links followed) with any execute bit.
bool IsExecutable(const std::string& path);

// DD/MM/YYYY HH:MM:SS in the fixed UTC+10 zone.
std::string TimeNowAEST();
std::string FormatAEST(std::time_t t);

// White space trimmed from both ends (ASCII).
std::string TrimSpace(std::string_view s);
// Split at runs of white space; no empty fields.
std::vector<std::string> SplitFields(std::string_view s);
std::vector<std::string> SplitLines(std::string_view s);  // at "\n", keeps empty lines
std::string ToUpper(std::string s);
std::string ToLower(std::string s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);

// A private temporary file or directory under $TMPDIR (or /tmp), created with mkstemp/mkdtemp.
StatusOr<std::string> MakeTempFile(const std::string& pattern_prefix);
StatusOr<std::string> MakeTempDir(const std::string& pattern_prefix);
// Removes a tree (no links followed); errors ignored.
void RemoveAll(const std::string& path);

// One word for a POSIX shell: 'it'\''s' form, bare when only safe characters.
std::string ShellQuote(std::string_view word);

// Lexical path cleaning like Go's path.Clean.
std::string CleanPath(std::string_view path);
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);

}  // namespace kestran
