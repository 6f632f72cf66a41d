/*
 * Exercises the panel's state, queue and action routes over HTTP, and the builder of the settings
 * summary directly. Studio owns the parts the panel reads and records the actions it asks for; Rig
 * connects them to a running panel and sends requests as a named caller, told apart by headers. A
 * typical test changes a part, a setting or a JSON file in the data folder, then fetches the
 * document and compares it. Work that may go on after the answer is awaited with waitFor.
 */
#include <gtest/gtest.h>

#include "services/chatadmin.hpp"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "core/install_state.hpp"
#include "panel/applied.hpp"
#include "services/ports.hpp"
#include "support/panelrig.hpp"
#include "tavro/platform/desktop.hpp"

using namespace paneltest;
using namespace tavro;

namespace {

// The failing token is expected to get what a request without a token gets: an empty role, and 401
// from the queue route.
const std::string kAdmin = "Bearer fake-admin-token", kUser = "Bearer fake-user-token",
                  kUserNamedUser = "Bearer fake-user-named-User-token", kFailing = "Bearer fake-failing-token";

// A release the tests pretend is known, and how often a start was asked.
struct FakeUpdates final : Updates {
  // Empty means that no update is known. Both the pending and the refresh call hand out this same
  // value, so setting it is enough to switch the panel between the two cases.
  std::optional<ojson> release;
  // Atomic because the start may come after the HTTP answer, while the test is already polling the
  // count.
  std::atomic<int> starts{0};
  std::optional<ojson> pendingUpdate(const std::string&) override { return release; }
  // This refresh cannot fail; the failing check is tested through noUpdates() instead.
  Result<std::optional<ojson>> refreshUpdate(const std::string&) override { return {release, {}}; }
  Error startUpdate() override {
    ++starts;
    return {};
  }
};

// The launcher's parts the state document reads, owned by the test, with the actions recorded.
struct Studio {
  Card card;
  LiveFeed live;
  // Must stay above downloads, which is constructed with it: members are built in the order they
  // are declared.
  FakeClock clock;
  // A pointer because its file lies in the app's data folder, whose path is first known in into().
  std::unique_ptr<GamePause> pause;
  DownloadTracker downloads{clock};
  Learning learning;
  // Read through a lambda at the time of a request, so a test can change it between two fetches.
  size_t queued = 0;
  platform::FakeDesktop desktop;
  FakeUpdates updates;
  // Guards calls, which the panel's side appends to while the test reads.
  std::mutex mu;
  std::vector<std::string> calls;
  // The last field, a path, is empty for the first slicer and set for the second. The action test
  // relies on that: the first is answered with its download address, the second is launched from
  // its path.
  std::vector<Slicer> slicerList{{"orca", "OrcaSlicer", "", "https://orca.example/download", ""},
                                 {"prusa", "PrusaSlicer", "", "https://prusa.example/", "/opt/prusa/prusa-slicer"}};
  void record(const std::string& c) {
    std::lock_guard l(mu);
    calls.push_back(c);
  }
  // Returns a copy made under the lock, so the caller can search it while further actions are
  // still being recorded.
  std::vector<std::string> callsNow() {
    std::lock_guard l(mu);
    return calls;
  }
  // Fills the panel's environment with pointers to this object's members and lambdas that capture
  // it, so a Studio must neither move nor die before the panel. The app's paths have to be set by
  // the time it is called, because the pause file is placed in the data folder.
  void into(PanelEnv& e) {
    pause = std::make_unique<GamePause>(e.app.p.Data / "gpu_pause.json", clock);
    e.parts = {&card, &live, pause.get(), &downloads, &learning, [this] { return queued; },
               [](const Config&) { return std::string("qwen3:8b"); }};
    e.desktop = &desktop;
    e.updates = &updates;
    // An empty catalog by default; the test about catalog names puts its own reader here.
    e.settings.catalog = [] { return Catalog{}; };
    auto& a = e.actions;
    a.startAll = [this] { record("start"); };
    a.stopAll = [this] { record("stop"); };
    a.restart = [this] { record("restart"); };
    a.repair = [this] { record("repair"); };
    // An empty Error means success, so the route goes on to its confirming message.
    a.setGPUPause = [this](bool on) {
      record(on ? "pause on" : "pause off");
      return Error{};
    };
    a.openRouterKeyInfo = [this](const std::string& k) {
      record("or " + k);
      return std::string("key ok");
    };
    a.xaiKeyInfo = [this](const std::string& k) {
      record("xai " + k);
      return std::string("xai ok");
    };
    // A plain lookup leaves no trace, so a recorded "rescan" proves that the panel asked for a new
    // search and not just for the list.
    a.slicers = [this](bool rescan) {
      if (rescan) record("rescan");
      return slicerList;
    };
    a.sendPrinterValves = [this] { record("valves"); };
    // Takes a link by the mere presence of the host name. The error text matters, since the route
    // is expected to put "Not added: " in front of it.
    a.addFromHF = [](const std::string& link) -> Result<std::string> {
      if (link.find("huggingface.co") == std::string::npos) return {{}, Error::make("not a model link")};
      return {"added", {}};
    };
  }
};

struct Rig {
  // studio is declared before rig, so it is built before the callback can touch it and destroyed
  // after the panel that points into it.
  explicit Rig(EnvMap settings = {}) : rig(std::move(settings), [this](PanelEnv& e) { studio.into(e); }) {
    // Ollama is permanently up and ComfyUI permanently down here; the chat follows chatUp, read
    // anew at each call, so a test can stop it halfway.
    rig.states([this] { return ServiceStates{{"ollama", true}, {"comfyui", false}, {"openwebui", chatUp.load()}}; });
  }
  Studio studio;
  PanelRig rig;
  std::atomic<bool> chatUp{true};

  // All callers send from this same process, so it is this token in its header, and not the
  // address, that makes one of them local.
  std::string key() { return rig.panel->localToken(); }
  // A name not listed gets no headers at all; that is how "" becomes the anonymous caller.
  std::map<std::string, std::string> as(const std::string& caller) {
    if (caller == "local") return {{kLocalKeyHeader, key()}};
    if (caller == "admin") return {{"Authorization", kAdmin}};
    if (caller == "user") return {{"Authorization", kUser}};
    if (caller == "user named User") return {{"Authorization", kUserNamedUser}};
    if (caller == "failing") return {{"Authorization", kFailing}};
    return {};
  }
  // Fetches and parses the document as the given caller. A status other than 200 is recorded as a
  // failure but does not stop the test. Where the order of keys matters, the body is parsed as
  // ojson instead.
  json state(const std::string& caller = "") {
    Answer a = rig.fetch("GET", "/_tavro/api/state", as(caller));
    EXPECT_EQ(a.status, 200);
    return json::parse(a.body);
  }
  // Adds the content type to the caller's own headers, so the same body can be sent under
  // different rights.
  Answer post(const std::string& route, const std::string& caller, const std::string& body) {
    auto h = as(caller);
    h["Content-Type"] = "application/json";
    return rig.fetch("POST", route, h, body);
  }
  // Writes the queue file with its update time taken from the app's clock, so by that clock the
  // list is zero seconds old. jobs has to be a complete JSON array, as it is pasted in unchecked.
  void writeQueue(const std::string& jobs) {
    int64_t now = unixNow(*rig.app->clock);
    testutil::put(rig.app->p.Data / "queue.json", "{\"updated\":" + std::to_string(now) + ",\"jobs\":" + jobs + "}");
  }
  // Without a readable command file this is an empty array, so "nothing was sent" can be compared
  // like any other count.
  json commands() {
    auto t = readFile(rig.app->p.Data / "queue_cmd.json");
    return t.ok() ? json::parse(t.value)["cmds"] : json::array();
  }
};

}  // namespace

