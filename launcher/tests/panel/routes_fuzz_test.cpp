#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "panel/models.hpp"
#include "support/panelrig.hpp"

using namespace paneltest;
using namespace tavro;

namespace {

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct Expect {
  long status = 0;
  std::string error;  // "*": any non-empty text
  std::string holds;  // a 200 answer: a key its document carries (else it is {"ok": true})
  Expect() = default;
  Expect(long s, std::string e, std::string h = "") : status(s), error(std::move(e)), holds(std::move(h)) {}
};

// What one route answers to each kind of bad request; a route that always answers has no refusals.
struct RouteRow {
  std::string path;
  bool alwaysAnswers;
  Expect wrongMethod, badJSON, nonObject, tooLarge, unknownKeys, oddCase, badUTF8, deep, empty;
};

const Expect kAny{400, "*"};
const std::string kTooLarge = "http: request body too large";
const std::string kTooDeep = "JSON nested deeper than 512 levels";  // refused before the route looks
const std::string kOpAndID = "a JSON object with the texts \u201cop\u201d and \u201cid\u201d is needed";

const std::vector<RouteRow>& routes() {
  static const std::vector<RouteRow> rows = {
      {"/_tavro/api/state", true, {}, {}, {}, {}, {}, {}, {}, {}, {}},
      {"/_tavro/api/queue", false, {405, "POST"}, {400, "op, id"}, {400, "op, id"}, {400, "op, id"}, {400, "op, id"},
       {400, "op, id"}, {400, "op, id"}, {400, "op, id"}, {400, "op, id"}},
      {"/_tavro/api/action", false, {400, "POST"}, kAny, {400, "op"}, {400, kTooLarge}, {400, "op"}, {400, "op"}, kAny,
       {400, kTooDeep}, kAny},
      {"/_tavro/api/settings", false, {400, "POST"}, kAny, {400, "a JSON object with «values» is required"},
       {400, kTooLarge}, {200, ""}, {400, "setting name \"thinking\" is not allowed"}, kAny, {400, kTooDeep}, kAny},
      {"/_tavro/api/models", false, {200, "", "rows"}, kAny, {400, kOpAndID}, {400, kTooLarge}, {400, "op \"\""},
       {400, "op \"fly\""}, kAny, kAny, kAny},
  };
  return rows;
}

struct Input {
  std::string name, method, body;
  Expect RouteRow::*expect;
};

std::vector<Input> inputs() {
  std::string big = "{\"op\":\"" + std::string(2 << 20, 'a') + "\",\"values\":{}}";
  return {
      {"PUT", "PUT", R"({"op":"start","values":{"THINKING":"False"}})", &RouteRow::wrongMethod},
      {"DELETE", "DELETE", "", &RouteRow::wrongMethod},
      {"truncated", "POST", "{\"op\":", &RouteRow::badJSON},
      {"two values", "POST", "{} {}", &RouteRow::badJSON},
      {"unbalanced nesting", "POST", std::string(1000000, '['), &RouteRow::badJSON},
      {"array", "POST", "[]", &RouteRow::nonObject},
      {"null", "POST", "null", &RouteRow::nonObject},
      {"number", "POST", "42", &RouteRow::nonObject},
      {"text", "POST", "\"op\"", &RouteRow::nonObject},
      {"2 MiB", "POST", big, &RouteRow::tooLarge},
      {"unknown keys", "POST", R"({"nothing":1,"more":[1,2]})", &RouteRow::unknownKeys},
      {"odd-case keys", "POST", R"({"OP":"fly","ID":"","VALUES":{"thinking":"x"}})", &RouteRow::oddCase},
      {"invalid UTF-8", "POST", "{\"op\":\"\xff\xfe\",\"values\":{\"A\":\"\xc3\"}}", &RouteRow::badUTF8},
      {"deep nesting", "POST", std::string(100000, '[') + std::string(100000, ']'), &RouteRow::deep},
      {"empty", "POST", "", &RouteRow::empty},
  };
}

// The models page over the rig's own App; declared before the rig, so it outlives the panel.
struct ModelsFixture {
  Card card;
  DownloadTracker tracker{systemClock()};
  std::unique_ptr<Models> models;
  std::unique_ptr<ModelsPage> page;
};

std::function<void(PanelEnv&)> quiet(ModelsFixture& m) {
  return [&m](PanelEnv& e) {
    m.models = std::make_unique<Models>(e.app, m.tracker, m.card);
    ModelsEnv me{e.app, *m.models, m.tracker};
    me.applyModels = [] {};
    me.fetchSizes = [] {};
    m.page = std::make_unique<ModelsPage>(std::move(me));
    e.models = m.page.get();
    e.settings.reload = [] { return Error{}; };
    e.settings.autostartEnabled = [] { return false; };
    e.settings.setAutostart = [](bool) { return Error{}; };
    e.settings.openRouter = [] { return std::make_pair(std::optional<std::vector<orModel>>{}, false); };
    e.settings.xai = [](const std::string&) { return std::vector<xaiModel>{}; };
    e.settings.catalog = [] { return Catalog{}; };
    e.settings.totalRAM = [] { return int64_t{32768}; };
  };
}

}  // namespace

