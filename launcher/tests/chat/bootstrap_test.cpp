// Provisioning against the fake chat server (and the fake Ollama), each run in its own process.
#include <gtest/gtest.h>

#include "chat/bootstrap.hpp"
#include "chat/printers.hpp"
#include "chat/suggestions.hpp"
#include "chat/providers.hpp"
#include "chat/records.hpp"
#include "chat/writes.hpp"
#include "panel/applied.hpp"
#include "support/fakeservice.hpp"
#include "support/rig.hpp"
#include "support/studio.hpp"
#include "tavro/http.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/spawner.hpp"

#include <thread>

using namespace tavro;
using testutil::FakeService;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The card's profile, and the local model as the setting names it.
struct SettingFit final : MachineFit {
  CardFit card;
  SettingFit(App& app, const Card& c) : card(app, c) {}
  std::string profile(const Config& cfg, const Catalog& c) const override { return card.profile(cfg, c); }
  std::string localModel(const Config& cfg, const Catalog&) const override { return cfg.Get("LOCAL_MODEL"); }
};

struct BootRig : hwtest::Rig {
  FakeService webui{"openwebui"};
  SettingFit fit{*app, gpu};
  DownloadTracker progress{*app->clock, [] {}};
  std::unique_ptr<Models> models;
  std::unique_ptr<Bootstrap> boot;
  explicit BootRig(EnvMap settings = {}, int ollamaPort = 0) {
    hwtest::english(false);
    xaiForget();  // the providers' bases are a dead loopback port in these tests
    testutil::layChatFiles(dir.path);
    fakes::noModelFiles(dir.path);
    EnvMap s{{"OPENWEBUI_PORT", std::to_string(webui.port)}, {"OLLAMA_PORT", std::to_string(ollamaPort ? ollamaPort : 9)}};
    for (auto& [k, v] : settings) s[k] = v;
    set(s);
    app->setEndpoints(Endpoints::of(*app->config()));
    models = std::make_unique<Models>(*app, progress, gpu, ModelSeams{.fit = &fit, .files = nullptr, .dl = {}});
    boot = std::make_unique<Bootstrap>(*app, *models, gpu);
  }
  json preset(const std::string& id) {
    auto s = webui.state();
    return s["models"].contains(id) ? s["models"][id] : json();
  }
};

// The studio shares what it makes when it makes it; who may use it afterwards is the owner's, as she
// sets it in the chat's own pages. A preset's model record is made with the preset's grants and then
// keeps the owner's, and a collection recorded before the studio shared them is shared once.
TEST(Bootstrap, AStartKeepsTheGrantsTheOwnerSetOnPresetsTheirModelsToolsAndCollections) {
  BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}, {"LEARNING", "False"}});
  ASSERT_FALSE(r.boot->bootstrap());
  json s = r.webui.state();
  json mine = json::array({{{"principal_type", "user"}, {"principal_id", "owner-1"}, {"permission", "read"}}});
  json local = s["models"]["tavro-local"];
  local["access_grants"] = mine;
  ASSERT_EQ(r.webui.post("/api/v1/models/model/update", local), 200);
  json tool = s["tools"]["tavro_images"];
  // the fake's state leaves the text out; the chat's page sends it back with the grants
  tool["content"] = testutil::get(fs::path(TAVRO_SOURCE_DIR) / "openwebui/tools/tavro_images.py");
  tool["access_grants"] = json::array();
  ASSERT_EQ(r.webui.post("/api/v1/tools/id/tavro_images/update", tool), 200);
  json rec = json::parse(testutil::get(r.app->p.Data / "knowledge.json"));
  std::string characters = rec["characters"]["id"], printing = rec["printing"]["id"];
  for (const std::string& id : {characters, printing})
    ASSERT_EQ(r.webui.post("/api/v1/knowledge/" + id + "/access/update", json{{"access_grants", json::array()}}), 200);
  // a record of the time before collections were shared
  EXPECT_EQ(rec["printing"]["shared"], true);
  rec["printing"].erase("shared");
  testutil::put(r.app->p.Data / "knowledge.json", rec.dump(1));

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_FALSE(r.boot->bootstrap());
    json again = r.webui.state();
    EXPECT_EQ(again["models"]["tavro-local"]["access_grants"].size(), 1u);
    EXPECT_EQ(again["models"]["tavro-local"]["access_grants"][0]["principal_id"], "owner-1");
    // each grant the chat stores has an id of its own: who may do what is what must agree
    auto who = [](json grants) {
      for (auto& g : grants) g.erase("id");
      return grants;
    };
    EXPECT_EQ(who(again["models"]["qwen3:8b"]["access_grants"]), who(s["models"]["qwen3:8b"]["access_grants"]))
        << "the model's record keeps the grants it was made with";
    EXPECT_EQ(who(s["models"]["qwen3:8b"]["access_grants"]), who(s["models"]["tavro-local"]["access_grants"]))
        << "made with the preset's";
    EXPECT_EQ(again["tools"]["tavro_images"]["access_grants"], json::array());
    EXPECT_EQ(again["tools"]["tavro_3d"]["access_grants"].size(), 1u) << "what she left shared stays so";
    EXPECT_EQ(again["knowledge"][characters]["access_grants"], json::array());
    // shared once, then hers: the owner restricts it again after the first run
    EXPECT_EQ(again["knowledge"][printing]["access_grants"].size(), run == 1 ? 1u : 0u);
    EXPECT_EQ(json::parse(testutil::get(r.app->p.Data / "knowledge.json"))["printing"]["shared"], true);
    if (run == 1) {
      ASSERT_EQ(r.webui.post("/api/v1/knowledge/" + printing + "/access/update", json{{"access_grants", json::array()}}),
                200);
    }
  }
}

// A preset's built-in tools are one switch each; a record whose switches the chat holds in another
// form (a list, a word, none) gets the studio's, on the preset and on its model's record, as the chat
// server reads only an object there and each category it cannot read is on.
TEST(Bootstrap, BuiltInToolsHeldInAnotherFormAreWrittenAgain) {
  for (json form : {json::array({"chats"}), json("off"), json(), json(7)}) {
    SCOPED_TRACE(form.dump());
    BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}, {"LEARNING", "False"}});
    ASSERT_FALSE(r.boot->bootstrap());
    json local = r.webui.state()["models"]["tavro-local"], want = local["meta"]["builtinTools"];
    ASSERT_TRUE(want.is_object() && want.contains("web_search"));
    local["meta"]["builtinTools"] = form;
    ASSERT_EQ(r.webui.post("/api/v1/models/model/update", local), 200);
    json base = r.webui.state()["models"]["qwen3:8b"];
    base["meta"]["builtinTools"] = form;
    ASSERT_EQ(r.webui.post("/api/v1/models/model/update", base), 200);
    ASSERT_FALSE(r.boot->bootstrap());
    json s = r.webui.state();
    EXPECT_EQ(s["models"]["tavro-local"]["meta"]["builtinTools"], want);
    EXPECT_EQ(s["models"]["qwen3:8b"]["meta"]["builtinTools"]["web_search"], false);
  }
}

TEST(Bootstrap, APresetTheOwnerSwitchedOffHidOrDescribedStaysSo) {
  BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}, {"LEARNING", "False"}});
  ASSERT_FALSE(r.boot->bootstrap());
  json local = r.webui.state()["models"]["tavro-local"];
  ASSERT_EQ(local["is_active"], true);
  local["is_active"] = false;
  local["meta"]["hidden"] = true;
  local["meta"]["description"] = "hers";
  ASSERT_EQ(r.webui.post("/api/v1/models/model/update", local), 200);
  ASSERT_FALSE(r.boot->bootstrap());
  json again = r.webui.state()["models"]["tavro-local"];
  EXPECT_EQ(again["is_active"], false);
  EXPECT_EQ(again["meta"]["hidden"], true);
  EXPECT_EQ(again["meta"]["description"], "hers") << "a field she changed is hers";
  EXPECT_EQ(again["meta"]["toolIds"], local["meta"]["toolIds"]);
  // and the status page says so, in either language
  using Notes = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(chatRecordNotes(r.app->p), (Notes{{"Пресет tavro-local: поля владельца", "описание"}}));
  setLang("en");
  EXPECT_EQ(chatRecordNotes(r.app->p), (Notes{{"Preset tavro-local: fields the owner holds", "description"}}));
  setLang("ru");
}

