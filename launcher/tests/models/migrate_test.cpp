// Versions and the migrations between them.
#include "core/version.hpp"
#include "models/models_rig.hpp"
#include "start/start.hpp"

#include <algorithm>
#include <thread>

namespace tavro {
const char* launcherTextTable();
}

using namespace tavro;
using namespace modeltest;

TEST(VersionLess, ComparesDottedVersionsPartByPart) {
  struct Case {
    const char *a, *b;
    bool less;
  } cases[] = {{"v1.0.9", "1.0.10", true}, {"1.0.47", "v1.0.48", true}, {"v1.0.47", "1.0.46", false},
               {"1.0", "1.0.0", false},    {"1.0.0", "1.0", false},      {"1.0.0-beta", "1.0.0", false},
               {"1.0.0", "1.0.1-rc", false}, {"1.-1", "1.0", true},      {"1.+2", "1.3", true},
               {"V1.0", "0.9", true},      {"", "0.0.1", true},          {"2", "10", true}};
  for (auto& c : cases) EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

namespace {

// A root whose program version is the VERSION file's (this build's own unless "dev").
struct MigrateRig : ModelsRig {
  void program(const std::string& v) { testutil::put(app->p.Root / "VERSION", v + "\n"); }
  std::vector<std::string> ran() {
    std::vector<std::string> out;
    std::string log = logText();
    for (size_t at = 0; (at = log.find("migration ", at)) != std::string::npos;) {
      size_t end = log.find(':', at);
      out.push_back(log.substr(at + 10, end - at - 10));
      at = end;
    }
    return out;
  }
};

}  // namespace

TEST(Migrate, RunsTheDueRowsOnceAndRecordsTheVersion) {
  MigrateRig r;
  std::string cur = r.app->version();
  // this build may carry its own version; the rows due are those not above it
  InstallState st = r.state();
  EXPECT_EQ(st.get("app_version"), "");
  ASSERT_FALSE(migrate(*r.app));
  std::vector<std::string> want;
  for (auto& m : migrations())
    if (!versionLess(cur, m.introducedIn)) want.push_back(m.introducedIn);
  EXPECT_EQ(r.ran(), want);
  EXPECT_EQ(r.state().get("app_version"), cur);
  EXPECT_EQ(r.logText().find("updated "), std::string::npos);
  auto stamp = fs::last_write_time(r.app->p.InstallState);
  ASSERT_FALSE(migrate(*r.app));
  EXPECT_EQ(r.ran(), want) << "nothing runs a second time";
  EXPECT_EQ(fs::last_write_time(r.app->p.InstallState), stamp) << "and nothing is written";
}

TEST(Migrate, FromEachOlderVersionOnlyTheLaterRows) {
  struct Case {
    std::string prev;
    size_t rows;  // how many of the seven are due for a program at 1.0.46
  } cases[] = {{"1.0.0", 5}, {"1.0.4", 5}, {"1.0.5", 4}, {"1.0.27", 3}, {"1.0.28", 1}, {"1.0.45", 0}, {"v1.0.44", 1}};
  for (auto& c : cases) {
    MigrateRig r;
    std::string cur = r.app->version();
    if (cur != "1.0.46") {  // a later release: count from the table instead of by hand
      c.rows = 0;
      for (auto& m : migrations()) c.rows += versionLess(c.prev, m.introducedIn) && !versionLess(cur, m.introducedIn);
    }
    InstallState st;
    st.m["app_version"] = c.prev;
    r.saveState(st);
    ASSERT_FALSE(migrate(*r.app));
    EXPECT_EQ(r.ran().size(), c.rows) << c.prev;
    EXPECT_NE(r.logText().find("updated " + c.prev + " -> " + cur), std::string::npos);
    ASSERT_FALSE(migrate(*r.app));
    EXPECT_EQ(r.ran().size(), c.rows) << "once";
  }
}

// A state file damaged by a hand edit (one trailing comma) is no fresh installation: it is kept
// aside, and the migrations run only from the version it names, or none when it names none.
TEST(Migrate, ADamagedStateIsKeptAsideAndTheMigrationsAreNotRunAgain) {
  struct Case {
    const char* name;
    bool namesVersion;  // the damaged text still holds the program's own version
  } cases[] = {{"the damaged file names this version", true}, {"no version can be read from it", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MigrateRig r;
    std::string cur = r.app->version();
    testutil::put(r.app->p.Settings, "STL_MAX_FACES=400000\n");
    std::string damaged = "{\n  \"comfyui\": \"v0.3\",\n" +
                          std::string(c.namesVersion ? "  \"app_version\": \"" + cur + "\",\n" : "") +
                          "  \"etag:vae/x.safetensors\": \"abc\",\n}";
    testutil::put(r.app->p.InstallState, damaged);
    std::vector<std::string> told;
    setInstallStateNotice([&](const std::string& t) { told.push_back(t); });
    ASSERT_FALSE(migrate(*r.app));
    setInstallStateNotice(nullptr);
    EXPECT_EQ(testutil::get(r.app->p.InstallState.string() + ".damaged"), damaged) << "every record kept aside";
    ASSERT_EQ(told.size(), 1u) << "and said";
    EXPECT_EQ(r.ran(), std::vector<std::string>{}) << "no migration taken as never run";
    EXPECT_EQ(testutil::get(r.app->p.Settings), "STL_MAX_FACES=400000\n") << "the user's value stays";
    EXPECT_EQ(r.state().get("app_version"), cur);
    ASSERT_FALSE(migrate(*r.app));
    EXPECT_EQ(r.ran(), std::vector<std::string>{}) << "nor at the next start";
  }
}

TEST(Migrations, EveryCaptionHasAnEnglishForm) {
  registerTextTable(launcherTextTable());
  setLang("en");
  std::vector<std::string> shown;
  for (auto& m : migrations()) shown.push_back(T(m.caption));
  setLang("ru");
  EXPECT_EQ(shown, (std::vector<std::string>{"printer profiles: nozzles and filaments",
                                             "settings.env: new keys with descriptions",
                                             "local LLM: automatic choice for the graphics card and memory",
                                             "models: FLUX.1 Krea → Krea 2, removed generators and LLMs",
                                             "old program files the new version no longer has",
                                             "STL: 1 million triangles instead of the former 400 thousand",
                                             "Qwen 3.8 27B: Ollama's model with vision instead of the GGUF without it"}));
}

// The log of an English system reads in English: every row that ran is told in its English caption.
TEST(Migrate, TheLogTellsEachRowInTheSystemsLanguage) {
  registerTextTable(launcherTextTable());
  struct Case {
    const char* lang;
    std::string line;
  } cases[] = {{"en", "migration 1.0.28: STL: 1 million triangles instead of the former 400 thousand\n"},
               {"ru", "migration 1.0.28: STL: 1 млн треугольников вместо прежних 400 тыс.\n"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.lang);
    MigrateRig r;
    InstallState st;
    st.m["app_version"] = "1.0.27";
    r.saveState(st);
    setLang(c.lang);
    ASSERT_FALSE(migrate(*r.app));
    setLang("ru");
    std::string log = r.logText();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    if (std::string(c.lang) == "en")
      for (size_t at = 0; (at = log.find("migration ", at)) != std::string::npos; ++at) {
        std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char ch) {
          unsigned char b = static_cast<unsigned char>(ch);
          return b != 0xD0 && b != 0xD1;  // the lead bytes of Cyrillic letters
        }))
            << "a Russian word in " << line;
      }
  }
}

