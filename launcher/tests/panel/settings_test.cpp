#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <limits>
#include <set>
#include <thread>

#include "core/init_values.hpp"
#include "core/install_state.hpp"
#include "tavro/platform/volumes.hpp"
#include "panel/schema.hpp"
#include "panel/settings.hpp"
#include "support/panelrig.hpp"

using namespace paneltest;
using namespace tavro;

namespace {

// The built-in texts, in English.
void english() {
  static bool texts = [] {
    registerTextTable(launcherTextTable());
    return true;
  }();
  (void)texts;
  setLang("en");
}

// A root with settings.env, an App and hooks that record what a save sets in motion.
struct SaveRig {
  testutil::TempDir dir;
  std::unique_ptr<App> app;
  SettingsHooks hooks;
  std::atomic<int> restarts{0}, applies{0}, reloads{0}, autostartSwitches{0};
  std::atomic<bool> autostartOn{false};
  Error autostartErr;

  explicit SaveRig(const std::string& settings = "# mine\r\nOLLAMA_PORT=11434\r\nTHINKING=True\r\n") {
    english();
    testutil::layRoot(dir.path);
    app = std::make_unique<App>(newPaths(dir.path));
    fs::create_directories(app->p.Logs);
    app->log.open(app->p.Logs / "launcher.log");
    testutil::put(app->p.Settings, settings);
    fs::permissions(app->p.Settings, fs::perms::owner_read | fs::perms::owner_write);
    hooks.reload = [this] {
      ++reloads;
      return Error{};
    };
    hooks.restart = [this] { ++restarts; };
    hooks.applyModels = [this] { ++applies; };
    hooks.autostartEnabled = [this] { return autostartOn.load(); };
    hooks.setAutostart = [this](bool on) {
      if (autostartErr) return autostartErr;
      ++autostartSwitches;
      autostartOn = on;
      return Error{};
    };
  }
  SaveOutcome save(const std::map<std::string, std::string>& v, bool local = true) {
    return saveSettings(*app, hooks, v, local);
  }
  std::string file() const { return testutil::get(app->p.Settings); }
  std::string value(const std::string& key) const { return settingsValues(app->p)[key]; }
};

std::string localKey(PanelRig& rig) { return rig.panel->localToken(); }

// The route's hooks for a panel rig: nothing restarts, nothing reaches a cloud.
void quietHooks(PanelEnv& e, std::atomic<int>* autostartSwitches = nullptr) {
  e.settings.reload = [] { return Error{}; };
  e.settings.autostartEnabled = [] { return false; };
  e.settings.setAutostart = [autostartSwitches](bool) {
    if (autostartSwitches) ++*autostartSwitches;
    return Error{};
  };
  e.settings.openRouter = [] { return std::make_pair(std::optional<std::vector<orModel>>{}, false); };
  e.settings.xai = [](const std::string&) { return std::vector<xaiModel>{}; };
  e.settings.catalog = [] { return Catalog{}; };
  e.settings.totalRAM = [] { return int64_t{32768}; };
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace

// Who may read and change the settings: administrators only; local only by the cookie from loopback.
TEST(SettingsRoute, CallersByRole) {
  std::atomic<int> switches{0};
  PanelRig rig({}, [&](PanelEnv& e) { quietHooks(e, &switches); });
  ASSERT_TRUE(rig.listening);
  struct Case {
    const char* who;
    std::map<std::string, std::string> headers;
    long status;
    bool local;
  } cases[] = {
      {"anonymous", {}, 403, false},
      {"chat user", {{"Authorization", "Bearer fake-user-token"}}, 403, false},
      {"a user named like the administrator", {{"Authorization", "Bearer fake-user-named-User-token"}}, 403, false},
      {"a failing role lookup", {{"Authorization", "Bearer fake-failing-token"}}, 403, false},
      {"chat admin on loopback without the cookie", {{"Authorization", "Bearer fake-admin-token"}}, 200, false},
      {"local", {{kLocalKeyHeader, localKey(rig)}}, 200, true},
  };
  for (auto& c : cases) {
    Answer g = rig.fetch("GET", "/_tavro/api/settings", c.headers);
    EXPECT_EQ(g.status, c.status) << c.who;
    auto headers = c.headers;
    headers["Content-Type"] = "application/json";
    Answer p = rig.fetch("POST", "/_tavro/api/settings", headers, R"({"values":{"_autostart":"true"}})");
    EXPECT_EQ(p.status, c.status) << c.who;
    if (c.status == 403) {
      EXPECT_EQ(json::parse(g.body), json({{"error", "administrator rights needed"}})) << c.who;
      EXPECT_EQ(json::parse(p.body), json({{"error", "administrator rights needed"}})) << c.who;
      continue;
    }
    json doc = json::parse(g.body);
    EXPECT_EQ(doc["local"], c.local) << c.who;
    EXPECT_EQ(doc["pending"], false);
    EXPECT_EQ(doc["pages"].size(), 5u);
    EXPECT_EQ(doc["values"]["_autostart"], "False");
    EXPECT_EQ(doc["values"]["OLLAMA_PORT"], "11434");
    EXPECT_EQ(json::parse(p.body), json({{"ok", true}, {"restart", false}})) << c.who;
  }
  // the autostart switch moved only for the local caller
  EXPECT_EQ(switches.load(), 1);
  // stored keys go back as stored; neither they nor the posted bodies reach the log
  Answer p = rig.fetch("POST", "/_tavro/api/settings", {{kLocalKeyHeader, localKey(rig)}},
                       R"({"values":{"HF_TOKEN":"hf_very_secret_1234"}})");
  EXPECT_EQ(p.status, 200);
  json doc = json::parse(rig.fetch("GET", "/_tavro/api/settings", {{kLocalKeyHeader, localKey(rig)}}).body);
  EXPECT_EQ(doc["values"]["HF_TOKEN"], "hf_very_secret_1234");
  EXPECT_EQ(rig.logText().find("hf_very_secret"), std::string::npos);
}

// The save's rules, one case a row: the answer, the file afterwards and what was set in motion.
TEST(SettingsSave, EdgeCases) {
  const std::string base = "# mine\r\nOLLAMA_PORT=11434\r\nTHINKING=True\r\n";
  struct Case {
    const char* what;
    std::string settings;  // settings.env before
    std::map<std::string, std::string> post;
    bool local;
    Phase phase;
    int status;  // 200 or the refusal's
    std::string error;
    bool restart;
    std::map<std::string, std::string> expect;  // values afterwards (unchanged file when empty and refused)
    int restarts, applies;
  } cases[] = {
      {"equal values", base, {{"THINKING", "True"}}, true, phaseRunning, 200, "", false, {}, 0, 0},
      {"a port with blanks equals the stored one", base + "OPENWEBUI_PORT=8080\r\n",
       {{"OPENWEBUI_PORT", "  8080 \t"}}, true, phaseRunning, 200, "", false, {}, 0, 0},
      {"an empty value for a key in neither file", base, {{"NOT_IN_EITHER", ""}}, true, phaseRunning, 200, "", false,
       {}, 0, 0},
      {"autostart from a caller elsewhere", base, {{"_autostart", "true"}}, false, phaseRunning, 200, "", false, {}, 0,
       0},
      {"other underscore keys are ignored", base, {{"_OTHER", "x"}}, true, phaseRunning, 200, "", false, {}, 0, 0},
      {"an empty panel port counts as 8081", base + "PANEL_PORT=\r\n", {{"OPENWEBUI_PORT", "8081"}}, true,
       phaseStopped, 400, "Ports must be different", false, {}, 0, 0},
      {"a port below 1024", base, {{"PANEL_PORT", "80"}}, true, phaseStopped, 400,
       "Port PANEL_PORT must be a number 1024–65535", false, {}, 0, 0},
      {"a stored bad port refuses any save", "OLLAMA_PORT=abc\r\n", {{"THINKING", "False"}}, true, phaseStopped, 400,
       "Port OLLAMA_PORT must be a number 1024–65535", false, {}, 0, 0},
      {"the bad port mended in the same post", "OLLAMA_PORT=abc\r\n", {{"THINKING", "False"}, {"OLLAMA_PORT", "11435"}},
       true, phaseStopped, 200, "", false, {{"THINKING", "False"}, {"OLLAMA_PORT", "11435"}}, 0, 0},
      {"a count of zero", base, {{"STL_MAX_FACES", "0"}}, true, phaseStopped, 400,
       "STL_MAX_FACES: a positive integer is required", false, {}, 0, 0},
      {"a count that is not a number", base, {{"IMAGE_STEPS", "8x"}}, true, phaseStopped, 400,
       "IMAGE_STEPS: a positive integer is required", false, {}, 0, 0},
      {"a job time-out of zero", base, {{"JOB_TIMEOUT_S", "0"}}, true, phaseStopped, 400,
       "JOB_TIMEOUT_S: a positive integer is required", false, {}, 0, 0},
      {"a job time-out that is not a number", base, {{"JOB_TIMEOUT_S", "30m"}}, true, phaseStopped, 400,
       "JOB_TIMEOUT_S: a positive integer is required", false, {}, 0, 0},
      {"a job time-out in seconds", base, {{"JOB_TIMEOUT_S", "+900"}}, true, phaseStopped, 200, "", false,
       {{"JOB_TIMEOUT_S", "+900"}}, 0, 0},
      {"two bad counts: the faces first", base, {{"IMAGE_STEPS", "x"}, {"STL_MAX_FACES", "y"}}, true, phaseStopped,
       400, "STL_MAX_FACES: a positive integer is required", false, {}, 0, 0},
      {"a video memory reserve that is not a number", base, {{"COMFYUI_RESERVE_VRAM_GB", "lots"}}, true, phaseStopped,
       400, "VRAM reserve: a number in GB or empty", false, {}, 0, 0},
      {"a fractional video memory reserve", base, {{"COMFYUI_RESERVE_VRAM_GB", "1.5"}}, true, phaseStopped, 200, "",
       false, {{"COMFYUI_RESERVE_VRAM_GB", "1.5"}}, 0, 0},
      {"a video memory reserve with two signs", base, {{"COMFYUI_RESERVE_VRAM_GB", "+-1"}}, true, phaseStopped, 400,
       "VRAM reserve: a number in GB or empty", false, {}, 0, 0},
      {"a video memory reserve with an exponent", base, {{"COMFYUI_RESERVE_VRAM_GB", "1e3"}}, true, phaseStopped, 400,
       "VRAM reserve: a number in GB or empty", false, {}, 0, 0},
      // a save checks the numbers it changes: one set by hand on no page blocks nothing
      {"a stored job time-out that is no number", base + "JOB_TIMEOUT_S=30m\r\n", {{"THINKING", "False"}}, true,
       phaseStopped, 200, "", false, {{"THINKING", "False"}, {"JOB_TIMEOUT_S", "30m"}}, 0, 0},
      {"a stored reserve that is no number", base + "COMFYUI_RESERVE_VRAM_GB=lots\r\n", {{"THINKING", "False"}}, true,
       phaseStopped, 200, "", false, {{"THINKING", "False"}}, 0, 0},
      {"a stored count of zero, changed to another bad one", base + "IMAGE_STEPS=0\r\n", {{"IMAGE_STEPS", "-1"}}, true,
       phaseStopped, 400, "IMAGE_STEPS: a positive integer is required", false, {}, 0, 0},
      // what the reader of settings.env refuses is refused here
      {"a value longer than a line of the file", base, {{"COMFYUI_ARGS", std::string(70000, 'a')}}, true,
       phaseStopped, 400, "setting COMFYUI_ARGS: the value is longer than 65521 bytes", false, {}, 0, 0},
      {"a video memory reserve with a plus", base, {{"COMFYUI_RESERVE_VRAM_GB", "+2"}}, true, phaseStopped, 200, "",
       false, {{"COMFYUI_RESERVE_VRAM_GB", "+2"}}, 0, 0},
      {"a restart while busy", base, {{"OLLAMA_PORT", "11500"}}, true, phaseBusy, 400,
       "Please wait, installation or startup in progress", false, {}, 0, 0},
      {"a live key while busy is written, nothing applied", base, {{"THINKING", "False"}}, true, phaseBusy, 200, "",
       false, {{"THINKING", "False"}}, 0, 0},
      {"a port while stopped is written, nothing restarts", base, {{"COMFYUI_PORT", "8190"}}, true, phaseStopped, 200,
       "", false, {{"COMFYUI_PORT", "8190"}}, 0, 0},
      {"a port while running restarts", base, {{"COMFYUI_PORT", "8190"}}, true, phaseRunning, 200, "", true,
       {{"COMFYUI_PORT", "8190"}}, 1, 0},
      {"a port after an error restarts", base, {{"COMFYUI_PORT", "8190"}}, true, phaseError, 200, "", true,
       {{"COMFYUI_PORT", "8190"}}, 1, 0},
      {"a live key while running applies the models", base, {{"VIDEO_MODEL", "wan"}}, true, phaseRunning, 200, "",
       false, {{"VIDEO_MODEL", "wan"}}, 0, 1},
      // S1: refused before anything is written or switched
      {"a key with a blank", base, {{"BAD KEY", "x"}, {"_autostart", "true"}}, true, phaseStopped, 400,
       "setting name \"BAD KEY\" is not allowed", false, {}, 0, 0},
      {"a lower-case key", base, {{"thinking", "False"}}, true, phaseStopped, 400,
       "setting name \"thinking\" is not allowed", false, {}, 0, 0},
      {"a key beginning with a digit", base, {{"1ABC", "x"}}, true, phaseStopped, 400,
       "setting name \"1ABC\" is not allowed", false, {}, 0, 0},
      {"a line feed inside a value", base, {{"COMFYUI_ARGS", "a\nINJECTED=1"}, {"_autostart", "true"}}, true,
       phaseStopped, 400, "setting COMFYUI_ARGS: the value holds a line break", false, {}, 0, 0},
      {"a NUL inside a value", base, {{"COMFYUI_ARGS", std::string("a\0b", 3)}}, true, phaseStopped, 400,
       "setting COMFYUI_ARGS: the value holds a NUL character", false, {}, 0, 0},
      // the raw value is checked: trimming must not hide a line break or a NUL at either end
      {"a trailing line feed", base, {{"OPENWEBUI_PORT", "8090\r\n"}}, true, phaseStopped, 400,
       "setting OPENWEBUI_PORT: the value holds a line break", false, {}, 0, 0},
      {"a leading carriage return", base, {{"COMFYUI_ARGS", "\rX"}}, true, phaseStopped, 400,
       "setting COMFYUI_ARGS: the value holds a line break", false, {}, 0, 0},
      {"a trailing NUL", base, {{"COMFYUI_ARGS", std::string("a \0", 3)}}, true, phaseStopped, 400,
       "setting COMFYUI_ARGS: the value holds a NUL character", false, {}, 0, 0},
      // S6: never open to the network without sign-in
      {"the whole network without sign-in", base, {{"BIND_HOST", "0.0.0.0"}}, true, phaseStopped, 400,
       "The studio opens to the network only with sign-in: switch on «Password sign-in» or choose «This computer "
       "only»",
       false, {}, 0, 0},
      {"an empty host listens everywhere", base, {{"BIND_HOST", ""}}, true, phaseStopped, 400,
       "The studio opens to the network only with sign-in: switch on «Password sign-in» or choose «This computer "
       "only»",
       false, {}, 0, 0},
      {"sign-in switched off while open", base + "BIND_HOST=0.0.0.0\r\nWEBUI_AUTH=True\r\n", {{"WEBUI_AUTH", "False"}},
       true, phaseStopped, 400,
       "The studio opens to the network only with sign-in: switch on «Password sign-in» or choose «This computer "
       "only»",
       false, {}, 0, 0},
      {"the whole network with sign-in", base, {{"BIND_HOST", "0.0.0.0"}, {"WEBUI_AUTH", "True"}}, true, phaseStopped,
       200, "", false, {{"BIND_HOST", "0.0.0.0"}, {"WEBUI_AUTH", "True"}}, 0, 0},
      {"another loopback address", base, {{"BIND_HOST", "::1"}}, true, phaseStopped, 200, "", false,
       {{"BIND_HOST", "::1"}}, 0, 0},
      {"a file already open without sign-in takes other changes", base + "BIND_HOST=0.0.0.0\r\nWEBUI_AUTH=False\r\n",
       {{"THINKING", "False"}}, true, phaseStopped, 200, "", false, {{"THINKING", "False"}}, 0, 0},
      // folders of the studio's PC only from that PC
      {"the model folder from elsewhere", base, {{"MODELS_DIR", "/etc"}}, false, phaseStopped, 403,
       "This can only be done on the computer running the studio", false, {}, 0, 0},
      {"more model folders from elsewhere", base, {{"EXTRA_MODELS_DIRS", "/"}}, false, phaseStopped, 403,
       "This can only be done on the computer running the studio", false, {}, 0, 0},
      {"the unchanged model folder from elsewhere", base + "MODELS_DIR=\r\n", {{"MODELS_DIR", ""}, {"THINKING", "False"}},
       false, phaseStopped, 200, "", false, {{"THINKING", "False"}}, 0, 0},
      {"the model folder locally", base, {{"MODELS_DIR", "/srv/models"}}, true, phaseStopped, 200, "", false,
       {{"MODELS_DIR", "/srv/models"}}, 0, 0},
      // each kind's own rule, as the single-setting writer and the readers apply it
      {"a placement in capitals", base, {{"LLM_PLACEMENT", "GPU"}}, true, phaseStopped, 400,
       "setting LLM_PLACEMENT: invalid value \"GPU\"", false, {}, 0, 0},
      {"a card profile in capitals", base, {{"GPU_PROFILE", "16GB"}}, true, phaseStopped, 400,
       "setting GPU_PROFILE: invalid value \"16GB\"", false, {}, 0, 0},
      {"a language nobody offers", base, {{"LANGUAGE", "de"}}, true, phaseStopped, 400,
       "setting LANGUAGE: invalid value \"de\"", false, {}, 0, 0},
      // a host the panel could not listen on would take the pages away until the file is edited by hand
      {"a host with a blank", base, {{"BIND_HOST", "studio pc"}, {"WEBUI_AUTH", "True"}}, true, phaseStopped, 400,
       "setting BIND_HOST: invalid value \"studio pc\"", false, {}, 0, 0},
      {"a host name", base, {{"BIND_HOST", "studio-pc.example"}, {"WEBUI_AUTH", "True"}}, true, phaseStopped, 400,
       "BIND_HOST \"studio-pc.example\" is no address of this computer: the panel could not listen on it", false, {},
       0, 0},
      {"an address of another machine", base, {{"BIND_HOST", "192.0.2.7"}, {"WEBUI_AUTH", "True"}}, true,
       phaseStopped, 400, "BIND_HOST \"192.0.2.7\" is no address of this computer: the panel could not listen on it",
       false, {}, 0, 0},
      {"localhost by name", base, {{"BIND_HOST", "localhost"}}, true, phaseStopped, 200, "", false,
       {{"BIND_HOST", "localhost"}}, 0, 0},
      // ComfyUI keeps the last of a switch and takes abbreviations: none of its own may come in
      {"launch flags that open ComfyUI to every address", base, {{"COMFYUI_ARGS", "--lowvram --listen"}}, true,
       phaseStopped, 400,
       "ComfyUI launch flags: --listen changes the address, port, TLS, access from other sites, folders or "
       "extensions, which the studio sets itself",
       false, {}, 0, 0},
      {"launch flags with an abbreviated address", base, {{"COMFYUI_ARGS", "--lis=0.0.0.0"}}, true, phaseStopped, 400,
       "ComfyUI launch flags: --lis changes the address, port, TLS, access from other sites, folders or "
       "extensions, which the studio sets itself",
       false, {}, 0, 0},
      {"launch flags letting other sites in", base, {{"COMFYUI_ARGS", "--enable-cors-header *"}}, true, phaseStopped,
       400,
       "ComfyUI launch flags: --enable-cors-header changes the address, port, TLS, access from other sites, "
       "folders or extensions, which the studio sets itself",
       false, {}, 0, 0},
      {"launch flags with a folder", base, {{"COMFYUI_ARGS", "--output-directory /tmp/x"}}, true, phaseStopped, 400,
       "ComfyUI launch flags: --output-directory changes the address, port, TLS, access from other sites, folders or "
       "extensions, which the studio sets itself",
       false, {}, 0, 0},
      {"launch flags of ComfyUI's own", base, {{"COMFYUI_ARGS", "--lowvram --preview-method auto"}}, true,
       phaseStopped, 200, "", false, {{"COMFYUI_ARGS", "--lowvram --preview-method auto"}}, 0, 0},
      {"launch flags from elsewhere", base, {{"COMFYUI_ARGS", "--lowvram"}}, false, phaseStopped, 403,
       "This can only be done on the computer running the studio", false, {}, 0, 0},
      // the chat's first administrator: only its own PC sets it, and never to the built-in password
      {"the chat administrator's password from elsewhere", base, {{"CHAT_ADMIN_PASSWORD", "new-one"}}, false,
       phaseStopped, 403, "This can only be done on the computer running the studio", false, {}, 0, 0},
      {"the studio's key from elsewhere", base, {{"TAVRO_ADMIN_TOKEN", "sk-x"}}, false, phaseStopped, 403,
       "This can only be done on the computer running the studio", false, {}, 0, 0},
      {"the built-in password", base, {{"CHAT_ADMIN_PASSWORD", "admin"}}, true, phaseStopped, 400,
       "The password “admin” is built into Open WebUI: anyone would sign in with it", false, {}, 0, 0},
      {"a password of its own", base, {{"CHAT_ADMIN_PASSWORD", "mine-and-long"}}, true, phaseStopped, 200, "", false,
       {{"CHAT_ADMIN_PASSWORD", "mine-and-long"}}, 0, 0},
  };
  for (auto& c : cases) {
    SaveRig rig(c.settings);
    rig.app->setPhase(c.phase, "");
    std::string before = rig.file();
    SaveOutcome out = rig.save(c.post, c.local);
    EXPECT_EQ(out.err ? out.status : 200, c.status) << c.what;
    EXPECT_EQ(out.err.message(), c.error) << c.what;
    EXPECT_EQ(out.restart, c.restart) << c.what;
    if (c.expect.empty()) {
      EXPECT_EQ(rig.file(), before) << c.what;
      EXPECT_EQ(rig.reloads.load(), 0) << c.what;
    } else {
      for (auto& [k, v] : c.expect) EXPECT_EQ(rig.value(k), v) << c.what << ": " << k;
      EXPECT_EQ(rig.reloads.load(), 1) << c.what;
    }
    EXPECT_EQ(rig.autostartSwitches.load(), 0) << c.what;
    EXPECT_TRUE(testutil::waitFor([&] { return rig.restarts == c.restarts && rig.applies == c.applies; }, 5s))
        << c.what;
    EXPECT_EQ(rig.restarts.load(), c.restarts) << c.what;
    EXPECT_EQ(rig.applies.load(), c.applies) << c.what;
  }
}

// One rule for the numbers and ports: the settings page's save and the single-setting writer
// (the models page, migrations) take the same values, a leading "+" included.
TEST(SettingsSave, TheSaveAndTheSingleSettingWriterTakeTheSameNumbers) {
  int taken = 0, refused = 0;
  for (const char* key : {"OLLAMA_PORT", "PANEL_PORT", "IMAGE_STEPS", "JOB_TIMEOUT_S", "COMFYUI_RESERVE_VRAM_GB"}) {
    for (const char* value : {"8090", "+8090", "++8090", "80", "0", "+0", "12", "+12", "-12", "1.5", "+2", "-1", "1.",
                              ".5", "1e3", "0x10", "99999999999999999999"}) {
      SaveRig rig;
      bool page = !rig.save({{key, value}}).err;
      bool single = !checkSetting(key, value);
      EXPECT_EQ(page, single) << key << "=" << value;
      ++(page ? taken : refused);
    }
  }
  EXPECT_GT(taken, 10);
  EXPECT_GT(refused, 10);
}

TEST(SettingsSave, WritesKeepCommentsLinesAndOwnerOnlyMode) {
  SaveRig rig("\xEF\xBB\xBF# mine\r\nOLLAMA_PORT=11434\r\n\r\n# ports\nTHINKING=True\n");
  SaveOutcome out = rig.save({{"THINKING", "False"}, {"ZZ_NEW", "1"}, {"AA_NEW", " two "}});
  ASSERT_FALSE(out.err) << out.err.message();
  // the byte-order mark dropped, CRLF throughout, new keys sorted after the last line (here an empty one)
  EXPECT_EQ(rig.file(), "# mine\r\nOLLAMA_PORT=11434\r\n\r\n# ports\r\nTHINKING=False\r\n\r\nAA_NEW=two\r\nZZ_NEW=1\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(rig.app->p.Settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // nothing of the values reaches the log
  EXPECT_EQ(testutil::get(rig.app->p.Logs / "launcher.log").find("two"), std::string::npos);
}

TEST(SettingsSave, AutostartLocalOnlyAndItsFailure) {
  SaveRig rig;
  SaveOutcome out = rig.save({{"_autostart", " TRUE "}});
  EXPECT_FALSE(out.err);
  EXPECT_FALSE(out.restart);
  EXPECT_TRUE(rig.autostartOn);
  EXPECT_EQ(rig.autostartSwitches.load(), 1);
  EXPECT_FALSE(rig.save({{"_autostart", "True"}}).err);  // already on: not switched again
  EXPECT_EQ(rig.autostartSwitches.load(), 1);
  // a failed switch ends the save before anything is written
  std::string before = rig.file();
  rig.autostartErr = Error::make("no config folder");
  out = rig.save({{"_autostart", "false"}, {"THINKING", "False"}});
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.err.message(), "Autostart: no config folder");
  EXPECT_EQ(rig.file(), before);
  // a switch made stays when a later check refuses the save
  rig.autostartErr = {};
  out = rig.save({{"_autostart", "false"}, {"PANEL_PORT", "80"}});
  EXPECT_TRUE(out.err);
  EXPECT_FALSE(rig.autostartOn);
  EXPECT_EQ(rig.file(), before);
}

// Every key a chat administrator on a phone may post, with the answer she gets: what decides what
// the PC runs, from where, and the first administrator's keys are the PC's own user's alone. A key
// the settings table gains must be given its row here.
TEST(SettingsSave, WhatAPhoneAdministratorMayChangeKeyByKey) {
  const std::string pcOnly = "This can only be done on the computer running the studio";
  struct Case {
    std::string key, value;
    int status;  // 200 saved; 403 the PC's alone; 400 refused for the value
  };
  const std::vector<Case> cases{
      {"XAI_API_KEY", "xai-new", 200},          {"XAI_MODEL", "grok-x", 200},
      {"OPENROUTER_API_KEY", "sk-or-new", 200}, {"CLOUD_MODEL", "x-ai/grok-5", 200},
      {"LOCAL_MODEL", "qwen3:8b", 200},         {"LLM_PLACEMENT", "ram", 200},
      {"THINKING", "False", 200},               {"PC_ACCESS", "False", 200},
      {"PC_CONFIRM", "False", 200},             {"FREE_MODEL", "openrouter/other", 200},
      {"DEFAULT_PRESET", "grok", 200},          {"IMAGE_MODEL", "flux", 200},
      {"STYLE_TAGS", "anime", 200},             {"WELCOME", "done", 200},
      {"MODELS_ADDED", "wan", 200},             {"MODELS_REMOVED", "ltx", 200},
      {"EDIT_QUALITY", "best", 200},            {"VIDEO_MODEL", "wan", 200},
      {"VIDEO_RES", "480p", 200},               {"PROMPT_ENHANCER", "False", 200},
      {"STL_MAX_FACES", "500000", 200},         {"IMAGE_STEPS", "10", 200},
      {"MESH_NUM_CHUNKS", "4", 200},            {"MODELS_DIR", "/tmp/elsewhere", 403},
      {"EXTRA_MODELS_DIRS", "/tmp/more", 403},  {"GPU_PROFILE", "8gb", 200},
      {"COMFYUI_RESERVE_VRAM_GB", "1.5", 200},  {"COMFYUI_ARGS", "--lowvram", 403},
      {"JOB_TIMEOUT_S", "600", 200},            {"AUTO_OPEN_SLICER", "True", 200},
      {"LEARNING", "False", 200},               {"LANGUAGE", "en", 200},
      {"CLOUD_MEMORY", "True", 200},
      {"GPU_PAUSE", "False", 200},              {"START_ON_LAUNCH", "False", 200},
      {"WEBUI_AUTH", "True", 200},              {"CHAT_ADMIN_PASSWORD", "Another-long-pass-42", 403},
      {"TAVRO_ADMIN_TOKEN", "sk-other", 403},   {"ENABLE_SIGNUP", "True", 200},
      {"DEFAULT_USER_ROLE", "user", 200},       {"BIND_HOST", "0.0.0.0", 400},  // not without sign-in
      {"OPENWEBUI_PORT", "18080", 200},         {"COMFYUI_PORT", "18188", 200},
      {"OLLAMA_PORT", "21434", 200},            {"PANEL_PORT", "18081", 200},
      {"HF_TOKEN", "hf_new", 200},              {"CIVITAI_TOKEN", "civ-new", 200},
      {"UPDATE_URL", "https://updates.example/tavro.json", 403},
  };
  std::set<std::string> table, listed;
  for (const SettingRow& r : settingRows()) table.insert(std::string(r.key));
  for (const Case& c : cases) listed.insert(c.key);
  EXPECT_EQ(listed, table) << "every key of the settings table has its row";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    SaveRig rig;
    std::string before = rig.file();
    SaveOutcome out = rig.save({{c.key, c.value}}, false);
    EXPECT_EQ(out.err ? out.status : 200, c.status) << (out.err ? out.err.message() : "saved");
    if (c.status == 200) {
      EXPECT_EQ(rig.value(c.key), c.value);
      continue;
    }
    EXPECT_EQ(rig.file(), before) << "nothing written";
    if (c.status == 403) {
      EXPECT_EQ(out.err.message(), pcOnly);
      // the PC's own user changes it
      EXPECT_FALSE(rig.save({{c.key, c.value}}, true).err);
      EXPECT_EQ(rig.value(c.key), c.value);
    }
  }
  // the autostart switch is the PC's too: from a phone it is passed over without a word
  SaveRig rig;
  EXPECT_FALSE(rig.save({{"_autostart", "true"}}, false).err);
  EXPECT_EQ(rig.autostartSwitches.load(), 0);
}

TEST(SettingsSave, LanguageSwitchesAtOnceWithoutRestart) {
  SaveRig rig;
  rig.app->setPhase(phaseRunning, "");
  SaveOutcome out = rig.save({{"LANGUAGE", "ru"}});
  EXPECT_FALSE(out.err);
  EXPECT_FALSE(out.restart);
  EXPECT_EQ(uiLang(), "ru");
  EXPECT_TRUE(testutil::waitFor([&] { return rig.applies == 1; }, 5s));
  EXPECT_NE(testutil::get(rig.app->p.Logs / "launcher.log").find("language: ru"), std::string::npos);
  // a language the studio has no texts for is refused, as the single-setting writer refuses it
  out = rig.save({{"LANGUAGE", "de"}});
  EXPECT_TRUE(out.err);
  EXPECT_EQ(rig.value("LANGUAGE"), "ru");
  EXPECT_EQ(uiLang(), "ru");
  // the empty choice follows the system
  out = rig.save({{"LANGUAGE", ""}});
  EXPECT_FALSE(out.err);
  EXPECT_EQ(uiLang(), systemLang());
  EXPECT_EQ(rig.restarts.load(), 0);
  setLang("en");
}

// A models folder chosen on a disk of its own is known by that disk from the save on, before any
// file is placed there; a save back to a folder keeps the record it has.
TEST(SettingsSave, TheChosenModelsFolderRecordsItsDisk) {
  SaveRig rig;
  testutil::TempDir disk;
  const std::string key = "models_disk:" + disk.path.string();
  ASSERT_FALSE(rig.save({{"MODELS_DIR", disk.path.string()}}).err);
  std::string rec = loadInstallState(rig.app->p).get(key);
  ASSERT_FALSE(rec.empty());
  EXPECT_EQ(rec.rfind(std::to_string(platform::deviceId(disk.path)) + "\t" + disk.path.string() + "\t", 0), 0u) << rec;
  // a record with a witness, as a start that found her files writes it, outlives a move away and back
  ASSERT_FALSE(updateState(rig.app->p, [&](InstallState& st) { st.m[key] = rec + "witnessed"; }));
  ASSERT_FALSE(rig.save({{"MODELS_DIR", ""}}).err);
  ASSERT_FALSE(rig.save({{"MODELS_DIR", disk.path.string()}}).err);
  EXPECT_EQ(loadInstallState(rig.app->p).get(key), rec + "witnessed");
}

// Concurrent savers of different keys, with saveSetting beside them: every change survives.
TEST(SettingsSave, ConcurrentSavesKeepEveryChange) {
  SaveRig rig;
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, i] {
      if (i % 4 == 3) {
        EXPECT_FALSE(saveSetting(*rig.app, "SOLO_" + std::to_string(i), "v"));
      } else {
        SaveOutcome o = rig.save({{"KEY_" + std::to_string(i), "v" + std::to_string(i)}});
        EXPECT_FALSE(o.err) << o.err.message();
      }
    });
  for (auto& t : ts) t.join();
  EnvMap v = settingsValues(rig.app->p);
  for (int i = 0; i < 16; ++i) {
    if (i % 4 == 3) EXPECT_EQ(v["SOLO_" + std::to_string(i)], "v") << i;
    else EXPECT_EQ(v["KEY_" + std::to_string(i)], "v" + std::to_string(i)) << i;
  }
}

