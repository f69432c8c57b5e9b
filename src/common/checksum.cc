/*
 * Computes SHA-256 and MD5 digests of files as lower-case hex and builds a checksum side-file
 * workflow on top of them. Digest streams a file through OpenSSL in 64 KiB reads. VerifyChecksum
 * and CreateChecksumFile pair a file with its .sha256 neighbour, and ExtractTarWithVerification
 * runs tar only after that check passes. VerifyBackupFile applies a minimum size before writing an
 * md5sum-style line to a .md5 file.
 */
#include "common/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <openssl/evp.h>

#include "common/files.h"

namespace kestran {
namespace {

// Streams the file through the digest. open_error/read_error wrap the system error texts.
StatusOr<std::string> Digest(const std::string& path, const EVP_MD* md, bool wrap) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Status e = Status::Errorf("open {}: {}", path, strerror(errno));
    return wrap ? e.Wrap("failed to open file for checksum") : e;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  char buf[1 << 16];
  for (;;) {
    // A read interrupted by a signal is retried. A return of 0 ends the loop, so an empty file
    // yields the digest of no data.
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      Status e = Status::Errorf("read {}: {}", path, strerror(errno));
      EVP_MD_CTX_free(ctx);
      close(fd);
      return wrap ? e.Wrap("failed to calculate checksum") : e;
    }
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(n));
  }
  close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  // Each byte becomes two hex digits, high nibble first: 0xa5 gives "a5". SHA-256 yields 32 bytes,
  // giving 64 characters; MD5 yields 16 bytes, giving 32.
  for (unsigned i = 0; i < len; ++i) {
    hex += kHex[out[i] >> 4];
    hex += kHex[out[i] & 15];
  }
  return hex;
}

}  // namespace

StatusOr<std::string> CalculateSHA256(const std::string& path) {
  return Digest(path, EVP_sha256(), true);
}

StatusOr<std::string> calculateMD5(const std::string& path) { return Digest(path, EVP_md5(), false); }

Status VerifyChecksum(const std::string& path) {
  auto expected = ReadFileToString(path + ".sha256");
  if (!expected.ok()) return expected.status().Wrap("checksum file not found");
  auto actual = CalculateSHA256(path);
  if (!actual.ok()) return actual.status();
  // The side file is compared byte for byte with no trimming. A trailing newline after the digest
  // is therefore a mismatch, and CreateChecksumFile writes none.
  if (*actual != *expected) {
    return Status::Errorf("checksum mismatch: expected {}, got {} (file may be corrupted)",
                          *expected, *actual);
  }
  return Status::Ok();
}

Status CreateChecksumFile(const std::string& path) {
  auto sum = CalculateSHA256(path);
  if (!sum.ok()) return sum.status();
  Status s = WriteStringToFile(path + ".sha256", *sum, 0644);
  if (!s.ok()) return s.Wrap("failed to write checksum file");
  return Status::Ok();
}

Status ExtractTarWithVerification(CommandRunner& runner, const std::string& archive,
                                  const std::string& dest, std::chrono::milliseconds limit,
                                  Logs& logs) {
  LogText(logs, "Verifying checksum for: " + archive);
  // Verification finishes before tar starts, so a mismatch leaves dest untouched.
  if (Status s = VerifyChecksum(archive); !s.ok()) return s.Wrap("checksum verification failed");
  LogText(logs, "Checksum verified successfully");
  LogText(logs, "Extracting tar archive to: " + dest);
  // tar's output is discarded; only its exit outcome and the time limit decide the result.
  auto r = RunCommandWithTimeout(runner, MakeCommand({"tar", "-xzf", archive, "-C", dest}, Stream::kDiscard),
                                 limit);
  if (!r.status.ok()) return r.status.Wrap("tar extraction failed");
  LogText(logs, "Archive extracted successfully");
  return Status::Ok();
}

Status VerifyBackupFile(const std::string& path, Logs& logs) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    return Status::Errorf("backup verification failed - file not found: stat {}: {}", path,
                          strerror(errno));
  }
  // Exactly 1024 bytes passes; 1023 fails, with the size in the message.
  if (st.st_size < 1024) {
    return Status::Errorf(
        "backup verification failed - file suspiciously small: {} bytes (expected at least 1KB)",
        static_cast<long long>(st.st_size));
  }
  auto md5 = calculateMD5(path);
  if (!md5.ok()) return md5.status().Wrap("backup verification failed - could not calculate checksum");
  // The two spaces between digest and base name follow the md5sum format, so the side file can be
  // checked with md5sum -c from the file's own directory.
  Status s = WriteStringToFile(path + ".md5", fmt::format("{}  {}\n", *md5, BaseName(path)), 0644);
  if (!s.ok()) return s.Wrap("backup verification failed - could not write checksum file");
  LogText(logs, fmt::format("  Backup verified: {} ({} bytes, MD5: {})", BaseName(path),
                            static_cast<long long>(st.st_size), *md5));
  return Status::Ok();
}

}  // namespace kestran