TEST(Migrate, AFailingRowStopsAndKeepsTheVersion) {
  MigrateRig r;
  InstallState st;
  st.m["app_version"] = "1.0.27";
  r.saveState(st);
  // a folder where a stale file was: it cannot be removed as a file
  fs::create_directories(r.app->p.Root / "openwebui/suggestions.json/x");
  Error e = migrate(*r.app);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("миграция до 1.0.28 (старые файлы программы, которых нет в новой версии): ", 0), 0u);
  EXPECT_EQ(r.state().get("app_version"), "1.0.27");
  EXPECT_EQ(r.ran(), std::vector<std::string>{}) << "the rows after it did not run";
}

namespace {

// What a before-rename hook saw; plain globals, as the hook is a plain function.
fs::path hookTarget;
std::string hookSawText;
bool hookSawLockFree = true;

}  // namespace

TEST(Migrate, AVersionThatCannotBeSavedIsNotLoggedAsUpdated) {
  MigrateRig r;
  InstallState st;
  st.m["app_version"] = "0.0.1";
  r.saveState(st);
  hookTarget = r.app->p.InstallState;
  // the state file turns into a folder at the rename: the save fails
  setBeforeRenameHook([](const fs::path& tmp) {
    if (tmp.parent_path() != hookTarget.parent_path()) return;
    fs::remove(hookTarget);
    fs::create_directories(hookTarget / "x");
  });
  Error e = migrate(*r.app);
  setBeforeRenameHook(nullptr);
  EXPECT_TRUE(e);
  EXPECT_EQ(r.logText().find("updated "), std::string::npos) << r.logText();
}

