// The knowledge collections against a chat server that refuses their files.
#include <gtest/gtest.h>

#include <functional>

#include "chat/knowledge.hpp"
#include "chat/writes.hpp"
#include "support/fakeservice.hpp"
#include "support/rig.hpp"
#include "tavro/files.hpp"
#include "tavro/http.hpp"
#include "tavro/testing/fake_http.hpp"

using namespace tavro;

namespace {

// the fake chat's administrator, the account the studio writes with
const std::string kStudio = "admin-1";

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
    EXPECT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 4u) << "the collections exist all the same";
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
  syncKnowledge(client, r.app->p, r.app->log, kStudio);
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
  syncKnowledge(client, r.app->p, r.app->log, kStudio);
  std::string log = r.newLog();
  expectOneFailureEach(log, "the uploaded file f-");
  EXPECT_NE(log.find("400: refused\"}; the uploaded file f-1 stays on the chat server: connection refused"),
            std::string::npos)
      << log;
  EXPECT_EQ(http.count("DELETE", "http://chat.test/api/v1/files/f-4"), 1u);
}

// The record's entries are read by kind: an entry that is no object, or whose digest is no
// text, counts as not recorded; the collection's own file of that name and content is taken
// back (nothing uploaded that the server would refuse as a duplicate), and an id of another
// kind is no file to take out first.
TEST(Knowledge, ARecordEntryOfTheWrongKindIsRebuiltFromTheCollection) {
  KnowledgeRig r;
  testutil::FakeService webui{"openwebui"};
  apiClient client{webui.base(), "fake-admin-token"};
  ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 4u);
  EXPECT_EQ(webui.count("POST", "/api/v1/files/"), 4u);
  syncKnowledge(client, r.app->p, r.app->log, kStudio);
  EXPECT_EQ(webui.count("POST", "/api/v1/files/"), 4u)
      << "files as recorded are not sent again";

  json rec = r.record();
  std::string characters = rec["characters"]["files"]["characters_howto.md"]["file_id"];
  std::string printing = rec["printing"]["files"]["printing_guide.md"]["file_id"];
  rec["characters"]["files"]["characters_howto.md"] = "a digest";
  rec["printing"]["files"]["printing_guide.md"] = {{"sha", 5}, {"file_id", 7}};
  testutil::put(r.app->p.Data / "knowledge.json", rec.dump());
  r.newLog();
  syncKnowledge(client, r.app->p, r.app->log, kStudio);
  EXPECT_EQ(webui.count("POST", "/api/v1/files/"), 4u);
  std::string log = r.newLog();
  EXPECT_EQ(log.find("uploaded"), std::string::npos) << log;
  EXPECT_EQ(log.find("Duplicate"), std::string::npos) << log;
  size_t removes = 0;
  for (auto& q : webui.requests()) removes += q[1].get<std::string>().find("/file/remove") != std::string::npos;
  EXPECT_EQ(removes, 0u);
  EXPECT_EQ(r.record()["characters"]["files"]["characters_howto.md"]["file_id"], characters);
  EXPECT_EQ(r.record()["printing"]["files"]["printing_guide.md"]["file_id"], printing);
}

// A record lost (a run killed before its end, a write cut short) is rebuilt from each collection's
// own files, by name and content: nothing is uploaded again, at this run or the next.
TEST(Knowledge, ALostOrCutRecordIsRebuiltFromTheCollections) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"gone", [](const fs::path& f) { fs::remove(f); }},
      {"cut short", [](const fs::path& f) { testutil::put(f, testutil::get(f).substr(0, 40)); }},
      {"empty", [](const fs::path& f) { testutil::put(f, ""); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    KnowledgeRig r;
    testutil::FakeService webui{"openwebui"};
    apiClient client{webui.base(), "fake-admin-token"};
    auto first = syncKnowledge(client, r.app->p, r.app->log, kStudio);
    ASSERT_EQ(first.size(), 4u);
    json was = r.record();
    c.spoil(r.app->p.Data / "knowledge.json");
    r.newLog();
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      EXPECT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio), first);
      EXPECT_EQ(webui.count("POST", "/api/v1/files/"), 4u);
      EXPECT_EQ(webui.count("POST", "/api/v1/knowledge/create"), 4u);
      EXPECT_EQ(r.record(), was);
    }
    std::string log = r.newLog();
    EXPECT_EQ(log.find("uploaded"), std::string::npos) << log;
    EXPECT_EQ(log.find("Duplicate"), std::string::npos) << log;
    EXPECT_NE(log.find("knowledge prompts/prompt_guide.md: found " +
                       was["prompts"]["files"]["prompt_guide.md"]["file_id"].get<std::string>()),
              std::string::npos)
        << log;
    for (auto& q : webui.requests()) EXPECT_NE(q[0], "DELETE") << q;
  }
}

