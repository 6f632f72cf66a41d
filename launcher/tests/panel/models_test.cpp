// The models route: its document, rows, components and operations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "models/models_rig.hpp"
#include "panel/models.hpp"
#include "services/runtimes.hpp"
#include "support/fakeuv.hpp"
#include "support/panelrig.hpp"
#include "support/studio.hpp"
#include "tavro/strings.hpp"

using namespace tavro;
using namespace modeltest;
using namespace std::chrono_literals;

namespace {

// Both are 64-bit because the tests multiply them: 4 * GiB is 2^32, which a 32-bit int cannot
// hold.
constexpr int64_t MiB = 1 << 20, GiB = int64_t{1} << 30;

// A small catalog: two taggable generators, a pair of groups whose names share a beginning,
// one file from Civitai, one file without an address, the edit group and one video model.
json testCatalog() {
  const std::string hub = "https://hub.test/";
  // Some oddities are relied on below. The tag "ghost" has no entry in the tag list, so its label
  // comes out empty. Beta and alphapro name the same VAE destination, which makes it one file for
  // two groups. The accepted name shared.safetensors differs in case from the destination
  // VAE/Shared.safetensors. An integer such as size_gb 5 is expected back as 5.0.
  return {{"tags", {{{"id", "anime"}, {"label", "Anime"}}, {{"id", "photo"}, {"label", "Photo"}}}},
          {"llm",
           {{{"tag", "foo"}, {"name", "Foo"}, {"size_gb", 5}, {"vram_gb", 6}, {"vision", true}, {"desc", "d"},
             {"source", "s"}},
            {{"tag", "qwen3:8b"}, {"name", "Qwen"}, {"size_gb", 5}, {"vram_gb", 6}}}},
          {"image",
           {{{"id", "alpha"}, {"name", "Alpha"}, {"size_gb", 2}, {"tags", {"anime", "ghost"}},
             {"files", {file("ckpt", "a1.safetensors", "U/a1.safetensors", hub + "a1")}}},
            {{"id", "beta"}, {"name", "Beta"}, {"size_gb", 3}, {"tags", {"photo"}},
             {"files", {file("ckpt", "b1.safetensors", "U/b1.safetensors", hub + "b1"),
                        file("vae", "shared.safetensors", "VAE/Shared.safetensors", hub + "vae")}}},
            {{"id", "alphapro"}, {"name", "Alpha Pro"}, {"size_gb", 4}, {"tags", {"anime"}},
             {"files", {file("ckpt", "ap1.safetensors", "U/ap1.safetensors", hub + "ap1"),
                        file("vae", "shared.safetensors", "VAE/Shared.safetensors", hub + "vae")}}},
            {{"id", "civ"}, {"name", "Civ"}, {"files", {file("ckpt", "civ.safetensors", "U/civ.safetensors",
                                                             "https://civitai.com/api/download/models/1")}}},
            {{"id", "nolink"}, {"name", "NoLink"}, {"files", {file("ckpt", "n1.safetensors", "U/n1.safetensors")}}}}},
          {"edit", {{"name", "Qwen Edit"}, {"files", {file("ckpt", "e1.safetensors", "U/e1.safetensors", hub + "e1")}}}},
          {"video", {{{"id", "clip"}, {"name", "Clip"}, {"files", {file("ckpt", "c1.safetensors", "U/c1.safetensors", hub + "c1")}}}}}};
}

// A models page over a temporary root with the test catalog; Ollama and size probes answer
// from the fake client, queue states and the started work are recorded.
struct PageRig : ModelsRig {
  // The handler reads these members at each request, so a test can change them after the rig is
  // built and before it asks for a document.
  std::vector<std::string> tags;  // what Ollama lists
  json oddEntries = json::array();  // listed after the tags as they stand
  bool ollamaFails = false;
  std::map<std::string, int64_t> remote;  // size by URL for the probes
  // The queue's answer by group id: the job's state, then its error text. An id that is not here
  // has no job.
  std::map<std::string, std::pair<std::string, std::string>> jobs;
  // Atomic because operations may run on several threads at once, as in
  // ConcurrentDownloadsKeepEachOther.
  std::atomic<int> applies{0};
  // counted on the fetch's own thread, which may outlive the rig
  std::shared_ptr<std::atomic<int>> fetches = std::make_shared<std::atomic<int>>(0);
  fakes::FakeDisk disk;  // 2.5 GB free unless a test says otherwise
  // Declared after everything it points to. Members are destroyed in reverse order, so the page
  // goes while the disk and the containers its callbacks read through this rig still exist.
  std::unique_ptr<ModelsPage> page;

  // ComponentRig passes false, since the component rows are tested without a model catalog.
  explicit PageRig(bool catalog = true) {
    hwtest::english(true);
    if (catalog) writeJSON("catalog.json", testCatalog());
    set({{"IMAGE_MODEL", "beta"}, {"VIDEO_MODEL", "none"}, {"MODELS_REMOVED", "qwen-edit"}, {"MODELS_ADDED", ""},
         {"STYLE_TAGS", ""}, {"CIVITAI_TOKEN", ""}, {"LOCAL_MODEL", "foo"}});
    // Ollama up, the other two services down. With Ollama down the page does not ask for its list
    // at all, so the tags above would have no effect.
    states(true, false, false);
    // One handler serves two kinds of request: HEAD is a size probe, and anything else is answered
    // as Ollama's model list.
    http.setHandler([this](const HttpRequest& q) {
      if (q.method == "HEAD") {
        auto it = remote.find(q.url);
        // A file without a known size is a refused probe, which the document counts under
        // "unknown" and not as 0 bytes.
        if (it == remote.end()) return httpReply(404);
        return httpReply(200, "", {{"X-Linked-Size", std::to_string(it->second)}});
      }
      // A failed transport and not an HTTP status: the service counts as up, yet its list cannot
      // be had.
      if (ollamaFails) return Result<HttpResponse>{{}, Error::make("refused")};
      json models = json::array();
      for (auto& t : tags) models.push_back({{"name", t}});
      for (auto& o : oddEntries) models.push_back(o);
      return httpReply(200, json{{"models", models}}.dump());
    });
    ModelsEnv e{*app, *m, progress, [this] { return gpu.snapshot(); }, [] { return int64_t{32768}; }, &http};
    // A missing id gives two empty strings, which the page reads as no job. Looking it up with
    // operator[] instead would add an entry for each row asked about.
    e.jobState = [this](const std::string& id) {
      auto it = jobs.find(id);
      return it == jobs.end() ? std::pair<std::string, std::string>{} : it->second;
    };
    // Only counts, so a test can tell that an operation asked for work to start without any work
    // running.
    e.applyModels = [this] { ++applies; };
    e.fetchSizes = [f = fetches] { ++*f; };
    // The answer is in GB, not bytes: 2.5 here appears in the document as 2.5 * GiB.
    disk.free = [](const fs::path&) { return 2.5; };
    e.disk = &disk;
    page = std::make_unique<ModelsPage>(std::move(e));
  }
  // A file of the test catalog in its destination's folder (an accepted name there counts), any other below U/.
  void layModel(const std::string& name, size_t n = 3 * MiB) {
    // Names not found among the image groups stay in U. That suits the edit and video files, whose
    // destinations are U/e1.safetensors and U/c1.safetensors, and stray files as well.
    std::string dir = "U";
    json c = testCatalog();
    // The folder comes from the destination but the file keeps the accepted name. So
    // shared.safetensors is laid as VAE/shared.safetensors, although the destination spells it
    // Shared.
    for (auto& m : c["image"])
      for (auto& f : m["files"])
        if (f["names"][0] == name) dir = fs::path(f["dest"].get<std::string>()).parent_path().string();
    lay(models() / dir / name, n);
  }
  // Sizes the probes learn, fetched as the background fetch would.
  void learnSizes(std::map<std::string, int64_t> s) {
    // The table has to be filled before the fetch, because the handler answers the probes from it
    // while fetchSizes runs.
    remote = std::move(s);
    m->groups.fetchSizes(nullptr);
  }
  // Builds all rows afresh from the current settings, jobs, progress and files, so ask again after
  // changing any of them. An id that has no row gives nullopt.
  std::optional<webRow> row(const std::string& id) {
    for (auto& r : page->modelRows(m->catalogs.catalog()))
      if (r.id == id) return r;
    return std::nullopt;
  }
  // The two readers tell apart the setting in memory and the one in the file. An operation that
  // updated only one of them would pass a check made through the other alone.
  std::string setting(const std::string& k) { return app->config()->Get(k); }
  std::string fileSetting(const std::string& k) { return readEnvFile(app->p.Settings).value[k]; }
};

}  // namespace

