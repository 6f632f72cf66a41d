// The knowledge collections against a chat server that refuses their files.
#include <gtest/gtest.h>

#include "chat/knowledge.hpp"
#include "support/fakeservice.hpp"
#include "support/rig.hpp"
#include "tavro/testing/fake_http.hpp"

using namespace tavro;

namespace {

const std::vector<std::string> shippedFiles{"characters/characters_howto.md", "printing/printing_guide.md",
                                            "prompts/prompt_guide.md", "tabletop/scales_and_bases.md"};

struct KnowledgeRig : hwtest::Rig {
  size_t seen = 0;
  KnowledgeRig() {
    hwtest::english(false);
    testutil::layChatFiles(dir.path);
  }
  // The log written since the last look.
  std::string newLog() {
    std::string all = logText(), out = all.substr(seen);
    seen = all.size();
    return out;
  }
  json record() { return json::parse(testutil::get(app->p.Data / "knowledge.json")); }
};

// The line of each shipped file's failure, which must appear exactly once.
void expectOneFailureEach(const std::string& log, const std::string& cause) {
  for (auto& f : shippedFiles) {
    std::string head = "knowledge " + f + ": ";
    size_t at = log.find(head);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(head, at + 1), std::string::npos) << "logged once: " << log;
    size_t end = log.find('\n', at);
    EXPECT_NE(log.substr(at, end - at).find(cause), std::string::npos) << log;
  }
  EXPECT_EQ(log.find(": uploaded"), std::string::npos) << log;
}

}  // namespace

TEST(Knowledge, AFileTheCollectionRefusesIsDeletedAndTriedAgainOnTheNextRun) {
  KnowledgeRig r;
  testutil::FakeService webui{"openwebui"};
  apiClient client{webui.base(), "fake-admin-token"};
  webui.set({{"embedding", false}});  // as a chat server without an embedding model answers
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    EXPECT_EQ(syncKnowledge(client, r.app->p, r.app->log).size(), 4u) << "the collections exist all the same";
    json s = webui.state();
    EXPECT_TRUE(s["files"].empty()) << "nothing left outside a collection: " << s["files"];
    EXPECT_EQ(s["knowledge"].size(), 4u);
    expectOneFailureEach(r.newLog(), "No embedding model is loaded");
    json rec = r.record();
    for (auto& [folder, entry] : rec.items()) EXPECT_TRUE(entry["files"].empty()) << folder;
  }
  size_t deletes = 0;
  for (auto& q : webui.requests())
    deletes += q[0] == "DELETE" && q[1].get<std::string>().rfind("/api/v1/files/", 0) == 0;
  EXPECT_EQ(webui.count("POST", "/api/v1/files/"), 8u) << "each run tries each file";
  EXPECT_EQ(deletes, 8u);

  // with an embedding model the next run keeps one file in each collection, and nothing else
  webui.set({{"embedding", true}});
  syncKnowledge(client, r.app->p, r.app->log);
  json s = webui.state();
  EXPECT_EQ(s["files"].size(), 4u);
  for (auto& [id, k] : s["knowledge"].items()) EXPECT_EQ(k["file_ids"].size(), 1u) << id;
  json rec = r.record();
  for (auto& [folder, entry] : rec.items()) EXPECT_EQ(entry["files"].size(), 1u) << folder;
}

// When the refused file cannot be deleted either, the one line of the failure says that it stays.
TEST(Knowledge, ARefusedFileThatCannotBeDeletedIsNamedInTheSameLine) {
  KnowledgeRig r;
  FakeHttpClient http;
  int uploads = 0;
  http.setHandler([&](const HttpRequest& q) -> Result<HttpResponse> {
    std::string path = q.url.substr(std::string("http://chat.test").size());
    if (q.method == "GET") return httpReply(200, R"({"items": []})");
    if (path == "/api/v1/knowledge/create") return httpReply(200, R"({"id": "k-)" + std::to_string(uploads) + "\"}");
    if (path.rfind("/api/v1/files/?", 0) == 0) return httpReply(200, R"({"id": "f-)" + std::to_string(++uploads) + "\"}");
    if (path.find("/file/add") != std::string::npos) return httpReply(400, R"({"detail": "400: refused"})");
    return {{}, Error::make("connection refused")};  // the delete
  });
  apiClient client{"http://chat.test", "t", std::chrono::seconds(5), &http};
  syncKnowledge(client, r.app->p, r.app->log);
  std::string log = r.newLog();
  expectOneFailureEach(log, "the uploaded file f-");
  EXPECT_NE(log.find("400: refused\"}; the uploaded file f-1 stays on the chat server: connection refused"),
            std::string::npos)
      << log;
  EXPECT_EQ(http.count("DELETE", "http://chat.test/api/v1/files/f-4"), 1u);
}

// The record's entries are read by kind: an entry that is no object, or whose digest is no
// text, counts as not uploaded, and an id of another kind is no file to take out first.
TEST(Knowledge, ARecordEntryOfTheWrongKindIsUploadedAgain) {
  KnowledgeRig r;
  testutil::FakeService webui{"openwebui"};
  apiClient client{webui.base(), "fake-admin-token"};
  ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log).size(), 4u);
  EXPECT_EQ(webui.count("POST", "/api/v1/files/"), 4u);
  syncKnowledge(client, r.app->p, r.app->log);
  EXPECT_EQ(webui.count("POST", "/api/v1/files/"), 4u) << "files as recorded are not sent again";

  json rec = r.record();
  rec["characters"]["files"]["characters_howto.md"] = "a digest";
  rec["printing"]["files"]["printing_guide.md"] = {{"sha", 5}, {"file_id", 7}};
  testutil::put(r.app->p.Data / "knowledge.json", rec.dump());
  r.newLog();
  syncKnowledge(client, r.app->p, r.app->log);
  EXPECT_EQ(webui.count("POST", "/api/v1/files/"), 6u);
  std::string log = r.newLog();
  EXPECT_NE(log.find("knowledge characters/characters_howto.md: uploaded"), std::string::npos) << log;
  EXPECT_NE(log.find("knowledge printing/printing_guide.md: uploaded"), std::string::npos) << log;
  size_t removes = 0;
  for (auto& q : webui.requests()) removes += q[1].get<std::string>().find("/file/remove") != std::string::npos;
  EXPECT_EQ(removes, 0u);
  EXPECT_TRUE(r.record()["characters"]["files"]["characters_howto.md"].is_object());
}
