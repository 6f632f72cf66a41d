#include "chat/learning.hpp"

#include <gtest/gtest.h>

#include "support/testutil.hpp"

using namespace tavro;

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
