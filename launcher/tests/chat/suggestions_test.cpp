// Suggestions learnt from the administrators' journals.
#include "chat/records.hpp"
#include "chat/suggestions.hpp"

#include <gtest/gtest.h>

#include "support/sqlexec.hpp"

#include "support/fakeservice.hpp"
#include "support/rig.hpp"
#include "support/testutil.hpp"

using namespace tavro;
namespace fs = std::filesystem;

namespace {

journalRow row(int64_t t, const std::string& kind, const std::string& request, const std::string& model = "",
               const std::string& prompt = "") {
  return journalRow{t, kind, model, request, prompt};
}

std::vector<std::string> contents(const std::vector<suggestion>& list) {
  std::vector<std::string> out;
  for (auto& s : list) out.push_back(s.Content);
  return out;
}

// The chat server's own database, made by the real server: two administrators, a user, a pending one.
const fs::path fixtureDir = fs::path(TAVRO_SOURCE_DIR) / "launcher/tests/fixtures/webui";

std::vector<std::string> fixtureList(const char* key) {
  json users = json::parse(testutil::get(fixtureDir / "users.json"));
  return users[key].get<std::vector<std::string>>();
}

// Every row of a journal, as the reader hands them over one by one.
std::vector<journalRow> rowsOf(const fs::path& path) {
  std::vector<journalRow> rows;
  readJournal(path, [&](journalRow&& r) { rows.push_back(std::move(r)); });
  return rows;
}

}  // namespace

TEST(Journal, LinesThatDoNotDecodeAreSkippedAndAnOverlongLineEndsTheFile) {
  testutil::TempDir d;
  EXPECT_TRUE(rowsOf(d.path / "none.jsonl").empty()) << "a missing file gives no rows";
  std::string text =
      "{\"t\": 5, \"kind\": \"generated\", \"model\": \"flux\", \"request\": \"кот\", \"prompt\": \"a cat\", \"x\": [1]}\n"
      "not json\n"
      "{\"t\": \"soon\", \"kind\": \"edit\"}\n"      // a time that is not a number
      "{\"t\": 6.5, \"kind\": \"edit\"}\n"           // nor a whole one
      "{\"t\": 18446744073709551615, \"kind\": \"edit\"}\n"  // nor one in range
      "{\"t\": 7, \"kind\": 3}\n"                   // a kind that is not a text
      "[1, 2]\n"
      "\n"
      "{\"t\": 8, \"kind\": \"video\", \"model\": null, \"frames\": 81}\r\n"
      "{\"t\": 9, \"kind\": \"gif\", \"request\": \"cut sho";  // being written
  testutil::put(d.path / "a.jsonl", text);
  auto rows = rowsOf(d.path / "a.jsonl");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].T, 5);
  EXPECT_EQ(rows[0].Kind, "generated");
  EXPECT_EQ(rows[0].Model, "flux");
  EXPECT_EQ(rows[0].Request, "кот");
  EXPECT_EQ(rows[0].Prompt, "a cat");
  EXPECT_EQ(rows[1].Kind, "video");
  EXPECT_EQ(rows[1].Model, "");

  std::string longLine = "{\"t\": 1, \"kind\": \"gif\", \"request\": \"" + std::string(1u << 20, 'a') + "\"}\n";
  testutil::put(d.path / "b.jsonl", "{\"t\": 1, \"kind\": \"edit\"}\n" + longLine + "{\"t\": 2, \"kind\": \"gif\"}\n");
  rows = rowsOf(d.path / "b.jsonl");
  ASSERT_EQ(rows.size(), 1u) << "the line over 1 MiB ends the reading";
  EXPECT_EQ(rows[0].Kind, "edit");
}

