/*
 * Checks what the launcher makes of the answers of xAI and OpenRouter: the models and prices it
 * reads, the Russian texts of the key checks, the preset that becomes the default, and what is
 * kept between calls. The base addresses and the HTTP client sit in cloudAPI(), and resolved
 * availability is held until xaiForget, so this state is shared by the whole test program. A
 * FakeCloud swaps in a scripted client for its lifetime and clears that state at both ends. The
 * last test runs the real client against a loopback service and puts the saved settings back.
 */
#include "chat/providers.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/fakeservice.hpp"
#include "support/studio.hpp"
#include "tavro/testing/fake_http.hpp"
#include "tavro/testing/process_locale.hpp"

using namespace tavro;
using namespace fakes;

namespace {

// Tests never reach the real providers: until a test puts its fake in, both bases are a
// loopback port where nothing listens (for the whole test program, set before any test runs).
struct Loopback {
  // A request made with no fake in place is refused at once by the closed port.
  // KeyChecksAndAvailability uses that for its refused connection, and FakeCloud::asked can be
  // given ":9" to tell the two bases apart.
  Loopback() {
    cloudAPI().xai = "http://127.0.0.1:9/v1";
    cloudAPI().openRouter = "http://127.0.0.1:9/api/v1";
  }
} loopbackProviders;

// The providers answered by a script for one test.
struct FakeCloud {
  FakeHttpClient http;
  // Forgetting first keeps an earlier test's availability out of this one. Until answer is called,
  // each path gives HTTP 500, so a provider without a script counts as failing. A second FakeCloud
  // in the same test takes over from the first.
  FakeCloud() {
    xaiForget();
    cloudAPI().http = &http;
    http.setHandler([](const HttpRequest&) { return httpReply(500, ""); });
  }
  // The body runs before the members are destroyed, so the shared pointer is withdrawn while http
  // still exists. It is set to null, not to an earlier fake: once an inner FakeCloud ends, an
  // outer one is no longer asked.
  ~FakeCloud() {
    cloudAPI().http = nullptr;
    xaiForget();
  }
  // Answers one path (below either base) with a status and body.
  void answer(const std::string& path, long status, std::string body) {
    // The model list is loaded in the background, so a request may read the answers while the test
    // changes them.
    std::lock_guard l(mu);
    answers[path] = {status, std::move(body)};
    // The handler looks the path up at each request, so a later answer for the same path replaces
    // the earlier one.
    http.setHandler([this](const HttpRequest& rq) {
      std::lock_guard l(mu);
      // The first key in map order that ends the URL wins. "/v1/models" also ends OpenRouter's
      // ".../api/v1/models", but "/api/v1/models" sorts before it and is found first when both are
      // scripted. With only "/v1/models" scripted, the catalogue request would get that answer
      // too.
      for (auto& [p, a] : answers)
        if (rq.url.size() >= p.size() && rq.url.compare(rq.url.size() - p.size(), p.size(), p) == 0)
          return httpReply(a.first, a.second);
      return httpReply(500, "");
    });
  }
  // Counts by the end of the URL as well, so "/v1/models" would include requests for
  // "/api/v1/models"; ":9/v1/models" counts xAI's alone.
  size_t asked(const std::string& path) {
    size_t n = 0;
    for (auto& r : http.requests()) n += r.url.size() >= path.size() && r.url.compare(r.url.size() - path.size(), path.size(), path) == 0;
    return n;
  }
  // Guards answers, between the test and the threads that fetch.
  std::mutex mu;
  std::map<std::string, std::pair<long, std::string>> answers;
};

// Installs a new configuration with m laid over the present one; the shared one is const and is
// not edited in place.
void set(Studio& st, const EnvMap& m) { st.app->setConfig(std::make_shared<const Config>(st.app->config()->with(m))); }

}  // namespace

