#include "core/version.hpp"
#include "services/cmdlines.hpp"
#include <gtest/gtest.h>

#include <thread>

#include "core/app.hpp"
#include "core/install_state.hpp"
#include "core/settings.hpp"
#include "tavro/json.hpp"
#include "support/testutil.hpp"

using namespace tavro;
using testutil::get;
using testutil::put;

TEST(Paths, DerivedFromRoot) {
  Paths p = newPaths("/opt/tavro/");
  EXPECT_EQ(p.Root, "/opt/tavro/");  // kept as given
  EXPECT_EQ(p.Runtime, "/opt/tavro/runtime");
  EXPECT_EQ(p.Logs, "/opt/tavro/data/logs");
  EXPECT_EQ(p.ComfyPy, "/opt/tavro/runtime/venv-comfyui/bin/python");
  EXPECT_EQ(p.WebuiExe, "/opt/tavro/runtime/venv-openwebui/bin/open-webui");
  EXPECT_EQ(p.OllamaExe, "/opt/tavro/runtime/ollama/bin/ollama");
  EXPECT_EQ(p.History, "/opt/tavro/data/studio/history");
  EXPECT_EQ(newPaths("/a//b/./c/../").Data, "/a/b/data");
}

TEST(Paths, ModelFolders) {
  App app(newPaths("/r"));
  auto set = [&](std::string models, std::string extra) {
    app.setConfig(std::make_shared<const Config>(EnvMap{{"MODELS_DIR", models}, {"EXTRA_MODELS_DIRS", extra}}));
  };
  struct C {
    std::string models, extra, wantModels;
    std::vector<fs::path> wantExtra;
  } cases[] = {
      {"   ", "", "/r/data/comfyui/models", {}},
      {"models", "", "/r/models", {}},
      {"/AI/models/", "", "/AI/models", {}},
      {"", ";; /D/A ;/d/a/../b", "/r/data/comfyui/models", {"/D/A", "/d/b"}},
      {"/D/Models", "/D/Models/;/x;rel", "/D/Models", {"/x", "/r/rel"}},
      {"", "/r/data/comfyui/models;/y", "/r/data/comfyui/models", {"/y"}},
      // "~/" is the home folder, as in a shell; "~" elsewhere in a name is a letter
      {"~/AI/models", "~/SD ; ~ ;~x/y", "/home/u/AI/models", {"/home/u/SD", "/home/u", "/r/~x/y"}},
      {"~", "~/AI/models;/home/u/more", "/home/u", {"/home/u/AI/models", "/home/u/more"}},
      // the separators after "~" only separate: the result stays in the home folder
      {"~//x/../y", "~///SD;~/./a/", "/home/u/y", {"/home/u/SD", "/home/u/a"}},
      {"~/a/..", "", "/home/u", {}},
  };
  testutil::ScopedEnv env;
  env.set("HOME", "/home/u/");
  for (auto& c : cases) {
    set(c.models, c.extra);
    EXPECT_EQ(modelsDir(app.p, *app.config()), c.wantModels) << c.models;
    EXPECT_EQ(extraModelDirs(app.p, *app.config()), c.wantExtra) << c.extra;
  }
}

// A folder written with "~" that climbs out of the home folder is refused when saved, in each
// of its spellings; one that stays inside it is taken.
TEST(Paths, AHomeFolderValueThatLeavesHomeIsRefused) {
  struct C {
    const char* key;
    const char* value;
    bool ok;
  } cases[] = {
      {"MODELS_DIR", "~//x/../y", true},   {"MODELS_DIR", "~/a/..", true},       {"MODELS_DIR", " ~/models ", true},
      {"MODELS_DIR", "/srv/../models", true},  // no "~": an absolute folder as written
      {"MODELS_DIR", "~/..", false},       {"MODELS_DIR", "~/../y", false},      {"MODELS_DIR", "~//../y", false},
      {"MODELS_DIR", "~/a/../../b", false}, {"MODELS_DIR", " ~/./../b ", false},
      {"EXTRA_MODELS_DIRS", "~/SD;/x", true}, {"EXTRA_MODELS_DIRS", "/x; ~/../other ", false},
  };
  for (const auto& c : cases) {
    Error e = checkSetting(c.key, c.value);
    EXPECT_EQ(!e, c.ok) << c.key << "=" << c.value << ": " << e.message();
    if (e) {
      EXPECT_TRUE(e.is(errBadSetting()));
    }
  }
}