// Only administrators reach the route, for every method; local only for the local key on loopback.
TEST(ModelsRoute, CallersByRole) {
  // The tracker and card are declared before the models built on them, and so are destroyed after
  // them.
  DownloadTracker tracker{systemClock()};
  Card card;
  std::unique_ptr<Models> models;
  std::unique_ptr<ModelsPage> page;
  // Shared with the callback, which runs on a background thread and may still be counting when the
  // test's locals are gone.
  auto fetched = std::make_shared<std::atomic<int>>(0);
  // Models and the page need the app that the rig makes, so they are created inside its callback
  // and handed over through e.models.
  paneltest::PanelRig rig({}, [&](PanelEnv& e) {
    models = std::make_unique<Models>(e.app, tracker, card);
    ModelsEnv me{e.app, *models, tracker};
    // The "welcome" posted below asks for work to be applied, so there has to be a function to
    // call, even one that does nothing.
    me.applyModels = [] {};
    me.fetchSizes = [fetched] { ++*fetched; };
    page = std::make_unique<ModelsPage>(std::move(me));
    e.models = page.get();
  });
  ASSERT_TRUE(rig.listening);
  // With all services reported down, the document is built without asking Ollama for its list.
  rig.states([] { return ServiceStates{{"ollama", false}, {"comfyui", false}, {"openwebui", false}}; });
  std::string key = rig.panel->localToken();
  for (auto& c : paneltest::adminRouteCallers(rig)) {
    // PUT is expected to answer with the same document as GET. Operations go through POST.
    for (const char* method : {"GET", "PUT"}) {
      paneltest::Answer g = rig.fetch(method, "/_tavro/api/models", c.headers);
      ASSERT_EQ(g.status, c.status) << c.who << " " << method;
      if (c.status == 403) {
        EXPECT_EQ(json::parse(g.body), json({{"error", "administrator rights needed"}})) << c.who;
        // A refused caller gets only the error object, so there is no document to look into.
        continue;
      }
      json doc = json::parse(g.body);
      EXPECT_EQ(doc["local"], c.local) << c.who;
      for (const char* k : {"llm", "image", "tags", "rows", "components", "disk", "all", "unused"})
        EXPECT_TRUE(doc.contains(k)) << c.who << ": " << k;
    }
    auto headers = c.headers;
    headers["Content-Type"] = "application/json";
    // The operation "welcome" fits here because it needs no model and answers with an empty
    // message, so the expected body is the same for each admitted caller.
    paneltest::Answer p = rig.fetch("POST", "/_tavro/api/models", headers, R"({"op":"welcome","id":""})");
    EXPECT_EQ(p.status, c.status) << c.who;
    json want = c.status == 200 ? json({{"ok", true}, {"msg", ""}}) : json({{"error", "administrator rights needed"}});
    EXPECT_EQ(json::parse(p.body), want) << c.who;
  }
  // The page's own count is settled as soon as the documents are answered. The callback's count
  // comes from another thread, which is why the next check waits for it.
  EXPECT_EQ(page->sizeFetches(), 1) << "only the first document starts the size fetch";
  EXPECT_TRUE(testutil::waitFor([&] { return fetched->load() == 1; }));

  // bodies the route cannot take
  struct Bad {
    // Three stages are told apart. A value of the wrong type gets the fixed text. A missing or
    // null op is decoded as an empty string and refused by its name. Keys match without regard to
    // case, so "OP" and "Id" get as far as looking for the model nope.
    std::string body, error;
  } bad[] = {
      {"[1,2]", "a JSON object with the texts “op” and “id” is needed"},
      {R"({"op": 5})", "a JSON object with the texts “op” and “id” is needed"},
      {R"({"op": "llm", "id": {}})", "a JSON object with the texts “op” and “id” is needed"},
      {R"({"op": "zap", "id": "x"})", "op \"zap\""},
      {R"({"id": "x"})", "op \"\""},  // no op decodes as the empty one
      {R"({"op": null, "id": "x"})", "op \"\""},
      {R"({"op": "llm", "id": 7})", "a JSON object with the texts “op” and “id” is needed"},
      {R"({"OP": "image", "Id": "nope"})", "no model nope"},
  };
  // Read after the welcome posts, which do write a setting. An earlier copy would differ from the
  // final one for that reason alone.
  std::string before = testutil::get(rig.app->p.Settings);
  for (auto& b : bad) {
    paneltest::Answer a = rig.fetch("POST", "/_tavro/api/models", {{kLocalKeyHeader, key}}, b.body);
    EXPECT_EQ(a.status, 400) << b.body;
    EXPECT_EQ(json::parse(a.body), json({{"error", b.error}})) << b.body;
  }
  // bodies the decoder refuses, each with its own text
  const std::string bigId = std::string(R"({"op":"download","id":")") + std::string(2 << 20, 'a') + "\"}";
  // Broken JSON, an empty body, an id of 2 MiB, bytes that are not UTF-8, and 200000 arrays inside
  // each other. The last would exhaust the stack of a parser that recurses without a limit. The
  // wording of each refusal is left open; it only has to be there.
  for (const std::string& body : {std::string("{nope"), std::string(""), bigId,
                                  std::string("{\"op\":\"download\",\"id\":\"\xff\xfe\"}"),
                                  std::string(200000, '[') + std::string(200000, ']')}) {
    paneltest::Answer a = rig.fetch("POST", "/_tavro/api/models", {{kLocalKeyHeader, key}}, body);
    // Only the first 40 bytes go into a failure message, since some of these bodies are hundreds
    // of kilobytes or more.
    EXPECT_EQ(a.status, 400) << body.substr(0, 40);
    EXPECT_FALSE(jstr(json::parse(a.body), "error").empty()) << body.substr(0, 40);
  }
  EXPECT_EQ(testutil::get(rig.app->p.Settings), before) << "refused operations change nothing";
  // The rig is declared after the page and would be destroyed before it. The page is built on the
  // rig's app, so it is dropped here first.
  page.reset();
}

