#include <gtest/gtest.h>

#include "support/countingupstream.hpp"
#include "support/faketools.hpp"
#include "support/panelrig.hpp"
#include "core/settings.hpp"
#include "services/clients.hpp"
#include "tavro/asio.hpp"
#include "tavro/clock.hpp"
#include "tavro/fmt.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/testing/own_test.hpp"
#include "tavro/strings.hpp"

#include <unistd.h>

#include <optional>

using namespace paneltest;
using namespace tavro;

namespace {

const std::string kShell = [] {
  return testutil::get(fs::path(TAVRO_SOURCE_DIR) / "launcher/web/index.html");
}();

bool isShell(const Answer& a) { return a.status == 200 && a.body == kShell && a.h("cache-control") == "no-store"; }
// from the fake chat server: its page, its echo, its public settings or its refusal
bool isChat(const Answer& a) {
  for (const char* mark : {"chat ", "\"path\"", "\"features\"", "\"detail\""})
    if (a.body.find(mark) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(PanelAddress, ListenAddressAndUserAddress) {
  struct Case {
    EnvMap kv;
    std::string addr, url;
  } cases[] = {
      {{{"BIND_HOST", "127.0.0.1"}, {"PANEL_PORT", " 9000 "}}, "127.0.0.1:9000", "http://127.0.0.1:9000"},
      {{{"BIND_HOST", ""}, {"PANEL_PORT", ""}}, ":8081", "http://127.0.0.1:8081"},
      {{{"BIND_HOST", "::1"}, {"PANEL_PORT", "8081"}}, "[::1]:8081", "http://127.0.0.1:8081"},
      {{{"BIND_HOST", "[::1]"}, {"PANEL_PORT", "8081"}}, "[::1]:8081", "http://127.0.0.1:8081"},
      {{{"BIND_HOST", "0.0.0.0"}, {"PANEL_PORT", "8081"}}, "0.0.0.0:8081", "http://" + lanIP() + ":8081"},
      // no port: 8081, as the window opens it
      {{{"BIND_HOST", "127.0.0.1"}, {"PANEL_PORT", "abc"}}, "127.0.0.1:8081", "http://127.0.0.1:8081"},
      {{{"BIND_HOST", "127.0.0.1"}, {"PANEL_PORT", "99999"}}, "127.0.0.1:8081", "http://127.0.0.1:8081"},
      {{{"BIND_HOST", "127.0.0.1"}, {"PANEL_PORT", "0"}}, "127.0.0.1:8081", "http://127.0.0.1:8081"},
      {{{"BIND_HOST", "127.0.0.1"}, {"PANEL_PORT", "+9000"}}, "127.0.0.1:9000", "http://127.0.0.1:9000"},
  };
  for (auto& c : cases) {
    Config cfg(c.kv);
    EXPECT_EQ(panelAddr(cfg), c.addr);
    EXPECT_EQ(panelURL(cfg), c.url);
    bool bad = c.kv["PANEL_PORT"] == "abc" || c.kv["PANEL_PORT"] == "99999" || c.kv["PANEL_PORT"] == "0";
    std::string w = panelPortWarning(cfg);
    EXPECT_EQ(!w.empty(), bad) << c.kv["PANEL_PORT"] << ": " << w;
    if (bad) {
      EXPECT_NE(w.find("\"" + c.kv["PANEL_PORT"] + "\""), std::string::npos) << w;
    }
  }
}

TEST(PanelFrameGuard, ScriptGoesAfterTheHeadTagOrFirst) {
  std::string s = withFrameGuard("");
  std::string script = s;  // the script alone
  ASSERT_EQ(script.rfind("<script>", 0), 0u);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<html><head><title>", "<html><head>" + script + "<title>"},
      {"<HTML><HEAD lang=x><TITLE>", "<HTML><HEAD lang=x>" + script + "<TITLE>"},
      {"<p>no head here</p>", script + "<p>no head here</p>"},
      {"<html><head", script + "<html><head"},  // no ">" after it
      {std::string(4096, ' ') + "<head>", script + std::string(4096, ' ') + "<head>"},
      {std::string(4090, ' ') + "<head>", std::string(4090, ' ') + "<head>" + script},
  };
  for (auto& c : cases) EXPECT_EQ(withFrameGuard(c.in), c.out) << c.in.substr(0, 40);
  EXPECT_NE(script.find("tavroTop"), std::string::npos);
  EXPECT_NE(script.find("tavro_frame=; max-age=0; path=/; samesite=strict"), std::string::npos);
}

TEST(PanelRoutes, ShellOrChatByFetchMetadataAcceptAndFrameCookie) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  using H = std::map<std::string, std::string>;
  struct Case {
    std::string method, path;
    H headers;
    bool shell;
  } cases[] = {
      {"GET", "/", {{"Sec-Fetch-Dest", "document"}}, true},
      {"GET", "/c/abc123", {{"Sec-Fetch-Dest", "document"}}, true},
      {"GET", "/c/abc123", {{"Sec-Fetch-Dest", "iframe"}}, false},
      {"GET", "/api/config", {{"Sec-Fetch-Dest", "document"}, {"Accept", "text/html"}}, false},
      {"GET", "/ws/x", {{"Accept", "text/html"}}, false},
      {"GET", "/c/1", {{"Accept", "text/html,application/xhtml+xml"}}, true},
      {"GET", "/c/1", {{"Accept", "text/html"}, {"Cookie", "a=b; tavro_frame=1"}}, false},
      {"GET", "/c/1", {{"Accept", "application/json"}}, false},
      {"POST", "/_fake/echo", {{"Accept", "text/html"}}, false},
      {"POST", "/_tavro/nothing/here", {}, true},
      {"GET", "/_tavro/api/state/", {}, true},
      {"GET", "/_tavro/", {}, true},
  };
  for (auto& c : cases) {
    Answer a = rig.fetch(c.method, c.path, c.headers);
    EXPECT_EQ(isShell(a), c.shell) << c.method << " " << c.path << " -> " << a.status << " " << a.body.substr(0, 80);
    if (!c.shell) {
      EXPECT_TRUE(isChat(a)) << c.path << ": " << a.body.substr(0, 80);
    }
  }
  // the chat page in the frame carries the guard in its head, and no-cache
  Answer framed = rig.fetch("GET", "/c/abc123", {{"Sec-Fetch-Dest", "iframe"}, {"Accept", "text/html"}});
  EXPECT_EQ(framed.body.find("<head>" + withFrameGuard("")), framed.body.find("<head>"));
  EXPECT_NE(framed.body.find("tavroTop"), std::string::npos);
  EXPECT_EQ(framed.h("cache-control"), "no-cache");
  EXPECT_NE(framed.h("vary").find("Sec-Fetch-Dest"), std::string::npos);
  EXPECT_EQ(framed.h("content-length"), std::to_string(framed.body.size()));
}

// A top-level load from another site's page or a file opens the chat without the words its page acts on;
// the user's own (typed, a bookmark) and the studio's own keep the whole address.
TEST(PanelRoutes, ALoadFromElsewhereOpensTheChatWithoutTheWordsThatSendOrChoose) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  using H = std::map<std::string, std::string>;
  const H cross{{"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}};
  struct Case {
    std::string target;
    H headers;
    std::string location;  // empty: the shell itself
  } cases[] = {
      {"/?q=PROBE", cross, "/"},
      {"/?q=PROBE", {{"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Site", "same-site"}}, "/"},
      {"/?q=PROBE", {{"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Mode", "navigate"}}, "/"},  // a browser that hid it
      {"/c/abc?models=grok-4.3&x=1&tools=tavro_files&submit=true", cross, "/c/abc?x=1"},
      {"/?Q=a&%71=PROBE&tool%2Dids=a&load-url=http%3A%2F%2Fx&web-search=true&image-generation=true&"
       "code-interpreter=true&call=true&temporary-chat=true&youtube=v&model=m",
       cross, "/?Q=a"},
      {"/notes?title=t&content=c", cross, "/notes"},
      {"//evil.example/?q=PROBE", cross, "/"},
      {"/c/abc?settings=general", cross, ""},  // nothing that sends or chooses
      {"/c/abc", cross, ""},
      {"/?q=mine", {{"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Site", "none"}}, ""},
      {"/?q=mine", {{"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Site", "same-origin"}}, ""},
      {"/?q=mine", {{"Accept", "text/html"}}, ""},  // no fetch metadata at all: nothing tells
  };
  for (auto& c : cases) {
    Answer a = rig.fetch("GET", c.target, c.headers);
    if (c.location.empty()) {
      EXPECT_TRUE(isShell(a)) << c.target << " -> " << a.status;
    } else {
      EXPECT_EQ(a.status, 303) << c.target;
      EXPECT_EQ(a.h("location"), c.location) << c.target;
      EXPECT_EQ(a.h("cache-control"), "no-store") << c.target;
    }
  }
  // the chat frame's own loads go to the chat with their words, wherever the shell was opened from
  Answer framed = rig.fetch("GET", "/?q=hello&models=tavro-local",
                            {{"Sec-Fetch-Dest", "iframe"}, {"Sec-Fetch-Site", "same-origin"}, {"Accept", "text/html"}});
  EXPECT_TRUE(isChat(framed)) << framed.status;
}

// A policy's directives by name.
static std::map<std::string, std::string> directives(const std::string& policy) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < policy.size();) {
    size_t e = policy.find(';', i);
    std::string d = trim(policy.substr(i, e == std::string::npos ? std::string::npos : e - i));
    size_t sp = d.find(' ');
    if (!d.empty()) out[d.substr(0, sp)] = sp == std::string::npos ? "" : d.substr(sp + 1);
    i = e == std::string::npos ? policy.size() : e + 1;
  }
  return out;
}

