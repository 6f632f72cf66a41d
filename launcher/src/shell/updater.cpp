#include "shell/updater.hpp"

#include <cerrno>
#include <cstdio>
#include <thread>

#include "core/paths.hpp"
#include "core/version.hpp"
#include "tavro/archive.hpp"
#include "tavro/digest.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/install_names.hpp"
#include "tavro/platform/file_lock.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/instance.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/safepath.hpp"
#include "tavro/strings.hpp"
#include "tavro/user_owned.hpp"

namespace tavro {

namespace {

using namespace std::chrono_literals;

// The archive is read whole before anything changes; a release is far below this.
constexpr int64_t maxUnpacked = 4ll << 30;

bool isProgramName(const std::string& name) { return name == install_names::program; }

// The archive's entries without its links: no release holds one, and written they would be an
// empty file, or a way out of the root.
Result<std::vector<ZipEntry>> readRelease(const fs::path& archive, Logger& log) {
  auto entries = readZip(archive, maxUnpacked);
  std::erase_if(entries.value, [&log](const ZipEntry& e) {
    if (e.link) log.printf("skip %q: a link", e.name);
    return e.link;
  });
  return entries;
}

// The boxes: each one written to log (when given) and to a terminal that watches, shown by the
// caller's desktop form where it has one.
std::unique_ptr<platform::Dialogs> shownBoxes(Logger* log, const UpdaterBoxes& boxes) {
  platform::HeadlessDialogs::Sink toLog, toTerminal;
  if (log) toLog = [log](const std::string& l) { log->line(l); };
  if (platform::stderrIsTerminal()) toTerminal = [](const std::string& t) { std::fputs(t.c_str(), stderr); };
  std::unique_ptr<platform::Dialogs> logged = std::make_unique<platform::HeadlessDialogs>(toLog, false, toTerminal);
  return boxes ? boxes(std::move(logged)) : std::move(logged);
}

// The arguments' waiting, the pause between tries and the process calls, as the real machine has
// them, with the boxes they show.
struct SystemEnv {
  std::unique_ptr<platform::Dialogs> dialogs;
  UpdaterEnv env;
};
SystemEnv systemEnv(std::unique_ptr<platform::Dialogs> dialogs, const fs::path& root) {
  SystemEnv s{std::move(dialogs), {}};
  UpdaterEnv& env = s.env;
  env.start = [](const std::vector<std::string>& argv, const std::string& wd) { return platform::startDetached(argv, wd); };
  env.waitExit = platform::waitForExit;
  env.end = [](int pid) { platform::endProcess(pid, 5s); };
  env.launcherAnswers = [root] { return platform::InstanceLock::ping(root, 1s); };
  env.dialogs = s.dialogs.get();
  return s;
}

}  // namespace

Error UpdaterFiles::write(const fs::path& p, std::string_view data, unsigned mode) { return writeDurable(p, data, mode); }

Error UpdaterFiles::rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return Error::make("rename " + from.string() + " " + to.string() + ": " + ec.message());
  return {};
}

Error UpdaterFiles::keep(const fs::path& from, const fs::path& to) { return linkOrCopy(from, to); }

Error UpdaterFiles::remove(const fs::path& p) {
  std::error_code ec;
  if (fs::symlink_status(p, ec).type() == fs::file_type::directory) return Error::make("remove " + p.string() + ": a folder");
  fs::remove(p, ec);
  if (ec) return Error::make("remove " + p.string() + ": " + ec.message());
  return {};
}

Error UpdaterFiles::makeDirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return Error::make("mkdir " + p.string() + ": " + ec.message());
  return {};
}

UpdaterFiles& systemUpdaterFiles() {
  static UpdaterFiles f;
  return f;
}

UpdaterArgs parseUpdaterArgs(const std::vector<std::string>& args) {
  UpdaterArgs a;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--apply-update") a.archive = args[++i];
    else if (args[i] == "--root") a.root = args[++i];
    else if (args[i] == "--wait") {
      int64_t n = 0;
      a.waitPid = parseInt(args[++i], n) && n > 0 && n < (int64_t{1} << 22) ? static_cast<int>(n) : 0;
    }
  }
  return a;
}