// The record is written after each change, through a temporary file: a run killed midway keeps what
// it uploaded, and no half-written record is ever read.
TEST(Knowledge, TheRecordIsWrittenAfterEachChange) {
  KnowledgeRig r;
  FakeHttpClient http;
  int uploads = 0, collections = 0;
  std::vector<json> seen;  // the record on disk at each upload
  http.setHandler([&](const HttpRequest& q) -> Result<HttpResponse> {
    std::string path = q.url.substr(std::string("http://chat.test").size());
    if (q.method == "GET") return httpReply(200, R"({"items": []})");
    if (path == "/api/v1/knowledge/create") return httpReply(200, R"({"id": "k-)" + std::to_string(++collections) + "\"}");
    if (path.rfind("/api/v1/files/?", 0) == 0) {
      auto text = readFile(r.app->p.Data / "knowledge.json");
      seen.push_back(text.err ? json() : json::parse(text.value));
      return httpReply(200, R"({"id": "f-)" + std::to_string(++uploads) + "\"}");
    }
    return httpReply(200, "{}");
  });
  apiClient client{"http://chat.test", "t", std::chrono::seconds(5), &http};
  ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 4u);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0]["characters"]["id"], "k-1") << "the collection is recorded before its first upload: " << seen[0];
  EXPECT_EQ(seen[1]["characters"]["files"]["characters_howto.md"]["file_id"], "f-1") << seen[1];
  EXPECT_EQ(seen[3]["prompts"]["files"]["prompt_guide.md"]["file_id"], "f-3") << seen[3];
  EXPECT_EQ(r.record()["tabletop"]["files"]["scales_and_bases.md"]["file_id"], "f-4");
  EXPECT_FALSE(fs::exists(r.app->p.Data / "knowledge.json.tmp"));
}

// The chat server refuses a file whose content the collection holds already ("Duplicate content
// detected"): that answer means the content is there. The upload is taken back and nothing is logged
// as an error, and the next run does not try again. A copy under another name is not taken as the
// studio's own file, so it is never removed for it.
TEST(Knowledge, TheServersDuplicateAnswerMeansTheFileIsThere) {
  KnowledgeRig r;
  testutil::FakeService webui{"openwebui"};
  apiClient client{webui.base(), "fake-admin-token"};
  ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 4u);
  // the collection now holds the guide's words under another name only, and the record is lost
  std::string kid = r.record()["prompts"]["id"];
  std::string guide = testutil::get(r.app->p.Root / "openwebui/knowledge/prompts/prompt_guide.md");
  HttpRequest lay;
  lay.method = "POST";
  lay.url = webui.base() + "/_fake/files";
  lay.headers["Content-Type"] = "application/json";
  lay.body = json::array({{{"filename", "my copy.md"}, {"body", guide}}}).dump();
  auto laid = httpDo(lay);
  ASSERT_TRUE(laid.ok());
  std::string copy = json::parse(laid.value.body)[0];
  json held = webui.state()["knowledge"];
  for (auto& [id, k] : held.items()) k.erase("files");
  held[kid]["file_ids"] = json::array({copy});
  webui.set({{"knowledge", held}});
  fs::remove(r.app->p.Data / "knowledge.json");
  r.newLog();
  const std::string uploadPath = "/api/v1/files/";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 4u);
    EXPECT_EQ(webui.count("POST", uploadPath), 5u) << "tried once, not at every run";
    std::string log = r.newLog();
    EXPECT_EQ(log.find("Duplicate"), std::string::npos) << "no error: " << log;
    if (run == 1) {
      EXPECT_NE(log.find("knowledge prompts/prompt_guide.md: already in the collection"), std::string::npos) << log;
    }
  }
  json s = webui.state();
  EXPECT_EQ(s["knowledge"][kid]["file_ids"], json::array({copy})) << "the copy stays, and no second one";
  EXPECT_EQ(s["files"].size(), 5u) << "the first four and the copy: the refused upload was taken back";
  EXPECT_TRUE(r.record()["prompts"]["files"]["prompt_guide.md"].is_object());
  for (auto& q : webui.requests()) EXPECT_EQ(q[1].get<std::string>().find("/file/remove"), std::string::npos) << q;
}

