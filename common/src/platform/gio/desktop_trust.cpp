/*
 * Sets the GIO attribute metadata::trusted on a launcher file and reports success as a bool,
 * dropping the error's details.
 */
#include "tavro/platform/desktop_trust.hpp"

#include <gio/gio.h>

namespace tavro::platform {

bool markLauncherTrusted(const std::filesystem::path& launcher) {
  GFile* f = g_file_new_for_path(launcher.c_str());
  GError* err = nullptr;
  gboolean ok = g_file_set_attribute_string(f, "metadata::trusted", "true", G_FILE_QUERY_INFO_NONE, nullptr, &err);
  if (err) g_error_free(err);
  g_object_unref(f);
  return ok;
}

}  // namespace tavro::platform
