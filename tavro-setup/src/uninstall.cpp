/*
 * Removes an installation in two stages, run by two processes. uninstallStart picks the folder,
 * asks what to keep, copies its own executable to the temporary folder and starts that copy with
 * the answers as switches. The copy enters uninstallRun, waits for the first process to end,
 * checks the folder with refusal and calls uninstall. There ownedPaths turns the archive's names
 * into the list of paths to delete, and the folders left empty, the shortcuts and the uninstall
 * entry go after them. Nothing outside that list is deleted from the folder, so files the studio
 * did not bring keep their parent folders in place.
 */
#include "uninstall.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <set>

#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/install_names.hpp"
#include "tavro/platform/autostart.hpp"
#include "tavro/platform/desktop_entry.hpp"
#include "tavro/platform/file.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/platform/processes.hpp"
#include "tavro/platform/removal.hpp"
#include "tavro/safepath.hpp"
#include "tavro/strings.hpp"
#include "tavro/user_owned.hpp"

namespace tavro::setup {

namespace names = install_names;

// Whether removing rel with everything below it would take a user-owned path along ("config").
static bool holdsUserOwned(const std::string& rel) {
  // The slash makes the match stop at a whole path part: "config" covers "config/x" but not
  // "configs/x".
  std::string prefix = rel + "/";
  return std::any_of(userOwned.begin(), userOwned.end(), [&](std::string_view u) { return u.starts_with(prefix); });
}

// Collects relative names from the archive, the fixed list and, when keep is false, the user-owned
// list, then turns them into full paths in that order.
Result<std::vector<fs::path>> ownedPaths(const SetupEnv& env, const fs::path& dir, bool keep) {
  std::vector<std::string> rels;
  auto entries = payloadEntries(env.payload);
  // without the archive's names almost nothing would go while the run reported success
  if (entries.err) return {{}, errorf(T("установщик повреждён: %w"), entries.err)};
  for (const auto& e : entries.value) {
    // Folders are not listed: removeEmptyDirs takes them later, and only if nothing is left
    // inside.
    if (e.folder) continue;
    auto r = installEntryName(e.name);
    // Two cases are spared under keep: the entry is user-owned itself, or it is a parent of
    // something that is.
    if (!r || (keep && (isUserOwned(*r) || holdsUserOwned(*r)))) continue;
    rels.push_back(*r);
  }
  // data/updates too: an update cut short there would be taken up over a later installation
  for (const char* n : {names::uninstaller, names::oldProgram, names::oldDesktopModule, "Tavro-Studio.next",
                        names::versionFile, names::faceModel, names::updatesDir})
    rels.push_back(n);
  if (!keep)
    for (std::string_view u : userOwned) {
      std::string r(u);
      // The trailing slash goes so that "x/" and "x" count as one name in the duplicate check
      // below.
      if (!r.empty() && r.back() == '/') r.pop_back();
      rels.push_back(r);
    }
  std::vector<fs::path> out;
  std::set<std::string> seen;
  for (const auto& r : rels) {
    // the installer's own refusal: what it never writes is never removed
    auto p = safeJoin(dir, r);
    // A name safeJoin refuses is dropped without an error; of equal names the first keeps its
    // place.
    if (p.err || !seen.insert(r).second) continue;
    out.push_back(std::move(p.value));
  }
  return {std::move(out), {}};
}

// Lists each folder before its subfolders, then goes through the list backwards, so a parent is
// tried only after its children. With a and a/b below dir the order of removal is a/b, a, dir.
void removeEmptyDirs(const fs::path& dir) {
  std::vector<fs::path> dirs;
  std::function<void(const fs::path&)> walk = [&](const fs::path& d) {
    dirs.push_back(d);
    std::vector<std::string> subs;
    std::error_code ec;
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code se;
      // symlink_status looks at the link itself, so a link to a folder is not entered and nothing
      // behind it is touched.
      if (it->symlink_status(se).type() == fs::file_type::directory) subs.push_back(it->path().filename().string());
    }
    std::sort(subs.begin(), subs.end());
    for (const auto& s : subs) walk(d / s);
  };
  if (auto at = platform::entryAt(dir); at.err || at.value.type != platform::EntryType::Folder) return;
  walk(dir);
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
    (void)platform::removeEmptyFolder(*it);  // a folder with contents stays
}

// Adds up file sizes below data and runtime for the question in uninstallStart. Links and
// unreadable entries count as nothing, and so does a missing folder. The unit is 2^30 bytes:
// 3221225472 bytes give 3.0.
double dataSizeGB(const fs::path& dir) {
  uint64_t sum = 0;
  for (const char* sub : {"data", "runtime"}) {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir / sub, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code se;
      auto s = it->symlink_status(se);
      if (se || s.type() == fs::file_type::directory || s.type() == fs::file_type::symlink) continue;
      auto n = it->file_size(se);
      if (!se) sum += n;
    }
  }
  return static_cast<double>(sum) / (1ull << 30);
}

