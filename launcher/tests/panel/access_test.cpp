#include <gtest/gtest.h>

#include <qrencode.h>

#include "chat/provisioning.hpp"
#include "chat/system_prompt.hpp"
#include "chat/printers.hpp"
#include "chat/providers.hpp"
#include "core/catalog.hpp"
#include "silent_server.hpp"
#include "support/panelrig.hpp"
#include "tavro/platform/netif.hpp"
#include "tavro/asio.hpp"

using namespace paneltest;
using namespace tavro;

namespace {

// A prompt store that records what it is asked.
struct FakePrompts final : SystemPrompts {
  std::string saved, src = "shipped";
  int resets = 0;
  Result<std::string> load() override { return {"Hello {{MODELS}}", {}}; }
  std::string render(const std::string& t) override {
    std::string out = t;
    if (auto p = out.find("{{MODELS}}"); p != std::string::npos) out.replace(p, 10, "qwen3:8b");
    return out;
  }
  std::string source() override { return src; }
  Error check(const std::string& t) override {
    if (t.find_first_not_of(" \t\r\n") == std::string::npos) return Error::make("the prompt is empty");
    return checkPromptText(t);  // the size and the encoding as the real store checks them
  }
  Error save(const std::string& t) override {
    if (Error e = check(t)) return e;
    saved = t;
    src = "override";
    return {};
  }
  Error reset() override {
    ++resets;
    src = "shipped";
    return {};
  }
};

std::string localKey(PanelRig& rig) { return rig.panel->localToken(); }
const std::string kAdmin = "Bearer fake-admin-token";

}  // namespace