// The settings are laid over the base of the test below, so a case names only what differs; want
// is compared member by member.
struct CloudCase {
  EnvMap settings;
  cloudModels want;
};
class Cloud : public ::testing::TestWithParam<CloudCase> {};
TEST_P(Cloud, PresetsFallBackInTheirOrder) {
  // Nothing is scripted, so an xAI check made here fails with HTTP 500, which the last case counts
  // on. Declared before the Studio, the fake also outlives it.
  FakeCloud fake;
  Studio st(false);
  EnvMap base{{"XAI_API_KEY", ""}, {"OPENROUTER_API_KEY", ""}, {"LOCAL_MODEL", "qwen3:8b"}, {"DEFAULT_PRESET", "local"}};
  for (auto& [k, v] : GetParam().settings) base[k] = v;
  set(st, base);
  cloudModels got = cloud(*st.app->config(), currentLocalModel(*st.launcher, *st.app->config()));
  const cloudModels& w = GetParam().want;
  EXPECT_EQ(got.Grok, w.Grok);
  EXPECT_EQ(got.Cloud, w.Cloud);
  EXPECT_EQ(got.Free, w.Free);
  EXPECT_EQ(got.Default, w.Default);
  EXPECT_EQ(got.Note, w.Note);
  EXPECT_EQ(got.Unchecked, w.Unchecked) << "a route whose key is set and whose check failed is left as it is";
}
// In the third case the cloud and free routes name the same model, so the free one is dropped and
// a default of "free" falls to tavro-cloud with a note. In the fourth no free model is set and
// openrouter/free stands in, while grok without an xAI key falls to the cloud route. The fifth has
// neither provider and ends at tavro-local, the note repeating "Grok" as written. In the last the
// key is set but its check fails: the note gives the reason and Unchecked names the route.
INSTANTIATE_TEST_SUITE_P(
    Settings, Cloud,
    ::testing::Values(
        CloudCase{{}, {"", "", "", "tavro-local", ""}},
        CloudCase{{{"LOCAL_MODEL", ""}, {"DEFAULT_PRESET", ""}}, {"", "", "", "tavro-local", ""}},
        CloudCase{{{"OPENROUTER_API_KEY", "k"}, {"CLOUD_MODEL", "openrouter/free"}, {"FREE_MODEL", "openrouter/free"},
                   {"DEFAULT_PRESET", "free"}},
                  {"", "openrouter/free", "", "tavro-cloud", "по умолчанию tavro-cloud вместо tavro-free"}},
        CloudCase{{{"OPENROUTER_API_KEY", "k"}, {"CLOUD_MODEL", "x-ai/grok-4.3"}, {"DEFAULT_PRESET", "grok"}},
                  {"", "x-ai/grok-4.3", "openrouter/free", "tavro-cloud", "по умолчанию tavro-cloud вместо tavro-grok"}},
        CloudCase{{{"DEFAULT_PRESET", "Grok"}}, {"", "", "", "tavro-local", "по умолчанию tavro-local вместо tavro-Grok"}},
        CloudCase{{{"XAI_API_KEY", "x"}, {"DEFAULT_PRESET", "grok"}, {"LOCAL_MODEL", "qwen3:8b"}},
                  {"", "", "", "tavro-local",
                   "xAI недоступен (HTTP 500: 500 Internal Server Error); по умолчанию tavro-local вместо "
                   "tavro-grok",
                   {{"tavro-grok", "xAI: HTTP 500: 500 Internal Server Error"}}}}));