// Every other port of this machine is the same site to the browser, so what a page asks of one carries
// the panel origin's cookies: every document the panel serves loads only from the panel, data:, blob:
// and https:, and only the panel frames it. The application page frames only this origin.
TEST(PanelRoutes, EveryDocumentLoadsOnlyFromThePanelAndOnlyThePanelFramesIt) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  using H = std::map<std::string, std::string>;
  const std::string from = "'self' data: blob: https:";
  struct Case {
    std::string path;
    H headers;
    std::string frames;  // what the document itself may frame
  } pages[] = {
      {"/", {{"Sec-Fetch-Dest", "document"}}, "'self'"},
      {"//other.example/login", {{"Sec-Fetch-Dest", "document"}}, "'self'"},
      {"/c/1", {{"Accept", "text/html"}}, "'self'"},
      {"/_tavro/status", {}, "'self'"},
      {"/_tavro/app/", {}, "'self'"},
      // the chat's own pages, found or not, its API, the application's files and the panel's answers
      {"/c/abc123", {{"Sec-Fetch-Dest", "iframe"}, {"Accept", "text/html"}}, from},
      {"/_fake/html?status=404", {{"Sec-Fetch-Dest", "iframe"}, {"Accept", "text/html"}}, from},
      {"/_fake/echo", {{"Accept", "application/json"}}, from},
      {"/_tavro/app/app.js", {}, from},
      {"/_tavro/api/state", {}, from},
      {"/_tavro/api/settings", {}, from},
  };
  for (auto& c : pages) {
    SCOPED_TRACE(c.path);
    Answer a = rig.fetch("GET", c.path, c.headers);
    auto d = directives(a.h("content-security-policy"));
    EXPECT_EQ(d["frame-ancestors"], "'self'");
    EXPECT_EQ(d["frame-src"], c.frames);
    for (const char* kind : {"default-src", "script-src", "style-src"}) EXPECT_EQ(d[kind].rfind(from, 0), 0u) << kind;
    for (auto& [name, value] : d)
      for (const char* open : {"http:", "ws:", "*", "127.0.0.1", "localhost"})
        EXPECT_EQ((" " + value + " ").find(std::string(" ") + open + " "), std::string::npos) << name << " " << value;
  }
  // the page shown while the chat is away too
  rig.chat(fakes::freePorts(1));
  Answer away = rig.fetch("GET", "/c/1", {{"Sec-Fetch-Dest", "iframe"}});
  EXPECT_EQ(away.status, 502);
  EXPECT_EQ(directives(away.h("content-security-policy"))["frame-ancestors"], "'self'");
}

TEST(PanelProxy, HtmlRewriteRulesAndRequestHeaders) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  std::map<std::string, std::string> page{{"Sec-Fetch-Dest", "iframe"}, {"Accept", "text/html"}};
  // compressed (the browser asked without text/html) and non-200 pages: only Vary and Cache-Control change
  Answer gz = rig.fetch("GET", "/_fake/html?gzip=1", {{"Accept", "*/*"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(gz.h("content-encoding"), "gzip");
  EXPECT_EQ(gz.body.find("tavroTop"), std::string::npos);
  EXPECT_EQ(gz.h("cache-control"), "no-cache");
  Answer nf = rig.fetch("GET", "/_fake/html?status=404", page);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body.find("tavroTop"), std::string::npos);
  EXPECT_NE(nf.h("vary").find("Sec-Fetch-Dest"), std::string::npos);
  // a head past the first 4096 bytes: the script comes first; a chunked page is rewritten too
  Answer late = rig.fetch("GET", "/_fake/html?pad=5000&chunked=1", page);
  EXPECT_EQ(late.body.rfind("<script>", 0), 0u);
  // larger than the rewrite limit: passed on whole, unmodified
  for (const char* q : {"/_fake/html?size=9000000", "/_fake/html?size=9000000&chunked=1"}) {
    Answer big = rig.fetch("GET", q, page);
    EXPECT_EQ(big.status, 200);
    EXPECT_EQ(big.body.find("tavroTop"), std::string::npos) << q;
    EXPECT_EQ(big.body.size(), 9000000u + std::string("<!doctype html><html><head><title>t</title></head><body></body></html>").size()) << q;
  }
  // pages are asked uncompressed; the forwarding headers are added; Host passes as sent
  Answer echo = rig.fetch("GET", "/_fake/echo?x=1", {{"Sec-Fetch-Dest", "iframe"}, {"Accept", "text/html"}, {"Accept-Encoding", "gzip"}});
  auto j = json::parse(echo.body);
  EXPECT_EQ(j["path"], "/_fake/echo?x=1");
  EXPECT_FALSE(j["headers"].contains("Accept-Encoding"));
  EXPECT_EQ(j["headers"]["X-Forwarded-For"], "127.0.0.1");
  EXPECT_EQ(j["headers"]["Host"], "127.0.0.1:" + std::to_string(rig.port));
  Answer json1 = rig.fetch("GET", "/_fake/echo", {{"Accept", "application/json"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(json::parse(json1.body)["headers"]["Accept-Encoding"], "gzip");
  // a proxied upload body of 3 MiB streams through (no panel cap on the chat's own bodies)
  Answer up = rig.fetch("POST", "/_fake/echo", {{"Content-Type", "application/octet-stream"}}, std::string(3 << 20, 'u'));
  EXPECT_EQ(json::parse(up.body)["size"], 3 << 20);
}

TEST(PanelProxy, StreamedAnswerArrivesPieceByPiece) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  HttpRequest r;
  r.url = rig.base() + "/_fake/stream?n=5&gap_ms=150";
  std::vector<std::chrono::steady_clock::time_point> at;
  std::string got;
  r.onData = [&](std::string_view piece) {
    got.append(piece);
    at.push_back(std::chrono::steady_clock::now());
    return true;
  };
  auto res = curlClient().send(r);
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_NE(got.find("piece 4"), std::string::npos);
  // a buffering proxy would hand everything over at the end
  ASSERT_GE(at.size(), 4u);
  EXPECT_GE(at.back() - at.front(), 450ms);
  // short streams, whose first piece often comes in the same packet as the header
  for (int i = 0; i < 25; ++i) {
    Answer a = rig.fetch("GET", "/_fake/stream?n=2&gap_ms=5");
    EXPECT_NE(a.body.find("piece 1"), std::string::npos) << "stream " << i << ": " << a.body;
  }
}

TEST(PanelProxy, UnreachableChatGetsThePageOfThePhase) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  rig.chat(fakes::freePorts(1));  // nothing listens there
  struct Case {
    Phase phase;
    std::string text;
    bool refresh;
  } cases[] = {{phaseStopped, "Tavro Studio is stopped", false},
               {phaseBusy, "The chat is starting…", true},
               {phaseRunning, "The chat is starting…", true}};
  for (auto& c : cases) {
    rig.app->setPhase(c.phase);
    Answer a = rig.fetch("GET", "/c/1", {{"Sec-Fetch-Dest", "iframe"}});
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.h("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(a.body.find(c.text), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("http-equiv=\"refresh\" content=\"5\"") != std::string::npos, c.refresh);
    EXPECT_EQ(a.body.rfind("<!doctype html>", 0), 0u);
  }
}

// A start that ended in the error phase (no graphics card, say) is no chat that is starting: the page
// says the studio could not start, with the error's cause and where to look, and does not reload; the
// Status page's document carries the same cause, never a heading without it.
TEST(PanelProxy, UnreachableChatInTheErrorPhaseSaysWhyTheStudioDidNotStart) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  rig.chat(fakes::freePorts(1));
  struct Case {
    bool english;
    std::string error, title, line, where;
  } cases[] = {
      {true, "no NVIDIA or AMD Radeon graphics card with a driver was found", "Tavro Studio could not start",
       "no NVIDIA or AMD Radeon graphics card with a driver was found", "data/logs/launcher.log"},
      {true, "ollama exited at startup:\n\n  Error: listen tcp 127.0.0.1:11434: bind: address already in use\n",
       "Tavro Studio could not start", "ollama exited at startup: Error: listen tcp 127.0.0.1:11434: bind: address already in use",
       "data/logs/launcher.log"},
      {false, "видеокарта <не> найдена & всё", "Tavro Studio не смогла запуститься", "видеокарта &lt;не&gt; найдена &amp; всё",
       "data/logs/launcher.log"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.error);
    setLang(c.english ? "en" : "ru");
    rig.app->fail(c.error);
    ASSERT_EQ(rig.app->currentPhase(), phaseError);
    Answer a = rig.fetch("GET", "/c/1", {{"Sec-Fetch-Dest", "iframe"}});
    EXPECT_EQ(a.status, 502);
    EXPECT_NE(a.body.find(c.title), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(c.line), std::string::npos) << a.body;
    EXPECT_NE(a.body.find(c.where), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("starting"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("запускается"), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("http-equiv=\"refresh\""), std::string::npos) << a.body;
    Answer st = rig.fetch("GET", "/_tavro/api/state");
    ASSERT_EQ(st.status, 200);
    auto doc = json::parse(st.body);
    EXPECT_EQ(doc.value("error", ""), c.english ? c.line : c.error) << st.body;
  }
  setLang("en");
}

// With no desktop there is no tray menu to start the studio again from: the page names the Status
// page's button instead, in both languages; a desktop's page keeps the menu.
TEST(PanelProxy, AFailedHeadlessStartPointsToTheStatusPageNotAMenu) {
  struct Desktop final : Gui {
    bool none;
    explicit Desktop(bool none) : none(none) {}
    void post(std::function<void()>) override {}
    void loop() override {}
    void openWindow(const std::string&) override {}
    void exit() override {}
    bool headless() const override { return none; }
  };
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  rig.chat(fakes::freePorts(1));
  struct Case {
    bool headless;
    const char* lang;
    std::string says, never;
  } cases[] = {
      {true, "en", "Start the studio again with “Restart” on the Status page", "from the menu"},
      {true, "ru", "Запустите студию снова кнопкой «Перезапустить» на странице «Статус»", "из меню"},
      {false, "en", "Start the studio again from the menu", "on the Status page once"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + (c.headless ? " headless" : " desktop"));
    setLang(c.lang);
    rig.app->gui = std::make_unique<Desktop>(c.headless);
    rig.app->fail("redis exited at startup");
    Answer a = rig.fetch("GET", "/c/1", {{"Sec-Fetch-Dest", "iframe"}});
    EXPECT_EQ(a.status, 502);
    EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find(c.never), std::string::npos) << a.body;
  }
  rig.app->gui.reset();
  setLang("en");
}