// The address handed to a browser carries a one-use code, never the key; the key goes into the
// panel origin's storage, never into a cookie (which rides to every other port of this machine).
TEST(PanelAccess, LocalSignInCodeWorksOnceWithinAMinuteAndLeavesTheKeyInThePagesStorage) {
  FakeClock clock;
  PanelRig rig({}, [&](PanelEnv& e) { e.app.clock = &clock; });
  ASSERT_TRUE(rig.listening);
  const std::string& k = rig.panel->localToken();
  EXPECT_EQ(k.size(), 48u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string prefix = rig.base() + "/_tavro/local?k=";
  // the code of a fresh address, and the address without the panel's base
  auto issue = [&](const std::string& path) {
    std::string url = rig.panel->LocalAppURL(path);
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    size_t amp = url.find('&', prefix.size());
    return std::pair{url.substr(prefix.size(), amp - prefix.size()), url.substr(rig.base().size())};
  };
  auto signIn = [&](const std::string& pathAndQuery) { return rig.fetch("GET", pathAndQuery); };
  const std::string stored = "localStorage.setItem(\"tavroLocal\",\"" + k + "\")";
  // where the page goes on to, as the script's text
  auto target = [](const Answer& a) {
    size_t at = a.body.find("location.replace("), end = a.body.find(")</script>");
    return at == std::string::npos || end == std::string::npos ? std::string() : a.body.substr(at + 17, end - at - 17);
  };

  auto [code, address] = issue("/c/1?x");
  EXPECT_EQ(address, "/_tavro/local?k=" + code + "&to=%2Fc%2F1%3Fx");
  EXPECT_EQ(code.size(), 32u);
  EXPECT_EQ(code.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(address.find(k), std::string::npos);
  EXPECT_NE(issue("/").first, issue("/").first);

  struct Case {
    std::string to;  // the "to" of the address, already escaped
    std::string location;
  } redirects[] = {{"%2Fstatus", "\"/status\""},
                   {"", "\"/\""},
                   {"//evil.example/x", "\"/\""},
                   {"http://evil.example/", "\"/\""},
                   {"%2F%3C%2Fscript%3E%22", "\"/\\u003c/script>\\\"\""}};
  for (auto& c : redirects) {
    std::string fresh = issue("").first;
    Answer a = signIn("/_tavro/local?k=" + fresh + (c.to.empty() ? "" : "&to=" + c.to));
    EXPECT_EQ(a.status, 200) << c.to;
    EXPECT_EQ(target(a), c.location) << c.to;
    EXPECT_NE(a.body.find(stored), std::string::npos) << c.to;
    EXPECT_EQ(a.h("set-cookie"), "") << c.to;
    EXPECT_EQ(a.h("cache-control"), "no-store");
    EXPECT_EQ(a.h("referrer-policy"), "no-referrer");
  }

  // once: the same address again is refused, as is every near miss and the key itself
  Answer first = signIn(address);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(target(first), "\"/c/1?x\"");
  std::string other = issue("/").first;
  std::string nearMiss = other.substr(0, other.size() - 1) + (other.back() == '0' ? "1" : "0");
  for (const std::string& q : std::vector<std::string>{address, "/_tavro/local?k=" + nearMiss, "/_tavro/local?k=", "/_tavro/local?k=" + k,
                               "/_tavro/local?k=" + other + "x"}) {
    Answer a = signIn(q);
    EXPECT_EQ(a.status, 403) << q;
    EXPECT_EQ(a.body, "forbidden\n") << q;
    EXPECT_EQ(a.body.find(k), std::string::npos) << q;
  }
  EXPECT_EQ(signIn("/_tavro/local?k=" + other).status, 200) << "a near miss does not use up the code";

  // within the minute it works, at the minute it does not
  std::string late = issue("/").first, onTime = issue("/").first;
  clock.advance(59s);
  EXPECT_EQ(signIn("/_tavro/local?k=" + onTime).status, 200);
  clock.advance(1s);
  EXPECT_EQ(signIn("/_tavro/local?k=" + late).status, 403);

  // the codes kept are bounded: many addresses unused push the oldest out
  std::string oldest = issue("/").first;
  std::vector<std::string> newer;
  for (int i = 0; i < 16; ++i) newer.push_back(issue("/").first);
  EXPECT_EQ(signIn("/_tavro/local?k=" + oldest).status, 403);
  EXPECT_EQ(signIn("/_tavro/local?k=" + newer.front()).status, 200);
  EXPECT_EQ(signIn("/_tavro/local?k=" + newer.back()).status, 200);

  // the key is never written to the log
  EXPECT_EQ(rig.logText().find(k), std::string::npos);
}

TEST(PanelAccess, WhoByLocalKeyRemoteAndChatToken) {
  PanelRig rig;
  PanelRequest r;
  r.remote = "127.0.0.1:5000";
  r.msg.set(kLocalKeyHeader, localKey(rig));
  tavro::access a = rig.panel->who(r);
  EXPECT_TRUE(a.admin() && a.local);
  r.remote = "192.168.1.20:5000";  // the same key from another machine
  a = rig.panel->who(r);
  EXPECT_FALSE(a.admin() || a.local);
  r.remote = "[::1]:5000";
  r.msg.set(kLocalKeyHeader, std::string(48, 'a'));
  EXPECT_FALSE(rig.panel->who(r).local);
  // the key as a cookie (what a server on another port of this machine is sent) makes nobody local
  PanelRequest replay;
  replay.remote = "127.0.0.1:5000";
  replay.msg.set(http::field::cookie, "tavro_local=" + localKey(rig));
  EXPECT_FALSE(rig.panel->who(replay).local);
  PanelRequest anon;
  anon.remote = "127.0.0.1:1";
  EXPECT_EQ(rig.panel->who(anon).role, "");
  // a chat token: asked once, then cached
  int before = roleChecks();
  PanelRequest chat;
  chat.remote = "192.168.1.20:5000";
  chat.msg.set(http::field::authorization, kAdmin);
  EXPECT_EQ(rig.panel->who(chat).role, "admin");
  EXPECT_EQ(rig.panel->who(chat).role, "admin");
  EXPECT_FALSE(rig.panel->who(chat).local);
  EXPECT_EQ(roleChecks(), before + 1);
  // a lower-case scheme word is sent whole as the token, which the chat server refuses
  chat.msg.set(http::field::authorization, "bearer fake-admin-token");
  EXPECT_EQ(rig.panel->who(chat).role, "");
}

TEST(PanelAccess, GateRefusesOtherSitesAndRemoteCallersWithoutSignIn) {
  PanelRig rig;
  std::string port = std::to_string(rig.port);
  struct Case {
    std::string host, remote;
    EnvMap kv;
    int status;
    bool sealed = true;  // this start made sure the built-in administrator password opens nothing
  } cases[] = {
      {"127.0.0.1:" + port, "127.0.0.1:1", {}, 0},
      {"localhost:" + port, "127.0.0.1:1", {}, 0},
      {"[::1]:" + port, "[::1]:1", {}, 0},
      {platform::hostName() + ":" + port, "127.0.0.1:1", {}, 0},
      {"evil.example:" + port, "127.0.0.1:1", {}, 421},
      {"", "127.0.0.1:1", {}, 421},
      {"127.0.0.1:" + port, "192.168.1.20:1", {{"WEBUI_AUTH", "False"}}, 403},
      {"127.0.0.1:" + port, "192.168.1.20:1", {{"WEBUI_AUTH", "True"}}, 0},
      // sign-in on, but admin@localhost may still open with "admin": the network waits
      {"127.0.0.1:" + port, "192.168.1.20:1", {{"WEBUI_AUTH", "True"}}, 503, false},
      {"127.0.0.1:" + port, "127.0.0.1:1", {{"WEBUI_AUTH", "True"}}, 0, false},
  };
  for (auto& c : cases) {
    rig.app->chatSealed = c.sealed;
    rig.set(c.kv.empty() ? EnvMap{{"WEBUI_AUTH", "False"}} : c.kv);
    EXPECT_EQ(rig.panel->gate(c.host, c.remote).first, c.status) << c.host << " from " << c.remote;
  }
  // the network is told why it waits: a start under way, or one that stopped or failed before the check
  rig.set({{"WEBUI_AUTH", "True"}});
  rig.app->chatSealed = false;
  for (Phase phase : {phaseBusy, phaseError, phaseStopped}) {
    rig.app->setPhase(phase, phase == phaseBusy ? "настройка Open WebUI" : "");
    auto [status, text] = rig.panel->gate("127.0.0.1:" + port, std::string("192.168.1.20:1"));
    EXPECT_EQ(status, 503) << phase;
    EXPECT_EQ(text == T("Студия запускается и проверяет пароль администратора чата: попробуйте через минуту"),
              phase == phaseBusy)
        << phase << ": " << text;
  }
  rig.set({{"WEBUI_AUTH", "False"}});
  // over the wire: a rebinding page's Host, for the panel and the chat alike
  for (const char* path : {"/_tavro/", "/c/1", "/api/config"}) {
    Answer a = rig.fetch("GET", path, {{"Host", "evil.example"}});
    EXPECT_EQ(a.status, 421) << path;
  }
}

TEST(PanelAccess, RouteRightsAndReadJSONFailures) {
  FakePrompts prompts;
  auto report = std::make_shared<gpuHealthReport>();
  report->Vendor = "nvidia";
  report->Raw = "raw smi text";
  report->RawTitle = "nvidia-smi -q";
  std::atomic<int> refreshes{0};
  Error refused;  // what the chat answers the next refresh
  PanelRig rig({}, [&](PanelEnv& e) {
    e.prompts = &prompts;
    e.gpuReport = [&] { return report; };
    e.refreshChatModels = [&] {
      ++refreshes;
      return refused;
    };
  });
  ASSERT_TRUE(rig.listening);
  std::map<std::string, std::string> local{{kLocalKeyHeader, localKey(rig)}}, admin{{"Authorization", kAdmin}};
  // gpu: 401 anonymous; raw for the local user only here (the chat admin is admin too)
  EXPECT_EQ(rig.fetch("GET", "/_tavro/api/gpu").status, 401);
  EXPECT_EQ(json::parse(rig.fetch("GET", "/_tavro/api/gpu").body)["error"], "sign in to the chat");
  auto g = json::parse(rig.fetch("POST", "/_tavro/api/gpu", local).body);
  EXPECT_EQ(g["raw"], "raw smi text");
  EXPECT_EQ(g["vendor"], "nvidia");
  // prompt: 403 for anonymous
  Answer denied = rig.fetch("GET", "/_tavro/api/prompt");
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(json::parse(denied.body)["error"], "administrator rights needed");
  EXPECT_EQ(denied.h("content-type"), "application/json; charset=utf-8");
  Answer got = rig.fetch("GET", "/_tavro/api/prompt", admin);
  EXPECT_EQ(got.h("cache-control"), "no-store");
  EXPECT_EQ(json::parse(got.body), json({{"template", "Hello {{MODELS}}"}, {"applied", "Hello qwen3:8b"}, {"source", "shipped"}}));
  // readJSON: wrong method, bad JSON, a body over 1 MiB, unknown op
  struct Bad {
    std::string method, body, error;
  } bad[] = {{"PUT", "{}", "POST"},
             {"POST", "{not json", ""},
             {"POST", "{\"op\":\"save\",\"text\":\"" + std::string(2 << 20, 'a') + "\"}", "http: request body too large"},
             {"POST", "{\"op\":\"dance\"}", "op"},
             {"POST", "{\"OP\":\"save\",\"Text\":\"   \"}", "the prompt is empty"}};
  for (auto& b : bad) {
    Answer a = rig.fetch(b.method, "/_tavro/api/prompt", local, b.body);
    EXPECT_EQ(a.status, 400) << b.method << " " << b.body.substr(0, 30);
    if (!b.error.empty()) {
      EXPECT_EQ(json::parse(a.body)["error"], b.error);
    }
  }
  // the server goes on serving after a refused large body
  EXPECT_EQ(rig.fetch("GET", "/_tavro/").status, 200);
  // preview drops the byte-order mark, fills the placeholders and saves nothing
  Answer pv = rig.fetch("POST", "/_tavro/api/prompt", local, json({{"op", "preview"}, {"text", "\xEF\xBB\xBFHi {{MODELS}}"}}).dump());
  EXPECT_EQ(json::parse(pv.body), json({{"template", "Hi {{MODELS}}"}, {"applied", "Hi qwen3:8b"}, {"source", "shipped"}}));
  EXPECT_EQ(prompts.saved, "");
  // an imported file comes as its bytes: one that is not UTF-8 meets the check that says so
  struct Imported {
    std::string body;
    int status;
    json answer;
  } imports[] = {
      {R"({"op":"preview","bytes":"77u/SGkge3tNT0RFTFN9fQ=="})", 200,  // a mark, then "Hi {{MODELS}}"
       {{"template", "Hi {{MODELS}}"}, {"applied", "Hi qwen3:8b"}, {"source", "shipped"}}},
      {R"({"op":"preview","bytes":"UHJpdmV0IOfl7CE="})", 400, {{"error", "This is not a UTF-8 text file"}}},  // cp1251
      {R"({"op":"save","bytes":"UHJpdmV0IOfl7CE="})", 400, {{"error", "This is not a UTF-8 text file"}}},
      {R"({"op":"preview","bytes":"not base64!","text":"Hi"})", 400, {{"error", "The file could not be read"}}},
      {R"({"op":"save","bytes":"data:"})", 400, {{"error", "The file could not be read"}}},  // an empty file's data address
      {R"({"op":"save","bytes":"ICAg"})", 400, {{"error", "the prompt is empty"}}},  // three blanks
  };
  for (auto& c : imports) {
    Answer a = rig.fetch("POST", "/_tavro/api/prompt", local, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(json::parse(a.body), c.answer) << c.body;
  }
  EXPECT_EQ(prompts.saved, "");
  // save while stopped, reset while running
  Answer sv = rig.fetch("POST", "/_tavro/api/prompt", local, R"({"op":"save","text":"New"})");
  EXPECT_EQ(json::parse(sv.body), json({{"ok", true}, {"msg", "Saved: applies at the next start"}}));
  EXPECT_EQ(prompts.saved, "New");
  rig.app->setPhase(phaseRunning);
  Answer rs = rig.fetch("POST", "/_tavro/api/prompt", admin, R"({"op":"reset"})");
  EXPECT_EQ(json::parse(rs.body), json({{"ok", true}, {"msg", "Applied to the chat"}}));
  EXPECT_EQ(refreshes, 1) << "the chat took it before the answer said so";
  // a chat that refuses the new presets: the answer tells why, and what is kept
  refused = Error::make("POST /api/v1/models/model/update: 403 Use of API key is not enabled in the environment.");
  Answer no = rig.fetch("POST", "/_tavro/api/prompt", admin, R"({"op":"save","text":"Newer"})");
  EXPECT_EQ(no.status, 502);
  EXPECT_EQ(json::parse(no.body)["error"],
            "Saved, but the chat did not take the prompt (POST /api/v1/models/model/update: 403 Use of API key is not "
            "enabled in the environment.): it applies at the next start");
  EXPECT_EQ(prompts.saved, "Newer");
  EXPECT_EQ(refreshes, 2);
  EXPECT_NE(rig.logText().find("system prompt: save (override)"), std::string::npos);
  EXPECT_NE(rig.logText().find("system prompt: reset (shipped)"), std::string::npos);
}

// Browsers send the local cookie to every port of 127.0.0.1 (one "site"), so a page of ComfyUI, the
// chat's own port or a dev server could post as the local administrator but for these checks.
TEST(PanelAccess, WritesFromPagesOfOtherOriginsAndBodiesOtherThanJsonAreRefused) {
  FakePrompts prompts;
  PanelRig rig({}, [&](PanelEnv& e) { e.prompts = &prompts; });
  ASSERT_TRUE(rig.listening);
  const std::string refusedText = "A request from a page of another site was refused";
  const auto cases = originCases(rig);
  const char* routes[] = {"/_tavro/api/settings", "/_tavro/api/models",  "/_tavro/api/printers",
                          "/_tavro/api/action",   "/_tavro/api/prompt",  "/_tavro/api/queue",
                          "/_tavro/api/state",    "/_tavro/api/gpu",     "/_tavro/"};
  for (auto& c : cases)
    for (const char* route : routes) {
      SCOPED_TRACE(std::string(c.what) + " " + route);
      auto h = c.headers;
      h[kLocalKeyHeader] = localKey(rig);
      Answer a = rig.fetch("POST", route, h, R"({"op":"save","text":"Taken"})");
      bool refused = a.status == 403 && a.body.find(refusedText) != std::string::npos;
      EXPECT_EQ(refused, c.refused) << a.status << " " << a.body;
    }
  EXPECT_NE(prompts.saved, "");  // the callers that are no foreign page were served
  // a refused write changed nothing
  prompts.saved.clear();
  EXPECT_EQ(rig.fetch("POST", "/_tavro/api/prompt", {{kLocalKeyHeader, localKey(rig)}, {"Origin", "http://127.0.0.1:8188"}},
                      R"({"op":"save","text":"Taken"})")
                .status,
            403);
  EXPECT_EQ(prompts.saved, "");
  // reading stays open to every page of this machine, as before
  EXPECT_EQ(rig.fetch("GET", "/_tavro/api/state", {{"Sec-Fetch-Site", "same-site"}}).status, 200);
  // a body a page elsewhere can send without asking is no JSON body, whoever sends it
  for (const char* type : {"text/plain", "text/plain;charset=UTF-8", "application/x-www-form-urlencoded",
                           "multipart/form-data; boundary=x", "application/jsonx"}) {
    SCOPED_TRACE(type);
    Answer a = rig.fetch("POST", "/_tavro/api/prompt", {{kLocalKeyHeader, localKey(rig)}, {"Content-Type", type}},
                         R"({"op":"save","text":"Taken"})");
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(json::parse(a.body)["error"], "Content-Type: application/json");
  }
  EXPECT_EQ(prompts.saved, "");
  Answer typed = rig.fetch("POST", "/_tavro/api/prompt",
                           {{kLocalKeyHeader, localKey(rig)}, {"Content-Type", "Application/JSON; charset=utf-8"}},
                           R"({"op":"save","text":"Typed"})");
  EXPECT_EQ(typed.status, 200) << typed.body;
  EXPECT_EQ(prompts.saved, "Typed");
}

// The chat server signs up anyone when sign-in is on and keeps new accounts "pending": only an
// account it approved ("user", "admin") is signed in to the panel.
TEST(PanelAccess, OnlyApprovedAccountsAreSignedIn) {
  auto report = std::make_shared<gpuHealthReport>();
  report->Vendor = "nvidia";
  PanelRig rig({}, [&](PanelEnv& e) { e.gpuReport = [&] { return report; }; });
  ASSERT_TRUE(rig.listening);
  struct Case {
    const char* token;
    std::string role;
    long queue, gpu;
  } cases[] = {
      {"fake-admin-token", "admin", 200, 200},
      {"fake-user-token", "user", 403, 200},  // signed in; job j1 is not hers to move
      {"fake-pending-token", "", 401, 401},     {"fake-no-role-token", "", 401, 401},
      {"fake-odd-role-token", "", 401, 401},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.token);
    std::map<std::string, std::string> h{{"Authorization", std::string("Bearer ") + c.token}};
    json doc = json::parse(rig.fetch("GET", "/_tavro/api/state", h).body);
    EXPECT_EQ(doc["role"], c.role);
    EXPECT_EQ(doc["admin"], c.role == "admin");
    EXPECT_EQ(rig.fetch("POST", "/_tavro/api/queue", h, R"({"op":"move","id":"j1"})").status, c.queue);
    EXPECT_EQ(rig.fetch("GET", "/_tavro/api/gpu", h).status, c.gpu);
  }
}

// With the chat server stopped or starting nobody can be told to sign in: the token may well be
// good. Every refusal that hangs on the role check says the chat is not running; once the chat
// answers, a token it refuses, or fails on (500: it runs), is refused as before.
TEST(PanelAccess, WithTheChatNotRunningRefusalsSaySoInsteadOfAskingToSignIn) {
  auto report = std::make_shared<gpuHealthReport>();
  FakePrompts prompts;
  PanelRig rig({}, [&](PanelEnv& e) {
    e.gpuReport = [&] { return report; };
    e.prompts = &prompts;
  });
  ASSERT_TRUE(rig.listening);
  rig.chat(fakes::freePorts(1));  // nothing listens there
  const std::string down = "The chat is not running, so the studio cannot tell who you are. Start the studio or wait until it has started";
  struct Case {
    std::string method, path, body;
    int refused;  // when the chat answers and refuses the token
  } cases[] = {
      {"GET", "/_tavro/api/settings", "", 403}, {"GET", "/_tavro/api/printers", "", 403},
      {"GET", "/_tavro/api/models", "", 403},   {"GET", "/_tavro/api/gpu", "", 401},
      {"GET", "/_tavro/api/prompt", "", 403},   {"POST", "/_tavro/api/queue", R"({"op":"move","id":"j1"})", 401},
      {"POST", "/_tavro/api/action", R"({"op":"start"})", 403},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::map<std::string, std::string> h{{"Authorization", "Bearer phone-admin-" + std::to_string(n++)}};
    Answer a = rig.fetch(c.method, c.path, h, c.body);
    EXPECT_EQ(a.status, 503) << a.body;
    EXPECT_EQ(json::parse(a.body)["error"], down);
    // the state document still comes, as for anyone
    EXPECT_EQ(rig.fetch("GET", "/_tavro/api/state", h).status, 200);
  }
  rig.chat(fakeChatPort());
  for (const char* token : {"Bearer fake-pending-token", "Bearer fake-failing-token"})
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(token) + " " + c.path);
      Answer a = rig.fetch(c.method, c.path, {{"Authorization", token}}, c.body);
      EXPECT_EQ(a.status, c.refused) << a.body;
      EXPECT_NE(json::parse(a.body)["error"], down);
    }
}

