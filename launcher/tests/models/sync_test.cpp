// Tracking and pruning of what the studio placed; Ollama pulls; update checks and staged versions.
#include "models/models_rig.hpp"
#include "support/fakeservice.hpp"
#include "models/records.hpp"
#include "tavro/platform/file.hpp"

using namespace tavro;
using namespace modeltest;

namespace {

json manifest(const std::vector<std::tuple<std::string, std::vector<std::string>>>& comfy,
              const std::vector<std::tuple<std::string, std::vector<std::string>>>& ollama = {}) {
  json m{{"comfyui", json::array()}, {"ollama", json::array()}};
  for (auto& [dest, profiles] : comfy)
    m["comfyui"].push_back({{"name", dest}, {"url", "https://huggingface.co/x/resolve/main/" + dest}, {"dest", dest},
                            {"profiles", profiles}});
  for (auto& [tag, profiles] : ollama) m["ollama"].push_back({{"name", tag}, {"tag", tag}, {"profiles", profiles}});
  return m;
}

}  // namespace

TEST(PruneComfy, RemovesOnlyTrackedFilesThatNoListKnows) {
  ModelsRig r;
  r.writeJSON("models.json", manifest({{"a/moved.safetensors", {"4090"}}, {"a/kept.safetensors", {"12gb"}},
                                       {"a/dropped.safetensors", {"12gb"}}, {"vae/sdxl_vae.safetensors", {"12gb"}}}));
  for (auto d : {"a/moved.safetensors", "a/kept.safetensors", "a/dropped.safetensors", "vae/sdxl_vae.safetensors",
                 "user/own.safetensors"})
    r.lay(r.models() / d);
  InstallState st;  // the studio placed the four listed files
  for (auto d : {"a/moved.safetensors", "a/kept.safetensors", "a/dropped.safetensors", "vae/sdxl_vae.safetensors"})
    st.m[std::string("model:") + d] = r.placedRecord(r.models() / d, "1.0.0");
  r.saveState(st);
  // the next release drops two entries; one of them is still a catalog file name
  r.writeJSON("models.json", manifest({{"a/moved.safetensors", {"4090"}}, {"a/kept.safetensors", {"12gb"}}}));
  r.lay(r.models() / "a/dropped.safetensors.new");
  r.lay(r.models() / "a/dropped.safetensors.part");
  st.m["etag:a/dropped.safetensors"] = "e1";
  auto removed = r.m->groups.pruneComfyModels(st);
  EXPECT_EQ(removed, std::vector<std::string>{"a/dropped.safetensors"});
  for (auto s : {"", ".new", ".part"}) EXPECT_FALSE(fs::exists(r.models() / ("a/dropped.safetensors" + std::string(s))));
  EXPECT_EQ(st.m.count("etag:a/dropped.safetensors"), 0u);
  EXPECT_TRUE(fs::exists(r.models() / "a/moved.safetensors")) << "another profile's file stays";
  EXPECT_TRUE(fs::exists(r.models() / "vae/sdxl_vae.safetensors")) << "a catalog file name keeps it";
  EXPECT_TRUE(fs::exists(r.models() / "user/own.safetensors"));
  EXPECT_EQ(syncSummary(removed, {}), "удалены модели, которых больше нет в списке: dropped.safetensors");
  EXPECT_EQ(syncSummary({}, {}), "");
}

namespace {

// Catalog files that exist but cannot be trusted: "" as content puts a folder in the file's place.
const std::pair<std::string, std::string> brokenCatalogs[] = {
    {"catalog.json", "{ not json"},
    {"catalog_3d.json", "{ not json"},
    {"custom_models.json", "{ not json"},
    {"custom_models.json", ""},
    {"catalog_3d.json", ""},
    {"catalog.json", R"({"image": {"id": "zimage"}})"},
    {"custom_models.json", R"({"llm": {"tag": "hf.co/a/b:Q4_K_M"}})"},
    {"custom_models.json", R"({"llm": ["hf.co/a/b:Q4_K_M"]})"},
    {"catalog_3d.json", R"({"image": [{"id": "x", "files": "a.safetensors"}]})"},
    {"catalog.json", R"({"edit": []})"},
    {"catalog.json", "[]"},
    {"custom_models.json", R"({"image": [{"id": "x", "files": [{"names": "a.safetensors", "dest": "a/a.safetensors"}]}]})"},
    {"catalog_3d.json", R"({"image": [{"id": "x", "files": [{"names": ["a.safetensors"], "dest": 7}]}]})"},
};

void putBroken(ModelsRig& r, const std::pair<std::string, std::string>& b) {
  fs::remove_all(r.cfgFile(b.first));
  if (b.second.empty()) fs::create_directories(r.cfgFile(b.first) / "x");
  else testutil::put(r.cfgFile(b.first), b.second);
}

}  // namespace

TEST(PruneComfy, ABrokenCatalogNeverMakesItDeleteAndIsToldOnce) {
  for (auto& bad : brokenCatalogs) {
    std::string broken = bad.first;
    SCOPED_TRACE(bad.second);
    ModelsRig r;
    r.writeJSON("models.json", manifest({}));
    r.lay(r.models() / "vae/sdxl_vae.safetensors");
    InstallState st;
    st.m["model:vae/sdxl_vae.safetensors"] = "1.0.0";
    putBroken(r, bad);
    EXPECT_TRUE(r.m->groups.pruneComfyModels(st).empty()) << broken;
    EXPECT_TRUE(r.m->groups.pruneComfyModels(st).empty());
    EXPECT_TRUE(fs::exists(r.models() / "vae/sdxl_vae.safetensors")) << broken;
    std::string log = r.logText();
    size_t first = log.find("model sync: skipped, " + broken);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("model sync: skipped", first + 1), std::string::npos) << "told once per change";
  }
}

// A folder link the user made below the models folder (diffusion_models on another disk) is
// theirs and followed: what the studio placed through it is pruned like any other file. A
// dest whose name climbs out of the folder is never followed.
TEST(PruneComfy, FollowsTheUsersFolderLinkButNeverADestThatClimbsOut) {
  ModelsRig r;
  testutil::TempDir disk, outside;
  r.writeJSON("models.json", manifest({}));
  r.lay(disk.path / "placed.safetensors");
  r.lay(outside.path / "victim.safetensors");
  fs::create_directories(r.models());
  fs::create_directory_symlink(disk.path, r.models() / "linked");
  InstallState st;
  st.m["model:linked/placed.safetensors"] = r.placedRecord(disk.path / "placed.safetensors");
  std::string climbing = "model:../../../" + outside.path.string().substr(1) + "/victim.safetensors";
  // after the link, ".." is the other disk's parent, where the victim's folder lies beside it
  std::string climbingThroughLink = "model:linked/../" + outside.path.filename().string() + "/victim.safetensors";
  st.m[climbing] = "1";
  st.m[climbingThroughLink] = "1";
  r.m->groups.pruneComfyModels(st);
  EXPECT_FALSE(fs::exists(disk.path / "placed.safetensors")) << "placed through the user's link, pruned";
  EXPECT_EQ(st.m.count("model:linked/placed.safetensors"), 0u);
  EXPECT_TRUE(fs::exists(outside.path / "victim.safetensors"));
}