TEST(PanelProxy, WebSocketPassesThroughBothWays) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  asio::io_context ioc;
  asio::ip::tcp::resolver res(ioc);
  beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
  asio::connect(ws.next_layer(), res.resolve("127.0.0.1", std::to_string(rig.port)));
  ws.handshake("127.0.0.1:" + std::to_string(rig.port), "/ws/socket.io/?EIO=4&transport=websocket");
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_EQ(beast::buffers_to_string(b.data()), "hello");
  for (const std::string& msg : std::vector<std::string>{"one", std::string(200000, 'z'), "three"}) {
    b.clear();
    ws.write(asio::buffer(msg));
    ws.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), "echo:" + msg);
  }
  ws.close(beast::websocket::close_code::normal);
}

// The chat behind the proxy runs code on this PC: what a page of another origin sends it that
// could change something (a write, a preflight asking for a grant, a socket) is refused as on
// /_tavro/; the panel's own page, a typed address and programs that are no browser page pass.
TEST(PanelProxy, PagesOfOtherOriginsNeitherWriteNorAskAGrantNorOpenASocketOnTheChat) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  const std::string host = "127.0.0.1:" + std::to_string(rig.port);
  const std::string refusedText = "A request from a page of another site was refused";
  const auto cases = originCases(rig);
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
      auto h = c.headers;
      if (std::string(method) == "OPTIONS") h["Access-Control-Request-Method"] = "POST";
      Answer a = rig.fetch(method, "/_fake/echo", h, method == std::string("OPTIONS") ? "" : R"({"x":1})");
      EXPECT_EQ(a.status == 403 && a.body.find(refusedText) != std::string::npos, c.refused) << method << " " << a.status;
      EXPECT_EQ(isChat(a), !c.refused) << method << " " << a.body;
    }
    // reading passes for everybody, as before (a page elsewhere cannot read the answer)
    EXPECT_TRUE(isChat(rig.fetch("GET", "/_fake/echo", c.headers)));
    // a socket: refused with the panel's answer, or opened
    auto h = c.headers;
    h.insert({{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"},
              {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    if (c.refused) {
      Answer a = rig.fetch("GET", "/ws/socket.io/?EIO=4&transport=websocket", h);
      EXPECT_TRUE(a.status == 403 && a.body.find(refusedText) != std::string::npos) << a.status;
      continue;
    }
    asio::io_context ioc;
    asio::ip::tcp::resolver res(ioc);
    beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
    asio::connect(ws.next_layer(), res.resolve("127.0.0.1", std::to_string(rig.port)));
    ws.set_option(beast::websocket::stream_base::decorator([&](beast::websocket::request_type& r) {
      for (auto& [k, v] : c.headers) r.set(k, v);
    }));
    beast::error_code ec;
    ws.handshake(host, "/ws/socket.io/?EIO=4&transport=websocket", ec);
    EXPECT_FALSE(ec) << ec.message();
  }
}

// The chat gets its own credentials only: never the studio's cookies or local key, and the key
// of its door from the panel alone, whatever the browser sent in its place.
TEST(PanelProxy, TheChatGetsTheDoorsKeyAndNeverTheStudiosCredentials) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  Answer echo = rig.fetch("POST", "/_fake/echo",
                          {{"Cookie", "tavro_local=abc; token=chat-token; tavro_frame=1; other=2"},
                           {kLocalKeyHeader, rig.panel->localToken()},
                           {kChatKeyHeader, "forged"}},
                          "{}");
  auto j = json::parse(echo.body);
  EXPECT_EQ(j["headers"]["Cookie"], "token=chat-token; other=2");
  EXPECT_FALSE(j["headers"].contains(kLocalKeyHeader));
  EXPECT_EQ(j["headers"][kChatKeyHeader], chatKey());
  // nothing but the studio's cookies: no Cookie at all
  j = json::parse(rig.fetch("GET", "/_fake/echo", {{"Cookie", "tavro_local=abc"}}).body);
  EXPECT_FALSE(j["headers"].contains("Cookie"));
  EXPECT_EQ(j["headers"][kChatKeyHeader], chatKey());
}

// Connections to the chat server stay open between requests; one the server
// closed meanwhile costs no request: a GET goes again on a fresh connection, a
// POST whose body went out gets the 502 page, never a second delivery.
TEST(PanelProxy, UpstreamConnectionsKeptAndOnesClosedMeanwhileReplaced) {
  namespace http = beast::http;
  struct Call {
    http::verb method;
    unsigned status;
  };
  constexpr auto GET = http::verb::get, POST = http::verb::post;
  struct Case {
    const char* name;
    int dropAfter;
    bool closeAfterAnswer;
    std::vector<Call> calls;
    int connections;
    std::vector<std::string> seen;  // the methods the chat server read, in order
  } cases[] = {
      {"kept", 0, false, {{GET, 200}, {POST, 200}, {GET, 200}}, 1, {"GET", "POST", "GET"}},
      {"closed as a GET came", 1, false, {{GET, 200}, {GET, 200}, {GET, 200}}, 3,
       {"GET", "GET", "GET", "GET", "GET"}},
      {"closed as a POST came", 1, false, {{GET, 200}, {POST, 502}, {GET, 200}}, 2, {"GET", "POST", "GET"}},
      {"closed before the next", 0, true, {{GET, 200}, {POST, 200}, {GET, 200}}, 3, {"GET", "POST", "GET"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingUpstream up(c.dropAfter, c.closeAfterAnswer);
    PanelRig rig;
    ASSERT_TRUE(rig.listening);
    rig.chat(up.port);
    asio::io_context ioc;
    std::optional<beast::tcp_stream> client;
    beast::flat_buffer b;
    for (size_t i = 0; i < c.calls.size(); ++i) {
      if (c.closeAfterAnswer) {  // the close has reached the proxy before the next request
        ASSERT_TRUE(testutil::waitFor([&] { return up.closed == up.requests; }, 10s));
      }
      if (!client) {
        client.emplace(ioc);
        client->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(rig.port)});
        b.clear();
      }
      http::request<http::string_body> req{c.calls[i].method, "/api/thing", 11};
      req.set(http::field::host, "127.0.0.1:" + std::to_string(rig.port));
      if (c.calls[i].method == POST) req.body() = "{\"n\":1}";
      req.prepare_payload();
      http::write(*client, req);
      http::response<http::string_body> res;
      http::read(*client, b, res);
      EXPECT_EQ(res.result_int(), c.calls[i].status) << "call " << i << ": " << res.body();
      if (res.result_int() == 200) {
        EXPECT_EQ(res.body().rfind("answer ", 0), 0u) << res.body();
      }
      if (!res.keep_alive()) client.reset();
    }
    EXPECT_EQ(up.connections, c.connections);
    EXPECT_EQ(up.methods(), c.seen);
  }
}

// The chat server started again on another port: every event loop takes the new address for its
// next request, on fresh connections and on ones the browser kept, and the old port's kept
// connections are not used again; with the chat gone, the answer is the 502 page at once.
TEST(PanelProxy, ChatOnANewPortIsReachedFromEveryLoop) {
  namespace http = beast::http;
  CountingUpstream first, second;
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  rig.chat(first.port);
  asio::io_context ioc;
  // more connections than the panel has loops: the accepts go round all of them
  constexpr size_t kConnections = 40;
  std::vector<std::optional<beast::tcp_stream>> clients(kConnections);
  std::vector<beast::flat_buffer> bufs(kConnections);
  auto open = [&](size_t i) {
    clients[i].emplace(ioc);
    clients[i]->connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(rig.port)});
    bufs[i].clear();
  };
  auto call = [&](size_t i) {
    http::request<http::string_body> req{http::verb::get, "/api/thing", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(rig.port));
    http::write(*clients[i], req);
    http::response<http::string_body> res;
    beast::error_code ec;
    clients[i]->expires_after(10s);
    http::read(*clients[i], bufs[i], res, ec);
    EXPECT_FALSE(ec) << "connection " << i << ": " << ec.message();
    return res.result_int();
  };
  for (size_t i = 0; i < kConnections; ++i) {
    open(i);
    EXPECT_EQ(call(i), 200u);
  }
  EXPECT_EQ(first.requests, int(kConnections));
  rig.chat(second.port);
  for (size_t i = 0; i < kConnections; ++i) EXPECT_EQ(call(i), 200u) << "kept connection " << i;
  for (size_t i = 0; i < kConnections; ++i) {
    open(i);
    EXPECT_EQ(call(i), 200u) << "fresh connection " << i;
  }
  EXPECT_EQ(first.requests, int(kConnections));
  EXPECT_EQ(second.requests, int(2 * kConnections));
  // the chat stopped, nothing on its port: each loop answers 502 without waiting
  rig.chat(fakes::freePorts(1));
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < kConnections; ++i) {
    open(i);
    EXPECT_EQ(call(i), 502u) << "connection " << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(second.requests, int(2 * kConnections));
}

TEST(PanelServer, PortChangeMovesTheListenerAndDropsConnections) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  int old = rig.port, next = rig.port + 1;
  // an open socket through the proxy must be dropped with the old address
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(old)});
  ws.handshake("127.0.0.1", "/_fake/ws");
  rig.set({{"PANEL_PORT", std::to_string(next)}});
  EXPECT_TRUE(testutil::waitFor([&] { return rig.panel->listening() == "127.0.0.1:" + std::to_string(next); }, 3s));
  rig.port = next;
  EXPECT_EQ(rig.fetch("GET", "/_tavro/").status, 200);
  EXPECT_TRUE(platform::canListen("127.0.0.1", old));
  beast::flat_buffer b;
  beast::error_code ec;
  ws.read(b, ec);  // "hello"
  if (!ec) ws.read(b, ec);
  EXPECT_TRUE(ec) << "the old connection stayed open";
  EXPECT_NE(rig.logText().find("web app: address changed to 127.0.0.1:" + std::to_string(next)), std::string::npos);
}