namespace {

// The field a test looks at: by key, else by action, else by label.
const sField& field(const std::vector<sPage>& pages, const std::string& id) {
  for (auto& p : pages)
    for (auto& f : p.Fields)
      if (f.Key == id || (f.Key.empty() && (f.Action == id || f.Label == id || f.Type == id))) return f;
  static sField none;
  ADD_FAILURE() << "no field " << id;
  return none;
}

std::vector<std::string> values(const std::vector<sOpt>& opts) {
  std::vector<std::string> out;
  for (auto& o : opts) out.push_back(o.V);
  return out;
}

}  // namespace

// Five pages and their 47 fields in display order: what each edits, its control, icon and flags.
TEST(SettingsSchema, StructureOfThePages) {
  english();
  SchemaInputs in;
  std::string got;
  for (const sPage& p : settingsPages(in)) {
    got += p.ID + " (" + p.Title + "):";
    for (const sField& f : p.Fields) {
      got += " " + (!f.Key.empty() ? f.Key : !f.Action.empty() ? f.Action : f.Type) + ":" + f.Type + "@" +
             (f.Logo.empty() ? f.Icon : f.Logo);
      if (f.Local || f.Live || f.Advanced)
        got += std::string(":") + (f.Local ? "L" : "") + (f.Live ? "V" : "") + (f.Advanced ? "A" : "");
    }
    got += "\n";
  }
  EXPECT_EQ(got,
            "chat (Chat and models): LOCAL_MODEL:llm@robot LLM_PLACEMENT:select@chip update_llm:action@ollama "
            "DEFAULT_PRESET:select@robot XAI_API_KEY:secret@grok XAI_MODEL:select@cloud "
            "OPENROUTER_API_KEY:secret@openrouter CLOUD_MODEL:select@cloud FREE_MODEL:select@cloud "
            "THINKING:toggle@brain:V prompt:prompt@file LEARNING:toggle@brain CLOUD_MEMORY:toggle@cloud:V PC_ACCESS:toggle@folder "
            "PC_CONFIRM:toggle@lock:V\n"
            "gen (Generation): IMAGE_MODEL:image@image STYLE_TAGS:styles@styles EDIT_QUALITY:select@edit:V "
            "VIDEO_MODEL:select@video:V VIDEO_RES:select@video:V PROMPT_ENHANCER:toggle@styles:V "
            "STL_MAX_FACES:number@cube:V MESH_NUM_CHUNKS:number@cube:VA GPU_PROFILE:select@nvidia "
            "GPU_PAUSE:toggle@play:V COMFYUI_RESERVE_VRAM_GB:number@chip:A COMFYUI_ARGS:text@chip:LA\n"
            "catalog (Model catalog): MODELS_DIR:text@folder:L EXTRA_MODELS_DIRS:text@folder:L "
            "HF_TOKEN:secret@huggingface:V CIVITAI_TOKEN:secret@key:V update_models:action@download\n"
            "net (Network and access): BIND_HOST:select@globe WEBUI_AUTH:toggle@lock CHAT_ADMIN_PASSWORD:secret@key:L "
            "TAVRO_ADMIN_TOKEN:secret@key:L ENABLE_SIGNUP:toggle@lock:A DEFAULT_USER_ROLE:select@lock:A "
            "PANEL_PORT:number@network:A OPENWEBUI_PORT:number@network:A COMFYUI_PORT:number@network:A "
            "OLLAMA_PORT:number@network:A\n"
            "app (Program): LANGUAGE:select@language:V START_ON_LAUNCH:toggle@play:V _autostart:toggle@startup:LV "
            "app_update:action@download:L repair:action@repair open:logs:action@file:L exit:action@power:L "
            "open:root:info@info:L info:info@chip\n");
  size_t n = 0;
  for (const sPage& p : settingsPages(in)) n += p.Fields.size();
  EXPECT_EQ(n, 51u);
  // the fixed option tables
  auto pages = settingsPages(in);
  EXPECT_EQ(values(field(pages, "LLM_PLACEMENT").Options), (std::vector<std::string>{"gpu", "split", "ram"}));
  EXPECT_EQ(field(pages, "LLM_PLACEMENT").Options[1].L, "GPU + RAM");
  EXPECT_EQ(values(field(pages, "DEFAULT_PRESET").Options), (std::vector<std::string>{"local", "grok", "cloud", "free"}));
  EXPECT_EQ(values(field(pages, "EDIT_QUALITY").Options), (std::vector<std::string>{"fast", "best"}));
  EXPECT_EQ(values(field(pages, "GPU_PROFILE").Options),
            (std::vector<std::string>{"auto", "8gb", "12gb", "16gb", "24gb", "4090"}));
  EXPECT_EQ(values(field(pages, "BIND_HOST").Options), (std::vector<std::string>{"127.0.0.1", "0.0.0.0"}));
  EXPECT_EQ(values(field(pages, "LANGUAGE").Options), (std::vector<std::string>{"", "ru", "en"}));
  EXPECT_EQ(field(pages, "LANGUAGE").Options[1].L, "Русский");
}