TEST(XAI, ModelsComeFromTheLanguageModelListOrElseThePlainOneAndGrokIsPickedByItsRules) {
  FakeCloud f;
  // grok-4-mini lists no outputs and is kept, while grok-imagine lists only images and is dropped.
  // In descending text order grok-4.3 comes first, because the point sorts after the hyphen.
  f.answer("/v1/language-models", 200, R"({"models": [
    {"id": "grok-4.3", "input_modalities": ["text"], "output_modalities": ["text"]},
    {"id": "grok-4-mini", "input_modalities": ["text", "image"], "output_modalities": []},
    {"id": "grok-imagine", "input_modalities": ["text"], "output_modalities": ["image"]},
    {"id": "grok-4-fast", "input_modalities": ["text", "image"], "output_modalities": ["text"]}]})");
  auto m = xaiModels("k");
  ASSERT_FALSE(m.err) << m.err.message();
  std::vector<std::string> ids;
  for (auto& x : m.value) ids.push_back(x.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"grok-4.3", "grok-4-mini", "grok-4-fast"})) << "descending; image-only out";
  EXPECT_EQ(pickGrok(m.value), "grok-4.3") << "chosen without image input";
  EXPECT_EQ(pickGrok({{"grok-4-mini", true}, {"grok-4-code", true}, {"grok-3", false}}), "grok-4-mini");
  // grok-3 stands first in the list but takes no images, so the later grok-4-fast is picked.
  EXPECT_EQ(pickGrok({{"grok-3", false}, {"grok-4-fast", true}}), "grok-4-fast");
  EXPECT_EQ(pickGrok({}), "");
  EXPECT_EQ(f.http.requests().front().headers.at("Authorization"), "Bearer k");

  // Takes over as the client, so the requests of f had to be checked before this.
  FakeCloud plain;
  // An answer of 200 with no models leads to the plain list just as a failed request does.
  plain.answer("/v1/language-models", 200, R"({"models": []})");
  // The plain list gives no modalities, so image and video models are told by their names, and the
  // one left is taken to accept images.
  plain.answer("/v1/models", 200, R"({"data": [{"id": "grok-3"}, {"id": "grok-2-image"}, {"id": "grok-video"}]})");
  auto p = xaiModels("k");
  ASSERT_FALSE(p.err);
  ASSERT_EQ(p.value.size(), 1u);
  EXPECT_EQ(p.value[0].ID, "grok-3");
  EXPECT_TRUE(p.value[0].Vision);
}

// Members of another kind than the answers document read as not given: a list of outputs
// naming nothing known still names outputs, and one that is no list names none.
TEST(XAI, ModelEntriesOfTheWrongKindReadAsNotGiven) {
  FakeCloud f;
  // The bare text "grok-x" is no entry. grok-a has a list of outputs without "text" and is
  // dropped, while the outputs of grok-b are no list, count as not given and keep it. The inputs
  // of grok-c are no list either, so it stays but without image input.
  f.answer("/v1/language-models", 200, R"({"models": [
    "grok-x",
    {"id": "grok-a", "output_modalities": [1]},
    {"id": "grok-b", "output_modalities": "text", "input_modalities": ["image"]},
    {"id": "grok-c", "input_modalities": "image", "output_modalities": ["text", 2]}]})");
  auto m = xaiModels("k");
  ASSERT_FALSE(m.err) << m.err.message();
  ASSERT_EQ(m.value.size(), 2u);
  EXPECT_EQ(m.value[0].ID, "grok-c");
  EXPECT_FALSE(m.value[0].Vision);
  EXPECT_EQ(m.value[1].ID, "grok-b");
  EXPECT_TRUE(m.value[1].Vision);

  FakeCloud o;
  // e/odd has a text for its architecture, hence no known image input, and is dropped. The stray 3
  // and 1 in the lists of f/priced are skipped without losing the model.
  o.answer("/api/v1/models", 200, R"({"data": [
    {"id": "e/odd", "architecture": "image", "supported_parameters": ["tools"]},
    {"id": "f/priced", "architecture": {"input_modalities": ["image", 3]}, "supported_parameters": [1, "tools"],
     "pricing": "cheap"},
    {"id": "g/half", "architecture": {"input_modalities": ["image"]}, "supported_parameters": ["tools"],
     "pricing": {"prompt": 0.5, "completion": "0.000001"}}]})");
  auto got = fetchOpenRouterModels();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "f/priced");
  EXPECT_EQ(priceText((*got)[0].In), "цена неизвестна") << "a pricing that is no object gives no price, not a free one";
  EXPECT_EQ(priceText((*got)[0].Out), "цена неизвестна");
  EXPECT_EQ((*got)[1].ID, "g/half");
  EXPECT_EQ(priceText((*got)[1].In), "цена неизвестна") << "a price that is no text";
  // The text 0.000001 per token makes 1.0 per million, and the unreadable prompt price beside it
  // does not spoil it.
  EXPECT_NEAR((*got)[1].Out, 1.0, 1e-9);
}

