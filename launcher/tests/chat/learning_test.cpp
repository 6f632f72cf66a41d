#include "chat/learning.hpp"

#include <gtest/gtest.h>

#include "support/sqlexec.hpp"

#include <fstream>

#include "support/rig.hpp"
#include "support/testutil.hpp"
#include "tavro/testing/file_server.hpp"

#include <sqlite3.h>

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

// The weights behind a link that leads nowhere (the user's disk unplugged) are no model: the
// start says why it cannot fetch them, and the chat is not pointed at them.
TEST(Embedding, WeightsBehindALinkThatLeadsNowhereAreNoModel) {
  hwtest::english(false);
  tavro::testing::FileServer srv;
  hwtest::Rig r;
  fs::path dir = embeddingDir(r.app->p);
  fs::create_directories(dir);
  fs::path gone = r.app->p.Root / "unplugged/model.safetensors";
  fs::create_symlink(gone, dir / "model.safetensors");
  DownloadTracker progress{*r.app->clock, [] {}};
  for (auto* f : {"config.json", "config_sentence_transformers.json", "modules.json", "sentence_bert_config.json",
                  "1_Pooling/config.json", "tokenizer.json", "tokenizer_config.json", "special_tokens_map.json",
                  "sentencepiece.bpe.model", "model.safetensors"}) {
    tavro::testing::ServedFile s;
    s.body = "x";
    srv.put(std::string("/rev/") + f, s);
  }
  Error e = ensureEmbedding(*r.app, progress, srv.url("/rev"));
  ASSERT_TRUE(e) << "no success without the weights";
  EXPECT_NE(e.message().find(gone.string()), std::string::npos) << e.message();
  EXPECT_FALSE(learnEnv(r.app->p, Config()).count("RAG_EMBEDDING_MODEL"));
}

using testutil::sqlExec;

TEST(LearnStats, JournalsAndTheChatServersDatabaseAreCountedReadOnly) {
  hwtest::Rig r;
  testutil::put(r.app->p.Data / "learning/u1.jsonl", "{\"a\":1}\n{\"a\":2}\n");
  testutil::put(r.app->p.Data / "learning/local.jsonl", "{\"a\":3}");
  testutil::put(r.app->p.Data / "learning/notes.txt", "not a journal\n");
  learnStats s = readLearn(r.app->p, r.app->log);
  EXPECT_EQ(s.Results, 3);
  EXPECT_EQ(s.JournalBytes, 16 + 7);
  EXPECT_FALSE(s.ok) << "no database yet";
  EXPECT_NE(r.logText().find("memory stats: "), std::string::npos);
  EXPECT_FALSE(fs::exists(r.app->p.WebuiData / "webui.db")) << "a read never creates it";

  fs::create_directories(r.app->p.WebuiData);
  fs::path db = r.app->p.WebuiData / "webui.db";
  std::string sql =
      "CREATE TABLE memory (id TEXT, user_id TEXT, content TEXT);"
      "CREATE TABLE file (id TEXT, meta TEXT);"
      "CREATE TABLE knowledge_file (id TEXT, knowledge_id TEXT, file_id TEXT);"
      "INSERT INTO file VALUES ('f1', '{\"size\": 1000}'), ('f2', '{\"size\": 24}'), ('f3', '{\"size\": 5}');"
      "INSERT INTO knowledge_file VALUES ('k1', 'c1', 'f1'), ('k2', 'c1', 'f2');";
  for (int i = 0; i < 10; ++i)
    sql += "INSERT INTO memory VALUES ('m" + std::to_string(i) + "', '" + (i < 6 ? "u1" : "u2") + "', '" +
           std::string(200, 'x') + "');";
  sqlExec(db, sql);
  s = readLearn(r.app->p, r.app->log);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.Memories, 10);
  EXPECT_EQ(s.Users, 2);
  EXPECT_EQ(s.MemBytes, 17360) << "2000 characters and 1536 per memory";
  EXPECT_EQ(s.KBFiles, 2);
  EXPECT_EQ(s.KBBytes, 1024);

  testutil::put(db, "not a database");
  s = readLearn(r.app->p, r.app->log);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.Results, 3) << "the journals are still counted";
}