// After a restart the chat answers again within seconds: "the chat is not running" ends with its
// first answer, not when the role check's entry would have run out.
TEST(PanelAccess, TheChatNotRunningEndsWhenTheChatAnswersAgain) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  rig.chat(fakes::freePorts(1));  // stopped: nothing listens there
  std::map<std::string, std::string> h{{"Authorization", kAdmin}};
  Answer a = rig.fetch("GET", "/_tavro/api/settings", h);
  ASSERT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(rig.fetch("POST", "/_tavro/api/action", h, R"({"op":"start"})").status, 503) << "still down";
  rig.chat(fakeChatPort());  // started again
  auto began = std::chrono::steady_clock::now();
  a = rig.fetch("GET", "/_tavro/api/settings", h);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  a = rig.fetch("GET", "/_tavro/api/printers", h);
  EXPECT_EQ(a.status, 200) << a.body;
  a = rig.fetch("GET", "/_tavro/api/prompt", h);
  EXPECT_EQ(a.status, 500) << a.body;  // past the caller: this rig has no prompt files
}

// Tokens nobody signed in with, however many, never push out a signed-in user's role: the
// expired and the failed answers go first, then the oldest.
TEST(PanelAccess, UnknownTokensNeverFlushTheRolesOfSignedInUsers) {
  PanelRig rig({}, [](PanelEnv& e) { e.rolesKept = 8; });
  ASSERT_TRUE(rig.listening);
  PanelRequest chat;
  chat.remote = "192.168.1.20:5000";
  chat.msg.set(http::field::authorization, kAdmin);
  int before = roleChecks();
  EXPECT_EQ(rig.panel->who(chat).role, "admin");
  PanelRequest other = chat;
  for (int i = 0; i < 40; ++i) {
    other.msg.set(http::field::authorization, "Bearer random-" + std::to_string(i));
    EXPECT_EQ(rig.panel->who(other).role, "");
  }
  EXPECT_EQ(rig.panel->who(chat).role, "admin");
  EXPECT_EQ(roleChecks() - before, 41) << "the signed-in user's role was asked again";
}