TEST(Bootstrap, AFirstRunCreatesEverythingAndASecondUpdatesItKeepingAHandSetValve) {
  BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}, {"LEARNING", "False"}});
  ASSERT_FALSE(r.boot->bootstrap());
  json s = r.webui.state();
  EXPECT_TRUE(s["tools"].contains("tavro_images"));
  EXPECT_TRUE(s["tools"].contains("tavro_3d"));
  EXPECT_EQ(s["tools"]["tavro_images"]["name"], "Tavro Studio — картинки и видео");
  EXPECT_EQ(s["functions"]["tavro_gpu_wait"]["is_active"], true) << "a new filter is switched on";
  EXPECT_EQ(s["functions"]["tavro_gpu_wait"]["is_global"], false) << "it reaches chats through the presets only";
  json local = s["models"]["tavro-local"];
  EXPECT_EQ(local["base_model_id"], "qwen3:8b");
  // every approved user may read and use what the studio provisions, and nobody but an
  // administrator may change it; the base model's record is hidden from the model list
  auto grants = [](const json& item) {
    std::vector<std::string> out;
    for (auto& g : item["access_grants"]) out.push_back(g["principal_type"].get<std::string>() + ":" +
                                                       g["principal_id"].get<std::string>() + ":" +
                                                       g["permission"].get<std::string>());
    return out;
  };
  const std::vector<std::string> everyone{"user:*:read"};
  EXPECT_EQ(grants(local), everyone);
  EXPECT_EQ(grants(s["models"]["qwen3:8b"]), everyone);
  EXPECT_EQ(s["models"]["qwen3:8b"]["meta"], json({{"hidden", true},
                                                    {"capabilities", {{"memory", false}}},
                                                    {"builtinTools", local["meta"]["builtinTools"]}}))
      << "a chat with the model itself remembers and calls built-in tools as its preset does";
  for (const char* tool : {"tavro_images", "tavro_3d", "tavro_files"}) EXPECT_EQ(grants(s["tools"][tool]), everyone) << tool;
  for (auto& [id, k] : s["knowledge"].items()) EXPECT_EQ(grants(k), everyone) << k["name"];
  EXPECT_EQ(local["name"], "Студия (локально)");
  EXPECT_EQ(local["meta"]["toolIds"], json({"tavro_images", "tavro_3d", "tavro_files"})) << "PC access is on by default";
  json files = s["tools"]["tavro_files"]["valves"];
  EXPECT_EQ(files["workspace"], r.app->p.Workspace.string());
  const Paths& p = r.app->p;
  EXPECT_EQ(files["protected"], p.Settings.string() + ";" + (p.WebuiData / ".webui_secret_key").string() + ";" +
                                    (p.WebuiData / "webui.db").string() + ";" + p.Versions.string() + ";" +
                                    (p.WebuiData / "config.json").string() + ";" +
                                    (p.WebuiData / "old_config.json").string() + ";" +
                                    (p.Runtime / "chat-admin-password.sha256").string());
  EXPECT_EQ(local["meta"]["filterIds"], json({"tavro_gpu_wait"}));
  EXPECT_EQ(local["meta"]["defaultFeatureIds"], json::array()) << "the local model searches once she says so";
  EXPECT_EQ(local["meta"]["capabilities"]["memory"], false) << "learning is off";
  EXPECT_EQ(local["meta"]["knowledge"].size(), 4u);
  EXPECT_EQ(local["params"]["think"], false);
  EXPECT_EQ(local["params"]["function_calling"], "native");
  std::string system = local["params"]["system"];
  EXPECT_EQ(system.find("{{"), std::string::npos) << "both placeholders filled";
  EXPECT_NE(system.find("Отвечай на языке пользователя (по умолчанию — по-русски)"), std::string::npos);
  EXPECT_NE(system.find("Установленные генераторы картинок"), std::string::npos);
  EXPECT_EQ(s["knowledge"].size(), 4u);
  EXPECT_EQ(s["files"].size(), 4u);
  json rec = json::parse(testutil::get(r.app->p.Data / "knowledge.json"));
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec["prompts"]["files"]["prompt_guide.md"]["sha"].get<std::string>().size(), 64u);
  for (auto* p : {"cloud", "grok", "free"}) EXPECT_FALSE(s["models"].contains(std::string("tavro-") + p));

  // a user sets a valve the launcher does not manage and switches the filter off
  json valves = s["tools"]["tavro_images"]["valves"];
  EXPECT_EQ(valves["learning"], false);
  valves["smooth_video"] = false;
  ASSERT_EQ(r.webui.post("/api/v1/tools/id/tavro_images/valves/update", valves), 200);
  ASSERT_EQ(r.webui.post("/api/v1/functions/id/tavro_gpu_wait/toggle", json::object()), 200);
  size_t uploads = r.webui.count("POST", "/api/v1/files/");

  ASSERT_FALSE(r.boot->bootstrap());
  json again = r.webui.state();
  EXPECT_EQ(again["tools"]["tavro_images"]["valves"]["smooth_video"], false) << "kept across runs";
  EXPECT_EQ(again["functions"]["tavro_gpu_wait"]["is_active"], true) << "switched on again";
  EXPECT_EQ(r.webui.count("POST", "/api/v1/functions/id/tavro_gpu_wait/toggle"), 3u) << "on, off by hand, on";
  EXPECT_EQ(r.webui.count("POST", "/api/v1/tools/create"), 3u) << "the second run updates";
  EXPECT_EQ(r.webui.count("POST", "/api/v1/tools/id/tavro_images/update"), 1u);
  EXPECT_EQ(r.webui.count("POST", "/api/v1/models/create"), 2u) << "the preset and its base model's record, once";
  EXPECT_EQ(r.webui.count("POST", "/api/v1/models/model/update"), 1u);
  EXPECT_EQ(r.webui.count("POST", "/api/v1/knowledge/create"), 4u) << "nothing duplicated";
  EXPECT_EQ(r.webui.count("POST", "/api/v1/files/"), uploads) << "unchanged files are not uploaded again";
  EXPECT_EQ(again["knowledge"].size(), 4u);
  EXPECT_EQ(again["models"]["tavro-local"]["meta"]["knowledge"], local["meta"]["knowledge"]);

  // a third run with the filter already on does not toggle it
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_EQ(r.webui.count("POST", "/api/v1/functions/id/tavro_gpu_wait/toggle"), 3u);
}

TEST(Bootstrap, ARunFailingAtACallEndsOrGoesOnAsThatCallMattersAndTheNextRunFinishes) {
  struct Case {
    const char* path;
    bool fatal;
  } cases[] = {
      {"/api/v1/auths/signin", true},
      {"/api/v1/auths/", true},
      {"/api/v1/tools/create", true},
      {"/api/v1/tools/id/tavro_images/valves/update", true},
      {"/api/v1/tools/id/tavro_3d/valves/update", true},
      {"/api/v1/functions/create", false},
      {"/api/v1/functions/id/tavro_gpu_wait/valves/update", false},
      {"/api/v1/knowledge/create", false},
      {"/api/v1/files/", false},
      {"/api/v1/models/create", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}});
    r.webui.set(json{{"status_for", {{c.path, 500}}}});
    Error e = r.boot->bootstrap();
    EXPECT_EQ(bool(e), c.fatal) << e.message();
    if (c.fatal) {
      EXPECT_NE(e.message().find(": 500 "), std::string::npos) << e.message();
    }
    r.webui.set(json{{"status_for", json::object()}});
    ASSERT_FALSE(r.boot->bootstrap());
    json s = r.webui.state();
    EXPECT_EQ(s["knowledge"].size(), 4u);
    EXPECT_EQ(s["models"]["tavro-local"]["meta"]["knowledge"].size(), 4u);
    EXPECT_EQ(s["models"]["tavro-local"]["meta"]["filterIds"], json({"tavro_gpu_wait"}));
    EXPECT_EQ(s["functions"]["tavro_gpu_wait"]["is_active"], true);
  }
}

