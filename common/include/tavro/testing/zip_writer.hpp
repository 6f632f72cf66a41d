#pragma once
// Zip archives for tests, written with libarchive: entries in the order given, names as given.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tavro::testing {

struct ZipItem {
  std::string name;
  std::string data;
  unsigned mode = 0644;  // 0755 for a program
  bool dir = false;
  std::string link{};  // not empty: a symbolic link to this target
};

// False when libarchive refused an entry (an empty name, say). stored: no compression, so a
// test can find and change an entry's bytes in the archive.
inline bool writeZip(const std::filesystem::path& out, const std::vector<ZipItem>& items, bool stored = false) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (stored) archive_write_set_format_option(a, "zip", "compression", "store");
  bool ok = archive_write_open_filename(a, out.c_str()) == ARCHIVE_OK;
  for (const auto& it : items) {
    if (!ok) break;
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    bool file = !it.dir && it.link.empty();
    archive_entry_set_filetype(e, it.dir ? AE_IFDIR : file ? AE_IFREG : AE_IFLNK);
    if (!file && !it.dir) archive_entry_set_symlink(e, it.link.c_str());
    archive_entry_set_perm(e, it.mode);
    archive_entry_set_size(e, file ? static_cast<la_int64_t>(it.data.size()) : 0);
    ok = archive_write_header(a, e) == ARCHIVE_OK;
    if (ok && file && !it.data.empty())
      ok = archive_write_data(a, it.data.data(), it.data.size()) == static_cast<la_ssize_t>(it.data.size());
    archive_entry_free(e);
  }
  ok = archive_write_close(a) == ARCHIVE_OK && ok;
  archive_write_free(a);
  return ok;
}

}  // namespace tavro::testing