// A bare "Bearer" is a page nobody signed in to: nothing to ask. A failed check is kept a while.
TEST(PanelAccess, RoleChecksAskOnlyForATokenAndRememberFailures) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  struct Case {
    const char* header;
    int asks;
  } cases[] = {{"Bearer", 0}, {"Bearer ", 0}, {"Bearer   ", 0}, {"Bearer fake-failing-token", 1},
               {"Bearer fake-user-token", 1}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.header);
    int before = roleChecks();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.fetch("GET", "/_tavro/api/state", {{"Authorization", c.header}}).status, 200);
    EXPECT_EQ(roleChecks() - before, c.asks);
  }
}

// Work that waits on another server never holds the routes: with a chat server that takes
// connections and never answers, and provider checks that hang, the local caller is answered at once.
TEST(PanelServer, TheLocalCallerIsAnsweredWhileOtherServersHang) {
  std::atomic<bool> release{false};
  std::atomic<int> checks{0};
  // a provider that hangs for one key and answers at once for any other
  auto hang = [&](const std::string& key) {
    if (key != "hang") return std::string("fine");
    ++checks;
    testutil::waitFor([&] { return release.load(); }, 30s);
    return std::string("late");
  };
  PanelRig rig({}, [&](PanelEnv& e) {
    e.actions.openRouterKeyInfo = hang;
    e.actions.xaiKeyInfo = hang;
    // nothing restarts, nothing reaches a cloud
    e.settings.reload = [] { return Error{}; };
    e.settings.autostartEnabled = [] { return false; };
    e.settings.setAutostart = [](bool) { return Error{}; };
    e.settings.openRouter = [] { return std::make_pair(std::optional<std::vector<orModel>>{}, false); };
    e.settings.xai = [](const std::string&) { return std::vector<xaiModel>{}; };
    e.settings.catalog = [] { return Catalog{}; };
    e.settings.totalRAM = [] { return int64_t{32768}; };
    e.actions.slicers = [](bool) { return std::vector<Slicer>{}; };
    e.actions.addFromHF = [](const std::string&) { return Result<std::string>{"added", {}}; };
  });
  ASSERT_TRUE(rig.listening);
  auto hung = std::make_unique<fakes::SilentServer>();
  fakes::SilentServer& silent = *hung;
  rig.chat(silent.port());
  std::map<std::string, std::string> local{{kLocalKeyHeader, localKey(rig)}};
  std::vector<std::thread> callers;
  // phones with tokens nobody has seen: their role checks wait on the silent chat server
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&rig, i] {
      tavro::HttpRequest r;
      r.url = rig.base() + "/_tavro/api/state";
      r.headers = {{"Authorization", "Bearer phone-" + std::to_string(i)}};
      r.timeout = 60s;
      (void)tavro::curlClient().send(r);
    });
  EXPECT_TRUE(testutil::waitFor([&] { return silent.accepted() >= 4; }, 10s));
  struct Ask {
    std::string method, path, body;
    int status;
    std::chrono::milliseconds within;
  };
  auto answered = [&](const Ask& a) {
    SCOPED_TRACE(a.method + " " + a.path + " " + a.body);
    auto t0 = std::chrono::steady_clock::now();
    Answer got = rig.fetch(a.method, a.path, local, a.body);
    EXPECT_EQ(got.status, a.status) << got.body;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, a.within);
  };
  // the local caller's own work that may wait on a server is answered in the time it takes,
  // never queued behind the phones' role checks
  for (const Ask& a : std::vector<Ask>{{"POST", "/_tavro/api/action", R"({"op":"check_or","key":"k"})", 200, 2s},
                                       {"POST", "/_tavro/api/action", R"({"op":"check_xai","key":"k"})", 200, 2s},
                                       {"POST", "/_tavro/api/action", R"({"op":"hf_add","link":"a/b"})", 200, 2s},
                                       // the build's stand-in refuses the check at once
                                       {"POST", "/_tavro/api/action", R"({"op":"app_update"})", 502, 2s},
                                       // no models page in this rig: the route says so at once
                                       {"GET", "/_tavro/api/models", "", 500, 2s},
                                       {"GET", "/_tavro/api/state", "", 200, 1s}})
    answered(a);
  for (int i = 0; i < 4; ++i)
    callers.emplace_back([&rig, &local, i] {
      tavro::HttpRequest r;
      r.method = "POST";
      r.url = rig.base() + "/_tavro/api/action";
      r.headers = local;
      r.headers["Content-Type"] = "application/json";
      r.body = i % 2 ? R"({"op":"check_or","key":"hang"})" : R"({"op":"check_xai","key":"hang"})";
      r.timeout = 60s;
      (void)tavro::curlClient().send(r);
    });
  // every thread for such work is taken
  EXPECT_TRUE(testutil::waitFor([&] { return checks >= 4; }, 10s));
  // what waits on no other server (a cached update, a disk scan) is not held with them
  for (const Ask& a : std::vector<Ask>{{"GET", "/_tavro/api/state", "", 200, 1s},
                                       {"GET", "/_tavro/api/settings", "", 200, 1s},
                                       {"GET", "/_tavro/api/printers", "", 200, 1s},
                                       {"POST", "/_tavro/api/action", R"({"op":"start"})", 200, 1s},
                                       {"POST", "/_tavro/api/action", R"({"op":"slicers_rescan"})", 200, 1s},
                                       {"POST", "/_tavro/api/action", R"({"op":"update"})", 409, 1s},
                                       {"POST", "/_tavro/api/settings", R"({"values":{"IMAGE_STEPS":"30"}})", 200, 1s}})
    answered(a);
  // a page nobody signed in to is answered too, and asks the hanging server nothing
  int took = silent.accepted();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.fetch("GET", "/_tavro/api/state", {{"Authorization", "Bearer"}}).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(silent.accepted(), took);
  release = true;
  rig.chat(fakeChatPort());
  hung.reset();  // the waiting role checks end with their connections
  for (auto& t : callers) t.join();
}