// The loop's passes read each journal on from where the last stopped: what was added is counted,
// what was read before is not read again, a shorter file is counted anew and a line over 1 MiB
// ends the count of its file.
TEST(LearnStats, JournalsAreReadOnFromWhereTheLastPassStopped) {
  hwtest::Rig r;
  fs::path a = r.app->p.Data / "learning/u1.jsonl", b = r.app->p.Data / "learning/u2.jsonl";
  testutil::put(a, "{\"a\":1}\n{\"a\":2}\n{\"a\":3");
  testutil::put(b, "x\n");
  JournalCounts held;
  learnStats s = readLearn(r.app->p, r.app->log, nullptr, &held);
  EXPECT_EQ(s.Results, 4);
  EXPECT_EQ(held.size(), 2u);

  // the unended line goes on, one more line comes; the bytes read before are changed in place,
  // which only a pass that reads them again would see
  testutil::put(a, std::string(23, 'z') + "}\n{\"a\":4}\n");
  s = readLearn(r.app->p, r.app->log, nullptr, &held);
  EXPECT_EQ(s.Results, 5) << "2 ended + the one that ended now + 1 new, and x";
  EXPECT_EQ(s.JournalBytes, 33 + 2);
  EXPECT_EQ(readLearn(r.app->p, r.app->log).Results, 3) << "read whole, the changed file holds 2 lines, and x";

  // a shorter file is counted again from its start; a journal that went is forgotten
  testutil::put(a, "one\n");
  fs::remove(b);
  s = readLearn(r.app->p, r.app->log, nullptr, &held);
  EXPECT_EQ(s.Results, 1);
  EXPECT_EQ(held.size(), 1u);

  // a line over 1 MiB ends the count of its file, across passes too
  testutil::put(a, "one\n" + std::string(600000, 'y'));
  EXPECT_EQ(readLearn(r.app->p, r.app->log, nullptr, &held).Results, 2);
  {
    std::ofstream grow(a, std::ios::app);
    grow << std::string(600000, 'y') << "\nlater\n";
  }
  EXPECT_EQ(readLearn(r.app->p, r.app->log, nullptr, &held).Results, 1);
  EXPECT_EQ(readLearn(r.app->p, r.app->log).Results, 1) << "as a whole read counts it";
}

TEST(LearnStats, ARefreshIsDueOnlyForNewResultsAndNotSoonerThanTenMinutesApart) {
  Learning l;
  learnStats s;
  s.ok = true;
  s.Results = 5;
  EXPECT_TRUE(l.storeAndDue(s, 1000));
  EXPECT_EQ(l.suggested(), (std::pair<int64_t, int64_t>{1000, 5}));
  EXPECT_FALSE(l.storeAndDue(s, 5000)) << "unchanged figures never refresh";
  s.Results = 6;
  EXPECT_FALSE(l.storeAndDue(s, 1300)) << "five minutes after the last refresh";
  EXPECT_TRUE(l.storeAndDue(s, 1600));
  s.Results = 7;
  s.ok = false;
  EXPECT_FALSE(l.storeAndDue(s, 9000)) << "figures not read from the database";
  EXPECT_EQ(l.info().Results, 7);
  l.markSuggested(9000, 7);
  s.ok = true;
  EXPECT_FALSE(l.storeAndDue(s, 9100)) << "provisioning has just written the suggestions";
}

// A database that stays missing is told once, not at every 20 s pass; each change of
// the failure (missing, unreadable, missing again) is told once.
TEST(LearnStats, TheLoopLogsADatabaseFailureOncePerChange) {
  hwtest::Rig r;
  FakeClock clock;
  r.app->clock = &clock;
  fs::path db = r.app->p.WebuiData / "webui.db";
  int pass = 0;
  r.states([&] {
    ++pass;  // the loop asks first in every pass: the file changes before that pass reads it
    if (pass == 4) testutil::put(db, "not a database");
    if (pass == 7) fs::remove(db);
    if (pass == 10) r.app->wakeAll();
    return ServiceStates{{"ollama", true}, {"comfyui", true}, {"openwebui", true}};
  });
  learnLoop(*r.app, *std::make_unique<Learning>());
  EXPECT_GE(pass, 10);
  std::string log = r.logText();
  std::vector<std::string> told;
  for (size_t at = log.find("memory stats: "); at != std::string::npos; at = log.find("memory stats: ", at + 1))
    told.push_back(log.substr(at, log.find('\n', at) - at));
  ASSERT_EQ(told.size(), 3u) << log;
  EXPECT_NE(told[0].find("no database"), std::string::npos) << told[0];
  EXPECT_EQ(told[1].find("no database"), std::string::npos) << told[1];
  EXPECT_EQ(told[2], told[0]);
}