TEST(Bootstrap, EveryCallOfARunFailingInTurnLeavesTheNextRunAbleToFinish) {
  BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}});
  ASSERT_FALSE(r.boot->bootstrap());
  // every path a whole run uses, in the order it first used it
  std::vector<std::string> paths;
  for (auto& q : r.webui.requests()) {
    std::string path = q[1];
    if (path.rfind("/_fake/", 0) != 0 && std::find(paths.begin(), paths.end(), path) == paths.end())
      paths.push_back(path);
  }
  ASSERT_GE(paths.size(), 15u);
  r.webui.set(json{{"knowledge", json::object()}, {"models", json::object()}});  // start the turns from little
  for (auto& path : paths) {
    SCOPED_TRACE(path);
    r.webui.set(json{{"status_for", {{path, 500}}}});
    (void)r.boot->bootstrap();
    r.webui.set(json{{"status_for", json::object()}});
    ASSERT_FALSE(r.boot->bootstrap());
    json s = r.webui.state();
    EXPECT_EQ(s["tools"].size(), 3u);
    EXPECT_EQ(s["knowledge"].size(), 4u) << "no collection twice";
    EXPECT_EQ(s["models"]["tavro-local"]["meta"]["knowledge"].size(), 4u);
    EXPECT_EQ(s["models"]["tavro-local"]["meta"]["filterIds"], json({"tavro_gpu_wait"}));
    EXPECT_EQ(s["functions"]["tavro_gpu_wait"]["is_active"], true);
  }
}

TEST(Bootstrap, TheChatServerEndingMidRunFailsTheRunAndTheRunAfterItsRestartFinishesWithoutDuplicates) {
  struct Case {
    const char* path;
    const char* when;  // "before": the request is lost; "after": it took effect, its answer is lost
  } cases[] = {
      {"/api/v1/tools/create", "after"},
      {"/api/v1/tools/id/tavro_3d/valves/update", "before"},
      {"/api/v1/functions/id/tavro_gpu_wait/toggle", "after"},
      {"/api/v1/knowledge/create", "before"},
      {"/api/v1/knowledge/create", "after"},
      {"/api/v1/files/", "after"},
      {"/api/v1/models/create", "after"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.when);
    BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}});
    std::string state = "TAVRO_FAKE_OPENWEBUI_STATE=" + (r.dir.path / "webui.state").string();
    auto first = std::make_unique<FakeService>("openwebui", std::vector<std::string>{state});
    int port = first->port;
    r.set({{"OPENWEBUI_PORT", std::to_string(port)}});
    r.app->setEndpoints(Endpoints::of(*r.app->config()));
    first->set(json{{"crash_on", {{c.path, c.when}}}});
    Error e = r.boot->bootstrap();
    EXPECT_TRUE(e) << "a run whose chat server went away is no success";
    ASSERT_TRUE(testutil::waitFor([&] { return first->get("/health").status == 0; }, 5s)) << "it never ended";
    first->child->wait();
    first->child.reset();
    first.reset();

    FakeService again("openwebui", {state}, port);
    ASSERT_FALSE(r.boot->bootstrap());
    json s = again.state();
    EXPECT_EQ(s["tools"].size(), 3u);
    EXPECT_EQ(s["functions"]["tavro_gpu_wait"]["is_active"], true);
    EXPECT_EQ(s["knowledge"].size(), 4u) << "no collection twice";
    json local = s["models"]["tavro-local"];
    EXPECT_EQ(local["meta"]["knowledge"].size(), 4u);
    EXPECT_EQ(local["meta"]["filterIds"], json({"tavro_gpu_wait"}));
    EXPECT_EQ(local["meta"]["toolIds"].size(), 3u);
    std::set<std::string> kids;
    for (auto& k : s["knowledge"].items()) kids.insert(k.key());
    for (auto& k : local["meta"]["knowledge"]) EXPECT_TRUE(kids.count(k["id"].get<std::string>())) << k;
  }
}

