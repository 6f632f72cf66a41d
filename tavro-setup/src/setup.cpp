/*
 * Picks the installation folder, ends copies running from it, unpacks the payload zip there and
 * writes the uninstall entry, icons and launchers. systemEnv gathers folders and system calls into
 * one SetupEnv, which the other steps read instead of asking the system themselves. silentInstall
 * shows the needed order: settle the folder, check the libraries, stop running copies, then
 * install. The entry file links one run to the next: install writes InstallLocation, and
 * defaultDir reads it back through installed, so an update lands in the same folder. Payload
 * files, icons and the uninstaller copy reach their place by a .new file and a rename.
 */
#include "setup.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <set>
#include <thread>

#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/install_names.hpp"
#include "tavro/install_rights.hpp"
#include "tavro/platform/desktop_entry.hpp"
#include "tavro/platform/desktop_trust.hpp"
#include "tavro/platform/file.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/platform/processes.hpp"
#include "tavro/platform/rights.hpp"
#include "tavro/safepath.hpp"
#include "tavro/strings.hpp"
#include "tavro/platform/removal.hpp"
#include "tavro/user_owned.hpp"

namespace tavro::setup {

namespace names = install_names;


// ---- environment

static fs::path absEnv(const char* name, const fs::path& fallback) {
  // A relative value is ignored like an unset one, since it would mean a different folder for each
  // working directory.
  std::string v = platform::getEnv(name);
  return !v.empty() && v[0] == '/' ? fs::path(v) : fallback;
}

// Asks xdg-user-dir, because the desktop folder may be renamed or translated. A missing tool, a
// failure, more than five seconds or an answer that is not an absolute path all lead to ~/Desktop.
static fs::path desktopFolder(const fs::path& home) {
  platform::RunOptions o;
  o.timeout = std::chrono::seconds(5);
  auto r = platform::runProgram({"xdg-user-dir", "DESKTOP"}, o);
  if (r.ok() && r.value.exitCode == 0) {
    std::string d = trim(r.value.output);
    if (!d.empty() && d[0] == '/') return d;
  }
  return home / "Desktop";
}

SetupEnv systemEnv(std::string_view payload, std::string_view icons) {
  SetupEnv e;
  // The home folder comes first: the data and desktop folders below are built from it when nothing
  // else names them.
  e.home = absEnv("HOME", "/");
  e.dataHome = absEnv("XDG_DATA_HOME", e.home / ".local/share");
  e.desktopDir = desktopFolder(e.home);
  e.tmpDir = absEnv("TMPDIR", "/tmp");
  e.selfExe = platform::selfExe();
  e.selfPid = platform::processId();
#ifdef TAVRO_VERSION
  e.version = TAVRO_VERSION;
#endif
#ifdef TAVRO_PUBLISHER_URL
  e.publisherURL = TAVRO_PUBLISHER_URL;
#endif
  e.payload = payload;
  e.icons = icons;
  e.volumes = [] { return platform::mounts(); };
  e.freeSpace = [](const fs::path& p) { return platform::availableBytes(p); };
  e.writable = [](const fs::path& p) { return platform::writableDir(p); };
  e.isMountPoint = [](const fs::path& p) { return platform::isMountPoint(p); };
  e.deviceOf = [](const fs::path& p) { return platform::deviceId(p); };
  e.trustLauncher = [](const fs::path& p) { platform::markLauncherTrusted(p); };
  e.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  e.today = [] { return platform::localTimeText(std::chrono::system_clock::now(), "%Y%m%d"); };
  return e;
}

// ---- command line

static bool same(std::string_view a, std::string_view b) { return equalsNoCase(a, b); }

// Switches match whole and in either letter case, so --uninstall is not found in --uninstall-run.
bool hasSwitch(const std::vector<std::string>& args, std::string_view name) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& a) { return same(a, name); });
}

// Removal is looked for before silence, so "--uninstall --silent" removes and does not install.
Mode chooseMode(const std::vector<std::string>& args) {
  if (hasSwitch(args, "--uninstall-run")) return Mode::UninstallRun;
  if (hasSwitch(args, "--uninstall")) return Mode::UninstallStart;
  if (hasSwitch(args, "/S") || hasSwitch(args, "--silent")) return Mode::Silent;
  return Mode::Wizard;
}

