// PostgreSQL migration: cluster-wide roles plus one custom-format archive per database on the
// source, loaded database by database on the destination.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// Capture into <image>/postgresqlBackup: globals.sql, <database>.dump per database, manifest.txt.
// The driver turns its errors into warnings.
Status BackupPostgreSQL(PhaseContext& ctx);

// Restore of what the capture wrote; only a failure to list the archives is an error.
Status RestorePostgreSQL(PhaseContext& ctx);

namespace postgresql {

// The user databases (neither postgres nor templates) of the server at localhost.
StatusOr<std::vector<std::string>> getPostgreSQLDatabases(PhaseContext& ctx,
                                                         const std::string& password);

// The summed size in bytes of the non-template databases; NULL or nothing counts as 0.
StatusOr<uint64_t> estimatePostgreSQLDatabaseSize(PhaseContext& ctx, const std::string& password);

// The non-template databases of the destination, postgres included.
StatusOr<std::vector<std::string>> verifyPostgreSQLDatabases(PhaseContext& ctx,
                                                            const std::string& password);

// The password the phases use: the configured one, else PGPASSWORD inherited by this process.
std::string Password(const std::string& configured);

// The -d argument that names exactly this database. The clients read a -d value holding "=" or
// starting with a connection URI as connection settings (another host, another port), so such a
// name is passed as a quoted dbname setting instead.
std::string DatabaseArg(const std::string& name);

// "CREATE DATABASE" with the name as a quoted identifier (inner double quotes doubled).
std::string CreateDatabaseStatement(const std::string& name);

// The name as an SQL quoted identifier: in double quotes, inner double quotes doubled.
std::string QuoteIdentifier(const std::string& name);

// The text as an SQL string literal that reads back as exactly this text: single quotes doubled,
// and, when it holds a backslash, the E'' form with backslashes doubled, so the value does not
// depend on the server's standard_conforming_strings.
std::string QuoteLiteral(const std::string& text);

// The database an input file restores into: its base name without a final ".dump", then
// without a final ".sql".
std::string DatabaseNameOf(const std::string& file_name);

// Output lines trimmed, without empty lines and the header word "datname".
std::vector<std::string> ParseNameList(const std::string& out);

// "[a b c]"
std::string BracketList(const std::vector<std::string>& names);

}  // namespace postgresql
}  // namespace kestran
