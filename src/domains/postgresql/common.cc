/*
 * Small string helpers for the PostgreSQL phases: they choose the password, build client arguments
 * and SQL text with their quoting, derive a database name from an archive file, and parse and
 * print psql name lists.
 */
#include <charconv>
#include <cstdlib>

#include "common/files.h"
#include "domains/postgresql/postgresql.h"

namespace kestran::postgresql {

std::string Password(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* inherited = std::getenv("PGPASSWORD");
  return inherited ? inherited : "";
}

std::string DatabaseArg(const std::string& name) {
  // A name holding "=" or starting with a URI prefix gets wrapped. For example, a'b=c becomes
  // dbname='a\'b=c', with each quote and backslash escaped by a backslash.
  const bool read_as_settings = name.find('=') != std::string::npos ||
                                StartsWith(name, "postgresql://") || StartsWith(name, "postgres://");
  if (!read_as_settings) return name;
  std::string quoted = "dbname='";
  for (char c : name) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

std::string QuoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string CreateDatabaseStatement(const std::string& name) {
  return "CREATE DATABASE " + QuoteIdentifier(name) + ";";
}

std::string QuoteLiteral(const std::string& text) {
  const bool backslash = text.find('\\') != std::string::npos;
  std::string quoted = backslash ? "E'" : "'";
  for (char c : text) {
    // For example, a\b'c holds a backslash, so it becomes E'a\\b''c'. The text it's has no
    // backslash, so it becomes 'it''s'.
    if (c == '\'' || (backslash && c == '\\')) quoted += c;
    quoted += c;
  }
  return quoted + "'";
}

std::string DatabaseNameOf(const std::string& file_name) {
  std::string name = BaseName(file_name);
  // The two strips run in this order, so x.sql.dump yields x, while x.dump.sql yields x.dump.
  if (EndsWith(name, ".dump")) name.resize(name.size() - 5);
  if (EndsWith(name, ".sql")) name.resize(name.size() - 4);
  return name;
}

std::vector<std::string> ParseNameList(const std::string& out) {
  std::vector<std::string> names;
  for (const auto& line : SplitLines(out)) {
    std::string name = TrimSpace(line);
    if (!name.empty() && name != "datname") names.push_back(name);
  }
  return names;
}

std::string BracketList(const std::vector<std::string>& names) {
  return "[" + JoinStrings(names, " ") + "]";
}

}  // namespace kestran::postgresql
