/*
 * Checks how apiClient and webuiClient turn HTTP answers into statuses, decoded values and error
 * texts. Most tests hand the client a FakeHttpClient by pointer, queue answers or compute them in
 * a handler, then read back the recorded requests to see what was sent; the last one talks to a
 * FakeService at its base URL, where an answer can go on until the client cuts it. Each table row
 * builds its own client and fake, so no token or recorded request carries over. Many error texts
 * are compared word for word, so rewording one in the client means changing the tables too.
 */
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/endpoints.hpp"
#include "services/clients.hpp"
#include "support/fakeservice.hpp"
#include "tavro/i18n.hpp"
#include "tavro/testing/fake_http.hpp"

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// The port has to equal the one in the Endpoint that later tests give webuiClient, which builds
// its base address from it.
const std::string kBase = "http://127.0.0.1:18080";

// The client is given the address of http, so http is declared first: it is built before c and
// destroyed after it.
struct Client {
  FakeHttpClient http;
  apiClient c{kBase, "tok", std::chrono::seconds(60), &http};
};

}  // namespace

TEST(ApiClient, StatusErrorsAndDecoding) {
  struct Case {
    Result<HttpResponse> answer;
    long status;
    std::string error;  // its start, "" for none
  } cases[] = {
      {httpReply(200, R"({"role":"admin"})"), 200, ""},
      {httpReply(200, ""), 200, ""},
      {httpReply(404, R"({"detail":"nope"})"), 404, R"(GET /api/v1/tools/id/x: 404 {"detail":"nope"})"},
      {httpReply(500, std::string(10000, 'e')), 500, "GET /api/v1/tools/id/x: 500 " + std::string(300, 'e') + "…"},
      {{{}, Error::make("connection refused")}, 0, "connection refused"},
      {httpReply(200, "not json"), 200, "GET /api/v1/tools/id/x"},
  };
  for (auto& c : cases) {
    Client k;
    k.http.enqueue("GET", kBase + "/api/v1/tools/id/x", c.answer);
    // A 200 with an empty body is a success that leaves the caller's value alone; this marker
    // tells that apart from a null or empty result.
    json out = "untouched";
    auto r = k.c.Do("GET", "/api/v1/tools/id/x", nullptr, &out);
    EXPECT_EQ(r.status, c.status);
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << r.err.message();
    } else {
      // Stops the whole test, not just this row, since the checks below need an error to read.
      ASSERT_TRUE(r.err);
      EXPECT_EQ(r.err.message().rfind(c.error, 0), 0u) << r.err.message();
      // A refused status has its full text fixed: 10000 bytes of body become 300 and an ellipsis,
      // with nothing after. For the unparsable 200 only the start is fixed, as the rest is the
      // parser's wording.
      if (c.status >= 300) {
        EXPECT_EQ(r.err.message(), c.error);
      }
    }
    if (c.status == 200 && c.error.empty()) {
      EXPECT_EQ(out, c.answer.value.body.empty() ? json("untouched") : json::parse(R"({"role":"admin"})"));
    }
  }
  // the request: JSON content type always, the bearer token, the body as JSON
  Client k;
  k.http.enqueue("POST", kBase + "/p", httpReply(200, "{}"));
  json body{{"a", 1}};
  k.c.Do("POST", "/p", &body);
  k.c.token = "";
  // Nothing is queued for this call and its result is dropped; only the recorded request counts.
  // With the token emptied, the header must be absent rather than a bare "Bearer ".
  k.c.Do("GET", "/q");
  auto seen = k.http.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].headers["Content-Type"], "application/json");
  EXPECT_EQ(seen[0].headers["Authorization"], "Bearer tok");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].timeout, std::chrono::seconds(60));
  EXPECT_EQ(seen[1].headers["Content-Type"], "application/json");
  EXPECT_EQ(seen[1].headers.count("Authorization"), 0u);
}