TEST(Bootstrap, ValvesFollowTheSettingsAndLeaveUnsetOnesAsHeld) {
  struct Case {
    EnvMap settings;
    json images, threeD;  // expected members; null: not sent
  } cases[] = {
      // an emptied picture setting is its default, pushed as such (the tool would keep an old value)
      {{{"JOB_TIMEOUT_S", "900"}, {"IMAGE_STEPS", "0"}, {"STL_MAX_FACES", ""}, {"IMAGE_MODEL", ""}},
       {{"job_timeout_s", 900}, {"default_image_model", "zimage"}, {"learning", true}, {"language", "ru"}},
       {{"image_steps", 8}, {"max_faces", 1000000}, {"job_timeout_s", 900}}},
      {{{"JOB_TIMEOUT_S", "-5"}, {"IMAGE_STEPS", "12"}, {"STL_MAX_FACES", "5000"}, {"IMAGE_MODEL", "flux"},
        {"LEARNING", "false"}},
       {{"job_timeout_s", nullptr}, {"default_image_model", "flux"}, {"learning", false}},
       {{"image_steps", 12}, {"max_faces", 5000}, {"learning", false}}},
      {{{"JOB_TIMEOUT_S", "soon"}, {"IMAGE_STEPS", "x"}}, {{"job_timeout_s", nullptr}}, {{"image_steps", 8}}},
      {{{"JOB_TIMEOUT_S", ""}}, {{"job_timeout_s", nullptr}}, {{"job_timeout_s", nullptr}}},
      {{{"JOB_TIMEOUT_S", "0"}}, {{"job_timeout_s", nullptr}}, {{"job_timeout_s", nullptr}}},
      // the sign the panel's save lets through
      {{{"JOB_TIMEOUT_S", "+600"}, {"IMAGE_STEPS", "+12"}}, {{"job_timeout_s", 600}}, {{"image_steps", 12}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.images.dump());
    BootRig r(c.settings);
    ASSERT_FALSE(r.boot->bootstrap());
    json iv = r.webui.lastBody("/api/v1/tools/id/tavro_images/valves/update");
    json tv = r.webui.lastBody("/api/v1/tools/id/tavro_3d/valves/update");
    for (auto& [k, v] : c.images.items()) {
      if (v.is_null()) EXPECT_FALSE(iv.contains(k)) << k;
      else EXPECT_EQ(iv[k], v) << k;
    }
    for (auto& [k, v] : c.threeD.items()) {
      if (v.is_null()) EXPECT_FALSE(tv.contains(k)) << k;
      else EXPECT_EQ(tv[k], v) << k;
    }
    EXPECT_EQ(iv["queue_file"], (r.app->p.Data / "queue.json").string());
    EXPECT_EQ(iv["comfyui_url"], r.app->endpoints().comfyui.base());
    EXPECT_TRUE(json::parse(iv["catalog_json"].get<std::string>()).is_object());
    EXPECT_FALSE(json::parse(iv["catalog_json"].get<std::string>()).contains("llm"));
    EXPECT_EQ(tv["workflows_dir"], r.app->p.Workflows.string());
    EXPECT_EQ(tv["image_models_json"], "[]") << "the test catalog lists no 3D generators";
    json fv = r.webui.lastBody("/api/v1/functions/id/tavro_gpu_wait/valves/update");
    EXPECT_EQ(fv["llm_in_ram"], false);
    EXPECT_EQ(fv["language"], "ru");
  }
}

// One reading of an emptied picture setting: the value provisioning pushes to the images tool is the one
// the applied-settings summary shows, also after a value the chat server still holds from before.
TEST(Bootstrap, AnEmptiedPictureSettingIsPushedAsTheSummaryShowsIt) {
  BootRig r({{"IMAGE_MODEL", "flux"}, {"EDIT_QUALITY", "best"}, {"VIDEO_MODEL", "wan"}});
  ASSERT_FALSE(r.boot->bootstrap());
  for (const char* emptied : {"", "  "}) {
    SCOPED_TRACE(std::string("emptied as \"") + emptied + "\"");
    r.set({{"IMAGE_MODEL", emptied}, {"EDIT_QUALITY", emptied}, {"VIDEO_MODEL", emptied}});
    ASSERT_FALSE(r.boot->bootstrap());
    json held = r.webui.state()["tools"]["tavro_images"]["valves"];
    auto cfg = r.app->config();
    auto groups = applied({cfg.get(), Tuning{}, {}, r.dir.path / "no-catalog.json", "", ""});
    auto shown = [&](const std::string& k) {
      for (auto& i : groups.at(1).items)
        if (i.k == k) return i.v;
      return std::string("(no row)");
    };
    EXPECT_EQ(held["default_image_model"], "zimage");
    EXPECT_EQ(held["default_image_model"], shown(T("Картинки")));
    EXPECT_EQ(held["edit_quality"], "fast");
    EXPECT_EQ(held["edit_quality"], shown(T("Правка")));
    EXPECT_EQ(held["video_model"], "rapid");
    EXPECT_EQ(shown(T("Видео")).rfind("rapid", 0), 0u) << shown(T("Видео"));
  }
}

TEST(Bootstrap, CloudPresetsComeAndGoWithTheirRoutes) {
  BootRig r({{"OPENROUTER_API_KEY", "k"}, {"CLOUD_MODEL", "vendor/paid"}, {"FREE_MODEL", "vendor/free:free"},
             {"LOCAL_MODEL", ""}});
  ASSERT_FALSE(r.boot->bootstrap());
  json cloud = r.preset("tavro-cloud"), free = r.preset("tavro-free"), local = r.preset("tavro-local");
  EXPECT_EQ(cloud["base_model_id"], "vendor/paid");
  EXPECT_EQ(cloud["params"]["max_tokens"], 4096);
  EXPECT_EQ(cloud["meta"]["description"].get<std::string>().rfind("vendor/paid через OpenRouter, платно", 0), 0u);
  EXPECT_EQ(free["base_model_id"], "vendor/free:free");
  EXPECT_EQ(local["base_model_id"], "") << "no local model: still written";
  EXPECT_EQ(local["params"]["think"], false);
  EXPECT_TRUE(r.preset("tavro-grok").is_null());

  // the key removed: both cloud presets are deleted before the local one is written
  r.set({{"OPENROUTER_API_KEY", ""}});
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_TRUE(r.preset("tavro-cloud").is_null());
  EXPECT_TRUE(r.preset("tavro-free").is_null());
  EXPECT_FALSE(r.preset("tavro-local").is_null());
  EXPECT_EQ(r.webui.count("POST", "/api/v1/models/model/delete"), 2u) << "only presets that exist are deleted";
}

// What the chat remembers comes from local chats too: a cloud chat, through its preset or its model
// itself, reaches it only once the owner turned memory on for cloud chats, and loses it when she
// turns it off again.
TEST(Bootstrap, OnlyTheLocalChatRemembersUnlessTheOwnerLetsTheCloudOnesToo) {
  BootRig r({{"OPENROUTER_API_KEY", "k"}, {"CLOUD_MODEL", "vendor/paid"}, {"FREE_MODEL", "vendor/free:free"},
             {"LOCAL_MODEL", "qwen3:8b"}});
  auto remembers = [&](const std::string& id) {
    json m = r.webui.state()["models"][id];
    return m["meta"].contains("capabilities") ? m["meta"]["capabilities"].value("memory", true) : true;
  };
  const char* cloudOnes[] = {"tavro-cloud", "tavro-free", "vendor/paid", "vendor/free:free"};
  for (const char* cloud : {"", "False", "True", "False"}) {
    if (*cloud) r.set({{"CLOUD_MEMORY", cloud}});
    ASSERT_FALSE(r.boot->bootstrap());
    bool on = std::string(cloud) == "True";
    for (const char* id : cloudOnes) EXPECT_EQ(remembers(id), on) << id << " with CLOUD_MEMORY=" << cloud;
    EXPECT_TRUE(remembers("tavro-local"));
    EXPECT_TRUE(remembers("qwen3:8b"));
  }
  r.set({{"LEARNING", "False"}, {"CLOUD_MEMORY", "True"}});
  ASSERT_FALSE(r.boot->bootstrap());
  for (const char* id : {"tavro-local", "qwen3:8b", "tavro-cloud", "vendor/paid"}) EXPECT_FALSE(remembers(id)) << id;
}

// A write the chat answers without the record (Open WebUI answers an update its database refused with null)
// was not taken: nothing of it is recorded, so the next run writes the studio's change instead of taking
// the value the chat still holds for the owner's.
TEST(Bootstrap, AWriteTheChatDidNotTakeIsNotRecordedAndTheNextRunMakesIt) {
  BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}});
  ASSERT_FALSE(r.boot->bootstrap());
  ASSERT_EQ(r.preset("tavro-local")["meta"]["capabilities"]["memory"], true);
  r.set({{"LEARNING", "False"}});
  r.webui.set(json{{"answer_for", {{"/api/v1/models/model/update", {{"status", 200}, {"body", nullptr}}}}}});
  r.boot->bootstrap();
  ASSERT_EQ(r.preset("tavro-local")["meta"]["capabilities"]["memory"], true) << "the chat did not take it";
  r.webui.set(json{{"answer_for", json::object()}});
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_EQ(r.preset("tavro-local")["meta"]["capabilities"]["memory"], false);
  json report = ChatRecords::load(r.app->p).doc["report"];
  EXPECT_FALSE(report.contains("owner")) << report;
}

// A records file that cannot be read may still hold the owner's values a studio setting replaced: the run
// that writes the records anew keeps it beside them, as it was, and says where.
TEST(Bootstrap, ARecordsFileThatCannotBeReadIsKeptBesideTheNewOne) {
  BootRig r;
  std::string damaged = R"({"kept": {"preset tavro-local": {"/base_model_id": "her-model"}}, "presets": []})";
  testutil::put(r.app->p.Data / "chat_records.json", damaged);
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_FALSE(ChatRecords::load(r.app->p).unreadable);
  EXPECT_EQ(testutil::get(r.app->p.Data / "chat_records.unreadable.json"), damaged);
  EXPECT_NE(r.logText().find("chat_records.unreadable.json"), std::string::npos) << r.logText();
}

// A tool made again whose valves write fails: the valves recorded for the tool it replaced are not its
// own, so the next run writes them whole even from records that name no chat record (an earlier version's).
TEST(Bootstrap, AToolMadeAgainWhoseValvesFailedGetsThemWholeAtTheNextRun) {
  BootRig r;
  ASSERT_FALSE(r.boot->bootstrap());
  json rec = ChatRecords::load(r.app->p).doc;
  rec.erase("bound");
  testutil::put(r.app->p.Data / "chat_records.json", rec.dump());
  json tools = r.webui.state()["tools"];
  tools.erase("tavro_images");  // deleted in the chat
  r.webui.set({{"tools", tools}});
  r.webui.set(json{{"status_for", {{"/api/v1/tools/id/tavro_images/valves/update", 500}}}});
  EXPECT_TRUE(r.boot->bootstrap());
  r.webui.set(json{{"status_for", json::object()}});
  ASSERT_FALSE(r.boot->bootstrap());
  json valves = r.webui.state()["tools"]["tavro_images"]["valves"];
  EXPECT_TRUE(valves.contains("catalog_json") && valves.contains("queue_file")) << valves;
  EXPECT_FALSE(ChatRecords::load(r.app->p).doc["report"].contains("valves"));
}

TEST(Bootstrap, WithoutTheFilterFileThePresetsCarryNoFilterAndTheRunSucceeds) {
  BootRig r;
  fs::remove(r.app->p.GPUWaitFilter);
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_EQ(r.preset("tavro-local")["meta"]["filterIds"], json::array());
  EXPECT_NE(r.logText().find("gpu wait filter: "), std::string::npos);
}