// A choice field offers its row's choices with the labels the table keeps for them, in both
// languages; a language keeps its own name.
TEST(SettingsSchema, OptionsAreTheTableLabels) {
  SchemaInputs in;
  for (bool en : {false, true}) {
    if (en) english();
    else setLang("ru");
    auto pages = settingsPages(in);
    for (const char* key : {"LLM_PLACEMENT", "DEFAULT_PRESET", "EDIT_QUALITY", "VIDEO_RES", "GPU_PROFILE", "BIND_HOST",
                            "LANGUAGE"}) {
      std::vector<std::pair<std::string, std::string>> want, got;
      for (const OptionLabel& l : optionLabels())
        if (l.setting == key) want.push_back({l.value, shownLabel(l)});
      for (const sOpt& o : field(pages, key).Options)
        if (o.V != "auto" || std::string_view(key) != "VIDEO_RES") got.push_back({o.V, o.L});
      EXPECT_EQ(got, want) << key;
    }
    const sField& place = field(pages, "LLM_PLACEMENT");
    EXPECT_EQ(place.Options[1].L, en ? "GPU + RAM" : "Видеокарта + оперативная память");
    EXPECT_EQ(place.Options[2].L, en ? "RAM only (CPU)" : "Только оперативная память (процессор)");
    EXPECT_EQ(field(pages, "EDIT_QUALITY").Options[1].L, en ? "High quality (20 steps)" : "Качественно (20 шагов)");
    EXPECT_EQ(field(pages, "GPU_PROFILE").Options[5].L, en ? "RTX 4090 — maximum quality" : "RTX 4090 — максимум качества");
    EXPECT_EQ(field(pages, "LANGUAGE").Options[2].L, "English");
    EXPECT_EQ(field(pages, "LANGUAGE").Options[0].L, en ? "System default" : "Как в системе");
  }
}