// Who gets what from the three routes: one row a caller.
TEST(PanelState, CallersByRoute) {
  Rig r;
  ASSERT_TRUE(r.rig.listening);
  // The job is given twice because it is read in two places: the document shows the published
  // sample, while the queue route judges rights by queue.json.
  Live sample;
  sample.Jobs = {QueueJob{"j1", "Alice", "cat", "user-1"}};
  r.studio.live.publish(sample);
  r.writeQueue(R"([{"id":"j1","who":"Alice","what":"cat","uid":"user-1"}])");  // the chat user's own job
  // One row holds what a caller sees in the document and the statuses of two requests. The admin
  // and local rows differ in one right: an administrator on another device may reorder the queue
  // but not open a folder on the studio's computer.
  struct Case {
    std::string caller, role;
    bool admin, local, seesQueue;
    long queue, action;
    std::string actionText;
  } cases[] = {
      {"", "", false, false, false, 401, 403, "administrator rights needed"},
      {"user", "user", false, false, true, 200, 403, "administrator rights needed"},
      {"failing", "", false, false, false, 401, 403, "administrator rights needed"},
      {"admin", "admin", true, false, true, 200, 403, "This can only be done on the computer running the studio"},
      {"local", "admin", true, true, true, 200, 200, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.caller.empty() ? "anonymous" : c.caller);
    json doc = r.state(c.caller);
    EXPECT_EQ(doc["role"], c.role);
    EXPECT_EQ(doc["admin"], c.admin);
    EXPECT_EQ(doc["local"], c.local);
    // A caller who is not signed in gets null, not an empty list, which would claim that nothing
    // is queued.
    EXPECT_EQ(doc["queue"].is_null(), !c.seesQueue);
    EXPECT_EQ(doc["applied"].size(), 2u);  // the rest of the document is there for everybody
    // With no "before" the job goes to the end. It is the user's own and the only one, so no other
    // job is affected and the plain user is allowed as well.
    Answer q = r.post("/_tavro/api/queue", c.caller, R"({"op":"move","id":"j1"})");
    EXPECT_EQ(q.status, c.queue) << q.body;
    if (c.queue == 401) {
      EXPECT_EQ(json::parse(q.body), json({{"error", "sign in to the chat"}}));
    }
    Answer a = r.post("/_tavro/api/action", c.caller, R"({"op":"open:logs"})");
    EXPECT_EQ(a.status, c.action) << a.body;
    EXPECT_EQ(json::parse(a.body), c.action == 200 ? json({{"ok", true}, {"msg", ""}}) : json({{"error", c.actionText}}));
  }
  // only the local caller's open reached the desktop
  EXPECT_EQ(r.studio.desktop.openedNow(), std::vector<std::string>{r.rig.app->p.Logs.string()});
  // a password the owner set in the chat's page is told to those who may change it, and to nobody else
  App& app = *r.rig.app;
  app.setConfig(std::make_shared<const Config>(app.config()->with(EnvMap{{"WEBUI_AUTH", "True"}})));
  // Sign-in is on but no password has been recorded yet, so even administrators are told false.
  for (auto& c : cases) EXPECT_EQ(r.state(c.caller)["chat_password_kept"], false) << c.caller;
  Logger quiet;
  PasswordRecord(app.p.Runtime / kChatPasswordRecord).remember("hers", quiet, true);
  // From here the answer equals the caller's admin column: true for the admin and local rows,
  // false for the other three.
  for (auto& c : cases) EXPECT_EQ(r.state(c.caller)["chat_password_kept"], c.admin) << c.caller;
  app.setConfig(std::make_shared<const Config>(app.config()->with(EnvMap{{"WEBUI_AUTH", "False"}})));
  EXPECT_EQ(r.state("local")["chat_password_kept"], false) << "with sign-in off no password is asked for";
  // a models folder whose disk is not the one recorded: where it lies (her name in it, as a rule) is told to
  // those who may act on it, and to nobody else on the network
  fs::path models = app.p.Root / "her-disk" / "models";
  fs::create_directories(models);
  app.setConfig(std::make_shared<const Config>(app.config()->with(EnvMap{{"MODELS_DIR", models.string()}})));
  // The callback edits the stored install state; ASSERT_FALSE passes when the returned error is
  // empty, so the record is known to be written before the requests below.
  ASSERT_FALSE(updateState(app.p, [&](InstallState& st) {
    st.m["models_disk:" + models.string()] = "1\t" + models.string() + "\tgone.safetensors\t1:1\t1\t/";
  }));
  // value() turns a missing key into "", so for callers without the right it does not matter
  // whether the key is absent or empty.
  for (auto& c : cases)
    EXPECT_EQ(r.state(c.caller).value("models_disk_absent", ""), c.admin ? models.string() : "") << c.caller;
}

// A chat user sees her own jobs and chat work whole; other users' by kind, place and times, without their words,
// names and ids. Administrators and the local user see everything.
TEST(PanelState, AUserSeesOtherUsersQueueAndActivityWithoutTheirWords) {
  Rig r;
  ASSERT_TRUE(r.rig.listening);
  Live l;
  // The user token stands for id user-1. The third job bears the same name as hers but no id, and
  // must be hidden like a stranger's: for reading, a name is not proof enough, though cancelling
  // does fall back to it.
  l.Jobs = {QueueJob{"j1", "Alice", "Image: my cat", "user-1", true, 1, 2, 3, 4, 0},
            QueueJob{"j2", "Bob", "Video: a private wish", "user-2", false, 5, 0, 30, 30, 4},
            QueueJob{"j3", "Alice", "Image: an old list's words", "", false, 6, 0, 9, 9, 34}};
  r.studio.live.publish(l);
  // Five seconds old, so the items count as current; elsewhere in these tests an item 1000 s old
  // is left out.
  std::string now = std::to_string(unixNow(*r.rig.app->clock) - 5);
  testutil::put(r.rig.app->p.Data / "activity.json",
                R"({"items":[{"kind":"chat","what":"Thinking","who":"Alice","said":"my words","uid":"user-1","since":)" +
                    now + R"(},{"kind":"llm","what":"Rewriting","who":"Bob","said":"his secret","uid":"user-2","since":)" +
                    now + R"(},{"kind":"chat","what":"Writing","who":"Carol","said":"no id","since":)" + now + "}]}");
  json user = r.state("user");
  ASSERT_EQ(user["queue"].size(), 3u);
  EXPECT_EQ(user["queue"][0]["what"], "Image: my cat");
  EXPECT_EQ(user["queue"][0]["uid"], "user-1");
  // Rows 1 and 2 are hidden for different reasons, another user's id and no id at all, but must
  // look alike.
  for (int k : {1, 2}) {
    const json& row = user["queue"][k];
    SCOPED_TRACE(row.dump());
    // T() gives the phrase in the current interface language, so the check holds whichever one is
    // set.
    EXPECT_EQ(row["what"], T("задание другого пользователя"));
    EXPECT_FALSE(row.contains("who") || row.contains("uid"));
    EXPECT_EQ(row["id"], k == 1 ? "j2" : "j3");  // a place to move her own job to
  }
  // The times stay visible, since they tell the user how long her own job will wait. The 4 comes
  // from the last field of the second job.
  EXPECT_EQ(user["queue"][1]["starts_in_s"], 4);
  EXPECT_EQ(user["queue"][1]["eta_s"], 30);
  EXPECT_EQ(user["queue"][1]["running"], false);
  ASSERT_EQ(user["activity"].size(), 3u);
  EXPECT_EQ(user["activity"][0]["said"], "my words");
  for (int k : {1, 2}) {
    const json& row = user["activity"][k];
    EXPECT_FALSE(row.contains("who") || row.contains("said") || row.contains("uid")) << row.dump();
    EXPECT_TRUE(row.contains("kind") && row.contains("what") && row.contains("since")) << row.dump();
  }
  // Searches the whole serialized document, so the words cannot slip out through a key that was
  // not checked above. "secret" stands in an activity item and "private" in a queued job.
  EXPECT_EQ(user.dump().find("secret"), std::string::npos);
  EXPECT_EQ(user.dump().find("private"), std::string::npos);
  // The same data read with administrator rights shows that the words were withheld from the user,
  // not lost on the way.
  for (const char* caller : {"admin", "local"}) {
    json all = r.state(caller);
    SCOPED_TRACE(caller);
    EXPECT_EQ(all["queue"][1]["what"], "Video: a private wish");
    EXPECT_EQ(all["queue"][1]["who"], "Bob");
    EXPECT_EQ(all["activity"][1]["said"], "his secret");
  }
}

