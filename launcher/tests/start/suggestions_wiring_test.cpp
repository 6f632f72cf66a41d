// The launcher's suggestions: the owner's journal reaches the presets at provisioning and again
// through the learning loop's refresh, while hers is the chat's one account.
#include <gtest/gtest.h>

#include "start/start.hpp"
#include "support/fakeservice.hpp"
#include "support/sqlexec.hpp"
#include "support/studio.hpp"

using namespace tavro;
using namespace fakes;

TEST(LearnedSuggestions, ProvisioningAndTheRefreshPutTheAdministratorsRequestsIntoThePresets) {
  Studio st;
  testutil::FakeService webui("openwebui", {}, st.base + 4);
  fs::path fixtures = fs::path(TAVRO_SOURCE_DIR) / "launcher/tests/fixtures/webui";
  fs::create_directories(st.app->p.WebuiData);
  fs::copy_file(fixtures / "webui.db", st.app->p.WebuiData / "webui.db");
  std::string admin = json::parse(testutil::get(fixtures / "users.json"))["admins"][0];
  fs::path db = st.app->p.WebuiData / "webui.db";
  testutil::sqlExec(db, "DELETE FROM user WHERE id != '" + admin + "'");
  fs::path journal = st.app->p.Data / "learning" / (admin + ".jsonl");
  testutil::put(journal, R"({"t": 10, "kind": "generated", "request": "Нарисуй кота на крыше"})"
                         "\n");
  int64_t before = unixNow(*st.app->clock);
  ASSERT_FALSE(st.launcher->provision->bootstrap());
  auto prompts = [&] { return webui.state()["models"]["tavro-local"]["meta"]["suggestion_prompts"]; };
  EXPECT_EQ(prompts(), json::parse(R"([{"title": ["Нарисовать", "Нарисуй кота на крыше"],
                                        "content": "Нарисуй кота на крыше"}])"));
  auto [at, from] = st.launcher->learning.suggested();
  EXPECT_GE(at, before) << "provisioning marks its refresh";
  EXPECT_LE(at, unixNow(*st.app->clock));

  testutil::put(journal, testutil::get(journal) +
                             R"({"t": 20, "kind": "video", "request": "Оживи закат над морем"})" + "\n");
  refreshLearnedSuggestions(*st.launcher);
  ASSERT_EQ(prompts().size(), 2u);
  EXPECT_EQ(prompts()[0]["content"], "Оживи закат над морем");

  // a second account reads the presets too: her words come off them
  testutil::sqlExec(db, "INSERT INTO user (id, name, email, role) VALUES ('u-2', 'Bob', 'bob@example.com', 'user')");
  refreshLearnedSuggestions(*st.launcher);
  EXPECT_EQ(prompts(), json::array());
}