std::string value(const std::vector<std::string>& args, std::string_view name) {
  // Stops one short of the end: a switch that comes last has no value, and the answer is empty, as
  // for a switch not given.
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (same(args[i], name)) return args[i + 1];
  return "";
}

// ---- folders

std::string cleanPath(const std::string& p) {
  // The result is never empty: blank input, or a name cleaned away to nothing, becomes ".", so
  // callers can append "/name" to it.
  std::string t = trim(p);
  if (t.empty()) return ".";
  std::string n = cleanFolderName(t);
  return n.empty() ? "." : n;
}

// Resolves links, because the program paths read from the process list are compared with this
// text. A folder that cannot be resolved, such as one not made yet, is only cleaned.
std::string realFolder(const fs::path& dir) {
  std::error_code ec;
  fs::path r = fs::canonical(dir, ec);
  return ec ? cleanPath(dir.string()) : r.string();
}

// One marker is enough, so an installation that lost its program but kept its settings or logs
// still counts.
bool hasInstallMarker(const fs::path& dir) {
  for (const char* m : {names::program, "config/settings.env", "data/logs/launcher.log", "runtime/state.json"})
    if (pathExists(dir / m)) return true;
  return false;
}

std::string entryValue(const SetupEnv& env, const std::string& key) {
  auto r = readFile(env.entryFile());
  // An unreadable entry file looks the same as a missing key: both give an empty string.
  if (r.err) return "";
  size_t pos = 0;
  while (pos < r.value.size()) {
    size_t end = r.value.find('\n', pos);
    if (end == std::string::npos) end = r.value.size();
    std::string line = r.value.substr(pos, end - pos);
    pos = end + 1;
    // The "=" must follow the key at once, so "Install" does not match "InstallLocation=/opt/x".
    // Everything after that first "=" is the value, further "=" included, and the first matching
    // line wins.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
      return line.substr(key.size() + 1);
  }
  return "";
}

std::string installed(const SetupEnv& env) {
  // The entry alone is not believed: its folder must be absolute and still hold the program,
  // otherwise a folder deleted by hand would be offered again.
  std::string loc = entryValue(env, "InstallLocation");
  if (loc.empty() || loc[0] != '/') return "";
  return pathExists(fs::path(loc) / names::program) ? loc : "";
}

// The boot loader's folders are no place for the studio, however much room their disk has.
static bool bootFolder(const std::string& mp) {
  // The slash in the prefix keeps a mount such as /bootdisk from being taken for /boot.
  return mp == "/boot" || mp.starts_with("/boot/") || mp == "/efi" || mp.starts_with("/efi/");
}

// An existing installation wins; otherwise the local, writable volume with the most free space,
// leaving out the file systems of / and the home folder; otherwise the home folder. With 40 GB
// free on /mnt/a and 90 GB on /mnt/b, /mnt/b is taken even when the home disk has more.
std::string defaultDir(const SetupEnv& env) {
  if (std::string reg = installed(env); !reg.empty()) return reg;
  auto table = env.volumes();
  // the system's and the home's file systems wherever else they are mounted too: a bind mount
  // keeps the file system's id, a second mount or a subvolume of one device keeps its source
  std::set<uint64_t> ownIds;
  // Only /dev/ sources are collected: names such as "tmpfs" are shared by unrelated mounts and
  // would rule out too much.
  std::set<std::string> ownSources;
  for (const fs::path& p : {fs::path("/"), env.home}) {
    if (uint64_t id = env.deviceOf(p)) ownIds.insert(id);
    std::string mp = platform::mountPointOf(table, p);
    for (const auto& v : table)
      if (v.mountPoint == mp && v.device.starts_with("/dev/")) ownSources.insert(v.device);
  }
  std::string best;
  uint64_t bestFree = 0;  // a volume must beat this strictly, so one with no space never wins
  for (const auto& v : table) {
    if (v.readOnly || !platform::isLocalDiskType(v.fsType) || bootFolder(v.mountPoint)) continue;
    uint64_t id = env.deviceOf(v.mountPoint);
    // An id of 0 means the file system could not be told, so the volume cannot be shown to be a
    // separate one and is passed over.
    if (id == 0 || ownIds.count(id) || ownSources.count(v.device)) continue;
    if (!env.writable(v.mountPoint)) continue;
    uint64_t f = env.freeSpace(v.mountPoint);
    if (f > bestFree) {
      best = v.mountPoint;
      bestFree = f;
    }
  }
  fs::path base = best.empty() ? env.home : fs::path(best);
  return (base / folderName).string();
}