// The operations and what each writes, starts and answers.
TEST(ModelOps, EachOperationWritesItsSettingsAndAnswers) {
  struct Case {
    const char* name;
    // Laid over the rig's own settings, where beta is the default generator, foo the local model
    // and qwen-edit removed. A case names only what it changes.
    EnvMap before;
    std::string op, id;
    // The limits in the size errors follow from the key: key and value together may take 65533
    // bytes. LOCAL_MODEL has 11, leaving 65522; MODELS_REMOVED has 14, leaving 65519. The starting
    // values fit, and the operation tips them over: 65518 bytes plus ",alpha" is 65524, above the
    // 65521 left for MODELS_ADDED.
    std::string msg, err;  // expected message or error
    EnvMap after;          // settings expected in memory and in the file
    // How often the operation asks for work to start. Refused operations are expected to give 0,
    // while "retry" gives 1 although it writes nothing.
    int applies;
  } cases[] = {
      {"an empty llm id is the automatic choice", {}, "llm", "", "", "", {{"LOCAL_MODEL", "auto"}}, 1},
      {"llm stores the tag", {}, "llm", "qwen3:8b", "", "", {{"LOCAL_MODEL", "qwen3:8b"}}, 1},
      {"an unknown generator", {}, "image", "nope", "", "no model nope", {{"IMAGE_MODEL", "beta"}}, 0},
      {"a known generator", {}, "image", "alpha", "", "", {{"IMAGE_MODEL", "alpha"}}, 1},
      {"an unknown op", {}, "zap", "x", "", "op \"zap\"", {}, 0},
      {"download moves the id to the added set",
       {{"MODELS_REMOVED", "alpha,qwen-edit"}}, "download", "alpha", "", "",
       {{"MODELS_REMOVED", "qwen-edit"}, {"MODELS_ADDED", "alpha"}}, 1},
      {"cancel moves it back", {{"MODELS_ADDED", "alpha,beta"}}, "cancel", "alpha", "", "",
       {{"MODELS_REMOVED", "alpha,qwen-edit"}, {"MODELS_ADDED", "beta"}}, 1},
      {"an id with a comma would add two entries", {}, "download", "alpha,civ", "", "no model alpha,civ",
       {{"MODELS_ADDED", ""}}, 0},
      {"an id with a control character", {}, "cancel", "al\x01pha", "", "no model al\x01pha",
       {{"MODELS_REMOVED", "qwen-edit"}}, 0},
      {"a line feed in the llm tag", {}, "llm", "foo\nBIND_HOST=0.0.0.0", "", "no model foo\nBIND_HOST=0.0.0.0",
       {{"LOCAL_MODEL", "foo"}}, 0},
      // what the reader of settings.env would refuse is refused, and nothing is written
      {"an llm tag longer than a line of the file", {}, "llm", std::string(70000, 'q'), "",
       "setting LOCAL_MODEL: the value is longer than 65522 bytes", {}, 0},
      {"a download that would make the added list too long",
       {{"MODELS_ADDED", std::string(65518, 'z')}, {"MODELS_REMOVED", "alpha,qwen-edit"}}, "download", "alpha", "",
       "setting MODELS_ADDED: the value is longer than 65521 bytes", {{"MODELS_REMOVED", "alpha,qwen-edit"}}, 0},
      {"a style that would make the tag list too long", {{"STYLE_TAGS", std::string(65520, 'z')}}, "style", "anime",
       "", "setting STYLE_TAGS: the value is longer than 65523 bytes", {{"STYLE_TAGS", std::string(65520, 'z')}}, 0},
      // the added list, written first when all is well, is not written either
      {"a cancel that would make the removed list too long",
       {{"MODELS_ADDED", "alpha,beta"}, {"MODELS_REMOVED", std::string(65518, 'z')}}, "cancel", "alpha", "",
       "setting MODELS_REMOVED: the value is longer than 65519 bytes", {{"MODELS_ADDED", "alpha,beta"}}, 0},
      {"retry writes nothing", {}, "retry", "alpha", "", "", {}, 1},
      {"welcome", {}, "welcome", "", "", "", {{"WELCOME", "done"}}, 1},
      {"deleting the default generator is refused", {}, "delete", "beta", "",
       "this is the default generator: first choose another in “Settings → Generation”", {}, 0},
      {"unused_all with nothing unused", {}, "unused_all", "", "Moved to the Recycle Bin, 0 MB freed", "", {}, 0},
      {"unused with a path not in the list", {}, "unused", "/etc/passwd", "", "this file is not in the unused list",
       {}, 0},
  };
  for (auto& c : cases) {
    PageRig r;
    r.set(c.before);
    // A settings file that does not exist reads as empty, so "nothing written" also covers an
    // operation that would create the file.
    auto settingsFile = [&] { return fs::exists(r.app->p.Settings) ? testutil::get(r.app->p.Settings) : ""; };
    std::string before = settingsFile();
    auto res = r.page->modelOp(c.op, c.id);
    EXPECT_EQ(res.err ? res.err.message() : "", c.err) << c.name;
    EXPECT_EQ(res.value, c.msg) << c.name;
    for (auto& [k, v] : c.after) {
      EXPECT_EQ(r.setting(k), v) << c.name << ": " << k;
      // Where nothing may be written, the file is not searched for the expected values. It is
      // compared as a whole further down.
      if (!c.err.empty() || c.op == "retry") continue;
      EXPECT_EQ(r.fileSetting(k), v) << c.name << ": " << k << " in settings.env";
    }
    // The prefix test covers both "unused" and "unused_all", which deal with files and leave the
    // settings alone even when they succeed.
    if (!c.err.empty() || c.op == "retry" || c.op.rfind("unused", 0) == 0) {
      EXPECT_EQ(settingsFile(), before) << c.name << ": nothing written";
    }
    EXPECT_EQ(r.applies.load(), c.applies) << c.name;
  }
}

// The operation is a toggle. Turning anime on takes its generators alpha and alphapro off the
// removed list and leaves beta, tagged photo, and qwen-edit there. Turning it off clears the tag
// only.
TEST(ModelOps, StyleTurnsOnWithItsGeneratorsAndOffLeavingRemovedAlone) {
  PageRig r;
  r.set({{"MODELS_REMOVED", "alpha,alphapro,beta,qwen-edit"}});
  ASSERT_FALSE(r.page->modelOp("style", "anime").err);
  EXPECT_EQ(r.setting("STYLE_TAGS"), "anime");
  EXPECT_EQ(r.setting("MODELS_REMOVED"), "beta,qwen-edit");
  // Alpha goes back on the list before the second call, so that turning the style off would be
  // seen if it took alpha off again.
  r.set({{"MODELS_REMOVED", "alpha,qwen-edit"}});
  ASSERT_FALSE(r.page->modelOp("style", "anime").err);
  EXPECT_EQ(r.setting("STYLE_TAGS"), "");
  EXPECT_EQ(r.setting("MODELS_REMOVED"), "alpha,qwen-edit");
}

TEST(ModelOps, HeldDownloadsSayWhyExceptForWelcome) {
  PageRig r;
  // The error has two lines, and only the first, "ComfyUI failed", may appear in the answer.
  r.m->queue.blockDownloads(Error::make("ComfyUI failed\ndetails"));
  auto d = r.page->modelOp("download", "alpha");
  EXPECT_EQ(d.value, "Saved. The download starts once the install passes: ComfyUI failed");
  // Welcome does write a setting, but it concerns no download, so the hold is not mentioned.
  EXPECT_EQ(r.page->modelOp("welcome", "").value, "");
  EXPECT_EQ(r.page->modelOp("retry", "alpha").value, "") << "retry writes no settings";
}

// A refusal that can pass is said as it is, never as ComfyUI holding the file.
TEST(ModelOps, DeleteCountsFilesTheSystemRefusedForNow) {
  PageRig r;
  r.layModel("ap1.safetensors", 2 * MiB);
  // Alphapro's second file, which beta lists too. The delete tries it as well, hence the 2 in both
  // answers below.
  r.lay(r.models() / "VAE/shared.safetensors", MiB);
  r.layModel("a1.safetensors", 5 * MiB);
  // A busy file is a refusal that may pass, so the operation succeeds, frees nothing and leaves
  // the files for the next start.
  r.files.removeFile = [](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); };
  r.set({{"MODELS_ADDED", "alphapro,civ"}});
  // The answer is put together in the language set at the time of the call, so one call is made in
  // Russian before English is restored.
  hwtest::english(false);
  auto ru = r.page->modelOp("delete", "alphapro");
  hwtest::english(true);
  ASSERT_FALSE(ru.err) << ru.err.message();
  EXPECT_EQ(ru.value, "Удалено, освобождено 0 МБ · 2 файл(ов) система пока не дала удалить — попытка повторится при следующем запуске");
  // Nothing was removed the first time, so deleting again meets the same two files. The count
  // stays at 2 and does not add up over the calls.
  auto res = r.page->modelOp("delete", "alphapro");
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.value, "Deleted, 0 MB freed · the system refused to delete 2 file(s) for now — tried again at the next start");
  // The lists change even though the files are still there: alphapro leaves the added set, civ
  // stays, and alphapro joins the removed set.
  EXPECT_EQ(r.setting("MODELS_ADDED"), "civ");
  EXPECT_EQ(r.setting("MODELS_REMOVED"), "alphapro,qwen-edit");

  // This one really deletes, so the 5 MiB laid for alpha are reported as freed and the file is
  // gone.
  r.files.removeFile = [](const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    return ec;
  };
  res = r.page->modelOp("delete", "alpha");
  EXPECT_EQ(res.value, "Deleted, 5 MB freed");
  EXPECT_FALSE(fs::exists(r.models() / "U/a1.safetensors"));
  // The word "ghost" is a tag on alpha but no group's id, and delete looks for groups.
  EXPECT_EQ(r.page->modelOp("delete", "ghost").err.message(), "no model ghost");
}

// A file the system refuses to delete for good is the answer's error, with its path and reason.
TEST(ModelOps, DeleteSaysWhichFileTheSystemRefusedAndWhy) {
  // Unlike a busy file, these refusals are taken as final, running out of memory included.
  for (std::errc refusal : {std::errc::read_only_file_system, std::errc::permission_denied, std::errc::not_enough_memory}) {
    std::string why = std::make_error_code(refusal).message();
    SCOPED_TRACE(why);
    PageRig r;
    r.layModel("a1.safetensors", 5 * MiB);
    r.files.removeFile = [refusal](const fs::path&) { return std::make_error_code(refusal); };
    auto res = r.page->modelOp("delete", "alpha");
    ASSERT_TRUE(res.err) << res.value;
    EXPECT_EQ(res.err.message(), "could not delete " + (r.models() / "U/a1.safetensors").string() + ": " + why);
    EXPECT_TRUE(fs::exists(r.models() / "U/a1.safetensors"));
    // A put-off delete would be a "delete:" entry in the install state. With a final refusal the
    // state stays empty, so the next start does not try again.
    EXPECT_EQ(r.state().m.size(), 0u) << "no delete put off to the next start";
  }
}