TEST(Bootstrap, TheLocalPresetThinksOnlyWhenAskedAndTheModelCan) {
  FakeService ollama("ollama");
  ollama.set(json{{"installed", {"qwen3:8b", "gemma3:4b"}},
                  {"capabilities", {{"qwen3:8b", {"completion", "thinking"}}, {"gemma3:4b", {"completion"}}}}});
  struct Case {
    const char *thinking, *model;
    bool think;
  } cases[] = {{"True", "qwen3:8b", true}, {"True", "gemma3:4b", false}, {"False", "qwen3:8b", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.thinking) + " " + c.model);
    BootRig r({{"THINKING", c.thinking}, {"LOCAL_MODEL", c.model}}, ollama.port);
    size_t asked = ollama.count("POST", "/api/show");
    ASSERT_FALSE(r.boot->bootstrap());
    EXPECT_EQ(r.preset("tavro-local")["params"]["think"], c.think);
    EXPECT_EQ(ollama.count("POST", "/api/show") - asked, std::string(c.thinking) == "True" ? 1u : 0u);
  }
}

TEST(Bootstrap, ACollectionDeletedInTheChatServerIsMadeAgainAndAChangedFileReplaced) {
  BootRig r;
  ASSERT_FALSE(r.boot->bootstrap());
  json first = json::parse(testutil::get(r.app->p.Data / "knowledge.json"));
  // a user deletes every collection; a shipped text changes
  r.webui.set(json{{"knowledge", json::object()}});
  testutil::put(r.app->p.Root / "openwebui/knowledge/prompts/prompt_guide.md", "# changed\n");
  ASSERT_FALSE(r.boot->bootstrap());
  json second = json::parse(testutil::get(r.app->p.Data / "knowledge.json"));
  EXPECT_NE(second["prompts"]["id"], first["prompts"]["id"]);
  EXPECT_NE(second["prompts"]["files"]["prompt_guide.md"]["sha"], first["prompts"]["files"]["prompt_guide.md"]["sha"]);
  EXPECT_EQ(r.webui.count("POST", "/api/v1/knowledge/create"), 8u);
  EXPECT_EQ(r.webui.state()["knowledge"].size(), 4u);

  // a changed file in a live collection: the old copy is removed first, then the new one added
  testutil::put(r.app->p.Root / "openwebui/knowledge/prompts/prompt_guide.md", "# changed again\n");
  std::string kid = second["prompts"]["id"], oldFile = second["prompts"]["files"]["prompt_guide.md"]["file_id"];
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_EQ(r.webui.lastBody("/api/v1/knowledge/" + kid + "/file/remove"), json({{"file_id", oldFile}}));
  json third = json::parse(testutil::get(r.app->p.Data / "knowledge.json"));
  EXPECT_NE(third["prompts"]["files"]["prompt_guide.md"]["file_id"], oldFile);
  EXPECT_EQ(r.webui.count("POST", "/api/v1/knowledge/create"), 8u);
}

// With sign-in on the built-in admin@localhost / admin opens nothing once the studio has started:
// the account takes the studio's own password, kept in settings.env, and the studio keeps the API
// key it made; with sign-in off again the built-in password is back, as the chat's page signs in
// with nothing else then.
TEST(Bootstrap, SignInOnReplacesTheBuiltInPasswordAndSignInOffPutsItBack) {
  BootRig r(EnvMap{{"WEBUI_AUTH", "True"}});
  // the chat runs with sign-in on, as the studio starts it then: the built-in account signs in by its
  // name and password
  r.webui.set({{"auth", true}, {"password", "admin"}});
  auto builtinOpens = [&] {
    return r.webui.post("/api/v1/auths/signin", json{{"email", "admin@localhost"}, {"password", "admin"}}) == 200;
  };
  ASSERT_TRUE(builtinOpens());
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_TRUE(r.app->chatSealed);
  EXPECT_FALSE(builtinOpens());
  auto cfg = r.app->config();
  std::string password = cfg->get(settings::ChatAdminPassword);
  EXPECT_EQ(password.size(), 32u);
  EXPECT_EQ(cfg->get(settings::TavroAdminToken), "fake-admin-token") << "the key the chat server made";
  EXPECT_NE(testutil::get(r.app->p.Settings).find("CHAT_ADMIN_PASSWORD=" + password), std::string::npos);
  EXPECT_EQ(r.webui.lastBody("/api/v1/users/admin-1/update"), json({{"password", password}}));
  EXPECT_FALSE(r.preset("tavro-local").is_null());

  // a second run of the same start asks nothing of the built-in password again
  size_t signIns = r.webui.count("POST", "/api/v1/auths/signin");
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_EQ(r.webui.count("POST", "/api/v1/auths/signin"), signIns);

  r.set({{"WEBUI_AUTH", "False"}});
  r.webui.set({{"auth", false}});
  r.app->chatSealed = false;  // a new start
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_TRUE(builtinOpens());
  EXPECT_FALSE(r.app->chatSealed) << "with sign-in off the network stays closed anyway";
  EXPECT_EQ(r.webui.lastBody("/api/v1/users/admin-1/update"), json({{"password", "admin"}}));
}

TEST(Bootstrap, WithSignInOnAndNoWayInTheStartSaysWhatToSet) {
  BootRig r(EnvMap{{"WEBUI_AUTH", "True"}, {"CHAT_ADMIN_PASSWORD", "forgotten-one"}});
  r.webui.set({{"builtin_password", "changed-in-the-chat"}});
  Error e = r.boot->bootstrap();
  EXPECT_NE(e.message().find("CHAT_ADMIN_PASSWORD"), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("TAVRO_ADMIN_TOKEN"), std::string::npos) << e.message();
  EXPECT_EQ(r.webui.count("POST", "/api/v1/tools/create"), 0u);
}

// A suggestion refresh and a printer-valve push started mid-run wait for the run: each reads
// a whole object and posts it back, so one landing inside the run would be overwritten by it.
TEST(Bootstrap, WholeObjectWritesStartedDuringARunWaitForItAndLandAfterIt) {
  BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}});
  ASSERT_FALSE(r.boot->bootstrap());  // the presets exist, so the refresh rewrites one
  auto cfg = r.app->config();
  auto pushing = webuiClient(r.app->endpoints().openwebui, *cfg), refreshing = webuiClient(r.app->endpoints().openwebui, *cfg);
  ASSERT_FALSE(pushing.err);
  ASSERT_FALSE(refreshing.err);
  json fromRun = json::array({{{"title", {"Из", "прогона"}}, {"content", "Из прогона"}}});
  std::vector<suggestion> fresh{{{"Свежая", "подсказка"}, "Свежая подсказка"}};
  std::vector<std::thread> writers;
  r.boot = std::make_unique<Bootstrap>(
      *r.app, *r.models, r.gpu, nullptr, [&] { return fromRun.get<std::vector<json>>(); },
      [&] {
        writers.emplace_back([&] { EXPECT_FALSE(pushPrinterValves(pushing.value, r.app->p, json{{"prints_dir", "/pushed"}})); });
        writers.emplace_back([&] { refreshSuggestions(refreshing.value, r.app->p, fresh, r.app->log); });
        std::this_thread::sleep_for(300ms);  // room for a writer that does not wait to slip in
        return json{{"prints_dir", "/from-run"}};
      });
  ASSERT_FALSE(r.boot->bootstrap());
  for (auto& t : writers) t.join();

  json s = r.webui.state();
  json freshJSON = json::array({fresh.front().toJSON()});
  EXPECT_EQ(s["tools"]["tavro_3d"]["valves"]["prints_dir"], "/pushed");
  EXPECT_EQ(s["models"]["tavro-local"]["meta"]["suggestion_prompts"], freshJSON);
  // in call order: the writers' posts follow the run's last preset write, each writer's read
  // right before its post
  std::vector<std::string> calls;
  std::optional<size_t> runEnd, pushed, refreshed;
  for (auto& q : r.webui.requests()) {
    if (q[1].get<std::string>().rfind("/_fake/", 0) == 0) continue;
    std::string call = q[0].get<std::string>() + " " + q[1].get<std::string>();
    if (call == "POST /api/v1/models/model/update" && q[2]["meta"]["suggestion_prompts"] == fromRun) runEnd = calls.size();
    if (call == "POST /api/v1/models/model/update" && q[2]["meta"]["suggestion_prompts"] == freshJSON)
      refreshed = calls.size();
    if (call == "POST /api/v1/tools/id/tavro_3d/valves/update" && q[2]["prints_dir"] == "/pushed") pushed = calls.size();
    calls.push_back(call);
  }
  ASSERT_TRUE(runEnd && pushed && refreshed);
  EXPECT_GT(*pushed, *runEnd);
  EXPECT_GT(*refreshed, *runEnd);
  EXPECT_EQ(calls[*pushed - 1], "GET /api/v1/tools/id/tavro_3d/valves") << "nothing between the push's read and post";
  EXPECT_EQ(calls[*refreshed - 1], "GET /api/v1/models/model");
}