TEST(InstallState, RoundTripAndFormat) {
  testutil::TempDir d;
  Paths p = newPaths(d.path);
  EXPECT_TRUE(loadInstallState(p).m.empty());  // missing file
  ASSERT_TRUE(InstallState{}.save(p).ok());
  EXPECT_EQ(get(p.InstallState), "{}");
  InstallState s;
  s.m = {{"uv", "0.13.0"}, {"app_version", "1.0.46"}, {"model:vae/a \"b\".safetensors", "1.0.46"}};
  ASSERT_TRUE(s.save(p).ok());
  EXPECT_EQ(get(p.InstallState),
            "{\n  \"app_version\": \"1.0.46\",\n  \"model:vae/a \\\"b\\\".safetensors\": \"1.0.46\",\n  \"uv\": \"0.13.0\"\n}");
  EXPECT_EQ(loadInstallState(p).m, s.m);
}

// A file that cannot be decoded (a hand edit's trailing comma) is moved aside and said, never
// written over: the next save starts a file of its own and the damaged one keeps every record.
TEST(InstallState, ADamagedFileIsKeptAsideAndSaid) {
  std::string big = "{\"a\":[";
  for (size_t i = 0; i < tavro::maxJSONValues; ++i) big += "0,";
  big += "0]}";
  struct C {
    const char* text;
    bool damaged;
    size_t want;
  } cases[] = {{"{\"uv\": \"1\",\n  \"etag:a\": \"x\",\n}", true, 0},
               {"[1,2]", true, 0},
               {"\"str\"", true, 0},
               {"", true, 0},
               // more values than the studio's files may hold: refused before anything is built
               {big.c_str(), true, 0},
               {"{\"uv\":\"1\",\"n\":5}", false, 1}};  // decodes: a member of another kind is skipped
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.text).substr(0, 40));
    testutil::TempDir d;
    Paths p = newPaths(d.path);
    std::vector<std::string> told;
    setInstallStateNotice([&](const std::string& t) { told.push_back(t); });
    put(p.InstallState, c.text);
    InstallState s = loadInstallState(p);
    EXPECT_EQ(s.m.size(), c.want);
    fs::path aside = p.InstallState.string() + ".damaged";
    if (!c.damaged) {
      EXPECT_TRUE(told.empty());
      EXPECT_TRUE(s.damaged.empty());
      EXPECT_FALSE(fs::exists(aside));
      setInstallStateNotice(nullptr);
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(s.damaged, told[0]);
    EXPECT_NE(told[0].find("state.json.damaged"), std::string::npos) << told[0];
    EXPECT_EQ(get(aside), c.text) << "the damaged file is kept byte for byte";
    ASSERT_TRUE(updateState(p, [](InstallState& st) { st.m["app_version"] = "1"; }).ok());
    EXPECT_EQ(get(aside), c.text) << "and never written over";
    EXPECT_EQ(told.size(), 1u) << "said once";
    // a second damage keeps the first copy too
    put(p.InstallState, "{,");
    loadInstallState(p);
    EXPECT_EQ(get(aside), c.text);
    EXPECT_EQ(get(fs::path(aside.string() + "-2")), "{,");
    EXPECT_EQ(damagedStateCopies(p).size(), 2u);
    setInstallStateNotice(nullptr);
  }
}