// A refusal that can pass keeps the record for the next start; one with a lasting cause is told
// once and the record dropped, the file left as it is.
TEST(PruneComfy, AFileInUseIsKeptAndRetriedOneRefusedForGoodIsToldOnce) {
  struct Case {
    const char* what;
    std::errc refusal;
    bool kept;
  } cases[] = {
      {"busy", std::errc::device_or_resource_busy, true},
      {"interrupted", std::errc::interrupted, true},
      {"no write right", std::errc::permission_denied, false},
      {"a read-only mount", std::errc::read_only_file_system, false},
      {"short of memory", std::errc::not_enough_memory, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelsRig r;
    r.writeJSON("models.json", manifest({}));
    r.lay(r.models() / "held.safetensors");
    r.files.removeFile = [&](const fs::path& p) {
      std::error_code ec;
      if (p.filename() == "held.safetensors") return std::make_error_code(c.refusal);
      fs::remove(p, ec);
      return ec;
    };
    InstallState st;
    st.m["model:held.safetensors"] = r.placedRecord(r.models() / "held.safetensors");
    st.m["etag:held.safetensors"] = "e";
    st.m["model:vanished.safetensors"] = "1";
    auto removed = r.m->groups.pruneComfyModels(st);
    EXPECT_EQ(removed, std::vector<std::string>{"vanished.safetensors"}) << "a file deleted by hand counts as removed";
    EXPECT_TRUE(fs::exists(r.models() / "held.safetensors"));
    EXPECT_EQ(st.m.count("model:held.safetensors"), c.kept ? 1u : 0u);
    EXPECT_EQ(st.m.count("etag:held.safetensors"), c.kept ? 1u : 0u);
    std::string why = std::make_error_code(c.refusal).message();
    EXPECT_NE(r.logText().find("model sync: cannot delete held.safetensors: " + why), std::string::npos);
    EXPECT_EQ(r.logText().find("model sync: held.safetensors is no longer recorded: " + why) != std::string::npos, !c.kept)
        << r.logText();
  }
}

TEST(PruneOllama, DeletesOnlyRecordedTagsNothingWantsAndTakes404AsGone) {
  ModelsRig r;
  r.writeJSON("models.json", manifest({}, {{"embed:1", {"12gb"}}, {"other:1", {"4090"}}}));
  r.local = "local:1";
  InstallState st;
  for (auto t : {"embed:1", "other:1", "local:1", "huihui_ai/gemma-4-abliterated:12b", "refused:1", "missing:1"})
    st.m[std::string("ollama:") + t] = "1.0.0";
  std::vector<std::string> asked;
  r.http.setHandler([&](const HttpRequest& q) {
    std::string model = json::parse(q.body)["model"];
    asked.push_back(model);
    if (model == "refused:1") return httpReply(500, R"({"error": "model is busy, not found later"})");
    if (model == "missing:1") return httpReply(404, R"({"error": "model 'missing:1' not found"})");
    return httpReply(200, "{}");
  });
  auto removed = r.m->groups.pruneOllamaModels(st);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"missing:1", "other:1"}));
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"missing:1", "other:1", "refused:1"}));
  EXPECT_EQ(st.m.count("ollama:refused:1"), 1u) << "\"not found\" inside another failure is no deletion";
  EXPECT_EQ(st.m.count("ollama:huihui_ai/gemma-4-abliterated:12b"), 1u) << "the catalog's models are kept";
}

TEST(PruneOllama, ABrokenCatalogNeverMakesItDeleteAPulledModelAndIsToldOnce) {
  for (auto& bad : brokenCatalogs) {
    SCOPED_TRACE(bad.first + " " + bad.second);
    ModelsRig r;
    r.writeJSON("models.json", manifest({}));
    InstallState st;
    st.m["ollama:hf.co/a/b:Q4_K_M"] = "1.0.0";  // a custom model pulled earlier
    putBroken(r, bad);
    int deletes = 0;
    r.http.setHandler([&](const HttpRequest&) {
      ++deletes;
      return httpReply(200, "{}");
    });
    EXPECT_TRUE(r.m->groups.pruneOllamaModels(st).empty());
    EXPECT_TRUE(r.m->groups.pruneOllamaModels(st).empty());
    EXPECT_EQ(deletes, 0);
    EXPECT_EQ(st.m.count("ollama:hf.co/a/b:Q4_K_M"), 1u);
    std::string log = r.logText();
    size_t first = log.find("model sync: skipped, " + bad.first);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("model sync: skipped", first + 1), std::string::npos) << "told once per change";
  }
}

TEST(PullProgress, SumsLayersReportsAtMostOnceASecondAndTellsFailures) {
  struct Case {
    std::string name;
    long status;
    std::string body;
    bool transferred;
    std::string err;
  } cases[] = {
      {"fetching", 200,
       "{\"status\":\"pulling manifest\"}\nnot json\n{\"digest\":\"a\",\"total\":100,\"completed\":10}\n"
       "{\"digest\":\"b\",\"total\":50,\"completed\":50}\n{\"digest\":\"a\",\"total\":100,\"completed\":100}\n"
       "{\"status\":\"success\"}\n",
       true, ""},
      {"complete already", 200, "{\"digest\":\"a\",\"total\":100,\"completed\":100}\n{\"status\":\"success\"}", false, ""},
      {"error line", 200, "{\"digest\":\"a\",\"total\":100,\"completed\":1}\n{\"error\":\"pull model manifest: file does not exist\"}\n",
       false, "pull model manifest: file does not exist"},
      {"plain text 500", 500, "Internal Server Error\n", false, "POST /api/pull: 500 Internal Server Error"},
      {"status only", 404, "{\"status\":\"x\"}\n", false, "POST /api/pull: 404 {\"status\":\"x\"}"},
  };
  for (auto& c : cases) {
    FakeHttpClient http;
    http.setChunkSize(7);
    http.setHandler([&](const HttpRequest&) { return httpReply(c.status, c.body); });
    std::vector<std::pair<int64_t, int64_t>> seen;
    CancelToken never;
    PullResult r = pullProgress(never, "http://127.0.0.1:1", "m:1", [&](int64_t d, int64_t t) { seen.push_back({d, t}); }, http);
    EXPECT_EQ(r.transferred, c.transferred) << c.name;
    EXPECT_EQ(r.err ? r.err.message() : "", c.err) << c.name;
    if (c.name == "fetching") {
      EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{10, 100}})) << "the first report only";
    }
    auto q = http.requests().at(0);
    EXPECT_EQ(json::parse(q.body), (json{{"model", "m:1"}, {"stream", true}}));
  }
}

TEST(UpdateOllama, PullsEveryModelAndTheLocalOneOnce) {
  ModelsRig r;
  r.local = "b:1";
  r.states(true, false, false);
  InstallState pulled;
  pulled.m["ollama:a:1"] = "1.0";  // the studio's pulls
  pulled.m["ollama:b:1"] = "1.0";
  r.saveState(pulled);
  r.http.setHandler([](const HttpRequest& q) {
    if (q.url.find("/api/tags") != std::string::npos) return httpReply(200, R"({"models": [{"name": "a:1"}, {"name": "b:1"}]})");
    std::string model = json::parse(q.body)["model"];
    return httpReply(200, model == "a:1" ? "{\"digest\":\"d\",\"total\":9,\"completed\":1}\n" : "{\"status\":\"success\"}\n");
  });
  std::vector<std::string> reports;
  auto got = r.m->updates.UpdateOllama([&](const std::string& s) { reports.push_back(s); });
  EXPECT_EQ(got.value, "Обновлено: a:1");
  EXPECT_EQ(reports, std::vector<std::string>{"a:1: 11%"});
  EXPECT_EQ(r.http.requests().size(), 3u);
  r.local = "";
  r.http.setHandler([](const HttpRequest&) { return httpReply(200, R"({"models": []})"); });
  EXPECT_EQ(r.m->updates.UpdateOllama(nullptr).value, "Всё актуально (проверено моделей: 0)");
  r.states(false, false, false);
  EXPECT_EQ(r.m->updates.UpdateOllama(nullptr).err.message(), "Ollama не запущена — сначала «Запустить»");
}

// Against the project's fake Ollama: only the models the studio pulled are pulled again. One made
// here under a registry's name (ollama create) is left as it is, and so is a local model she
// already has that the studio never pulled; the answer names what was left alone.
TEST(UpdateOllama, PullsOnlyWhatTheStudioPulled) {
  testutil::FakeService ollama("ollama");
  ModelsRig r;
  r.m = std::make_unique<Models>(*r.app, r.progress, r.gpu, ModelSeams{&curlClient(), &r.fit, &r.files, {}});
  Endpoints e = r.app->endpoints();
  e.ollama.port = ollama.port;
  r.app->setEndpoints(e);
  r.states(true, false, false);
  for (const char* m : {"qwen3:8b", "llama3.2", "mistral:7b"}) ASSERT_EQ(ollama.post("/api/pull", {{"model", m}}), 200);
  InstallState st;
  st.m["ollama:qwen3:8b"] = "1.0";  // pulled by the studio; the others are hers
  r.saveState(st);
  r.local = "mistral:7b";
  size_t before = ollama.count("POST", "/api/pull");
  auto got = r.m->updates.UpdateOllama(nullptr);
  ASSERT_FALSE(got.err) << got.err.message();
  std::vector<std::string> pulled;
  auto reqs = ollama.requests();
  for (size_t i = 0, seen = 0; i < reqs.size(); ++i)
    if (reqs[i][0] == "POST" && reqs[i][1] == "/api/pull" && ++seen > before) pulled.push_back(reqs[i][2]["model"]);
  EXPECT_EQ(pulled, std::vector<std::string>{"qwen3:8b"});
  EXPECT_EQ(got.value, "Всё актуально (проверено моделей: 1). Не тронуты модели, которые скачала не студия: llama3.2, mistral:7b");
}