TEST(XAI, KeyChecksTellWhatHappenedAndAvailabilityIsCachedUntilForgotten) {
  // With an empty body the reason is the status with its standard phrase, and 418, for which no
  // phrase is known here, shows the number alone. A JSON body gives its error and code instead. A
  // status of 200 is not enough: either blocked flag still turns the key down.
  struct Case {
    long status;
    const char *keyBody, *want;
  } cases[] = {
      {401, "", "Ключ не принят: HTTP 401: 401 Unauthorized"},
      {403, R"({"error": "bad key", "code": "forbidden"})", "Ключ не принят: HTTP 403: bad key forbidden"},
      {410, "", "Ключ не принят: HTTP 410: 410 Gone"},
      {504, "", "Ключ не принят: HTTP 504: 504 Gateway Timeout"},
      {418, "", "Ключ не принят: HTTP 418: 418"},
      {200, R"({"api_key_blocked": true})", "Ключ заблокирован или отключён в console.x.ai"},
      {200, R"({"team_blocked": true})",
       "Команда заблокирована в xAI — чаще всего закончился баланс. Пополните в console.x.ai"},
      {200, "{}", "Ключ работает · доступно моделей: 1 · по умолчанию grok-4-fast"},
  };
  for (auto& c : cases) {
    FakeCloud f;
    f.answer("/v1/api-key", c.status, c.keyBody);
    f.answer("/v1/language-models", 200, R"({"models": [{"id": "grok-4-fast", "input_modalities": ["image"]}]})");
    EXPECT_EQ(xaiKeyInfo("k"), c.want);
  }
  {
    // Only the key check is scripted, so both model lists fail with 500: the key is still reported
    // as working, with the list's failure added.
    FakeCloud f;
    f.answer("/v1/api-key", 200, "{}");
    EXPECT_EQ(xaiKeyInfo("k"), "Ключ работает, но список моделей получить не удалось: HTTP 500: 500 Internal Server Error");
  }

  FakeCloud f;
  EXPECT_EQ(xaiResolve("", "").Err, "ключ не задан");
  xaiState down = xaiResolve("k", "");
  EXPECT_FALSE(down.OK);
  EXPECT_EQ(down.Err, "HTTP 500: 500 Internal Server Error");
  // From here the provider answers well, so the same error again can only come from the held
  // result; xaiForget is what lets the next call ask anew.
  f.answer("/v1/language-models", 200, R"({"models": [{"id": "grok-4-fast", "input_modalities": ["image"]}]})");
  EXPECT_EQ(xaiResolve("k", "").Err, down.Err) << "a failure holds until the next start";
  xaiForget();
  xaiState up = xaiResolve("k", "");
  EXPECT_TRUE(up.OK);
  EXPECT_EQ(up.Model, "grok-4-fast");
  EXPECT_EQ(xaiResolve("k", "grok-9").Model, "grok-9") << "a model asked for is not checked against the list";
}

// Forces the awkward order: the answer for the old key is held back at a gate until the list of
// the new key is in, then let through. The list must still be the new key's.
TEST(XAI, TheSettingsListLoadsOncePerKeyAndDropsTheAnswerOfAReplacedKey) {
  FakeCloud f;
  std::mutex gate;
  // Held by the test from the start, so the fetch for "old" blocks in the handler until
  // hold.unlock.
  std::unique_lock hold(gate);
  // counted once the gate is let go: the test ends only after the late answer has left it,
  // never with the gate destroyed under a fetch that still holds it
  std::atomic<int> answered{0};
  f.http.setHandler([&](const HttpRequest& rq) {
    // The guard lives only for this statement: the old fetch waits for the gate and lets it go at
    // once.
    if (rq.headers.at("Authorization") == "Bearer old") std::lock_guard l(gate);  // the old key answers late
    // The model is named after the key, by cutting the seven characters of "Bearer ", so the list
    // shows whose answer it holds.
    auto reply = httpReply(200, R"({"models": [{"id": ")" + rq.headers.at("Authorization").substr(7) + R"("}]})");
    ++answered;
    return reply;
  });
  // An empty key starts no fetch, which the count of two requests at the end confirms.
  EXPECT_TRUE(xaiModelList("").empty());
  // The call returns at once with what is held and leaves the load to run in the background;
  // callers must ask again to see the result.
  EXPECT_TRUE(xaiModelList("old").empty()) << "loading";
  EXPECT_TRUE(xaiModelList("new").empty());
  ASSERT_TRUE(testutil::waitFor([] { return !xaiModelList("new").empty(); }));
  hold.unlock();
  ASSERT_TRUE(testutil::waitFor([&] { return answered == 2; }));
  auto l = xaiModelList("new");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].ID, "new");
  // The polling above called xaiModelList many times over, yet a list being loaded or already held
  // starts no further request.
  EXPECT_EQ(f.http.requests().size(), 2u) << "one fetch per key";
}

