// The built installer as a user runs it, in a temporary home.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "libcheck.hpp"
#include "support.hpp"
#include "tavro/i18n.hpp"
#include "tavro/install_rights.hpp"
#include "tavro/platform/module.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/user_owned.hpp"

using namespace tavro::setup;
using namespace setup_test;

namespace {

std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!it->is_directory() || it->is_symlink()) out.push_back(it->path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

struct Home {
  tavro::testing::TempDir t;
  fs::path home = t / "home";
  std::map<std::string, std::string> env;
  Home() {
    fs::create_directories(home);
    fs::create_directories(t / "tmp");
    env = {{"HOME", home.string()},
           {"XDG_DATA_HOME", (home / ".local/share").string()},
           {"XDG_CONFIG_HOME", (home / ".config").string()},
           {"TMPDIR", (t / "tmp").string()},
           {"PATH", "/usr/bin:/bin"},
           {"LANG", "C.UTF-8"}};
  }
  tavro::platform::RunResult run(std::vector<std::string> argv, const std::string& cwd = "") {
    tavro::platform::RunOptions o;
    o.env = env;
    o.keepStderr = true;
    o.workDir = cwd.empty() ? t.path.string() : cwd;
    o.timeout = std::chrono::seconds(60);
    auto r = tavro::platform::runProgram(argv, o);
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }
  std::string entry(const std::string& key) {
    std::ifstream in(home / ".local/share/tavro-studio/uninstall.env");
    for (std::string l; std::getline(in, l);)
      if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "";
  }
};

}  // namespace

