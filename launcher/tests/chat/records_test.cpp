// What the studio last wrote into the chat server, read back from data/chat_records.json.
#include "chat/records.hpp"

#include <gtest/gtest.h>

#include "support/rig.hpp"
#include "tavro/i18n.hpp"
#include "support/testutil.hpp"

namespace tavro {
const char* launcherTextTable();
}

using namespace tavro;

// A file of another shape than the studio writes is no record of anything: what the chat holds
// otherwise than the studio wants stays, and no preset of the studio's account is taken for another's.
TEST(ChatRecords, AFileOfAnotherShapeIsUnreadableAndAFileWithNoPresetsYetHoldsNoneAsAnothers) {
  hwtest::Rig r;
  json mine{{"user_id", "me"}}, hers{{"user_id", "alice"}};
  struct Case {
    const char* text;
    bool unreadable;
  } cases[] = {
      {R"({"presets": {"tavro-grok": {"/name": "d1"}}, "bases": {"x": true}, "valves": {"t": {"k": "d2"}}})", false},
      {R"({"report": {}})", false},  // a first run that ended before the presets
      {R"({"presets": []})", true},
      {R"({"presets": {"tavro-grok": 1}})", true},
      {R"({"presets": {"tavro-grok": {"/params/system": 5}}})", true},
      {R"({"valves": {"tavro_images": []}})", true},
      {R"({"bases": {"qwen3:8b": "yes"}})", true},
      {R"({"presets": {"tavro-gr)", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::put(r.app->p.Data / "chat_records.json", c.text);
    ChatRecords rec = ChatRecords::load(r.app->p);
    EXPECT_EQ(rec.unreadable, c.unreadable);
    EXPECT_TRUE(rec.holds(mine, "presets", "tavro-grok", "me"));
    EXPECT_FALSE(rec.holds(hers, "presets", "tavro-grok", "me"));
    EXPECT_FALSE(rec.holds(mine, "presets", "tavro-grok", "")) << "an account it cannot name holds nothing";
  }
  // a file with no preset yet: once the run records its first, the others it has not reached stay the studio's
  testutil::put(r.app->p.Data / "chat_records.json", R"({"report": {}})");
  ChatRecords first = ChatRecords::load(r.app->p);
  first.section("presets")["tavro-grok"] = json::object();
  EXPECT_TRUE(first.holds(mine, "presets", "tavro-local", "me"));
  // with presets recorded, one it did not make is not the studio's, and a base record it did not make stays hers
  testutil::put(r.app->p.Data / "chat_records.json", R"({"presets": {"tavro-local": {}}, "report": {}})");
  ChatRecords rec = ChatRecords::load(r.app->p);
  EXPECT_FALSE(rec.holds(mine, "presets", "tavro-grok", "me"));
  EXPECT_TRUE(rec.holds(mine, "presets", "tavro-local", "me"));
  EXPECT_FALSE(rec.holds(mine, "bases", "qwen3:8b", "me"));
}