// 401, 429, 500 and a body cut short: each told with its reason, none kept as an answer.
TEST(CloudErrors, EveryErrorAnswerIsReportedWithItsReasonAndNeverCached) {
  struct Case {
    long status;
    const char* body;
    const char *xai, *openRouter;  // the key checks' texts; "" for a decoder's text
  } cases[] = {
      {401, "", "Ключ не принят: HTTP 401: 401 Unauthorized", "Ключ не принят: HTTP 401"},
      {429, R"({"error": "Too many requests", "code": "rate_limited"})",
       "Ключ не принят: HTTP 429: Too many requests rate_limited", "Ключ не принят: HTTP 429"},
      {500, "", "Ключ не принят: HTTP 500: 500 Internal Server Error", "Ключ не принят: HTTP 500"},
      {200, R"({"models": [{"id": "grok-4)", "", ""},
  };
  const std::string good = R"({"models": [{"id": "grok-4-fast", "input_modalities": ["image"]}]})";
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeCloud f;
    // Both providers get the same answer on these paths, so one pass covers the key checks, the
    // lists and the catalogue.
    for (auto* path : {"/v1/api-key", "/v1/language-models", "/v1/models", "/api/v1/key", "/api/v1/models"})
      f.answer(path, c.status, c.body);
    std::string x = xaiKeyInfo("k"), o = openRouterKeyInfo("k");
    if (*c.xai) {
      EXPECT_EQ(x, c.xai);
      EXPECT_EQ(o, c.openRouter);
    } else {
      // The decoder's wording is not pinned, only that some text follows the prefix.
      EXPECT_GT(x.size(), std::string("Ключ не принят: ").size()) << "the decoder's reason follows: " << x;
      EXPECT_EQ(x.rfind("Ключ не принят: ", 0), 0u) << x;
      EXPECT_EQ(o.rfind("Ключ не принят: ", 0), 0u) << o;
    }
    EXPECT_FALSE(fetchOpenRouterModels().has_value()) << "no catalogue from an error answer";

    // the settings list of the key: the failed load leaves it empty, and the next call asks again
    EXPECT_TRUE(xaiModelList("k").empty());
    // the load has failed once both xAI lists refused (the catalogue's own path ends the same way)
    ASSERT_TRUE(testutil::waitFor([&] { return f.asked(":9/v1/models") == 1; }));
    // Replaces just the first list's answer; the next xaiModelList call for the key starts a new
    // load and finds it.
    f.answer("/v1/language-models", 200, good);
    ASSERT_TRUE(testutil::waitFor([&] { return !xaiModelList("k").empty(); }))
        << "a failure is not kept as the key's list";
    EXPECT_EQ(xaiModelList("k")[0].ID, "grok-4-fast");
    xaiModelList("");  // changes nothing
    // the next case starts from a new key; its load is over before this fake goes
    ASSERT_TRUE(testutil::waitFor([&] { return !xaiModelList("other").empty(); }));
    // xaiKeyInfo adds nothing to this count, since a refused or unreadable key answer ends the
    // check before the models are asked for.
    EXPECT_EQ(f.asked("/v1/language-models"), 3u) << "the failed load, the one after it, the new key's";
  }
}

