#include "tavro/install_rights.hpp"

#include <algorithm>

#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/install_names.hpp"
#include "tavro/safepath.hpp"

namespace tavro {

static Error applyInstallRights(const platform::Dir& d) {
  if (Error e = d.ownerOnly()) return e;
  d.takeOwnership();  // a failure to change the owner is ignored
  return {};
}

void walkInstallSubdirs(const platform::Dir& dir, const std::function<Error(const platform::Dir&)>& op,
                        const PassedOver& passedOver) {
  auto note = [&](const Error& e) {
    if (passedOver) passedOver(e);
  };
  auto names = dir.subdirs();
  if (names.err) return note(names.err);
  uint64_t at = dir.mount();
  for (const auto& n : names.value) {
    // a disk mounted inside (its own lost+found, its owner's modes), or a folder of the user's
    // bound there, is not the installation's
    if (dir.mountOf(n) != at) continue;
    auto sub = dir.subAsOwner(n);
    if (sub.err) {
      note(sub.err);
      continue;
    }
    if (Error e = op(sub.value)) note(e);
    walkInstallSubdirs(sub.value, op, passedOver);
  }
}

InstallTop installTop() {
  namespace n = install_names;
  return {{"comfyui", "config", "data", "openwebui", "runtime"},
          {n::program, n::desktopModule, n::oldProgram, n::oldDesktopModule, "Tavro-Studio.next", n::versionFile,
           n::uninstaller, "README.md", "CHANGELOG.md"},
          {}};
}

Error grantInstallDir(const std::filesystem::path& root, const InstallTop& own, const PassedOver& passedOver) {
  auto d = platform::Dir::openAsOwner(root);
  if (d.err) return d.err;
  auto note = [&](const Error& e) {
    if (passedOver) passedOver(e);
  };
  auto holds = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  // A folder that bears one of the installation's names (data, config, runtime) is the
  // installation's when the root shows one from before this run, or this run made it; in a
  // folder of the user's (~/Downloads) it is the user's own.
  bool installed = pathExists(root / install_names::versionFile) || pathExists(root / "runtime" / "state.json");
  auto ours = [&](const std::string& folder) { return holds(own.folders, folder) && (installed || holds(own.made, folder)); };
  // a folder the user unpacked the release into holds their own things too: their folders, and
  // the folder itself, keep the modes they chose
  bool onlyOurs = true;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(d.value.path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    onlyOurs = onlyOurs && (ours(name) || holds(own.files, name));
  }
  if (ec) onlyOurs = false;
  if (onlyOurs)
    if (Error e = applyInstallRights(d.value)) note(e);
  auto names = d.value.subdirs();
  if (names.err) return names.err;
  uint64_t at = d.value.mount();
  for (const auto& name : names.value) {
    if (!ours(name) || d.value.mountOf(name) != at) continue;
    auto sub = d.value.subAsOwner(name);
    if (sub.err) {
      note(sub.err);
      continue;
    }
    if (Error e = applyInstallRights(sub.value)) note(e);
    walkInstallSubdirs(sub.value, applyInstallRights, passedOver);
  }
  return {};
}

std::string refusedRoot(const std::string& dir, const std::filesystem::path& home,
                        const std::function<bool(const std::filesystem::path&)>& isMountPoint,
                        const std::function<std::string()>& accountHome) {
  std::error_code ec;
  std::string real = std::filesystem::canonical(dir, ec).string();
  if (ec) real = dir;
  for (const std::string& p : {dir, real})
    if (p == "/" || isMountPoint(p)) return format(T("%s — корень файловой системы"), dir);
  // a HOME of "/" (the installer's stand-in for none) would hold every folder; a relative one
  // names no folder at all
  std::string h = cleanFolderName(home.string());
  if (h.empty() || h == "/" || h[0] != '/') h = cleanFolderName(accountHome ? accountHome() : "");
  if (h.empty() || h == "/" || h[0] != '/') return "";
  std::string hReal = std::filesystem::weakly_canonical(h, ec).string();
  if (ec) hReal = h;
  hReal = cleanFolderName(hReal);
  // written and resolved alike: a link to the home, or to a folder above it, is the same folder
  bool same = false, holds = false;
  for (const std::string& d : {cleanFolderName(dir), cleanFolderName(real)})
    for (const std::string& x : {h, hReal}) {
      same = same || d == x;
      holds = holds || isWithin(x, d);
    }
  if (same || std::filesystem::equivalent(dir, h, ec)) return format(T("%s — домашняя папка"), dir);
  if (holds) return format(T("%s содержит домашнюю папку %s"), dir, h);
  return "";
}

}  // namespace tavro
