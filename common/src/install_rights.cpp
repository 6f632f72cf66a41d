#include "tavro/install_rights.hpp"

#include "tavro/fmt.hpp"

namespace tavro {

static Error applyInstallRights(const platform::Dir& d) {
  if (Error e = d.ownerOnly()) return e;
  d.takeOwnership();  // a failure to change the owner is ignored
  return {};
}

Error walkInstallSubdirs(const platform::Dir& dir, const std::function<Error(const platform::Dir&)>& op) {
  auto names = dir.subdirs();
  if (names.err) return names.err;
  for (const auto& n : names.value) {
    auto sub = dir.sub(n);
    if (sub.err) return sub.err;
    if (Error e = op(sub.value)) return e;
    if (Error e = walkInstallSubdirs(sub.value, op)) return e;
  }
  return {};
}

Error grantInstallDir(const std::filesystem::path& root) {
  auto d = platform::Dir::open(root);
  if (d.err) return d.err;
  if (Error e = applyInstallRights(d.value)) return e;
  return walkInstallSubdirs(d.value, applyInstallRights);
}

}  // namespace tavro