// Two files whose names differ only by case are two files: each keeps its own record and its
// place in the collection.
TEST(Knowledge, FilesWhoseNamesDifferOnlyByCaseAreTwoFiles) {
  KnowledgeRig r;
  testutil::FakeService webui{"openwebui"};
  apiClient client{webui.base(), "fake-admin-token"};
  fs::path prompts = r.app->p.Root / "openwebui/knowledge/prompts";
  testutil::put(prompts / "Guide.md", "# the first guide\n");
  testutil::put(prompts / "guide.md", "# the second guide\n");
  auto removes = [&] {
    size_t n = 0;
    for (auto& q : webui.requests()) n += q[1].get<std::string>().find("/file/remove") != std::string::npos;
    return n;
  };
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 4u);
    EXPECT_EQ(webui.count("POST", "/api/v1/files/"), 6u) << "each uploaded once";
    EXPECT_EQ(removes(), 0u) << "neither taken out of the collection for the other";
    json files = r.record()["prompts"]["files"];
    EXPECT_EQ(files.size(), 3u) << files;
    EXPECT_NE(files["Guide.md"]["file_id"], files["guide.md"]["file_id"]);
  }
}

// Only the chat server's "not found" forgets a collection: any other failed check keeps it attached,
// with the user's own files in it, and uploads nothing twice once the server answers again.
TEST(Knowledge, ACollectionIsForgottenOnlyWhenTheServerSaysItIsGone) {
  KnowledgeRig r;
  testutil::FakeService webui{"openwebui"};
  apiClient client{webui.base(), "fake-admin-token"};
  auto first = syncKnowledge(client, r.app->p, r.app->log, kStudio);
  ASSERT_EQ(first.size(), 4u);
  std::string prompts = r.record()["prompts"]["id"];
  std::string check = "/api/v1/knowledge/" + prompts;
  // the user renamed the collection in the chat: it can no longer be found by its name
  json held = webui.state()["knowledge"];
  held[prompts]["name"] = "My prompts";
  webui.set({{"knowledge", held}});
  struct Case {
    const char* name;
    json failing;  // path -> status
  } failures[] = {
      {"server error", {{check, 500}}},
      {"refused", {{check, 401}}},
      {"the list and the create failing too", {{check, 502}, {"/api/v1/knowledge/", 500}, {"/api/v1/knowledge/create", 500}}},
  };
  for (auto& c : failures) {
    SCOPED_TRACE(c.name);
    webui.set({{"status_for", c.failing}});
    r.newLog();
    auto got = syncKnowledge(client, r.app->p, r.app->log, kStudio);
    EXPECT_EQ(got, first) << "every collection stays attached";
    EXPECT_EQ(r.record()["prompts"]["id"], prompts);
    EXPECT_EQ(webui.count("POST", "/api/v1/knowledge/create"), 4u) << "none made again";
    EXPECT_NE(r.newLog().find("knowledge prompts: "), std::string::npos);
    webui.set({{"status_for", json::object()}});
    syncKnowledge(client, r.app->p, r.app->log, kStudio);
    EXPECT_EQ(webui.count("POST", "/api/v1/files/"), 4u) << "nothing uploaded twice";
  }
  // gone for good: made again, its files uploaded once
  webui.set({{"knowledge", json::object()}});
  auto again = syncKnowledge(client, r.app->p, r.app->log, kStudio);
  ASSERT_EQ(again.size(), 4u);
  EXPECT_NE(r.record()["prompts"]["id"], prompts);
  EXPECT_EQ(webui.count("POST", "/api/v1/knowledge/create"), 8u);
  EXPECT_EQ(webui.count("POST", "/api/v1/files/"), 8u);
}

