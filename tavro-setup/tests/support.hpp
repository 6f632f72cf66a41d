/*
 * Builds what the installer's tests run on: makeZip turns a list of ZipEntry into an archive, and
 * Machine offers that archive as the payload of its SetupEnv. The callbacks in env read Machine's
 * plain fields at each call, so a test sets free space, mounts or device ids by changing a field,
 * even after construction. Other callbacks only note what they were asked, for the test to check
 * afterwards. These callbacks hold the address of their Machine, so it must stay where it was
 * built and outlive each use of env.
 */
#pragma once
// Test kit of the installer: small zips made in memory, and an environment whose
// home, data, desktop and temporary folders all lie in one temporary folder.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "setup.hpp"
#include "tavro/files.hpp"
#include "tavro/i18n.hpp"
#include "tavro/testing/tempdir.hpp"

namespace tavro {
const char* setupTextTable();
}

namespace setup_test {

// The installer's English texts, as a machine in English shows them.
inline void useEnglish() {
  // The static registers the table once per process, while setLang below runs at each call and so
  // brings English back after a test that changed the language.
  static bool registered = [] {
    tavro::registerTextTable(tavro::setupTextTable());
    return true;
  }();
  (void)registered;
  tavro::setLang("en");
}

namespace fs = std::filesystem;
using tavro::testing::put;

// A folder entry is written without its data and with size 0; executable decides between mode 0755
// and 0644 for a file.
struct ZipEntry {
  std::string name, data;
  bool executable = false;
  bool folder = false;
};

inline std::string makeZip(const std::vector<ZipEntry>& entries) {
  // The finished zip must fit in these 64 MiB, since libarchive writes into memory it cannot
  // enlarge.
  std::vector<char> buf(64 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.folder ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(en, e.folder || e.executable ? 0755 : 0644);
    archive_entry_set_size(en, e.folder ? 0 : static_cast<la_int64_t>(e.data.size()));
    archive_write_header(a, en);
    if (!e.folder) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(en);
  }
  // Closing writes the zip's directory at its end and brings used to the final length, so the
  // string may be cut only after it.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

// The release's shape in small: the program first, shipped files, one user-owned file.
inline std::vector<ZipEntry> sampleEntries(const std::string& version = "1") {
  // One name below is stored with a backslash, so installs from this sample also cover reading it
  // as a folder separator.
  return {{"Tavro-Studio", "#!/bin/sh\necho " + version + "\n", true},
          {"README.md", "readme " + version},
          {"VERSION", version},
          {"config\\catalog.json", "{\"v\":" + version + "}"},
          {"config/printers.json", "[\"shipped\"]"},
          {"config/settings.example.env", "A=1\n"},
          {"openwebui/tools/tavro_images.py", "print(" + version + ")"}};
}

inline std::string text(const fs::path& p) { return tavro::readFile(p).value; }
// lstat looks at the name itself, so a link whose target is gone still counts as present.
inline bool present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

struct Machine {
  tavro::testing::TempDir tmp;
  std::string zip;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<tavro::platform::Volume> table{{"/dev/sda1", "/", "ext4", false}};
  std::map<std::string, uint64_t> free;
  std::vector<std::string> mountPoints;
  // file system ids by path, else by the path's mount point; a mount point not named has one of its own
  std::map<std::string, uint64_t> devices;
  std::vector<fs::path> trusted;
  tavro::setup::SetupEnv env;

  explicit Machine(std::vector<ZipEntry> entries = sampleEntries()) : zip(makeZip(entries)) {
    useEnglish();
    env.home = tmp / "home";
    env.dataHome = tmp / "home/.local/share";
    env.desktopDir = tmp / "home/Desktop";
    env.tmpDir = tmp / "tmp";
    fs::create_directories(env.home);
    fs::create_directories(env.tmpDir);
    env.selfExe = tmp / "Tavro-Studio-Setup";
    put(env.selfExe, "#!/bin/sh\nexit 0\n");
    ::chmod(env.selfExe.c_str(), 0755);
    env.selfPid = 999999;
    env.version = "1.0.46";
    env.payload = zip;
    env.volumes = [this] { return table; };
    env.freeSpace = [this](const fs::path& p) {
      for (auto& [k, v] : free)
        if (p.string() == k) return v;
      // A path not named in free, compared as a whole string, has 100 GiB.
      return uint64_t(100) << 30;
    };
    env.writable = [](const fs::path&) { return true; };
    env.isMountPoint = [this](const fs::path& p) {
      for (auto& m : mountPoints)
        if (p.string() == m) return true;
      return false;
    };
    env.deviceOf = [this](const fs::path& p) -> uint64_t {
      if (auto it = devices.find(p.string()); it != devices.end()) return it->second;
      std::string mp = tavro::platform::mountPointOf(table, p);
      if (auto it = devices.find(mp); it != devices.end()) return it->second;
      // Paths with the same mount point get the same id; the lowest bit is set so that the id is
      // never 0.
      return std::hash<std::string>{}(mp) | 1;
    };
    env.trustLauncher = [this](const fs::path& p) { trusted.push_back(p); };
    // Pauses are noted instead of waited for, which keeps tests quick and lets them check the
    // lengths.
    env.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d); };
    env.today = [] { return std::string("20261216"); };
    env.killWait = std::chrono::milliseconds(2000);
    // the autostart entry is read from the user's configuration folder
    ::setenv("XDG_CONFIG_HOME", (tmp / "home/.config").c_str(), 1);
  }
  // A test that changes zip directly must assign payload again too, as done here.
  void setPayload(std::vector<ZipEntry> entries) {
    zip = makeZip(entries);
    env.payload = zip;
  }
  // Gives a path only and creates nothing: the folder is missing until install or put makes it.
  fs::path dir(const std::string& name = "inst") const { return tmp / name; }
};

inline void noProgress(size_t, size_t, const std::string&) {}

}  // namespace setup_test