TEST(PanelServer, IPv6LoopbackAndAFailedListenerRetries) {
  int taken = fakes::freePorts(1);
  testutil::Listener hold(taken);  // another program has the port
  PanelRig rig({{"PANEL_PORT", std::to_string(taken)}}, nullptr, false);
  EXPECT_EQ(rig.panel->listening(), "");
  EXPECT_TRUE(testutil::waitFor([&] { return rig.logText().find("web app: listen tcp 127.0.0.1:" + std::to_string(taken)) != std::string::npos; }));
  // the address as written and in the brackets the settings page takes
  for (std::string host : {"[::1]", "::1"}) {
    SCOPED_TRACE(host);
    rig.set({{"BIND_HOST", host}, {"PANEL_PORT", std::to_string(rig.port)}});
    EXPECT_TRUE(testutil::waitFor([&] { return rig.panel->listening() == "[::1]:" + std::to_string(rig.port); }, 3s));
    HttpRequest r;
    r.url = "http://[::1]:" + std::to_string(rig.port) + "/_tavro/";
    auto a = curlClient().send(r);
    ASSERT_TRUE(a.ok()) << a.err.message();
    EXPECT_EQ(a.value.status, 200);
  }
}

namespace {

// A plain connection to the panel, for requests the HTTP client would not send as written.
struct RawClient {
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  // from: the local address the connection comes from (another machine, for a panel told so)
  explicit RawClient(int port, const char* from = nullptr) {
    if (from) {
      sock.open(asio::ip::tcp::v4());
      sock.bind({asio::ip::make_address(from), 0});
    }
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  }
  void send(const std::string& bytes) { asio::write(sock, asio::buffer(bytes)); }
  // What arrives until text holds `until` (or the peer closes, or 5 s pass).
  std::string readUntil(const std::string& until) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + 5s;
    sock.non_blocking(true);
    while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
      char b[4096];
      boost::system::error_code ec;
      size_t n = sock.read_some(asio::buffer(b), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      if (ec) break;
      got.append(b, n);
    }
    return got;
  }
  // Everything that arrives until the peer ends the connection (or 5 s pass).
  std::string readAll() { return readUntil(std::string(1, '\0') + "end"); }
  // Reads what still comes until the peer ends the connection; false when it has not within d.
  bool endsWithin(std::chrono::steady_clock::duration d) {
    auto end = std::chrono::steady_clock::now() + d;
    sock.non_blocking(true);
    std::vector<char> b(1 << 16);
    while (std::chrono::steady_clock::now() < end) {
      boost::system::error_code ec;
      sock.read_some(asio::buffer(b), ec);
      if (ec == asio::error::would_block) std::this_thread::sleep_for(5ms);
      else if (ec) return true;
    }
    return false;
  }
};

// The fake chat server's record of a flood: {"sent": bytes, "end": "", "done" or "cut"}.
json flood(const std::string& id) {
  auto r = httpGet("http://127.0.0.1:" + std::to_string(fakeChatPort()) + "/_fake/floods", 5s);
  EXPECT_TRUE(r.ok() && r.value.status == 200);
  json all = r.ok() ? json::parse(r.value.body, nullptr, false) : json();
  return all.is_object() && all.contains(id) ? all[id] : json{{"sent", 0}, {"end", ""}};
}

std::string floodId(const std::string& what) { return what + "-" + std::to_string(::getpid()); }

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

// Another program on the panel's port is named with its PID in the log (and so on the
// terminal), and the retry goes on until the port is free.
TEST(PanelServer, APortHeldByAnotherProgramNamesItAndTheRetryGoesOn) {
  int taken = fakes::freePorts(1);
  std::optional<testutil::Listener> hold;
  hold.emplace(taken);  // this test's own program holds it
  PanelRig rig({{"PANEL_PORT", std::to_string(taken)}}, nullptr, false);
  std::string holder = format("port %d is used by %s (PID %d)", taken, platform::selfExe(), getpid());
  EXPECT_TRUE(testutil::waitFor([&] { return rig.logText().find(holder) != std::string::npos; })) << rig.logText();
  hold.reset();
  EXPECT_TRUE(testutil::waitFor([&] { return rig.panel->listening() == "127.0.0.1:" + std::to_string(taken); }, 3s))
      << rig.logText();
}

namespace {
void ip(const std::vector<std::string>& args);
}

// A PANEL_PORT that is no port is told once, not at every retry of the listener. Run in a network
// namespace of its own, where the test holds 8081: the listener on the loopback it falls back to
// from an address of no machine fails again and again, and takes no 8081 of this machine.
TEST(PanelServer, DISABLED_APanelPortThatIsNoPortIsWarnedOnceChild) {
  ip({"link", "set", "lo", "up"});
  testutil::Listener hold(8081);
  PanelRig rig({{"PANEL_PORT", "abc"}, {"BIND_HOST", "192.0.2.1"}}, nullptr, false);
  auto count = [&](const std::string& what) {
    std::string t = rig.logText();
    size_t n = 0;
    for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(testutil::waitFor([&] { return count("web app: ") >= 3; })) << rig.logText();
  EXPECT_EQ(count("PANEL_PORT \"abc\" in settings.env is not a port: the panel listens on 8081"), 1u) << rig.logText();
  EXPECT_NE(rig.logText().find("listening on 127.0.0.1:8081"), std::string::npos) << rig.logText();
}

TEST(PanelServer, APanelPortThatIsNoPortIsWarnedOnce) {
  int status = tavro::testing::runOwnTest({"/usr/bin/unshare", "--user", "--map-root-user", "--net"},
                                          "PanelServer.DISABLED_APanelPortThatIsNoPortIsWarnedOnceChild");
  EXPECT_TRUE(tavro::testing::ownTestPassed(status)) << "the run in its own network namespace failed (its output is above)";
}

TEST(PanelServer, HeadOnAPanelRouteSendsTheHeaderAloneAndTheConnectionGoesOn) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  RawClient c(rig.port);
  std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
  c.send("HEAD /_tavro/icons/ollama-dark HTTP/1.1\r\n" + host + "\r\n" + "GET /_tavro/icons/ollama-dark HTTP/1.1\r\n" +
         host + "Connection: close\r\n\r\n");
  std::string got = c.readUntil("</svg>");
  EXPECT_EQ(count(got, "HTTP/1.1 200 OK"), 2u) << got;
  EXPECT_EQ(count(got, "<svg"), 1u) << "only the GET carries the picture: " << got;
  EXPECT_EQ(got.find("<svg"), got.rfind("HTTP/1.1 200 OK") + got.substr(got.rfind("HTTP/1.1 200 OK")).find("\r\n\r\n") + 4)
      << "the picture follows the second header: " << got;
}

// The header time-out runs from when the server waits for a request: a connection whose
// requests keep coming within it lives on past it, and a header that stops halfway is
// dropped once the time-out has passed.
TEST(PanelServer, EachRequestGetsTheHeaderTimeOutAndAHalfHeaderIsDroppedAfterIt) {
  constexpr auto limit = 2s;
  PanelRig rig({}, [&](PanelEnv& e) { e.headerTimeout = limit; });
  ASSERT_TRUE(rig.listening);
  RawClient c(rig.port);
  const std::string head = "HEAD /_tavro/icons/ollama-dark HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) + "\r\n\r\n";
  auto start = std::chrono::steady_clock::now(), asked = start;
  for (int i = 0; i < 3; ++i) {
    if (i) std::this_thread::sleep_for(limit * 6 / 10);
    asked = std::chrono::steady_clock::now();
    c.send(head);
    std::string got = c.readUntil("\r\n\r\n");
    ASSERT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << "request " << i << ": " << got;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - start, limit) << "the requests must outlast one time-out";
  c.send("GET / HTTP/1.1\r\nHost: 127");  // and nothing more
  EXPECT_TRUE(c.endsWithin(limit + 5s)) << "a half header holds the connection";
  // the wait for it began after the last answer, so after that request went out
  EXPECT_GE(std::chrono::steady_clock::now() - asked, limit) << "dropped before the time-out";
}

TEST(PanelProxy, AClientWaitingForContinueGetsItAndItsBodyReachesTheChat) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  RawClient c(rig.port);
  c.send("POST /_fake/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) +
         "\r\nContent-Type: text/plain\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  std::string interim = c.readUntil("\r\n\r\n");
  ASSERT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << "the body waits for it: " << interim;
  c.send("hello");
  std::string got = c.readUntil("\"body\": \"hello\"");
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK", 0), 0u) << "the final answer, never a second interim one: " << got;
  EXPECT_NE(got.find("\"size\": 5"), std::string::npos) << got;
  EXPECT_EQ(got.find("xpect"), std::string::npos) << "the chat server is not asked to wait: " << got;
}

// The origin the chat's socket takes beside those of its start is the panel's reading alone: the
// page's Origin when it is the very host asked over plain HTTP; whatever a caller writes in the
// header itself, in any letters or more than once, never reaches the chat.
TEST(PanelProxy, TheChatGetsTheOwnOriginOnlyAsThePanelReadIt) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  std::string host = "127.0.0.1:" + std::to_string(rig.port), own = "http://" + host;
  struct Case {
    const char* name;
    std::string origin;  // empty: none sent
    std::vector<std::string> forged;
    std::string got;  // empty: the chat gets none
  };
  const Case cases[] = {
      {"no origin", "", {"X-Tavro-Own-Origin: http://192.168.5.9:8080"}, ""},
      {"another host", "http://192.168.5.9:8080", {"x-tavro-OWN-origin: http://192.168.5.9:8080"}, ""},
      {"https", "https://" + host, {"X-Tavro-Own-Origin: https://" + host}, ""},
      {"another port", "http://127.0.0.1:" + std::to_string(rig.port + 1), {}, ""},
      {"the host's own", own, {}, own},
      {"the host's own, forged twice after it", own,
       {"X-Tavro-Own-Origin: http://192.168.5.9:8080", "x-tavro-own-origin: http://192.168.5.9:8080"}, own},
  };
  for (const auto& c : cases) {
    RawClient raw(rig.port);
    std::string head = "GET /_fake/echo HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
    if (!c.origin.empty()) head += "Origin: " + c.origin + "\r\n";
    for (const auto& f : c.forged) head += f + "\r\n";
    raw.send(head + "\r\n");
    std::string got = raw.readAll();
    size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << c.name << ": " << got;
    auto j = json::parse(got.substr(body + 4), nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.name << ": " << got;
    if (c.got.empty()) EXPECT_FALSE(j["headers"].contains(kOwnOriginHeader)) << c.name << ": " << j["headers"].dump();
    else EXPECT_EQ(j["headers"].value(kOwnOriginHeader, ""), c.got) << c.name;
  }
}