// A printers.json that cannot be read cleanly never empties the 3D tool's printers: neither a
// provisioning run nor a push after a printer change sends a list, and both say why.
TEST(Bootstrap, APrintersFileThatCannotBeReadLeavesTheToolsPrintersAsTheyAre) {
  BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}});
  ASSERT_FALSE(r.boot->bootstrap());
  auto held = [&] { return r.webui.state()["tools"]["tavro_3d"]["valves"]["printers_json"]; };
  json before = held();
  ASSERT_TRUE(before.is_string());
  ASSERT_NE(before.get<std::string>().find("bambu-p1s"), std::string::npos) << before;
  for (const char* text : {R"({"default": "a", "printers": [{"id": "a", "nozzle": "0.6"}]})", R"({"printers": [)"}) {
    SCOPED_TRACE(text);
    testutil::put(r.app->p.Root / "config/printers.json", text);
    size_t seen = r.logText().size();
    ASSERT_FALSE(r.boot->bootstrap());
    EXPECT_EQ(held(), before) << "the run kept the printers the tool holds";
    EXPECT_NE(r.logText().substr(seen).find("printers.json: "), std::string::npos) << r.logText().substr(seen);
    auto c = webuiClient(r.app->endpoints().openwebui, *r.app->config());
    ASSERT_FALSE(c.err);
    Error unread;
    json valves = toolPrinterValves(r.app->p, *r.app->config(), {}, &unread);
    EXPECT_TRUE(unread);
    ASSERT_FALSE(pushPrinterValves(c.value, r.app->p, valves));
    EXPECT_EQ(held(), before) << "the push kept them too";
    Error pushed = pushPrinterValves(r.app->p, *r.app->config(), r.app->endpoints().openwebui);
    ASSERT_TRUE(pushed) << "the push says the file could not be read";
    EXPECT_NE(pushed.message().find("printers.json: "), std::string::npos) << pushed.message();
    EXPECT_EQ(held(), before);
  }
}