// A recorded collection the chat holds under another account is hers: nothing of the studio's goes into
// it, who reads it stays as she set it, it is named, and the studio makes its own beside it.
TEST(Knowledge, ARecordedCollectionOfAnotherAccountIsNamedAndTheStudioMakesItsOwn) {
  KnowledgeRig r;
  testutil::FakeService webui{"openwebui"};
  apiClient client{webui.base(), "fake-admin-token"};
  ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 4u);
  json held = webui.state()["knowledge"];
  json rec = r.record();
  held.erase(rec["characters"]["id"].get<std::string>());  // the studio's own is gone
  held["hers"] = {{"id", "hers"}, {"user_id", "user-1"}, {"name", "Characters"}, {"description", "mine"},
                  {"file_ids", json::array()}, {"access_grants", json::array()}};
  webui.set({{"knowledge", held}});
  rec["characters"] = {{"id", "hers"}, {"files", json::object()}};  // no "shared": of the time before sharing
  testutil::put(r.app->p.Data / "knowledge.json", rec.dump(1));
  size_t made = webui.count("POST", "/api/v1/knowledge/create");
  r.newLog();
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    std::vector<std::string> foreign;
    auto got = syncKnowledge(client, r.app->p, r.app->log, kStudio, &foreign);
    ASSERT_EQ(got.size(), 4u);
    std::string mine = r.record()["characters"]["id"];
    EXPECT_NE(mine, "hers");
    EXPECT_EQ(got[0]["id"], mine);
    json now = webui.state()["knowledge"];
    EXPECT_EQ(now["hers"]["file_ids"], json::array()) << "nothing of the studio's goes into hers";
    EXPECT_EQ(now["hers"]["access_grants"], json::array()) << "who reads hers stays as she set it";
    EXPECT_EQ(now[mine]["user_id"], kStudio);
    EXPECT_EQ(webui.count("POST", "/api/v1/knowledge/create"), made + 1) << "made once";
    std::string log = r.newLog();
    if (run == 1) {
      EXPECT_EQ(foreign, std::vector<std::string>{"collection Characters (hers)"});
      EXPECT_NE(log.find("knowledge characters: the recorded collection hers is held by another account (user-1)"),
                std::string::npos)
          << log;
    }
  }
}

// Who reads a collection is the owner's once it is made: one the studio makes again (deleted in the chat,
// a reset chat) gets the grants she last set, not every account.
TEST(Knowledge, ACollectionMadeAgainKeepsTheGrantsTheOwnerLastSet) {
  KnowledgeRig r;
  testutil::FakeService webui{"openwebui"};
  apiClient client{webui.base(), "fake-admin-token"};
  ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 4u);
  std::string id = r.record()["characters"]["id"];
  json mine = json::array({{{"principal_type", "user"}, {"principal_id", "owner-1"}, {"permission", "read"}}});
  ASSERT_EQ(webui.post("/api/v1/knowledge/" + id + "/access/update", json{{"access_grants", mine}}), 200);
  syncKnowledge(client, r.app->p, r.app->log, kStudio);
  json held = webui.state()["knowledge"];
  held.erase(id);
  webui.set({{"knowledge", held}});
  syncKnowledge(client, r.app->p, r.app->log, kStudio);
  std::string again = r.record()["characters"]["id"];
  ASSERT_NE(again, id);
  EXPECT_EQ(grantsOf(webui.state()["knowledge"][again]), mine);
  EXPECT_EQ(grantsOf(webui.state()["knowledge"][r.record()["prompts"]["id"].get<std::string>()]), everyUserReads())
      << "the others as they were";
}

