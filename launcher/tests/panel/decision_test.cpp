/*
 * Builds request headers in memory and compares what the panel decides about each with an expected
 * outcome, so a gate can be checked without timing or a client. A row pairs a request description
 * with its expectation; the loop turns the first into a Beast request and a caller, calls
 * `decide`, then compares the fields that matter for the expected act. Sign-ins take a second
 * step, `decideSignIn`, which is given the same header and the result of reading the body.
 */
#include <gtest/gtest.h>

#include "support/panelrig.hpp"

using namespace paneltest;
using namespace tavro;

namespace {

using Act = Panel::Decision::Act;
using Body = Panel::Decision::Body;

// A row names only what differs from a plain local request that holds its exchange. The setters
// return the object itself so that they chain on a temporary; the table copies the result before
// that temporary ends.
struct Ask {
  std::string what;
  http::verb method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers = {};
  bool local = true;
  std::optional<std::uint64_t> length = {};  // declared; a request with none and not chunked is its header alone
  bool chunked = false;
  bool exchangeHeld = true;
  bool knownHost = false;
  Ask& with(const std::string& k, const std::string& v) { headers.emplace_back(k, v); return *this; }
  Ask& remote() { local = false; return *this; }
  Ask& declares(std::uint64_t n) { length = n; return *this; }
  Ask& inChunks() { chunked = true; return *this; }
  Ask& shareFull() { exchangeHeld = false; return *this; }
  Ask& hostKnown() { knownHost = true; return *this; }
};

// Only `act` is compared for every row. Status, text and drain count for a refusal and `body` for
// a route, so values left at their defaults elsewhere assert nothing.
struct Want {
  Act act;
  int status = 0;          // refuse
  std::string text = {};   // in the refusal's body
  bool drain = false;
  Body body = Body::none;  // route
};
// An empty `text` matches any body, since `find("")` returns 0.
Want refused(int status, std::string text = "", bool drain = false) { return {Act::refuse, status, std::move(text), drain}; }
Want routed(Body body) { return {Act::route, 0, "", false, body}; }

// Gives 2n bytes: 32000 pairs make 64000, still under 64 KiB, so the request itself can carry the
// field and the 431 concerns what would be forwarded.
std::string pairs(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "a;";
  return out;
}

}  // namespace