// A field's key is a row of the table, so a mistyped one cannot edit a setting nobody reads.
TEST(SettingsSchema, EveryFieldKeyHasARow) {
  SchemaInputs in;
  int keyed = 0;
  for (const sPage& p : settingsPages(in))
    for (const sField& f : p.Fields) {
      if (f.Key.empty() || f.Key[0] == '_') continue;
      ++keyed;
      EXPECT_NE(settingRow(f.Key), nullptr) << f.Key;
    }
  EXPECT_EQ(keyed, 41);
}

// A field of a setting shows the control of its kind; only a few name a richer one
// (a picker over a text, the styles over a list), and none contradicts its kind.
TEST(SettingsSchema, ControlsComeFromTheKinds) {
  english();
  SchemaInputs in;
  std::set<std::string> named;
  for (const sPage& p : settingsPages(in))
    for (const sField& f : p.Fields) {
      const SettingRow* row = settingRow(f.Key);
      if (!row) continue;
      std::string own = controlOf(row->kind);
      if (f.Type != own) named.insert(f.Key + ":" + f.Type);
      for (const char* fixed : {"toggle", "secret", "number"})
        EXPECT_EQ(f.Type == fixed, own == fixed) << f.Key << " is a " << f.Type;
    }
  EXPECT_EQ(named, (std::set<std::string>{"BIND_HOST:select", "CLOUD_MODEL:select", "FREE_MODEL:select",
                                          "IMAGE_MODEL:image", "LOCAL_MODEL:llm", "STYLE_TAGS:styles",
                                          "XAI_MODEL:select"}));
  EXPECT_EQ(field(settingsPages(in), "PANEL_PORT").Ph, "8081");
  // the sign-in switch reads as the chat server is told it
  for (auto [stored, on] : {std::pair{"1", true}, std::pair{"yes", true}, std::pair{"on", true},
                             std::pair{"\"True\"", true}, std::pair{"off", false}}) {
    in.values = {{"WEBUI_AUTH", stored}, {"BIND_HOST", "0.0.0.0"}};
    EXPECT_EQ(field(settingsPages(in), "WEBUI_AUTH").Desc.rfind("Off:", 0) != 0, on) << stored;
  }
  // what the switch really does: who the administrator is and how to sign in as them
  in.values = {{"WEBUI_AUTH", "True"}};
  EXPECT_EQ(field(settingsPages(in), "WEBUI_AUTH").Desc.rfind("On: the chat's administrator is admin@localhost with "
                                                               "the password in “Chat administrator password”", 0),
            0u);
  in.values = {{"WEBUI_AUTH", "False"}};
  EXPECT_NE(field(settingsPages(in), "WEBUI_AUTH").Desc.find("as admin@localhost"), std::string::npos);
}