// Concurrent operations on the comma lists keep every change.
TEST(ModelOps, ConcurrentDownloadsKeepEachOther) {
  // Each download reads a comma list, adds an id and writes it back. If two of them overlapped,
  // the later write would lose the earlier id, and the final set would be short of the 16.
  PageRig r;
  std::vector<std::thread> ts;
  std::vector<std::string> ids;
  // The ids m10 to m25 are not in the catalog. Download accepts them all the same, so the test
  // needs no large catalog.
  for (int i = 0; i < 16; ++i) ids.push_back("m" + std::to_string(10 + i));
  for (auto& id : ids) ts.emplace_back([&r, id] { (void)r.page->modelOp("download", id); });
  for (auto& t : ts) t.join();
  StrSet want(ids.begin(), ids.end());
  // Compared as sets because the order in which the threads finish is not fixed. Memory and file
  // are both checked, since either could lose an id by itself.
  EXPECT_EQ(csvSet(r.setting("MODELS_ADDED")), want);
  EXPECT_EQ(csvSet(r.fileSetting("MODELS_ADDED")), want);
}

TEST(ModelOps, DownloadAllTakesEveryDownloadAndRetryRow) {
  PageRig r;
  // A failed job turns clip's action into "retry". Beta is missing from the result below: as the
  // default generator it is wanted already.
  r.jobs["clip"] = {"failed", "boom"};
  r.set({{"MODELS_REMOVED", "alpha,qwen-edit"}});
  ASSERT_FALSE(r.page->modelOp("download_all", "").err);
  // alpha, alphapro, qwen-edit: "download"; clip: "retry"; civ needs a token, nolink has no address
  EXPECT_EQ(r.setting("MODELS_ADDED"), "alpha,alphapro,clip,qwen-edit");
  // Ids taken into the added set leave the removed one, so alpha and qwen-edit are gone from it.
  EXPECT_EQ(r.setting("MODELS_REMOVED"), "");
}

// The local language model's choices, with Ollama's list and without it.
TEST(ModelsDocument, LanguageModelOptions) {
  struct Case {
    const char* name;
    // Two ways to have no list: the service is down and is not asked, or it is up and the request
    // fails. Both have to leave the catalog's options standing with none marked installed.
    bool ollamaUp, fails;
    std::vector<std::string> tags;
    std::vector<std::string> optionTags;
    // Runs parallel to optionTags: the flag at an index belongs to the tag at the same index.
    std::vector<bool> installed;
    std::string state;
    json odd = json::array();
  } cases[] = {
      {"foo:latest is the catalog's foo", true, false, {"foo:latest"}, {"foo", "qwen3:8b"}, {true, false},
       "downloaded"},
      {"bar:7b is an extra after the catalog", true, false, {"bar:7b", "qwen3:8b"}, {"foo", "qwen3:8b", "bar:7b"},
       {false, true, true}, "not downloaded — downloads now if Ollama is running, otherwise on start"},
      {"Ollama down", false, false, {"foo"}, {"foo", "qwen3:8b"}, {false, false},
       "not downloaded — downloads now if Ollama is running, otherwise on start"},
      {"Ollama not answering", true, true, {"foo"}, {"foo", "qwen3:8b"}, {false, false},
       "not downloaded — downloads now if Ollama is running, otherwise on start"},
      {"entries without a name are no models", true, false, {"foo"}, {"foo", "qwen3:8b"}, {true, false},
       "downloaded", json::array({{{"name", ""}, {"size", 1}}, {{"size", 2}}, {{"name", nullptr}}, {{"name", 5}}})},
  };
  for (auto& c : cases) {
    PageRig r;
    // The model in effect, set apart from the tags Ollama lists. The state text speaks about this
    // model.
    r.local = "foo";
    r.states(c.ollamaUp, false, false);
    r.tags = c.tags;
    r.ollamaFails = c.fails;
    r.oddEntries = c.odd;
    ojson llm = r.page->document(false)["llm"];
    std::vector<std::string> tags;
    std::vector<bool> installed;
    for (auto& o : llm["options"]) {
      tags.push_back(o["tag"]);
      installed.push_back(o["installed"]);
    }
    EXPECT_EQ(tags, c.optionTags) << c.name;
    EXPECT_EQ(installed, c.installed) << c.name;
    EXPECT_EQ(llm["state"], c.state) << c.name;
    EXPECT_EQ(llm["effective"], "foo") << c.name;
    // Compared as text to fix the order of the keys and the form of the numbers too: the catalog's
    // integer 5 is written as 5.0.
    EXPECT_EQ(llm["options"][0].dump(), R"({"tag":"foo","name":"Foo","size_gb":5.0,"vram_gb":6.0,"vision":true,)"
                                        R"("desc":"d","source":"s","installed":)" +
                                            std::string(c.installed[0] ? "true" : "false") + "}")
        << c.name;
    // Only the case with bar:7b has a third option. A model the catalog does not know shows its
    // tag as its name and carries "custom" in place of sizes and description.
    if (c.optionTags.size() > 2) {
      EXPECT_EQ(llm["options"][2], ojson({{"tag", "bar:7b"}, {"name", "bar:7b"}, {"installed", true}, {"custom", true}}));
    }
    // The states already say that Ollama is down, so no request may be spent on it.
    if (!c.ollamaUp) {
      EXPECT_EQ(r.http.count("GET", r.app->endpoints().ollama.base() + "/api/tags"), 0u) << c.name;
    }
  }
  // the state while the effective model downloads, and the automatic setting
  PageRig r;
  r.local = "foo";
  // Spaces and capitals do not stop the setting from meaning automatic, yet "current" below
  // returns it exactly as stored.
  r.set({{"LOCAL_MODEL", " AUTO "}});
  // The progress name is "LLM " and the model's name from the catalog, not its tag. With 1 of 4
  // GiB done, the state says 25%.
  r.progress.dlUpdate("LLM Foo", GiB, 4 * GiB);
  ojson llm = r.page->document(false)["llm"];
  EXPECT_EQ(llm["state"], "downloading 25% · 1.0 GB of 4.0 GB");
  EXPECT_EQ(llm["current"], " AUTO ");
  EXPECT_EQ(llm["auto"], true);
}

// Image options, style tags, disk and the size fetch's once-guard.
TEST(ModelsDocument, ImagesTagsDiskAndOneSizeFetch) {
  PageRig r;
  r.layModel("a1.safetensors", 2 * MiB);
  // Blanks around a tag and empty entries are dropped, so this is just "anime". An empty
  // IMAGE_MODEL falls back to "zimage", even though this catalog has no such generator.
  r.set({{"STYLE_TAGS", " anime ,,"}, {"IMAGE_MODEL", ""}});
  ojson doc = r.page->document(true);
  (void)r.page->document(true);
  EXPECT_EQ(r.page->sizeFetches(), 1);
  EXPECT_TRUE(testutil::waitFor([&] { return r.fetches->load() == 1; }));
  EXPECT_EQ(doc["image"]["current"], "zimage");
  EXPECT_EQ(doc["image"]["options"][0], ojson({{"id", "alpha"}, {"name", "Alpha"}, {"size_gb", 2.0}, {"installed", true},
                                              {"source", ""}, {"desc", ""}}));
  EXPECT_EQ(doc["image"]["options"][1]["installed"], false);
  // The tag's size counts only what is still to be downloaded. Alpha's 2 GB are installed, so
  // Alpha Pro's 4 remain out of 6.
  EXPECT_EQ(doc["tags"][0], ojson({{"id", "anime"}, {"label", "Anime"}, {"on", true},
                                   {"models", {"Alpha", "Alpha Pro"}}, {"size_gb", 4.0}}));
  EXPECT_EQ(doc["tags"][1]["on"], false);
  EXPECT_EQ(doc["tags"][1]["size_gb"], 3.0);
  // Used space is the one 2 MiB file laid above. Free space is the 2.5 GB from the rig, turned
  // into bytes.
  EXPECT_EQ(doc["disk"], ojson({{"used", 2 * MiB}, {"free", int64_t(2.5 * GiB)}, {"dir", r.models().string()}, {"absent", false}}));
  EXPECT_EQ(doc["local"], true);
  EXPECT_EQ(doc["unused"], ojson::array());

  PageRig empty;
  // Replaces the rig's catalog with one that has a single tag and no models. Keys missing from it
  // must give empty values, not a failure.
  empty.writeJSON("catalog.json", {{"tags", {{{"id", "lone"}, {"label", "Lone"}}}}});
  // A negative answer is passed on as it is, scaled to bytes like any other, which gives -GiB.
  empty.disk.free = [](const fs::path&) { return -1.0; };
  ojson d = empty.page->document(false);
  EXPECT_TRUE(d["tags"][0]["models"].is_null()) << "a tag no generator carries";
  EXPECT_EQ(d["disk"]["free"], -GiB);
  EXPECT_EQ(d["llm"]["auto_name"], "");
}