// A client that stops reading (a phone gone to sleep) is dropped once a write to it has
// moved nothing for the limit, and the chat server's connection goes with it.
TEST(PanelProxy, AClientThatStopsReadingIsDroppedWithItsChatConnection) {
  constexpr auto limit = 1s;
  PanelRig rig({}, [&](PanelEnv& e) { e.writeTimeout = limit; });
  ASSERT_TRUE(rig.listening);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
  struct Case {
    const char* name;
    std::string path, headers;
    const char* status;
  } cases[] = {
      {"streamed answer", "/_fake/flood", "", "HTTP/1.1 200 OK"},
      {"socket", "/_fake/ws/flood",
       "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       "HTTP/1.1 101 "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = floodId(std::string("stall-") + c.name);
    RawClient client(rig.port);
    // The server's last write, the one that stalls, may begin before this client's last
    // read returns (its socket was already full): the one moment sure to come before that
    // write is the request's, so the limit is counted from there.
    auto asked = std::chrono::steady_clock::now();
    client.send("GET " + c.path + "?id=" + urlEncode(id) + " HTTP/1.1\r\n" + host + c.headers + "\r\n");
    // the header and the start of the first piece (each piece begins 00 01 02 03)
    const std::string firstBytes("\0\1\2\3", 4);
    std::string got = client.readUntil(firstBytes);
    ASSERT_EQ(got.rfind(c.status, 0), 0u) << got.substr(0, 200);
    ASSERT_NE(got.find(firstBytes), std::string::npos);
    // from here on the client reads nothing
    ASSERT_TRUE(testutil::waitFor([&] { return flood(id)["end"] == "cut"; }, limit + 5s))
        << "the chat server's connection stays open: " << flood(id);
    EXPECT_GE(std::chrono::steady_clock::now() - asked, limit) << "cut before the limit had passed";
    EXPECT_TRUE(client.endsWithin(5s)) << "the client's connection stays open";
  }
  // the server serves on
  EXPECT_EQ(rig.fetch("GET", "/_fake/stream?n=2&gap_ms=5").status, 200);
}

// An answer that keeps flowing is never cut, however long it takes: a reader slower
// than the chat server, but steady, gets every byte of 50 MB over several limits.
TEST(PanelProxy, ASlowButSteadyReaderGetsEveryByteOfALargeAnswer) {
  constexpr auto limit = 2s;  // loose enough for a loaded machine's scheduling
  constexpr size_t size = 50u << 20, perSecond = 12u << 20;
  PanelRig rig({}, [&](PanelEnv& e) { e.writeTimeout = limit; });
  ASSERT_TRUE(rig.listening);
  std::string id = floodId("steady");
  RawClient client(rig.port);
  client.send("GET /_fake/flood?id=" + urlEncode(id) + "&size=" + std::to_string(size) +
              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) + "\r\n\r\n");
  std::string head = client.readUntil("\r\n\r\n");
  size_t end = head.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << head;
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK", 0), 0u) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(size)), std::string::npos) << head.substr(0, end);
  size_t got = 0, wrong = 0;
  auto take = [&](const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) wrong += static_cast<unsigned char>(p[i]) != ((got + i) & 0xFF);
    got += n;
  };
  take(head.data() + end + 4, head.size() - end - 4);
  auto start = std::chrono::steady_clock::now(), last = start;
  std::vector<char> b(64 << 10);
  client.sock.non_blocking(true);
  while (got < size && std::chrono::steady_clock::now() - last < 10s) {
    // steady: never ahead of the pace
    auto due = start + std::chrono::microseconds(got * 1000000 / perSecond);
    if (auto now = std::chrono::steady_clock::now(); now < due) std::this_thread::sleep_until(due);
    boost::system::error_code ec;
    size_t n = client.sock.read_some(asio::buffer(b), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (ec) break;
    take(b.data(), n);
    last = std::chrono::steady_clock::now();
  }
  EXPECT_EQ(got, size);
  EXPECT_EQ(wrong, 0u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * limit) << "the answer must outlast the limit";
  EXPECT_TRUE(testutil::waitFor([&] { return flood(id)["end"] == "done"; }, 5s)) << flood(id);
}

// A proxied request whose body stops coming (a phone gone, or a device that never means to
// finish) holds its chat-server connection only until the stall limit, as a stalled write does.
TEST(PanelProxy, ABodyThatStopsComingIsDroppedAfterTheStallLimit) {
  constexpr auto limit = 1s;
  PanelRig rig({}, [&](PanelEnv& e) { e.bodyStall = limit; });
  ASSERT_TRUE(rig.listening);
  RawClient c(rig.port);
  auto asked = std::chrono::steady_clock::now();
  c.send("POST /_fake/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) +
         "\r\nContent-Type: text/plain\r\nContent-Length: 100\r\n\r\nten bytes.");
  EXPECT_TRUE(c.endsWithin(limit + 5s)) << "an unfinished body holds the exchange";
  EXPECT_GE(std::chrono::steady_clock::now() - asked, limit) << "dropped before the limit";
  // a body that keeps coming, however slowly, is never cut
  RawClient slow(rig.port);
  slow.send("POST /_fake/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) +
            "\r\nContent-Type: text/plain\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
  for (const char* part : {"a", "b", "c", "d"}) {
    std::this_thread::sleep_for(limit * 6 / 10);
    slow.send(part);
  }
  std::string got = slow.readUntil("\"body\": \"abcd\"");
  EXPECT_NE(got.find("\"body\": \"abcd\""), std::string::npos) << got;
}

// One device on the network has a share of connections and of exchanges: past it, a new
// connection is closed at once and a request gets 503; this machine's callers are never
// counted, and a device's places come back as its connections end.
TEST(PanelServer, AnotherMachineHasAShareOfConnectionsAndExchanges) {
  constexpr size_t conns = 8, exchanges = 4;
  PanelRig rig({{"WEBUI_AUTH", "True"}}, [&](PanelEnv& e) {
    e.peerConnections = conns;
    e.peerExchanges = exchanges;
    e.headerTimeout = 20s;  // an idle connection stays until the share ends it
    // 127.0.0.2 plays the phone on the network
    e.localPeer = [](const std::string& remote) { return isLoopback(remote) && remote.rfind("127.0.0.2:", 0) != 0; };
  });
  ASSERT_TRUE(rig.listening);
  rig.app->chatSealed = true;  // this start made sure the built-in administrator password opens nothing
  const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
  const std::string unfinished = "POST /api/v1/chats/new HTTP/1.1\r\n" + host +
                                 "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
  const std::string state = "GET /_tavro/api/state HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> far;
  for (size_t i = 0; i < exchanges; ++i) {
    far.push_back(std::make_unique<RawClient>(rig.port, "127.0.0.2"));
    far.back()->send(unfinished);
  }
  std::this_thread::sleep_for(300ms);  // every one of them is in its exchange
  {
    RawClient over(rig.port, "127.0.0.2");
    over.send(state);
    std::string got = over.readUntil("\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << "an exchange past the share: " << got;
  }
  while (far.size() < conns) far.push_back(std::make_unique<RawClient>(rig.port, "127.0.0.2"));  // idle ones
  std::this_thread::sleep_for(300ms);
  RawClient past(rig.port, "127.0.0.2");
  EXPECT_TRUE(past.endsWithin(2s)) << "a connection past the share stays";
  // this machine is never counted: many unfinished requests, and the state poll still answers at once
  std::vector<std::unique_ptr<RawClient>> near;
  for (size_t i = 0; i < 3 * conns; ++i) {
    near.push_back(std::make_unique<RawClient>(rig.port));
    near.back()->send(unfinished);
  }
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rig.fetch("GET", "/_tavro/api/state").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  RawClient nearState(rig.port);
  nearState.send(state);
  EXPECT_EQ(nearState.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  // the device's places come back once its connections end
  far.clear();
  EXPECT_TRUE(testutil::waitFor([&] {
    RawClient again(rig.port, "127.0.0.2");
    again.send(state);
    return again.readUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0) == 0;
  }, 5s));
}

// Fields of the fake chat server set for the test (its POST /_fake/set).
static void tellFakeChat(const json& fields) {
  HttpRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(fakeChatPort()) + "/_fake/set";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = fields.dump();
  auto got = httpDo(r);
  ASSERT_TRUE(got.ok() && got.value.status == 200);
}

// A device on the network that may not use a route is refused from its request's header: the body it
// announces (a megabyte here, most of it never sent) is neither read nor parsed, the answer is the one
// the route gives that caller, and the connection ends after it. A token the chat has not yet named
// keeps its road: the role check, then the body, parsed only for an administrator.
TEST(PanelServer, ACallerWhoMayNotUseARouteIsRefusedBeforeItsBodyIsRead) {
  PanelRig rig({{"WEBUI_AUTH", "True"}}, [&](PanelEnv& e) {
    e.localPeer = [](const std::string& remote) { return isLoopback(remote) && remote.rfind("127.0.0.2:", 0) != 0; };
  });
  ASSERT_TRUE(rig.listening);
  rig.app->chatSealed = true;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
  // a sign-in that was signed out, shaped as the chat issues them: the chat refuses it, and the panel
  // remembers that refusal as it remembers a role
  const std::string ended = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJpZCI6InVzZXItOSIsImlhdCI6MTcwMDAwMDAwMCwiZXhwIjo0MTAyNDQ0ODAwfQ.c2ln";
  tellFakeChat({{"answer_for", {{"/api/v1/auths/signout", {{"status", 200}, {"body", {{"status", true}}}}}}}});
  EXPECT_EQ(rig.fetch("POST", "/api/v1/auths/signout", {{"Authorization", "Bearer " + ended}}).status, 200);
  tellFakeChat({{"answer_for", json::object()}});

  auto request = [&](const std::string& path, const std::string& auth, const std::string& length) {
    return "POST " + path + " HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" +
           (auth.empty() ? "" : "Authorization: Bearer " + auth + "\r\n") + "Content-Length: " + length + "\r\n";
  };
  auto split = [](const std::string& answer) {
    size_t head = answer.find("\r\n\r\n");
    return std::pair{answer.substr(0, answer.find("\r\n")), head == std::string::npos ? "" : answer.substr(head + 4)};
  };
  struct Case {
    const char* who;
    std::string token, path, status;
  };
  std::vector<Case> cases;
  for (const char* path : {"/_tavro/api/action", "/_tavro/api/settings", "/_tavro/api/prompt", "/_tavro/api/printers",
                           "/_tavro/api/models"})
    for (auto [who, token] : {std::pair<const char*, std::string>{"no account", ""}, {"an ended sign-in", ended},
                              {"a chat user", "fake-user-token"}})
      cases.push_back({who, token, path, "HTTP/1.1 403"});
  // the queue is any account's
  cases.push_back({"no account", "", "/_tavro/api/queue", "HTTP/1.1 401"});
  cases.push_back({"an ended sign-in", ended, "/_tavro/api/queue", "HTTP/1.1 401"});
  const std::string broken = "{\"op\":\"start\",\"pad\":" + std::string(1000, '[');
  std::vector<std::unique_ptr<RawClient>> far;
  std::vector<std::pair<std::string, std::string>> want;
  for (const Case& c : cases) {
    // the route's own answer to this caller, for a request without a body (which also tells the
    // chat user's role to the panel, if it has forgotten it)
    RawClient bare(rig.port, "127.0.0.2");
    bare.send(request(c.path, c.token, "0") + "Connection: close\r\n\r\n");
    want.push_back(split(bare.readAll()));
    ASSERT_EQ(want.back().first.substr(0, 12), c.status) << c.who << " " << c.path;
    far.push_back(std::make_unique<RawClient>(rig.port, "127.0.0.2"));
    far.back()->send(request(c.path, c.token, "1000000") + "\r\n" + broken);  // and nothing more of it
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].who) + " " + cases[i].path);
    std::string got = far[i]->readUntil(want[i].second);
    EXPECT_EQ(split(got), want[i]) << "refused with the body unread: " << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  }
  // while those connections still drain, this machine's callers are answered
  EXPECT_EQ(rig.fetch("GET", "/_fake/echo").status, 200);
  EXPECT_EQ(rig.fetch("GET", "/_tavro/api/state", {{kLocalKeyHeader, rig.panel->localToken()}}).status, 200);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_TRUE(far[i]->endsWithin(10s)) << cases[i].who << " " << cases[i].path << ": the connection stays";

  // tokens the chat has not named yet: read whole, parsed only for the administrator
  struct Unknown {
    const char* who;
    std::string token, status;
  } unknown[] = {
      {"a chat user", "fake-user-named-User-token", "HTTP/1.1 403"},
      {"an administrator", "fake-admin-token", "HTTP/1.1 400"},
  };
  for (const Unknown& u : unknown) {
    RawClient c(rig.port, "127.0.0.2");
    c.send(request("/_tavro/api/action", u.token, std::to_string(broken.size())) + "Connection: close\r\n\r\n" + broken);
    EXPECT_EQ(split(c.readAll()).first.substr(0, 12), u.status) << u.who;
  }
}