// A journal far larger than the suggestions need is read row by row into a bounded pool: newer
// rows that can never be suggested take no room, an old kind is still dealt its turn, and a
// request repeated in another kind or case still counts once.
TEST(Journal, ALargeJournalIsPickedFromABoundedPoolWithTheSameResult) {
  hwtest::english(false);
  testutil::TempDir d;
  std::string text;
  auto line = [&](int64_t t, const char* kind, const std::string& request, const char* model = "flux") {
    text += json{{"t", t}, {"kind", kind}, {"model", model}, {"request", request}, {"prompt", "p"}}.dump() + "\n";
  };
  line(5, "video", "Оживи закат над морем, медленно");  // the oldest row, first in the file
  const int64_t n = 100000;
  for (int64_t i = 0; i < n; ++i) {
    int64_t t = 1000 + (i * 7919) % n;  // every time once, in no order
    line(t, "generated", "Нарисуй кота номер " + std::to_string(t));
    if (i == n / 2) {
      line(500, "gif", "Гифка с котом, который танцует");
      line(600, "gif", "нарисуй кота номер 100999");  // the newest drawing's words, older and in a gif
    }
    if (i % 50 == 0) line(10, "generated", "НАРИСУЙ КОТА НОМЕР 100999");
  }
  // newer than all of them, and none can be a suggestion
  for (int64_t i = 0; i < 2000; ++i) {
    line(200000 + i, "generated", "ещё раз то же самое " + std::to_string(i));
    line(200000 + i, "generated", "a nude figure by the sea " + std::to_string(i));
    line(200000 + i, "generated", "Красивый вид на горы " + std::to_string(i), "Pony-NSFW");
    line(200000 + i, "generated", "кот " + std::to_string(i));
    line(200000 + i, "scan", "Подготовь скан головы " + std::to_string(i));
  }
  size_t lines = std::count(text.begin(), text.end(), '\n');
  testutil::put(d.path / "big.jsonl", text);
  text.clear();

  suggestionPool pool({"pony-nsfw"});
  readJournal(d.path / "big.jsonl", [&](journalRow&& r) { pool.add(r); });
  EXPECT_EQ(pool.rows(), lines) << "every row counted as it passed";
  EXPECT_LE(pool.kept(), suggestionPool::maxKept) << "what is held stays bounded";
  EXPECT_LT(suggestionPool::maxKept, 1000u) << "a bound far below the journal's rows";
  EXPECT_EQ(contents(pool.pick()),
            (std::vector<std::string>{"Нарисуй кота номер 100999", "Гифка с котом, который танцует",
                                      "Оживи закат над морем, медленно", "Нарисуй кота номер 100998",
                                      "Нарисуй кота номер 100997", "Нарисуй кота номер 100996"}));
}

TEST(ShortText, CutsAtTheLastWordPastTheMiddleAndDropsTrailingMarks) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  } cases[] = {
      {"Нарисуй рыжего кота на крыше", 40, "Нарисуй рыжего кота на крыше"},
      {"Ровно сорок символов в этой строке, вот!", 40, "Ровно сорок символов в этой строке, вот!"},
      // 50 Cyrillic characters: the last whole word before character 40
      {"Нарисуй дракона над старым замком в лунную ночь!!!", 40, "Нарисуй дракона над старым замком в…"},
      {"abcdefghij, klmnop", 11, "abcdefghij…"},          // the comma and blank go, no blank left past the middle
      {"ab cdefghijklmnop", 10, "ab cdefghi…"},           // the only blank is before the middle: cut mid-word
      {"one two three four — five", 20, "one two three…"},  // past the middle: back to the word
      {"hello world. again", 12, "hello world…"},  // the period goes; the blank at 5 is not past the middle
  };
  for (auto& c : cases) EXPECT_EQ(shortText(c.text, c.n), c.want) << c.text << " at " << c.n;
}