TEST(Migrations, TheNewKeysReachSettingsThroughARenameUnderTheSettingsLock) {
  MigrateRig r;
  std::string before = "OLLAMA_PORT=1\r\n";
  testutil::put(r.app->p.Settings, before);
  hookTarget = r.app->p.Settings;
  hookSawText.clear();
  hookSawLockFree = true;
  setBeforeRenameHook([](const fs::path& tmp) {
    if (tmp.filename().string().rfind(hookTarget.filename().string() + ".tmp", 0) != 0) return;
    hookSawText = testutil::get(hookTarget);
    std::thread([] {
      auto& m = settingsLock();
      hookSawLockFree = m.try_lock();
      if (hookSawLockFree) m.unlock();
    }).join();
  });
  Error e = migrations().at(1).perform(*r.app);
  setBeforeRenameHook(nullptr);
  ASSERT_FALSE(e);
  EXPECT_EQ(hookSawText, before) << "the old file stays whole until the new one replaces it";
  EXPECT_FALSE(hookSawLockFree) << "another settings writer waits";
  EXPECT_NE(testutil::get(r.app->p.Settings).find("# PANEL_PORT=8081"), std::string::npos);
  EXPECT_EQ(fs::status(r.app->p.Settings).permissions() & fs::perms::all, fs::perms(0600));
}

// settings.env linked in from elsewhere: the new keys are written to the file it leads to, the
// link kept.
TEST(Migrations, TheNewKeysReachALinkedSettingsFileThroughItsLink) {
  MigrateRig r;
  fs::path elsewhere = r.app->p.Root / "elsewhere/settings.env";
  testutil::put(elsewhere, "OLLAMA_PORT=1\n");
  fs::remove(r.app->p.Settings);
  fs::create_symlink(elsewhere, r.app->p.Settings);
  ASSERT_FALSE(migrations().at(1).perform(*r.app));
  EXPECT_TRUE(fs::is_symlink(r.app->p.Settings)) << "the link stays";
  EXPECT_NE(testutil::get(elsewhere).find("# PANEL_PORT=8081"), std::string::npos);
}

