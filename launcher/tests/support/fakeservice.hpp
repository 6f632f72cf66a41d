#pragma once
// One fake service of tests/fakes (child.py) on a free port, ended with the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/studio.hpp"
#include "support/testutil.hpp"
#include "tavro/http.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/spawner.hpp"

namespace testutil {

using namespace std::chrono_literals;
using tavro::HttpRequest;
using tavro::HttpResponse;
using tavro::json;

struct FakeService {
  int port = 0;
  std::shared_ptr<tavro::platform::Child> child;
  // fixedPort: start again where an ended one listened
  explicit FakeService(const std::string& name, std::vector<std::string> env = {}, int fixedPort = 0) {
    port = fixedPort ? fixedPort : ::fakes::freePorts(1);
    fs::path src = TAVRO_SOURCE_DIR;
    std::string code = "import sys; sys.path.insert(0, '" + (src / "tests").string() +
                       "'); from fakes.child import main; main('" + name + "')";
    std::vector<std::string> args{"-c", code};
    if (name == "ollama") {
      env.push_back("OLLAMA_HOST=127.0.0.1:" + std::to_string(port));
      args.push_back("serve");
    } else {
      args.insert(args.end(), {"serve", "--host", "127.0.0.1", "--port", std::to_string(port)});
    }
    auto e = tavro::platform::environment();
    e.insert(e.end(), env.begin(), env.end());
    // the chat server takes sign-in as on unless told: started here it runs as the launcher starts it
    // by default, with sign-in off (a test may switch the fake's own mode later)
    if (name == "openwebui" && std::none_of(e.begin(), e.end(), [](const std::string& kv) {
          return kv.rfind("WEBUI_AUTH=", 0) == 0;
        }))
      e.push_back("WEBUI_AUTH=False");
    auto c = tavro::platform::spawnChild({(src / ".venv/bin/python").string(), args, e, "", -1, ""});
    EXPECT_TRUE(c.ok()) << c.err.message();
    child = c.value;
    std::string health = name == "ollama" ? "/api/tags" : "/health";
    EXPECT_TRUE(testutil::waitFor([&] { return get(health).status == 200; }, 30s)) << name << " did not start";
  }
  ~FakeService() {
    if (child) child->killTree();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  HttpResponse get(const std::string& path) const {
    HttpRequest rq;
    rq.url = base() + path;
    rq.timeout = 5s;
    rq.maxBody = size_t(1) << 30;  // the fake's record of a long test outgrows an answer's usual limit
    auto r = tavro::httpDo(rq);
    return r.ok() ? r.value : HttpResponse{};
  }
  json getJSON(const std::string& path) const { return json::parse(get(path).body); }
  json state() const { return json::parse(get("/_fake/state").body); }
  // (method, path, body) of every request so far
  json requests() const { return json::parse(get("/_fake/requests").body); }
  size_t count(const std::string& method, const std::string& path) const {
    size_t n = 0;
    for (auto& r : requests()) n += r[0] == method && r[1] == path;
    return n;
  }
  // The last body sent to a path.
  json lastBody(const std::string& path) const {
    json out;
    for (auto& r : requests())
      if (r[1] == path) out = r[2];
    return out;
  }
  long post(const std::string& path, const json& body) const {
    HttpRequest rq;
    rq.method = "POST";
    rq.url = base() + path;
    rq.body = body.dump();
    rq.headers["Content-Type"] = "application/json";
    rq.headers["Authorization"] = "Bearer fake-admin-token";
    auto r = tavro::httpDo(rq);
    return r.ok() ? r.value.status : 0;
  }
  void set(const json& fields) const { EXPECT_EQ(post("/_fake/set", fields), 200); }
};

}  // namespace testutil