TEST(Suggestions, KindsTakeTurnsNewestFirstUpToSix) {
  hwtest::english(false);
  std::vector<journalRow> rows{
      row(100, "generated", "Нарисуй кота в шляпе на крыше"),
      row(90, "video", "Оживи закат над морем, медленно"),
      row(80, "generated", "Нарисуй собаку в очках за рулём"),
      row(70, "generated", "Нарисуй лисицу в зимнем лесу"),
      row(60, "generated", "Нарисуй старый маяк в шторм"),
      row(50, "generated", "Нарисуй замок на облаках утром"),
  };
  std::reverse(rows.begin(), rows.end());  // the order in the files does not matter
  auto got = pickSuggestions(rows, {});
  EXPECT_EQ(contents(got), (std::vector<std::string>{"Нарисуй кота в шляпе на крыше", "Оживи закат над морем, медленно",
                                                      "Нарисуй собаку в очках за рулём", "Нарисуй лисицу в зимнем лесу",
                                                      "Нарисуй старый маяк в шторм",
                                                      "Нарисуй замок на облаках утром"}));
  EXPECT_EQ(got[0].Title, (std::vector<std::string>{"Нарисовать", "Нарисуй кота в шляпе на крыше"}));
  EXPECT_EQ(got[1].Title[0], "Видео");

  rows.push_back(row(40, "generated", "Нарисуй седьмую картинку про море"));
  EXPECT_EQ(pickSuggestions(rows, {}).size(), 6u) << "never more than six";
  EXPECT_TRUE(pickSuggestions({}, {}).empty());

  // rows of one time keep their order
  auto same = pickSuggestions({row(5, "gif", "первая гифка про кота"), row(5, "gif", "вторая гифка про кота")}, {});
  EXPECT_EQ(contents(same), (std::vector<std::string>{"первая гифка про кота", "вторая гифка про кота"}));
}

TEST(Suggestions, FollowUpsShortLongAdultAndRepeatedRequestsAreLeftOut) {
  hwtest::english(false);
  struct Case {
    journalRow r;
    bool kept;
  } cases[] = {
      {row(1, "generated", "yes make it a little bigger"), false},
      {row(1, "generated", "Again but with a red hat"), false},
      {row(1, "generated", "ещё одну такую же картинку"), false},
      {row(1, "generated", "Давай нарисуем кота в шляпе"), false},
      {row(1, "generated", "не то, хочу другого кота"), false},
      {row(1, "edit", "Сделай как на img3, но ярче"), false},
      {row(1, "generated", "show the previous one larger"), false},
      {row(1, "generated", "12345678901"), false},  // 11 characters
      {row(1, "generated", std::string(201, 'x')), false},
      {row(1, "generated", "Нарисуй девушку в нижнем белье у окна"), false},
      {row(1, "generated", "A topless warrior on a cliff"), false},
      {row(1, "generated", "Красивая девушка у окна вечером", "Pony-NSFW"), false},  // an adult generator
      {row(1, "generated", "Красивая девушка у окна вечером", "flux", "nude woman by a window"), false},
      {row(1, "scan", "Подготовь скан головы к печати"), false},  // a kind without a label
      // the boundaries see Cyrillic letters: words that only begin like a follow-up stay
      {row(1, "generated", "дама с собачкой на набережной"), true},
      {row(1, "generated", "Нетфликс-постер с котом"), true},
      {row(1, "generated", "Nothing but a cat in a hat"), true},
      {row(1, "generated", "Окна старого дома на закате"), true},
      {row(1, "generated", "Кот в стиле img3d-рендера"), true},
      {row(1, "3d", "Фигурка рыцаря высотой 10 см"), true},
      {row(1, "generated", "123456789012"), true},  // 12 characters
      {row(1, "generated", std::string(200, 'x')), true},
  };
  for (auto& c : cases) {
    auto got = pickSuggestions({c.r}, {"pony-nsfw"});
    EXPECT_EQ(got.size(), c.kept ? 1u : 0u) << c.r.Request;
  }
  auto twice = pickSuggestions({row(2, "generated", "Нарисуй Кота В Шляпе"), row(1, "generated", "нарисуй кота в шляпе")}, {});
  EXPECT_EQ(contents(twice), (std::vector<std::string>{"Нарисуй Кота В Шляпе"})) << "the same request in other case";
}