// Keys that are absent when not due, lists that may be null, and the figures they carry.
TEST(PanelState, AbsentKeysNullListsAndFigures) {
  Rig r(EnvMap{{"WELCOME", "pending"}});
  ASSERT_TRUE(r.rig.listening);
  // before anything is measured or detected
  json doc = r.state("admin");
  // Fetched a second time to keep the key order, and before the cases below change anything, so
  // the list holds none of the keys that come and go except learn.
  ojson ordered = ojson::parse(r.rig.fetch("GET", "/_tavro/api/state", r.as("admin")).body);
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  for (const char* k : {"update", "download", "pause"}) EXPECT_FALSE(doc.contains(k)) << k;
  // With no card and no sample the figures are zeros and the vendor falls back to nvidia. That
  // differs from a card which was found but cannot be read, where the memory in use is null.
  EXPECT_EQ(doc["gpu"], json({{"name", ""}, {"util", 0}, {"vram_used", 0}, {"vram_total", 0}, {"temp", 0},
                              {"power", 0.0}, {"driver", ""}, {"vendor", "nvidia"}}));
  // No sample has been published yet, so even an administrator gets null here.
  EXPECT_TRUE(doc["queue"].is_null());
  EXPECT_TRUE(doc["activity"].is_null());
  EXPECT_TRUE(doc["services"][0]["loaded"].is_null());
  EXPECT_EQ(doc["job"], json({{"name", ""}, {"text", ""}, {"running", false}}));
  EXPECT_EQ(doc["welcome"], true);
  EXPECT_EQ(doc["learn"], json({{"memories", 0}, {"results", 0}, {"files", 0}, {"bytes", 0}}));
  EXPECT_EQ(doc["name"], "Tavro Studio");
  EXPECT_EQ(doc["phase"], "stopped");
  EXPECT_EQ(doc["gpu_pause_on"], true);
  EXPECT_EQ(r.state("")["welcome"], false);  // anonymous never sees the welcome

  // The rows run in order on one rig, and each builds on what the earlier ones left behind: the
  // empty LEARNING undoes the "False" before it, and "download ended" needs the download started
  // above it. Moving or removing a row can change the result of later ones.
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::function<void(const json&)> check;
  } cases[] = {
      {"welcome needs exactly pending", [&] { r.rig.set({{"WELCOME", "Pending"}}); },
       [](const json& d) { EXPECT_EQ(d["welcome"], false); }},
      {"learning off in any case removes learn", [&] { r.rig.set({{"LEARNING", "False"}}); },
       [](const json& d) { EXPECT_FALSE(d.contains("learn")); }},
      {"learning empty keeps it, with the sums",
       [&] {
         r.rig.set({{"LEARNING", ""}});
         learnStats l;
         // The counts are passed on as they are, while the document's bytes is the sum of the
         // three sizes: 10 + 20 + 30 = 60.
         l.Memories = 3, l.Results = 4, l.KBFiles = 5, l.MemBytes = 10, l.JournalBytes = 20, l.KBBytes = 30;
         r.studio.learning.store(l);
       },
       [](const json& d) { EXPECT_EQ(d["learn"], json({{"memories", 3}, {"results", 4}, {"files", 5}, {"bytes", 60}})); }},
      {"a run of seven files, all finished, queued models",
       [&] {
         // With all seven files finished, counting the current one as finished plus one would show
         // 8 of 7; the document has to stay at 7 of 7.
         r.studio.downloads.setDLPlan(7);
         for (int i = 0; i < 7; ++i) r.studio.downloads.fileDone();
         r.studio.downloads.dlInstall("ComfyUI", 5, 10);
         r.studio.queued = 2;
       },
       [](const json& d) {
         EXPECT_EQ(d["download"], json({{"name", "ComfyUI"}, {"done", 5}, {"total", 10}, {"install", true}, {"eta", ""},
                                        {"file", 7}, {"files", 7}, {"queued", 2}}));
       }},
      {"one planned file and no queue: neither count",
       [&] {
         // A plan of one file drops both "file" and "files", and a queue of 0 drops "queued",
         // while a total of 0 is still passed on.
         r.studio.downloads.setDLPlan(1);
         r.studio.downloads.dlUpdate("model", 1, 0);
         r.studio.queued = 0;
       },
       [](const json& d) {
         EXPECT_EQ(d["download"], json({{"name", "model"}, {"done", 1}, {"total", 0}, {"install", false}, {"eta", ""}}));
       }},
      {"download ended: the key goes", [&] { r.studio.downloads.dlEnd(); },
       [](const json& d) { EXPECT_FALSE(d.contains("download")); }},
      {"a game holds the card", [&] { r.studio.pause->set(true, "game.exe", 1, 1); },
       [](const json& d) { EXPECT_EQ(d["pause"], "game.exe"); }},
      {"a release is known",
       [&] { r.studio.updates.release = ojson{{"version", "9.9.9"}, {"notes", ""}, {"changes", ojson::array()}}; },
       [](const json& d) { EXPECT_EQ(d["update"]["version"], "9.9.9"); }},
      {"no card found: the verdict is not that the minimum is met, and says why",
       [&] {
         // No name and no memory, just the reason. The document must repeat that reason as its
         // hardware text and set hardware_ok to false.
         CardInfo none;
         none.missing = T("не найдена видеокарта NVIDIA или AMD Radeon с драйвером");
         r.studio.card.set(none);
       },
       [](const json& d) {
         EXPECT_FALSE(d["hardware_ok"]);
         EXPECT_EQ(d["hardware"], T("не найдена видеокарта NVIDIA или AMD Radeon с драйвером"));
       }},
      {"a card the sampler cannot read: its name and memory from detection, the memory in use unknown",
       [&] {
         // The document's name lacks the leading "NVIDIA ", and the total of 24576 comes from
         // detection, because the empty sample published next carries neither.
         r.studio.card.set(CardInfo{24576, "NVIDIA GeForce RTX 4090", "nvidia", "0000:01:00.0"});
         // With this empty sample the memory in use must become null: a 0 would say that the card
         // is free.
         r.studio.live.publish(Live{});
       },
       [](const json& d) {
         EXPECT_EQ(d["gpu"]["name"], "GeForce RTX 4090");
         EXPECT_EQ(d["gpu"]["vram_total"], 24576);
         EXPECT_TRUE(d["gpu"]["vram_used"].is_null());
       }},
      {"card, sample, queue with the user id and activity",
       [&] {
         r.studio.card.set(CardInfo{24564, "RTX 4090", "amd", ""});
         Live l;
         l.GPU = "RTX 4090", l.GPUUtil = 50, l.Loaded = {"qwen3:8b"}, l.LLMGen = 42.5;
         // The first job has a user id and the second none; for the second the uid key has to be
         // missing, not empty.
         l.Jobs = {QueueJob{"j1", "Alice", "cat", "user-1", true, 1, 2, 3, 4, 0},
                   QueueJob{"j2", "Bob", "dog", "", false, 0, 0, 3, 3, 4}};
         r.studio.live.publish(l);
         // Of the two items below, the one 5 s old is kept and the one 1000 s old is dropped,
         // hence a list of one.
         int64_t now = unixNow(*r.rig.app->clock);
         testutil::put(r.rig.app->p.Data / "activity.json",
                       R"({"items":[{"kind":"chat","what":"a","who":"Alice","since":)" + std::to_string(now - 5) +
                           R"(},{"kind":"chat","what":"old","who":"Bob","since":)" + std::to_string(now - 1000) + "}]}");
       },
       [](const json& d) {
         EXPECT_EQ(d["gpu"]["vendor"], "amd");
         EXPECT_TRUE(d["hardware_ok"]) << "a card found: its own verdict";
         EXPECT_EQ(d["services"][0]["loaded"], json({"qwen3:8b"}));
         EXPECT_EQ(d["services"][0]["tps"], 42.5);
         EXPECT_EQ(d["queue"][0]["uid"], "user-1");
         EXPECT_FALSE(d["queue"][1].contains("uid"));
         EXPECT_EQ(d["queue"][1]["starts_in_s"], 4);
         ASSERT_EQ(d["activity"].size(), 1u);
         EXPECT_EQ(d["activity"][0]["what"], "a");
         EXPECT_FALSE(d["activity"][0].contains("said"));
       }},
      {"chat server stopped: no activity even with fresh items", [&] { r.chatUp = false; },
       [](const json& d) { EXPECT_TRUE(d["activity"].is_null()); }},
  };
  // The last row leaves the activity file of the row before it in place, so stopping the chat
  // server is the one change that can turn the list into null.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    c.check(r.state("admin"));
  }
  // the keys keep the document's order
  std::vector<std::string> want = {"name", "version", "lang", "phase", "step", "error", "gpu", "cpu", "ram_used",
                                   "ram_total", "services", "queue", "activity", "applied", "role", "admin", "local",
                                   "chat_password_kept", "tuning", "hardware", "hardware_ok", "lan", "lan_url", "panel_url", "job", "welcome",
                                   "gpu_pause_on", "learn"};
  EXPECT_EQ(keys, want);
}

