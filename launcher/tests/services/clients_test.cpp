/*
 * Runs the Ollama and ComfyUI request functions against fake servers started through the studio's
 * own service list. Each test builds a Running, calls the functions with the base addresses it
 * holds, and checks the results; two of them then ask the fake for the requests it received, to
 * compare the JSON bodies sent.
 */
#include <gtest/gtest.h>

#include "services/cmdlines.hpp"
#include "services/clients.hpp"
#include "support/studio.hpp"

using namespace tavro;
using namespace fakes;

namespace {

// Ollama and ComfyUI fakes running as the studio runs them.
struct Running {
  Studio st;
  std::string ollama, comfy;
  Running() {
    st.app->setServices(buildServices(*st.launcher));
    // The order of buildServices matters here: 0 is Ollama and 1 is ComfyUI. Start returns an
    // Error, so false means it started.
    for (size_t i : {0u, 1u}) EXPECT_FALSE((*st.app->services())[i]->Start(st.app->p.Logs));
    ollama = st.app->endpoints().ollama.base();
    comfy = st.app->endpoints().comfyui.base();
  }
  // Each entry is an array with the path at index 1 and the body at index 2.
  json received(const std::string& base) {
    auto r = serviceCall(base, "GET", "/_fake/requests");
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value;
  }
};

}  // namespace

TEST(ServiceRequests, OllamaModelsPullAndDelete) {
  Running r;
  auto tags = ollamaInstalled(r.ollama);
  ASSERT_TRUE(tags.ok()) << tags.err.message();
  EXPECT_TRUE(tags.value.empty());
  std::vector<PullStatus> seen;
  ASSERT_FALSE(ollamaPull(r.ollama, "qwen3:8b", [&](const PullStatus& s) { seen.push_back(s); }));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().status, "success");
  bool layer = false;
  // One progress line must show the layer complete, wherever it comes in the stream.
  for (auto& s : seen) layer = layer || (s.digest == "sha256:a" && s.total == 100 && s.completed == 100);
  EXPECT_TRUE(layer);
  EXPECT_EQ(ollamaInstalled(r.ollama).value, std::vector<std::string>{"qwen3:8b"});
  EXPECT_TRUE(ollamaLoaded(r.ollama).value.empty());
  EXPECT_FALSE(ollamaUnload(r.ollama, "qwen3:8b"));
  EXPECT_FALSE(ollamaDelete(r.ollama, "qwen3:8b"));
  // The first delete removed the model, so the same call now gets a 404, which isNotFound must
  // recognise.
  Error gone = ollamaDelete(r.ollama, "qwen3:8b");
  EXPECT_TRUE(isNotFound(gone)) << gone.message();
  EXPECT_EQ(gone.message().rfind("DELETE /api/delete: 404 ", 0), 0u) << gone.message();
  json req = r.received(r.ollama);
  bool pullBody = false, unloadBody = false;
  for (auto& e : req) {
    pullBody = pullBody || (e[1] == "/api/pull" && e[2] == json{{"model", "qwen3:8b"}, {"stream", true}});
    // A keep_alive of 0 makes Ollama drop the model from memory at once.
    unloadBody = unloadBody || (e[1] == "/api/generate" && e[2] == json{{"model", "qwen3:8b"}, {"keep_alive", 0}});
  }
  EXPECT_TRUE(pullBody && unloadBody) << req.dump();
}

TEST(ServiceRequests, ComfyQueueAndFree) {
  Running r;
  auto q = comfyQueue(r.comfy);
  ASSERT_TRUE(q.ok()) << q.err.message();
  EXPECT_EQ(q.value.running, 0);
  EXPECT_EQ(q.value.pending, 0);
  EXPECT_FALSE(comfyFree(r.comfy));
  json req = r.received(r.comfy);
  bool freeBody = false;
  for (auto& e : req) freeBody = freeBody || (e[1] == "/free" && e[2] == json{{"free_memory", true}, {"unload_models", true}});
  EXPECT_TRUE(freeBody) << req.dump();
  // an unreachable server is an error the callers treat as empty figures
  EXPECT_TRUE(comfyQueue("http://127.0.0.1:" + std::to_string(freePorts(1))).err);
}

TEST(ServiceRequests, ErrorTextIsCutAt300Bytes) {
  Running r;
  std::string tag(400, 'm');
  Error e = ollamaDelete(r.ollama, tag);
  ASSERT_TRUE(e);
  std::string m = e.message();
  // Sizes are in bytes: 24 for the prefix, 300 of the server's text and 3 for the ellipsis in
  // UTF-8, 327 in all.
  EXPECT_EQ(m.size(), std::string("DELETE /api/delete: 404 ").size() + 300 + std::string("…").size()) << m;
}

TEST(ServiceRequests, AnErrorLineEndsThePullWithItsText) {
  ScopedEnv env;
  // Set before Running is built, because the fake server inherits its environment when it starts.
  env.set("TAVRO_FAKE_OLLAMA_PULL_ERROR", "pull model manifest: file does not exist");
  Running r;
  int lines = 0;
  Error e = ollamaPull(r.ollama, "nope:1", [&](const PullStatus&) { ++lines; });
  EXPECT_EQ(e.message(), "pull model manifest: file does not exist");
  // Progress lines that come before the failure still reach the callback.
  EXPECT_GT(lines, 0);
  EXPECT_TRUE(ollamaInstalled(r.ollama).value.empty());
}