TEST(OpenRouter, TheCatalogueKeepsToolModelsThatSeePicturesPricedPerMillionTokens) {
  FakeCloud f;
  // A model must take images and support tools, which drops c/text-only and d/no-tools;
  // b/batch:batch meets both and is left out for its ":batch" ending. The three that stay are
  // sorted by id: a, x-ai, z.
  f.answer("/api/v1/models", 200, R"({"data": [
    {"id": "z/vision-tools", "architecture": {"input_modalities": ["text", "image"]},
     "supported_parameters": ["tools"], "pricing": {"prompt": "0.000003", "completion": "0.000015"}},
    {"id": "a/free:free", "architecture": {"input_modalities": ["image"]}, "supported_parameters": ["tools"],
     "pricing": {"prompt": "0", "completion": "x"}},
    {"id": "x-ai/grok-4.3", "architecture": {"input_modalities": ["image"]}, "supported_parameters": ["tools"]},
    {"id": "b/batch:batch", "architecture": {"input_modalities": ["image"]}, "supported_parameters": ["tools"]},
    {"id": "c/text-only", "architecture": {"input_modalities": ["text"]}, "supported_parameters": ["tools"]},
    {"id": "d/no-tools", "architecture": {"input_modalities": ["image"]}, "supported_parameters": []}]})");
  auto got = fetchOpenRouterModels();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].ID, "a/free:free");
  EXPECT_EQ((*got)[0].In, 0.0);
  EXPECT_EQ(priceText((*got)[0].Out), "цена неизвестна") << "\"x\" is no price, not a free one";
  EXPECT_EQ((*got)[1].ID, "x-ai/grok-4.3");
  EXPECT_TRUE((*got)[1].Recommended);
  // The provider is the part of the id before the slash.
  EXPECT_EQ((*got)[2].Provider, "z");
  // Prices come as text per single token and are held per million: 0.000003 becomes 3 and 0.000015
  // becomes 15.
  EXPECT_NEAR((*got)[2].In, 3.0, 1e-9);
  EXPECT_NEAR((*got)[2].Out, 15.0, 1e-9);
  EXPECT_TRUE(f.http.requests().front().headers.empty()) << "the catalogue is asked without the key";

  // Each pass puts its own fake in and leaves no client behind, so checks that need f belong above
  // this loop.
  for (auto [status, body] : {std::pair<long, const char*>{500, R"({"error": "down"})"}, {429, "{}"}, {200, "{\"da"}}) {
    FakeCloud bad;
    bad.answer("/api/v1/models", status, body);
    EXPECT_FALSE(fetchOpenRouterModels().has_value()) << status << ": an error answer is not an empty catalogue";
  }
}

// OpenRouter lists its own router at "-1" (the price varies); a price that is no finite number
// is not known. Neither is shown as a figure.
TEST(OpenRouter, APriceThatVariesOrIsNoNumberIsShownAsNoPrice) {
  FakeCloud f;
  // Builds an entry that passes the image and tools filter, so that only its two price texts
  // matter.
  auto entry = [](const std::string& id, const std::string& in, const std::string& out) {
    return R"({"id": ")" + id + R"(", "architecture": {"input_modalities": ["image"]}, "supported_parameters": ["tools"],
               "pricing": {"prompt": ")" + in + R"(", "completion": ")" + out + R"("}})";
  };
  // 1e308 is itself finite but overflows a double once multiplied by a million, so it is unknown,
  // while 0.0000001 gives $0.10. "1,5" is no number, because a decimal comma is not accepted.
  f.answer("/api/v1/models", 200,
           "{\"data\": [" + entry("a/auto", "-1", "-1") + "," + entry("b/nan", "nan", "NaN") + "," +
               entry("c/inf", "inf", "-inf") + "," + entry("d/huge", "1e308", "0.0000001") + "," +
               entry("e/plain", "0.00000015", "0") + "," + entry("f/words", "", "1,5") + "," +
               R"({"id": "g/unpriced", "architecture": {"input_modalities": ["image"]}, "supported_parameters": ["tools"]})" +
               "]}");
  auto got = fetchOpenRouterModels();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 7u);
  struct Case {
    const char* id;
    std::string in, out;
  } cases[] = {{"a/auto", "цена меняется", "цена меняется"},
               {"b/nan", "цена неизвестна", "цена неизвестна"},
               {"c/inf", "цена неизвестна", "цена неизвестна"},
               {"d/huge", "цена неизвестна", "$0.10"},
               {"e/plain", "$0.15", "$0.00"},
               {"f/words", "цена неизвестна", "цена неизвестна"},
               {"g/unpriced", "цена неизвестна", "цена неизвестна"}};
  // The cases are matched by position, which works because the ids begin with a to g and the
  // catalogue is sorted by id; a new entry must keep both in step.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].id);
    EXPECT_EQ((*got)[i].ID, cases[i].id);
    EXPECT_EQ(priceText((*got)[i].In), cases[i].in);
    EXPECT_EQ(priceText((*got)[i].Out), cases[i].out);
  }
}