// Other damaged forms: a folder in the file's place, a value cut in the middle of a letter. Each is
// kept aside and said once; the next load finds the fresh file and says nothing.
TEST(InstallState, OtherDamagedFormsAreKeptAsideOnce) {
  for (const char* form : {"folder", "cut letter"}) {
    SCOPED_TRACE(form);
    testutil::TempDir d;
    Paths p = newPaths(d.path);
    std::vector<std::string> told;
    setInstallStateNotice([&](const std::string& t) { told.push_back(t); });
    if (std::string(form) == "folder") fs::create_directories(p.InstallState / "inner");
    else put(p.InstallState, "{\"etag:a\": \"caf\xc3\"}");
    EXPECT_TRUE(loadInstallState(p).m.empty());
    EXPECT_TRUE(fs::exists(p.InstallState.string() + ".damaged"));
    ASSERT_TRUE(updateState(p, [](InstallState& st) { st.m["app_version"] = "1"; }).ok());
    EXPECT_EQ(loadInstallState(p).get("app_version"), "1");
    EXPECT_EQ(told.size(), 1u);
    setInstallStateNotice(nullptr);
  }
}

// An ETag is the host's bytes: one above 0x7F reads back exactly, so an unchanged file is no new version.
TEST(InstallState, ValuesThatAreNotUtf8ReadBackExactly) {
  testutil::TempDir d;
  Paths p = newPaths(d.path);
  InstallState s;
  s.m = {{"etag:vae/x.safetensors", "caf\xe9-1"}, {"pending:vae/x.safetensors", "\xff\xfe"}, {"uv", "0.13.0"}};
  ASSERT_TRUE(s.save(p).ok());
  EXPECT_EQ(loadInstallState(p).m, s.m);
  EXPECT_NE(get(p.InstallState).find("\"uv\": \"0.13.0\""), std::string::npos) << "text values stay plain strings";
}

TEST(InstallState, ConcurrentUpdatesKeepEveryChange) {
  testutil::TempDir d;
  Paths p = newPaths(d.path);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k)
        ASSERT_TRUE(updateState(p, [&](InstallState& s) { s.m["k" + std::to_string(i * 10 + k)] = "v"; }).ok());
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(loadInstallState(p).m.size(), 80u);
}

TEST(Manifest, ShippedFileAndTolerance) {
  Paths shipped = newPaths(TAVRO_SOURCE_DIR);
  auto m = loadManifest(shipped);
  ASSERT_TRUE(m.ok()) << m.err.message();
  EXPECT_EQ(m.value.ComfyUI.size(), 20u);
  EXPECT_TRUE(m.value.Ollama.empty());
  int only4090 = 0;
  for (auto& f : m.value.ComfyUI) {
    EXPECT_EQ(f.URL.rfind("https://huggingface.co/", 0), 0u) << f.Name;
    if (f.Profiles == std::vector<std::string>{"4090"}) ++only4090;
    else EXPECT_EQ(f.Profiles, (std::vector<std::string>{"12gb", "24gb", "4090"})) << f.Name;
  }
  EXPECT_EQ(only4090, 2);
  auto partial = parseManifest(R"({"_comment":"x","ComfyUI":[{"Name":"a","dest":"vae/a"}]})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial.value.ComfyUI.at(0).Dest, "vae/a");
  EXPECT_TRUE(partial.value.Ollama.empty());
  EXPECT_FALSE(parseManifest("{broken").ok());
  testutil::TempDir d;
  EXPECT_FALSE(loadManifest(newPaths(d.path)).ok());
}

TEST(Version, ComparesNumerically) {
  EXPECT_TRUE(versionLess("1.0.9", "1.0.10"));
  EXPECT_FALSE(versionLess("1.0.10", "1.0.9"));
  EXPECT_FALSE(versionLess("1.0", "1.0.0"));
  EXPECT_TRUE(versionLess("0.0.0", "1.0.0"));
}