TEST(Bootstrap, ThreeDGeneratorsAreListedWhenTheirFilesAreAllThereOrTheyListNone) {
  struct Case {
    const char* name;
    json image;  // the catalog's 3D picture generators
    const char* single;  // the id in image_model_json; nullptr: not sent
    std::vector<std::string> listed;
  } cases[] = {
      {"first without id", json::array({{{"name", "anon"}}, {{"id", "plain"}, {"files", json::array()}}}), nullptr,
       {"plain"}},
      {"no files listed", json::array({{{"id", "plain"}}}), "plain", {"plain"}},
      {"a file missing",
       json::array({{{"id", "gone"}, {"files", {{{"url", "u"}, {"dest", "checkpoints/gone.safetensors"}}}}},
                    {{"id", "here"}, {"files", {{{"url", "u"}, {"dest", "checkpoints/here.safetensors"}}}}},
                    {{"id", "lora-gone"},
                     {"files", {{{"url", "u"}, {"dest", "checkpoints/here.safetensors"}}}},
                     {"loras", {{{"url", "u"}, {"dest", "loras/gone.safetensors"}}}}}}),
       "gone", {"here"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootRig r;
    testutil::put(r.app->p.Root / "config/catalog_3d.json", json{{"image", c.image}, {"threed", json::array()}}.dump());
    testutil::put(r.models->files.comfyModelPath("checkpoints/here.safetensors"), "x");
    ASSERT_FALSE(r.boot->bootstrap());
    json tv = r.webui.lastBody("/api/v1/tools/id/tavro_3d/valves/update");
    if (c.single) {
      ASSERT_TRUE(tv.contains("image_model_json"));
      EXPECT_EQ(json::parse(tv["image_model_json"].get<std::string>())["id"], c.single);
    } else {
      EXPECT_FALSE(tv.contains("image_model_json"));
    }
    std::vector<std::string> ids;
    for (auto& e : json::parse(tv["image_models_json"].get<std::string>())) ids.push_back(e["id"]);
    EXPECT_EQ(ids, c.listed);
  }
}

TEST(Bootstrap, PCAccessAndItsConfirmSwitchFollowTheirSettings) {
  struct Case {
    const char *access, *confirm;
    bool offered, confirmed;
  } cases[] = {
      {"true", "YES", true, true}, {"1", "on", true, true}, {"Yes", "True", true, true}, {"false", "True", false, false},
      {"on", "True", false, false}, {"true", "False", true, false}, {"true", " off ", true, false},
      {"true", "0", true, false}, {"true", "NO", true, false}, {"true", "\"True\"", true, true},
      {"true", "\"False\"", true, true}, {"true", "maybe", true, true}, {"true", "", true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.access) + " " + c.confirm);
    BootRig r(EnvMap{{"PC_ACCESS", "true"}});
    ASSERT_FALSE(r.boot->bootstrap());  // an earlier run with access on installed the tool
    json before = r.webui.state()["tools"]["tavro_files"];
    r.set({{"PC_ACCESS", c.access}, {"PC_CONFIRM", c.confirm}});
    size_t updates = r.webui.count("POST", "/api/v1/tools/id/tavro_files/update");
    ASSERT_FALSE(r.boot->bootstrap());
    json s = r.webui.state();
    json tools = c.offered ? json({"tavro_images", "tavro_3d", "tavro_files"}) : json({"tavro_images", "tavro_3d"});
    EXPECT_EQ(s["models"]["tavro-local"]["meta"]["toolIds"], tools);
    EXPECT_EQ(s["tools"].contains("tavro_files"), c.offered) << "with access off no account's menu keeps it";
    if (c.offered) {
      EXPECT_EQ(s["tools"]["tavro_files"]["valves"]["confirm"], c.confirmed);
      // a safety switch the reader does not know stays on, and the log says so
      bool unknown = std::string(c.confirm).find_first_of("\"m") != std::string::npos;
      EXPECT_EQ(r.logText().find("PC_CONFIRM=") != std::string::npos, unknown) << r.logText();
      if (unknown) {
        EXPECT_NE(r.logText().find("confirmations of changes stay on"), std::string::npos) << r.logText();
      }
    } else {
      EXPECT_EQ(r.webui.count("DELETE", "/api/v1/tools/id/tavro_files/delete"), 1u);
      EXPECT_EQ(r.webui.count("POST", "/api/v1/tools/id/tavro_files/update"), updates) << "removed, not written";
      // on again: made anew from the shipped file
      r.set({{"PC_ACCESS", "true"}});
      ASSERT_FALSE(r.boot->bootstrap());
      EXPECT_EQ(r.webui.state()["tools"]["tavro_files"]["content"], before["content"]);
    }
  }
}

// The PC-files tool goes with its switch and comes back with it kept to the accounts the owner last
// chose, its valves (all the studio's) set again.
TEST(Bootstrap, ThePCFilesToolMadeAgainKeepsTheOwnersGrants) {
  BootRig r(EnvMap{{"PC_ACCESS", "true"}});
  ASSERT_FALSE(r.boot->bootstrap());
  json tool = r.webui.state()["tools"]["tavro_files"];
  json mine = json::array({{{"principal_type", "user"}, {"principal_id", "owner-1"}, {"permission", "read"}}});
  tool["content"] = testutil::get(r.app->p.FilesTool);
  tool["access_grants"] = mine;
  ASSERT_EQ(r.webui.post("/api/v1/tools/id/tavro_files/update", tool), 200);
  r.set({{"PC_ACCESS", "false"}});
  ASSERT_FALSE(r.boot->bootstrap());
  ASSERT_FALSE(r.webui.state()["tools"].contains("tavro_files"));
  r.set({{"PC_ACCESS", "true"}, {"PC_CONFIRM", "False"}});
  ASSERT_FALSE(r.boot->bootstrap());
  json again = r.webui.state()["tools"]["tavro_files"];
  auto who = [](json grants) {
    for (auto& g : grants) g.erase("id");
    return grants;
  };
  EXPECT_EQ(who(again["access_grants"]), mine);
  EXPECT_EQ(again["valves"]["confirm"], false) << "the studio's valves follow its settings";
  EXPECT_EQ(again["valves"]["workspace"], r.app->p.Workspace.string());
}

TEST(Bootstrap, WithoutAnXAIKeyAHeldGrokPresetIsDeletedBeforeTheOthersAreWritten) {
  BootRig r(EnvMap{{"XAI_API_KEY", ""}});
  json grok{{"id", "tavro-grok"}, {"name", "Студия (Grok)"}, {"base_model_id", "grok-4-fast"},
            {"meta", json::object()}, {"params", json::object()}};
  ASSERT_EQ(r.webui.post("/api/v1/models/create", grok), 200);
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_TRUE(r.preset("tavro-grok").is_null());
  std::optional<size_t> deleted, local;
  size_t i = 0;
  for (auto& q : r.webui.requests()) {
    if (q[1] == "/api/v1/models/model/delete" && q[2]["id"] == "tavro-grok") deleted = i;
    if (q[1] == "/api/v1/models/create" && q[2]["id"] == "tavro-local") local = i;
    ++i;
  }
  ASSERT_TRUE(deleted && local);
  EXPECT_LT(*deleted, *local);
}

// A provider that cannot be checked (no answer, an error, a refused key) takes nothing away: its preset
// stays as the chat holds it and the run says so. Only the owner's removal of the key deletes it.
TEST(Bootstrap, APresetWhoseProviderCannotBeCheckedStaysAsTheChatHoldsIt) {
  BootRig r(EnvMap{{"XAI_API_KEY", "k"}});  // xAI's base is a dead port here
  json grok{{"id", "tavro-grok"}, {"name", "Mine"}, {"base_model_id", "grok-4.3"},
            {"meta", json{{"tags", json::array({json{{"name", "paid"}}})}}}, {"params", json::object()}};
  ASSERT_EQ(r.webui.post("/api/v1/models/create", grok), 200);
  testutil::put(r.app->p.Data / "chat_records.json", R"({"presets": {"tavro-grok": {}}})");  // an earlier run made it
  auto told = [&] {
    for (auto& [what, which] : chatRecordNotes(r.app->p))
      if (which.rfind("tavro-grok (", 0) == 0) return what;
    return std::string();
  };
  for (int run = 1; run <= 2; ++run) {
    ASSERT_FALSE(r.boot->bootstrap());
    EXPECT_EQ(r.preset("tavro-grok")["name"], "Mine") << run;
    EXPECT_EQ(r.preset("tavro-grok")["meta"]["tags"], grok["meta"]["tags"]);
    EXPECT_EQ(r.webui.count("POST", "/api/v1/models/model/delete"), 0u);
    EXPECT_EQ(told(), T("Провайдер не прошёл проверку: пресет оставлен, как его держит чат"));
  }
  r.set({{"XAI_API_KEY", ""}});
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_TRUE(r.preset("tavro-grok").is_null());
  EXPECT_EQ(told(), "");
  // the key given again while xAI does not answer: told, though there is no preset to leave
  r.set({{"XAI_API_KEY", "k"}});
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_TRUE(r.preset("tavro-grok").is_null());
  EXPECT_NE(told(), "");
}

// A preset the studio makes again after the owner's removal of its route keeps the grants she last set,
// also when she set them just before she took the route away, with no run between.
TEST(Bootstrap, APresetMadeAgainKeepsTheGrantsTheOwnerLastSet) {
  for (bool runBetween : {true, false}) {
    SCOPED_TRACE(runBetween ? "a run between" : "no run between");
    BootRig r(EnvMap{{"OPENROUTER_API_KEY", "k"}, {"CLOUD_MODEL", "vendor/paid"}, {"FREE_MODEL", "vendor/free:free"}});
    ASSERT_FALSE(r.boot->bootstrap());
    EXPECT_EQ(grantsOf(r.preset("tavro-cloud")), everyUserReads()) << "shared when first made";
    json mine = json::array({{{"principal_type", "user"}, {"principal_id", "owner-1"}, {"permission", "read"}}});
    ASSERT_EQ(r.webui.post("/api/v1/models/model/access/update", json{{"id", "tavro-cloud"}, {"access_grants", mine}}),
              200);
    ASSERT_EQ(r.webui.post("/api/v1/models/model/access/update",
                           json{{"id", "tavro-free"}, {"access_grants", json::array()}}),
              200);
    if (runBetween) {
      ASSERT_FALSE(r.boot->bootstrap());
    }
    r.set({{"OPENROUTER_API_KEY", ""}});
    ASSERT_FALSE(r.boot->bootstrap());
    ASSERT_TRUE(r.preset("tavro-cloud").is_null());
    r.set({{"OPENROUTER_API_KEY", "k"}});
    ASSERT_FALSE(r.boot->bootstrap());
    EXPECT_EQ(grantsOf(r.preset("tavro-cloud")), mine);
    EXPECT_EQ(grantsOf(r.preset("tavro-free")), json::array());
  }
}

}  // namespace

// A valves update replaces the whole set, so a set that could not be read is never written: the
// user's own valves stay, a tool's failure ends the run, and the filter's is logged.
TEST(Bootstrap, AValveSetThatCannotBeReadIsNeverWrittenOver) {
  const char* deep = "deep";
  struct Case {
    const char* kind;  // "tools" or "functions"
    const char* id;
    bool fatal;
    // "500", "list" (a 200 holding no object), "null" (what the server answers when its own read
    // failed) or "deep" (nested beyond reading)
    const char* answer;
  } cases[] = {
      {"tools", "tavro_images", true, "500"}, {"tools", "tavro_3d", true, "list"},
      {"tools", "tavro_files", true, "500"},  {"functions", "tavro_gpu_wait", false, "500"},
      {"tools", "tavro_images", true, deep},  {"tools", "tavro_3d", true, "null"},
      {"functions", "tavro_gpu_wait", false, "null"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.answer);
    BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}});
    ASSERT_FALSE(r.boot->bootstrap());
    // the user's own choices, made in the chat server
    std::string at = std::string("/api/v1/") + c.kind + "/id/" + c.id + "/valves";
    json own = r.webui.state()[c.kind][c.id]["valves"];
    if (std::string(c.id) == "tavro_gpu_wait") {
      own["max_wait_s"] = 77;
      own["priority"] = 3;
    } else if (std::string(c.id) == "tavro_images") {
      own["smooth_video"] = false;
    }
    ASSERT_EQ(r.webui.post(at + "/update", own), 200);
    own = r.webui.state()[c.kind][c.id]["valves"];
    std::string a = c.answer;
    if (a == "500") r.webui.set(json{{"status_for", {{at, 500}}}});
    if (a == "list") r.webui.set(json{{"answer_for", {{at, {{"status", 200}, {"body", json::array({1})}}}}}});
    if (a == "null") r.webui.set(json{{"answer_for", {{at, {{"status", 200}, {"body", nullptr}}}}}});
    if (a == deep)
      r.webui.set(json{{"answer_for", {{at, {{"status", 200}, {"raw", std::string(100000, '[') + std::string(100000, ']')}}}}}});
    Error e = r.boot->bootstrap();
    EXPECT_EQ(bool(e), c.fatal) << e.message();
    if (c.fatal) {
      EXPECT_NE(e.message().find(at), std::string::npos) << e.message();
    } else {
      EXPECT_NE(r.logText().find("gpu wait filter valves: GET " + at), std::string::npos) << r.logText();
    }
    EXPECT_EQ(r.webui.state()[c.kind][c.id]["valves"], own) << "the held set is as the user left it";
  }
}