// A hand-edited printer whose lists are not lists is the user's entry: the printer profiles'
// migration leaves such a file as it stands (the printers page reports it), never drops the
// value nor fills known lists over it.
TEST(Migrations, PrintersWhoseListsAreOfAnotherKindStayAsTheyAre) {
  MigrateRig r;
  const auto& printers = migrations().at(0);
  const char* const cases[] = {
      R"({"id": "bambu-p1s", "nozzles": "0.4, 0.6", "materials": []})",
      R"({"id": "mine", "nozzle": 0.6, "nozzles": 0.6})",
      R"({"id": "mine", "nozzle": 0.4, "nozzles": [0.4], "materials": "PLA"})",
      R"({"id": "prusa-core-one-plus-g2", "materials": {"PLA": true}})",
      R"({"id": "mine", "nozzle": "0.6"})",
  };
  for (const char* one : cases) {
    std::string text = std::string(R"({"default": "mine", "printers": [{"id": "other"}, )") + one + "]}\n";
    testutil::put(r.cfgFile("printers.json"), text);
    EXPECT_FALSE(printers.perform(*r.app)) << one;
    EXPECT_EQ(testutil::get(r.cfgFile("printers.json")), text) << one;
  }
}

TEST(Migrations, EachRowDoesItsOwnChange) {
  MigrateRig r;
  auto run = [&](size_t i) { return migrations().at(i).perform(*r.app); };
  // 1: printers
  testutil::put(r.cfgFile("printers.json"),
                R"({"_comment": "c", "default": "mine", "printers": [)"
                R"({"id": "mine", "name": "Mine", "nozzle": 0.6, "slicer": "x"},)"
                R"({"id": "bambu-p1s", "nozzles": [], "materials": ["PLA"]}]})");
  ASSERT_FALSE(run(0));
  auto pr = json::parse(testutil::get(r.cfgFile("printers.json")));
  EXPECT_EQ(pr["printers"][0]["nozzles"], json({0.6}));
  EXPECT_EQ(pr["printers"][0]["materials"], json({"PLA", "PETG"}));
  EXPECT_EQ(pr["printers"][0]["slicer"], "x");
  EXPECT_EQ(pr["printers"][1]["nozzles"], json({0.2, 0.4, 0.6, 0.8}));
  EXPECT_EQ(pr["printers"][1]["materials"], json({"PLA"}));
  EXPECT_EQ(pr["default"], "mine");
  // 2: new keys, commented out, with the comment above them; a key the file holds commented
  // out counts as present, so the block is added once however often the migration runs
  testutil::put(r.app->p.Settings, "OLLAMA_PORT=1\r\n# BIND_HOST=0.0.0.0\r\n\r\n");
  ASSERT_FALSE(run(1));
  std::string env = testutil::get(r.app->p.Settings);
  // the file's own line ends throughout
  EXPECT_EQ(env.rfind("OLLAMA_PORT=1\r\n# BIND_HOST=0.0.0.0\r\n\r\n# Добавлено при обновлении Tavro Studio\r\n", 0), 0u)
      << env;
  EXPECT_NE(env.find("# Порт панели — для этого ПК, телефонов и других ПК.\r\n# PANEL_PORT=8081\r\n"), std::string::npos);
  for (size_t at = env.find('\n'); at != std::string::npos; at = env.find('\n', at + 1))
    EXPECT_EQ(env[at - 1], '\r') << "a bare line feed at " << at;
  EXPECT_EQ(env.find("# OLLAMA_PORT=11434"), std::string::npos);
  EXPECT_EQ(env.find("BIND_HOST=127.0.0.1"), std::string::npos) << "commented out is present";
  ASSERT_FALSE(run(1));
  EXPECT_EQ(testutil::get(r.app->p.Settings), env) << "a second run adds nothing";
  // a comment that only holds "=" in its prose names no key
  testutil::put(r.app->p.Settings, "OLLAMA_PORT=1\r\n# ports: see PANEL_PORT = the panel\r\n");
  ASSERT_FALSE(run(1));
  EXPECT_NE(testutil::get(r.app->p.Settings).find("# PANEL_PORT=8081"), std::string::npos);
  // 3, 4, 6, 7: settings
  struct Case {
    size_t row;
    std::string before, key, after;
  } cases[] = {
      {2, "LOCAL_MODEL= huihui_ai/gemma-4-abliterated:12b ", "LOCAL_MODEL", "auto"},
      {2, "LOCAL_MODEL =huihui_ai/gemma-4-abliterated:12b", "LOCAL_MODEL", "huihui_ai/gemma-4-abliterated:12b"},
      {2, "LOCAL_MODEL=x\r\nLOCAL_MODEL=huihui_ai/gemma-4-abliterated:12b", "LOCAL_MODEL", "auto"},
      {3, "IMAGE_MODEL=flux1-krea", "IMAGE_MODEL", "krea2"},
      {3, "IMAGE_MODEL=dreamshaper", "IMAGE_MODEL", "zimage"},
      {3, "MODELS_REMOVED=dreamshaper, wan", "MODELS_REMOVED", "wan"},
      {3, "MODELS_ADDED=flux1-krea,rapid", "MODELS_ADDED", "krea2,rapid"},
      {3, "LOCAL_MODEL=hf.co/TheDrummer/Cydonia-24B-v4.1-GGUF:Q4_K_M", "LOCAL_MODEL", "auto"},
      {5, "STL_MAX_FACES= 400000", "STL_MAX_FACES", "1000000"},
      {5, "STL_MAX_FACES=4000000", "STL_MAX_FACES", "4000000"},
      {6, "LOCAL_MODEL=hf.co/huihui-ai/Huihui-Qwen3.8-27B-abliterated-GGUF:Q4_K_M", "LOCAL_MODEL",
       "huihui_ai/Qwen3.8-abliterated:27b"},
  };
  for (auto& c : cases) {
    testutil::put(r.app->p.Settings, c.before + "\r\n");
    ASSERT_FALSE(run(c.row));
    auto got = readEnvFile(r.app->p.Settings);
    std::string v = got.value[c.key];
    EXPECT_EQ(v.substr(v.find_first_not_of(' ')), c.after) << c.before;
  }
  // 5: stale files, a missing one skipped
  testutil::put(r.app->p.Root / "openwebui/suggestions.en.json", "{}");
  ASSERT_FALSE(run(4));
  EXPECT_FALSE(fs::exists(r.app->p.Root / "openwebui/suggestions.en.json"));
  // a missing settings.env is nothing to do
  fs::remove(r.app->p.Settings);
  for (size_t i : {1u, 2u, 3u, 5u, 6u}) EXPECT_FALSE(run(i));
  EXPECT_FALSE(fs::exists(r.app->p.Settings));
}