TEST(PanelAccess, WithoutTheirPartsTheRoutesSayWhatIsMissing) {
  PanelRig rig;  // the start-up's stand-in for the prompt files, no card report
  StandInSystemPrompts none;
  PanelRig withStandIn({}, [&](PanelEnv& e) { e.prompts = &none; });
  std::map<std::string, std::string> local{{kLocalKeyHeader, localKey(withStandIn)}};
  Answer a = withStandIn.fetch("GET", "/_tavro/api/prompt", local);
  EXPECT_EQ(a.status, 500);
  Answer s = withStandIn.fetch("POST", "/_tavro/api/prompt", local, R"({"op":"save","text":"x"})");
  EXPECT_EQ(s.status, 400);
  EXPECT_EQ(json::parse(s.body)["error"], "the system prompt is not available in this build yet");
  EXPECT_EQ(rig.fetch("GET", "/_tavro/api/gpu", {{kLocalKeyHeader, localKey(rig)}}).status, 500);
}

TEST(PanelFiles, IconsQrViewerAndAppFiles) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  Answer a = rig.fetch("GET", "/_tavro/icons/ollama-dark");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.h("cache-control"), "max-age=86400");
  EXPECT_EQ(a.body.rfind("<svg", 0), 0u);
  EXPECT_EQ(rig.fetch("GET", "/_tavro/icons/ollama-dark.png").body, a.body);
  EXPECT_EQ(rig.fetch("GET", "/_tavro/icons/sub/ollama-dark.png").body, a.body);
  EXPECT_NE(rig.fetch("GET", "/_tavro/icons/ollama-light.png").body, a.body);
  EXPECT_EQ(rig.fetch("GET", "/_tavro/icons/unknown.png").status, 404);
  for (const char* n : {"amd", "bambulab", "comfyui", "cura", "grok", "huggingface", "nvidia", "ollama", "openrouter",
                        "openwebui", "orcaslicer", "prusaslicer", "voron"})
    for (const char* t : {"-dark", "-light"})
      EXPECT_EQ(rig.fetch("GET", std::string("/_tavro/icons/") + n + t + ".png").status, 200) << n << t;

  std::string lan = lanURL(*rig.app->config());
  struct Q {
    std::string query, text;
  } qs[] = {{"?path=/_tavro/scan", lan + "/_tavro/scan"},
            {"?path=/_tavro/../etc", lan},
            {"?path=/_tavro/scan%3Fx=1", lan},
            {"?path=/c/1", lan},
            {"", lan}};
  for (auto& q : qs) {
    Answer svg = rig.fetch("GET", "/_tavro/api/qr.svg" + q.query);
    EXPECT_EQ(svg.h("content-type"), "image/svg+xml");
    EXPECT_EQ(svg.h("cache-control"), "no-store");
    EXPECT_EQ(svg.body, qrSVG(q.text).value) << q.query;
  }
  // the drawing: quiet zone, one module per dark cell
  QRcode* code = QRcode_encodeString8bit(lan.c_str(), 0, QR_ECLEVEL_M);
  ASSERT_NE(code, nullptr);
  int n = code->width, dark = 0;
  for (int i = 0; i < n * n; ++i) dark += code->data[i] & 1;
  std::string svg = qrSVG(lan).value;
  EXPECT_NE(svg.find("viewBox=\"-4 -4 " + std::to_string(n + 8) + " " + std::to_string(n + 8) + "\""), std::string::npos);
  size_t count = 0;
  for (size_t p = svg.find("h1v1h-1z"); p != std::string::npos; p = svg.find("h1v1h-1z", p + 1)) ++count;
  EXPECT_EQ(count, static_cast<size_t>(dark));
  QRcode_free(code);

  Answer mv = rig.fetch("GET", "/_tavro/vendor/model-viewer.min.js");
  EXPECT_EQ(mv.status, 200);
  EXPECT_EQ(mv.h("access-control-allow-origin"), "*");
  EXPECT_EQ(mv.h("content-type"), "text/javascript; charset=utf-8");
  EXPECT_GT(mv.body.size(), 500000u);
  EXPECT_NE(mv.body.find("model-viewer"), std::string::npos);

  Answer app = rig.fetch("GET", "/_tavro/app/");
  EXPECT_EQ(app.body, testutil::get(fs::path(TAVRO_SOURCE_DIR) / "launcher/web/index.html"));
  EXPECT_EQ(app.h("cache-control"), "no-cache");
  EXPECT_EQ(rig.fetch("GET", "/_tavro/app/missing.js").status, 404);
}

