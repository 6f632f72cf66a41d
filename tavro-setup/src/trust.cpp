// GNOME's desktop starts a launcher file only when it is executable and carries the
// metadata::trusted mark; GIO keeps that mark in the session's metadata store.
#include <gio/gio.h>

#include "setup.hpp"

namespace tavro::setup {

bool markTrusted(const fs::path& launcher) {
  GFile* f = g_file_new_for_path(launcher.c_str());
  GError* err = nullptr;
  // without a metadata store (no GVfs) this fails at once; the user can still allow it from the icon
  gboolean ok = g_file_set_attribute_string(f, "metadata::trusted", "true", G_FILE_QUERY_INFO_NONE, nullptr, &err);
  if (err) g_error_free(err);
  g_object_unref(f);
  return ok;
}

}  // namespace tavro::setup
