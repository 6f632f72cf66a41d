// libarchive's functions the launcher uses, forwarded to libarchive.so.13 opened on
// first use (see lazylib.hpp): only unpacking a runtime needs it, and with it come
// libxml2 and ICU. Without the library no reader can be made.
#include <archive.h>
#include <archive_entry.h>

#include "lazylib.hpp"

namespace tavro::platform {

LazyLib& archiveLibrary() {
  static LazyLib lib("libarchive.so.13");
  return lib;
}

}  // namespace tavro::platform

// a function of one handle, answering `none` when the library is missing
#define FORWARD1(ret, name, type, none)           \
  ret name(type* x) {                              \
    TAVRO_LAZY_REAL(archiveLibrary, name);         \
    return real ? real(x) : none;                  \
  }

extern "C" {

struct archive* archive_read_new() {
  TAVRO_LAZY_REAL(archiveLibrary, archive_read_new);
  return real ? real() : nullptr;
}

FORWARD1(int, archive_read_free, struct archive, ARCHIVE_FATAL)
FORWARD1(int, archive_read_support_filter_gzip, struct archive, ARCHIVE_FATAL)
FORWARD1(int, archive_read_support_filter_xz, struct archive, ARCHIVE_FATAL)
FORWARD1(int, archive_read_support_filter_zstd, struct archive, ARCHIVE_FATAL)
FORWARD1(int, archive_read_support_format_tar, struct archive, ARCHIVE_FATAL)
FORWARD1(int, archive_read_support_format_zip, struct archive, ARCHIVE_FATAL)
FORWARD1(const char*, archive_error_string, struct archive, nullptr)
FORWARD1(__LA_MODE_T, archive_entry_filetype, struct archive_entry, 0)
FORWARD1(__LA_MODE_T, archive_entry_perm, struct archive_entry, 0)
FORWARD1(const char*, archive_entry_pathname, struct archive_entry, nullptr)
FORWARD1(const char*, archive_entry_pathname_utf8, struct archive_entry, nullptr)
FORWARD1(const char*, archive_entry_hardlink, struct archive_entry, nullptr)
FORWARD1(const char*, archive_entry_hardlink_utf8, struct archive_entry, nullptr)
FORWARD1(const char*, archive_entry_symlink, struct archive_entry, nullptr)
FORWARD1(const char*, archive_entry_symlink_utf8, struct archive_entry, nullptr)

int archive_read_open_filename(struct archive* a, const char* name, size_t block) {
  TAVRO_LAZY_REAL(archiveLibrary, archive_read_open_filename);
  return real ? real(a, name, block) : ARCHIVE_FATAL;
}

int archive_read_open_memory(struct archive* a, const void* buf, size_t size) {
  TAVRO_LAZY_REAL(archiveLibrary, archive_read_open_memory);
  return real ? real(a, buf, size) : ARCHIVE_FATAL;
}

int archive_read_next_header(struct archive* a, struct archive_entry** e) {
  TAVRO_LAZY_REAL(archiveLibrary, archive_read_next_header);
  return real ? real(a, e) : ARCHIVE_FATAL;
}

la_ssize_t archive_read_data(struct archive* a, void* buf, size_t n) {
  TAVRO_LAZY_REAL(archiveLibrary, archive_read_data);
  return real ? real(a, buf, n) : ARCHIVE_FATAL;
}

}  // extern "C"
