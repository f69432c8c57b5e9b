// Checksums, checksum side files and verified archive extraction.
#pragma once

#include <chrono>
#include <string>

#include "common/log.h"
#include "common/process.h"
#include "common/status.h"

namespace kestran {

// 64 lower-case hex digits.
StatusOr<std::string> CalculateSHA256(const std::string& path);
// 32 lower-case hex digits; open and read errors unwrapped.
StatusOr<std::string> calculateMD5(const std::string& path);
// Compares <file>.sha256 (whole content) with the file's digest.
Status VerifyChecksum(const std::string& path);
// Writes the digest alone to <file>.sha256.
Status CreateChecksumFile(const std::string& path);
// VerifyChecksum, then tar -xzf archive -C dest under the limit, with progress lines in the log.
Status ExtractTarWithVerification(CommandRunner& runner, const std::string& archive,
                                  const std::string& dest, std::chrono::milliseconds limit,
                                  Logs& logs);
// At least 1024 bytes; writes "<md5>  <base name>\n" to <file>.md5 and logs the result.
Status VerifyBackupFile(const std::string& path, Logs& logs);

}  // namespace kestran
