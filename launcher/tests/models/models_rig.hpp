#pragma once
// The model manager over a temporary root: the shipped config, a fake HTTP client for
// probes and Ollama calls, a loopback file server for downloads, a fixed profile.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "models/models.hpp"
#include "support/rig.hpp"
#include "tavro/files.hpp"
#include "tavro/safepath.hpp"
#include "tavro/testing/fake_http.hpp"
#include "tavro/testing/file_server.hpp"

namespace modeltest {

namespace fs = std::filesystem;
using tavro::json;

// A profile and local model the test sets.
struct FixedFit final : tavro::MachineFit {
  std::string prof = "12gb", local;
  std::string profile(const tavro::Config&, const tavro::Catalog&) const override { return prof; }
  std::string localModel(const tavro::Config&, const tavro::Catalog&) const override { return local; }
};

// The disk's deletions and Trash unless a test puts its own in.
struct FakeFileOps final : tavro::ModelFileOps {
  std::function<std::error_code(const fs::path&)> removeFile;
  std::function<tavro::Error(const fs::path&)> recycleFile;
  std::error_code remove(const fs::path& p) override {
    return removeFile ? removeFile(p) : tavro::diskFileOps().remove(p);
  }
  tavro::Error recycle(const fs::path& p) override {
    return recycleFile ? recycleFile(p) : tavro::diskFileOps().recycle(p);
  }
  std::vector<fs::path> listed;  // each folder the walk listed, in order
  tavro::Result<std::vector<tavro::platform::FolderEntry>> list(
      const fs::path& dir,
      const std::function<bool(const std::string&, tavro::platform::EntryType)>& wantFacts) override {
    listed.push_back(dir);
    return tavro::diskFileOps().list(dir, wantFacts);
  }
};

struct ModelsRig : hwtest::Rig {
  tavro::FakeHttpClient http;
  FixedFit fit;
  FakeFileOps files;
  // the largest file plan and finished count the progress showed
  int planSeen = 0, doneSeen = 0;
  tavro::DownloadTracker progress{*app->clock, [this] {
                                    auto [done, plan] = progress.dlFiles();
                                    planSeen = std::max(planSeen, plan);
                                    doneSeen = std::max(doneSeen, done);
                                  }};
  std::unique_ptr<tavro::Models> m;
  std::string& prof = fit.prof;
  std::string& local = fit.local;

  ModelsRig() {
    hwtest::english(false);
    tavro::ModelSeams seams{.http = &http, .fit = &fit, .files = &files, .dl = {}};
    seams.dl.tick = std::chrono::milliseconds(20);
    m = std::make_unique<tavro::Models>(*app, progress, gpu, seams);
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
  tavro::InstallState state() { return tavro::loadInstallState(app->p); }
  // A record of a file the studio placed, as placing it writes one: the value, then the file's
  // disk, inode, length and modification time.
  static std::string placedRecord(const fs::path& p, const std::string& v = "1") {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::file_clock::to_sys(fs::last_write_time(p)).time_since_epoch())
                  .count();
    return v + "|" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
           ":" + std::to_string(ns);
  }
  // Another file put at p in place of the one there (a new inode: made beside it, renamed over it).
  static void replaceWith(const fs::path& p, size_t n) {
    fs::path side = p.string() + ".mine";
    tavro::writeFile(side, std::string(n, 'u'));
    fs::rename(side, p);
  }
  void saveState(const tavro::InstallState& s) { ASSERT_FALSE(s.save(app->p)); }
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