// A pull recorded by an older studio under another spelling of the name is still the studio's,
// and Ollama may list a model in another letter case than the record's.
TEST(UpdateOllama, ARecordUnderAnotherSpellingIsTheStudiosPull) {
  ModelsRig r;
  r.states(true, false, false);
  InstallState st;
  st.m["ollama:Qwen3:8B"] = "1.0";
  st.m["ollama:registry.ollama.ai/library/llama3.2:latest"] = "1.0";
  st.m["ollama:phi4"] = "1.0";
  r.saveState(st);
  r.http.setHandler([](const HttpRequest& q) {
    if (q.url.find("/api/tags") != std::string::npos)
      return httpReply(200, R"({"models": [{"name": "qwen3:8b"}, {"name": "llama3.2:latest"}, {"name": "PHI4:latest"}, {"name": "hers:1"}]})");
    return httpReply(200, "{\"status\":\"success\"}\n");
  });
  auto got = r.m->updates.UpdateOllama(nullptr);
  ASSERT_FALSE(got.err) << got.err.message();
  std::vector<std::string> pulled;
  for (auto& q : r.http.requests())
    if (q.url.find("/api/pull") != std::string::npos) pulled.push_back(json::parse(q.body)["model"]);
  EXPECT_EQ(pulled, (std::vector<std::string>{"qwen3:8b", "llama3.2:latest", "PHI4:latest"}));
  EXPECT_EQ(got.value, "Всё актуально (проверено моделей: 3). Не тронуты модели, которые скачала не студия: hers:1");
}

// Without Ollama's list nothing was checked: the job says what failed, never "up to date".
TEST(UpdateOllama, AFailedListOfModelsIsTheJobsError) {
  ModelsRig r;
  r.states(true, false, false);
  for (auto answer : {httpReply(500, "boom"), httpReply(200, "not json")}) {
    r.http.setHandler([&](const HttpRequest&) { return answer; });
    auto got = r.m->updates.UpdateOllama(nullptr);
    ASSERT_TRUE(got.err) << got.value;
    EXPECT_EQ(got.err.message().rfind("не удалось получить список моделей Ollama: ", 0), 0u) << got.err.message();
    EXPECT_EQ(r.http.requests().back().url.find("/api/pull"), std::string::npos) << "nothing is pulled";
  }
}

TEST(RemoteETag, ReadsTheFirstAnswerOnly) {
  struct Case {
    Result<HttpResponse> answer;
    std::string etag;
    int64_t size;
    std::string err;
  } cases[] = {
      {httpReply(302, "", {{"X-Linked-Etag", "\"abc\""}, {"X-Linked-Size", "123"}, {"ETag", "\"other\""}}), "abc", 123, ""},
      {httpReply(200, "", {{"ETag", "W/\"x\""}, {"Content-Length", "77"}}), "W/\"x", 77, ""},
      {httpReply(200, "", {{"X-Linked-Size", "nope"}}), "", 0, ""},
      {httpReply(404, ""), "", 0, "404 Not Found"},
      // sizes of more digits than a 64-bit count holds are no sizes, never a wrapped number
      {httpReply(200, "", {{"X-Linked-Size", "99999999999999999999999"}, {"Content-Length", "77"}}), "", 77, ""},
      {httpReply(200, "", {{"Content-Length", "18446744073709551616"}}), "", -1, ""},
      {httpReply(200, "", {{"X-Linked-Size", "12abc"}}), "", -1, ""},
  };
  for (auto& c : cases) {
    FakeHttpClient http;
    http.setHandler([&](const HttpRequest&) { return c.answer; });
    RemoteTag t = remoteETag("https://huggingface.co/f", "tok", http);
    EXPECT_EQ(t.etag, c.etag);
    if (c.err.empty() && c.size > 0) {
      EXPECT_EQ(t.size, c.size);
    }
    if (c.size < 0) {
      EXPECT_LE(t.size, 0) << "no size known";
    }
    EXPECT_EQ(t.err ? t.err.message() : "", c.err);
    auto q = http.requests().at(0);
    EXPECT_EQ(q.method, "HEAD");
    EXPECT_EQ(q.headers.at("User-Agent"), "Tavro-Studio");
    EXPECT_EQ(q.headers.at("Authorization"), "Bearer tok");
  }
}

TEST(UpdateComfyModels, StagesANewVersionThatTheNextStartSwapsIn) {
  tavro::testing::FileServer srv;
  srv.put("/f", served("version two"));
  ModelsRig r;
  json m = manifest({{"a/f.safetensors", {"12gb"}}, {"a/missing.safetensors", {"12gb"}}, {"a/other.safetensors", {"4090"}}});
  m["comfyui"][0]["url"] = srv.url("/f");
  m["comfyui"][1]["url"] = srv.url("/missing");
  r.writeJSON("models.json", m);
  r.lay(r.models() / "a/f.safetensors", 11);  // "version two" has 11 bytes too
  InstallState placed;
  placed.m["model:a/f.safetensors"] = r.placedRecord(r.models() / "a/f.safetensors");
  r.saveState(placed);
  std::string etag = "e1";
  r.http.setHandler([&](const HttpRequest& q) {
    if (q.url.find("/missing") != std::string::npos) return httpReply(404, "");
    return httpReply(200, "", {{"ETag", "\"" + etag + "\""}, {"Content-Length", "11"}});
  });
  auto first = r.m->updates.UpdateComfyModels(nullptr);
  EXPECT_EQ(first.value,
            "Проверено моделей: 1, новых версий нет. Не установлены (скачаются при запуске): a/missing.safetensors");
  EXPECT_EQ(r.state().get("etag:a/f.safetensors"), "e1") << "a file found without a record is taken as current";

  etag = "e2";
  auto second = r.m->updates.UpdateComfyModels(nullptr);
  EXPECT_EQ(second.value.rfind("Скачаны новые версии: a/f.safetensors. Применятся при перезапуске", 0), 0u) << second.value;
  EXPECT_EQ(testutil::get(r.models() / "a/f.safetensors.new"), "version two");
  EXPECT_EQ(r.state().get("pending:a/f.safetensors"), "e2");

  InstallState st = r.state();
  r.m->updates.applyPendingModels(st);
  EXPECT_EQ(testutil::get(r.models() / "a/f.safetensors"), "version two");
  EXPECT_FALSE(fs::exists(r.models() / "a/f.safetensors.new"));
  EXPECT_EQ(st.get("etag:a/f.safetensors"), "e2");
  EXPECT_EQ(st.m.count("pending:a/f.safetensors"), 0u);
  EXPECT_NE(r.logText().find("model updated: a/f.safetensors"), std::string::npos);
}

namespace {

// An installed file the studio placed with "version two" waiting beside it, the given pending
// entry (none when empty) and a host whose version is remoteTag and whose file is "version three".
struct StagedRig {
  tavro::testing::FileServer srv;
  ModelsRig r;
  StagedRig(const std::string& pending, const std::string& remoteTag, int64_t remoteSize) {
    srv.put("/f", served("version three"));
    json m = manifest({{"a/f.safetensors", {"12gb"}}});
    m["comfyui"][0]["url"] = srv.url("/f");
    r.writeJSON("models.json", m);
    r.lay(r.models() / "a/f.safetensors", 3);
    testutil::put(r.models() / "a/f.safetensors.new", "version two");
    InstallState st;
    st.m["etag:a/f.safetensors"] = "e1";
    st.m["model:a/f.safetensors"] = r.placedRecord(r.models() / "a/f.safetensors");
    if (!pending.empty()) st.m["pending:a/f.safetensors"] = pending;
    r.saveState(st);
    r.http.setHandler([=](const HttpRequest&) {
      return httpReply(200, "", {{"ETag", remoteTag}, {"Content-Length", std::to_string(remoteSize)}});
    });
  }
};

}  // namespace

TEST(UpdateComfyModels, ANewerVersionWhileAnOlderWaitsIsFetchedAfresh) {
  StagedRig s("e2", "e3", 13);
  ModelsRig& r = s.r;
  r.m->updates.UpdateComfyModels(nullptr);
  EXPECT_EQ(testutil::get(r.models() / "a/f.safetensors.new"), "version three");
  EXPECT_EQ(r.state().get("pending:a/f.safetensors"), "e3");
}