TEST(SettingsSchema, JsonLeavesOutEmptyKeys) {
  english();
  auto pages = settingsPages(SchemaInputs{});
  EXPECT_EQ(dumpJSON(sFieldJSON(field(pages, "LOCAL_MODEL")), -1),
            R"({"key":"LOCAL_MODEL","label":"Local LLM for chat","type":"llm","icon":"robot","section":"Language model"})");
  EXPECT_EQ(dumpJSON(sFieldJSON(field(pages, "exit")), -1),
            R"({"label":"Quit","desc":"Stop all services and close Tavro Studio","type":"action","action":"exit",)"
            R"("button":"Quit","local":true,"icon":"power","section":"Maintenance"})");
  EXPECT_EQ(dumpJSON(sOptJSON({"v", "l"}), -1), R"({"v":"v","l":"l"})");
  EXPECT_EQ(dumpJSON(sOptJSON({"v", "l", "g", "d"}), -1), R"({"v":"v","l":"l","g":"g","d":"d"})");
  EXPECT_EQ(dumpJSON(sRowJSON({"k", "v", ""}), -1), R"({"k":"k","v":"v"})");
  EXPECT_EQ(dumpJSON(sRowJSON({"k", "v", "bad"}), -1), R"({"k":"k","v":"v","tone":"bad"})");
  ojson page = sPageJSON(pages[4]);
  EXPECT_EQ(page["id"], "app");
  EXPECT_EQ(page["fields"].size(), 9u);
  EXPECT_EQ(page["fields"][8]["rows"].size(), 7u);
  EXPECT_FALSE(page["fields"][8].contains("key"));
}