// A collection recorded before the studio shared them is shared once, but only while no one has set who
// reads it: grants the owner set in the chat stay hers.
TEST(Knowledge, ACollectionRecordedBeforeSharingKeepsTheGrantsTheOwnerSet) {
  KnowledgeRig r;
  testutil::FakeService webui{"openwebui"};
  apiClient client{webui.base(), "fake-admin-token"};
  ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 4u);
  json rec = r.record();
  std::string chars = rec["characters"]["id"], prompts = rec["prompts"]["id"];
  json mine = json::array({{{"principal_type", "user"}, {"principal_id", "owner-1"}, {"permission", "read"}}});
  ASSERT_EQ(webui.post("/api/v1/knowledge/" + chars + "/access/update", json{{"access_grants", mine}}), 200);
  ASSERT_EQ(webui.post("/api/v1/knowledge/" + prompts + "/access/update", json{{"access_grants", json::array()}}), 200);
  for (auto& [key, entry] : rec.items()) {
    entry.erase("shared");  // of the time before sharing
    entry.erase("grants");
  }
  testutil::put(r.app->p.Data / "knowledge.json", rec.dump(1));
  syncKnowledge(client, r.app->p, r.app->log, kStudio);
  EXPECT_EQ(grantsOf(webui.state()["knowledge"][chars]), mine) << "hers stay";
  EXPECT_EQ(grantsOf(webui.state()["knowledge"][prompts]), everyUserReads()) << "the studio's old private one is shared";
  EXPECT_TRUE(r.record()["characters"]["shared"].get<bool>());
}

// A recorded collection whose answer does not say whose it is (no user_id, or null) cannot be told for
// another account's: it stays as recorded and attached, nothing is uploaded into it, and no collection is
// made beside it at every run.
TEST(Knowledge, ARecordedCollectionWhoseOwnerIsNotSaidStaysAsRecorded) {
  for (json owner : {json("missing"), json(nullptr)}) {
    SCOPED_TRACE(owner.dump());
    KnowledgeRig r;
    testutil::FakeService webui{"openwebui"};
    apiClient client{webui.base(), "fake-admin-token"};
    auto first = syncKnowledge(client, r.app->p, r.app->log, kStudio);
    ASSERT_EQ(first.size(), 4u);
    std::string id = r.record()["characters"]["id"];
    json held = webui.state()["knowledge"];
    if (owner.is_null()) held[id]["user_id"] = nullptr;
    else held[id].erase("user_id");
    webui.set({{"knowledge", held}});
    testutil::put(r.app->p.Root / "openwebui" / "knowledge" / "characters" / "new.md", "# new\n");
    size_t made = webui.count("POST", "/api/v1/knowledge/create"), uploaded = webui.count("POST", "/api/v1/files/");
    r.newLog();
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE(run);
      std::vector<std::string> foreign;
      auto got = syncKnowledge(client, r.app->p, r.app->log, kStudio, &foreign);
      EXPECT_EQ(got, first) << "every collection stays attached";
      EXPECT_EQ(r.record()["characters"]["id"], id);
      EXPECT_TRUE(foreign.empty());
      EXPECT_EQ(webui.count("POST", "/api/v1/knowledge/create"), made) << "none made beside it";
      EXPECT_EQ(webui.count("POST", "/api/v1/files/"), uploaded) << "nothing goes into it";
      if (run == 1)
        EXPECT_NE(r.newLog().find("knowledge characters: the chat does not say whose the recorded collection " + id +
                                  " is, left as recorded"),
                  std::string::npos);
    }
  }
}