TEST(UpdateComfyModels, AStagedFileWithoutAnEntryIsRecordedNotFetchedAgain) {
  // an earlier check downloaded it but could not write the state
  StagedRig s("", "e2", 11);
  ModelsRig& r = s.r;
  r.m->updates.UpdateComfyModels(nullptr);
  EXPECT_EQ(testutil::get(r.models() / "a/f.safetensors.new"), "version two");
  EXPECT_EQ(r.state().get("pending:a/f.safetensors"), "e2");
  bool fetched = false;
  for (auto& q : s.srv.seen()) fetched = fetched || q.method == "GET";
  EXPECT_FALSE(fetched) << "the waiting file is not downloaded again";
}

// A version staged but not recorded would wait for ever: "will apply on restart" must not be said.
TEST(UpdateComfyModels, AStateThatCannotBeWrittenIsTheJobsError) {
  StagedRig s("", "e2", 13);
  ModelsRig& r = s.r;
  fs::remove(r.models() / "a/f.safetensors.new");
  // once the check has read the state, a file takes the place of its folder: no folder can be
  // made there, whoever runs the test (a folder in the state file's own place is kept aside as damaged)
  fs::path state = r.app->p.InstallState;
  r.http.setHandler([state](const HttpRequest&) {
    std::error_code ec;
    fs::remove_all(state.parent_path(), ec);
    testutil::put(state.parent_path(), "");
    return httpReply(200, "", {{"ETag", "e2"}, {"Content-Length", "13"}});
  });
  auto got = r.m->updates.UpdateComfyModels(nullptr);
  ASSERT_TRUE(got.err) << got.value;
  EXPECT_EQ(got.err.message().rfind("новые версии скачаны, но не записаны в состояние установки и не применятся: ", 0), 0u)
      << got.err.message();
}

// A check that has versions to record and cannot write them says so, whatever it downloaded;
// one with nothing to record needs no write.
TEST(UpdateComfyModels, AFailedRecordIsNeverUpToDate) {
  struct Case {
    const char* what;
    int64_t remoteSize;   // the installed file has 3 bytes
    std::string recorded;  // the entry a readable state holds
    std::string wantErr, wantMsg;
  } cases[] = {
      {"a first version to record", 3, "", "версии моделей не записаны в состояние установки: ", ""},
      {"a new version staged", 13, "", "новые версии скачаны, но не записаны в состояние установки и не применятся: ", ""},
      {"nothing new", 3, "e2", "", "Модели картинок и 3D актуальны"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    StagedRig s("", "e2", c.remoteSize);
    ModelsRig& r = s.r;
    fs::remove(r.models() / "a/f.safetensors.new");
    InstallState st;
    st.m["model:a/f.safetensors"] = r.placedRecord(r.models() / "a/f.safetensors");
    if (!c.recorded.empty()) st.m["etag:a/f.safetensors"] = c.recorded;
    r.saveState(st);
    // without a recorded entry the state cannot be written either: once the check has read it,
    // a file takes the place of its folder, where no folder can be made, whoever runs the test
    fs::path state = r.app->p.InstallState;
    bool unwritable = c.recorded.empty();
    int64_t size = c.remoteSize;
    r.http.setHandler([state, unwritable, size](const HttpRequest&) {
      std::error_code ec;
      if (unwritable && fs::is_directory(state.parent_path())) {
        fs::remove_all(state.parent_path(), ec);
        testutil::put(state.parent_path(), "");
      }
      return httpReply(200, "", {{"ETag", "e2"}, {"Content-Length", std::to_string(size)}});
    });
    auto got = r.m->updates.UpdateComfyModels(nullptr);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(got.err) << got.err.message();
      EXPECT_EQ(got.value, c.wantMsg);
      continue;
    }
    ASSERT_TRUE(got.err) << got.value;
    EXPECT_EQ(got.err.message().rfind(c.wantErr, 0), 0u) << got.err.message();
  }
}

// The swap is recorded in the state file at once: when a later download of the same setup step
// fails (and the step saves nothing), the next check still knows the swapped version.
TEST(ApplyPendingModels, ASwapIsRecordedAtOnce) {
  StagedRig s("e2", "e2", 11);
  ModelsRig& r = s.r;
  InstallState st = r.state();
  r.m->updates.applyPendingModels(st);
  EXPECT_EQ(testutil::get(r.models() / "a/f.safetensors"), "version two");
  InstallState saved = r.state();
  EXPECT_EQ(saved.get("etag:a/f.safetensors"), "e2");
  EXPECT_EQ(saved.get("model:a/f.safetensors"), r.placedRecord(r.models() / "a/f.safetensors", r.app->version()))
      << "the file there now is one the studio downloaded";
  EXPECT_EQ(saved.m.count("pending:a/f.safetensors"), 0u);
  auto again = r.m->updates.UpdateComfyModels(nullptr);
  EXPECT_EQ(again.value, "Модели картинок и 3D актуальны");
  for (auto& q : s.srv.seen()) EXPECT_NE(q.method, "GET") << "the swapped version is not fetched again";
  // an entry whose staged file is gone is dropped from the file too
  st.m["pending:a/gone.safetensors"] = "e9";
  r.saveState(st);
  InstallState later = r.state();
  r.m->updates.applyPendingModels(later);
  EXPECT_EQ(r.state().m.count("pending:a/gone.safetensors"), 0u);
}

// A folder in the place of the placed file is no file the studio put there: left, never swapped over.
TEST(ApplyPendingModels, DropsEntriesWhoseFileIsGoneAndNeverSwapsOverAFolder) {
  ModelsRig r;
  InstallState st;
  st.m["pending:a/gone.safetensors"] = "e";
  st.m["pending:a/stuck.safetensors"] = "e";
  st.m["model:a/stuck.safetensors"] = "1";
  fs::create_directories(r.models() / "a/stuck.safetensors/inside");
  r.lay(r.models() / "a/stuck.safetensors.new");
  r.m->updates.applyPendingModels(st);
  EXPECT_EQ(st.m.count("pending:a/gone.safetensors"), 0u);
  EXPECT_EQ(st.m.count("pending:a/stuck.safetensors"), 0u);
  EXPECT_TRUE(fs::is_directory(r.models() / "a/stuck.safetensors/inside"));
  EXPECT_NE(r.logText().find("update a/stuck.safetensors: left as the user's file"), std::string::npos);
}

// A folder link to a disk unplugged for one start: nothing seen there is not "gone". The record
// of a placed file, a put-off Delete and a staged version all stay, and each goes on once the disk
// is back.
TEST(PlacedFiles, AFolderOutOfReachForOneStartKeepsEveryRecord) {
  ModelsRig r;
  testutil::TempDir disk;
  fs::path real = disk.path / "models";
  r.writeJSON("models.json", manifest({{"linked/staged.safetensors", {"12gb"}}}));
  r.lay(real / "dropped.safetensors");
  r.lay(real / "held.safetensors");
  r.lay(real / "staged.safetensors", 3);
  testutil::put(real / "staged.safetensors.new", "version two");
  fs::create_directories(r.models());
  fs::create_directory_symlink(real, r.models() / "linked");
  InstallState st;
  st.m["model:linked/dropped.safetensors"] = r.placedRecord(real / "dropped.safetensors");
  st.m["delete:" + (r.models() / "linked/held.safetensors").string()] = r.placedRecord(real / "held.safetensors", "g");
  st.m["model:linked/staged.safetensors"] = r.placedRecord(real / "staged.safetensors");
  st.m["pending:linked/staged.safetensors"] = "e2";
  r.saveState(st);

  fs::rename(real, disk.path / "unplugged");
  InstallState now = r.state();
  r.m->updates.applyPendingModels(now);
  auto removed = r.m->groups.pruneComfyModels(now);
  r.m->groups.applyPendingDeletes(now);
  EXPECT_TRUE(removed.empty()) << "nothing said deleted";
  EXPECT_EQ(now.m, st.m) << "every record kept";
  EXPECT_EQ(r.state().m, st.m);
  std::string log = r.logText();
  EXPECT_EQ(log.find("deleted"), std::string::npos) << log;
  for (auto* what : {"model sync: linked/dropped.safetensors cannot be reached",
                     "update linked/staged.safetensors: the staged file cannot be reached",
                     "linked/held.safetensors: cannot be reached"})
    EXPECT_NE(log.find(what), std::string::npos) << what;

  fs::rename(disk.path / "unplugged", real);
  InstallState back = r.state();
  r.m->updates.applyPendingModels(back);
  EXPECT_EQ(testutil::get(real / "staged.safetensors"), "version two");
  EXPECT_EQ(r.m->groups.pruneComfyModels(back), std::vector<std::string>{"linked/dropped.safetensors"});
  EXPECT_FALSE(fs::exists(real / "dropped.safetensors"));
  r.m->groups.applyPendingDeletes(back);
  EXPECT_FALSE(fs::exists(real / "held.safetensors"));
}