TEST(Suggestions, PhotoKindsAndAttachedFilesAskForAPhotoInBothLanguages) {
  std::string attached =
      "<attached_files>\n<file type=\"image\" url=\"/api/v1/files/1\" name=\"me.jpg\"/>\n</attached_files>\n"
      "Сделай  из\tэтого открытку";
  std::vector<journalRow> rows{row(3, "pose", "Посади её на стул у окна"), row(2, "generated", attached)};
  hwtest::english(false);
  auto ru = pickSuggestions(rows, {});
  ASSERT_EQ(ru.size(), 2u);
  EXPECT_EQ(ru[0].Title, (std::vector<std::string>{"Другая поза", "приложите фото"}));
  EXPECT_EQ(ru[0].Content, "Посади её на стул у окна");
  EXPECT_EQ(ru[1].Title, (std::vector<std::string>{"Нарисовать", "приложите фото"}));
  EXPECT_EQ(ru[1].Content, "Сделай из этого открытку") << "markup gone, blanks squeezed";
  hwtest::english(true);
  auto en = pickSuggestions(rows, {});
  hwtest::english(false);
  EXPECT_EQ(en[0].Title, (std::vector<std::string>{"Another pose", "attach a photo"}));
  EXPECT_EQ(en[1].Title[0], "Draw");
  EXPECT_EQ(en[0].toJSON(), json({{"title", {"Another pose", "attach a photo"}}, {"content", "Посади её на стул у окна"}}));
}