// runtime/state.json removed while config/settings.env is kept: which version wrote the settings is
// not known, so values an earlier version wrote as its defaults, and a user may have chosen since,
// stay; the rows that add what is missing still run. With the version known they are rewritten.
TEST(Migrate, WithTheStateMissingAndTheSettingsKeptAnExplicitChoiceStays) {
  for (bool known : {false, true}) {
    SCOPED_TRACE(known ? "the version 0.9.0 recorded" : "no state file");
    MigrateRig r;
    std::string gemma;
    for (auto& l : r.catalog().LLM)
      if (l.ID == "gemma4-12b") gemma = l.Tag;
    ASSERT_FALSE(gemma.empty());
    testutil::put(r.app->p.Settings, "LOCAL_MODEL=" + gemma + "\nSTL_MAX_FACES=400000\n");
    if (known) {
      InstallState st;
      st.m["app_version"] = "0.9.0";
      r.saveState(st);
    }
    ASSERT_FALSE(migrate(*r.app));
    std::string text = testutil::get(r.app->p.Settings);
    EXPECT_EQ(text.find("LOCAL_MODEL=" + gemma + "\n") == std::string::npos, known) << text;
    EXPECT_EQ(text.find("STL_MAX_FACES=400000\n") == std::string::npos, known) << text;
    EXPECT_NE(text.find("# Добавлено при обновлении Tavro Studio"), std::string::npos) << "the new keys still come";
    EXPECT_EQ(r.state().get("app_version"), r.app->version());
  }
}