// A route that takes no body, under any spelling the router gives one, answers from the header: the
// megabyte a device on the network announces (a little of it sent) is never read, and the connection
// ends after the answer the route gives a request without a body.
TEST(PanelServer, ARouteThatTakesNoBodyAnswersWithoutReadingOne) {
  PanelRig rig({{"WEBUI_AUTH", "True"}}, [&](PanelEnv& e) {
    e.localPeer = [](const std::string& remote) { return isLoopback(remote) && remote.rfind("127.0.0.2:", 0) != 0; };
  });
  ASSERT_TRUE(rig.listening);
  rig.app->chatSealed = true;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
  const std::string key = std::string(kLocalKeyHeader) + ": " + rig.panel->localToken() + "\r\n";
  struct Case {
    const char *method, *path, *from;
    std::string extra;
  } cases[] = {
      {"POST", "/_tavro/api/state", "127.0.0.2", ""},
      {"POST", "/_tavro/api/gpu", "127.0.0.2", ""},
      {"POST", "/_tavro/api/qr.svg", "127.0.0.2", ""},
      {"POST", "/_tavro/local", "127.0.0.2", ""},
      {"POST", "/_tavro/", "127.0.0.2", ""},
      {"POST", "/_tavro/app/none.js", "127.0.0.2", ""},
      // an action's spellings the router gives to the page
      {"POST", "/_tavro/api/action/", "127.0.0.2", ""},
      {"POST", "/_tavro/api/action;x", "127.0.0.2", ""},
      {"POST", "/_tavro//api/action", "127.0.0.2", ""},
      // the queue takes a body with POST alone
      {"DELETE", "/_tavro/api/queue", "127.0.0.2", ""},
      {"PATCH", "/_tavro/api/queue", "127.0.0.2", ""},
      {"POST", "/_tavro/api/state", "127.0.0.1", key},
  };
  auto request = [&](const Case& c, const std::string& length) {
    return std::string(c.method) + " " + c.path + " HTTP/1.1\r\n" + host + c.extra +
           "Content-Type: application/json\r\nContent-Length: " + length + "\r\n";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " from " + c.from);
    RawClient bare(rig.port, c.from);
    bare.send(request(c, "0") + "Connection: close\r\n\r\n");
    std::string want = bare.readAll();
    want = want.substr(0, want.find("\r\n"));
    ASSERT_EQ(want.substr(0, 9), "HTTP/1.1 ");
    RawClient far(rig.port, c.from);
    far.send(request(c, "1000000") + "\r\n" + std::string(1000, '['));  // and nothing more of it
    std::string got = far.readUntil("\r\n\r\n");
    EXPECT_EQ(got.substr(0, got.find("\r\n")), want) << "answered with the body unread: " << got;
    EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  }
}

// The card report runs nvidia-smi twice and the kernel log; on a card in trouble "nvidia-smi -q"
// takes many seconds. It is read off the route threads, one reading at a time: callers meanwhile
// get "being read" (or the last report), and the local window's state poll never waits for it.
TEST(PanelServer, TheCardReportIsReadOffTheRouteThreadsOneReadingAtATime) {
  hwtest::FakeTools tools("rtx4090");
  tools.env.set("FAKE_GPU_Q_DELAY", "3");
  platform::FakeGpuSystem machine;
  std::atomic<int> builds{0};
  PanelRig rig({{"WEBUI_AUTH", "True"}}, [&](PanelEnv& e) {
    e.gpuWait = 300ms;
    e.gpuReport = [&] {
      ++builds;
      return buildGPUHealth({machine, systemClock(), CardInfo{24564, "NVIDIA GeForce RTX 4090", "nvidia", ""}});
    };
  });
  ASSERT_TRUE(rig.listening);
  std::map<std::string, std::string> user{{"Authorization", "Bearer fake-user-token"}};
  ASSERT_EQ(rig.fetch("GET", "/_tavro/api/state", user).status, 200);  // her role is known from here on
  std::vector<std::thread> phones;
  std::vector<Answer> got(6);
  for (size_t i = 0; i < got.size(); ++i)
    phones.emplace_back([&, i] { got[i] = rig.fetch("GET", "/_tavro/api/gpu", user); });
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  std::map<std::string, std::string> local{{"Cookie", "tavro_local=" + rig.panel->localToken()}};
  EXPECT_EQ(rig.fetch("GET", "/_tavro/api/state", local).status, 200);
  EXPECT_EQ(rig.fetch("GET", "/_tavro/api/state", user).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the state poll waited for the card report";
  for (auto& t : phones) t.join();
  for (const auto& a : got) {
    EXPECT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(json::parse(a.body, nullptr, false).value("reading", false), true) << a.body;
  }
  // the one reading ends, and from then on the report is there at once
  ASSERT_TRUE(testutil::waitFor([&] { return rig.fetch("GET", "/_tavro/api/gpu", user).status == 200; }, 15s));
  t0 = std::chrono::steady_clock::now();
  Answer rep = rig.fetch("GET", "/_tavro/api/gpu", user);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  json j = json::parse(rep.body, nullptr, false);
  EXPECT_EQ(j.value("raw_title", ""), "nvidia-smi -q");
  EXPECT_FALSE(j.contains("raw")) << "the raw report is for administrators";
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(count(tools.calls(), "nvidia-smi -q"), 1u) << tools.calls();
}

// A new PANEL_PORT listens at once, even while a handler of the old listener is still
// running (here the card report's wait for its first reading).
TEST(PanelServer, ANewPortNeverWaitsForTheOldListenersHandlers) {
  std::atomic<bool> release{false};
  PanelRig rig({}, [&](PanelEnv& e) {
    e.gpuWait = 20s;
    e.gpuReport = [&] {
      testutil::waitFor([&] { return release.load(); }, 30s);
      return std::make_shared<const gpuHealthReport>();
    };
  });
  ASSERT_TRUE(rig.listening);
  std::thread waiting([&] {
    // its connection goes with the old listener
    HttpRequest r;
    r.url = rig.base() + "/_tavro/api/gpu";
    r.headers = {{"Cookie", "tavro_local=" + rig.panel->localToken()}};
    r.timeout = 30s;
    (void)curlClient().send(r);
  });
  std::this_thread::sleep_for(300ms);  // the handler is in its wait
  int moved = fakes::freePorts(1);
  auto t0 = std::chrono::steady_clock::now();
  rig.set({{"PANEL_PORT", std::to_string(moved)}});
  EXPECT_TRUE(testutil::waitFor([&] { return rig.panel->listening() == "127.0.0.1:" + std::to_string(moved); }, 3s))
      << rig.logText();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto state = httpGet("http://127.0.0.1:" + std::to_string(moved) + "/_tavro/api/state", 5s);
  EXPECT_TRUE(state.ok() && state.value.status == 200);
  release = true;
  waiting.join();
}

// The chat server (uvicorn with httptools, Starlette) takes the path of an absolute-form target,
// drops a fragment and reads the cookies its own way: the panel forwards only what it read itself.
TEST(PanelProxy, TheChatGetsTheRequestAsThePanelReadIt) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
  for (std::string target : {"http://127.0.0.1:" + std::to_string(rig.port) + "/_fake/echo", std::string("/_fake/echo#x"),
                             std::string("*"), std::string("_fake/echo")}) {
    RawClient c(rig.port);
    c.send("GET " + target + " HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(c.readUntil("\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u) << target;
  }
  struct Case {
    std::string cookie;
    int status;
    std::string forwarded;  // "" for none
  } cases[] = {
      {"token =t1; other=2", 200, "token=t1; other=2"},
      {"a=1;\ttoken=t1", 200, "a=1; token=t1"},
      {"token=\"t\\061\"", 200, "token=t1"},                  // quoted, with an octal escape
      {"tavro_local=k; token=t1; tavro_frame=1", 200, "token=t1"},
      {"token=x; token=t1", 400, ""},                        // which one: the chat takes the last
      {"token=\"t 1\"", 400, ""},
      {"plain; b=2", 200, "plain; b=2"},
  };
  for (const Case& c : cases) {
    Answer a = rig.fetch("GET", "/_fake/echo", {{"Cookie", c.cookie}});
    EXPECT_EQ(a.status, c.status) << c.cookie;
    if (c.status != 200) continue;
    auto j = json::parse(a.body, nullptr, false);
    EXPECT_EQ(j["headers"].value("Cookie", ""), c.forwarded) << c.cookie;
  }
}