TEST(PanelServer, MalformedAndSlowClientsAreCutOffAndOthersServed) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  asio::io_context ioc;
  auto connect = [&] {
    asio::ip::tcp::socket s(ioc);
    s.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(rig.port)});
    return s;
  };
  auto readAll = [](asio::ip::tcp::socket& s) {
    std::string out;
    beast::error_code ec;
    char b[4096];
    for (;;) {
      size_t n = s.read_some(asio::buffer(b), ec);
      if (ec) break;
      out.append(b, n);
    }
    return out;
  };
  // a header flood
  auto flood = connect();
  std::string req = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 3000; ++i) req += "X-Flood-" + std::to_string(i) + ": " + std::string(40, 'f') + "\r\n";
  beast::error_code ec;
  asio::write(flood, asio::buffer(req + "\r\n"), ec);
  EXPECT_EQ(readAll(flood).rfind("HTTP/1.1 400", 0), 0u);
  // garbage
  auto junk = connect();
  asio::write(junk, asio::buffer(std::string("\x01\x02 nonsense\r\n\r\n")), ec);
  EXPECT_EQ(readAll(junk).rfind("HTTP/1.1 400", 0), 0u);
  // one byte a second never completes a header: cut at the header time-out (1 s here)
  auto slow = connect();
  auto start = std::chrono::steady_clock::now();
  std::string head = "GET /_tavro/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool cut = false;
  for (char c : head) {
    if (asio::write(slow, asio::buffer(&c, 1), ec), ec) {
      cut = true;
      break;
    }
    // meanwhile others are served
    EXPECT_EQ(rig.fetch("GET", "/_tavro/").status, 200);
    std::this_thread::sleep_for(100ms);
    if (std::chrono::steady_clock::now() - start > 3s) break;
  }
  if (!cut) {
    slow.non_blocking(true);
    char b[16];
    slow.read_some(asio::buffer(b), ec);
    cut = ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The LAN address a phone reaches: the first private IPv4 address of an interface that is up,
// past loopback and every virtual adapter of Windows and Linux alike.
TEST(PanelFiles, TheLanAddressSkipsVirtualAdapters) {
  using Itf = platform::NetInterface;
  struct Case {
    std::string why;
    std::vector<Itf> interfaces;
    std::string want;
  };
  const Itf lan{"enp3s0", true, false, {"fe80::1", "192.168.1.20"}};
  for (auto& c : std::vector<Case>{
           {"the home network", {{"lo", true, true, {"127.0.0.1"}}, lan}, "192.168.1.20"},
           {"libvirt's bridge first", {{"virbr0", true, false, {"192.168.122.1"}}, lan}, "192.168.1.20"},
           {"VirtualBox host-only", {{"vboxnet0", true, false, {"192.168.56.1"}}, lan}, "192.168.1.20"},
           {"VMware", {{"vmnet8", true, false, {"172.16.5.1"}}, lan}, "192.168.1.20"},
           {"Docker", {{"docker0", true, false, {"172.17.0.1"}}, {"br-4f1a2b", true, false, {"172.18.0.1"}},
                       {"veth12ab", true, false, {"10.0.0.2"}}, lan},
            "192.168.1.20"},
           {"LXD, Podman and a WireGuard tunnel", {{"lxdbr0", true, false, {"10.10.10.1"}}, {"podman0", true, false, {"10.88.0.1"}},
                                                  {"wg0", true, false, {"10.6.0.2"}}, {"tun0", true, false, {"10.8.0.2"}}, lan},
            "192.168.1.20"},
           {"Windows' virtual switch", {{"vEthernet (WSL)", true, false, {"172.20.0.1"}}, lan}, "192.168.1.20"},
           {"NordVPN's NordLynx", {{"nordlynx", true, false, {"10.5.0.2"}}, lan}, "192.168.1.20"},
           {"Proton VPN and its kill switch", {{"proton0", true, false, {"10.2.0.2"}},
                                               {"pvpnksintrf0", true, false, {"100.85.0.1"}}, lan},
            "192.168.1.20"},
           {"Cisco AnyConnect", {{"cscotun0", true, false, {"10.200.1.7"}}, lan}, "192.168.1.20"},
           {"GlobalProtect", {{"gpd0", true, false, {"10.31.4.9"}}, lan}, "192.168.1.20"},
           {"NetBird", {{"wt0", true, false, {"100.64.0.3", "10.64.0.3"}}, lan}, "192.168.1.20"},
           {"Waydroid and Anbox", {{"waydroid0", true, false, {"192.168.240.1"}},
                                   {"anbox0", true, false, {"192.168.250.1"}}, lan},
            "192.168.1.20"},
           {"Multipass", {{"mpqemubr0", true, false, {"10.101.85.1"}}, lan}, "192.168.1.20"},
           {"Wi-Fi and Ethernet by both kinds of name",
            {{"wlan0", true, false, {"192.168.0.5"}}, {"eth0", true, false, {"10.0.0.4"}}}, "192.168.0.5"},
           {"a predictable Wi-Fi name", {{"wlp2s0", true, false, {"192.168.0.6"}}, lan}, "192.168.0.6"},
           {"a predictable Ethernet name", {{"enp0s31f6", true, false, {"10.0.0.9"}}}, "10.0.0.9"},
           {"a mobile modem", {{"wwan0", true, false, {"10.170.3.2"}}}, "10.170.3.2"},
           {"a real bridge keeps its name", {{"br0", true, false, {"10.1.2.3"}}}, "10.1.2.3"},
           {"an adapter that is down", {{"wlp2s0", false, false, {"192.168.0.5"}}, lan}, "192.168.1.20"},
           {"a mapped address reads as IPv4", {{"eth0", true, false, {"::ffff:10.0.0.7"}}}, "10.0.0.7"},
           {"public addresses are not the LAN", {{"eth0", true, false, {"203.0.113.9", "172.32.0.1"}}}, "studio-pc"},
           {"only virtual adapters", {{"virbr0", true, false, {"192.168.122.1"}}}, "studio-pc"},
       })
    EXPECT_EQ(lanIPOf(c.interfaces, "studio-pc"), c.want) << c.why;
}

// An action's body (up to 1 MiB) is parsed only for a caller known to be allowed to act: the lane of
// every other caller comes from the path and the caller, and the route refuses before it reads.
TEST(PanelAccess, AnActionsBodyIsReadOnlyForACallerWhoMayAct) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  const std::string broken = "{\"op\":\"start\"," + std::string(1000, '[');
  EXPECT_EQ(rig.fetch("POST", "/_tavro/api/action", {{"Content-Type", "application/json"}}, broken).status, 403);
  EXPECT_EQ(rig.fetch("POST", "/_tavro/api/action",
                      {{"Content-Type", "application/json"}, {kLocalKeyHeader, rig.panel->localToken()}}, broken)
                .status,
            400);
  struct Case {
    std::string remote, body;
    bool localKey;
    Panel::Lane lane;
  } cases[] = {
      {"192.168.1.9:5000", R"({"op":"start"})", false, Panel::Lane::OtherWaits},
      {"192.168.1.9:5000", R"({"op":"check_or"})", true, Panel::Lane::OtherWaits},  // the key is this machine's only
      {"127.0.0.1:5000", R"({"op":"start"})", true, Panel::Lane::Local},
      {"127.0.0.1:5000", R"({"op":"check_or"})", true, Panel::Lane::LocalWaits},
      // a program here without the key: not the owner's lanes, nor the network's, which give way
      {"127.0.0.1:5000", R"({"op":"start"})", false, Panel::Lane::HereWaits},
  };
  for (const Case& c : cases) {
    PanelRequest r;
    r.remote = c.remote;
    r.msg.method(http::verb::post);
    r.msg.target("/_tavro/api/action");
    r.msg.body() = c.body;
    if (c.localKey) r.msg.set(kLocalKeyHeader, rig.panel->localToken());
    EXPECT_EQ(rig.panel->laneOf(r), c.lane) << c.remote << " " << c.body;
  }
  PanelRequest poll;
  poll.msg.method(http::verb::get);
  poll.msg.target("/_tavro/api/state");
  poll.remote = "127.0.0.1:5000";
  EXPECT_EQ(rig.panel->laneOf(poll), Panel::Lane::Here) << "a state poll here without the key";
  poll.remote = "192.168.1.9:5000";
  EXPECT_EQ(rig.panel->laneOf(poll), Panel::Lane::Routes);
}
