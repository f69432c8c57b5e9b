// Test-only: hand-made tar.gz archives with any member names and types, and archive listings.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.h"
#include "common/process.h"

namespace kestran::testing {

struct Member {
  std::string name;
  char type = '0';   // tar type byte: '0' file, '1' hard link, '2' symlink, '3' char device,
                     // '5' dir, '6' FIFO
  std::string data;  // content, or the link target for '1' and '2'
  mode_t perm = 0644;
};

// Writes members exactly as given (hostile names included) with libarchive itself.
inline void WriteRawArchive(const std::string& path, const std::vector<Member>& members) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const Member& m : members) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, m.name.c_str());
    archive_entry_set_perm(e, m.perm);
    switch (m.type) {
      case '1': archive_entry_set_filetype(e, AE_IFREG); archive_entry_copy_hardlink(e, m.data.c_str()); break;
      case '2': archive_entry_set_filetype(e, AE_IFLNK); archive_entry_copy_symlink(e, m.data.c_str()); break;
      case '3': archive_entry_set_filetype(e, AE_IFCHR); archive_entry_set_rdev(e, makedev(1, 3)); break;
      case '5': archive_entry_set_filetype(e, AE_IFDIR); break;
      case '6': archive_entry_set_filetype(e, AE_IFIFO); break;
      default: archive_entry_set_filetype(e, AE_IFREG); archive_entry_set_size(e, m.data.size());
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.name;
    if (m.type == '0') archive_write_data(a, m.data.data(), m.data.size());
    archive_entry_free(e);
  }
  ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
  archive_write_free(a);
}

// "type name" per member as the real tar lists them (first character of `tar -tv`).
inline std::vector<std::string> ListWithTar(const std::string& path) {
  CommandResult r = DefaultRunner().Run(MakeCommand({"tar", "-tvzf", path}));
  EXPECT_TRUE(r.status.ok()) << r.err;
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(TrimSpace(r.out))) {
    std::vector<std::string> f = SplitFields(line);
    if (f.empty()) continue;
    out.push_back(f[0].substr(0, 1) + " " + f.back());
  }
  return out;
}

}  // namespace kestran::testing