// A field the owner changed meets a change of the studio's own value as its rule says: a setting of the
// studio's goes over hers (and says so), a list takes the studio's own elements alone, the rest stays hers.
TEST(ChatRecords, AFieldTheOwnerHoldsMeetsTheStudiosChangeAsItsRuleSays) {
  json was = {"tavro_images", "tavro_3d", "tavro_files"}, hers = {"tavro_3d", "tavro_files", "her_tool"};
  std::string last = fieldDigest(was);
  json lastDigest = last;
  struct Case {
    const char* name;
    json held, want;
    FieldRule rule;
    json value;
    bool isHers, replaced;
  } cases[] = {
      {"untouched follows the studio", was, json{"tavro_images"}, FieldRule::kept, json{"tavro_images"}, false, false},
      {"hers, the studio's value the same", hers, was, FieldRule::setting, hers, true, false},
      {"a setting goes over hers", hers, json{"x"}, FieldRule::setting, json{"x"}, false, true},
      {"kept stays hers", hers, json{"x"}, FieldRule::kept, hers, true, false},
      {"the studio takes out its own element", hers, json{"tavro_images", "tavro_3d"}, FieldRule::elements,
       json{"tavro_3d", "her_tool"}, true, false},
      {"and adds one after hers", hers, json{"tavro_images", "tavro_3d", "tavro_files", "new"}, FieldRule::elements,
       json{"tavro_3d", "tavro_files", "her_tool", "new"}, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FieldWrite f = writeField(c.held, c.want, &lastDigest, c.rule, was);
    EXPECT_EQ(f.value, c.value);
    EXPECT_EQ(f.hers, c.isHers);
    EXPECT_EQ(f.replaced, c.replaced);
    // hers stays hers at the next run: the digest recorded is the studio's last, not what went out
    EXPECT_EQ(f.last, c.isHers ? last : fieldDigest(c.want));
  }
  // collections by their id: a language change renames those she kept, the one she took out stays out
  json ru = {{{"id", "a"}, {"name", "Персонажи"}}, {{"id", "b"}, {"name", "Печать"}}};
  json en = {{{"id", "a"}, {"name", "Characters"}}, {{"id", "b"}, {"name", "Printing"}}};
  json ruDigest = fieldDigest(ru);
  FieldWrite f = writeField(json{ru[1]}, en, &ruDigest, FieldRule::elements, ru);
  EXPECT_EQ(f.value, json{en[1]});
  // with no list recorded (an older studio's records) hers stays as it is
  EXPECT_EQ(writeField(hers, json{"x"}, &lastDigest, FieldRule::elements).value, hers);
}

// A list she changed meets the studio's own changes run after run: what she took out stays out even when the
// studio itself takes it out and puts it back, and what the studio puts back that she never took out comes.
TEST(ChatRecords, AListSheChangedKeepsHerRemovalsThroughTheStudiosOwnChanges) {
  const json all = {"tavro_images", "tavro_3d", "tavro_files"}, noFiles = {"tavro_images", "tavro_3d"};
  struct Case {
    const char* name;
    json hers, end;
  } cases[] = {
      {"she took the pictures out: the files tool comes back with PC access", json{"tavro_3d", "tavro_files"},
       json{"tavro_3d", "tavro_files"}},
      {"she took the files tool out: it stays out", noFiles, noFiles},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // what the studio records of the field after each run, as a preset's write does
    json last = fieldDigest(all), was = all, removed, held = c.hers;
    for (const json& want : {noFiles, all}) {  // PC access off, then on again
      FieldWrite f = writeField(held, want, &last, FieldRule::elements, was, removed);
      EXPECT_TRUE(f.hers);
      held = f.value;
      last = f.last;
      was = want;
      removed = f.removed;
    }
    EXPECT_EQ(held, c.end);
  }
}

// The records are bound to the chat record they were written against: one made again, in a reset chat
// or under another account, or one whose last change is older than the studio's last write (an older
// database restored), is held anew. Records that name none (an older studio's) are trusted.
TEST(ChatRecords, TheRecordsOfAChatRecordHeldAnewAreNotItsOwn) {
  ChatRecords rec;
  json written{{"id", "tavro_images"}, {"user_id", "me"}, {"created_at", 100}, {"updated_at", 200}};
  EXPECT_FALSE(rec.anew("tool tavro_images", written)) << "nothing bound yet";
  rec.bind("tool tavro_images", written);
  auto with = [&](const char* key, json v) {
    json j = written;
    j[key] = v;
    return j;
  };
  EXPECT_FALSE(rec.anew("tool tavro_images", written));
  EXPECT_FALSE(rec.anew("tool tavro_images", with("updated_at", 300))) << "the owner's own change since";
  EXPECT_TRUE(rec.anew("tool tavro_images", with("created_at", 150)));
  EXPECT_TRUE(rec.anew("tool tavro_images", with("user_id", "new-admin")));
  EXPECT_TRUE(rec.anew("tool tavro_images", with("updated_at", 150)));
  rec.bind("tool tavro_images", json{{"id", "tavro_images"}});
  EXPECT_FALSE(rec.anew("tool tavro_images", with("created_at", 150))) << "an answer without times binds nothing";
}

// The status page names a tool's fields the owner holds and each value of hers a studio setting replaced.
TEST(ChatRecords, TheStatusPageTellsHerToolFieldsAndTheValuesASettingReplaced) {
  registerTextTable(launcherTextTable());
  hwtest::Rig r;
  testutil::put(r.app->p.Data / "chat_records.json",
                R"({"report": {"tools": {"tavro_images": ["/name", "/meta/description"]}},
                    "kept": {"preset tavro-local": {"/base_model_id": "qwen3:4b"}, "tool tavro_3d": {"max_faces": 5}}})");
  using Notes = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(chatRecordNotes(r.app->p), (Notes{{"Инструмент tavro_images: поля владельца", "название, описание"}}));
  EXPECT_EQ(chatReplacedNotes(r.app->p),
            (Notes{{"Пресет tavro-local", "базовая модель"}, {"Инструмент tavro_3d", "max_faces"}}));
  setLang("en");
  EXPECT_EQ(chatRecordNotes(r.app->p), (Notes{{"Tool tavro_images: fields the owner holds", "name, description"}}));
  EXPECT_EQ(chatReplacedNotes(r.app->p), (Notes{{"Preset tavro-local", "base model"}, {"Tool tavro_3d", "max_faces"}}));
  setLang("ru");
}