TEST(Bootstrap, ThePrinterPushWritesOnlyAfterAGoodRead) {
  BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}});
  ASSERT_FALSE(r.boot->bootstrap());
  auto cfg = r.app->config();
  auto c = webuiClient(r.app->endpoints().openwebui, *cfg);
  ASSERT_FALSE(c.err);
  std::string at = "/api/v1/tools/id/tavro_3d/valves";
  json held = r.webui.state()["tools"]["tavro_3d"]["valves"];
  r.webui.set(json{{"status_for", {{at, 500}}}});
  Error e = pushPrinterValves(c.value, r.app->p, json{{"prints_dir", "/pushed"}});
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("GET " + at + ": 500"), std::string::npos) << e.message();
  EXPECT_EQ(r.webui.count("POST", at + "/update"), 1u) << "only the run's own write";
  EXPECT_EQ(r.webui.state()["tools"]["tavro_3d"]["valves"], held);
  r.webui.set(json{{"status_for", json::object()}});
  ASSERT_FALSE(pushPrinterValves(c.value, r.app->p, json{{"prints_dir", "/pushed"}}));
  json now = r.webui.state()["tools"]["tavro_3d"]["valves"];
  EXPECT_EQ(now["prints_dir"], "/pushed");
  EXPECT_EQ(now["workflows_dir"], held["workflows_dir"]) << "the rest of the set kept";
}

// The toggle flips the flag, so it is sent only on a filter known to be off, and its answer must
// say the filter is on; a filter of unknown state is left as it is and no preset counts on it.
TEST(Bootstrap, TheFilterIsToggledOnlyWhenItIsKnownToBeOff) {
  BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}});
  ASSERT_FALSE(r.boot->bootstrap());
  const std::string at = "/api/v1/functions/id/tavro_gpu_wait", toggle = at + "/toggle";
  ASSERT_EQ(r.webui.count("POST", toggle), 1u);

  // the server's answer does not say whether it is on
  r.webui.set(json{{"answer_for", {{at, {{"status", 200}, {"body", {{"id", "tavro_gpu_wait"}}}}}}}});
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_EQ(r.webui.count("POST", toggle), 1u) << "not toggled blind";
  EXPECT_EQ(r.webui.state()["functions"]["tavro_gpu_wait"]["is_active"], true) << "still on";
  EXPECT_EQ(r.preset("tavro-local")["meta"]["filterIds"], json::array());
  EXPECT_NE(r.logText().find("gpu wait filter: the chat server does not say whether it is on"), std::string::npos);

  // switched off by a user; the toggle's answer says it is still off
  r.webui.set(json{{"answer_for", json::object()}});
  ASSERT_EQ(r.webui.post(toggle, json::object()), 200);
  r.webui.set(json{{"answer_for", {{toggle, {{"status", 200}, {"body", {{"id", "tavro_gpu_wait"}, {"is_active", false}}}}}}}});
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_EQ(r.preset("tavro-local")["meta"]["filterIds"], json::array());
  EXPECT_NE(r.logText().find("gpu wait filter: it is still off after switching it on"), std::string::npos);

  // answered as it should be: switched on once, listed again
  r.webui.set(json{{"answer_for", json::object()}});
  ASSERT_FALSE(r.boot->bootstrap());
  EXPECT_EQ(r.webui.state()["functions"]["tavro_gpu_wait"]["is_active"], true);
  EXPECT_EQ(r.preset("tavro-local")["meta"]["filterIds"], json({"tavro_gpu_wait"}));
}

// A toggle whose answer does not say the state is followed by one more read: the filter is
// listed only when that read shows it on, and the step fails with its reason otherwise.
TEST(Bootstrap, AToggleAnsweredWithoutAStateIsCheckedByReadingTheFilterAgain) {
  const std::string at = "/api/v1/functions/id/tavro_gpu_wait", toggle = at + "/toggle";
  json noState{{"status", 200}, {"body", {{"id", "tavro_gpu_wait"}}}, {"handled", true}};
  struct Case {
    const char* name;
    bool switchedOff;  // provisioned once, then switched off by a user; else a first run
    json answers;      // odd answers of the fake chat server, by path
    bool listed;
    const char* log;   // what the step says when it fails
  } cases[] = {
      {"no is_active, switched", true, {{toggle, noState}}, true, nullptr},
      {"null, switched", true, {{toggle, {{"status", 200}, {"body", nullptr}, {"handled", true}}}}, true, nullptr},
      {"is_active as text", true,
       {{toggle, {{"status", 200}, {"body", {{"is_active", "true"}}}, {"handled", true}}}}, true, nullptr},
      {"no is_active, nothing done", true, {{toggle, {{"status", 200}, {"body", {{"id", "tavro_gpu_wait"}}}}}}, false,
       "gpu wait filter: it is still off after switching it on"},
      {"state unreadable afterwards", false,
       {{at, {{"status", 404}, {"body", {{"detail", "gone"}}}}}, {toggle, noState}}, false,
       "gpu wait filter: the chat server does not say whether it is on after switching it on"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    BootRig r(EnvMap{{"LOCAL_MODEL", "qwen3:8b"}});
    size_t toggles = 0;
    if (c.switchedOff) {
      ASSERT_FALSE(r.boot->bootstrap());
      ASSERT_EQ(r.webui.post(toggle, json::object()), 200);
      ASSERT_EQ(r.webui.state()["functions"]["tavro_gpu_wait"]["is_active"], false);
      toggles = r.webui.count("POST", toggle);
    }
    r.webui.set(json{{"answer_for", c.answers}});
    ASSERT_FALSE(r.boot->bootstrap()) << "a filter failure is logged only";
    EXPECT_EQ(r.webui.count("POST", toggle), toggles + 1) << "switched once";
    EXPECT_EQ(r.preset("tavro-local")["meta"]["filterIds"], c.listed ? json({"tavro_gpu_wait"}) : json::array());
    if (c.log) {
      EXPECT_NE(r.logText().find(c.log), std::string::npos) << r.logText();
    } else {
      EXPECT_EQ(r.logText().find("gpu wait filter:"), std::string::npos) << r.logText();
    }
  }
}

// A run that ends early tells again what the last run found of the records it did not reach, and of
// none it did: a preset another account held, free again and made by the studio before the run
// failed, is the studio's, not told as hers nor kept off the owner's chats.
TEST(Bootstrap, ARunThatEndsEarlyTellsNoPresetItMadeAsAnotherAccounts) {
  BootRig r({{"OPENROUTER_API_KEY", "k"}, {"CLOUD_MODEL", "vendor/paid"}, {"FREE_MODEL", "vendor/free:free"},
             {"LOCAL_MODEL", "qwen3:8b"}});
  ASSERT_FALSE(r.boot->bootstrap());
  json models = r.webui.state()["models"];
  models["tavro-free"]["user_id"] = "alice";
  r.webui.set(json{{"models", models}});
  ASSERT_FALSE(r.boot->bootstrap());
  ASSERT_EQ(foreignPresets(r.app->p), std::set<std::string>{"tavro-free"});

  // Alice deleted hers; the studio makes it again, and the run fails at the next preset's update
  models = r.webui.state()["models"];
  models.erase("tavro-free");
  r.webui.set(json{{"models", models}, {"status_for", {{"/api/v1/models/model/update", 500}}}});
  ASSERT_TRUE(r.boot->bootstrap());
  ASSERT_FALSE(r.preset("tavro-free").is_null());
  ASSERT_NE(r.preset("tavro-free")["user_id"], "alice");
  EXPECT_EQ(foreignPresets(r.app->p), std::set<std::string>{});
  for (auto& [label, what] : chatRecordNotes(r.app->p)) EXPECT_EQ(what.find("tavro-free"), std::string::npos) << label;
}
