#pragma once
// The panel serving on a free loopback port in front of the fake chat server,
// which runs once per test process and ends with it.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/app.hpp"
#include "core/config.hpp"
#include "panel/panel.hpp"
#include "support/service_states.hpp"
#include "support/studio.hpp"
#include "support/testutil.hpp"
#include "tavro/http.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/spawner.hpp"

namespace paneltest {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fake chat server (tests/fakes/fake_openwebui.py through child.py), started once.
inline int fakeChatPort() {
  static int port = [] {
    int p = fakes::freePorts(1);
    fs::path src = TAVRO_SOURCE_DIR;
    std::string code = "import sys; sys.path.insert(0, '" + (src / "tests").string() +
                       "'); from fakes.child import main; main('openwebui')";
    auto env = tavro::platform::environment();
    env.push_back("WEBUI_AUTH=False");  // as the launcher starts it by default
    static auto child = tavro::platform::spawnChild({(src / ".venv/bin/python").string(),
                                                     {"-c", code, "serve", "--host", "127.0.0.1", "--port",
                                                      std::to_string(p)},
                                                     env, "", -1, ""});
    EXPECT_TRUE(child.ok()) << child.err.message();
    bool up = testutil::waitFor(
        [&] {
          auto r = tavro::httpGet("http://127.0.0.1:" + std::to_string(p) + "/health", 1s);
          return r.ok() && r.value.status == 200;
        },
        30s);
    EXPECT_TRUE(up) << "fake chat server did not start";
    return p;
  }();
  return port;
}

// How many role checks the fake chat server has been asked so far.
inline int roleChecks() {
  auto r = tavro::httpGet("http://127.0.0.1:" + std::to_string(fakeChatPort()) + "/_fake/requests", 5s);
  int n = 0;
  for (auto& e : tavro::json::parse(r.value.body))
    if (e[0] == "GET" && e[1] == "/api/v1/auths/") ++n;
  return n;
}

struct Answer {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
  std::string h(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class PanelRig {
 public:
  explicit PanelRig(tavro::EnvMap settings = {}, std::function<void(tavro::PanelEnv&)> tune = nullptr,
                    bool waitListening = true) {
    static bool texts = [] {
      tavro::registerTextTable(tavro::launcherTextTable());
      return true;
    }();
    (void)texts;
    tavro::setLang("en");
    testutil::layRoot(dir.path);
    app = std::make_unique<tavro::App>(tavro::newPaths(dir.path));
    fs::create_directories(app->p.Logs);
    app->log.open(app->p.Logs / "launcher.log");
    port = fakes::freePorts(2);
    tavro::EnvMap kv{{"BIND_HOST", "127.0.0.1"}, {"PANEL_PORT", std::to_string(port)}, {"WEBUI_AUTH", "False"}};
    for (auto& [k, v] : settings) kv[k] = v;
    app->setConfig(std::make_shared<const tavro::Config>(tavro::loadConfig(app->p).value->with(kv)));
    chat(fakeChatPort());
    tavro::PanelEnv env{*app, nullptr, nullptr, nullptr};
    env.watchEvery = 50ms;
    env.retryAfter = 200ms;
    env.headerTimeout = 1s;
    if (tune) tune(env);
    panel = std::make_unique<tavro::Panel>(std::move(env));
    server = std::thread([this] { panel->serve(); });
    if (waitListening) listening = testutil::waitFor([this] { return !panel->listening().empty(); }, 10s);
  }
  ~PanelRig() {
    app->quitting = true;
    app->wakeAll();
    server.join();
  }
  // Points the proxy at a chat server port.
  void chat(int p) {
    tavro::Endpoints e = app->endpoints();
    e.openwebui.port = p;
    app->setEndpoints(e);
  }
  void set(const tavro::EnvMap& kv) {
    app->setConfig(std::make_shared<const tavro::Config>(app->config()->with(kv)));
  }
  // The services' running states the panel sees.
  void states(std::function<tavro::ServiceStates()> fn) { serviceStates.answer(*app, std::move(fn)); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  Answer fetch(const std::string& method, const std::string& path, std::map<std::string, std::string> headers = {},
               const std::string& body = "") {
    tavro::HttpRequest r;
    r.method = method;
    r.url = base() + path;
    r.headers = std::move(headers);
    // the web application sends JSON; a test naming another type says so
    if (method != "GET" && method != "HEAD" && !r.headers.count("Content-Type")) r.headers["Content-Type"] = "application/json";
    r.body = body;
    r.timeout = 20s;
    auto res = tavro::curlClient().send(r);
    EXPECT_TRUE(res.ok()) << method << " " << path << ": " << res.err.message();
    return {res.value.status, res.value.body, res.value.headers};
  }
  std::string logText() const { return testutil::get(app->p.Logs / "launcher.log"); }

  testutil::TempDir dir;
  testutil::FakeServiceStates serviceStates;  // before the App: it outlives the server's threads
  std::unique_ptr<tavro::App> app;
  std::unique_ptr<tavro::Panel> panel;
  std::thread server;
  int port = 0;
  bool listening = false;
};

// The callers an administrators' route is tried with (tokens of the fake chat server):
// who, the headers sent, the status expected and whether the caller counts as local.
struct Caller {
  const char* who;
  std::map<std::string, std::string> headers;
  long status;
  bool local;
};
inline std::vector<Caller> adminRouteCallers(const PanelRig& rig) {
  return {
      {"anonymous", {}, 403, false},
      {"chat user", {{"Authorization", "Bearer fake-user-token"}}, 403, false},
      {"a user named like the administrator", {{"Authorization", "Bearer fake-user-named-User-token"}}, 403, false},
      {"a failing role lookup", {{"Authorization", "Bearer fake-failing-token"}}, 403, false},
      {"chat admin on loopback without the cookie", {{"Authorization", "Bearer fake-admin-token"}}, 200, false},
      {"local", {{tavro::kLocalKeyHeader, rig.panel->localToken()}}, 200, true},
  };
}

// What a browser sends with a request, by the page that made it, and whether the panel's origin
// rule refuses it as a write of a page of another origin.
struct OriginCase {
  const char* what;
  std::map<std::string, std::string> headers;
  bool refused;
};
inline std::vector<OriginCase> originCases(const PanelRig& rig) {
  const std::string own = "http://127.0.0.1:" + std::to_string(rig.port);
  return {
      {"another port's page", {{"Origin", "http://127.0.0.1:8188"}}, true},
      {"another name of this machine", {{"Origin", "http://localhost:" + std::to_string(rig.port)}}, true},
      {"an opaque origin (a file, a sandboxed frame)", {{"Origin", "null"}}, true},
      {"fetch metadata: same site", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"fetch metadata: cross site", {{"Sec-Fetch-Site", "cross-site"}}, true},
      {"own origin, other site's metadata", {{"Origin", own}, {"Sec-Fetch-Site", "same-site"}}, true},
      {"own page", {{"Origin", own}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"typed by the user", {{"Sec-Fetch-Site", "none"}}, false},
      {"no browser", {}, false},
  };
}

}  // namespace paneltest
