// What the studio last wrote into the chat server, read back from data/chat_records.json.
#include "chat/records.hpp"

#include <gtest/gtest.h>

#include "support/rig.hpp"
#include "support/testutil.hpp"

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
