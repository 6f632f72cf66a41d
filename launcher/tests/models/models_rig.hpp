#pragma once
// A Models object over a temporary root: the shipped config, a fake HTTP client for
// probes and Ollama calls, a loopback file server for downloads, a fixed profile.
#include <gtest/gtest.h>

#include "models/models.hpp"
#include "support/rig.hpp"
#include "tavro/files.hpp"
#include "tavro/safepath.hpp"
#include "tavro/testing/fake_http.hpp"
#include "tavro/testing/file_server.hpp"

namespace modeltest {

namespace fs = std::filesystem;
using tavro::json;

struct ModelsRig : hwtest::Rig {
  tavro::FakeHttpClient http;
  // the largest file plan and finished count the progress showed
  int planSeen = 0, doneSeen = 0;
  tavro::DownloadTracker progress{*app->clock, [this] {
                                    auto [done, plan] = progress.dlFiles();
                                    planSeen = std::max(planSeen, plan);
                                    doneSeen = std::max(doneSeen, done);
                                  }};
  std::unique_ptr<tavro::Models> m;
  std::string prof = "12gb", local;

  ModelsRig() {
    hwtest::english(false);
    m = std::make_unique<tavro::Models>(*app, progress, gpu);
    m->http = &http;
    m->profileHook = [this](const tavro::Config&) { return prof; };
    m->localModelHook = [this](const tavro::Config&) { return local; };
    m->dl.tick = std::chrono::milliseconds(20);
    // Ollama answers with an empty list unless a test says otherwise
    http.setHandler([](const tavro::HttpRequest&) { return tavro::httpReply(200, R"({"models": []})"); });
  }
  ~ModelsRig() { m.reset(); }
  fs::path models() const { return app->p.DefaultModel; }
  fs::path cfgFile(const std::string& name) const { return app->p.Root / "config" / name; }
  // A file of n bytes below a folder, made with its parents.
  static void lay(const fs::path& p, size_t n = 4) {
    fs::create_directories(p.parent_path());
    tavro::writeFile(p, std::string(n, 'x'));
  }
  void writeJSON(const std::string& name, const json& j) { testutil::put(cfgFile(name), j.dump(2)); }
  tavro::State state() { return tavro::loadState(app->p); }
  void saveState(const tavro::State& s) { ASSERT_FALSE(s.save(app->p)); }
};

// A file the loopback server serves plainly.
inline tavro::testing::ServedFile served(std::string body) {
  tavro::testing::ServedFile f;
  f.body = std::move(body);
  return f;
}

// One catalog file entry.
inline json file(const std::string& role, const std::string& name, const std::string& dest, const std::string& url = "") {
  json f{{"role", role}, {"names", {name}}, {"dest", dest}};
  if (!url.empty()) f["url"] = url;
  return f;
}

}  // namespace modeltest
