// The model worker against the fake Ollama that a start brought up.
#include "core/install_state.hpp"
#include "support/studio.hpp"
#include "tavro/http.hpp"

using namespace tavro;
using namespace fakes;

// applyModels() queues what the changed setting asks for, and the queue's worker pulls it. The
// same model goes by two keys: "llm:other:1" for its job and "ollama:other:1" for its record,
// whose value is the launcher's version.
TEST(ModelWorker, PullsANewLocalModelThroughTheRunningOllamaAndRecordsIt) {
  Studio st;
  startAll(*st.launcher);
  ASSERT_EQ(st.app->currentPhase(), phaseRunning) << st.app->snapshot().errMsg;
  EXPECT_EQ(loadInstallState(st.app->p).get("ollama:qwen3:8b"), st.app->version()) << "the start's pull";
  Models& m = st.launcher->models;
  ASSERT_FALSE(saveSetting(*st.app, "LOCAL_MODEL", "other:1"));
  m.queue.applyModels();
  ASSERT_TRUE(m.queue.waitIdle(std::chrono::seconds(30)));
  // A finished job leaves no state and no text. A job that never existed looks the same, so the
  // record and ollamaHas() below have to confirm the pull.
  EXPECT_EQ(m.queue.modelJobState("llm:other:1"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(loadInstallState(st.app->p).get("ollama:other:1"), st.app->version());
  EXPECT_TRUE(m.queue.ollamaHas("other:1"));
  // a drained queue refreshes the chat: the local preset follows the new model
  auto localBase = [&] {
    // A failed request, another status, a body that is not JSON or a missing preset all give an
    // empty string, so the polling below simply tries again.
    auto r = httpGet(st.app->endpoints().openwebui.url("/_fake/state"), 5s);
    if (!r.ok() || r.value.status != 200) return std::string();
    auto s = nlohmann::json::parse(r.value.body, nullptr, false);
    if (s.is_discarded() || !s["models"].contains("tavro-local")) return std::string();
    return s["models"]["tavro-local"].value("base_model_id", "");
  };
  EXPECT_TRUE(waitFor([&] { return localBase() == "other:1"; }, 30s)) << localBase();
  EXPECT_EQ(st.launcherLog().find("models: chat refresh: "), std::string::npos) << st.launcherLog();
}

TEST(ModelWorker, APlainTextFailureOfOllamaIsKeptForTheModelsPage) {
  ScopedEnv env;
  env.set("TAVRO_FAKE_OLLAMA_PULL_500", "Internal Server Error");
  Studio st;
  startAll(*st.launcher);
  // Only Ollama, service 0, has to be up; the running phase is not required, because the start's
  // own pull meets the same failure.
  ASSERT_TRUE(serviceRunning(*st.app, 0));
  Models& m = st.launcher->models;
  m.queue.applyModels();
  ASSERT_TRUE(m.queue.waitIdle(std::chrono::seconds(30)));
  auto [state, text] = m.queue.modelJobState("llm:qwen3:8b");
  EXPECT_EQ(state, "failed");
  EXPECT_EQ(text, "POST /api/pull: 500 Internal Server Error");
  EXPECT_EQ(loadInstallState(st.app->p).get("ollama:qwen3:8b"), "") << "a failed pull records nothing";
}

TEST(ModelWorker, TheInstallationsHoldIsTheQueuesAndItsChecksLiftIt) {
  Studio st(false);
  Models& m = st.launcher->models;
  Error e = Error::make("Open WebUI: pip failed\nline two");
  st.installation().blockDownloads(e);
  m.queue.blockDownloads(e);
  // Only the first line of the error is kept for display; "line two" is dropped.
  EXPECT_EQ(m.queue.downloadsBlocked(), "Open WebUI: pip failed");
  st.installation().blockDownloads({});  // what the installation does once card and disk checks pass
  // The hold was lifted on the installation alone, and the queue is free without a call of its
  // own.
  EXPECT_EQ(m.queue.downloadsBlocked(), "");
}

namespace {

// A started studio whose Ollama keeps a pull of "other:1" silent for two minutes.
struct SilentPull {
  // Declared before st, so the studio is destroyed first and the environment restored after it. st
  // is a pointer because the studio must be built after the variable is set.
  ScopedEnv env;
  std::unique_ptr<Studio> st;
  SilentPull() {
    env.set("TAVRO_FAKE_OLLAMA_PULL_STALL", "other:1=120");
    st = std::make_unique<Studio>();
    startAll(*st->launcher);
  }
};

}  // namespace

TEST(ModelWorker, ACancelledPullEndsWhileOllamaIsSilent) {
  SilentPull sp;
  Studio& st = *sp.st;
  ASSERT_TRUE(serviceRunning(*st.app, 0));
  Models& m = st.launcher->models;
  ASSERT_FALSE(saveSetting(*st.app, "LOCAL_MODEL", "other:1"));
  st.app->setPhase(phaseRunning);
  m.queue.applyModels();
  // Waiting for "downloading" makes sure the cancel meets a pull under way, not a job still in the
  // queue.
  ASSERT_TRUE(waitFor([&] { return m.queue.modelJobState("llm:other:1").first == "downloading"; }));
  // the local model is no longer wanted while its pull waits on a silent Ollama
  ASSERT_FALSE(saveSetting(*st.app, "LOCAL_MODEL", "qwen3:8b"));
  m.queue.applyModels();
  // Ten seconds is far below the 120 of silence, so the queue can be idle in time only if the
  // waiting request was broken off.
  EXPECT_TRUE(m.queue.waitIdle(std::chrono::seconds(10))) << "the pull was not ended";
  EXPECT_EQ(m.queue.modelJobState("llm:other:1"), (std::pair<std::string, std::string>{"", ""})) << "a cancel is no failure";
  EXPECT_EQ(loadInstallState(st.app->p).get("ollama:other:1"), "");
}

TEST(ModelWorker, APullThatHearsNothingForTheIdleLimitFails) {
  SilentPull sp;
  Studio& st = *sp.st;
  ASSERT_TRUE(serviceRunning(*st.app, 0));
  HttpClient& curl = curlClient();
  // This token is not cancelled, so the idle limit is what has to end the pull.
  CancelToken never;
  EXPECT_GT(pullIdleLimit.count(), 0);
  // the shipped limit is minutes; a client that tightens it shows the limit is applied to the pull
  struct Tight : HttpClient {
    HttpClient& inner;
    explicit Tight(HttpClient& c) : inner(c) {}
    // Checks that the pull asked for the shipped limit, then sends a copy with one second instead,
    // since q is const.
    Result<HttpResponse> send(const HttpRequest& q) override {
      HttpRequest t = q;
      EXPECT_EQ(t.idleLimit, pullIdleLimit);
      t.idleLimit = std::chrono::seconds(1);
      return inner.send(t);
    }
  } tight(curl);
  auto t0 = std::chrono::steady_clock::now();
  PullResult r = pullProgress(never, st.app->endpoints().ollama.base(), "other:1", nullptr, tight);
  EXPECT_TRUE(r.err);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}