TEST(Suggestions, AdministratorsAreReadFromTheRealServersDatabaseWithoutTouchingIt) {
  testutil::TempDir d;
  // a folder name a "file:" address would read as options
  fs::path dir = d.path / "data?mode=rwc&cache=shared%20x";
  fs::create_directories(dir);
  fs::copy_file(fixtureDir / "webui.db", dir / "webui.db");
  std::string before = testutil::get(dir / "webui.db");
  Logger log;
  auto ids = adminIDs(dir / "webui.db", log);
  auto want = fixtureList("admins");
  std::sort(ids.begin(), ids.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
  EXPECT_EQ(testutil::get(dir / "webui.db"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no journal or lock file left";

  hwtest::Rig r;
  EXPECT_TRUE(adminIDs(r.app->p.WebuiData / "webui.db", r.app->log).empty());
  EXPECT_FALSE(fs::exists(r.app->p.WebuiData / "webui.db")) << "never created";
  testutil::put(r.app->p.WebuiData / "webui.db", "not a database at all, just text");
  EXPECT_TRUE(adminIDs(r.app->p.WebuiData / "webui.db", r.app->log).empty());
  EXPECT_NE(r.logText().find("suggestions: admins: "), std::string::npos);
}

TEST(Suggestions, LearnedFromTheAdministratorsJournalsOnlyWhileLearningIsOn) {
  hwtest::english(false);
  hwtest::Rig r;
  fs::create_directories(r.app->p.WebuiData);
  fs::copy_file(fixtureDir / "webui.db", r.app->p.WebuiData / "webui.db");
  auto admins = fixtureList("admins"), others = fixtureList("others");
  fs::path learn = r.app->p.Data / "learning";
  testutil::put(learn / (admins[0] + ".jsonl"), R"({"t": 10, "kind": "generated", "request": "Нарисуй кота на крыше"})"
                                                "\n");
  testutil::put(learn / (admins[1] + ".jsonl"), R"({"t": 20, "kind": "video", "request": "Оживи закат над морем"})"
                                                "\n");
  testutil::put(learn / (others[0] + ".jsonl"), R"({"t": 30, "kind": "generated", "request": "Запрос простого юзера"})"
                                                "\n");
  testutil::put(learn / "local.jsonl", R"({"t": 40, "kind": "generated", "request": "Запрос без пользователя"})"
                                       "\n");
  Catalog cat = r.catalog();
  // every account reads the presets: with more than the owner's one, nobody's requests go on them
  EXPECT_TRUE(learnedSuggestions(r.app->p, *r.app->config(), cat, r.app->log).empty());
  EXPECT_EQ(r.logText().find("suggestions: "), std::string::npos);
  fs::path db = r.app->p.WebuiData / "webui.db";
  testutil::sqlExec(db, "DELETE FROM user WHERE id != '" + admins[1] + "'");
  EXPECT_EQ(contents(learnedSuggestions(r.app->p, *r.app->config(), cat, r.app->log)),
            (std::vector<std::string>{"Оживи закат над морем"}));
  fs::remove(db);
  EXPECT_TRUE(learnedSuggestions(r.app->p, *r.app->config(), cat, r.app->log).empty()) << "the chat cannot say";
  fs::copy_file(fixtureDir / "webui.db", db);
  testutil::sqlExec(db, "DELETE FROM user WHERE id != '" + admins[0] + "'");
  // off is "false" in any case and with spaces around; the panel writes "False"
  struct Case {
    const char* learning;
    bool on;
  } cases[] = {{"false", false}, {"False", false}, {" FALSE ", false}, {"true", true}, {"", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(std::string("LEARNING=\"") + c.learning + "\"");
    r.set({{"LEARNING", c.learning}});
    EXPECT_EQ(learnedSuggestions(r.app->p, *r.app->config(), cat, r.app->log).size(), c.on ? 1u : 0u);
  }
}

// Learned suggestions are the owner's own words, shown only while hers is the chat's one account: the
// learning loop refreshes them as soon as a second account comes or the last other one goes.
TEST(Suggestions, AnAccountWatchSeesTheChatGoFromOneAccountToMoreAndBack) {
  AccountWatch w;
  struct Step {
    int64_t accounts;
    bool changed;
  } steps[] = {{1, false}, {1, false}, {2, true}, {3, false}, {-1, false}, {3, false}, {1, true}, {0, true}};
  for (auto& s : steps) EXPECT_EQ(w.changed(s.accounts), s.changed) << s.accounts;
  hwtest::Rig r;
  EXPECT_EQ(chatAccounts(r.app->p.WebuiData / "webui.db", r.app->log), -1) << "no database";
  fs::create_directories(r.app->p.WebuiData);
  fs::copy_file(fixtureDir / "webui.db", r.app->p.WebuiData / "webui.db");
  EXPECT_GT(chatAccounts(r.app->p.WebuiData / "webui.db", r.app->log), 1);
}

TEST(Suggestions, AdultGeneratorsAreTheImageModelsTaggedNsfw) {
  Catalog cat;
  CatalogImage a, b, c;
  a.ID = "Pony-XL", a.Tags = {"anime", "nsfw"};
  b.ID = "flux", b.Tags = {"photo"};
  c.ID = "Lustify", c.Tags = {"nsfw"};
  cat.Image = {a, b, c};
  EXPECT_EQ(adultModels(cat), (std::set<std::string>{"pony-xl", "lustify"}));
}

TEST(Suggestions, ARefreshRewritesTheExistingPresetsAndSkipsTheMissingOnes) {
  hwtest::Rig r;
  testutil::FakeService webui{"openwebui"};
  json keep{{"description", "held"}, {"toolIds", {"tavro_images"}}, {"suggestion_prompts", json::array()}};
  for (auto [id, meta] : {std::pair{"tavro-local", keep}, std::pair{"tavro-cloud", json()}}) {
    json body{{"id", id}, {"name", id}, {"base_model_id", "m"}, {"meta", meta.is_null() ? json::object() : meta},
              {"params", json::object()}};
    ASSERT_EQ(webui.post("/api/v1/models/create", body), 200);
  }
  r.set({{"OPENWEBUI_PORT", std::to_string(webui.port)}});
  std::vector<suggestion> list{{{"Нарисовать", "кот"}, "Нарисуй кота"}};
  int computed = 0;
  refreshSuggestions(Endpoints::of(*r.app->config()).openwebui, r.app->p, *r.app->config(), [&] {
    ++computed;
    return list;
  }, r.app->log);
  EXPECT_EQ(computed, 1);
  json s = webui.state();
  json want = json::array({{{"title", {"Нарисовать", "кот"}}, {"content", "Нарисуй кота"}}});
  EXPECT_EQ(s["models"]["tavro-local"]["meta"]["suggestion_prompts"], want);
  EXPECT_EQ(s["models"]["tavro-local"]["meta"]["description"], "held") << "the rest of the preset is kept";
  EXPECT_EQ(s["models"]["tavro-local"]["meta"]["toolIds"], json({"tavro_images"}));
  EXPECT_EQ(s["models"]["tavro-cloud"]["meta"]["suggestion_prompts"], want);
  EXPECT_FALSE(s["models"].contains("tavro-grok"));
  EXPECT_EQ(webui.count("POST", "/api/v1/models/model/update"), 2u);
  EXPECT_EQ(r.logText().find("suggestions: "), std::string::npos) << "missing presets are no error";

  // an update refused is logged with the preset; the others still go
  webui.set(json{{"status_for", {{"/api/v1/models/model/update", 500}}}});
  refreshSuggestions(Endpoints::of(*r.app->config()).openwebui, r.app->p, *r.app->config(), [&] { return list; }, r.app->log);
  EXPECT_NE(r.logText().find("suggestions: tavro-local: "), std::string::npos);
  EXPECT_NE(r.logText().find("suggestions: tavro-cloud: "), std::string::npos);

  // sign-in on without a token: no client, nothing computed, nothing sent
  r.set({{"WEBUI_AUTH", "True"}});
  auto served = [&] {
    size_t n = 0;
    for (auto& q : webui.requests()) n += q[1].get<std::string>().rfind("/_fake/", 0) != 0;
    return n;
  };
  size_t before = served();
  refreshSuggestions(Endpoints::of(*r.app->config()).openwebui, r.app->p, *r.app->config(), [&] {
    ++computed;
    return list;
  }, r.app->log);
  EXPECT_EQ(computed, 1);
  EXPECT_EQ(served(), before);
  EXPECT_NE(r.logText().find("suggestions: вход в Open WebUI"), std::string::npos);
}

// An update the chat answers without the record (its database refused it) was not taken: nothing of it is
// recorded, and the preset's suggestions stay the studio's for the next refresh.
TEST(Suggestions, ARefreshTheChatDidNotTakeRecordsNothing) {
  hwtest::Rig r;
  testutil::FakeService webui{"openwebui"};
  json body{{"id", "tavro-local"}, {"name", "tavro-local"}, {"base_model_id", "m"}, {"meta", json::object()},
            {"params", json::object()}};
  ASSERT_EQ(webui.post("/api/v1/models/create", body), 200);
  testutil::put(r.app->p.Data / "chat_records.json", R"({"presets": {"tavro-local": {}}})");
  r.set({{"OPENWEBUI_PORT", std::to_string(webui.port)}});
  webui.set(json{{"answer_for", {{"/api/v1/models/model/update", {{"status", 200}, {"body", nullptr}}}}}});
  std::vector<suggestion> list{{{"Нарисовать", "кот"}, "Нарисуй кота"}};
  refreshSuggestions(Endpoints::of(*r.app->config()).openwebui, r.app->p, *r.app->config(), [&] { return list; }, r.app->log);
  EXPECT_EQ(ChatRecords::load(r.app->p).doc["presets"]["tavro-local"], json::object());
  EXPECT_NE(r.logText().find("suggestions: tavro-local: the chat server did not take the write"), std::string::npos);
}

// A preset the chat holds anew (a restored older chat the provisioning run has not reached yet) is left to
// that run, which keeps what it writes over: her suggestions in it are not replaced unseen.
TEST(Suggestions, ARefreshLeavesAPresetTheChatHoldsAnewToTheNextRun) {
  hwtest::Rig r;
  testutil::FakeService webui{"openwebui"};
  json mine = json::array({{{"title", {"Мой", "вопрос"}}, {"content", "мой вопрос"}}});
  json body{{"id", "tavro-local"}, {"name", "tavro-local"}, {"base_model_id", "m"},
            {"meta", {{"suggestion_prompts", mine}}}, {"params", json::object()}};
  ASSERT_EQ(webui.post("/api/v1/models/create", body), 200);
  json held = webui.state()["models"]["tavro-local"];
  json bound{{"id", "tavro-local"}, {"user_id", held["user_id"]}, {"created_at", held["created_at"].get<int64_t>() + 10},
             {"updated_at", held["updated_at"].get<int64_t>() + 10}};
  testutil::put(r.app->p.Data / "chat_records.json",
                json{{"presets", {{"tavro-local", json::object()}}}, {"bound", {{"preset tavro-local", bound}}}}.dump());
  r.set({{"OPENWEBUI_PORT", std::to_string(webui.port)}});
  std::vector<suggestion> list{{{"Нарисовать", "кот"}, "Нарисуй кота"}};
  refreshSuggestions(Endpoints::of(*r.app->config()).openwebui, r.app->p, *r.app->config(), [&] { return list; }, r.app->log);
  EXPECT_EQ(webui.state()["models"]["tavro-local"]["meta"]["suggestion_prompts"], mine);
  EXPECT_EQ(webui.count("POST", "/api/v1/models/model/update"), 0u);
}

// The chat server may hold a preset whose meta is no object: a missing or null one becomes an
// object, any other is left as the server holds it (the preset is not written) and the reason logged.
TEST(Suggestions, APresetWhoseMetaIsNoObjectGetsOneOnlyWhereItIsMissingOrNull) {
  hwtest::Rig r;
  testutil::FakeService webui{"openwebui"};
  struct Case {
    const char* id;
    json meta;  // discarded: no "meta" key at all
    bool written;
  } cases[] = {
      {"tavro-local", nullptr, true},
      {"tavro-cloud", json::value_t::discarded, true},
      {"tavro-grok", "a text", false},
      {"tavro-free", json::array({1, 2}), false},
  };
  json models = json::object();
  for (auto& c : cases) {
    json m{{"id", c.id}, {"name", c.id}, {"base_model_id", "m"}, {"params", {{"temperature", 0.7}}},
           {"user_id", "admin-1"}, {"is_active", true}, {"created_at", 1}, {"updated_at", 1}};
    if (!c.meta.is_discarded()) m["meta"] = c.meta;
    models[c.id] = m;
  }
  webui.set(json{{"models", models}});
  r.set({{"OPENWEBUI_PORT", std::to_string(webui.port)}});
  std::vector<suggestion> list{{{"Нарисовать", "кот"}, "Нарисуй кота"}};
  refreshSuggestions(Endpoints::of(*r.app->config()).openwebui, r.app->p, *r.app->config(), [&] { return list; }, r.app->log);
  json held = webui.state()["models"];
  json want = json::array({{{"title", {"Нарисовать", "кот"}}, {"content", "Нарисуй кота"}}});
  EXPECT_EQ(webui.count("POST", "/api/v1/models/model/update"), 2u);
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    const json& m = held[c.id];
    EXPECT_EQ(m["params"], json({{"temperature", 0.7}})) << "the server's other fields kept";
    EXPECT_EQ(m["name"], c.id);
    if (c.written) {
      EXPECT_EQ(m["meta"], json({{"suggestion_prompts", want}}));
    } else {
      EXPECT_EQ(m["meta"], c.meta) << "left as held";
      EXPECT_NE(r.logText().find(std::string("suggestions: ") + c.id + ": its meta is not an object"), std::string::npos)
          << r.logText();
    }
  }
}
