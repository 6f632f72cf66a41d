// The welcome flag of the first start: set once from whether the studio is installed,
// left alone once it holds a value, and a failed save only logged.
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "start/start.hpp"
#include "support/testutil.hpp"

using namespace tavro;
using testutil::get;

TEST(Welcome, IsSetOnceFromTheInstallationAndAFailedSaveIsLogged) {
  struct Case {
    const char* name;
    std::string before;  // WELCOME in settings.env before the start ("" for none)
    bool installed, saveFails;
    std::string after, logLine;
  } cases[] = {
      {"first start, not installed", "", false, false, "pending", ""},
      {"first start, installed", "", true, false, "done", ""},
      {"a value is kept", "pending", true, false, "pending", ""},
      {"any value is kept", "later", false, false, "later", ""},
      {"the save fails", "", true, true, "", "welcome: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    testutil::layRoot(dir.path);
    App app(newPaths(dir.path));
    fs::create_directories(app.p.Logs);
    app.log.open(app.p.Logs / "launcher.log");
    EnvMap kv;
    if (!c.before.empty()) kv["WELCOME"] = c.before;
    ASSERT_FALSE(writeSettings(app.p.Settings, kv));
    app.setConfig(loadConfig(app.p).value);
    if (c.saveFails) {
      // the settings file cannot be read back to write it: a folder stands in its place
      fs::remove(app.p.Settings);
      fs::create_directories(app.p.Settings);
    }
    initWelcome(app, c.installed);
    std::string log = get(app.p.Logs / "launcher.log");
    EXPECT_EQ(app.config()->get(settings::Welcome), c.saveFails ? "" : c.after);
    if (c.saveFails) {
      EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
      continue;
    }
    EXPECT_EQ(log.find("welcome: "), std::string::npos) << log;
    auto saved = loadConfig(app.p);
    ASSERT_FALSE(saved.err) << saved.err.message();
    EXPECT_EQ(saved.value->get(settings::Welcome), c.after);
  }
}