// GTK's start sets the process locale from the desktop: on a Russian one the prices must
// still read as prices and the key's figures print with a point.
TEST(OpenRouter, PricesAndFiguresUnderARussianDesktopLocale) {
  // Stays in force until the end of the test, so parsing and printing below both run under a
  // decimal comma.
  tavro::testing::RussianLocale ru;
  ASSERT_TRUE(ru.ok()) << "ru_RU.UTF-8 is missing: scripts/deps makes it";
  FakeCloud f;
  f.answer("/api/v1/models", 200, R"({"data": [
    {"id": "z/vision-tools", "architecture": {"input_modalities": ["image"]}, "supported_parameters": ["tools"],
     "pricing": {"prompt": "0.0000025", "completion": "0.000015"}}]})");
  auto got = fetchOpenRouterModels();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  // A parser that follows the locale would stop at the point and read 0.0000025 as 0, showing a
  // paid model as free.
  EXPECT_NEAR((*got)[0].In, 2.5, 1e-9);
  EXPECT_NEAR((*got)[0].Out, 15.0, 1e-9);
  f.answer("/api/v1/key", 200, R"({"data": {"usage": 1.23456}})");
  // The amount spent is rounded to four places, 1.23456 to 1.2346, with a point in spite of the
  // locale.
  EXPECT_EQ(openRouterKeyInfo("k"), "Ключ работает · потрачено $1.2346");
}

TEST(OpenRouter, KeyChecksAndAvailability) {
  // The balance is total_credits less total_usage, so 10 and 2.5 give $7.50, and at 0 the advice
  // to top up is added. A limit of null is not mentioned.
  struct Case {
    long keyStatus;
    const char *key, *credits, *want;
  } cases[] = {
      {401, "", "", "Ключ не принят: HTTP 401"},
      {200, R"({"data": {"usage": 1.23456, "limit": null}})", R"({"data": {"total_credits": 10, "total_usage": 2.5}})",
       "Ключ работает · потрачено $1.2346 · баланс $7.50"},
      {200, R"({"data": {"usage": 0, "limit": 10}})", R"({"data": {"total_credits": 5, "total_usage": 5}})",
       "Ключ работает · потрачено $0.0000 · лимит ключа $10 · баланс $0.00 — пополните на openrouter.ai, иначе "
       "запросы скоро перестанут проходить"},
      {200, R"({"data": {"usage": 2}})", "", "Ключ работает · потрачено $2.0000"},
  };
  for (auto& c : cases) {
    FakeCloud f;
    f.answer("/api/v1/key", c.keyStatus, c.key);
    // Without a script the credits request fails with 500, and the text then simply leaves the
    // balance out; the key still counts as working.
    if (*c.credits) f.answer("/api/v1/credits", 200, c.credits);
    EXPECT_EQ(openRouterKeyInfo("k"), c.want);
  }

  // Only a refused key (401, 403) or a balance known to be used up turns the provider off. Being
  // unable to tell, as with 429, 500, broken JSON or a missing total_usage, leaves it offered.
  struct Avail {
    long status;
    const char* body;
    bool ok;
    const char* err;
  } avail[] = {
      {401, "", false, "ключ не принят"},
      {403, "", false, "ключ не принят"},
      {200, R"({"data": {"total_credits": 1, "total_usage": 1}})", false, "баланс $0"},
      {200, "not json", true, ""},
      {200, R"({"data": {"total_credits": 5}})", true, ""},
      {200, R"({"data": {"total_credits": 0, "total_usage": 0}})", false, "баланс $0"},
      {200, R"({"data": {"total_credits": 2, "total_usage": 1}})", true, ""},
      {429, "", true, ""},
      {500, "", true, ""},
  };
  for (auto& a : avail) {
    FakeCloud f;
    f.answer("/api/v1/credits", a.status, a.body);
    xaiState s = orResolve("k");
    EXPECT_EQ(s.OK, a.ok) << a.status << " " << a.body;
    EXPECT_EQ(s.Err, a.err);
    // Asked again for the count below, which shows that refusals and good results alike are held.
    orResolve("k");
    EXPECT_EQ(f.asked("/api/v1/credits"), 1u) << "cached until the next start";
  }
  // The last fake is gone, so this request goes through the real client to the closed loopback
  // port.
  xaiForget();
  EXPECT_TRUE(orResolve("k").OK) << "a refused connection keeps the provider offered";
}