// Cancel goes by the chat's user id; a job without one falls back to the name.
TEST(PanelQueue, CancelByIdMoveAndRefusals) {
  Rig r;
  ASSERT_TRUE(r.rig.listening);
  // The order a, b, c, d, e decides the move rows. Accepted commands go to a separate file and
  // leave this one as it is, so all rows are judged against the same five jobs, even after a has
  // been cancelled.
  r.writeQueue(R"([{"id":"a","who":"Alice","what":"x","uid":"user-1"},
                   {"id":"b","who":"Alice","what":"x","uid":"user-9"},
                   {"id":"c","who":"Alice","what":"x"},
                   {"id":"d","who":"guest","what":"x"},
                   {"id":"e","who":"User","what":"x","uid":"user-2"}])");
  // A user may act on her own job as long as no one else's is overtaken. Moving c before a would
  // pass b, which belongs to another id, and is refused; moving a back to before c lets b forward
  // and is allowed. An administrator is not bound by this.
  struct Case {
    std::string caller, body;
    long status;
    std::string error;
  } cases[] = {
      {"user", R"({"op":"cancel","id":"a"})", 200, ""},
      {"user", R"({"op":"cancel","id":"b"})", 403, "administrator rights needed"},  // same name, another id
      {"user", R"({"op":"cancel","id":"c"})", 200, ""},                             // no id: the name decides
      {"user", R"({"op":"cancel","id":"d"})", 403, "administrator rights needed"},
      {"user", R"({"op":"cancel","id":"gone"})", 403, "administrator rights needed"},
      {"user named User", R"({"op":"cancel","id":"d"})", 200, ""},  // "User" counts as guest
      {"user named User", R"({"op":"cancel","id":"e"})", 200, ""},
      {"user named User", R"({"op":"cancel","id":"c"})", 403, "administrator rights needed"},
      {"admin", R"({"op":"cancel","id":"b"})", 200, ""},
      {"user", R"({"op":"move","id":"b"})", 403, "administrator rights needed"},  // another user's job
      {"user", R"({"op":"move","id":"c","before":"a"})", 403, "administrator rights needed"},  // would pass b
      {"user", R"({"op":"move","id":"c","before":"b"})", 403, "administrator rights needed"},
      {"user", R"({"op":"move","id":"a","before":"c"})", 200, ""},  // back, behind another's: nobody loses
      {"user", R"({"op":"move","id":"c","before":"gone"})", 200, ""},  // the tools ignore an unknown place
      {"user", R"({"op":"move","id":"gone"})", 403, "administrator rights needed"},
      {"admin", R"({"op":"move","id":"b","before":"a"})", 200, ""},
      {"user", R"({"Op":"move","Id":"a"})", 200, ""},  // keys in any case; her own job
      {"user", R"({"op":"cancel","id":""})", 400, "op, id"},
      {"user", R"({"op":"drop","id":"a"})", 400, "op, id"},
      {"user", R"(["cancel","a"])", 400, "op, id"},
      {"user", R"({"op":"cancel",)", 400, "op, id"},
      {"user", R"({"op":5,"id":"a"})", 400, "op, id"},
  };
  // Counts the rows expected to succeed. The command file must hold exactly that many entries, so
  // a refused request that still wrote a command would show up.
  size_t accepted = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.body);
    Answer a = r.post("/_tavro/api/queue", c.caller, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(json::parse(a.body), c.status == 200 ? json({{"ok", true}}) : json({{"error", c.error}}));
    accepted += c.status == 200;
  }
  json cmds = r.commands();
  ASSERT_EQ(cmds.size(), accepted);
  // The last accepted row has no "before" and spells its keys "Op" and "Id". It must be stored
  // under the lower-case names, with an empty place.
  EXPECT_EQ(cmds.back()["op"], "move");
  EXPECT_EQ(cmds.back()["before"], "");  // to the end
  // Collects the command ids in a set: two equal ones would make it smaller than the list.
  std::set<std::string> cids;
  for (auto& c : cmds) {
    cids.insert(c["cid"].get<std::string>());
    EXPECT_EQ(c["cid"].get<std::string>().find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  }
  EXPECT_EQ(cids.size(), cmds.size());
  // A wrong method gives 405 on this route, while the action route answers it with 400; the body
  // is the same for both.
  Answer g = r.rig.fetch("GET", "/_tavro/api/queue", r.as("admin"));
  EXPECT_EQ(g.status, 405);
  EXPECT_EQ(json::parse(g.body), json({{"error", "POST"}}));

  // commands 300 s old go when the next is written; one without a time goes too
  int64_t now = unixNow(*r.rig.app->clock);
  testutil::put(r.rig.app->p.Data / "queue_cmd.json",
                R"({"cmds":[{"cid":"old","t":)" + std::to_string(now - 300) + R"(},{"cid":"keep","t":)" +
                    std::to_string(now - 10) + R"(},{"cid":"none"}]})");
  EXPECT_EQ(r.post("/_tavro/api/queue", "admin", R"({"op":"move","id":"c","before":"a"})").status, 200);
  cmds = r.commands();
  // Three old commands minus the expired and the timeless one leave "keep", and the new move is
  // added behind it.
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0]["cid"], "keep");
  EXPECT_EQ(cmds[1]["before"], "a");
  // None of the stored values contains a blank, so one found here could come only from the JSON
  // formatting.
  EXPECT_EQ(readFile(r.rig.app->p.Data / "queue_cmd.json").value.find(' '), std::string::npos);  // compact
}