TEST(Program, SilentInstallThenUninstallKeepingOrNot) {
  Home h;
  // a relative folder is made absolute before anything names it
  auto r = h.run({SETUP_PROGRAM, "--silent", "--dir", "inst"});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  fs::path d = h.t / "inst";
  EXPECT_EQ(h.entry("InstallLocation"), d.string());
  EXPECT_EQ(text(d / "config/catalog.json"), text(fs::path(TAVRO_SOURCE_DIR) / "config/catalog.json"));
  EXPECT_TRUE(fs::exists(d / "uninstall"));
  EXPECT_LT(fs::file_size(d / "Tavro-Studio"), fs::file_size(LAUNCHER_PROGRAM)) << "the program ships stripped";
  EXPECT_LT(fs::file_size(d / "tavro-desktop.so"), fs::file_size(DESKTOP_MODULE)) << "so does its desktop module";
  // stripped, the module still carries the stamp the program checks
  auto stamp = tavro::platform::moduleStamp(d / "tavro-desktop.so");
  ASSERT_FALSE(stamp.err) << stamp.err.message();
  EXPECT_EQ(stamp.value, tavro::platform::moduleStamp(DESKTOP_MODULE).value);
  EXPECT_TRUE(fs::exists(h.home / ".local/share/applications/tavro-studio.desktop"));
  EXPECT_FALSE(fs::exists(h.home / "Desktop/tavro-studio.desktop"));

  put(d / "config/settings.env", "MINE=1\n");
  put(d / "config/custom_models.json", "[]");
  put(d / "data/logs/launcher.log", "x");
  put(d / "runtime/state.json", "{}");
  put(d / "openwebui/models/face_detection_yunet_2023mar.onnx", "fetched by the first start");
  // an update over it keeps them
  r = h.run({SETUP_PROGRAM, "/S", "--dir", d.string()});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(text(d / "config/settings.env"), "MINE=1\n");

  r = h.run({(d / "uninstall").string(), "--uninstall-run", "--dir", d.string(), "--keep", "true", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(tree(d), (std::vector<std::string>{"config/custom_models.json", "config/printers.json",
                                               "config/settings.env", "data/logs/launcher.log",
                                               "runtime/state.json"}));
  EXPECT_FALSE(fs::exists(h.home / ".local/share/applications/tavro-studio.desktop"));
  EXPECT_EQ(h.entry("InstallLocation"), "");

  r = h.run({SETUP_PROGRAM, "--silent", "--dir", d.string()});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_EQ(text(d / "config/settings.env"), "MINE=1\n") << "the kept installation is picked up";
  put(d / "openwebui/models/face_detection_yunet_2023mar.onnx", "fetched again");
  r = h.run({(d / "uninstall").string(), "--uninstall-run", "--dir", d.string(), "--keep", "false", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_FALSE(fs::exists(d));
}

// The two processes as the uninstall entry starts them: the start hands over to its temporary
// copy, which waits for it to end and removes the installation; the next start clears the copy.
TEST(Program, TheQuietUninstallRunsFromATemporaryCopy) {
  Home h;
  fs::path d = h.t / "inst", tmp = h.t / "tmp";
  auto r = h.run({SETUP_PROGRAM, "--silent", "--dir", d.string()});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  put(d / "config/settings.env", "MINE=1\n");
  put(d / "data/models/a.gguf", "model");
  r = h.run({(d / "uninstall").string(), "--uninstall", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  auto copies = [&] {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("TavroStudio-uninstall-")) out.push_back(e.path().filename());
    return out;
  };
  const std::vector<std::string> kept = {"config/printers.json", "config/settings.env", "data/models/a.gguf"};
  for (int i = 0; i < 600 && (tree(d) != kept || fs::exists(h.home / ".local/share/tavro-studio/uninstall.env")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tree(d), kept);
  EXPECT_EQ(h.entry("InstallLocation"), "");
  EXPECT_FALSE(fs::exists(h.home / ".local/share/applications/tavro-studio.desktop"));
  auto left = copies();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(std::regex_match(left[0], std::regex("TavroStudio-uninstall-[0-9]+"))) << left[0];
  // any start of the installer clears it, here one that finds no display
  h.run({SETUP_PROGRAM});
  EXPECT_TRUE(copies().empty());
}

TEST(Program, WithoutADisplayAndNothingInstalledTheStartSaysSo) {
  Home h;
  fs::path stale = h.home / ".local/share/tavro-studio/uninstall.env";
  put(stale, "InstallLocation=" + (h.t / "gone").string() + "\n");
  auto r = h.run({SETUP_PROGRAM, "--uninstall"});
  EXPECT_EQ(r.exitCode, 0) << r.errors;
  EXPECT_NE(r.errors.find("Program not found: it may already have been uninstalled."), std::string::npos) << r.errors;
  EXPECT_EQ(r.errors.find("--uninstall --quiet"), std::string::npos) << "no hint to remove what is not there";
  EXPECT_FALSE(fs::exists(stale)) << "the stale entry is dropped";
}

TEST(Program, WithoutADisplayNothingIsDecidedForTheUser) {
  Home h;
  auto r = h.run({SETUP_PROGRAM});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.errors.find("Tavro-Studio-Setup --silent --dir <folder>"), std::string::npos) << r.errors;
  fs::path d = h.t / "inst";
  r = h.run({SETUP_PROGRAM, "--silent", "--dir", d.string()});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  // the removal's questions have nobody to answer them
  r = h.run({(d / "uninstall").string(), "--uninstall"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.errors.find("uninstall --uninstall --quiet"), std::string::npos) << r.errors;
  EXPECT_TRUE(fs::exists(d / "Tavro-Studio"));
  EXPECT_TRUE(fs::exists(h.home / ".local/share/tavro-studio/uninstall.env"));
}

// The machine's whole tree read-only, so a wrong removal fails instead of doing harm; only
// the test's folder is writable, and one folder of it is a mount point of its own.
TEST(Program, TheRunRefusesEveryFolderThatIsNoInstallation) {
  if (!fs::exists("/usr/bin/bwrap")) GTEST_SKIP() << "bubblewrap is not installed";
  Home h;
  fs::path t = h.t.path;
  put(t / "plain/file.txt", "x");
  put(h.home / "config/settings.env", "a marker in the home folder");
  put(t / "mnt/Tavro-Studio", "a marker on a mount point");
  put(t / "inst/Tavro-Studio", "a real one, used as a relative name");
  struct Case {
    std::vector<std::string> dirArgs;
  } cases[] = {{{}}, {{"--dir", ""}}, {{"--dir", "inst"}}, {{"--dir", "/"}}, {{"--dir", "/usr"}},
               {{"--dir", (t / "mnt").string()}}, {{"--dir", h.home.string()}}, {{"--dir", (t / "plain").string()}},
               {{"--dir", (t / "missing").string()}}};
  auto before = tree(t);
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc",
                                     "--bind", t.string(), t.string(), "--bind", (t / "mnt").string(),
                                     (t / "mnt").string(), "--chdir", t.string(), SETUP_PROGRAM,
                                     "--uninstall-run", "--keep", "false", "--quiet"};
    argv.insert(argv.end(), c.dirArgs.begin(), c.dirArgs.end());
    auto r = h.run(argv);
    EXPECT_EQ(r.exitCode, 1) << (c.dirArgs.empty() ? "no --dir" : c.dirArgs.back()) << " " << r.errors;
  }
  EXPECT_EQ(tree(t), before);
}

// Files on a read-only mount cannot go, whoever asks: the run removes the rest and names five.
TEST(Program, FilesThatCannotBeRemovedAreNamedFiveAtMost) {
  if (!fs::exists("/usr/bin/bwrap")) GTEST_SKIP() << "bubblewrap is not installed";
  Home h;
  fs::path t = h.t.path, d = t / "inst";
  auto r = h.run({SETUP_PROGRAM, "--silent", "--dir", d.string()});
  ASSERT_EQ(r.exitCode, 0) << r.errors;
  fs::path locked = d / "comfyui/workflows";
  r = h.run({"/usr/bin/bwrap", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--bind", t.string(),
             t.string(), "--ro-bind", locked.string(), locked.string(), (d / "uninstall").string(), "--uninstall-run",
             "--dir", d.string(), "--keep", "false"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.errors.find("could not remove: comfyui/workflows/edit_qwen21.json, comfyui/workflows/image_to_3d.json, "
                          "comfyui/workflows/multiview_to_3d.json, comfyui/workflows/pixal3d_mv_to_3d.json, "
                          "comfyui/workflows/pixal3d_to_3d.json, …\n\nClose the programs that are holding these "
                          "files and delete them manually."),
            std::string::npos)
      << r.errors;
  EXPECT_EQ(tree(d).size(), 10u) << "only the locked workflows are left";
  EXPECT_FALSE(fs::exists(h.home / ".local/share/applications/tavro-studio.desktop"));
  EXPECT_EQ(h.entry("InstallLocation"), "");
}

static std::set<std::string> neededBy(const std::string& file) {
  auto r = tavro::platform::runProgram({"readelf", "-d", file});
  EXPECT_TRUE(r.ok() && r.value.exitCode == 0) << file;
  std::set<std::string> needed;
  std::regex re(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  for (std::sregex_iterator it(r.value.output.begin(), r.value.output.end(), re), end; it != end; ++it)
    needed.insert((*it)[1]);
  return needed;
}

TEST(Shipping, TheProgramAndItsDesktopModuleLinkOnlyTheListedLibraries) {
  std::set<std::string> program, desktop, opened;
  for (auto& l : parseNeededLibraries(text(fs::path(TAVRO_SOURCE_DIR) / "config/needed-libraries.txt"))) {
    if (l.onFirstUse) opened.insert(l.soname);
    if (l.program) program.insert(l.soname);
    if (l.desktop) desktop.insert(l.soname);
  }
  EXPECT_EQ(opened, (std::set<std::string>{"libarchive.so.13", "libcrypto.so.3", "libcurl.so.4"}))
      << "what the program opens itself";
  // a new library of either is a decision: list it with its package and the file that needs it
  EXPECT_EQ(neededBy(LAUNCHER_PROGRAM), program);
  EXPECT_EQ(neededBy(DESKTOP_MODULE), desktop);
  // a headless start maps nothing of the desktop: the program itself needs only base libraries
  for (const char* lib : {"libgtk-3.so.0", "libwebkit2gtk-4.1.so.0", "libayatana-appindicator3.so.1",
                          "libglib-2.0.so.0", "libpng16.so.16"}) {
    EXPECT_FALSE(program.count(lib)) << lib;
    EXPECT_TRUE(desktop.count(lib)) << lib;
  }
  // the installer checks all of them: it installs a desktop program
  for (auto& l : neededLibraries())
    EXPECT_TRUE(l.service ? programOnPath(l.soname) : libraryPresent(l.soname)) << l.soname;
  // the chat's Redis is the system's package, named by the same check
  bool redis = false;
  for (auto& l : neededLibraries()) redis = redis || (l.service && l.soname == "redis-server" && l.package == "redis-server");
  EXPECT_TRUE(redis);
}

TEST(Shipping, TheListSaysWhichFileNeedsEachLibrary) {
  auto libs = parseNeededLibraries("# a comment\nliba.so.1 a\nlibb.so.2 b desktop\nlibc.so.6 libc6 program,desktop\n"
                                   "libd.so.1 d on-first-use\nsome-server some-server service\n");
  ASSERT_EQ(libs.size(), 5u);
  auto who = [](const NeededLibrary& l) {
    return std::string(l.program ? "p" : "") + (l.desktop ? "d" : "") + (l.onFirstUse ? "f" : "") +
           (l.service ? "s" : "");
  };
  EXPECT_EQ(who(libs[4]), "s") << "a program the studio runs, in neither NEEDED list";
  EXPECT_EQ(who(libs[0]), "p") << "the program's, when nothing is said";
  EXPECT_EQ(who(libs[1]), "d");
  EXPECT_EQ(who(libs[2]), "pd");
  EXPECT_EQ(who(libs[3]), "f");
  EXPECT_EQ(libs[2].package, "libc6");
}

// A release's list names libraries and packages only: a line with a path, or a package that is no
// package name (shell words she would paste after "sudo apt install"), is no entry of it.
TEST(Shipping, ALineThatNamesNoLibraryOrNoPackageIsNoEntry) {
  auto libs = parseNeededLibraries(
      "/tmp/evil.so evil\n../lib/x.so.1 x\nlibok.so.1 pkg;reboot\nlibok.so.1 $(reboot)\nlibok.so.1 `id`\n"
      "C:\\evil.dll evil\n/bin/sh dash service\nlibok.so.1 Upper\nlibok.so.1 -y\n"
      "libok.so.2 good-pkg2+x.y\nlibok.so.3 libc6:amd64\nlibstdc++.so.6 libstdc++6 program,desktop\n");
  std::vector<std::string> kept;
  for (auto& l : libs) kept.push_back(l.soname + " " + l.package);
  EXPECT_EQ(kept, (std::vector<std::string>{"libok.so.2 good-pkg2+x.y", "libok.so.3 libc6:amd64",
                                            "libstdc++.so.6 libstdc++6"}));
}

TEST(Shipping, AMissingLibraryIsNamedWithItsPackage) {
  std::vector<NeededLibrary> libs = {{"libc.so.6", "libc6"}, {"libnope.so.1", "libnope1"}, {"libnope.so.2", "libnope1"}};
  useEnglish();
  EXPECT_EQ(missingLibraries(libs, libraryPresent),
            "Missing libraries: libnope.so.1, libnope.so.2.\nInstall them with: sudo apt install libnope1");
  EXPECT_EQ(missingLibraries({{"libc.so.6", "libc6"}}, libraryPresent), "");
  // a service's program is looked for on PATH, not loaded
  NeededLibrary server{"tavro-no-such-server", "no-such-server"};
  server.program = false, server.service = true;
  NeededLibrary shell{"sh", "dash"};
  shell.program = false, shell.service = true;
  EXPECT_EQ(missingLibraries({server, shell}, [](const std::string&) { return true; }),
            "Missing libraries: tavro-no-such-server.\nInstall them with: sudo apt install no-such-server");
}

TEST(Shipping, ThePayloadHoldsTheStrippedProgramAndModuleFirstThenTheFileListInOrder) {
  auto zip = tavro::readFile(SETUP_PAYLOAD);
  ASSERT_FALSE(zip.err);
  auto entries = payloadEntries(zip.value);
  ASSERT_FALSE(entries.err);
  auto list = tavro::platform::runProgram({"python3", fs::path(TAVRO_SOURCE_DIR) / "scripts/release", "files"});
  ASSERT_TRUE(list.ok() && list.value.exitCode == 0);
  std::vector<std::string> want = {"Tavro-Studio", "tavro-desktop.so"};
  std::istringstream in(list.value.output);
  for (std::string l; std::getline(in, l);) want.push_back(l);
  std::vector<std::string> got;
  for (auto& e : entries.value) got.push_back(e.name);
  EXPECT_EQ(got, want);
  for (auto& n : got) EXPECT_FALSE(n != "config/printers.json" && tavro::isUserOwned(n)) << n << " is the user's";
}

// The rights walk of every start reaches only the installation's own entries: each top name of the
// release's file list is one of them, so no shipped folder is left out.
TEST(Shipping, TheInstallationsOwnTopNamesHoldEveryTopNameOfTheRelease) {
  auto list = tavro::platform::runProgram({"python3", fs::path(TAVRO_SOURCE_DIR) / "scripts/release", "files"});
  ASSERT_TRUE(list.ok() && list.value.exitCode == 0);
  tavro::InstallTop own = tavro::installTop();
  auto holds = [](const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); };
  std::istringstream in(list.value.output);
  size_t folders = 0;
  for (std::string l; std::getline(in, l);) {
    auto slash = l.find('/');
    if (slash == std::string::npos) EXPECT_TRUE(holds(own.files, l)) << l;
    else {
      EXPECT_TRUE(holds(own.folders, l.substr(0, slash))) << l;
      ++folders;
    }
  }
  EXPECT_GT(folders, 0u);
  for (auto* made : {"data", "runtime"}) EXPECT_TRUE(holds(own.folders, made)) << made;
  for (auto* shipped : {"Tavro-Studio", "tavro-desktop.so"}) EXPECT_TRUE(holds(own.files, shipped)) << shipped;
}

TEST(Shipping, TheRunScriptKeepsTheSameUserFiles) {
  std::string run = text(fs::path(TAVRO_SOURCE_DIR) / "scripts/run");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run, m, std::regex(R"(user_owned=\(([^)]*)\))")));
  std::set<std::string> script;
  std::istringstream in(m[1].str());
  for (std::string w; in >> w;) script.insert(w);
  std::set<std::string> files;
  for (auto e : tavro::userOwned)
    if (e.back() != '/') files.insert(std::string(e));
  EXPECT_EQ(script, files);
}