std::string rootOrHome(const SetupEnv& env, const std::string& dir) { return refusedRoot(dir, env.home, env.isMountPoint); }

// Turns the chosen folder into the one really used. A folder already holding the studio, an empty
// or missing one, or one already named folderName is kept. Any other gets a subfolder:
// /home/u/Docs with files in it becomes /home/u/Docs/ plus folderName, so the studio's files do
// not mix with the user's.
std::string targetDir(const SetupEnv& env, const std::string& chosen) {
  std::string dir = cleanPath(chosen);
  // a root or the home folder is never taken as it is: its rights and its removal would reach too far
  const bool own = rootOrHome(env, dir).empty();
  if (own && hasInstallMarker(dir)) return dir;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that does not exist yet gives an error here and so counts as empty.
  bool empty = ec || it == fs::directory_iterator();
  if (own && empty) return dir;
  if (own && fs::path(dir).filename() == folderName) return dir;
  // The root is joined separately, since "/" + "/" would begin the path with two slashes.
  return dir == "/" ? std::string("/") + folderName : dir + "/" + folderName;
}

// The folder may not exist yet, so the question goes to its nearest existing parent: for
// /mnt/a/x/y with only /mnt/a present, /mnt/a is asked. A relative path with no existing part
// falls back to the current folder.
uint64_t freeBytes(const SetupEnv& env, const fs::path& path) {
  fs::path p = path.empty() ? fs::path(".") : path;
  std::error_code ec;
  while (!fs::exists(p, ec) && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  if (!fs::exists(p, ec)) p = p.is_absolute() ? fs::path("/") : fs::path(".");
  return env.freeSpace(p);
}

// ---- running copies

static std::string exeOf(const SetupEnv& env, int pid) {
  std::string exe = platform::processExe(pid, env.procRoot);
  // Without this cut a copy whose file was replaced by an update would match no path and be left
  // running: "/opt/s/app (deleted)" becomes "/opt/s/app".
  const std::string gone = " (deleted)";  // a program replaced on disk still runs from its old path
  if (exe.size() > gone.size() && exe.compare(exe.size() - gone.size(), gone.size(), gone) == 0)
    exe.resize(exe.size() - gone.size());
  return exe;
}

std::vector<int> runningIn(const SetupEnv& env, const fs::path& dir) {
  // The closing slash keeps a neighbour out: programs in /opt/studio2 do not begin with
  // "/opt/studio/".
  std::string prefix = realFolder(dir) + "/";
  std::vector<int> out;
  for (int pid : platform::processes(env.procRoot)) {
    // The installer itself may run from this folder, as the uninstaller copy does, and must not
    // end itself.
    if (pid == env.selfPid) continue;
    std::string exe = exeOf(env, pid);
    if (!exe.empty() && exe.compare(0, prefix.size(), prefix) == 0) out.push_back(pid);
  }
  return out;
}

// Ends one process if it still runs the program we found, and waits for it.
static void endProcess(const SetupEnv& env, int pid, const std::string& exe) {
  // The handle is taken before the program is compared. The other way round, the id could pass to
  // another process between the check and the kill.
  platform::ProcessHandle h(pid);
  if (!h.valid() || exeOf(env, pid) != exe) return;  // gone, or the id now belongs to another
  if (!h.kill()) return;
  h.wait(env.killWait);
}

// Ends the launcher first, then lists the folder's processes afresh after a second, so those that
// went down with it are no longer there and those started meanwhile are.
void stopRunning(const SetupEnv& env, const fs::path& dir) {
  std::string launcher = realFolder(dir) + "/" + names::program;
  for (int pid : platform::processes(env.procRoot))
    if (pid != env.selfPid && exeOf(env, pid) == launcher) endProcess(env, pid, launcher);
  env.sleep(std::chrono::seconds(1));
  for (int pid : runningIn(env, dir)) endProcess(env, pid, exeOf(env, pid));
  env.sleep(std::chrono::seconds(1));
}

// ---- the archive

namespace {

// Holds a libarchive reader for as long as the object lives. The bytes are read in place and not
// copied, so data must outlive it, and openErr must be checked before the first header is read.
struct Zip {
  archive* a = archive_read_new();
  explicit Zip(std::string_view data) {
    archive_read_support_format_zip(a);
    openErr = archive_read_open_memory(a, data.data(), data.size()) != ARCHIVE_OK;
  }
  ~Zip() { archive_read_free(a); }
  Error error() const {
    const char* s = archive_error_string(a);
    return Error::make(s ? s : "not a zip archive");
  }
  bool openErr = false;
};

// The entry's data whole; the reader checks its CRC on the way.
Result<std::string> readData(archive* a) {
  std::string out;
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    // Warnings are negative in libarchive too, so they fail the entry like errors do, and the part
    // already read is dropped.
    if (n < 0) {
      const char* s = archive_error_string(a);
      return {{}, Error::make(s ? s : "read error")};
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return {std::move(out), {}};
}

// A trailing slash or backslash also marks a folder, for archives that do not store it in the
// entry's type.
bool isFolderEntry(archive_entry* e, const std::string& name) {
  return archive_entry_filetype(e) == AE_IFDIR || (!name.empty() && (name.back() == '/' || name.back() == '\\'));
}

}  // namespace

// Lists the names without unpacking any data. An entry with no readable name stays in as an empty
// one, because install walks the archive a second time and matches entries by their index.
Result<std::vector<PayloadEntry>> payloadEntries(std::string_view zip) {
  Zip z(zip);
  if (z.openErr) return {{}, z.error()};
  std::vector<PayloadEntry> out;
  archive_entry* e;
  int r;
  while ((r = archive_read_next_header(z.a, &e)) == ARCHIVE_OK) {
    const char* n = archive_entry_pathname(e);
    std::string name = n ? n : "";
    out.push_back({name, isFolderEntry(e, name)});
  }
  // The loop ends on anything but OK; only a true end of archive makes the list valid, so a
  // cut-short archive gives an error and not a shorter list.
  if (r != ARCHIVE_EOF) return {{}, z.error()};
  return {std::move(out), {}};
}

// Puts a file in place through "<target>.new": write(tmp) leaves it whole and closed, or fails
// (then the .new goes); only then is it renamed over the target. A failed rename leaves the .new.
static Error throughNew(const fs::path& target, const std::function<Error(const fs::path&)>& write) {
  fs::path tmp = target.string() + ".new";
  if (Error err = write(tmp)) {
    (void)platform::removeEntry(tmp);
    return err;
  }
  return platform::renameEntry(tmp, target);
}

static Error writeOnce(const fs::path& target, std::string_view data, unsigned mode) {
  return throughNew(target, [&](const fs::path& tmp) { return writeDurable(tmp, data, mode); });
}

// Tries ten times with half a second between, for a target that is only briefly unavailable. That
// is nine pauses, 4.5 seconds at most besides the writing, and the last error is the one returned.
static Error extract(const SetupEnv& env, const fs::path& target, std::string_view data, unsigned mode) {
  Error err;
  for (int attempt = 1; attempt <= 10; ++attempt) {
    err = writeOnce(target, data, mode);
    if (!err) return {};
    if (attempt < 10) env.sleep(std::chrono::milliseconds(500));
  }
  return err;
}

// The rename replaces the name and not the contents, so dst may be a program that is running: its
// process keeps the old file, where writing into it would be refused.
Error copyThroughNew(const fs::path& src, const fs::path& dst) {
  return throughNew(dst, [&](const fs::path& tmp) { return copyFile(src, tmp); });
}

// ---- uninstall entry and shortcuts

static Error writeEntry(const SetupEnv& env, const fs::path& dir, uint64_t written) {
  fs::path un = dir / names::uninstaller;
  std::string text;
  auto add = [&](const char* k, const std::string& v) {
    // A line break in a value would start a new line, which entryValue could read as a key of its
    // own.
    std::string flat = v;
    std::replace(flat.begin(), flat.end(), '\n', ' ');  // one value a line
    text += std::string(k) + "=" + flat + "\n";
  };
  add("DisplayName", appName);
  add("DisplayVersion", env.version);
  add("Publisher", "Quenor");
  add("URLInfoAbout", env.publisherURL);
  add("InstallLocation", dir.string());
  add("DisplayIcon", (dir / names::program).string());
  add("InstallDate", env.today());
  // The path is quoted because the folder may contain spaces.
  add("UninstallString", "\"" + un.string() + "\" --uninstall");
  add("QuietUninstallString", "\"" + un.string() + "\" --uninstall --quiet");
  add("NoModify", "1");
  add("NoRepair", "1");
  // In whole KiB, rounded down: 1,536,000 bytes are written as 1500.
  add("EstimatedSize", std::to_string(written / 1024));
  std::error_code ec;
  fs::create_directories(env.entryFile().parent_path(), ec);
  if (ec) return Error::make("mkdir " + env.entryFile().parent_path().string() + ": " + ec.message());
  return writeAtomic(env.entryFile(), text, 0644);
}

// Serves both the menu and the desktop launcher; they differ only in their place and file mode.
static Error shortcut(const fs::path& link, const fs::path& dir, unsigned mode) {
  platform::DesktopEntry e;
  e.name = appName;
  e.comment = appName;
  e.exe = dir / names::program;
  e.workDir = dir.string();
  e.icon = iconName;
  e.extra = {"Terminal=false", "Categories=Graphics;Utility;"};
  return platform::writeDesktopEntry(link, e, mode);
}

// Reads the entries named iconName, a dash, a number and ".png". Trouble with the archive is no
// error: the icons read so far are returned, perhaps none.
std::vector<ProgramIcon> programIcons(std::string_view iconsZip) {
  std::vector<ProgramIcon> out;
  if (iconsZip.empty()) return out;
  Zip z(iconsZip);
  if (z.openErr) return out;
  archive_entry* e;
  const std::string prefix = std::string(iconName) + "-";
  while (archive_read_next_header(z.a, &e) == ARCHIVE_OK) {
    std::string n = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    if (!n.starts_with(prefix) || !n.ends_with(".png")) continue;
    // The 4 is the length of ".png": from iconName + "-48.png" this leaves "48". Digits only are
    // accepted, since installIcons builds a folder name such as 48x48 from it.
    std::string size = n.substr(prefix.size(), n.size() - prefix.size() - 4);
    if (size.empty() || size.find_first_not_of("0123456789") != std::string::npos) continue;
    auto data = readData(z.a);
    if (data.err) break;
    out.push_back({size, std::move(data.value)});
  }
  return out;
}

// The program icon in the user's icon theme folder; a missing icon only means a plain one.
static void installIcons(const SetupEnv& env) {
  for (const ProgramIcon& icon : programIcons(env.icons)) {
    fs::path dst =
        env.dataHome / "icons/hicolor" / (icon.size + "x" + icon.size) / "apps" / (std::string(iconName) + ".png");
    std::error_code ec;
    fs::create_directories(dst.parent_path(), ec);
    // The result is dropped on purpose: one icon that cannot be written stops neither the others
    // nor the installation.
    if (!ec) writeOnce(dst, icon.png, 0644);
  }
}

// ---- install

// The folder dir/rel with each part reached as a real folder, made when missing: a link inside
// the installation (config or openwebui/tools pointing elsewhere) is never written through.
static Error realFolders(const fs::path& dir, const fs::path& rel) {
  // Each part is opened from the folder before it, not by its full path, so a part already passed
  // cannot be swapped for a link on the way. An empty rel, for a file at the top, only opens dir.
  auto cur = platform::Dir::open(dir);
  if (cur.err) return cur.err;
  for (const auto& part : rel) {
    auto next = cur.value.subMade(part.string(), 0755);
    if (next.err) {
      fs::path at = cur.value.path() / part;
      // Looked up only after the failure, to tell the user which part is a link instead of giving
      // a bare system error.
      auto info = platform::entryAt(at);
      if (!info.err && info.value.type == platform::EntryType::Link)
        return errorf(T("%s — ссылка, а установщик не пишет через ссылки"), at.string());
      return next.err;
    }
    cur.value = std::move(next.value);
  }
  return {};
}

// Installs or updates in place and returns the first error that stops it. Nothing is rolled back:
// files written before the error stay, and a repeated run writes over them. Running copies must
// have been stopped by the caller.
Error install(const SetupEnv& env, const fs::path& dir, bool desktop, const Progress& progress) {
  if (std::string why = rootOrHome(env, cleanPath(dir.string())); !why.empty())
    return errorf(T("сюда установить нельзя: %s"), why);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errorf(T("не удалось создать папку %s: %w"), dir.string(), Error::make(ec.message()));
  // the folder may hold the user's own things (one they picked): only the installation's entries,
  // the archive's among them, are given owner-only rights
  InstallTop own = installTop();
  // A payload that cannot be listed is let pass here; the listing further down reports it.
  if (auto listed = payloadEntries(env.payload); listed.ok())
    for (const auto& en : listed.value)
      if (auto name = installEntryName(en.name)) {
        // Only the first part of each name matters: "config/settings.env" adds the folder
        // "config", while a name without a slash adds itself, as a file or a folder.
        auto slash = name->find('/');
        bool folder = slash != std::string::npos || en.folder;
        (folder ? own.folders : own.files).push_back(name->substr(0, slash));
      }
  // The probe below counts as the installation's own, so one left by an interrupted run gets its
  // rights back too.
  own.files.push_back(".write-test");
  auto passedOver = [](const Error& e) { platform::writeStderr("rights: passed over: " + e.message() + "\n"); };
  if (Error e = grantInstallDir(dir, own, passedOver))
    return errorf(T("не удалось задать права на %s: %w"), dir.string(), e);
  {
    // A real write is tried, since permission bits alone do not show a read-only disk. It comes
    // before the first removal, so a folder that refuses writing loses nothing.
    fs::path probe = dir / ".write-test";
    auto f = platform::File::open(probe, platform::File::Write | platform::File::Create | platform::File::Truncate |
                                             platform::File::NoFollow, 0600);
    if (f.err)
      return errorf(T("нет прав на запись в %s. Выберите свою папку, например в домашней папке"), dir.string());
    (void)f.value.close();
    (void)platform::removeEntry(probe);
  }
  // an update cut short before this run would otherwise be taken up by the next start, over these files
  (void)platform::removeBelow(dir, names::updatesDir);
  // The whole list is read before the first file is written: it gives progress its total and finds
  // a broken archive early. Damaged data inside an entry shows only when that entry is read.
  auto entries = payloadEntries(env.payload);
  if (entries.err) return errorf(T("установщик повреждён: %w"), entries.err);
  Zip z(env.payload);
  if (z.openErr) return errorf(T("установщик повреждён: %w"), z.error());
  const size_t count = entries.value.size();
  uint64_t written = 0;
  archive_entry* e;
  for (size_t i = 0; i < count; ++i) {
    // This second walk reads the same bytes in the same order, so header i belongs to
    // entries.value[i]. Every pass must read exactly one header, also for entries that are then
    // skipped.
    if (archive_read_next_header(z.a, &e) != ARCHIVE_OK) return errorf(T("установщик повреждён: %w"), z.error());
    const std::string& stored = entries.value[i].name;
    // Reported before any entry is skipped, so the index runs evenly from 0 to count - 1 and the
    // call after the loop completes it.
    progress(i, count, stored);
    auto name = installEntryName(stored);
    if (!name) continue;
    const std::string& rel = *name;
    auto target = safeJoin(dir, rel);
    if (target.err) continue;  // an absolute or otherwise unsafe name is never written
    // A user's file is written only when nothing stands at its place, so a first installation gets
    // the default and an update keeps the changes made since.
    if (isUserOwned(rel)) {
      auto at = platform::entryAt(target.value);
      if (!at.err && at.value.type != platform::EntryType::None) continue;  // the user's file stays
    }
    if (entries.value[i].folder) {
      if (Error err = realFolders(dir, rel)) return errorf("%s: %w", rel, err);
      continue;
    }
    if (Error err = realFolders(dir, fs::path(rel).parent_path())) return errorf("%s: %w", rel, err);
    auto data = readData(z.a);
    if (data.err) return errorf("%s: %w", rel, data.err);
    // Only the executable bit is taken from the archive: 0744 becomes 0755 and 0600 becomes 0644.
    unsigned mode = (archive_entry_perm(e) & 0111) ? 0755 : 0644;
    if (Error err = extract(env, target.value, data.value, mode)) return errorf("%s: %w", rel, err);
    // Counts what this run wrote; user files left alone are not in the size shown in the entry.
    written += data.value.size();
  }
  progress(count, count, "");
  fs::path un = dir / names::uninstaller;
  // Started from the installed uninstaller, the program is already in place and needs no copy. The
  // paths are compared first; equivalent then catches the same file reached through a link, and is
  // false when there is no uninstaller yet.
  bool isSelf = cleanPath(env.selfExe.string()) == cleanPath(un.string()) || fs::equivalent(env.selfExe, un, ec);
  if (!isSelf)
    if (Error err = copyThroughNew(env.selfExe, un)) return errorf("%s: %w", names::uninstaller, err);
  // The entry follows the files and the uninstaller, because its commands name that uninstaller.
  if (Error err = writeEntry(env, dir, written)) return errorf(T("запись в список установленных программ: %w"), err);
  installIcons(env);
  if (Error err = shortcut(env.menuShortcut(), dir, 0644)) return errorf(T("ярлык в меню приложений: %w"), err);
  // a launcher on the desktop must be executable to be trusted there
  if (desktop) {
    if (Error err = shortcut(env.desktopShortcut(), dir, 0755)) return errorf(T("ярлык на рабочем столе: %w"), err);
    if (env.trustLauncher) env.trustLauncher(env.desktopShortcut());  // GNOME's desktop asks for its mark too
  }
  return {};
}

// The studio starts detached, with its own folder as the working directory, and goes on after the
// installer ends.
void launch(const fs::path& dir) { platform::startDetached({(dir / names::program).string()}, dir.string()); }

// ---- silent mode

std::string silentFolder(const SetupEnv& env, const std::vector<std::string>& args) {
  // A blank --dir counts as none given. The default goes through targetDir as well, which leaves
  // it alone: it either holds the studio or already ends in folderName.
  std::string dir = trim(value(args, "--dir"));
  if (dir.empty()) {
    dir = defaultDir(env);
  } else if (dir[0] != '/') {
    // the entry and the shortcuts must name the folder wherever they are read from
    std::error_code ec;
    // Taken from the current working directory: "studio" given in /home/u becomes /home/u/studio.
    dir = fs::absolute(dir, ec).string();
  }
  return targetDir(env, dir);
}

// Returns the exit code: 0 when installed, 1 after printing the one reason it was not. It asks
// nothing and makes no desktop launcher.
int silentInstall(const SetupEnv& env, const std::vector<std::string>& args,
                  const std::function<std::string()>& missingLibraries,
                  const std::function<void(const std::string&)>& printError) {
  std::string dir = silentFolder(env, args);
  // nothing is touched, not even a running copy, on a machine that cannot run the studio
  if (std::string missing = missingLibraries(); !missing.empty()) {
    printError(missing);
    return 1;
  }
  // Must come before install, or programs of the old version would go on running among the new
  // files.
  stopRunning(env, dir);
  if (Error e = install(env, dir, false, [](size_t, size_t, const std::string&) {})) {
    printError(e.message());
    return 1;
  }
  return 0;
}

}  // namespace tavro::setup