// A token shaped as Open WebUI signs them, its claims as given (the signature is the chat's to check).
static std::string madeUpToken(const json& claims) {
  auto b64url = [](const std::string& in) {
    static const char* tab = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
      uint32_t v = static_cast<unsigned char>(in[i]) << 16;
      if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
      if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
      for (int k = 0; k < 4 && (k < 2 || i + k - 1 < in.size()); ++k) out += tab[(v >> (18 - 6 * k)) & 63];
    }
    return out;
  };
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(claims.dump()) + ".c2lnbmF0dXJl";
}

// The chat server takes a password change from the user's own cookie when the Authorization is of
// another scheme: a made-up credential there naming the owner's id ends nothing of the owner's.
TEST(PanelProxy, APlainUsersOwnPasswordChangeNamingTheOwnerLeavesTheOwnerSignedIn) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string owner = madeUpToken({{"id", "owner-1"}, {"iat", now - 100}, {"exp", now + 3600}});
  tellFakeChat({{"accounts", {{owner, {{"id", "owner-1"}, {"name", "Owner"}, {"role", "admin"}}},
                      {"fake-user-token", {{"id", "user-1"}, {"name", "Alice"}, {"role", "user"}}}}},
        {"answer_for", {{"/api/v1/auths/update/password", {{"status", 200}, {"body", true}}}}}});
  EXPECT_EQ(rig.fetch("GET", "/api/v1/auths/", {{"Authorization", "Bearer " + owner}}).status, 200);
  std::string naming = madeUpToken({{"id", "owner-1"}, {"iat", now + 3600}});
  for (std::string scheme : {"Basic ", "Digest ", "bearer"}) {
    Answer a = rig.fetch("POST", "/api/v1/auths/update/password",
                         {{"Authorization", scheme + naming}, {"Cookie", "token=fake-user-token"}, {"Content-Type", "application/json"}},
                         R"({"password":"p","new_password":"p"})");
    EXPECT_EQ(a.status, 200) << scheme;
    for (auto [name, value] : {std::pair<std::string, std::string>{"Authorization", "Bearer " + owner}, {"Cookie", "token=" + owner}})
      EXPECT_EQ(rig.fetch("GET", "/api/v1/auths/", {{name, value}}).status, 200) << scheme << ": the owner by " << name;
  }
  tellFakeChat({{"answer_for", json::object()}});
}

// A sign-in the chat ends on a road through the panel opens no administrators' route from the role the
// panel remembered for it: the token the chat ended is the one its sign-out reads (an Authorization
// of any scheme before the cookie), a new password made with a sign-in the panel never saw ends every
// sign-in it remembers, and an account the administrator deletes keeps nothing.
TEST(PanelProxy, ARoleRememberedForASignInTheChatEndsOpensNothing) {
  PanelRig rig(tavro::EnvMap{{"WEBUI_AUTH", "True"}});
  ASSERT_TRUE(rig.listening);
  auto admin = [](const std::string& id) { return json{{"id", id}, {"name", "Owner"}, {"role", "admin"}}; };
  json accounts = {{"copy", admin("owner-1")}, {"unseen", admin("owner-1")}, {"basic", admin("owner-2")},
                   {"cookie", admin("owner-2")}, {"deleted", admin("ann-1")}};
  struct Case {
    const char* what;
    std::string method, path;
    std::map<std::string, std::string> headers;
    std::vector<std::string> ended, kept;
  } cases[] = {
      {"a new password made with a sign-in the panel has not seen", "POST", "/api/v1/auths/update/password",
       {{"Authorization", "Bearer unseen"}}, {"copy", "unseen"}, {}},
      {"a sign-out of another scheme beside a cookie", "POST", "/api/v1/auths/signout",
       {{"Authorization", "Basic basic"}, {"Cookie", "token=cookie"}}, {"basic"}, {"cookie"}},
      {"an account the administrator deletes", "DELETE", "/api/v1/users/ann-1", {{"Authorization", "Bearer unseen"}},
       {"deleted"}, {}},
  };
  auto settings = [&](const std::string& token) {
    return rig.fetch("GET", "/_tavro/api/settings", {{"Authorization", "Bearer " + token}}).status;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tellFakeChat({{"accounts", accounts}, {"answer_for", {{c.path, {{"status", 200}, {"body", true}}}}}});
    for (const std::string& t : c.ended)
      if (t != "unseen") EXPECT_EQ(settings(t), 200) << t;
    for (const std::string& t : c.kept) EXPECT_EQ(settings(t), 200) << t;
    EXPECT_EQ(rig.fetch(c.method, c.path, c.headers, c.method == "POST" ? "{}" : "").status, 200);
    for (const std::string& t : c.ended) accounts[t] = 401;  // the chat no longer takes it
    tellFakeChat({{"accounts", accounts}});
    for (const std::string& t : c.ended) EXPECT_EQ(settings(t), 403) << t << ": ended, and still an administrator";
    for (const std::string& t : c.kept) EXPECT_EQ(settings(t), 200) << t;
  }
  tellFakeChat({{"answer_for", json::object()}});
}

// What a peer declares never reaches an allocation before its bound, and what fails in one
// connection ends that connection alone: the panel answers the next caller.
TEST(PanelServer, DeclaredSizesPastTheirBoundEndOnlyTheirOwnConnection) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(rig.port) + "\r\n";
  auto alive = [&](const std::string& after) {
    EXPECT_EQ(rig.fetch("GET", "/_fake/echo").status, 200) << "after " << after;
  };
  for (const char* length : {"4611686018427387904", "68719476736", "18446744073709551615", "65537"}) {
    RawClient c(rig.port);
    c.send(std::string("POST /api/v1/auths/signin HTTP/1.1\r\n") + host + "Content-Type: application/json\r\n" +
           "Content-Length: " + length + "\r\nExpect: 100-continue\r\n\r\n{\"email\":\"a@b.c\",\"password\":\"x\"}");
    std::string got = c.readUntil("\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 413", 0), 0u) << length << ": " << got.substr(0, 40);
    alive(std::string("a sign-in of ") + length);
  }
  // a chunk's size line that never ends, to the sign-in hold and through the proxy: its buffer is bounded
  for (const char* path : {"/api/v1/auths/signin", "/_fake/echo"}) {
    RawClient c(rig.port);
    c.send(std::string("POST ") + path + " HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n1;");
    boost::system::error_code ec;
    std::string line(1 << 20, 'x');
    for (int i = 0; i < 16 && !ec; ++i) asio::write(c.sock, asio::buffer(line), ec);
    EXPECT_TRUE(ec || c.endsWithin(3s)) << path << ": the panel read 16 MB of one chunk line";
    alive(std::string("a chunk line without end to ") + path);
  }
  // the cookies as the panel forwards them ("; " between pairs) past a field's size
  auto pairs = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "a;";
    return "Cookie: " + out + "\r\n";
  };
  for (const std::string& cookies : {pairs(32000), pairs(16000) + pairs(16000)}) {
    RawClient c(rig.port);
    c.send("GET /_fake/echo HTTP/1.1\r\n" + host + cookies + "\r\n");
    std::string got = c.readUntil("\r\n\r\n");
    EXPECT_EQ(got.rfind("HTTP/1.1 431", 0), 0u) << got.substr(0, 40);
    alive("a cookie past a field's size");
  }
}

// The forwarding header the panel appends the caller's address to is a rebuilt field too: on a
// listener of both families an IPv4 caller is "::ffff:127.0.0.1", and an X-Forwarded-For that the
// header limit lets in would pass a field's size with it. It is answered 431, and the panel goes on.
TEST(PanelServer, AForwardingHeaderPastAFieldsSizeIsAnsweredAndEndsNothing) {
  PanelRig rig(tavro::EnvMap{{"BIND_HOST", "::"}});
  ASSERT_TRUE(rig.listening);
  // 65515 and ", ::ffff:127.0.0.1" fill a field to its last byte, one more is past it
  for (size_t n : {65515u, 65516u}) {
    RawClient c(rig.port);
    c.send("GET /_fake/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Forwarded-For:" + std::string(n, '1') + "\r\n\r\n");
    std::string got = c.readUntil("\r\n\r\n");
    if (n == 65515u) EXPECT_NE(got.find("\r\nServer: Python"), std::string::npos) << "passed on to the chat: " << got;
    else EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 431") << got;
    EXPECT_EQ(rig.fetch("GET", "/_fake/echo").status, 200) << "after an X-Forwarded-For of " << n;
  }
}

// A held sign-in whose chunked body Beast cannot read (a trailer naming its framing), or whose
// trailers, taken into its header, pass the header's limit, is answered, never just dropped.
TEST(PanelServer, AHeldSignInThatCannotBeReadIsAnswered) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  const std::string body = R"({"email":"a@b.c","password":"x"})";
  std::ostringstream chunk;
  chunk << std::hex << body.size() << "\r\n" << body << "\r\n0\r\n";
  struct Case {
    const char* what;
    std::string header, trailer, status;
  } cases[] = {
      {"a trailer naming the length", "", "Content-Length: 5\r\n", "HTTP/1.1 400"},
      {"a trailer naming chunks", "", "Transfer-Encoding: chunked\r\n", "HTTP/1.1 400"},
      {"trailers past the header's limit once taken in", "X-Pad: " + std::string(8000, 'p') + "\r\n",
       "X-Big: " + std::string(60000, 'a') + "\r\n", "HTTP/1.1 431"},
  };
  for (const Case& c : cases) {
    RawClient raw(rig.port);
    raw.send("POST /api/v1/auths/signin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.header + "Transfer-Encoding: chunked\r\n\r\n" +
             chunk.str() + c.trailer + "\r\n");
    EXPECT_EQ(raw.readUntil("\r\n\r\n").substr(0, 12), c.status) << c.what;
    EXPECT_EQ(rig.fetch("GET", "/_fake/echo").status, 200) << "after " << c.what;
  }
}