// The parts filled at each call, from the providers, the card, the job, the update and the stored values.
TEST(SettingsSchema, BuiltParts) {
  english();
  SchemaInputs in;
  in.values = {{"CLOUD_MODEL", "mine/model"}, {"FREE_MODEL", "other/x:free"}, {"XAI_MODEL", "grok-old"},
               {"XAI_API_KEY", "abc"}, {"OPENROUTER_API_KEY", "sk-or-12345678"}, {"BIND_HOST", "0.0.0.0"},
               {"WEBUI_AUTH", "False"}, {"GPU_PROFILE", "auto"}};
  in.effective = {{"COMFYUI_REF", "v0.3"}, {"OPENWEBUI_VERSION", "0.6"}, {"OLLAMA_VERSION", "0.9"}};
  in.card = {24576, "Radeon RX 7900 XTX", "amd", ""};
  in.ramMB = 65536;
  in.openRouter = std::vector<orModel>{{"a/x", 1, 2, "a", false},
                                       {"b/y:free", 0, 0, "b", false},
                                       {"c/rec1", 3, 15, "c", true},
                                       {"z/rec2", 0.25, 0.5, "z", true}};
  in.openRouterLoading = true;
  in.xai = {{"grok-4.3", true}, {"grok-code", false}};
  in.jobName = "llm";
  in.jobText = "checking 2 models";
  in.pendingUpdate = "1.2.0";
  in.version = "1.1.0";
  in.lanURL = "http://192.168.1.5:8081";
  in.promptSource = "override";
  in.defaultModelDir = "/opt/tavro/data/comfyui/models";
  auto pages = settingsPages(in);

  // a stored paid model missing from the catalogue first, then the recommended ones in id order
  const sField& paid = field(pages, "CLOUD_MODEL");
  EXPECT_EQ(values(paid.Options), (std::vector<std::string>{"mine/model", "c/rec1", "z/rec2", "a/x", "b/y:free"}));
  EXPECT_EQ(paid.Options[0].G, "");
  EXPECT_EQ(paid.Options[1].G, "Recommended");
  EXPECT_EQ(paid.Options[3].L, "a/x · $1.00 / $2.00");
  EXPECT_EQ(paid.Options[3].G, "a");
  EXPECT_EQ(paid.Options[3].D, "$1.00 / $2.00 per 1M tokens (input / output). ");
  EXPECT_EQ(paid.Desc, "Fallback cloud model. Images and 3D are still computed on your GPU · loading the OpenRouter catalogue…");
  EXPECT_EQ(values(field(pages, "FREE_MODEL").Options),
            (std::vector<std::string>{"openrouter/free", "b/y:free", "other/x:free"}));
  EXPECT_EQ(field(pages, "FREE_MODEL").Options[0].L, "openrouter/free — picks a free one (recommended)");
  const sField& grok = field(pages, "XAI_MODEL");
  EXPECT_EQ(values(grok.Options), (std::vector<std::string>{"", "grok-4.3", "grok-code", "grok-old"}));
  EXPECT_EQ(grok.Options[0].L, "Automatic (grok-4.3)");
  EXPECT_EQ(grok.Options[2].L, "grok-code — no image recognition");
  // short keys whole, longer ones by their last four characters
  EXPECT_EQ(field(pages, "XAI_API_KEY").Desc, "Set (…abc). «Check» shows whether it works");
  EXPECT_EQ(field(pages, "OPENROUTER_API_KEY").Desc, "Set (…5678). «Check» shows the balance");
  // the card
  const sField& profile = field(pages, "GPU_PROFILE");
  EXPECT_EQ(profile.Logo, "amd");
  EXPECT_EQ(profile.Options[3].D, "Radeon RX 7900 XTX, 24 GB VRAM, 64 GB RAM — above the recommended.");
  EXPECT_EQ(field(pages, "VIDEO_RES").Options[0].L, "By profile — 540p");  // 24 GB picks the 24gb tier
  const sField& req = field(pages, "System requirements");
  ASSERT_EQ(req.Rows.size(), 7u);
  EXPECT_EQ(req.Rows[5].K, "This PC");
  EXPECT_EQ(req.Rows[5].V, "Radeon RX 7900 XTX\n24 ГБ видеопамяти, 64 ГБ оперативной");  // Russian in English too
  EXPECT_EQ(req.Rows[6].K, "Verdict");
  EXPECT_EQ(req.Rows[6].Tone, "ok");
  {
    // a card found while nvidia-smi failed: named, its memory said to be unknown, never "0 GB"
    SchemaInputs unknown = in;
    unknown.card = {0, "NVIDIA GeForce RTX 3060", "nvidia", "0000:01:00.0"};
    auto p = settingsPages(unknown);
    EXPECT_EQ(field(p, "GPU_PROFILE").Options[3].D,
              "NVIDIA GeForce RTX 3060, video memory unknown, 64 GB RAM — meets the minimum.");
    EXPECT_EQ(field(p, "System requirements").Rows[5].V,
              "NVIDIA GeForce RTX 3060\nобъём видеопамяти неизвестен, 64 ГБ оперативной");
  }
  // access and sign-in
  EXPECT_EQ(field(pages, "BIND_HOST").Desc,
            "Phones and PCs on this network: http://192.168.1.5:8081 (if a firewall is on — ufw or firewalld — open "
            "this port to the local network)");
  EXPECT_EQ(field(pages, "WEBUI_AUTH").Desc.rfind("Off: anyone on this network gets full access", 0), 0u);
  // the job, the update, the about line, the folder, the prompt
  EXPECT_EQ(field(pages, "update_llm").Desc, "checking 2 models");
  EXPECT_EQ(field(pages, "update_models").Desc.rfind("Compare the models downloaded", 0), 0u);
  EXPECT_EQ(field(pages, "app_update").Desc, "Version 1.2.0 is available (installed: 1.1.0)");
  EXPECT_EQ(field(pages, "open:root").Desc, "Tavro Studio 1.1.0 · ComfyUI v0.3 · Open WebUI 0.6 · Ollama 0.9");
  EXPECT_EQ(field(pages, "MODELS_DIR").Ph, "/opt/tavro/data/comfyui/models");
  EXPECT_EQ(field(pages, "prompt").State, "override");
  EXPECT_EQ(field(pages, "prompt").Desc.rfind("Imported from a file", 0), 0u);

  // nothing known: the fixed parts alone
  SchemaInputs bare;
  bare.values = {{"FREE_MODEL", "openrouter/free"}, {"WEBUI_AUTH", "TRUE"}, {"BIND_HOST", "0.0.0.0"},
                 {"GPU_PROFILE", "8gb"}};
  bare.version = "1.1.0";
  pages = settingsPages(bare);
  EXPECT_EQ(values(field(pages, "FREE_MODEL").Options), (std::vector<std::string>{"openrouter/free"}));
  EXPECT_TRUE(field(pages, "CLOUD_MODEL").Options.empty());
  EXPECT_EQ(values(field(pages, "XAI_MODEL").Options), (std::vector<std::string>{""}));
  EXPECT_EQ(field(pages, "XAI_MODEL").Options[0].L, "Automatic");
  EXPECT_EQ(field(pages, "XAI_API_KEY").Desc,
            "Not set. Key: console.x.ai → API Keys. Without it, OpenRouter will be the primary");
  EXPECT_EQ(field(pages, "OPENROUTER_API_KEY").Desc, "Not set — only the local model works. Key: openrouter.ai/keys");
  EXPECT_EQ(field(pages, "CLOUD_MODEL").Desc, "Fallback cloud model. Images and 3D are still computed on your GPU");
  EXPECT_EQ(field(pages, "GPU_PROFILE").Logo, "nvidia");
  EXPECT_EQ(field(pages, "GPU_PROFILE").Options[0].D.rfind("graphics card not detected, 0 GB VRAM, 0 GB RAM — ", 0), 0u);
  EXPECT_EQ(field(pages, "VIDEO_RES").Options[0].L, "By profile — 360p");
  EXPECT_TRUE(field(pages, "VIDEO_MODEL").Options.empty());
  // who the administrator is and how to sign in as them (no first comer takes it)
  EXPECT_EQ(field(pages, "WEBUI_AUTH").Desc,
            "On: the chat's administrator is admin@localhost with the password in “Chat administrator password” (seen "
            "and changed only on this PC). Other accounts are made by the administrator: Open WebUI → Admin Panel → "
            "Users, or turn sign-up on below");
  EXPECT_EQ(field(pages, "update_llm").Desc.rfind("Ollama: offline, private, 18+.", 0), 0u);
  EXPECT_EQ(field(pages, "app_update").Desc,
            "Version 1.1.0 is installed. Check for a newer one and update: chats, models and settings stay");
  EXPECT_EQ(field(pages, "prompt").State, "shipped");
  bare.values["BIND_HOST"] = "127.0.0.1";
  bare.values["WEBUI_AUTH"] = "False";
  pages = settingsPages(bare);
  EXPECT_EQ(field(pages, "BIND_HOST").Desc, "The chat and the studio are open on this computer only");
  EXPECT_EQ(field(pages, "WEBUI_AUTH").Desc,
            "No password: everyone enters the chat as admin@localhost. Convenient for your own devices at home");
}