// The catalog is read in the interface language, so a switch of language must not serve the last one's names.
TEST(PanelState, CatalogNamesFollowTheLanguage) {
  std::atomic<int> reads{0};  // before the rig, which may call the reader to its end
  // The same tag as the catalog entry below, so the tuning text has a name to look up.
  Rig r(EnvMap{{"LOCAL_MODEL", "tiny:1b"}});
  ASSERT_TRUE(r.rig.listening);
  r.rig.panel->env.settings.catalog = [&reads] {
    ++reads;
    Catalog c;
    CatalogLLM l;
    l.Tag = "tiny:1b";
    // The name is fixed at the moment of reading, so a catalog cached under one language shows the
    // wrong name after a switch.
    l.Name = uiLang() == "ru" ? "Крошка" : "Tiny";
    c.LLM.push_back(l);
    return c;
  };
  // The language is shared by the whole process; it is put back at the end so that later tests
  // find it unchanged.
  std::string lang = uiLang();
  struct Step {
    std::string lang, shows, hides;
  } steps[] = {{"en", "Tiny", "Крошка"}, {"ru", "Крошка", "Tiny"}, {"en", "Tiny", "Крошка"}};
  for (auto& s : steps) {
    setLang(s.lang);
    for (int i = 0; i < 2; ++i) {  // the second poll of a language comes from the cache
      std::string tuning = r.state()["tuning"];
      EXPECT_NE(tuning.find(s.shows), std::string::npos) << s.lang << ": " << tuning;
      EXPECT_EQ(tuning.find(s.hides), std::string::npos) << s.lang << ": " << tuning;
    }
  }
  setLang(lang);
  // Six polls, three reads: one per switch. Going back to English reads again, so the cache holds
  // just the latest language.
  EXPECT_EQ(reads.load(), 3);
}

// What the last provisioning run left to the owner or another account is a group of the summary.
TEST(PanelState, TheSummaryNamesWhatTheChatHoldsAgainstTheStudio) {
  Rig r;
  ASSERT_TRUE(r.rig.listening);
  EXPECT_EQ(r.state()["applied"].size(), 2u) << "nothing to tell before a run";
  // Four kinds of leftovers, each giving one item of the group: fields of a preset, valves,
  // records of other accounts and unlisted entries, in that order. The document must show field
  // paths as words, so "/meta/capabilities/web_search" becomes "web_search".
  testutil::put(r.rig.app->p.Data / "chat_records.json",
                R"x({"report":{"owner":{"tavro-grok":["/name","/meta/capabilities/web_search"]},)x"
                R"x("valves":{"tavro_images":["prompt_enhancer"]},"foreign":["preset tavro-free"],)x"
                R"x("unlisted":["tavro-local (qwen3:4b)"]}})x");
  std::string lang = uiLang();
  for (auto [l, title, first, foreign] :
       {std::tuple{"en", "Chat: what the studio does not overwrite", "name, web_search", "preset tavro-free"},
        std::tuple{"ru", "Чат: что студия не перезаписывает", "название, web_search", "пресет tavro-free"}}) {
    setLang(l);
    // The group comes after the two that are there from the start, so back() finds it.
    json group = r.state("admin")["applied"].back();
    EXPECT_EQ(group["title"], title);
    ASSERT_EQ(group["items"].size(), 4u) << group;
    EXPECT_EQ(group["items"][0]["v"], first);
    EXPECT_EQ(group["items"][2]["v"], foreign);
    EXPECT_EQ(group["items"][3]["v"], "tavro-local (qwen3:4b)");
  }
  setLang(lang);
  // which fields the owner changed and which records other accounts hold are for administrators
  EXPECT_EQ(r.state("local")["applied"].size(), 3u);
  for (const char* caller : {"user", ""})
    EXPECT_EQ(r.state(caller)["applied"].size(), 2u) << caller << r.state(caller)["applied"].back();
}

// A value of the owner's that a change of the studio's setting replaced is a group of its own, for
// administrators, naming the record and the field.
TEST(PanelState, TheSummaryNamesTheOwnersValuesAStudioSettingReplaced) {
  Rig r;
  ASSERT_TRUE(r.rig.listening);
  // The report is left empty so that the kept values alone can produce a third group.
  testutil::put(r.rig.app->p.Data / "chat_records.json",
                R"x({"report":{},"kept":{"preset tavro-local":{"/base_model_id":"qwen3:4b"}}})x");
  std::string lang = uiLang();
  // The expected texts below are English, so the language is set here and restored afterwards.
  setLang("en");
  json group = r.state("admin")["applied"].back();
  EXPECT_EQ(group["title"], "Chat: the owner's values the studio's settings replaced");
  ASSERT_EQ(group["items"].size(), 1u) << group;
  EXPECT_EQ(group["items"][0]["k"], "Preset tavro-local");
  EXPECT_EQ(group["items"][0]["v"], "base model");
  EXPECT_EQ(group["items"][0]["hint"], "her value is kept in data/chat_records.json");
  setLang(lang);
  EXPECT_EQ(r.state("user")["applied"].size(), 2u);
}

// A command the tools never get must not be answered as taken.
TEST(PanelQueue, UnwritableCommandFileIsAnError) {
  Rig r;
  ASSERT_TRUE(r.rig.listening);
  // A directory with something in it stands where the command file belongs. It can neither be
  // opened for writing nor replaced by a rename, and unlike missing permissions this also stops a
  // test run as root.
  fs::create_directories(r.rig.app->p.Data / "queue_cmd.json" / "in-the-way");
  // The unusual id makes the log search below conclusive: no other line would contain it by
  // chance.
  Answer a = r.post("/_tavro/api/queue", "admin", R"({"op":"move","id":"zq7"})");
  EXPECT_EQ(a.status, 500);
  json body = json::parse(a.body);
  ASSERT_TRUE(body.contains("error"));
  EXPECT_FALSE(body["error"].get<std::string>().empty());
  EXPECT_FALSE(body.contains("ok"));
  std::string log = r.rig.logText();
  EXPECT_NE(log.find("queue: "), std::string::npos);  // the failure is logged
  EXPECT_EQ(log.find("queue: move zq7"), std::string::npos);  // but not as a command sent
  // The failed write must not have cleared the obstacle out of the way either.
  EXPECT_TRUE(fs::is_directory(r.rig.app->p.Data / "queue_cmd.json"));
}

