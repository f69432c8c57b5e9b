// MySQL/MariaDB migration: one all-database dump on the source, loaded by the client on the
// destination.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/phase.h"
#include "common/status.h"

namespace kestran {

// Capture: size check, dump into <image>/mysqlBackup/all_databases.sql, verification. A host
// without a client or without a configured password is skipped with success.
Status BackupMySQL(PhaseContext& ctx);

// Restore: feeds all_databases.sql to the mysql client. Missing client, password or dump: skip.
Status RestoreMySQL(PhaseContext& ctx);

namespace mysql {

// The estimated size in bytes of every table, from information_schema.
StatusOr<uint64_t> estimateMySQLDatabaseSize(PhaseContext& ctx);

// Reads one unsigned decimal integer at the start of text (leading blanks skipped, the rest
// ignored). Fails on anything else, such as the NULL an empty server prints.
StatusOr<uint64_t> ParseLeadingSize(const std::string& text);

// The dump command. MariaDB's dump program can write the server's own system tables (accounts,
// grants, plugins, time zones) as portable statements; where it can, the raw system tables are
// left out, because replaying them into another server release breaks that server.
std::vector<std::string> DumpArgv(bool portable_system_tables);

// Whether this mysqldump understands --system (MariaDB 10.2.37 / 10.3.28 / 10.4.18 / 10.5.9 and
// later), from the text of `mysqldump --help`.
bool SupportsPortableSystemTables(const std::string& help_text);

}  // namespace mysql
}  // namespace kestran