std::optional<std::string> updaterEntryName(const std::string& stored, std::string* why) {
  auto name = installEntryName(stored);
  if (!name) {
    if (why) *why = "not a name below the installation folder";
    return std::nullopt;
  }
  if (isUserOwned(*name)) return std::nullopt;
  auto joined = safeJoin("/root-of-the-installation", *name);
  if (joined.err) {
    if (why) *why = joined.err.message();
    return std::nullopt;
  }
  return name;
}

void putBackReplaced(ReplacedFiles& r, UpdaterFiles& files, Logger& log) {
  for (auto it = r.files.rbegin(); it != r.files.rend(); ++it) {
    Error back;
    if (!it->held) {
      back = files.remove(it->target);
    } else {
      fs::path upd = it->target.string() + ".upd";
      back = it->held->copyTo(upd);
      if (!back) back = files.rename(upd, it->target);
      if (back) (void)files.remove(upd);
    }
    if (back) log.printf("restore: %v", back);
  }
  if (!r.files.empty()) log.printf("restored %d files of the previous release", r.files.size());
  r.files.clear();
}

Error applyZip(const fs::path& archive, const fs::path& root, Logger& log, UpdaterEnv& env, ReplacedFiles* replaced) {
  UpdaterFiles& files = *env.files;
  auto entries = readRelease(archive, log);
  if (entries.err) return entries.err;
  bool hasProgram = false, hasModule = false;
  std::string shipsVersion;
  // VERSION goes last: until every other file is written it names the release that was there,
  // and a start takes up a cut-short update only while the update's release is newer
  std::vector<const ZipEntry*> order, last;
  for (auto& e : entries.value) {
    auto name = updaterEntryName(e.name);
    if (name && !e.dir && isProgramName(*name)) hasProgram = true;
    if (name && !e.dir && *name == install_names::desktopModule) hasModule = true;
    bool isVersion = name && !e.dir && *name == install_names::versionFile;
    if (isVersion) shipsVersion = trim(e.data, " \t\r\n");
    (isVersion ? last : order).push_back(&e);
  }
  order.insert(order.end(), last.begin(), last.end());
  if (!hasProgram) return errorf(T("в архиве обновления нет программы %s"), install_names::program);

  // from here on a start that finds the marker hands the update back to an updater
  Paths p = newPaths(root);
  UpdateMarker marker{fs::absolute(archive).string(), "", 1, ""};
  auto handed = readUpdateMarker(p);
  if (handed && handed->archive != marker.archive) handed.reset();
  if (handed) marker.tries = std::max(handed->tries, 1);
  // the release's own word on its version, else the one the launcher was told
  if (isReleaseVersion(shipsVersion)) marker.version = shipsVersion;
  else if (handed) marker.version = handed->version;
  if (replaced && !marker.version.empty()) replaced->version = marker.version;
  auto digest = fileSHA256(archive);
  if (digest.err) return digest.err;
  // the launcher checked the release's digest: a file put in the archive's place since is not the release
  if (handed && !handed->sha256.empty() && lower(handed->sha256) != digest.value)
    return errorf(T("архив обновления не тот, что был проверен: sha256 %s вместо %s"), digest.value, handed->sha256);
  marker.sha256 = digest.value;
  fs::path markerPath = updateMarkerPath(p), markerTmp = markerPath.string() + ".tmp";
  if (Error e = files.makeDirs(markerPath.parent_path())) return e;
  if (Error e = files.write(markerTmp, updateMarkerText(marker), 0644)) return e;
  if (Error e = files.rename(markerTmp, markerPath)) return e;

  // The previous program and its desktop module get second names; the program's own name is
  // never empty. The module is put aside first, so an update taken up again (which keeps what an
  // earlier run put aside once the previous program is there) never takes a new module for the old.
  fs::path program = root / install_names::program, old = root / install_names::oldProgram;
  fs::path module = root / install_names::desktopModule, oldModule = root / install_names::oldDesktopModule;
  bool takenUp = marker.tries > 1 && pathExists(old);
  // an update taken up again finds its own files in place of the previous ones: nothing to keep
  ReplacedFiles* keep = takenUp ? nullptr : replaced;
  if (!takenUp) {
    (void)files.remove(old);
    (void)files.remove(oldModule);
    for (const auto& [now, aside] : {std::pair{module, oldModule}, std::pair{program, old}}) {
      if (!pathExists(now)) continue;
      Error kept;
      for (int attempt = 1; attempt <= 30; ++attempt) {
        if (!(kept = files.keep(now, aside))) break;
        if (attempt < 30) env.clock->sleep(1s);
      }
      if (kept) {
        (void)files.remove(markerPath);
        return errorf(T("%s занят: %w"), now.filename().string(), kept);
      }
    }
  }
  // the previous pair comes back whole: a module the previous program had none of goes
  auto putBack = [&] {
    if (pathExists(old)) (void)files.rename(old, program);
    if (pathExists(oldModule)) (void)files.rename(oldModule, module);
    else if (hasModule) (void)files.remove(module);
    (void)files.remove(markerPath);
  };

  // a release without the desktop module leaves none of another build beside its program; it goes
  // before the files, so VERSION stays the last change an update makes
  if (!hasModule && pathExists(module)) {
    if (Error e = files.remove(module)) {
      putBack();
      return errorf("%s: %w", install_names::desktopModule, e);
    }
    log.printf("the release has no %s: the studio runs without its window", install_names::desktopModule);
  }
  int written = 0;
  for (const ZipEntry* entry : order) {
    const ZipEntry& e = *entry;
    std::string why;
    auto name = updaterEntryName(e.name, &why);
    if (!name) {
      if (!why.empty()) log.printf("skip %q: %s", e.name, why);
      continue;
    }
    fs::path target = root / *name;
    if (e.dir) {
      if (Error err = files.makeDirs(target)) {
        putBack();
        return errorf("%s: %w", *name, err);
      }
      continue;
    }
    fs::path upd = target.string() + ".upd";
    // the program is always started, whatever modes the archive kept
    unsigned mode = (isProgramName(*name) || (e.mode & 0111)) ? 0755 : 0644;
    Error err;
    for (int attempt = 1; attempt <= 10; ++attempt) {
      err = files.makeDirs(target.parent_path());
      if (!err) {
        err = files.write(upd, e.data, mode);
        if (err) (void)files.remove(upd);
        else {
          // the program and its module have their own way back
          bool own = isProgramName(*name) || *name == install_names::desktopModule;
          if (keep && !own && (keep->files.empty() || keep->files.back().target != target)) {
            auto held = pathExists(target) ? std::make_unique<HeldFile>(target) : nullptr;
            keep->files.push_back({target, held && held->ok() ? std::move(held) : nullptr});
          }
          err = files.rename(upd, target);
        }
      }
      if (!err) break;
      if (attempt < 10) env.clock->sleep(1s);
    }
    if (err) {
      putBack();
      return errorf("%s: %w", *name, err);
    }
    ++written;
  }
  if (Error e = files.remove(markerPath)) log.printf("marker: %v", e);
  log.printf("extracted %d files", written);
  return {};
}