// A disk not mounted yet leaves its mount point, an empty folder of the disk below it: the folder
// is there but on another device, so its files are out of reach, not gone.
TEST(PlacedFiles, AnEmptyMountPointOfAnotherDiskIsOutOfReach) {
  ModelsRig r;
  testutil::TempDir disk;
  fs::path real = disk.path / "models";
  char t[] = "/dev/shm/tavro-l-XXXXXX";
  if (!::mkdtemp(t)) GTEST_SKIP() << "no second device to stand for an unmounted disk";
  testutil::TempDir empty;
  fs::remove(empty.path);
  empty.path = t;
  if (platform::factsAt(empty.path).dev == platform::factsAt(disk.path).dev) GTEST_SKIP() << "one device only";
  r.lay(real / "dropped.safetensors");
  fs::create_directories(r.models());
  fs::create_directory_symlink(real, r.models() / "linked");
  InstallState st;
  st.m["model:linked/dropped.safetensors"] = r.placedRecord(real / "dropped.safetensors");
  r.saveState(st);
  fs::remove(r.models() / "linked");
  fs::create_directory_symlink(empty.path, r.models() / "linked");  // the mount point, disk absent
  InstallState now = r.state();
  EXPECT_EQ(placedState(now, "linked/dropped.safetensors", r.models() / "linked/dropped.safetensors"),
            Placed::Unreachable);
  EXPECT_TRUE(r.m->groups.pruneComfyModels(now).empty());
  EXPECT_EQ(now.m, st.m);
}

namespace {

// The state file as it stood when the staged file had just been renamed into place: what a swap
// ended there (the process killed) leaves behind. Plain globals, as the hook is a plain function.
fs::path swapStaged, swapState;
std::string swapLeft;
void onStateWrite(const fs::path& tmp) {
  if (tmp.string().rfind(swapState.string(), 0) == 0 && swapLeft.empty() && !fs::exists(swapStaged))
    swapLeft = testutil::get(swapState);
}

}  // namespace

TEST(ApplyPendingModels, ASwapCutShortAfterItsRenameStaysTheStudios) {
  StagedRig s("e2", "e2", 11);
  ModelsRig& r = s.r;
  fs::path file = r.models() / "a/f.safetensors";
  swapStaged = file.string() + ".new";
  swapState = r.app->p.InstallState;
  swapLeft.clear();
  setBeforeRenameHook(onStateWrite);
  InstallState st = r.state();
  r.m->updates.applyPendingModels(st);
  setBeforeRenameHook(nullptr);
  ASSERT_FALSE(swapLeft.empty()) << "the state is written after the rename";
  testutil::put(r.app->p.InstallState, swapLeft);  // the process ended there
  InstallState next = r.state();
  r.m->updates.applyPendingModels(next);  // the next start
  InstallState saved = r.state();
  EXPECT_EQ(testutil::get(file), "version two");
  EXPECT_EQ(placedState(saved, "a/f.safetensors", file), Placed::Ours) << "the swapped-in file is the studio's";
  EXPECT_EQ(saved.get("etag:a/f.safetensors"), "e2");
  EXPECT_EQ(saved.m.count("pending:a/f.safetensors"), 0u);
}

TEST(PullOllamaModels, PullsWhatOllamaLacksRecordsWhatItPulledAndPrunes) {
  ModelsRig r;
  r.writeJSON("models.json", manifest({}, {{"embed:1", {"12gb"}}, {"big:1", {"4090"}}}));
  r.local = "chat:1";
  InstallState st;
  st.m["ollama:old:1"] = "1.0.0";
  r.saveState(st);
  std::vector<std::string> pulled, deleted;
  r.http.setHandler([&](const HttpRequest& q) {
    if (q.url.find("/api/tags") != std::string::npos) return httpReply(200, R"({"models": [{"name": "embed:1"}]})");
    std::string model = json::parse(q.body)["model"];
    if (q.method == "DELETE") deleted.push_back(model);
    else pulled.push_back(model);
    return httpReply(200, "{\"status\":\"success\"}\n");
  });
  EXPECT_FALSE(r.m->updates.PullOllamaModels());
  EXPECT_EQ(pulled, std::vector<std::string>{"chat:1"});
  EXPECT_EQ(deleted, std::vector<std::string>{"old:1"});
  InstallState after = r.state();
  EXPECT_EQ(after.m.count("ollama:embed:1"), 0u) << "Ollama had it already";
  EXPECT_EQ(after.get("ollama:chat:1"), r.app->version());
  EXPECT_EQ(after.m.count("ollama:old:1"), 0u);

  r.http.setHandler([](const HttpRequest& q) {
    if (q.url.find("/api/tags") != std::string::npos) return httpReply(200, R"({"models": []})");
    return httpReply(200, "{\"error\":\"no space\"}\n");
  });
  EXPECT_EQ(r.m->updates.PullOllamaModels().message(), "ollama pull embed:1: no space");

  // the local model listed in the manifest too is pulled once
  r.local = "embed:1";
  pulled.clear();
  r.http.setHandler([&](const HttpRequest& q) {
    if (q.url.find("/api/tags") != std::string::npos) return httpReply(200, R"({"models": []})");
    if (q.method == "POST") pulled.push_back(json::parse(q.body)["model"]);
    return httpReply(200, "{\"status\":\"success\"}\n");
  });
  EXPECT_FALSE(r.m->updates.PullOllamaModels());
  EXPECT_EQ(pulled, std::vector<std::string>{"embed:1"});
}