// A price that varies or is not known reads as such in the paid model's label and its line, in
// both languages; never as a figure.
TEST(SettingsSchema, PaidModelsShowPricesThatAreNoFigureInWords) {
  struct Case {
    const char* lang;
    std::string label, line;
  } cases[] = {{"en", "v/auto · price varies / price unknown",
                "price varies / price unknown per 1M tokens (input / output). "},
               {"ru", "v/auto · цена меняется / цена неизвестна",
                "цена меняется / цена неизвестна за 1M токенов (вход / выход). "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    english();  // the table
    setLang(c.lang);
    SchemaInputs in;
    in.openRouter = std::vector<orModel>{{"v/auto", -1, std::numeric_limits<double>::quiet_NaN(), "v", false},
                                         {"w/plain", 0.5, 0.25, "w", false}};
    auto pages = settingsPages(in);
    const sField& paid = field(pages, "CLOUD_MODEL");
    ASSERT_EQ(paid.Options.size(), 2u);
    EXPECT_EQ(paid.Options[0].L, c.label);
    EXPECT_EQ(paid.Options[0].D, c.line);
    EXPECT_EQ(paid.Options[1].L, "w/plain · $0.50 / $0.25");
  }
  english();
}

// Whatever arrives on the route: the route's own error, settings.env and state.json untouched, no thread left.
TEST(SettingsRoute, FuzzedRequestsChangeNothing) {
  PanelRig rig({}, [](PanelEnv& e) { quietHooks(e); });
  ASSERT_TRUE(rig.listening);
  testutil::put(rig.app->p.InstallState, "{\n  \"uv\": \"0.8\"\n}\n");
  const std::string key = localKey(rig);
  for (int i = 0; i < 16; ++i) rig.fetch("GET", "/_tavro/api/settings", {{kLocalKeyHeader, key}});  // every route thread made
  std::string settings = testutil::get(rig.app->p.Settings), state = testutil::get(rig.app->p.InstallState);
  size_t threads = threadCount();
  const std::string objectNeeded = "a JSON object with «values» is required",
                    textsNeeded = "«values» must be an object of texts", anyError = "*";
  struct Case {
    std::string method, body;
    long status;
    std::string error;  // "*": any non-empty text; "": the empty save's answer
  } cases[] = {
      {"PUT", R"({"values":{"THINKING":"False"}})", 400, "POST"},
      {"DELETE", "", 400, "POST"},
      {"PATCH", "{}", 400, "POST"},
      {"OPTIONS", "", 400, "POST"},
      {"POST", "", 400, anyError},
      {"POST", "{", 400, anyError},
      {"POST", "{\"values\":", 400, anyError},
      {"POST", "{} {}", 400, anyError},
      {"POST", "[]", 400, objectNeeded},
      {"POST", "null", 400, objectNeeded},
      {"POST", "42", 400, objectNeeded},
      {"POST", "\"values\"", 400, objectNeeded},
      {"POST", R"({"values":[]})", 400, textsNeeded},
      {"POST", R"({"values":"THINKING=False"})", 400, textsNeeded},
      {"POST", R"({"values":{"THINKING":false}})", 400, textsNeeded},
      {"POST", R"({"values":{"THINKING":null}})", 400, textsNeeded},
      {"POST", R"({"values":{"THINKING":{"a":"b"}}})", 400, textsNeeded},
      {"POST", R"({"values":{"thinking":"False"}})", 400, "setting name \"thinking\" is not allowed"},
      {"POST", R"({"values":{"Thinking":"False"}})", 400, "setting name \"Thinking\" is not allowed"},
      {"POST", R"({"values":{"":"x"}})", 400, "setting name \"\" is not allowed"},
      {"POST", R"({"values":{"A=B":"x"}})", 400, "setting name \"A=B\" is not allowed"},
      {"POST", R"({"values":{"COMFYUI_ARGS":"a\r\nB=1"}})", 400, "setting COMFYUI_ARGS: the value holds a line break"},
      {"POST", R"({"values":{"COMFYUI_ARGS":"a\u0000b"}})", 400, "setting COMFYUI_ARGS: the value holds a NUL character"},
      {"POST", R"({"values":{"OPENWEBUI_PORT":"8090\n"}})", 400, "setting OPENWEBUI_PORT: the value holds a line break"},
      {"POST", "{\"values\":{\"COMFYUI_ARGS\":\"\xff\xfe\"}}", 400, anyError},
      {"POST", "{\"values\":{\"COMFYUI_ARGS\":\"\xc3\"}}", 400, anyError},
      {"POST", std::string(200000, '[') + std::string(200000, ']'), 400, "JSON nested deeper than 512 levels"},
      {"POST", std::string(1000000, '['), 400, anyError},
      // nesting past what is read is refused before the route looks at it
      {"POST", "{\"values\":{\"A\":" + std::string(100000, '[') + std::string(100000, ']') + "}}", 400,
       "JSON nested deeper than 512 levels"},
      {"POST", "{\"values\":{\"COMFYUI_ARGS\":\"" + std::string(2 << 20, 'a') + "\"}}", 400,
       "http: request body too large"},
      {"POST", R"({"unknown":1})", 200, ""},
      {"POST", R"({"values":{}})", 200, ""},
      {"POST", R"({"values":{"THINKING":"True","_ANYTHING":"x\u0001"}})", 200, ""},
  };
  for (auto& c : cases) {
    Answer a = rig.fetch(c.method, "/_tavro/api/settings", {{kLocalKeyHeader, key}, {"Content-Type", "application/json"}},
                         c.body);
    std::string what = c.method + " " + c.body.substr(0, 60);
    EXPECT_EQ(a.status, c.status) << what;
    json j = json::parse(a.body, nullptr, false);
    if (c.error.empty()) {
      EXPECT_EQ(j, json({{"ok", true}, {"restart", false}})) << what;
    } else if (c.error == anyError) {
      EXPECT_TRUE(j.is_object() && j["error"].is_string() && !j["error"].get<std::string>().empty()) << what << a.body;
    } else {
      EXPECT_EQ(j, json({{"error", c.error}})) << what;
    }
    EXPECT_EQ(testutil::get(rig.app->p.Settings), settings) << what;
    EXPECT_EQ(testutil::get(rig.app->p.InstallState), state) << what;
  }
  EXPECT_TRUE(testutil::waitFor([&] { return threadCount() == threads; }, 5s))
      << threadCount() << " threads, " << threads << " before";
}

// 20 saves at once beside readers of the route and of the file: every read whole, every save kept.
TEST(SettingsRoute, TwentyConcurrentSavesBesideReaders) {
  PanelRig rig({}, [](PanelEnv& e) { quietHooks(e); });
  ASSERT_TRUE(rig.listening);
  const std::string key = localKey(rig);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&, r] {
      size_t seen = 0;
      while (!done) {
        if (r % 2) {
          Answer a = rig.fetch("GET", "/_tavro/api/settings", {{kLocalKeyHeader, key}});
          json j = json::parse(a.body, nullptr, false);
          if (a.status != 200 || !j.is_object() || j["values"]["OLLAMA_PORT"] != "11434") {
            ADD_FAILURE() << a.status << " " << a.body.substr(0, 300);
            ++torn;
          }
        } else {
          // whole (the shipped copy ends in LF, every rewrite in CRLF), and never fewer saves than seen before
          std::string text = testutil::get(rig.app->p.Settings);
          auto parsed = parseEnv(text);
          size_t saved = std::count_if(parsed.value.begin(), parsed.value.end(),
                                       [](auto& kv) { return kv.first.rfind("SAVED_", 0) == 0; });
          if (text.empty() || text.back() != '\n' || parsed.value["OLLAMA_PORT"] != "11434" || saved < seen) {
            ADD_FAILURE() << "file: " << text.size() << " bytes, " << saved << " saves after " << seen;
            ++torn;
          }
          seen = saved;
        }
        ++reads;
      }
    });
  std::vector<std::thread> savers;
  for (int i = 0; i < 20; ++i)
    savers.emplace_back([&, i] {
      Answer a = rig.fetch("POST", "/_tavro/api/settings", {{kLocalKeyHeader, key}, {"Content-Type", "application/json"}},
                           R"({"values":{"SAVED_)" + std::to_string(i) + R"(":"v)" + std::to_string(i) + R"("}})");
      EXPECT_EQ(a.status, 200) << a.body;
    });
  for (auto& t : savers) t.join();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EnvMap v = settingsValues(rig.app->p);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(v["SAVED_" + std::to_string(i)], "v" + std::to_string(i)) << i;
  EXPECT_FALSE(fs::exists(rig.app->p.Settings.string() + ".tmp"));
}