// A name of the disk that is not UTF-8 is shown and uploaded as text, but recorded by its
// bytes: the next run finds its record instead of uploading it again, and two names that
// differ only in such bytes keep a record each.
TEST(Knowledge, AFileOrFolderNamedInBytesThatAreNotUTF8IsUploadedOnce) {
  KnowledgeRig r;
  fs::path own = r.app->p.Root / "openwebui" / "knowledge" / "caf\xE9";
  testutil::put(own / "about.json", R"({"name": "Кафе", "description": "меню"})");
  testutil::put(own / "men\xFF.md", "# menu\n");
  testutil::put(own / "men\xFE.md", "# another menu\n");
  testutil::put(r.app->p.Root / "openwebui" / "knowledge" / "prompts" / "old\xC3.md", "# old\n");
  testutil::put(r.app->p.Root / "openwebui" / "knowledge" / "prompts" / "50%.md", "# half\n");
  testutil::FakeService webui{"openwebui"};
  apiClient client{webui.base(), "fake-admin-token"};
  ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 5u);
  EXPECT_EQ(webui.count("POST", "/api/v1/files/"), 8u);
  for (int run = 2; run <= 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 5u);
    EXPECT_EQ(webui.count("POST", "/api/v1/files/"), 8u) << "nothing uploaded again";
    EXPECT_EQ(webui.count("POST", "/api/v1/knowledge/create"), 5u);
  }
  json rec = r.record();
  json cafe = rec["/caf%E9"]["files"];
  EXPECT_EQ(cafe.size(), 2u) << rec.dump();
  EXPECT_NE(cafe["/men%FF.md"]["file_id"], cafe["/men%FE.md"]["file_id"]) << rec.dump();
  EXPECT_TRUE(rec["prompts"]["files"].contains("/old%C3.md")) << rec.dump();
  EXPECT_TRUE(rec["prompts"]["files"].contains("50%.md")) << "a UTF-8 name is its own key: " << rec.dump();
  EXPECT_NE(r.newLog().find("knowledge caf\xEF\xBF\xBD/men\xEF\xBF\xBD.md: uploaded"), std::string::npos)
      << "shown as text";
}

// Records written before names were kept by their bytes hold such a name as shown: each is
// taken over once (nothing uploaded twice), and one under a name that is really on disk stays its own.
TEST(Knowledge, ARecordUnderTheShownNameIsTakenOverOnce) {
  KnowledgeRig r;
  fs::path prompts = r.app->p.Root / "openwebui" / "knowledge" / "prompts";
  testutil::put(prompts / "old\xC3.md", "# old\n");
  testutil::FakeService webui{"openwebui"};
  apiClient client{webui.base(), "fake-admin-token"};
  ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 4u);
  size_t uploads = webui.count("POST", "/api/v1/files/");
  // as an earlier release wrote it
  json rec = r.record();
  json files = rec["prompts"]["files"];
  files["old\xEF\xBF\xBD.md"] = files["/old%C3.md"];
  files.erase("/old%C3.md");
  rec["prompts"]["files"] = files;
  testutil::put(r.app->p.Data / "knowledge.json", rec.dump());
  ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 4u);
  EXPECT_EQ(webui.count("POST", "/api/v1/files/"), uploads) << "taken over, not uploaded again";
  json now = r.record()["prompts"]["files"];
  EXPECT_TRUE(now.contains("/old%C3.md")) << now;
  EXPECT_FALSE(now.contains("old\xEF\xBF\xBD.md")) << now;
  // a file really named as shown keeps its record (nothing taken out of the collection);
  // the other, met first, is uploaded under its own
  testutil::put(prompts / "new\xEF\xBF\xBD.md", "# new\n");
  ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 4u);
  testutil::put(prompts / "new\xC3.md", "# another\n");
  uploads = webui.count("POST", "/api/v1/files/");
  ASSERT_EQ(syncKnowledge(client, r.app->p, r.app->log, kStudio).size(), 4u);
  EXPECT_EQ(webui.count("POST", "/api/v1/files/"), uploads + 1);
  for (auto& q : webui.requests()) EXPECT_EQ(q[1].get<std::string>().find("/file/remove"), std::string::npos) << q;
  now = r.record()["prompts"]["files"];
  ASSERT_TRUE(now.contains("new\xEF\xBF\xBD.md") && now.contains("/new%C3.md")) << now;
  EXPECT_NE(now["new\xEF\xBF\xBD.md"]["file_id"], now["/new%C3.md"]["file_id"]);
}