// Only a model the start's own pull fetched is the studio's: what Ollama already had (the user's
// own, made with "ollama create" or pulled by hand, also spelled without ":latest") is never
// recorded, so never pruned; a record made earlier stays.
TEST(PullOllamaModels, RecordsOnlyTheModelsItsOwnPullFetched) {
  const std::string fetching = "{\"digest\":\"d\",\"total\":9,\"completed\":1}\n{\"status\":\"success\"}\n";
  const std::string complete = "{\"digest\":\"d\",\"total\":9,\"completed\":9}\n{\"status\":\"success\"}\n";
  struct Case {
    const char* what;
    Result<HttpResponse> list;
    std::string local;
    std::map<std::string, std::string> prior;  // tag -> recorded version
    std::vector<std::string> pulled, recorded;
  } cases[] = {
      {"the user's own model picked as the local one", httpReply(200, R"({"models": [{"name": "mine:latest"}]})"),
       "mine:latest", {}, {"embed:1"}, {"embed:1"}},
      {"the local model spelled without :latest", httpReply(200, R"({"models": [{"name": "llama3:latest"}, {"name": "embed:1"}]})"),
       "llama3", {}, {}, {}},
      {"a record made earlier stays", httpReply(200, R"({"models": [{"name": "embed:1"}]})"), "", {{"embed:1", "0.9"}}, {}, {"embed:1"}},
      {"without Ollama's list only a pull that fetched", httpReply(500, "boom"), "mine:latest", {}, {"embed:1", "mine:latest"},
       {"embed:1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelsRig r;
    r.writeJSON("models.json", manifest({}, {{"embed:1", {"12gb"}}}));
    r.local = c.local;
    InstallState st;
    for (auto& [t, v] : c.prior) st.m["ollama:" + t] = v;
    r.saveState(st);
    std::vector<std::string> pulled;
    r.http.setHandler([&](const HttpRequest& q) {
      if (q.url.find("/api/tags") != std::string::npos) return c.list;
      std::string model = json::parse(q.body)["model"];
      pulled.push_back(model);
      return httpReply(200, model == "embed:1" ? fetching : complete);
    });
    Error e = r.m->updates.PullOllamaModels();
    ASSERT_FALSE(e) << e.message();
    EXPECT_EQ(pulled, c.pulled);
    std::vector<std::string> recorded;
    for (auto& [k, v] : r.state().m)
      if (k.rfind("ollama:", 0) == 0) recorded.push_back(k.substr(7));
    EXPECT_EQ(recorded, c.recorded);
    for (auto& [t, v] : c.prior) EXPECT_EQ(r.state().get("ollama:" + t), v) << "left as it was";
  }
}

// The user's model picked, then another: the next start deletes nothing of theirs.
TEST(PullOllamaModels, TheUsersOwnModelIsNeverDeletedWhenNoLongerPicked) {
  ModelsRig r;
  r.writeJSON("models.json", manifest({}));
  std::vector<std::string> deleted;
  r.http.setHandler([&](const HttpRequest& q) {
    if (q.url.find("/api/tags") != std::string::npos) return httpReply(200, R"({"models": [{"name": "mine:latest"}]})");
    if (q.method == "DELETE") deleted.push_back(json::parse(q.body)["model"]);
    return httpReply(200, "{\"digest\":\"d\",\"total\":9,\"completed\":1}\n");
  });
  r.local = "mine:latest";
  ASSERT_FALSE(r.m->updates.PullOllamaModels());
  r.local = "chat:1";
  ASSERT_FALSE(r.m->updates.PullOllamaModels());
  EXPECT_EQ(deleted, std::vector<std::string>{});
  EXPECT_EQ(r.state().get("ollama:chat:1"), r.app->version()) << "what it pulled is its own";
}

// A model that cannot be pulled (one the user made has no source) never stops the others; the
// answer names it, and a run where no model could be pulled is the job's error.
TEST(UpdateOllama, GoesOnPastAModelThatCannotBePulledAndNamesIt) {
  const std::string cannot = "{\"error\":\"pull model manifest: file does not exist\"}\n";
  const std::string fetching = "{\"digest\":\"d\",\"total\":9,\"completed\":1}\n";
  const std::string complete = "{\"digest\":\"d\",\"total\":9,\"completed\":9}\n";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> models;  // name -> pull answer, in Ollama's order
    std::string msg, err;
  } cases[] = {
      {"one whose source is gone among others", {{"mine:latest", cannot}, {"a:1", fetching}, {"b:1", complete}},
       "Обновлено: a:1. Не удалось обновить: mine:latest: pull model manifest: file does not exist", ""},
      {"the others current", {{"a:1", complete}, {"mine:latest", cannot}},
       "Обновлений нет (проверено моделей: 1). Не удалось обновить: mine:latest: pull model manifest: file does not exist", ""},
      {"none could be pulled", {{"mine:latest", cannot}, {"x:1", "{\"error\":\"offline\"}\n"}}, "",
       "не удалось обновить ни одной модели: mine:latest: pull model manifest: file does not exist; x:1: offline"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelsRig r;
    r.states(true, false, false);
    json list{{"models", json::array()}};
    InstallState st;  // each one the studio's pull
    for (auto& [n, a] : c.models) {
      list["models"].push_back({{"name", n}});
      st.m["ollama:" + ollamaNormal(n)] = "1.0";
    }
    r.saveState(st);
    std::vector<std::string> pulled;
    r.http.setHandler([&](const HttpRequest& q) {
      if (q.url.find("/api/tags") != std::string::npos) return httpReply(200, list.dump());
      std::string model = json::parse(q.body)["model"];
      pulled.push_back(model);
      for (auto& [n, a] : c.models)
        if (n == model) return httpReply(200, a);
      return httpReply(500, "unexpected");
    });
    auto got = r.m->updates.UpdateOllama(nullptr);
    EXPECT_EQ(pulled.size(), c.models.size()) << "every model is tried";
    EXPECT_EQ(got.value, c.msg);
    EXPECT_EQ(got.err ? got.err.message() : "", c.err);
  }
}

// A check that reached no entry never says "up to date"; one that reached some says how many.
TEST(UpdateComfyModels, ACheckThatCheckedNothingIsNoSuccess) {
  struct Case {
    const char* what;
    bool hubDown, secondMissing;
    std::string msg, err;
  } cases[] = {
      {"the hub out of reach", true, false, "",
       "не удалось проверить ни одной модели: a/f.safetensors: connection refused; a/g.safetensors: connection refused"},
      {"one entry not checked", false, true,
       "Проверено моделей: 1, новых версий нет. Не проверено: a/g.safetensors: 404 Not Found", ""},
      {"all checked", false, false, "Модели картинок и 3D актуальны", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelsRig r;
    r.writeJSON("models.json", manifest({{"a/f.safetensors", {"12gb"}}, {"a/g.safetensors", {"12gb"}}}));
    r.lay(r.models() / "a/f.safetensors", 3);
    r.lay(r.models() / "a/g.safetensors", 3);
    InstallState placed;
    placed.m["model:a/f.safetensors"] = placed.m["model:a/g.safetensors"] = "1";
    r.saveState(placed);
    r.http.setHandler([&](const HttpRequest& q) -> Result<HttpResponse> {
      if (c.hubDown) return {{}, Error::make("connection refused")};
      if (c.secondMissing && q.url.find("/a/g.") != std::string::npos) return httpReply(404, "");
      return httpReply(200, "", {{"ETag", "\"e1\""}, {"Content-Length", "3"}});
    });
    auto got = r.m->updates.UpdateComfyModels(nullptr);
    EXPECT_EQ(got.value, c.msg);
    EXPECT_EQ(got.err ? got.err.message() : "", c.err);
  }
}

// Layer totals are a peer's numbers: their sum holds at the largest value instead of wrapping
// (a negative total shown), and a percentage of such sums stays within 0..100.
TEST(PullProgress, SumsOfHugeLayersHoldAtTheLargestValue) {
  constexpr int64_t top = std::numeric_limits<int64_t>::max();
  FakeClock clock;
  FakeHttpClient http;
  std::string body;
  for (auto [digest, done] : {std::pair{"a", top - 10}, {"b", top / 2}, {"c", int64_t{-5}}})
    body += json{{"digest", digest}, {"total", top}, {"completed", done}}.dump() + "\n";
  http.setHandler([&](const HttpRequest&) { return httpReply(200, body); });
  std::vector<std::pair<int64_t, int64_t>> seen;
  CancelToken never;
  PullResult r = pullProgress(never, "http://127.0.0.1:1", "m:1",
                              [&](int64_t d, int64_t t) {
                                seen.push_back({d, t});
                                clock.advance(std::chrono::seconds(2));
                              },
                              http, clock);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(seen, (std::vector<std::pair<int64_t, int64_t>>{{top - 10, top}, {top, top}, {top, top}}));
  struct Pct {
    int64_t done, total;
    int want;
  } pcts[] = {{top, top, 100}, {top / 2 + 1, top, 50}, {1, 3, 33}, {0, 0, 0}, {-4, 10, 0}, {20, 10, 100}, {top, 1, 100}};
  for (auto& p : pcts) EXPECT_EQ(wholePercent(p.done, p.total), p.want) << p.done << "/" << p.total;
}

// The local model Ollama lacks is fetched by the update and so recorded as the studio's; one Ollama
// has (also as "<tag>:latest") is pulled once and left unrecorded.
TEST(UpdateOllama, RecordsTheLocalModelOnlyWhenItFetchedIt) {
  struct Case {
    const char* what;
    std::string local;
    std::vector<std::string> pulled;
    bool recorded;
  } cases[] = {
      // the listed ones are hers, never pulled by the studio: left alone
      {"lacking", "new:1", {"new:1"}, true},
      {"listed with :latest", "llama3", {}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelsRig r;
    r.states(true, false, false);
    r.local = c.local;
    std::vector<std::string> pulled;
    r.http.setHandler([&](const HttpRequest& q) {
      if (q.url.find("/api/tags") != std::string::npos)
        return httpReply(200, R"({"models": [{"name": "a:1"}, {"name": "llama3:latest"}]})");
      pulled.push_back(json::parse(q.body)["model"]);
      return httpReply(200, "{\"digest\":\"d\",\"total\":9,\"completed\":1}\n");
    });
    auto got = r.m->updates.UpdateOllama(nullptr);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(pulled, c.pulled);
    EXPECT_EQ(r.state().m.count("ollama:" + c.local), c.recorded ? 1u : 0u);
    EXPECT_EQ(r.state().m.count("ollama:a:1"), 0u) << "Ollama had it";
  }
}

// Only a file the studio placed is updated: a file of the user's at an entry's destination is
// never fetched for, replaced or recorded, and the answer says it was left.
TEST(UpdateComfyModels, AFileTheStudioNeverPlacedIsLeftAsTheUsers) {
  const std::string left = "Проверено моделей: 0, новых версий нет. Оставлены как файлы пользователя: a/f.safetensors";
  struct Case {
    const char* what;
    bool placed;
    int64_t remoteSize;  // the installed file has 3 bytes
    std::string msg;
  } cases[] = {
      {"placed, the hub's differs", true, 13, "Скачаны новые версии: a/f.safetensors. Применятся при перезапуске"},
      {"the user's, the hub's differs", false, 13, left},
      {"the user's, the same size", false, 3, left},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    StagedRig s("", "e2", c.remoteSize);
    ModelsRig& r = s.r;
    fs::remove(r.models() / "a/f.safetensors.new");
    InstallState st;
    if (c.placed) st.m["model:a/f.safetensors"] = r.placedRecord(r.models() / "a/f.safetensors");
    r.saveState(st);
    auto got = r.m->updates.UpdateComfyModels(nullptr);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value, c.msg);
    InstallState after = r.state();
    EXPECT_EQ(after.m.count("pending:a/f.safetensors"), c.placed ? 1u : 0u);
    EXPECT_EQ(fs::exists(r.models() / "a/f.safetensors.new"), c.placed);
    r.m->updates.applyPendingModels(after);
    EXPECT_EQ(fs::file_size(r.models() / "a/f.safetensors"), c.placed ? 13u : 3u);
    EXPECT_EQ(r.state().m.count("model:a/f.safetensors"), c.placed ? 1u : 0u);
    EXPECT_EQ(r.state().m.count("etag:a/f.safetensors"), c.placed ? 1u : 0u);
    if (!c.placed) {
      for (auto& q : r.http.requests()) EXPECT_EQ(q.url.find("a/f"), std::string::npos) << "nothing asked for it";
    }
  }
}

// A version waiting for a file the studio never placed (staged before this rule) is dropped at
// the next start, the file untouched and never recorded.
TEST(ApplyPendingModels, NeverSwapsInOverAFileTheStudioNeverPlaced) {
  ModelsRig r;
  r.lay(r.models() / "a/mine.safetensors", 3);
  r.lay(r.models() / "a/mine.safetensors.new", 9);
  InstallState st;
  st.m["pending:a/mine.safetensors"] = "e";
  r.saveState(st);
  r.m->updates.applyPendingModels(st);
  EXPECT_EQ(fs::file_size(r.models() / "a/mine.safetensors"), 3u);
  EXPECT_FALSE(fs::exists(r.models() / "a/mine.safetensors.new"));
  EXPECT_EQ(st.m.count("pending:a/mine.safetensors"), 0u);
  EXPECT_EQ(st.m.count("model:a/mine.safetensors"), 0u);
  EXPECT_EQ(r.state().m.count("model:a/mine.safetensors"), 0u);
  EXPECT_NE(r.logText().find("update a/mine.safetensors: left as the user's file"), std::string::npos);
}

// An answer without a version compares nothing unless its size does: never "up to date" then.
TEST(UpdateComfyModels, AnAnswerWithoutAVersionIsCheckedOnlyByItsSize) {
  const std::string none =
      "не удалось проверить ни одной модели: a/f.safetensors: сервер не сообщил версию файла (ETag)";
  struct Case {
    const char* what;
    std::string recorded;  // the recorded version of the placed file
    int64_t remoteSize;    // the installed file has 3 bytes; 0: no size
    std::string msg, err;
  } cases[] = {
      {"the same size", "e1", 3, "Модели картинок и 3D актуальны", ""},
      {"the same size, no version recorded", "", 3, "Модели картинок и 3D актуальны", ""},
      {"no size", "e1", 0, "", none},
      {"no size, no version recorded", "", 0, "", none},
      {"another size", "e1", 13, "", none},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    StagedRig s("", "", c.remoteSize);
    ModelsRig& r = s.r;
    fs::remove(r.models() / "a/f.safetensors.new");
    InstallState st;
    st.m["model:a/f.safetensors"] = r.placedRecord(r.models() / "a/f.safetensors");
    if (!c.recorded.empty()) st.m["etag:a/f.safetensors"] = c.recorded;
    r.saveState(st);
    auto got = r.m->updates.UpdateComfyModels(nullptr);
    EXPECT_EQ(got.value, c.msg);
    EXPECT_EQ(got.err ? got.err.message() : "", c.err);
    EXPECT_EQ(r.state().get("etag:a/f.safetensors"), c.recorded) << "no empty version recorded";
    EXPECT_FALSE(fs::exists(r.models() / "a/f.safetensors.new"));
  }
}

// Ollama reads "x" as "x:latest": one model under two spellings, in the record, the local model
// or the list, is wanted and never deleted.
TEST(PullOllamaModels, OneModelUnderTwoSpellingsIsKept) {
  struct Case {
    const char* what;
    std::string recorded, local, listed;
    std::vector<std::tuple<std::string, std::vector<std::string>>> manifest;
  } cases[] = {
      {"recorded bare, picked with :latest", "mistral", "mistral:latest", "mistral:latest", {}},
      {"recorded with :latest, picked bare", "mistral:latest", "mistral", "mistral:latest", {}},
      {"recorded bare, the profile's list with :latest", "embed", "", "embed:latest", {{"embed:latest", {"12gb"}}}},
      {"a namespaced model", "me/llm", "me/llm:latest", "me/llm:latest", {}},
      // Ollama folds the letter case of a name and fills its default registry and namespace
      {"recorded in other letters", "Mistral:Latest", "mistral", "mistral:latest", {}},
      {"picked in other letters", "mistral", "MISTRAL", "mistral:latest", {}},
      {"listed in other letters", "hf.co/me/llm:Q4_K_M", "hf.co/me/llm:Q4_K_M", "hf.co/Me/LLM:Q4_K_M", {}},
      {"picked with its namespace", "mistral", "library/mistral", "mistral:latest", {}},
      {"picked with its registry", "mistral:latest", "registry.ollama.ai/library/mistral:latest", "mistral:latest", {}},
      {"the profile's list with its registry", "embed", "", "embed:latest",
       {{"registry.ollama.ai/library/embed", {"12gb"}}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelsRig r;
    r.writeJSON("models.json", manifest({}, c.manifest));
    r.local = c.local;
    InstallState st;
    st.m["ollama:" + c.recorded] = "1.0.0";
    r.saveState(st);
    std::vector<std::string> deleted, pulled;
    r.http.setHandler([&](const HttpRequest& q) {
      if (q.url.find("/api/tags") != std::string::npos)
        return httpReply(200, json{{"models", {{{"name", c.listed}}}}}.dump());
      if (q.method == "DELETE") deleted.push_back(json::parse(q.body)["model"]);
      else pulled.push_back(json::parse(q.body)["model"]);
      return httpReply(200, "{\"status\":\"success\"}\n");
    });
    ASSERT_FALSE(r.m->updates.PullOllamaModels());
    EXPECT_EQ(deleted, std::vector<std::string>{});
    EXPECT_EQ(pulled, std::vector<std::string>{}) << "Ollama has it";
    size_t records = 0;
    for (auto& [k, v] : r.state().m) records += k.rfind("ollama:", 0) == 0;
    EXPECT_EQ(records, 1u) << "still the studio's";
  }
}

// A pull that completed is the studio's even when a later one fails: recorded as it completes.
TEST(PullOllamaModels, RecordsEachModelAsItsPullCompletes) {
  ModelsRig r;
  r.writeJSON("models.json", manifest({}, {{"embed:1", {"12gb"}}}));
  r.local = "chat:1";
  r.http.setHandler([&](const HttpRequest& q) {
    if (q.url.find("/api/tags") != std::string::npos) return httpReply(200, R"({"models": []})");
    if (json::parse(q.body)["model"] == "chat:1") return httpReply(200, "{\"error\":\"no space\"}\n");
    return httpReply(200, "{\"digest\":\"d\",\"total\":9,\"completed\":1}\n{\"status\":\"success\"}\n");
  });
  EXPECT_EQ(r.m->updates.PullOllamaModels().message(), "ollama pull chat:1: no space");
  EXPECT_EQ(r.state().get("ollama:embed:1"), r.app->version());
  EXPECT_EQ(r.state().m.count("ollama:chat:1"), 0u);
}

// Where the studio may not write (a read-only extra folder, reached through the user's folder
// link), nothing is staged or swapped: the file there is the user's and the answer says so.
TEST(UpdateComfyModels, NeverStagesWhereTheStudioMayNotWrite) {
  tavro::testing::FileServer srv;
  srv.put("/f", served("version three"));
  ModelsRig r;
  testutil::TempDir extra;
  r.set({{"EXTRA_MODELS_DIRS", extra.path.string()}});
  json m = manifest({{"a/f.safetensors", {"12gb"}}});
  m["comfyui"][0]["url"] = srv.url("/f");
  r.writeJSON("models.json", m);
  r.lay(extra.path / "a/f.safetensors", 3);
  fs::create_directories(r.models());
  fs::create_directory_symlink(extra.path / "a", r.models() / "a");
  InstallState st;
  st.m["model:a/f.safetensors"] = r.placedRecord(r.models() / "a/f.safetensors");
  st.m["etag:a/f.safetensors"] = "e1";
  r.saveState(st);
  r.http.setHandler([](const HttpRequest&) { return httpReply(200, "", {{"ETag", "e2"}, {"Content-Length", "13"}}); });
  auto got = r.m->updates.UpdateComfyModels(nullptr);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value, "Проверено моделей: 0, новых версий нет. Оставлены как файлы пользователя: a/f.safetensors");
  EXPECT_FALSE(fs::exists(extra.path / "a/f.safetensors.new"));
  EXPECT_EQ(r.state().m.count("pending:a/f.safetensors"), 0u);

  // a version staged there before is never swapped in over the user's file
  testutil::put(extra.path / "a/f.safetensors.new", "version two");
  st = r.state();
  st.m["pending:a/f.safetensors"] = "e2";
  r.m->updates.applyPendingModels(st);
  EXPECT_EQ(fs::file_size(extra.path / "a/f.safetensors"), 3u);
  EXPECT_EQ(st.m.count("pending:a/f.safetensors"), 0u);
  EXPECT_NE(r.logText().find("update a/f.safetensors: left as the user's file"), std::string::npos);
}

// A check that compared nothing because no file is on disk names them, never "up to date".
TEST(UpdateComfyModels, FilesNotOnDiskAreNamedNeverUpToDate) {
  ModelsRig r;
  r.writeJSON("models.json", manifest({{"a/f.safetensors", {"12gb"}}, {"a/g.safetensors", {"12gb"}}}));
  r.http.setHandler([](const HttpRequest&) { return httpReply(200, "", {{"ETag", "e1"}, {"Content-Length", "3"}}); });
  auto got = r.m->updates.UpdateComfyModels(nullptr);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value,
            "Проверено моделей: 0, новых версий нет. Не установлены (скачаются при запуске): a/f.safetensors, a/g.safetensors");
  hwtest::english(true);
  got = r.m->updates.UpdateComfyModels(nullptr);
  EXPECT_EQ(got.value, "Models checked: 0, no new versions. Not installed (downloaded at the next start): a/f.safetensors, a/g.safetensors");
}

// A file put where the studio placed one is the user's: never pruned or replaced. A record made
// before files had their identity proves nothing either: its file is kept, and the update check
// takes it as the studio's only while its size is the hub's.
TEST(PlacedFiles, AFileNotTheOneTheStudioPlacedIsTheUsers) {
  struct Case {
    const char* what;
    bool identity, replaced;
    int64_t remoteSize;  // the placed file has 3 bytes, the user's 5
    bool pruned;
    std::string check;
  } cases[] = {
      {"the placed file", true, false, 3, true, "Скачаны новые версии: a/f.safetensors. Применятся при перезапуске"},
      {"the user's in its place", true, true, 5, false,
       "Проверено моделей: 0, новых версий нет. Оставлены как файлы пользователя: a/f.safetensors"},
      {"an old record, the hub's size", false, false, 3, true,
       "Скачаны новые версии: a/f.safetensors. Применятся при перезапуске"},
      {"an old record, another size", false, true, 3, false,
       "Проверено моделей: 0, новых версий нет. Оставлены как файлы пользователя: a/f.safetensors"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    tavro::testing::FileServer srv;
    srv.put("/f", served("new"));
    ModelsRig r;
    json m = manifest({{"a/f.safetensors", {"12gb"}}});
    m["comfyui"][0]["url"] = srv.url("/f");
    r.writeJSON("models.json", m);
    fs::path f = r.models() / "a/f.safetensors";
    r.lay(f, 3);
    InstallState st;
    st.m["model:a/f.safetensors"] = c.identity ? r.placedRecord(f) : "1.0.0";
    st.m["etag:a/f.safetensors"] = "e1";
    r.saveState(st);
    if (c.replaced) r.replaceWith(f, 5);
    r.http.setHandler([&](const HttpRequest&) {
      return httpReply(200, "", {{"ETag", "e2"}, {"Content-Length", std::to_string(c.remoteSize)}});
    });
    auto got = r.m->updates.UpdateComfyModels(nullptr);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value, c.check);

    // the next release drops the entry
    r.writeJSON("models.json", manifest({}));
    fs::remove(f.string() + ".new");
    st = r.state();
    st.m.erase("pending:a/f.safetensors");
    auto removed = r.m->groups.pruneComfyModels(st);
    EXPECT_EQ(fs::exists(f), !c.pruned);
    EXPECT_EQ(removed.size(), c.pruned ? 1u : 0u);
    EXPECT_EQ(st.m.count("model:a/f.safetensors"), 0u) << "pruned, or no longer the studio's";
  }
}

// The profile's list unreadable: every model it names would look unwanted, so nothing is deleted.
TEST(PruneOllama, AnUnreadableProfileListNeverMakesItDelete) {
  ModelsRig r;
  testutil::put(r.cfgFile("models.json"), "{ \"ollama\": [");
  InstallState st;
  st.m["ollama:embed:1"] = "1.0.0";  // pulled for the profile earlier
  int deletes = 0;
  r.http.setHandler([&](const HttpRequest&) {
    ++deletes;
    return httpReply(200, "{}");
  });
  EXPECT_TRUE(r.m->groups.pruneOllamaModels(st).empty());
  EXPECT_EQ(deletes, 0);
  EXPECT_EQ(st.m.count("ollama:embed:1"), 1u);
  EXPECT_NE(r.logText().find("model sync: skipped, models.json cannot be read"), std::string::npos) << r.logText();
}

// config/models.json that decodes but holds its lists in another shape loses the entries it names:
// every file and model of the profile would look unwanted. Nothing is pruned, no file is called
// unused, and the reason is the list's.
TEST(PruneComfy, AProfileListOfTheWrongShapeNeverMakesItDelete) {
  const char* shapes[] = {
      R"({"comfyui": {"dest": "a/f.safetensors"}, "ollama": []})",
      R"({"comfyui": ["a/f.safetensors"], "ollama": []})",
      R"({"comfyui": [{"dest": 5, "profiles": ["12gb"]}], "ollama": []})",
      R"({"comfyui": [{"dest": "a/f.safetensors", "profiles": "12gb"}], "ollama": []})",
      R"({"comfyui": [], "ollama": {"tag": "embed:1"}})",
      R"({"comfyui": [], "ollama": [{"tag": ["embed:1"], "profiles": ["12gb"]}]})",
  };
  for (auto* text : shapes) {
    SCOPED_TRACE(text);
    ModelsRig r;
    r.writeJSON("models.json", manifest({{"a/f.safetensors", {"12gb"}}}, {{"embed:1", {"12gb"}}}));
    fs::path f = r.models() / "a/f.safetensors";
    r.lay(f);
    InstallState st;
    st.m["model:a/f.safetensors"] = r.placedRecord(f, "1.0.0");
    st.m["ollama:embed:1"] = "1.0.0";
    r.saveState(st);
    testutil::put(r.cfgFile("models.json"), text);
    int deletes = 0;
    r.http.setHandler([&](const HttpRequest&) {
      ++deletes;
      return httpReply(200, "{}");
    });
    EXPECT_TRUE(r.m->groups.pruneComfyModels(st).empty());
    EXPECT_TRUE(r.m->groups.pruneOllamaModels(st).empty());
    EXPECT_TRUE(fs::exists(f));
    EXPECT_EQ(deletes, 0);
    EXPECT_TRUE(r.m->unusedFault()) << "the studio's own file would look unused";
    EXPECT_TRUE(r.m->unusedList()->empty());
  }
}