// A 200 is not enough for an upload: without an id in the answer it fails and quotes the body, cut
// to 200 bytes where Do cuts at 300. A refusal quotes the body with the blanks around it trimmed.
TEST(ApiClient, UploadGivesTheFileIdOrSaysWhy) {
  const std::string url = kBase + "/api/v1/files/?process=true&process_in_background=false";
  struct Case {
    Result<HttpResponse> answer;
    std::string id, error;
  } cases[] = {
      {httpReply(200, R"({"id":"f-1"})"), "f-1", ""},
      {httpReply(200, R"({"filename":"a.md"})"), "", R"(upload a.md: no file id in {"filename":"a.md"})"},
      {httpReply(200, std::string(500, 'x')), "", "upload a.md: no file id in " + std::string(200, 'x') + "…"},
      {httpReply(400, "  bad file \n"), "", "upload a.md: 400 bad file"},
  };
  for (auto& c : cases) {
    Client k;
    k.http.enqueue("POST", url, c.answer);
    auto r = k.c.upload("a.md", "# guide\n");
    EXPECT_EQ(r.value, c.id);
    EXPECT_EQ(r.err ? r.err.message() : "", c.error);
    auto sent = k.http.requests().at(0);
    // Uploads have their own limit of 300 seconds, whatever the client was built with (60 here).
    EXPECT_EQ(sent.timeout, std::chrono::seconds(300));
    std::string ct = sent.headers["Content-Type"];
    ASSERT_EQ(ct.rfind("multipart/form-data; boundary=", 0), 0u);
    // 30 is the length of "multipart/form-data; boundary=", so what is left is the bare boundary.
    std::string boundary = ct.substr(30);
    EXPECT_NE(sent.body.find("--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.md\""),
              std::string::npos);
    // The first line end belongs to the file, the CRLF after it to the delimiter; the two dashes
    // after the boundary close the form.
    EXPECT_NE(sent.body.find("# guide\n\r\n--" + boundary + "--"), std::string::npos);
  }
  // the answer is bounded by the client's count of values, as every other answer of this peer is
  Client k;
  // The list alone holds 12 values, over the limit of 10, so the answer is not decoded and the id
  // it does carry is not used.
  k.c.maxValues = 10;
  const std::string many = R"({"id":"f-1","n":[1,2,3,4,5,6,7,8,9,10,11,12]})";
  k.http.enqueue("POST", url, httpReply(200, many));
  auto r = k.c.upload("a.md", "# guide\n");
  EXPECT_EQ(r.value, "");
  EXPECT_EQ(r.err ? r.err.message() : "", "upload a.md: no file id in " + many);
}

TEST(ApiClient, WebuiClientUsesTheAdminTokenOrSignsIn) {
  setLang("ru");  // the message is compared in the source language, whatever an earlier test left
  Endpoint webui{"OPENWEBUI_PORT", 18080};
  {
    FakeHttpClient http;
    // A configured token is taken as it is, without asking the server anything.
    auto c = webuiClient(webui, Config(EnvMap{{"TAVRO_ADMIN_TOKEN", "set-token"}}), &http);
    EXPECT_EQ(c.value.token, "set-token");
    EXPECT_TRUE(http.requests().empty());
  }
  {
    FakeHttpClient http;
    http.enqueue("POST", kBase + "/api/v1/auths/signin", httpReply(200, R"({"token":"jwt"})"));
    auto c = webuiClient(webui, Config(EnvMap{}), &http);
    EXPECT_EQ(c.value.token, "jwt");
    EXPECT_EQ(c.value.base, kBase);
    // With no password configured the sign-in still goes out, with both fields empty.
    EXPECT_EQ(http.requests().at(0).body, R"({"email":"","password":""})");
  }
  {
    FakeHttpClient http;
    http.enqueue("POST", kBase + "/api/v1/auths/signin", httpReply(400, R"({"detail":"bad"})"));
    auto c = webuiClient(webui, Config(EnvMap{}), &http);
    ASSERT_TRUE(c.err);
    EXPECT_EQ(c.err.message().rfind("вход в Open WebUI (при WEBUI_AUTH=True задайте TAVRO_ADMIN_TOKEN): POST /api/v1/auths/signin: 400", 0), 0u)
        << c.err.message();
  }
}

