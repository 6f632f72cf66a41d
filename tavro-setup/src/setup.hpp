#pragma once
// The installer's core: its command line, the folder rules, running copies, the
// install operation and the uninstall entry. Everything it reads of the machine
// comes through SetupEnv, so tests run it on temporary folders and fake volumes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/error.hpp"
#include "tavro/platform/volumes.hpp"

namespace tavro::setup {

namespace fs = std::filesystem;

inline constexpr const char* appName = "Tavro Studio";
inline constexpr const char* folderName = "Tavro-Studio";
inline constexpr const char* iconName = "tavro-studio";
inline constexpr const char* shortcutFile = "tavro-studio.desktop";
inline constexpr double neededGB = 70;  // what a first start downloads, about

struct SetupEnv {
  fs::path home, dataHome, desktopDir, tmpDir;
  fs::path selfExe;
  int selfPid = 0;
  std::string version;
  std::string publisherURL;
  std::string_view payload;  // the release zip
  std::string_view icons;    // a zip of tavro-studio-<N>.png, may be empty
  fs::path procRoot = "/proc";
  std::function<std::vector<platform::Volume>()> volumes;
  std::function<uint64_t(const fs::path&)> freeSpace;
  std::function<bool(const fs::path&)> writable;
  std::function<bool(const fs::path&)> isMountPoint;
  // The id of the file system holding a path, 0 when unknown.
  std::function<uint64_t(const fs::path&)> deviceOf;
  // Marks a launcher on the desktop as one the desktop may start; may be empty.
  std::function<void(const fs::path&)> trustLauncher;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::string()> today;  // YYYYMMDD, local time
  // How long an ended copy is waited for; shortened by tests.
  std::chrono::milliseconds killWait{15000};

  fs::path entryFile() const { return dataHome / "tavro-studio" / "uninstall.env"; }
  fs::path menuShortcut() const { return dataHome / "applications" / shortcutFile; }
  fs::path desktopShortcut() const { return desktopDir / shortcutFile; }
};

// The machine's own: environment variables, the mount table, statvfs, the real clock.
SetupEnv systemEnv(std::string_view payload, std::string_view icons);

// Command line.
enum class Mode { Wizard, Silent, UninstallStart, UninstallRun };
Mode chooseMode(const std::vector<std::string>& args);
// The argument after the first occurrence of the switch that has one; "" otherwise.
std::string value(const std::vector<std::string>& args, std::string_view name);
bool hasSwitch(const std::vector<std::string>& args, std::string_view name);

// Folders.
bool hasInstallMarker(const fs::path& dir);
std::string installed(const SetupEnv& env);
std::string defaultDir(const SetupEnv& env);
std::string targetDir(const SetupEnv& env, const std::string& chosen);
uint64_t freeBytes(const SetupEnv& env, const fs::path& path);
// Why the cleaned folder can be no installation's own: "/", a mount point or the home folder
// hold more than the studio. Empty when it can.
std::string rootOrHome(const SetupEnv& env, const std::string& dir);
// The folder with its links resolved when it exists, else cleaned (programs run from real paths).
std::string realFolder(const fs::path& dir);
// Trimmed and cleaned: no doubled separators, no "." parts, no trailing "/".
std::string cleanPath(const std::string& p);

// Running copies.
std::vector<int> runningIn(const SetupEnv& env, const fs::path& dir);
void stopRunning(const SetupEnv& env, const fs::path& dir);

// The install operation. progress(index, count, name) before each entry and (count, count, "") at the end.
using Progress = std::function<void(size_t, size_t, const std::string&)>;
Error install(const SetupEnv& env, const fs::path& dir, bool desktop, const Progress& progress);
// A copy of src (its executable bits kept) put in place of dst through "<dst>.new", so dst is
// never half written.
Error copyThroughNew(const fs::path& src, const fs::path& dst);
void launch(const fs::path& dir);

// The silent mode: the folder it installs into, and the whole run with its exit code.
std::string silentFolder(const SetupEnv& env, const std::vector<std::string>& args);
int silentInstall(const SetupEnv& env, const std::vector<std::string>& args,
                  const std::function<std::string()>& missingLibraries,
                  const std::function<void(const std::string&)>& printError);

// The archive's entries in order: the relative name as stored and whether it is a folder.
struct PayloadEntry {
  std::string name;
  bool folder = false;
};
Result<std::vector<PayloadEntry>> payloadEntries(std::string_view zip);

// The uninstall entry, a KEY=value file; empty values when missing.
std::string entryValue(const SetupEnv& env, const std::string& key);

}  // namespace tavro::setup