// Every bad request gets its route's error, and nothing on disk moves.
TEST(PanelRoutes, FuzzedRequestsGetTheRoutesErrorAndChangeNothing) {
  ModelsFixture models;
  PanelRig rig({}, quiet(models));
  ASSERT_TRUE(rig.listening);
  testutil::put(rig.app->p.InstallState, "{\n  \"uv\": \"0.8\"\n}\n");
  const std::string key = rig.panel->localToken();
  for (int i = 0; i < 16; ++i) rig.fetch("GET", "/_tavro/api/state", {{kLocalKeyHeader, key}});  // every route thread made
  std::string settings = testutil::get(rig.app->p.Settings), state = testutil::get(rig.app->p.InstallState);
  size_t threads = threadCount();
  for (const RouteRow& route : routes())
    for (const Input& in : inputs()) {
      std::string what = route.path + " " + in.name;
      Answer a = rig.fetch(in.method, route.path, {{kLocalKeyHeader, key}, {"Content-Type", "application/json"}}, in.body);
      json j = json::parse(a.body, nullptr, false);
      if (route.alwaysAnswers) {
        EXPECT_EQ(a.status, 200) << what;
        EXPECT_TRUE(j.is_object() && j.contains("phase")) << what;
      } else {
        const Expect& e = route.*(in.expect);
        EXPECT_EQ(a.status, e.status) << what << ": " << a.body.substr(0, 200);
        if (e.status == 200 && !e.holds.empty()) {
          EXPECT_TRUE(j.is_object() && j.contains(e.holds)) << what;
        } else if (e.status == 200) {
          EXPECT_EQ(j.value("ok", false), true) << what;
        } else if (e.error == "*") {
          EXPECT_TRUE(j.is_object() && j["error"].is_string() && !j["error"].get<std::string>().empty()) << what;
        } else {
          EXPECT_EQ(j, json({{"error", e.error}})) << what;
        }
      }
      EXPECT_EQ(testutil::get(rig.app->p.Settings), settings) << what;
      EXPECT_EQ(testutil::get(rig.app->p.InstallState), state) << what;
    }
  EXPECT_FALSE(fs::exists(rig.app->p.Data / "queue_cmd.json"));
  EXPECT_TRUE(testutil::waitFor([&] { return threadCount() == threads; }, 5s))
      << threadCount() << " threads, " << threads << " before";
  EXPECT_EQ(rig.fetch("GET", "/_tavro/api/state").status, 200);
}

// 50 pollers of the state document beside 20 saves at once: every answer whole, every save kept.
TEST(PanelRoutes, FiftyStatePollersBesideTwentySaves) {
  ModelsFixture models;
  PanelRig rig({}, quiet(models));
  ASSERT_TRUE(rig.listening);
  const std::string key = rig.panel->localToken();
  std::atomic<bool> done{false};
  std::atomic<int> polls{0}, bad{0};
  std::vector<std::thread> pollers;
  for (int p = 0; p < 50; ++p)
    pollers.emplace_back([&, p] {
      while (!done) {
        if (p == 0) {
          // the file itself is never seen half written
          auto parsed = parseEnv(testutil::get(rig.app->p.Settings));
          if (parsed.value["OLLAMA_PORT"] != "11434") ++bad;
        }
        Answer a = rig.fetch("GET", "/_tavro/api/state", {{kLocalKeyHeader, key}});
        json j = json::parse(a.body, nullptr, false);
        if (a.status != 200 || !j.is_object() || j["applied"].size() != 2) ++bad;
        ++polls;
      }
    });
  std::vector<std::thread> savers;
  for (int i = 0; i < 20; ++i)
    savers.emplace_back([&, i] {
      Answer a = rig.fetch("POST", "/_tavro/api/settings", {{kLocalKeyHeader, key}, {"Content-Type", "application/json"}},
                           R"({"values":{"SAVED_)" + std::to_string(i) + R"(":"v)" + std::to_string(i) + R"("}})");
      EXPECT_EQ(a.status, 200) << a.body;
    });
  for (auto& t : savers) t.join();
  // the pollers run on a little after the last save
  int seen = polls;
  EXPECT_TRUE(testutil::waitFor([&] { return polls > seen + 50; }, 20s));
  done = true;
  for (auto& t : pollers) t.join();
  EXPECT_EQ(bad.load(), 0) << "of " << polls.load() << " polls";
  EnvMap v = settingsValues(rig.app->p);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(v["SAVED_" + std::to_string(i)], "v" + std::to_string(i)) << i;
}