// The providers over a real connection: the loopback fake of tests/fakes answering both.
TEST(CloudErrors, OverTheWireErrorAnswersAndCutBodiesAreToldAndNotKept) {
  testutil::FakeService cloud("cloud");
  // Copied whole, both bases and the client, because later tests in the same program count on the
  // values set at the start.
  CloudAPI saved = cloudAPI();
  cloudAPI().xai = cloud.base() + "/v1";
  cloudAPI().openRouter = cloud.base() + "/api/v1";
  cloudAPI().http = nullptr;  // the real client
  struct Case {
    json answer;  // {"status", "body", "cut"}
    std::string xai, openRouter;  // how each key check begins
    // False only for 401: the other answers say nothing certain about the key or the balance.
    bool orOK;                    // the paid route stays offered
  } cases[] = {
      {{{"status", 401}, {"body", ""}}, "Ключ не принят: HTTP 401: 401 Unauthorized", "Ключ не принят: HTTP 401", false},
      {{{"status", 429}, {"body", R"({"error": "slow down", "code": "rate_limit"})"}},
       "Ключ не принят: HTTP 429: slow down rate_limit", "Ключ не принят: HTTP 429", true},
      {{{"status", 500}, {"body", "oops"}}, "Ключ не принят: HTTP 500: 500 Internal Server Error",
       "Ключ не принят: HTTP 500", true},
      // a cut answer is a transport failure: told with the transfer's own reason
      {{{"status", 200}, {"body", R"({"data": {"usage": 1, "total_credits": 1}, "name": "padding padding"})"},
        {"cut", true}},
       "Ключ не принят: ", "Ключ не принят: ", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    // Drops what the previous case left, or orResolve and xaiResolve would return that and never
    // ask the service.
    xaiForget();
    json answers = json::object();
    for (auto* path : {"/v1/api-key", "/v1/language-models", "/v1/models", "/api/v1/models", "/api/v1/key",
                       "/api/v1/credits"})
      answers[path] = c.answer;
    cloud.set(json{{"answers", answers}});
    std::string x = xaiKeyInfo("k"), o = openRouterKeyInfo("k");
    // Compared by its beginning only, because the reason for a cut transfer comes from the
    // transport.
    EXPECT_EQ(x.rfind(c.xai, 0), 0u) << x;
    EXPECT_EQ(o.rfind(c.openRouter, 0), 0u) << o;
    EXPECT_GT(x.size(), std::string("Ключ не принят: ").size()) << "a reason follows";
    EXPECT_GT(o.size(), std::string("Ключ не принят: ").size()) << "a reason follows";
    EXPECT_FALSE(fetchOpenRouterModels().has_value()) << "no catalogue from an error answer";
    EXPECT_EQ(orResolve("k").OK, c.orOK);
    // xAI is judged more strictly than OpenRouter: 429, 500 and a cut body make it unavailable
    // too, since no model list was had.
    EXPECT_FALSE(xaiResolve("k", "").OK);

    // answered well again: the checks that a start forgets ask afresh, and the catalogue is had
    cloud.set(json{{"answers", json::object()}});
    // One call clears both providers, as the two checks after it need; the catalogue is fetched
    // without it, so its failure was not kept.
    xaiForget();
    EXPECT_TRUE(xaiResolve("k", "").OK);
    EXPECT_TRUE(orResolve("k").OK);
    ASSERT_TRUE(fetchOpenRouterModels().has_value());
    EXPECT_EQ(fetchOpenRouterModels()->size(), 1u);
  }
  bool keyed = false, bare = false;
  // Looks through the requests the service recorded, where q[1] is the path and q[2] the
  // Authorization header.
  for (auto& q : cloud.requests()) {
    keyed = keyed || (q[1] == "/v1/api-key" && q[2] == "Bearer k");
    bare = bare || (q[1] == "/api/v1/models" && q[2] == "");
  }
  EXPECT_TRUE(keyed) << "the key goes as a bearer token";
  EXPECT_TRUE(bare) << "the catalogue is asked without it";
  // Ends the use of the service's address before the service itself goes at the end of the scope;
  // the availability learnt from it is then forgotten too.
  cloudAPI() = saved;
  xaiForget();
}