// Documents built while the file index is replaced keep the index they read (it crashed the panel).
TEST(ModelsDocument, StaysWholeWhileTheIndexIsReplaced) {
  // Each file has 1024 bytes, so a whole index adds up to 204800. A document that mixed two states
  // of the index would show another sum.
  PageRig r;
  for (int i = 0; i < 200; ++i) r.layModel("m" + std::to_string(i) + ".safetensors", 1024);
  std::atomic<bool> done{false};
  // Drops and rebuilds the index without a pause for as long as the readers work.
  std::thread rescans([&] {
    while (!done) {
      r.m->files.invalidateIndex();
      (void)r.m->files.modelIndex();
    }
  });
  std::vector<std::thread> readers;
  // The threads only count mismatches, and the single check is made after they have been joined.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 40; ++i)
        if (r.page->document(true)["disk"]["used"] != 200 * 1024) ++wrong;
    });
  for (auto& t : readers) t.join();
  // Set once the readers are done, so the index keeps changing under all their documents. The
  // rescan loop has no other way to end, and joining it first would hang.
  done = true;
  rescans.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The route's text is the document as written out, and follows every change under its
// kept parts: the folder (after the index's five seconds or the launcher's own drop), the
// names the lists know, the queue and the language.
TEST(ModelsDocument, TextFollowsTheFolderTheNamesTheQueueAndTheLanguage) {
  // Declared before the rig, so the clock outlives the app that keeps a pointer to it.
  FakeClock clock;
  PageRig r;
  r.app->clock = &clock;
  r.layModel("a1.safetensors");
  // No list names this file, so it counts as unused, while a1.safetensors belongs to alpha.
  r.layModel("stray1.safetensors", 1000);
  std::vector<std::string> texts;
  // Each step proves two things: the text equals a document built afresh, so no kept part is
  // stale, and it differs from the previous step's text, so the change really shows.
  auto step = [&](const char* what) {
    std::string text = r.page->documentText(false);
    EXPECT_EQ(text, dumpJSON(r.page->document(false), -1)) << what;
    if (!texts.empty()) {
      EXPECT_NE(text, texts.back()) << what << ": the same text as before";
    }
    texts.push_back(text);
    return text;
  };
  auto unusedNames = [&] {
    std::vector<std::string> names;
    ojson doc = ojson::parse(texts.back());
    for (auto& u : doc["unused"]) names.push_back(u["name"]);
    return names;
  };
  step("first");
  EXPECT_EQ(unusedNames(), (std::vector<std::string>{"U/stray1.safetensors"}));
  EXPECT_EQ(r.page->documentText(false), texts.back()) << "nothing changed";

  r.layModel("stray2.safetensors", 2000);
  // Six seconds pass the index's five without any real waiting.
  clock.advance(6s);
  step("a file laid in the folder");
  // The larger file comes first: 2000 bytes before 1000.
  EXPECT_EQ(unusedNames(), (std::vector<std::string>{"U/stray2.safetensors", "U/stray1.safetensors"}));

  fs::remove(r.models() / "U" / "stray1.safetensors");
  // The clock stands still here, so without this drop the index could go on listing the deleted
  // file.
  r.m->files.invalidateIndex();
  step("a file taken away");
  EXPECT_EQ(unusedNames(), (std::vector<std::string>{"U/stray2.safetensors"}));

  // The file's name appears only at the end of the address; neither the entry's name nor its
  // destination mentions it. That is enough to make stray2 a known file, and the change shows
  // without moving the clock.
  r.writeJSON("models.json", {{"comfyui", {{{"name", "n"}, {"url", "https://h/stray2.safetensors"}, {"dest", "U/x"}}}}});
  step("a list names the file");
  EXPECT_EQ(unusedNames(), std::vector<std::string>{});

  r.jobs["alpha"] = {"queued", ""};
  step("a job queued");
  // The next rig sets English again in its constructor, so the language does not leak into other
  // tests built on it.
  hwtest::english(false);
  step("the language");
}

// "all" counts each missing file once by its destination, however many rows share it.
TEST(ModelsDocument, AllCountsSharedFilesOnce) {
  struct Case {
    const char* name;
    // Sizes the probes report, by address. A missing file whose address is not here adds to
    // "unknown" and not to "size".
    std::map<std::string, int64_t> sizes;
    // Six different files are missing: a1, b1, ap1, e1, c1 and the shared VAE. Counting the VAE
    // once per group would give 7. When only its size is known, 5 remain unknown.
    int64_t size, unknown;
  } cases[] = {
      {"no sizes known", {}, 0, 6},
      {"all known", {{"https://hub.test/a1", GiB}, {"https://hub.test/ap1", 2 * GiB}, {"https://hub.test/vae", MiB},
                     {"https://hub.test/e1", 3 * MiB}, {"https://hub.test/c1", 5 * MiB}, {"https://hub.test/b1", 7 * MiB}},
       GiB + 2 * GiB + MiB + 3 * MiB + 5 * MiB + 7 * MiB, 0},
      {"some known", {{"https://hub.test/vae", MiB}}, MiB, 5},
  };
  for (auto& c : cases) {
    PageRig r;
    // Choosing civ as the generator keeps beta from being the default. Civ itself lacks a token
    // and nolink has no address, so neither is counted.
    r.set({{"MODELS_REMOVED", ""}, {"IMAGE_MODEL", "civ"}, {"VIDEO_MODEL", "clip"}});
    // "retry" rows count as "download" rows do
    for (const char* id : {"beta", "alphapro", "qwen-edit", "clip"}) r.jobs[id] = {"failed", "x"};
    r.learnSizes(c.sizes);
    ojson all = r.page->document(false)["all"];
    // alpha, beta, alphapro, qwen-edit, clip; beta's and alphapro's VAE/Shared are one file
    EXPECT_EQ(all, ojson({{"count", 5}, {"size", c.size}, {"unknown", c.unknown}})) << c.name;
  }
}