void runUpdater(const std::vector<std::string>& args, UpdaterEnv& env) {
  UpdaterArgs a = parseUpdaterArgs(args);
  fs::path root = a.root;
  Logger log;
  auto failed = [&](const Error& e, bool restarts) {
    log.printf("FAILED: %v", e);
    if (!env.dialogs) return;
    std::string text = e.message();
    if (restarts) text += T("\n\nПрограмма запустится в прежней версии. Подробности: data/logs/update.log");
    env.dialogs->showErrorWait(T("Tavro Studio: обновление не установлено"), text);
  };
  // any other root would put the log, the files and the restart wherever this process runs
  // (an empty one would even start a program found on the search path): nothing is touched
  if (!root.is_absolute()) {
    log.alsoStderr(true);
    failed(errorf(T("папка установки не задана полным путём: %q"), a.root), false);
    return;
  }
  std::error_code ec;
  fs::create_directories(root / "data" / "logs", ec);
  log.open(root / "data" / "logs" / "update.log");
  log.printf("apply %s to %s (waiting for pid %d)", a.archive, a.root, a.waitPid);
  // one updater at a time per installation, and no start clears what it works with
  Paths paths = newPaths(root);
  fs::create_directories(updaterLockPath(paths).parent_path(), ec);
  platform::FileLock::Outcome taken;
  auto lock = platform::FileLock::tryTake(updaterLockPath(paths), true, taken);
  if (taken == platform::FileLock::Outcome::Held) {
    log.line("another updater is at work on this folder: the update is left to it");
    return;
  }
  if (!lock) log.line("the updater's lock could not be taken: going on without it");
  if (a.waitPid > 0 && env.waitExit) env.waitExit(a.waitPid, env.exitWait);

  fs::path program = root / install_names::program, old = root / install_names::oldProgram;
  auto startProgram = [&]() -> Result<int> {
    auto pid = env.start({program.string()}, root.string());
    if (pid.err) log.printf("restart: %v", pid.err);
    return pid;
  };

  ReplacedFiles replaced;
  if (auto m = readUpdateMarker(paths); m && m->archive == fs::absolute(a.archive).string()) replaced.version = m->version;
  // kept for the Status page of the version that runs on
  auto noteFailure = [&](const Error& e) {
    if (Error w = noteUpdateFailure(paths, {replaced.version, e.message()})) log.printf("update failure record: %v", w);
  };
  Error applied = applyZip(a.archive, root, log, env, &replaced);
  if (applied) {
    putBackReplaced(replaced, *env.files, log);
    (void)env.files->remove(updateMarkerPath(paths));  // handled: no later start takes it up again
  }
  lock.reset();  // the files are settled: the restarted launcher clears data/updates as usual
  if (applied) {
    noteFailure(applied);
    failed(applied, true);
    startProgram();
    return;
  }
  (void)env.files->remove(a.archive);

  // the next start removes the previous program and module; held open, they keep a way back
  fs::path module = root / install_names::desktopModule;
  HeldFile previous(old), previousModule(root / install_names::oldDesktopModule);
  auto pid = startProgram();
  Error notUp = pid.err;
  if (!notUp) {
    auto deadline = env.clock->steady() + env.startWait;
    bool up = false;
    while (!(up = env.launcherAnswers && env.launcherAnswers())) {
      if (env.waitExit && env.waitExit(pid.value, env.poll)) {
        notUp = Error::make(T("новая версия завершилась, не успев запуститься"));
        break;
      }
      if (env.clock->steady() >= deadline) {
        notUp = errorf(T("новая версия не ответила за %d с"), std::chrono::duration_cast<std::chrono::seconds>(env.startWait).count());
        break;
      }
      if (!env.waitExit) env.clock->sleep(env.poll);
    }
    if (up) {
      clearUpdateFailure(paths);
      log.printf("restart: the launcher answers (pid %d)", pid.value);
      log.line("done");  // only now: a new version that does not start is rolled back, never done
      return;
    }
    if (env.end) env.end(pid.value);
  }
  // the new program does not start: the previous one goes back and starts instead, with its module
  if (previous.ok()) {
    for (const auto& [held, to] : {std::pair{&previous, program}, std::pair{&previousModule, module}}) {
      if (!held->ok()) continue;
      fs::path upd = to.string() + ".upd";
      Error back = held->copyTo(upd);
      if (!back) back = env.files->rename(upd, to);
      if (back) log.printf("restore: %v", back);
    }
    if (!previousModule.ok()) (void)env.files->remove(module);  // the previous program had none
  }
  // the rest of the previous release with it: its VERSION, tools, prompt, catalogs and workflows
  putBackReplaced(replaced, *env.files, log);
  noteFailure(notUp);
  failed(notUp, true);
  startProgram();
}

void runUpdater(const std::vector<std::string>& args, const UpdaterBoxes& boxes) {
  UpdaterArgs a = parseUpdaterArgs(args);
  // before the launcher has chosen a language: the system's, as a start's first choice
  setLang("");
  // refused without a log: nothing is made below the working folder
  if (!fs::path(a.root).is_absolute()) {
    SystemEnv refused = systemEnv(shownBoxes(nullptr, boxes), a.root);
    return runUpdater(args, refused.env);
  }
  Logger boxLog;
  std::error_code ec;
  fs::create_directories(fs::path(a.root) / "data" / "logs", ec);  // else the box's line is lost with the folder
  boxLog.open(fs::path(a.root) / "data" / "logs" / "update.log");
  SystemEnv sys = systemEnv(shownBoxes(&boxLog, boxes), a.root);
  runUpdater(args, sys.env);
}

}  // namespace tavro