// One reading of a header, one decision: every gate of the panel in its order, the chat's door, and
// what of a route's body is read, taken from a table without a socket.
TEST(PanelDecision, EachRequestIsDecidedOnceFromItsHeader) {
  PanelRig rig(EnvMap{{"WEBUI_AUTH", "True"}});
  rig.app->chatSealed = true;
  const std::string host = "127.0.0.1:" + std::to_string(rig.port);
  const std::string key = rig.panel->localToken();
  // The panel's own origin, so the absolute-form row is refused for its form and not for a foreign
  // host.
  const std::string own = "http://" + host;
  using V = http::verb;
  const Want chat{Act::chat}, hold{Act::holdSignIn};
  std::vector<std::pair<Ask, Want>> table = {
      {Ask{"asterisk form", V::options, "*"}, refused(400)},
      {Ask{"absolute form", V::get, own + "/api/config"}, refused(400)},
      {Ask{"a fragment", V::get, "/api/config#x"}, refused(400)},
      {Ask{"another site's name", V::get, "/"}.with("Host", "evil.example"), refused(421)},
      {Ask{"a known host skips the gate", V::get, "/api/config"}.with("Host", "evil.example").hostKnown(), chat},
      {Ask{"the device's share is full", V::get, "/api/config"}.remote().shareFull(), refused(503)},
      {Ask{"another site writes to the chat", V::post, "/api/v1/chats/new"}.with("Origin", "http://evil.example").declares(5),
       refused(403, "", true)},
      {Ask{"a sign-in", V::post, "/api/v1/auths/signin"}.declares(30), hold},
      {Ask{"a sign-in's other spelling is no hold", V::post, "/api/v1/auths//signin"}.declares(30), chat},
      {Ask{"the chat", V::get, "/api/config"}.with("Cookie", "a=1; tavro_local=k"), chat},
      {Ask{"a socket's upgrade", V::get, "/ws/socket.io/"}.with("Connection", "Upgrade").with("Upgrade", "websocket"),
       chat},
      {Ask{"a socket's upgrade carrying a body", V::get, "/ws/socket.io/"}
           .with("Connection", "Upgrade")
           .with("Upgrade", "websocket")
           .declares(4),
       refused(400, "WebSocket", true)},
      {Ask{"another upgrade carrying a body goes on", V::post, "/api/chat"}
           .with("Connection", "Upgrade, HTTP2-Settings")
           .with("Upgrade", "h2c")
           .declares(4),
       chat},
      {Ask{"two token cookies", V::get, "/api/config"}.with("Cookie", "token=a; token=b"), refused(400, "detail", true)},
      {Ask{"cookies forwarded past a field's size", V::get, "/api/config"}.with("Cookie", pairs(32000)),
       refused(431, "too large")},
      {Ask{"the local state", V::get, "/_tavro/api/state"}, routed(Body::none)},
      {Ask{"the local caller's action", V::post, "/_tavro/api/action"}.with(kLocalKeyHeader, key).declares(20),
       routed(Body::read)},
      {Ask{"a chunked action", V::post, "/_tavro/api/action"}.with(kLocalKeyHeader, key).inChunks(), routed(Body::read)},
      {Ask{"an action past its bound", V::post, "/_tavro/api/action"}.with(kLocalKeyHeader, key).declares(2u << 20),
       routed(Body::tooLarge)},
      {Ask{"a route that takes no body", V::post, "/_tavro/api/state"}.with(kLocalKeyHeader, key).declares(1u << 20),
       routed(Body::none)},
      {Ask{"an action of a device without a token", V::post, "/_tavro/api/action"}.remote().declares(20),
       refused(403, "", true)},
      {Ask{"another site writes to the panel", V::post, "/_tavro/api/settings"}
           .with(kLocalKeyHeader, key)
           .with("Sec-Fetch-Site", "cross-site")
           .declares(5),
       refused(403, "", true)},
  };
  for (auto& [ask, want] : table) {
    SCOPED_TRACE(ask.what);
    http::request<http::empty_body> m{ask.method, ask.target, 11};
    m.set(http::field::host, host);
    // `set` replaces a field of the same name, so a row's Host takes the place of the default
    // above and a name given twice keeps its last value.
    for (auto& [k, v] : ask.headers) m.set(k, v);
    if (ask.length) m.set(http::field::content_length, std::to_string(*ask.length));
    if (ask.chunked) m.set(http::field::transfer_encoding, "chunked");
    Panel::Caller caller{ask.local ? "127.0.0.1:5000" : "192.168.1.20:5000", ask.local, ask.knownHost, ask.exchangeHeld};
    // True when the header is the whole request: no length or a length of 0 gives true, 20 gives
    // false, and chunked gives false although its length is empty.
    bool done = !ask.chunked && ask.length.value_or(0) == 0;
    Panel::Decision d = rig.panel->decide(m, caller, ask.length, done);
    EXPECT_EQ(d.act, want.act);
    if (want.act == Act::refuse) {
      EXPECT_EQ(d.answer.result_int(), static_cast<unsigned>(want.status)) << d.answer.body();
      EXPECT_NE(d.answer.body().find(want.text), std::string::npos) << d.answer.body();
      // Drain doesn't follow from a declared body: the row with two token cookies has none and
      // still expects true.
      EXPECT_EQ(d.drain, want.drain);
      EXPECT_FALSE(d.keep);
    }
    if (want.act == Act::route) {
      // Size alone doesn't refuse here: 2 MiB for the action stays a route marked `tooLarge`, with
      // a handler, while 1 MiB for a route without a body stays `none`.
      EXPECT_EQ(d.body, want.body);
      EXPECT_NE(d.handler, nullptr);
    }
    if (want.act == Act::chat) {
      // Bites in the row that sends `tavro_local=k`: cookies with the panel's prefix must not
      // reach the chat.
      EXPECT_EQ(d.cookies.header.find("tavro_"), std::string::npos) << d.cookies.header;
    }
  }

  // the host a local connection may keep, and a sign-in once its body is read
  http::request<http::empty_body> m{http::verb::post, "/api/v1/auths/signin", 11};
  m.set(http::field::host, host);
  Panel::Caller local{"127.0.0.1:5000", true};
  EXPECT_EQ(rig.panel->decide(m, local, 30, false).steadyHost, host);
  // `held` is the outcome of reading the sign-in's body: 0 lets it go on to the chat with the
  // email, another value becomes the refusal's status.
  struct Held {
    int held;
    std::string email;
    Act act;
    int status;
    bool drain;
  } held[] = {{413, "", Act::refuse, 413, true}, {400, "", Act::refuse, 400, false}, {0, "a@b.c", Act::chat, 0, false}};
  for (const Held& c : held) {
    Panel::Decision d = rig.panel->decideSignIn(m, local, c.held, c.email);
    EXPECT_EQ(d.act, c.act) << c.held;
    // Status 0 marks the row that goes to the chat, which has no refusal to compare.
    if (c.status) {
      EXPECT_EQ(d.answer.result_int(), static_cast<unsigned>(c.status));
    }
    EXPECT_EQ(d.drain, c.drain) << c.held;
  }
}
