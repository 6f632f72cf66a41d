#include "chat/learning.hpp"

#include <gtest/gtest.h>

#include "support/rig.hpp"
#include "support/testutil.hpp"
#include "tavro/testing/file_server.hpp"

using namespace tavro;
namespace fs = std::filesystem;

TEST(ChatMemory, VariablesFollowLearningAndTheEmbeddingModelOnDisk) {
  testutil::TempDir d;
  Paths p = newPaths(d.path);
  for (auto [value, on] : {std::pair{"True", "True"}, {"", "True"}, {"no", "True"}, {" false ", "False"}}) {
    auto env = learnEnv(p, Config(EnvMap{{"LEARNING", value}}));
    for (auto k : {"ENABLE_MEMORIES", "ENABLE_MEMORY_SYSTEM_CONTEXT", "ENABLE_MEMORY_BACKGROUND_REVIEW"})
      EXPECT_EQ(env[k], on) << k << " for " << value;
    EXPECT_EQ(env["MEMORIES_REVIEW_INTERVAL_TURNS"], "3");
    EXPECT_FALSE(env.count("RAG_EMBEDDING_MODEL")) << "no model on disk yet";
  }
  fs::path model = p.Data / "models/embedding/paraphrase-multilingual-MiniLM-L12-v2";
  testutil::put(model / "model.safetensors", "weights");
  EXPECT_EQ(learnEnv(p, Config())["RAG_EMBEDDING_MODEL"], model.string());
}

TEST(Embedding, TheTenFilesAreFetchedInOrderOnlyWhileLearningIsOnAndAFailureStopsTheRest) {
  hwtest::english(false);
  tavro::testing::FileServer srv;
  const char* files[] = {"config.json", "config_sentence_transformers.json", "modules.json", "sentence_bert_config.json",
                         "1_Pooling/config.json", "tokenizer.json", "tokenizer_config.json", "special_tokens_map.json",
                         "sentencepiece.bpe.model", "model.safetensors"};
  for (auto* f : files) {
    tavro::testing::ServedFile s;
    s.body = std::string("body of ") + f;
    srv.put(std::string("/rev/") + f, s);
  }
  {
    hwtest::Rig r;
    r.set({{"LEARNING", "false"}});
    DownloadTracker progress{*r.app->clock, [] {}};
    EXPECT_FALSE(ensureEmbedding(*r.app, progress, srv.url("/rev")));
    EXPECT_TRUE(srv.seen().empty()) << "learning off fetches nothing";
  }
  hwtest::Rig r;
  DownloadTracker progress{*r.app->clock, [] {}};
  // the pooling config is missing on the server: the rest is not fetched
  tavro::testing::FileServer partial;
  for (auto* f : files)
    if (std::string(f) != "1_Pooling/config.json") {
      tavro::testing::ServedFile s;
      s.body = "x";
      partial.put(std::string("/rev/") + f, s);
    }
  EXPECT_TRUE(ensureEmbedding(*r.app, progress, partial.url("/rev")));
  fs::path dir = embeddingDir(r.app->p);
  EXPECT_TRUE(fs::exists(dir / "modules.json"));
  EXPECT_FALSE(fs::exists(dir / "tokenizer.json"));
  EXPECT_NE(r.logText().find("embedding model: "), std::string::npos);

  ASSERT_FALSE(ensureEmbedding(*r.app, progress, srv.url("/rev")));
  // files present are kept; the run goes on from the missing one
  for (size_t i = 0; i < 10; ++i)
    EXPECT_EQ(testutil::get(dir / files[i]), i < 4 ? std::string("x") : std::string("body of ") + files[i]) << files[i];
  EXPECT_FALSE(progress.dlInfo().Active) << "the progress ends";
  srv.clearSeen();
  EXPECT_FALSE(ensureEmbedding(*r.app, progress, srv.url("/rev")));
  EXPECT_TRUE(srv.seen().empty()) << "present once the weights are";
}