// Each of the ten row states, and the progress names that belong to a group.
TEST(ModelRows, TheTenStates) {
  struct Case {
    const char* name;
    std::string id;
    EnvMap set;
    std::vector<std::string> files;  // laid in the models folder
    std::pair<std::string, std::string> job;
    // Progress belongs to a group when the name is the group's own, alone or followed by a part
    // such as " (1/2)". "Alpha Pro (1/2)" begins with "Alpha" but is not alpha's, so a plain
    // prefix test would light the wrong row.
    std::string dlName;  // active progress when not empty
    // From these come the percentage and the amounts: 512 MiB of 2 GiB gives 25% and "512 MB of
    // 2.0 GB". A total of 0 yields no percentage, just "downloading ", and a progress of 0.
    int64_t done, total;
    bool sizes;  // remote sizes known (1 GiB per file)
    // expected
    std::string state, color, action;
    bool installed, note;
    // The bytes on disk for an installed row, otherwise the size learned from the probes, or 0
    // when unknown. Beta's 6 MiB are its two files at 3 MiB each.
    int64_t size;
    double progress;
  } cases[] = {
      {"1 a Civitai file missing without a token", "civ", {}, {}, {}, "", 0, 0, false,
       "will not download without a Civitai token", "bad", "", false, true, 0, 0},
      {"1 a token set: a plain missing row", "civ", {{"CIVITAI_TOKEN", "t"}}, {}, {}, "", 0, 0, false,
       "not downloaded", "idle", "download", false, false, 0, 0},
      {"installed Civitai row keeps the note", "civ", {}, {"civ.safetensors"}, {}, "", 0, 0, false,
       "installed · 3 MB", "ok", "delete", true, true, 3 * MiB, 0},
      {"2 the queue's job", "alpha", {}, {}, {"downloading", ""}, "Alpha", 512 * MiB, 2 * GiB, false,
       "downloading 25% · 512 MB of 2.0 GB", "accent", "cancel", false, false, 0, 0.25},
      {"2 the default generator downloading has no cancel", "beta", {}, {}, {"downloading", ""}, "Beta (1/2)",
       GiB, 4 * GiB, false, "downloading 25% · 1.0 GB of 4.0 GB", "accent", "", false, false, 0, 0.25},
      {"2 a download outside the queue", "alpha", {}, {}, {}, "Alpha", 0, 0, false, "downloading ", "accent", "",
       false, false, 0, 0},
      {"2 a longer name with the same beginning is another group's", "alpha", {}, {}, {}, "Alpha Pro (1/2)", 1, 2,
       false, "not downloaded", "idle", "download", false, false, 0, 0},
      {"2 that group's own file", "alphapro", {}, {}, {}, "Alpha Pro (1/2)", 1, 2, false, "downloading 50% · 0 MB of 0 MB",
       "accent", "", false, false, 0, 0.5},
      {"2 nothing missing: not downloading", "alpha", {}, {"a1.safetensors"}, {}, "Alpha", 1, 2, false,
       "installed · 3 MB", "ok", "delete", true, false, 3 * MiB, 0},
      {"3 queued with no size", "alpha", {}, {}, {"queued", ""}, "", 0, 0, false, "queued", "warn", "cancel", false,
       false, 0, 0},
      {"3 queued with its size", "alpha", {}, {}, {"queued", ""}, "", 0, 0, true, "queued · 1.0 GB", "warn", "cancel",
       false, false, GiB, 0},
      {"3 the default generator queued can be cancelled", "beta", {}, {}, {"queued", ""}, "", 0, 0, false, "queued",
       "warn", "cancel", false, false, 0, 0},
      {"4 failed: the first line only", "alpha", {}, {}, {"failed", "disk full\nat byte 12"}, "", 0, 0, false,
       "download failed: disk full", "bad", "retry", false, false, 0, 0},
      {"5 wanted without a link", "nolink", {{"MODELS_ADDED", "nolink"}}, {}, {}, "", 0, 0, false,
       "no link: put the file in the models folder", "bad", "", false, false, 0, 0},
      {"6 wanted", "alpha", {{"MODELS_ADDED", "alpha"}}, {}, {}, "", 0, 0, true, "will download on start · 1.0 GB",
       "warn", "cancel", false, false, GiB, 0},
      {"7 not wanted without a link", "nolink", {}, {}, {}, "", 0, 0, false, "no download link", "idle", "", false,
       false, 0, 0},
      {"8 not wanted", "alpha", {}, {}, {}, "", 0, 0, true, "not downloaded · 1.0 GB", "idle", "download", false,
       false, GiB, 0},
      {"9 the installed default", "beta", {}, {"b1.safetensors", "shared.safetensors"}, {}, "", 0, 0, false,
       "default · installed · 6 MB", "ok", "", true, false, 6 * MiB, 0},
      {"10 installed", "alpha", {}, {"a1.safetensors"}, {}, "", 0, 0, false, "installed · 3 MB", "ok", "delete", true,
       false, 3 * MiB, 0},
  };
  for (auto& c : cases) {
    PageRig r;
    r.set(c.set);
    for (auto& f : c.files) r.layModel(f);
    // An empty state in the table means that the queue has no job for this group.
    if (!c.job.first.empty()) r.jobs[c.id] = c.job;
    if (!c.dlName.empty()) r.progress.dlUpdate(c.dlName, c.done, c.total);
    if (c.sizes) {
      std::map<std::string, int64_t> s;
      // One GiB for each file with an address under hub.test, so alpha with its single file shows
      // 1.0 GB.
      for (const char* u : {"a1", "b1", "vae", "ap1", "e1", "c1"}) s[std::string("https://hub.test/") + u] = GiB;
      r.learnSizes(s);
    }
    auto row = r.row(c.id);
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(row->state, c.state) << c.name;
    EXPECT_EQ(row->color, c.color) << c.name;
    EXPECT_EQ(row->action, c.action) << c.name;
    EXPECT_EQ(row->installed, c.installed) << c.name;
    EXPECT_EQ(row->size, c.size) << c.name;
    EXPECT_DOUBLE_EQ(row->progress, c.progress) << c.name;
    // Optional keys are left out when they have nothing to say: no size for 0, no progress for 0,
    // and the note comes together with its link or not at all. "default" appears for beta alone,
    // as no case changes IMAGE_MODEL.
    ojson j = webRowJSON(*row);
    EXPECT_EQ(j.contains("note"), c.note) << c.name;
    EXPECT_EQ(j.contains("note_url"), c.note) << c.name;
    EXPECT_EQ(j.contains("size"), c.size != 0) << c.name;
    EXPECT_EQ(j.contains("progress"), c.progress != 0) << c.name;
    EXPECT_EQ(j.contains("default"), c.id == "beta") << c.name;
  }
}

TEST(ModelRows, ComeOutActiveThenInstalledThenTheRest) {
  PageRig r;
  r.layModel("a1.safetensors");
  r.layModel("e1.safetensors");
  r.jobs["clip"] = {"queued", ""};
  // Clears qwen-edit from the removed list, so that its place among the installed rows comes from
  // its file alone.
  r.set({{"MODELS_REMOVED", ""}});
  std::vector<std::string> ids, styles;
  for (auto& row : r.page->modelRows(r.m->catalogs.catalog())) ids.push_back(row.id), styles.push_back(row.styles);
  // beta is wanted as the default, clip queued; alpha and the edit group installed
  EXPECT_EQ(ids, (std::vector<std::string>{"beta", "clip", "alpha", "qwen-edit", "alphapro", "civ", "nolink"}));
  // Alpha's text ends in ", " because its second tag, ghost, has no label. The edit and video
  // groups get fixed words in place of tags.
  EXPECT_EQ(styles, (std::vector<std::string>{"Photo", "video", "Anime, ", "editing", "Anime", "", ""}));
}