// The same through the proxy: a body the panel cannot read on its way to the chat (a trailer naming its
// framing, a chunk's size that is no number) is answered 400, never a connection dropped in silence.
TEST(PanelProxy, ABodyThatCannotBeReadOnItsWayIsAnswered) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  struct Case {
    const char* what;
    std::string chunks;
  } cases[] = {
      {"a trailer naming the length", "4\r\nabcd\r\n0\r\nContent-Length: 5\r\n\r\n"},
      {"a trailer naming chunks", "4\r\nabcd\r\n0\r\nTransfer-Encoding: chunked\r\n\r\n"},
      {"a chunk size that is no number", "4\r\nabcd\r\nzz\r\n"},
  };
  for (const Case& c : cases) {
    RawClient raw(rig.port);
    raw.send("POST /_fake/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.chunks);
    EXPECT_EQ(raw.readUntil("\r\n\r\n").substr(0, 12), "HTTP/1.1 400") << c.what;
    EXPECT_EQ(rig.fetch("GET", "/_fake/echo").status, 200) << "after " << c.what;
  }
}

// A request framed by a coding other than chunks (its length then unknown) is refused and its
// connection ends: what follows is never read as a request of its own, to the chat or the panel.
TEST(PanelProxy, ARequestWhoseLastCodingIsNotChunkedIsRefused) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  const std::string follows = "GET /_fake/echo?smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (std::string path : {"/_fake/echo", "/_tavro/api/state"}) {
    for (const char* coding : {"gzip", "chunked, gzip", "identity"}) {
      SCOPED_TRACE(path + " " + coding);
      RawClient raw(rig.port);
      raw.send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + follows);
      std::string got = raw.readAll();
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 400") << got;
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
    }
  }
  EXPECT_EQ(rig.fetch("GET", "/_fake/echo").status, 200);
}

// The chat server reads an upgrade that carries a body as if it had none: such a request (curl's
// "--http2" with a body asks for h2c) goes on as a plain one, its body read with it.
TEST(PanelProxy, AnUpgradeCarryingABodyGoesOnAsAPlainRequest) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  RawClient raw(rig.port);
  raw.send("POST /_fake/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
           "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\nContent-Length: 4\r\n\r\nabcd");
  std::string got = raw.readUntil("}");
  ASSERT_EQ(got.substr(0, 12), "HTTP/1.1 200") << got;
  json echo = json::parse(got.substr(got.find("\r\n\r\n") + 4), nullptr, false);
  EXPECT_EQ(echo.value("body", ""), "abcd");
  EXPECT_FALSE(echo["headers"].contains("Upgrade")) << echo.dump();
  EXPECT_FALSE(echo["headers"].contains("HTTP2-Settings")) << echo.dump();
}

// The cookies as Starlette gives them to the chat, the last of a name winning.
TEST(PanelRequest, CookiesAreReadAsTheChatServerReadsThem) {
  struct Case {
    std::string header, name, value;
    bool has;
  } cases[] = {
      {"token=a; token=b", "token", "b", true},
      {" token\t= a ;x=1", "token", "a", true},
      {"token=\"a\\\"b\\142\"", "token", "a\"bb", true},
      {"token=\"a\\", "token", "\"a\\", true},  // no closing quote: as written
      {"tokens=a", "token", "", false},
      {"token=", "token", "", true},
  };
  for (const Case& c : cases) {
    http::fields f;
    f.insert(http::field::cookie, c.header);
    bool has = false;
    EXPECT_EQ(cookieIn(f, c.name, &has), c.value) << c.header;
    EXPECT_EQ(has, c.has) << c.header;
  }
}

// The names every Connection field lists go no further than the panel, as the standard hop-by-hop
// ones do; what no Connection field names goes on. A field listing thousands of names costs one pass.
TEST(PanelProxy, EveryConnectionFieldsNamesStayWithThePanel) {
  PanelRig rig;
  ASSERT_TRUE(rig.listening);
  std::string many;
  for (int i = 0; i < 15000; ++i) many += "n" + std::to_string(i % 50) + ",";
  RawClient c(rig.port);
  c.send("GET /_fake/echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(rig.port) +
         "\r\nConnection: x-one\r\nX-One: 1\r\nX-Two: 2\r\nX-Three: 3\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n"
         "Connection: X-TWO, keep-alive, " + many + "\r\nN7: gone\r\nConnection: close\r\n\r\n");
  std::string got = c.readAll();
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 300);
  json echo = json::parse(got.substr(got.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_TRUE(echo.is_object()) << got.substr(0, 300);
  std::set<std::string> names;
  for (auto& [k, v] : echo["headers"].items()) names.insert(lower(k));
  for (const char* gone : {"x-one", "x-two", "keep-alive", "te", "n7"}) EXPECT_FALSE(names.count(gone)) << gone;
  EXPECT_TRUE(names.count("x-three"));
}

namespace {
void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  tavro::platform::RunOptions o;
  o.timeout = std::chrono::seconds(10);
  o.mergeStderr = true;
  auto r = tavro::platform::runProgram(argv, o);
  ASSERT_TRUE(r.ok() && r.value.exitCode == 0) << r.err.message() << r.value.output;
}
}  // namespace

// A LAN address set by hand that a new lease took away: the panel listens on this PC's loopback
// instead of nowhere, says why in the log (the terminal's lines) and the state document, and takes
// the address again once the machine holds it. Run in a network namespace of its own, where the
// test may add the address to its loopback interface.
TEST(PanelAddress, DISABLED_AnAddressNoLongerHeldChild) {
  ip({"link", "set", "lo", "up"});
  PanelRig r({{"BIND_HOST", "10.99.99.99"}, {"WEBUI_AUTH", "True"}});
  ASSERT_TRUE(r.listening) << r.logText();
  const std::string port = std::to_string(r.port);
  EXPECT_EQ(r.panel->listening(), "127.0.0.1:" + port);
  EXPECT_EQ(r.panel->stateDocument(tavro::access{"admin", true})["bind_fallback"], "10.99.99.99");
  EXPECT_NE(r.logText().find("web app: 10.99.99.99 is no address of this PC now (BIND_HOST): listening on 127.0.0.1:" + port),
            std::string::npos)
      << r.logText();
  EXPECT_NE(r.fetch("GET", "/").status, 0);

  ip({"addr", "add", "10.99.99.99/32", "dev", "lo"});
  EXPECT_TRUE(testutil::waitFor([&] { return r.panel->listening() == "10.99.99.99:" + port; }, 10s)) << r.panel->listening();
  EXPECT_FALSE(r.panel->stateDocument(tavro::access{"admin", true}).contains("bind_fallback"));
  EXPECT_NE(r.logText().find("web app: 10.99.99.99 is an address of this PC again"), std::string::npos) << r.logText();
}

TEST(PanelAddress, AHandSetAddressTheMachineNoLongerHoldsLeavesThePanelOnThisPC) {
  int status = tavro::testing::runOwnTest({"/usr/bin/unshare", "--user", "--map-root-user", "--net"},
                                          "PanelAddress.DISABLED_AnAddressNoLongerHeldChild");
  EXPECT_TRUE(tavro::testing::ownTestPassed(status)) << "the run in its own network namespace failed (its output is above)";
}

// Any hand-set address the machine does not hold leaves the panel on loopback, not only a private
// one: a global IPv6 address from the router's prefix changes as a lease does. A link-local one
// held on its interface, named with its zone as listening on it needs, is taken as it is.
TEST(PanelAddress, DISABLED_EveryAddressNotHeldAndAZonedOneHeldChild) {
  ip({"link", "set", "lo", "up"});
  ip({"addr", "add", "fe80::7/64", "dev", "lo", "nodad"});
  struct Case {
    std::string host, fallback;
  } cases[] = {
      {"2001:db8::7", "2001:db8::7"},
      {"[2001:db8::8]", "2001:db8::8"},
      {"203.0.113.9", "203.0.113.9"},
      {"fe80::7%lo", ""},
  };
  for (auto& c : cases) {
    PanelRig r({{"BIND_HOST", c.host}});
    ASSERT_TRUE(r.listening) << c.host << r.logText();
    const std::string port = std::to_string(r.port);
    auto doc = r.panel->stateDocument(tavro::access{"admin", true});
    if (c.fallback.empty()) {
      EXPECT_EQ(r.panel->listening(), "[" + c.host + "]:" + port) << c.host;
      EXPECT_FALSE(doc.contains("bind_fallback")) << c.host;
    } else {
      EXPECT_EQ(r.panel->listening(), "127.0.0.1:" + port) << c.host;
      EXPECT_EQ(doc.value("bind_fallback", ""), c.fallback) << c.host;
    }
  }
  // the settings take the zoned address the machine holds; without its zone nothing can listen on it
  EXPECT_FALSE(tavro::checkSetting("BIND_HOST", "fe80::7%lo"));
  EXPECT_FALSE(tavro::checkSetting("BIND_HOST", "[fe80::7%lo]"));
  EXPECT_TRUE(tavro::checkSetting("BIND_HOST", "fe80::7"));
}

TEST(PanelAddress, EveryAddressNotHeldFallsBackAndAZonedOneHeldIsTaken) {
  int status = tavro::testing::runOwnTest({"/usr/bin/unshare", "--user", "--map-root-user", "--net"},
                                          "PanelAddress.DISABLED_EveryAddressNotHeldAndAZonedOneHeldChild");
  EXPECT_TRUE(tavro::testing::ownTestPassed(status)) << "the run in its own network namespace failed (its output is above)";
}