// "API keys" switched off in the chat's admin page: the studio's key is refused (403), so the call goes
// again with a sign-in of CHAT_ADMIN_PASSWORD, and the client's later calls use that sign-in at once.
TEST(ApiClient, AKeyTheChatRefusesGivesWayToTheAdministratorsSignIn) {
  Endpoint webui{"OPENWEBUI_PORT", 18080};
  const std::string refused = R"({"detail":"Use of API key is not enabled in the environment."})";
  struct Case {
    const char* what;
    EnvMap cfg;
    // What the fake answers to any bearer but the signed-in one.
    long keyAnswer;
    size_t signIns;
    long status;  // of the two calls
  } cases[] = {
      {"refused key, password at hand", {{"WEBUI_AUTH", "True"}, {"CHAT_ADMIN_PASSWORD", "pw"}}, 403, 1, 200},
      {"unknown key (made anew in the chat)", {{"WEBUI_AUTH", "True"}, {"CHAT_ADMIN_PASSWORD", "pw"}}, 401, 1, 200},
      {"sign-in off: the empty sign-in", {{"WEBUI_AUTH", "False"}}, 403, 1, 200},
      {"a key that works signs in nowhere", {{"WEBUI_AUTH", "True"}, {"CHAT_ADMIN_PASSWORD", "pw"}}, 200, 0, 200},
      {"no password: the refusal stands", {{"WEBUI_AUTH", "True"}}, 403, 0, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHttpClient http;
    // The answer depends on the bearer alone, not on the order of calls, so the number of requests
    // shows what the client itself decided to do.
    http.setHandler([&](const HttpRequest& req) {
      if (req.url == kBase + "/api/v1/auths/signin") return httpReply(200, R"({"token":"jwt"})");
      auto auth = req.headers.find("Authorization");
      std::string bearer = auth == req.headers.end() ? "" : auth->second;
      if (bearer == "Bearer jwt") return httpReply(200, R"({"ok":true})");
      return c.keyAnswer == 200 ? httpReply(200, R"({"ok":true})") : httpReply(c.keyAnswer, refused);
    });
    EnvMap cfg = c.cfg;
    cfg["TAVRO_ADMIN_TOKEN"] = "sk-key";
    auto client = webuiClient(webui, Config(cfg), &http);
    ASSERT_FALSE(client.err);
    json body{{"id", "tavro-local"}};
    EXPECT_EQ(client.value.Do("POST", "/api/v1/models/model/update", &body).status, c.status);
    // The sign-in has to travel with the copy: a copy still holding the old key would be refused
    // and sign in again, giving six requests and two sign-ins instead of four and one.
    apiClient copy = client.value;  // a copy, as callers pass it on
    // Both sides come down to 200 or 0, so the fetch must fail exactly in the row where the first
    // call was refused.
    EXPECT_EQ(copy.fetch("/api/v1/tools/", 1000).err ? 0 : 200, c.status == 200 ? 200 : 0);
    EXPECT_EQ(http.count("POST", kBase + "/api/v1/auths/signin"), c.signIns);
    if (c.signIns) {
      auto seen = http.requests();
      EXPECT_EQ(seen.back().headers.at("Authorization"), "Bearer jwt") << "the later call goes with the sign-in at once";
      EXPECT_EQ(seen.size(), 4u) << "refused call, sign-in, the call again, the later call";
      // Request 0 is the refused call, so 1 is the sign-in. The row without a password is left
      // out, as its sign-in carries no "pw".
      if (c.cfg.count("CHAT_ADMIN_PASSWORD")) {
        EXPECT_EQ(seen.at(1).body, R"({"email":"admin@localhost","password":"pw"})");
      }
    }
  }
}

// A local service's answer is bounded before it is parsed: an endless one is cut with a clear
// error instead of filling the memory, and one nested past reading is an error, not a crash.
TEST(ApiClient, AnEndlessOrTooDeepAnswerIsAnError) {
  testutil::FakeService webui{"openwebui"};
  apiClient c{webui.base(), "fake-admin-token"};
  json out;
  auto r = c.Do("GET", "/_fake/flood?id=endless", nullptr, &out);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.is(errTooLarge())) << r.err.message();
  EXPECT_NE(r.err.message().find("the answer is larger than 32 MiB"), std::string::npos) << r.err.message();
  // The service notes the dropped connection in its own time, hence the polling.
  ASSERT_TRUE(testutil::waitFor([&] { return webui.getJSON("/_fake/floods")["endless"]["end"] == "cut"; }, 10s));

  // The brackets balance, so this is valid JSON and only its depth of 100000 can be the reason to
  // refuse it. The answer arrived whole, so the status stays 200 beside the error.
  webui.set(json{{"answer_for", {{"/api/v1/tools/id/x", {{"status", 200}, {"raw", std::string(100000, '[') + std::string(100000, ']')}}}}}});
  r = c.Do("GET", "/api/v1/tools/id/x", nullptr, &out);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.err.message().find("nested deeper than"), std::string::npos) << r.err.message();
}