// The name has to be exactly torch, so torchvision is passed over even when it comes first. In a
// wheel's address the version runs to the next dash and %2B is decoded to a plus sign:
// torch-2.9.1%2Brocm7.2.1-cp312 gives 2.9.1+rocm7.2.1. Without a further dash the rest is taken,
// ".whl" included.
TEST(TorchVersion, ReadsSpecsAndWheels) {
  struct Case {
    std::string packages, want;
  } cases[] = {
      {"torch==2.14.1 torchvision==0.29.1", "2.14.1"},
      {"torchvision==0.29.1\ttorch==2.9.0", "2.9.0"},
      {"https://repo.test/rocm/torch-2.9.1%2Brocm7.2.1-cp312-cp312-win_amd64.whl https://repo.test/torchvision-0.24.whl",
       "2.9.1+rocm7.2.1"},
      {"https://repo.test/a/torch-2.9.1%2Brocm7.2.1.whl", "2.9.1+rocm7.2.1.whl"},
      {"torchvision==0.29.1 numpy", ""},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(torchVersion(c.packages), c.want) << c.packages;
}

namespace {

// A root where every component is present and current (what can be undone per case).
struct ComponentRig : PageRig {
  ComponentRig() : PageRig(false) {}
  std::string v(const char* k) { return setting(k); }
  void layAll() {
    const char* py = platformNames().runtimePython;
    // One file for each thing whose presence is looked for. The Python row stands for both
    // runtimes, so both interpreters are laid.
    for (fs::path p : {app->p.Uv, app->p.PythonDir / "3.11" / py, app->p.PythonDir / "3.12" / py,
                       app->p.ComfyDir / "main.py", app->p.ComfyPy, app->p.OllamaExe, app->p.WebuiExe})
      lay(p);
    testutil::put(app->p.ComfyDir / "requirements.txt", "spandrel\n");  // uv reads it, as the real one does
  }
  // Records the versions the settings ask for. The PyTorch key depends on the graphics vendor, so
  // pass the one the rig's card has. What follows the bar in the python and openwebui entries is
  // arbitrary here: the rows count as current whatever it says.
  void current(const std::string& vendor = "nvidia") {
    InstallState st;
    st.m = {{"uv", v("UV_VERSION")},
            {"python", v("PYTHON_311") + "|abc"},
            {"comfyui", v("COMFYUI_REF")},
            {"comfyui_deps", torchSpec(*app->config(), vendor).depKey},
            {"ollama", v("OLLAMA_VERSION")},
            {"openwebui", v("OPENWEBUI_VERSION") + "|x"}};
    saveState(st);
  }
  // Picks one column of the rows: 0 for names, 1 for states, anything else for colors.
  std::vector<std::string> col(const std::vector<webComponent>& cs, int what) {
    std::vector<std::string> out;
    for (auto& c : cs) out.push_back(what == 0 ? c.name : what == 1 ? c.state : c.color);
    return out;
  }
};

}  // namespace

// The six states of a component, the installed versions and the progress that lights one row.
TEST(Components, SixStates) {
  // Serves only to read the versions from the settings, so the expected texts follow them when
  // they are raised.
  ComponentRig base;
  std::string py = base.v("PYTHON_311") + ", " + base.v("PYTHON_312"), comfy = base.v("COMFYUI_REF"),
              torch = torchVersion(torchSpec(*base.app->config(), "nvidia").packages), ollama = base.v("OLLAMA_VERSION"),
              webui = base.v("OPENWEBUI_VERSION");
  // An empty version would make the expected PyTorch texts match a row that shows no version at
  // all.
  ASSERT_FALSE(torch.empty());
  struct Case {
    const char* name;
    bool present, current, busy;
    std::string dlName;
    // Chooses which kind of progress is published, and with it the word in the row: "installing"
    // or "downloading".
    bool install;
    std::vector<std::string> states, colors;
  } cases[] = {
      {"3 missing, stopped", false, false, false, "", false,
       {"installs on start · ~70 MB", "installs on start · ~30 MB", "installs on start · ~4.2 GB",
        "installs on start · ~1.5 GB", "installs on start · ~1.7 GB"},
       {"idle", "idle", "idle", "idle", "idle"}},
      {"2 missing while a start runs", false, false, true, "", false,
       {"queued for install · ~70 MB", "queued for install · ~30 MB", "queued for install · ~4.2 GB",
        "queued for install · ~1.5 GB", "queued for install · ~1.7 GB"},
       {"warn", "warn", "warn", "warn", "warn"}},
      {"4 present and current", true, true, false, "", false,
       {"installed · " + py, "installed · " + comfy, "installed · " + torch, "installed · " + ollama,
        "installed · " + webui},
       {"ok", "ok", "ok", "ok", "ok"}},
      {"5 present, outdated, while a start runs", true, false, true, "", false,
       {"queued: update to " + py, "queued: update to " + comfy, "queued: update to " + torch,
        "queued: update to " + ollama, "queued: update to " + webui},
       {"warn", "warn", "warn", "warn", "warn"}},
      {"6 present, outdated", true, false, false, "", false,
       {"updates to " + py + " on start", "updates to " + comfy + " on start", "updates to " + torch + " on start",
        "updates to " + ollama + " on start", "updates to " + webui + " on start"},
       {"warn", "warn", "warn", "warn", "warn"}},
      {"1 Ollama's download lights only Ollama", true, true, false, "Ollama " + ollama, false,
       {"installed · " + py, "installed · " + comfy, "installed · " + torch, "downloading 50% · 1 MB of 2 MB",
        "installed · " + webui},
       {"ok", "ok", "ok", "accent", "ok"}},
      {"1 ComfyUI's dependencies are PyTorch's, not ComfyUI's", true, true, false, "ComfyUI dependencies", true,
       {"installed · " + py, "installed · " + comfy, "installing 50% · 1 MB of 2 MB", "installed · " + ollama,
        "installed · " + webui},
       {"ok", "ok", "accent", "ok", "ok"}},
      {"1 ComfyUI's own download", false, false, true, "ComfyUI " + comfy, false,
       {"queued for install · ~70 MB", "downloading 50% · 1 MB of 2 MB", "queued for install · ~4.2 GB",
        "queued for install · ~1.5 GB", "queued for install · ~1.7 GB"},
       {"warn", "accent", "warn", "warn", "warn"}},
  };
  for (auto& c : cases) {
    ComponentRig r;
    if (c.present) r.layAll();
    if (c.current) r.current();
    else if (c.present) {
      // Every record differs from the wanted version while the files are there, which is what
      // makes a component outdated and not missing.
      InstallState st;
      st.m = {{"uv", "0"}, {"python", "3.0|"}, {"comfyui", "old"}, {"comfyui_deps", "old"}, {"ollama", "0"},
              {"openwebui", "0|"}};
      r.saveState(st);
    }
    if (c.busy) r.app->setPhase(phaseBusy, "x");
    if (!c.dlName.empty()) {
      if (c.install) r.progress.dlInstall(c.dlName, MiB, 2 * MiB);
      else r.progress.dlUpdate(c.dlName, MiB, 2 * MiB);
    }
    auto cs = r.page->components();
    EXPECT_EQ(r.col(cs, 0), (std::vector<std::string>{"Python", "ComfyUI", "PyTorch", "Ollama", "Open WebUI"}));
    EXPECT_EQ(r.col(cs, 1), c.states) << c.name;
    EXPECT_EQ(r.col(cs, 2), c.colors) << c.name;
    // The progress key goes with the accent color, so only the row being downloaded or installed
    // may carry it.
    for (size_t i = 0; i < cs.size(); ++i)
      EXPECT_EQ(webComponentJSON(cs[i]).contains("progress"), c.colors[i] == "accent") << c.name << " " << i;
  }
}

// Every installation progress that ComfyUI's packages publish lights the PyTorch row, in either
// language: the names are taken from a real run of the step, with the fake uv.
TEST(Components, TheNamesComfyUIsPackagesPublishLightThePyTorchRow) {
  for (bool english : {false, true}) {
    SCOPED_TRACE(english ? "en" : "ru");
    ComponentRig r;
    // Has to come after the rig is built, because its constructor switches to English.
    hwtest::english(english);
    r.layAll();
    r.current();
    InstallState st = r.state();
    // An outdated key makes the step install the packages. With the current one there would be no
    // progress to collect.
    st.m["comfyui_deps"] = "old";
    // The file laid at uv's path is taken away before FakeUv is set up on the same paths.
    fs::remove(r.app->p.Uv);
    testutil::FakeUv uv{r.app->p, r.dir / "uv.calls"};
    testutil::putRuntime(r.app->p, "3.12");
    std::vector<std::string> names;
    std::mutex mu;  // the estimate's sampler publishes from its own thread
    // The callback is an argument of the tracker's own constructor and needs that tracker, so it
    // goes through this pointer, which is set right after construction and before anything is
    // published.
    DownloadTracker* seen = nullptr;
    DownloadTracker published{systemClock(), [&] {
                                DLState d = seen->dlInfo();
                                std::lock_guard l(mu);
                                // One package publishes many times under the same name, so only a
                                // change of name is recorded.
                                if (d.Active && (names.empty() || names.back() != d.Name))
                                  names.push_back(d.Name);
                              }};
    seen = &published;
    InstallContext c{r.app->p, r.app->config(), published};
    c.vendor = "nvidia";
    ASSERT_FALSE(setupComfy(c, st));
    ASSERT_EQ(names.size(), 2u) << "PyTorch, then the requirements";
    EXPECT_EQ(names[1], english ? "ComfyUI dependencies" : "Зависимости ComfyUI");
    for (auto& name : names) {
      // The step published to a tracker of its own. Each name is replayed on the one the page
      // reads, then ended so that it cannot light the row for the next name.
      r.progress.dlInstall(name, MiB, 2 * MiB);
      EXPECT_EQ(r.col(r.page->components(), 2), (std::vector<std::string>{"ok", "ok", "accent", "ok", "ok"})) << name;
      r.progress.dlEnd();
    }
  }
  hwtest::english(false);
}

TEST(Components, EdgesOfCurrentAndTheAMDRow) {
  struct Case {
    const char* name;
    std::string vendor;
    EnvMap set;
    // Added to the recorded Ollama version. "+rocm" still counts as the wanted version, any other
    // suffix as an update to make.
    std::string ollamaState;
    // Empty means that the case does not check the PyTorch text.
    std::string wantTorch, wantOllama;
  } cases[] = {
      {"the ROCm build of Ollama is current", "nvidia", {}, "+rocm", "", "ok"},
      {"another suffix is not", "nvidia", {}, "+cuda", "", "warn"},
      {"a list without PyTorch shows no version", "nvidia", {{"TORCH_PACKAGES", "numpy==2"}}, "", "installed · ", "ok"},
  };
  for (auto& c : cases) {
    ComponentRig r;
    // Comes before current(), which works out the PyTorch key from the package list in the
    // settings.
    r.set(c.set);
    r.layAll();
    r.current(c.vendor);
    InstallState st = r.state();
    st.m["ollama"] += c.ollamaState;
    r.saveState(st);
    auto cs = r.page->components();
    EXPECT_EQ(cs[3].color, c.wantOllama) << c.name;
    if (!c.wantTorch.empty()) {
      EXPECT_EQ(cs[2].state, c.wantTorch) << c.name;
    }
  }
  ComponentRig amd;
  // Nothing is laid in this rig, so the row shows the missing state. The AMD card changes both its
  // name and its estimated size.
  amd.card(16384, "Radeon", "amd");
  auto cs = amd.page->components();
  EXPECT_EQ(cs[2].name, "PyTorch ROCm");
  EXPECT_EQ(cs[2].state, "installs on start · ~6.4 GB");
  amd.progress.dlUpdate("PyTorch ROCm", 1, 4);
  EXPECT_EQ(amd.page->components()[2].color, "accent");
}

// The launcher program serves the document with what its own start installed and pulled.
TEST(ModelsRoute, TheLauncherServesItsOwnState) {
  fakes::Studio st(true, {{"START_ON_LAUNCH", "True"}, {"LANGUAGE", "en"}});
  std::vector<std::string> envs;
  // An inherited TAVRO_ROOT is left out before the test's own is added. With two entries under one
  // name, it would be unclear which root the launcher uses.
  for (auto& kv : platform::environment())
    if (kv.rfind("TAVRO_ROOT=", 0) != 0) envs.push_back(kv);
  envs.push_back("TAVRO_ROOT=" + st.root.string());
  int logFd = ::open((st.root / "launcher.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  auto launcher = platform::spawnChild({TAVRO_BIN, {"--tray"}, envs, st.root.string(), logFd, ""});
  ::close(logFd);
  ASSERT_TRUE(launcher.ok()) << launcher.err.message();
  // The child's only sign of being ready is the line in this log, so the test waits for it before
  // sending a request.
  fs::path log = st.root / "data/logs/launcher.log";
  bool running = testutil::waitFor([&] { return testutil::get(log).find(" running\n") != std::string::npos; }, 60s);
  json doc;
  long status = 0;
  // Failures up to the kill are only noted in variables. A fatal assertion returns from the test
  // at once and would leave the launcher running.
  if (running) {
    HttpRequest q;
    q.url = "http://127.0.0.1:" + std::to_string(st.base + 6) + "/_tavro/api/models";
    q.headers["Authorization"] = "Bearer fake-admin-token";
    q.timeout = 20s;
    auto a = curlClient().send(q);
    status = a.ok() ? a.value.status : 0;
    // Parsing without exceptions turns a malformed body into a discarded value, so the launcher is
    // still stopped afterwards.
    if (a.ok()) doc = json::parse(a.value.body, nullptr, false);
  }
  ::kill(launcher.value->pid(), SIGTERM);
  // Waits until the launcher has ended, so that it no longer works in the root while the results
  // are checked.
  launcher.value->wait();
  ASSERT_TRUE(running) << testutil::get(log);
  ASSERT_EQ(status, 200);
  // The request carries an administrator's token and not the local key, so it is not local
  // although it comes over loopback.
  EXPECT_EQ(doc["local"], false);
  EXPECT_EQ(doc["llm"]["effective"], "qwen3:8b");
  EXPECT_EQ(doc["llm"]["state"], "downloaded") << doc["llm"].dump();
  ASSERT_EQ(doc["components"].size(), 5u);
  for (auto& c : doc["components"]) EXPECT_EQ(c["color"], "ok") << c.dump();
}

// A file whose name is not UTF-8 reaches the page with U+FFFD in its path; its row's key names the
// file's bytes, so the row's own button trashes it, and a key that names no listed file is refused.
TEST(ModelsDocument, AnUnusedFileWhoseNameIsNotUtf8IsTrashedFromItsRow) {
  PageRig r;
  std::vector<std::string> trashed;
  // Notes the exact path handed over and then removes the file, so the next document no longer
  // lists it.
  r.files.recycleFile = [&](const fs::path& p) {
    trashed.push_back(p.string());
    fs::remove(p);
    return Error{};
  };
  // The space after \xe9 ends the escape. A digit in its place would be read as part of the
  // hexadecimal number.
  fs::path odd = r.models() / "U" / "caf\xe9 100%.safetensors";  // Latin-1, as an old archive names it
  r.lay(odd, 1000);
  r.lay(r.models() / "U" / "plain.safetensors", 10);
  ojson doc = ojson::parse(r.page->documentText(false));
  ASSERT_EQ(doc["unused"].size(), 2u);
  // The odd file is first because it is larger, 1000 bytes against 10.
  ojson row = doc["unused"][0];
  EXPECT_NE(row["path"].get<std::string>(), odd.string()) << "the page sees an altered name";
  // The altered path names no file on the disk, so sending it back must be refused and must not
  // pick a similar name.
  EXPECT_EQ(r.page->modelOp("unused", row["path"].get<std::string>()).err.message(), "this file is not in the unused list");
  auto got = r.page->modelOp("unused", row["key"].get<std::string>());
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(trashed, std::vector<std::string>{odd.string()});
  EXPECT_TRUE(fs::exists(r.models() / "U" / "plain.safetensors"));
  // a plain path is its own key
  ojson plain = ojson::parse(r.page->documentText(false))["unused"][0];
  // The key is sent only where the path alone would not do.
  EXPECT_FALSE(plain.contains("key"));
  ASSERT_FALSE(r.page->modelOp("unused", plain["path"].get<std::string>()).err);
  EXPECT_FALSE(fs::exists(r.models() / "U" / "plain.safetensors"));
}

// Taking a group back (Download, or picking it as the generator) drops the deletes put off for
// its files, so the next start does not remove a file it wants again.
TEST(ModelOps, TakingAGroupBackDropsItsPutOffDeletes) {
  struct Case {
    const char* op;
    std::string id;
  } cases[] = {{"download", "alpha"}, {"image", "alpha"}, {"style", "anime"}};
  // The style case reaches alpha through its anime tag, the other two name it directly.
  for (auto& c : cases) {
    SCOPED_TRACE(c.op);
    PageRig r;
    r.layModel("a1.safetensors", 2 * MiB);
    // A busy file puts the delete off, which leaves the entry that the operation under test has to
    // drop.
    r.files.removeFile = [](const fs::path&) { return std::make_error_code(std::errc::device_or_resource_busy); };
    ASSERT_FALSE(r.page->modelOp("delete", "alpha").err);
    size_t pending = 0;
    for (auto& [k, v] : r.state().m) pending += k.rfind("delete:", 0) == 0;
    // Makes sure there is something to drop. Without a recorded delete the checks below would pass
    // for no reason.
    ASSERT_EQ(pending, 1u);
    auto res = r.page->modelOp(c.op, c.id);
    ASSERT_FALSE(res.err) << res.err.message();
    // Lifts the refusal, so that a delete still on record would go through and the missing file
    // would show it.
    r.files.removeFile = nullptr;
    InstallState st = r.state();
    // Does what the next start does with the recorded deletes.
    r.m->groups.applyPendingDeletes(st);
    EXPECT_TRUE(fs::exists(r.models() / "U/a1.safetensors"));
    for (auto& [k, v] : st.m) EXPECT_NE(k.rfind("delete:", 0), 0u) << k;
  }
}

// Ollama's "x:latest" is the "x" the settings name: one option, the selected one, whose choice
// keeps the setting as it is.
TEST(ModelsDocument, TheLocalModelUnderOllamasSpellingIsOneSelectedOption) {
  struct Case {
    std::string setting, listed;
  } cases[] = {{"mistral", "mistral:latest"}, {"mistral:latest", "mistral:latest"}, {"qwen3:8b", "qwen3:8b"},
               {"foo:latest", "foo:latest"}, {"Mistral", "mistral:latest"}, {"library/mistral", "mistral:latest"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.setting);
    PageRig r;
    r.set({{"LOCAL_MODEL", c.setting}});
    r.local = c.setting;
    r.tags = {c.listed};
    ojson llm = r.page->document(false)["llm"];
    // Brings spellings of one model to a common form: lower case, without "library/" (8
    // characters) and without ":latest" (7). "library/mistral" and "mistral:latest" both become
    // "mistral", while "qwen3:8b" keeps its tag.
    auto bare = [](std::string t) {
      t = lower(t);
      if (t.starts_with("library/")) t.erase(0, 8);
      return t.ends_with(":latest") ? t.substr(0, t.size() - 7) : t;
    };
    int same = 0;
    for (auto& o : llm["options"]) {
      if (bare(o["tag"].get<std::string>()) != bare(c.setting)) continue;
      ++same;
      // The option takes the setting's spelling and not Ollama's, so choosing it again writes back
      // the same text.
      EXPECT_EQ(o["tag"], c.setting);
      EXPECT_EQ(o["installed"], true);
    }
    // Two would mean that the setting and Ollama's entry were listed side by side, none that the
    // chosen model is missing from the list.
    EXPECT_EQ(same, 1) << llm.dump();
    EXPECT_EQ(llm["state"], "downloaded");
  }
}

// A list that cannot be read: the page shows why no file is listed, and "Move all" moves nothing.
TEST(ModelsDocument, AnUnreadableListIsWhyNoFileIsUnused) {
  PageRig r;
  // No readable list names this file, so it would be offered as unused if the broken list were
  // simply skipped. The broken list might be the very one that names it.
  r.lay(r.models() / "old/big.ckpt", MiB);
  testutil::put(r.cfgFile("custom_models.json"), "{ broken");
  ojson doc = r.page->document(false);
  EXPECT_EQ(doc["unused"], ojson::array());
  EXPECT_EQ(doc["unused_error"].get<std::string>().rfind("a model list cannot be read", 0), 0u) << doc.dump();
  ojson text = ojson::parse(r.page->documentText(false));
  EXPECT_EQ(text["unused_error"], doc["unused_error"]);
  // An error and not "0 MB freed", which would read as though there had been nothing to move.
  auto res = r.page->modelOp("unused_all", "");
  EXPECT_EQ(res.err.message().rfind("a model list cannot be read", 0), 0u) << res.value;
  EXPECT_TRUE(fs::exists(r.models() / "old/big.ckpt"));
}