// Every operation's rule, one row each (local caller unless named).
TEST(PanelAction, OperationsAndLocalOnlyRules) {
  // A port unlike the panel's own, so the address opened below shows which of the two was used.
  Rig r(EnvMap{{"OPENWEBUI_PORT", "3999"}});
  ASSERT_TRUE(r.rig.listening);
  std::atomic<int> exits{0};
  r.rig.app->onExit = [&] { ++exits; };
  const std::string notLocal = "This can only be done on the computer running the studio";
  // Several rows pin down how the body is read: "open:logs" and "open" with an arg are the same
  // request, "Key" is taken for "key", but the pause argument is matched exactly, so "ON" switches
  // the pause off. The messages are compared in full, which ties this table to the English texts.
  struct Case {
    std::string caller, body;
    long status;
    json answer;
    std::string call;  // what the studio was asked, "" for nothing
  } cases[] = {
      {"local", R"({"op":"open","arg":"logs"})", 200, {{"ok", true}, {"msg", ""}}, ""},
      {"local", R"({"op":"open:webui"})", 200, {{"ok", true}, {"msg", ""}}, ""},
      {"local", R"({"op":"open","arg":"desktop"})", 400, {{"error", "open"}}, ""},
      {"local", R"({"op":"open:../etc"})", 400, {{"error", "open"}}, ""},
      {"admin", R"({"op":"open:prints"})", 403, {{"error", notLocal}}, ""},
      {"admin", R"({"op":"exit"})", 403, {{"error", notLocal}}, ""},
      {"user", R"({"op":"start"})", 403, {{"error", "administrator rights needed"}}, ""},
      {"admin", R"({"op":"start"})", 200, {{"ok", true}, {"msg", ""}}, "start"},
      {"admin", R"({"op":"stop"})", 200, {{"ok", true}, {"msg", ""}}, "stop"},
      {"admin", R"({"op":"restart"})", 200, {{"ok", true}, {"msg", ""}}, "restart"},
      {"admin", R"({"op":"repair"})", 200, {{"ok", true}, {"msg", "Checking the installation…"}}, "repair"},
      {"local", R"({"op":"update"})", 409, {{"error", "No updates"}}, ""},
      {"local", R"({"op":"app_update"})", 200,
       {{"ok", true}, {"msg", "Tavro Studio " + r.rig.app->version() + " is the latest version"}}, ""},
      {"admin", R"({"op":"gpu-pause","arg":"ON"})", 200, {{"ok", true}, {"msg", "Pause while gaming is off"}}, "pause off"},
      {"admin", R"({"op":"gpu-pause","arg":"on"})", 200, {{"ok", true}, {"msg", "Pause while gaming is on"}}, "pause on"},
      {"admin", R"({"op":"check_or","key":""})", 400, {{"error", "Enter a key first"}}, ""},
      {"admin", R"({"op":"check_or","key":"sk-1"})", 200, {{"ok", true}, {"msg", "key ok"}}, "or sk-1"},
      {"admin", R"({"op":"check_xai","Key":"xk"})", 200, {{"ok", true}, {"msg", "xai ok"}}, "xai xk"},
      {"admin", R"({"op":"slicer","arg":"orca"})", 200, {{"ok", true}, {"url", "https://orca.example/download"}}, ""},
      {"admin", R"({"op":"slicer","arg":"prusa"})", 403, {{"error", notLocal}}, ""},
      {"local", R"({"op":"slicer","arg":"prusa"})", 200, {{"ok", true}, {"msg", ""}}, ""},
      {"local", R"({"op":"slicer","arg":"cura"})", 400, {{"error", "slicer"}}, ""},
      {"admin", R"({"op":"slicers_rescan"})", 200, {{"ok", true}, {"msg", ""}}, "rescan"},
      {"admin", R"({"op":"hf_add","link":"https://example.com/x"})", 400, {{"error", "Not added: not a model link"}}, ""},
      {"admin", R"({"op":"hf_add","link":"https://huggingface.co/a/b"})", 200, {{"ok", true}, {"msg", "added"}}, ""},
      {"admin", R"({"op":"fly"})", 400, {{"error", "op"}}, ""},
      {"admin", R"({})", 400, {{"error", "op"}}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.body);
    // Calls recorded up to here belong to earlier rows. The search starts behind them, so an old
    // entry cannot pass for this row's.
    size_t before = r.studio.callsNow().size();
    Answer a = r.post("/_tavro/api/action", c.caller, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(json::parse(a.body), c.answer);
    if (!c.call.empty()) {
      // The answer may arrive before the action has run, so the recorded call is waited for
      // instead of being read at once.
      EXPECT_TRUE(testutil::waitFor([&] {
        auto calls = r.studio.callsNow();
        return calls.size() > before && std::find(calls.begin() + before, calls.end(), c.call) != calls.end();
      }));
    }
  }
  // the chat opens through the panel: its own port lets in only what the panel passed
  EXPECT_EQ(r.studio.desktop.openedNow(),
            (std::vector<std::string>{r.rig.app->p.Logs.string(), "http://127.0.0.1:" + std::to_string(r.rig.port)}));
  EXPECT_EQ(r.studio.desktop.launchedNow(), std::vector<std::string>{"/opt/prusa/prusa-slicer"});
  // None of the rows names this call. It is expected to follow on its own, possibly after the last
  // answer, and is therefore waited for.
  EXPECT_TRUE(testutil::waitFor([&] {
    auto calls = r.studio.callsNow();
    return std::find(calls.begin(), calls.end(), "valves") != calls.end();
  }));
  Answer g = r.rig.fetch("GET", "/_tavro/api/action", r.as("local"));
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(json::parse(g.body), json({{"error", "POST"}}));

  // a folder is made with its parents, 0755 whatever the umask
  fs::remove_all(r.rig.app->p.Data / "prints");
  // Under a umask of 077 a folder asked for with 0755 would end up as 0700, so the mode has to be
  // set explicitly afterwards. The umask belongs to the whole process, hence it is restored as
  // soon as the answer is in.
  mode_t old = ::umask(077);
  Answer p = r.post("/_tavro/api/action", "local", R"({"op":"open:prints"})");
  ::umask(old);
  EXPECT_EQ(p.status, 200);
  struct stat st {};
  ASSERT_EQ(::stat((r.rig.app->p.Data / "prints").c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // a known release: the phone is refused, the local user starts it
  r.studio.updates.release = ojson{{"version", "9.9.9"}, {"notes", "n"}, {"changes", ojson::array()}};
  EXPECT_EQ(json::parse(r.post("/_tavro/api/action", "admin", R"({"op":"update"})").body), json({{"error", notLocal}}));
  EXPECT_EQ(json::parse(r.post("/_tavro/api/action", "local", R"({"op":"update"})").body),
            json({{"ok", true}, {"msg", "Downloading the update — the program will restart"}}));
  // The answer promises the start and the call follows, so the count is polled.
  EXPECT_TRUE(testutil::waitFor([&] { return r.studio.updates.starts == 1; }));
  EXPECT_EQ(json::parse(r.post("/_tavro/api/action", "local", R"({"op":"app_update"})").body)["update"]["version"],
            "9.9.9");
  // Back to "nothing known", so that the checks below do not depend on the release set above.
  r.studio.updates.release.reset();
  // the stand-in never pretends: nothing pending, a start refused
  EXPECT_FALSE(noUpdates().pendingUpdate("1.0.0"));
  EXPECT_EQ(noUpdates().startUpdate().message(), "not in this build");
  EXPECT_EQ(noUpdates().refreshUpdate("1.0.0").err.message(), "not in this build");
  // A null pointer must lead the panel to the same refusals as noUpdates(): the check ends in 502
  // with its text, where the fake answered 200.
  r.rig.panel->env.updates = nullptr;  // the panel's own stand-in
  Answer check = r.post("/_tavro/api/action", "local", R"({"op":"app_update"})");
  EXPECT_EQ(check.status, 502);
  EXPECT_EQ(json::parse(check.body), json({{"error", "could not check for updates: not in this build"}}));

  // exit answers first, then the hook runs
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(json::parse(r.post("/_tavro/api/action", "local", R"({"op":"exit"})").body), json({{"ok", true}, {"msg", ""}}));
  EXPECT_TRUE(testutil::waitFor([&] { return exits == 1; }));
}

// Ports the port check moved for this run (another program holds the stored ones) are
// the ones the state document shows and the open actions open.
TEST(PanelState, ServiceAddressesAreThisRunsMovedPorts) {
  // Six ports in a row: the services are stored at base, base + 2 and base + 4, and the port right
  // after each stays free for it to move to.
  int base = fakes::freePorts(6);
  auto at = [&](int offset) { return "http://127.0.0.1:" + std::to_string(base + offset); };
  Rig r(EnvMap{{"OLLAMA_PORT", std::to_string(base)},
               {"COMFYUI_PORT", std::to_string(base + 2)},
               {"OPENWEBUI_PORT", std::to_string(base + 4)}});
  ASSERT_TRUE(r.rig.listening);
  // These hold the three stored ports while the check runs, in the part of the other program, and
  // so force each service one port up.
  testutil::Listener ollama(base), comfy(base + 2), chat(base + 4);
  App& app = *r.rig.app;
  auto moved = checkPorts(app.p, *app.config(), ::getpid(), app.log);
  ASSERT_FALSE(moved.err) << moved.err.message();
  // Only now does the app know the moved addresses; the requests below have to come after this.
  app.setEndpoints(moved.value);

  json doc = r.state("local");
  ASSERT_EQ(doc["services"].size(), 3u);
  EXPECT_EQ(doc["services"][0]["url"], at(1));
  EXPECT_EQ(doc["services"][1]["url"], at(3));
  EXPECT_EQ(doc["services"][2]["url"], at(5));
  // Both spellings of the open request are used, so that neither goes round the moved ports.
  for (const char* op : {R"({"op":"open:comfyui"})", R"({"op":"open","arg":"webui"})"})
    EXPECT_EQ(r.post("/_tavro/api/action", "local", op).status, 200) << op;
  // the chat opens through the panel: its own port lets in only what the panel passed
  auto opened = r.studio.desktop.openedNow();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], at(3));
  // A prefix check: rfind with position 0 matches at the very start or not at all, so a path may
  // follow the port.
  EXPECT_EQ(opened[1].rfind("http://127.0.0.1:" + std::to_string(r.rig.port), 0), 0u) << opened[1];
  // The move applies to this run's endpoints alone; were it written to the settings, the next
  // start would lose the user's choice.
  EXPECT_EQ(app.config()->Get("COMFYUI_PORT"), std::to_string(base + 2)) << "the settings keep the user's";
}

// One background job at a time; its final text or "Error: " stays for the state document.
TEST(PanelAction, BackgroundJobBusyFinalTextAndError) {
  // These are declared before the rig, so they are destroyed after it: the job's function uses
  // them by reference from another thread.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  bool sawQuitToken = false;
  Rig r;
  r.rig.panel->env.actions.updateLLM = [&](const JobBoard::Progress& p, const CancelToken& quit) -> Result<std::string> {
    // Compares addresses, since a copy of the token would not notice when the app asks its jobs to
    // quit.
    sawQuitToken = &quit == &r.rig.app->quitToken;
    // Reports progress and then blocks, which keeps the job running for as long as the test needs
    // to look at it.
    p("pulling 50%");
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    return {"Updated: qwen3:8b", {}};
  };
  r.rig.panel->env.actions.updateModels = [](const JobBoard::Progress&, const CancelToken&) -> Result<std::string> {
    return {{}, Error::make("hub unreachable")};
  };
  ASSERT_TRUE(r.rig.listening);
  EXPECT_EQ(r.post("/_tavro/api/action", "admin", R"({"op":"update_llm"})").status, 200);
  EXPECT_TRUE(testutil::waitFor([&] { return r.state("admin")["job"]["text"] == "pulling 50%"; }));
  EXPECT_EQ(r.state("admin")["job"], json({{"name", "llm"}, {"text", "pulling 50%"}, {"running", true}}));
  // The second job must be turned away while the first still waits, with the name of the running
  // one in the message.
  Answer busy = r.post("/_tavro/api/action", "admin", R"({"op":"update_models"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(json::parse(busy.body), json({{"error", "Already running: llm"}}));
  {
    // The flag changes under the mutex that the wait checks it with, so the wake-up cannot fall
    // between that check and the sleep.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(testutil::waitFor([&] { return r.state("admin")["job"]["running"] == false; }));
  EXPECT_EQ(r.state("admin")["job"], json({{"name", "llm"}, {"text", "Updated: qwen3:8b"}, {"running", false}}));
  // Read after the job is seen to have ended, so its write to the flag is already done.
  EXPECT_TRUE(sawQuitToken);
  EXPECT_EQ(r.post("/_tavro/api/action", "admin", R"({"op":"update_models"})").status, 200);
  EXPECT_TRUE(testutil::waitFor([&] { return r.state("admin")["job"]["running"] == false; }));
  // Fetched without signing in: the job's outcome is shown to everybody. The failure stands in the
  // text, and the name has moved on to the second job.
  EXPECT_EQ(r.state("")["job"], json({{"name", "models"}, {"text", "Error: hub unreachable"}, {"running", false}}));
}

namespace {

// A small catalog of the shape the summary reads.
const char* kCatalog = R"({"llm":[{"tag":"qwen3:8b","name":"Qwen 3 8B"}],
  "image":[{"id":"zimage","name":"Z-Image Turbo","steps":8,"sampler":"euler"},{"id":"wai","name":"WAI","steps":28,"cfg":6}],
  "video":[{"id":"rapid","name":"Wan Rapid","fps":16,"steps":4,"cfg":1.5,"sampler":"euler_a"}],
  "edit":{"name":"Qwen Edit","fast":{"steps":4,"cfg":1},"best":{"steps":20,"cfg":4}}})";

// Gives the value of the first item with this key in the group. The marker for "not found" keeps a
// missing row apart from one with an empty value. The group index is not checked.
std::string row(const std::vector<appliedGroup>& g, size_t group, const std::string& k) {
  for (auto& i : g[group].items)
    if (i.k == k) return i.v;
  return "<none>";
}

}  // namespace

// The summary's rows for the cases users meet.
TEST(AppliedSummary, Rows) {
  // A static initializer runs once in a process, so the texts are registered a single time even
  // when the test is repeated.
  static bool texts = [] {
    registerTextTable(launcherTextTable());
    return true;
  }();
  (void)texts;
  setLang("en");
  testutil::TempDir dir;
  testutil::put(dir / "catalog.json", kCatalog);
  // The profile the rows start from. A row works on a copy, so its changes do not reach the next
  // one. The numbers come back in the texts: a context of 16384 is shown as 16k and a keep-alive
  // of "30m" as 30 min.
  Tuning base;
  base.Tier = "24gb", base.Auto = true, base.ImageUnet = "z_image_turbo_bf16.safetensors", base.VideoRes = "480p";
  base.VideoSegment = 81, base.OctreeNorm = 256, base.MaxOctree = 384, base.Chunks = 8000, base.CtxLen = 16384;
  base.KeepAlive = "30m";
  struct Case {
    std::string name;
    // Model settings are matched by id, full name or part of a name, whatever the case: "wa" finds
    // WAI. Without a match the first model is taken. A video resolution such as 720p, which the
    // tuning does not accept, falls back to the profile's 480p and is marked as such.
    EnvMap cfg;
    // Memory is given in MiB and shown in rounded GB: 12282 / 1024 is 11.99, which must read 12
    // and not 11. A memory of 0 with a name is reported as unknown, not as 0 GB.
    CardInfo card;
    // Null leaves the base profile as it is. A picture model file ending in .gguf is what turns
    // the label into int8.
    std::function<void(Tuning&)> tune;
    std::string local;
    // 0 is the hardware profile and 1 the default models; "Video" exists in both, so the key alone
    // would not be enough.
    size_t group;
    std::string k, v;
  } cases[] = {
      {"no card", {}, {}, nullptr, "", 0, "GPU", "graphics card not detected"},
      {"12282 MiB is 12 GB", {}, {12282, "RTX 4070", "nvidia", ""}, nullptr, "", 0, "GPU", "RTX 4070, 12 GB"},
      {"a card without its memory", {}, {0, "RTX 3060", "nvidia", ""}, nullptr, "", 0, "GPU",
       "RTX 3060, video memory unknown"},
      {"automatic profile", {}, {}, nullptr, "", 0, "Profile", "automatic → 24 GB+"},
      {"int8 on Radeon", {}, {}, [](Tuning& t) { t.ImageUnet = "x.gguf", t.AMD = true, t.Auto = false; }, "", 0,
       "Z-Image pictures", "int8 — saves VRAM · Radeon (ROCm)"},
      {"video per pass", {}, {}, nullptr, "", 0, "Video", "480p · 81 frames per pass"},
      {"3D", {}, {}, nullptr, "", 0, "3D", "grid 256, high up to 384 · decoder chunk 8000"},
      {"llm kept", {}, {}, nullptr, "", 0, "Local LLM in memory", "stays in VRAM · context 16k · kept for 30 min"},
      {"keep-alive in hours", {}, {}, [](Tuning& t) { t.KeepAlive = "2h", t.UnloadLLM = true; }, "", 0,
       "Local LLM in memory", "unloaded while generating · context 16k · kept for 2 h"},
      {"keep-alive neither letter", {}, {}, [](Tuning& t) { t.KeepAlive = "-1"; }, "", 0, "Local LLM in memory",
       "stays in VRAM · context 16k · kept for -1"},
      {"pictures: 8 steps, no cfg, a sampler", {}, {}, nullptr, "", 1, "Pictures", "Z-Image Turbo · 8 steps · euler"},
      // each value read as the tools read their valves: no letter case, no blanks, the first model
      // for one the catalog lacks
      {"pictures: an id the catalog lacks is its first model", {{"IMAGE_MODEL", "nope"}}, {}, nullptr, "", 1,
       "Pictures", "Z-Image Turbo · 8 steps · euler"},
      {"pictures: an id in capitals", {{"IMAGE_MODEL", "WAI"}}, {}, nullptr, "", 1, "Pictures", "WAI · 28 steps · CFG 6"},
      {"pictures: a model's name", {{"IMAGE_MODEL", "z-image turbo"}}, {}, nullptr, "", 1, "Pictures",
       "Z-Image Turbo · 8 steps · euler"},
      {"pictures: part of a name", {{"IMAGE_MODEL", "wa"}}, {}, nullptr, "", 1, "Pictures", "WAI · 28 steps · CFG 6"},
      {"edit best", {{"EDIT_QUALITY", "best"}}, {}, nullptr, "", 1, "Edit", "Qwen Edit · best · 20 steps · CFG 4"},
      {"edit Best is best", {{"EDIT_QUALITY", "Best"}}, {}, nullptr, "", 1, "Edit", "Qwen Edit · best · 20 steps · CFG 4"},
      {"edit BEST with blanks is best", {{"EDIT_QUALITY", " BEST "}}, {}, nullptr, "", 1, "Edit",
       "Qwen Edit · best · 20 steps · CFG 4"},
      {"edit anything else is fast", {{"EDIT_QUALITY", "better"}}, {}, nullptr, "", 1, "Edit",
       "Qwen Edit · fast · 4 steps · CFG 1"},
      {"video: an id in capitals", {{"VIDEO_MODEL", "RAPID"}}, {}, nullptr, "", 1, "Video",
       "Wan Rapid · 480p (by profile) · 4 steps · CFG 1.5 · euler_a · 16 fps"},
      {"video: an id the catalog lacks is its first model", {{"VIDEO_MODEL", "nope"}}, {}, nullptr, "", 1, "Video",
       "Wan Rapid · 480p (by profile) · 4 steps · CFG 1.5 · euler_a · 16 fps"},
      {"video: a resolution the tuning does not take is the profile's", {{"VIDEO_RES", "720P"}}, {}, nullptr, "", 1,
       "Video", "Wan Rapid · 480p (by profile) · 4 steps · CFG 1.5 · euler_a · 16 fps"},
      {"video by profile", {}, {}, nullptr, "", 1, "Video", "Wan Rapid · 480p (by profile) · 4 steps · CFG 1.5 · euler_a · 16 fps"},
      {"video 540p as set", {{"VIDEO_RES", "540p"}}, {}, nullptr, "", 1, "Video",
       "Wan Rapid · 540p · 4 steps · CFG 1.5 · euler_a · 16 fps"},
      {"video 720p is no setting the tuning takes", {{"VIDEO_RES", "720p"}}, {}, nullptr, "", 1, "Video",
       "Wan Rapid · 480p (by profile) · 4 steps · CFG 1.5 · euler_a · 16 fps"},
      {"chat local with the catalog's name", {}, {}, nullptr, "qwen3:8b", 1, "Chat", "Local (Ollama) · Qwen 3 8B"},
      {"chat: a tag the catalog lacks", {{"DEFAULT_PRESET", "grok"}}, {}, nullptr, "mine:1b", 1, "Chat",
       "Grok direct (xAI) · mine:1b"},
      {"chat: an unknown preset shows the local label", {{"DEFAULT_PRESET", "weird"}}, {}, nullptr, "", 1, "Chat",
       "Local (Ollama)"},
      {"enhancer YES", {{"PROMPT_ENHANCER", "YES"}}, {}, nullptr, "", 1, "Prompt enhancer", "on"},
      {"enhancer empty", {}, {}, nullptr, "", 1, "Prompt enhancer", "off"},
      {"game pause empty is on", {{"GPU_PAUSE", ""}}, {}, nullptr, "", 1, "Pause while gaming", "on"},
      {"game pause false", {{"GPU_PAUSE", "False"}}, {}, nullptr, "", 1, "Pause while gaming", "off"},
      {"learning FALSE", {{"LEARNING", "FALSE"}}, {}, nullptr, "", 1, "Memory and tastes", "off"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tuning t = base;
    if (c.tune) c.tune(t);
    Config cfg(c.cfg);
    auto groups = applied({&cfg, t, c.card, dir / "catalog.json", c.local, ""});
    // No chat records are involved here, so there are exactly two groups. ASSERT stops the test at
    // this point, because the lines below index into them.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].title, "Profile for this hardware");
    EXPECT_EQ(groups[1].title, "Default models");
    EXPECT_EQ(row(groups, c.group, c.k), c.v);
  }
  // the preset the chat server got, once it started: the chosen one may have been unavailable
  Config grok(EnvMap{{"DEFAULT_PRESET", "grok"}});
  // The last argument overrides the setting: grok is chosen, but the chat got tavro-local, and the
  // row must name what is in use.
  EXPECT_EQ(row(applied({&grok, base, {}, dir / "catalog.json", "", "tavro-local"}), 1, "Chat"), "Local (Ollama)");
  EXPECT_EQ(row(applied({&grok, base, {}, dir / "catalog.json", "", "tavro-free"}), 1, "Chat"), "OpenRouter free");
  EXPECT_EQ(row(applied({&grok, base, {}, dir / "catalog.json", "", ""}), 1, "Chat"), "Grok direct (xAI)")
      << "before the chat's first start, the chosen one";
  // a missing catalog gives ids alone; hints only where they are set
  Config cfg;
  // With no file to read, the picture setting can still be shown, but just as its id, without
  // name, steps or sampler.
  auto groups = applied({&cfg, base, {}, dir / "missing.json", "", ""});
  EXPECT_EQ(row(groups, 1, "Pictures"), "zimage");
  ojson j = appliedJSON(groups);
  EXPECT_EQ(j[0]["items"][0]["hint"], "Settings → Generation → GPU profile");
  // The key is left out when there is no hint, so a reader can test for its presence.
  EXPECT_FALSE(j[0]["items"][1].contains("hint"));
  // a catalog edited while the studio runs is read again at the next summary
  Config plain;
  // Reads the catalog once before the edit, so that a copy kept from this call would be caught by
  // the next check.
  EXPECT_EQ(row(applied({&plain, base, {}, dir / "catalog.json", "", ""}), 1, "Pictures"), "Z-Image Turbo · 8 steps · euler");
  // The new entry has no sampler, so the row must lose that part as well as take the new name and
  // the 9 steps.
  testutil::put(dir / "catalog.json", R"({"image":[{"id":"zimage","name":"Z-Image Turbo 2","steps":9}]})");
  EXPECT_EQ(row(applied({&plain, base, {}, dir / "catalog.json", "", ""}), 1, "Pictures"), "Z-Image Turbo 2 · 9 steps");
  // Parts that are empty or only blanks are skipped together with their separator, but the blanks
  // inside kept parts stay: " a" and "b " give " a · b ".
  EXPECT_EQ(joinNonEmpty(" · ", {" a", "  ", "", "b "}), " a · b ");
  // No keep-alive set gives no text, so the caller can leave the part out.
  EXPECT_EQ(keepAliveText(""), "");
}