// cleanTempCopies recognises these files by the prefix followed by digits alone; the two must
// change together.
fs::path tempCopyPath(const SetupEnv& env, int pid) {
  return env.tmpDir / (std::string(names::uninstallCopyPrefix) + std::to_string(pid));
}

void cleanTempCopies(const SetupEnv& env) {
  std::error_code ec;
  std::string self = cleanPath(env.selfExe.string());
  for (fs::directory_iterator it(env.tmpDir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (!n.starts_with(names::uninstallCopyPrefix)) continue;
    std::string rest = n.substr(std::string(names::uninstallCopyPrefix).size());
    // Only a suffix made of digits can come from tempCopyPath; other files that share the prefix
    // stay.
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code se;
    if (it->symlink_status(se).type() != fs::file_type::regular) continue;
    // The copy that is running now is left alone.
    if (cleanPath(it->path().string()) == self) continue;
    if (unsigned me = platform::userId(); me != 0) {
      auto at = platform::entryAt(it->path());  // only our own copies: the temporary folder is shared
      if (at.err || at.value.owner != me) continue;
    }
    (void)platform::removeEntry(it->path());
  }
}

// The entry goes only when installed finds no installation, so one that still leads to a folder
// survives.
void registryCleanup(const SetupEnv& env) {
  if (installed(env).empty()) (void)platform::removeEntry(env.entryFile());
}

// The first reason that applies is returned. The empty test must stay ahead of dir[0], and the
// checks after it work on the cleaned path.
std::string refusal(const SetupEnv& env, const std::string& dir) {
  if (dir.empty()) return T("не указана папка установки (--dir)");
  if (dir[0] != '/') return format(T("папка %s указана не полным путём"), dir);
  std::string clean = cleanPath(dir);
  std::error_code ec;
  // the folder named may be a link the user made; below it no link is followed
  if (!fs::is_directory(clean, ec)) return format(T("папка %s не найдена"), clean);
  if (std::string why = rootOrHome(env, clean); !why.empty()) return why;
  if (!hasInstallMarker(clean)) return format(T("в папке %s нет установки %s"), clean, appName);
  return "";
}

// The desktop entry's program, when it lies in one of the folders.
static bool startsFrom(const fs::path& file, const std::function<bool(const std::string&)>& isOurs) {
  // An entry without Exec is not ours, nor is one naming a bare program: its parent path is empty,
  // which isOurs turns down.
  std::string exec = platform::desktopEntryValue(file, "Exec");
  return !exec.empty() && isOurs(fs::path(platform::desktopExecProgram(exec)).parent_path().string());
}

Error uninstall(const SetupEnv& env, const fs::path& dir, bool keep) {
  // what names this folder is decided while the folder is still there to resolve
  const std::string real = realFolder(dir);
  auto isOurs = [&](const std::string& folder) {
    // The text comparison needs nothing on disk; the resolved one also matches a shortcut that
    // reaches the same folder through a link.
    return !folder.empty() && (cleanPath(folder) == cleanPath(dir.string()) || realFolder(folder) == real);
  };
  std::vector<fs::path> entries;
  for (const fs::path& f : {env.menuShortcut(), env.desktopShortcut(), platform::autostartPath(appName)})
    if (startsFrom(f, isOurs)) entries.push_back(f);
  // When the entry names another folder, it and the icons belong to that installation and stay.
  const bool registered = isOurs(entryValue(env, "InstallLocation"));
  auto owned = ownedPaths(env, dir, keep);
  // An unreadable archive ends the run here, before any copy is stopped or any file removed.
  if (owned.err) return owned.err;

  // A copy still running could write files again behind the removal.
  stopRunning(env, dir);
  std::vector<std::string> failed;
  for (const auto& p : owned.value) {
    // removeBelow takes the folder and the path under it separately. A failure is noted and the
    // loop goes on, so one stuck file does not keep the rest.
    fs::path rel = p.lexically_relative(dir);
    if (platform::removeBelow(dir, rel)) failed.push_back(rel.string());
  }
  // Runs after the files, since only empty folders go, and on the resolved path, so the walk
  // starts at a real folder even when dir is a link to it.
  removeEmptyDirs(real);
  for (const auto& f : entries) (void)platform::removeEntry(f);
  if (registered) {
    (void)platform::removeEntry(env.entryFile());
    std::error_code ec;
    // Each folder directly under hicolor may hold the icon in its apps subfolder; only the file
    // with our name is removed there.
    for (fs::directory_iterator it(env.dataHome / "icons/hicolor", ec), end; !ec && it != end; it.increment(ec))
      (void)platform::removeEntry(it->path() / "apps" / (std::string(iconName) + ".png"));
  }
  if (failed.empty()) return {};
  // The message stays short: eight failures show five names and "…", exactly five show all five.
  if (failed.size() > 5) {
    failed.resize(5);
    failed.push_back("…");
  }
  std::string list;
  for (const auto& f : failed) list += (list.empty() ? "" : ", ") + f;
  return errorf(T("не удалось удалить: %s"), list);
}

// A box the process waits on: it ends right after, and a box that did not block would go with it.
static void box(platform::Dialogs& dlg, const std::string& text, platform::Icon icon) {
  dlg.ask(appName, text, platform::Buttons::Ok, icon, platform::Button::Ok);
}

fs::path uninstallFolder(const SetupEnv& env) {
  fs::path selfDir = env.selfExe.parent_path();
  // With an empty selfExe the joined path would be relative and tested against the current
  // directory.
  if (!env.selfExe.empty() && pathExists(selfDir / names::program)) return selfDir;
  return installed(env);
}

int uninstallStart(const SetupEnv& env, const std::vector<std::string>& args, platform::Dialogs& dlg) {
  using platform::Button;
  fs::path dir = uninstallFolder(env);
  if (dir.empty()) {
    box(dlg, T("Программа не найдена: возможно, она уже удалена."), platform::Icon::Info);
    // dir is empty only when installed returned nothing, so this drops the leftover entry.
    registryCleanup(env);
    return 0;
  }
  bool quiet = hasSwitch(args, "--quiet");
  // Data is deleted only after an explicit Yes to the second question; a quiet run never asks and
  // therefore keeps it.
  bool keep = true;
  if (!quiet) {
    std::string title = T("Удаление ") + appName;
    if (dlg.ask(title, format(T("Удалить %s из папки\n%s?"), appName, dir.string()), platform::Buttons::YesNo,
                platform::Icon::Question, Button::Yes) != Button::Yes)
      return 0;
    Button b = dlg.ask(title,
                       T("Удалить также модели, чаты, результаты и окружения Python ") +
                           format(T("(папки data и runtime, %.0f ГБ)?\n\n«Нет» оставит их: при повторной установке "
                                    "всё сразу заработает."),
                                  dataSizeGB(dir)),
                       platform::Buttons::YesNoCancel, platform::Icon::Question, Button::No);
    if (b == Button::Yes) keep = false;
    else if (b != Button::No) return 0;
  }
  // The uninstaller is itself among the owned paths, so the removal runs from a copy outside the
  // folder.
  fs::path copy = tempCopyPath(env, env.selfPid);
  if (Error e = copyThroughNew(env.selfExe, copy)) {
    box(dlg, T("Не удалось подготовить удаление: ") + e.message(), platform::Icon::Error);
    return 1;
  }
  // uninstallRun reads these switches back. --wait carries this process's id, and without quiet
  // the last argument is just an empty string.
  std::vector<std::string> argv = {copy.string(), "--uninstall-run", "--dir", dir.string(), "--keep",
                                   keep ? "true" : "false", "--wait", std::to_string(env.selfPid),
                                   quiet ? "--quiet" : ""};
  if (auto started = platform::startDetached(argv); started.err) {
    box(dlg, T("Не удалось запустить удаление: ") + started.err.message(), platform::Icon::Error);
    return 1;
  }
  return 0;
}

int uninstallRun(const SetupEnv& env, const std::vector<std::string>& args, platform::Dialogs& dlg) {
  int64_t pid = 0;
  // A missing, malformed or too large id becomes 0, which means no waiting; the limit also keeps
  // the cast to int below exact.
  if (!parseInt(value(args, "--wait"), pid) || pid > std::numeric_limits<int>::max()) pid = 0;
  if (pid > 0) {
    platform::ProcessHandle h(static_cast<int>(pid));
    h.wait(std::chrono::seconds(30));
  }
  std::string dir = value(args, "--dir");
  // Only the exact word "false" gives up the data; a missing value keeps it.
  bool keep = value(args, "--keep") != "false";
  bool quiet = hasSwitch(args, "--quiet");
  const std::string hint = T("\n\nЗакройте программы, которые держат эти файлы, и удалите их вручную.");
  fs::path folder = cleanPath(dir);
  std::string why = refusal(env, dir);
  // The list is built here only to find a damaged archive early and report it as a cancelled
  // removal; uninstall builds its own again.
  if (why.empty())
    if (auto owned = ownedPaths(env, folder, keep); owned.err) why = owned.err.message();
  if (!why.empty()) {
    if (!quiet) box(dlg, T("Удаление отменено: ") + why, platform::Icon::Warning);
    return 1;
  }
  Error err = uninstall(env, folder, keep);
  // A quiet run reports through the exit code alone.
  if (quiet) return err ? 1 : 0;
  if (err) {
    box(dlg, err.message() + hint, platform::Icon::Warning);
    return 1;
  }
  // Even with keep the folder may be gone, if nothing was left in it; then the plain message is
  // shown.
  if (keep && pathExists(folder))
    box(dlg,
        appName + T(" удалена. Данные оставлены в\n") + folder.string() +
            T("\n\nОни будут подхвачены при установке в эту папку."),
        platform::Icon::Info);
  else
    box(dlg, appName + T(" удалена."), platform::Icon::Info);
  return 0;
}

}  // namespace tavro::setup
