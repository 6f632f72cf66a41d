// The wanted models, the download queue and its worker.
#include <sys/mount.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "models/models_rig.hpp"
#include "models/records.hpp"
#include "tavro/fmt.hpp"
#include "tavro/platform/volumes.hpp"
#include "tavro/testing/own_test.hpp"

using namespace tavro;
using namespace modeltest;
using namespace std::chrono_literals;
using testutil::waitFor;

namespace {

// A catalog of two image generators and one video model, their files on the given server.
json twoGenerators(tavro::testing::FileServer& srv) {
  return {{"image",
           {{{"id", "alpha"}, {"name", "Alpha"}, {"tags", {"anime"}},
             {"files", {file("ckpt", "alpha.safetensors", "SD/alpha.safetensors", srv.url("/alpha"))}}},
            {{"id", "beta"}, {"name", "Beta"}, {"tags", {"anime"}},
             {"files", {file("ckpt", "beta.safetensors", "SD/beta.safetensors", srv.url("/beta")),
                        file("vae", "shared_vae.safetensors", "VAE/shared_vae.safetensors", srv.url("/vae"))}}}}},
          {"video", {{{"id", "clip"}, {"name", "Clip"}, {"files", {file("ckpt", "clip.safetensors", "V/clip.safetensors")}}}}}};
}

std::vector<std::string> ids(const std::vector<modelGroup>& gs) {
  std::vector<std::string> out;
  for (auto& g : gs) out.push_back(g.ID);
  return out;
}

}  // namespace

TEST(WantedModels, FollowTheRulesOfEachKind) {
  struct Case {
    EnvMap set;
    std::vector<std::string> want;
  } cases[] = {
      // the default image generator is wanted even when removed; the edit group unless removed
      {{{"IMAGE_MODEL", ""}, {"MODELS_REMOVED", "zimage"}}, {"zimage", "qwen-edit", "rapid"}},
      {{{"VIDEO_MODEL", "rapid"}, {"MODELS_REMOVED", "rapid, qwen-edit"}}, {"zimage"}},
      // a style brings its generators, but not a removed one
      {{{"STYLE_TAGS", "pixel"}, {"MODELS_REMOVED", ""}}, {"zimage", "pixel", "qwen-edit", "rapid"}},
      {{{"STYLE_TAGS", "watercolor"}, {"MODELS_REMOVED", "watercolor"}}, {"zimage", "qwen-edit", "rapid"}},
      {{{"MODELS_ADDED", "krea2,wan"}, {"VIDEO_MODEL", "remix"}}, {"zimage", "krea2", "qwen-edit", "remix", "wan"}},
  };
  for (auto& c : cases) {
    ModelsRig r;
    r.set(c.set);
    EXPECT_EQ(ids(r.m->groups.wantedModels(r.m->catalogs.catalog())), c.want);
  }
}

TEST(WantedJobs, OnlyMissingGroupsWithSomethingToFetchAndTheLocalModelOllamaLacks) {
  tavro::testing::FileServer srv;
  ModelsRig r;
  r.writeJSON("catalog.json", twoGenerators(srv));
  r.set({{"IMAGE_MODEL", "alpha"}, {"VIDEO_MODEL", "clip"}, {"STYLE_TAGS", "anime"}});
  r.lay(r.models() / "SD/alpha.safetensors");        // present at its destination
  r.lay(r.models() / "SD/BETA.safetensors");          // by its exact name only: beta's file is not this one
  r.local = "qwen3:8b";
  r.states(true, false, false);
  r.app->setPhase(phaseRunning);
  r.http.setHandler([](const HttpRequest&) { return httpReply(200, R"({"models": [{"name": "qwen3:8b:latest"}]})"); });
  auto jobs = r.m->queue.wantedJobs();
  ASSERT_EQ(jobs.size(), 1u);  // alpha present, clip has no URL, the model is there as name:latest
  EXPECT_EQ(jobs[0].ID, "beta");

  r.http.setHandler([](const HttpRequest&) { return httpReply(200, R"({"models": []})"); });
  jobs = r.m->queue.wantedJobs();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].ID, "llm:qwen3:8b");
  EXPECT_EQ(jobs[1].Tag, "qwen3:8b");
  r.app->setPhase(phaseBusy, "x");  // never while a start runs
  EXPECT_EQ(r.m->queue.wantedJobs().size(), 1u);
  r.app->setPhase(phaseRunning);
  r.http.setHandler([](const HttpRequest&) { return Result<HttpResponse>{{}, Error::make("refused")}; });
  EXPECT_EQ(r.m->queue.wantedJobs().size(), 1u) << "an Ollama that cannot be asked is taken to have the model";
}

namespace {

// Alpha's file served slowly enough for a cancellation to land mid-download.
void putSlowAlpha(tavro::testing::FileServer& srv) {
  tavro::testing::ServedFile slow = served(std::string(4 << 20, 'a'));
  slow.pace = 16 << 10;
  slow.paceDelay = 40ms;
  srv.put("/alpha", slow);
}

}  // namespace

TEST(ModelQueue, DownloadsInOrderAndCancelsTheRunningJobOnceItIsNoLongerWanted) {
  tavro::testing::FileServer srv;
  putSlowAlpha(srv);
  srv.put("/beta", served(std::string(1000, 'b')));
  srv.put("/vae", served(std::string(500, 'v')));
  ModelsRig r;
  r.writeJSON("catalog.json", twoGenerators(srv));
  r.set({{"IMAGE_MODEL", "zzz"}, {"MODELS_ADDED", "alpha,beta"}, {"VIDEO_MODEL", "none"}, {"MODELS_REMOVED", "qwen-edit"}});
  r.m->queue.applyModels();
  ASSERT_TRUE(waitFor([&] { return r.m->queue.modelJobState("alpha").first == "downloading"; }));
  EXPECT_EQ(r.m->queue.modelJobState("beta").first, "queued");
  EXPECT_EQ(r.m->queue.queuedCount(), 1u);
  fs::path part = r.models() / "SD/alpha.safetensors.part";
  ASSERT_TRUE(waitFor([&] { return fs::exists(part) && fs::file_size(part) > 0; }));
  // a second reconciliation with the same wishes changes nothing
  r.m->queue.applyModels();
  EXPECT_EQ(r.m->queue.queuedCount(), 1u);
  EXPECT_EQ(r.m->queue.modelJobState("alpha").first, "downloading");

  r.set({{"MODELS_REMOVED", "qwen-edit,alpha"}});
  r.m->queue.applyModels();
  ASSERT_TRUE(r.m->queue.waitIdle(20s));
  EXPECT_FALSE(fs::exists(part)) << "the cancelled download leaves no partial file";
  EXPECT_FALSE(fs::exists(r.models() / "SD/alpha.safetensors"));
  EXPECT_EQ(r.m->queue.modelJobState("alpha").first, "") << "a cancellation is not a failure";
  EXPECT_EQ(testutil::get(r.models() / "SD/beta.safetensors"), std::string(1000, 'b'));
  EXPECT_TRUE(fs::exists(r.models() / "VAE/shared_vae.safetensors"));
  EXPECT_EQ(r.progress.dlFiles().first, 2);
  EXPECT_EQ(r.m->queue.queuedCount(), 0u);
}

// A check of the wanted models that began before the user's Cancel (its Ollama answer held back)
// and ends after it does not put the group back: only the check of the newest settings decides.
TEST(ModelQueue, ACancelStaysCancelledWhenAnOlderCheckEndsAfterIt) {
  struct Case {
    const char* name;
    std::function<void(ModelsRig&)> change;
  } cases[] = {
      {"the Cancel",
       [](ModelsRig& r) {
         r.set({{"MODELS_ADDED", ""}, {"MODELS_REMOVED", "qwen-edit,alpha"}});
         r.m->queue.applyModels();
       }},
      {"a Delete",
       [](ModelsRig& r) {
         ASSERT_FALSE(r.m->groups.deleteModel("alpha").err);
         r.set({{"MODELS_ADDED", ""}});
         r.m->queue.applyModels();
       }},
      // an installation that failed holds every download back: a check begun before it adds none
      {"downloads held back", [](ModelsRig& r) { r.m->queue.blockDownloads(Error::make("pip failed")); }},
  };
  for (auto& c : cases) {
  SCOPED_TRACE(c.name);
  tavro::testing::FileServer srv;
  srv.put("/alpha", served(std::string(1000, 'a')));
  ModelsRig r;
  r.writeJSON("catalog.json", twoGenerators(srv));
  r.set({{"IMAGE_MODEL", "zzz"}, {"MODELS_ADDED", "alpha"}, {"VIDEO_MODEL", "none"}, {"MODELS_REMOVED", "qwen-edit"}});
  r.local = "qwen3:8b";
  r.states(true, false, false);
  r.app->setPhase(phaseRunning);
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, release = false;
  int asked = 0;
  r.http.setHandler([&](const HttpRequest& q) {
    std::unique_lock l(mu);
    if (q.url.find("/api/tags") != std::string::npos && asked++ == 0) {
      held = true;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
    }
    return httpReply(200, R"({"models": [{"name": "qwen3:8b"}]})");
  });
  std::thread older([&] { r.m->queue.applyModels(); });  // the Download's check
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return held; }));
  }
  c.change(r);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  older.join();
  EXPECT_EQ(r.m->queue.modelJobState("alpha").first, "");
  EXPECT_EQ(r.m->queue.queuedCount(), 0u);
  ASSERT_TRUE(r.m->queue.waitIdle(20s));
  EXPECT_FALSE(fs::exists(r.models() / "SD/alpha.safetensors"));
  EXPECT_TRUE(srv.seen().empty()) << "nothing was fetched";
  }
}

TEST(ModelQueue, ACancelledDownloadRemovesEverySideFileThroughTheSeam) {
  tavro::testing::FileServer srv;
  putSlowAlpha(srv);
  ModelsRig r;
  r.writeJSON("catalog.json", twoGenerators(srv));
  std::mutex mu;
  std::set<std::string> asked;
  fs::path part = r.models() / "SD/alpha.safetensors.part";
  r.files.removeFile = [&](const fs::path& p) {
    {
      std::lock_guard l(mu);
      asked.insert(p.filename().string());
    }
    // the refusal Windows gives for a file another handle still holds
    if (p == part) return std::make_error_code(std::errc::permission_denied);
    std::error_code ec;
    fs::remove(p, ec);
    return ec;
  };
  r.set({{"IMAGE_MODEL", "zzz"}, {"MODELS_ADDED", "alpha"}, {"VIDEO_MODEL", "none"}, {"MODELS_REMOVED", "qwen-edit"}});
  r.m->queue.applyModels();
  ASSERT_TRUE(waitFor([&] { return fs::exists(part) && fs::file_size(part) > 0; }));
  testutil::put(r.models() / "SD/alpha.safetensors.part.seg", "0 1\n");  // as a segmented download leaves it
  r.set({{"MODELS_REMOVED", "qwen-edit,alpha"}});
  r.m->queue.applyModels();
  ASSERT_TRUE(r.m->queue.waitIdle(20s));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(asked, (std::set<std::string>{"alpha.safetensors.part", "alpha.safetensors.part.seg",
                                            "alpha.safetensors.part.id"}));
  }
  EXPECT_FALSE(fs::exists(r.models() / "SD/alpha.safetensors.part.seg"));
  EXPECT_FALSE(fs::exists(r.models() / "SD/alpha.safetensors.part.id"));
  EXPECT_TRUE(fs::exists(part)) << "the refused removal leaves the file";
  EXPECT_NE(r.logText().find("model download Alpha: cannot remove alpha.safetensors.part: "), std::string::npos)
      << r.logText();
  EXPECT_EQ(r.m->queue.modelJobState("alpha").first, "");
}

TEST(ModelQueue, APartialFileAnotherWantedGroupSharesIsKeptAndResumed) {
  tavro::testing::FileServer srv;
  std::string body(1 << 20, 's');
  tavro::testing::ServedFile slow = served(body);
  slow.etag = "\"s1\"";  // only a named version is resumed
  slow.pace = 16 << 10;
  slow.paceDelay = std::chrono::milliseconds(20);
  srv.put("/shared", slow);
  ModelsRig r;
  json f = file("ckpt", "shared.safetensors", "SD/shared.safetensors", srv.url("/shared"));
  r.writeJSON("catalog.json", {{"image", {{{"id", "one"}, {"name", "One"}, {"files", {f}}},
                                          {{"id", "two"}, {"name", "Two"}, {"files", {f}}}}}});
  r.set({{"IMAGE_MODEL", "zzz"}, {"MODELS_ADDED", "one,two"}, {"VIDEO_MODEL", "none"}, {"MODELS_REMOVED", ""}});
  r.m->queue.applyModels();
  fs::path part = r.models() / "SD/shared.safetensors.part";
  ASSERT_TRUE(waitFor([&] { return fs::exists(part) && fs::file_size(part) > 0; }));
  r.set({{"MODELS_ADDED", "two"}});
  r.m->queue.applyModels();
  ASSERT_TRUE(r.m->queue.waitIdle(30s));
  EXPECT_EQ(testutil::get(r.models() / "SD/shared.safetensors"), body);
  bool resumed = false;
  for (auto& q : srv.seen()) resumed = resumed || (q.headers.count("range") && q.headers.at("range") != "bytes=0-0");
  EXPECT_TRUE(resumed) << "the second group went on from the kept partial file";
}

TEST(ModelQueue, AFailureIsKeptPerJobUntilCleared) {
  tavro::testing::FileServer srv;
  tavro::testing::ServedFile gone;
  gone.status = 404;
  srv.put("/beta", gone);
  srv.put("/vae", served(std::string(10, 'v')));
  ModelsRig r;
  r.writeJSON("catalog.json", twoGenerators(srv));
  r.set({{"IMAGE_MODEL", "beta"}, {"VIDEO_MODEL", "none"}, {"MODELS_REMOVED", "qwen-edit"}});
  r.m->queue.applyModels();
  ASSERT_TRUE(r.m->queue.waitIdle(30s));
  auto [st, text] = r.m->queue.modelJobState("beta");
  EXPECT_EQ(st, "failed");
  EXPECT_NE(text.find("404"), std::string::npos) << text;
  EXPECT_NE(r.logText().find("model download Beta: "), std::string::npos);
  r.m->queue.clearFailed("beta");
  EXPECT_EQ(r.m->queue.modelJobState("beta").first, "");
}

TEST(ModelQueue, AWantedGroupWithAFileWithoutAddressIsReportedAsNotDownloadable) {
  tavro::testing::FileServer srv;
  ModelsRig r;
  json cat = twoGenerators(srv);
  cat["video"].push_back({{"id", "pair"}, {"name", "Pair"},
                          {"files", {file("ckpt", "p1.safetensors", "V/p1.safetensors"),
                                     file("vae", "p2.safetensors", "V/p2.safetensors")}}});
  r.writeJSON("catalog.json", cat);
  r.set({{"IMAGE_MODEL", "zzz"}, {"VIDEO_MODEL", "clip"}, {"MODELS_ADDED", "pair"}, {"MODELS_REMOVED", "qwen-edit"}});
  r.m->queue.applyModels();
  ASSERT_TRUE(r.m->queue.waitIdle(10s));
  EXPECT_EQ(r.m->queue.modelJobState("clip"),
            (std::pair<std::string, std::string>{"unavailable", "у файла clip.safetensors нет адреса для скачивания"}));
  EXPECT_EQ(r.m->queue.modelJobState("pair").second, "у файла p1.safetensors, p2.safetensors нет адреса для скачивания");
  EXPECT_EQ(r.m->queue.modelJobState("alpha").first, "") << "not wanted";
  r.lay(r.models() / "V/clip.safetensors");  // put there by hand
  r.m->files.invalidateIndex();
  r.m->queue.applyModels();
  EXPECT_EQ(r.m->queue.modelJobState("clip").first, "");
  r.set({{"VIDEO_MODEL", "none"}, {"MODELS_ADDED", ""}});
  r.m->queue.applyModels();
  EXPECT_EQ(r.m->queue.modelJobState("pair").first, "") << "no longer wanted";
}

TEST(ModelQueue, AnInstallationErrorHoldsDownloadsBack) {
  tavro::testing::FileServer srv;
  ModelsRig r;
  r.writeJSON("catalog.json", twoGenerators(srv));
  r.set({{"IMAGE_MODEL", "beta"}});
  r.m->queue.blockDownloads(Error::make("disk full\nmore"));
  EXPECT_EQ(r.m->queue.downloadsBlocked(), "disk full");
  r.m->queue.applyModels();
  EXPECT_EQ(r.m->queue.queuedCount(), 0u);
  EXPECT_EQ(r.m->queue.modelJobState("beta").first, "");
  EXPECT_TRUE(srv.seen().empty());
  r.m->queue.blockDownloads({});
  EXPECT_EQ(r.m->queue.downloadsBlocked(), "");
}

TEST(EnsureFiles, ACivitaiFileWithoutTokenStopsTheGroupAndALookAlikeHostIsNotCivitai) {
  tavro::testing::FileServer srv;
  srv.put("/a", served("aaaa"));
  ModelsRig r;
  std::vector<CatalogFile> files{{"ckpt", {"a.safetensors"}, "x/a.safetensors", srv.url("/a"), 0},
                                 {"vae", {"nourl.safetensors"}, "x/nourl.safetensors", "", 0},
                                 {"unet", {"c.safetensors"}, "x/c.safetensors", "https://civitai.com/api/download/models/1", 0},
                                 {"clip", {"d.safetensors"}, "x/d.safetensors", srv.url("/d"), 0}};
  auto got = r.m->queue.ensureFiles("Group", files);
  EXPECT_TRUE(got.err.is(errNoCivitai())) << got.err.message();
  EXPECT_EQ(got.noURL, std::vector<std::string>{"nourl.safetensors"});
  EXPECT_TRUE(fs::exists(r.models() / "x/a.safetensors"));
  EXPECT_FALSE(fs::exists(r.models() / "x/d.safetensors")) << "later files are not tried";
  // a host that only ends in the name is someone else's
  std::vector<CatalogFile> lookalike{{"ckpt", {"e.safetensors"}, "x/e.safetensors", "http://127.0.0.1:1/notcivitai.com", 0}};
  EXPECT_FALSE(r.m->queue.ensureFiles("E", lookalike).err.is(errNoCivitai()));
}

TEST(EnsureFiles, ADestThatLeavesTheModelsFolderIsRefused) {
  ModelsRig r;
  testutil::TempDir outside;
  fs::create_directories(r.models());
  fs::create_directory_symlink(outside.path, r.models() / "linked");
  fs::create_directories(outside.path / "in");
  fs::create_directory_symlink(r.models() / "inner", r.models() / "inside-link");
  EXPECT_FALSE(modelTarget(r.models(), "inside-link/x.safetensors").err) << "a link that stays inside is fine";
  // a folder the user keeps elsewhere and links in is theirs: downloads go there
  EXPECT_EQ(modelTarget(r.models(), "linked/in/x.safetensors").value, r.models() / "linked/in/x.safetensors");
  for (std::string dest : {"../escape.safetensors", "/etc/x.safetensors", "a/../../b.safetensors", "linked/../../x.safetensors"}) {
    std::vector<CatalogFile> files{{"ckpt", {"q.safetensors"}, dest, "http://127.0.0.1:1/q", 0}};
    auto got = r.m->queue.ensureFiles("Q", files);
    EXPECT_TRUE(got.err.is(errUnsafePath())) << dest << ": " << got.err.message();
  }
}

// The worker's pull makes a model the studio's only when Ollama lacked the tag when the worker
// asked, or the pull fetched data: a model the user made meanwhile is never recorded, so never
// pruned; a record made earlier stays as it is.
TEST(ModelQueue, RecordsAnOllamaModelOnlyWhenItsOwnPullFetchedIt) {
  const std::string fetching = "{\"digest\":\"d\",\"total\":9,\"completed\":1}\n{\"status\":\"success\"}\n";
  const std::string complete = "{\"digest\":\"d\",\"total\":9,\"completed\":9}\n{\"status\":\"success\"}\n";
  const std::string ours = "this version";
  struct Case {
    const char* what;
    bool listedAtPull, transfers;
    std::string prior, want;  // the recorded version before and after; "this version": the running one's
  } cases[] = {
      {"Ollama lacked it", false, false, "", ours},
      {"made meanwhile, nothing fetched", true, false, "", ""},
      {"listed, yet data fetched", true, true, "", ours},
      {"an earlier record stays", true, false, "0.9", "0.9"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    tavro::testing::FileServer srv;
    ModelsRig r;
    r.writeJSON("catalog.json", twoGenerators(srv));
    r.set({{"IMAGE_MODEL", "zzz"}, {"MODELS_ADDED", ""}, {"VIDEO_MODEL", "none"}, {"MODELS_REMOVED", "qwen-edit"}});
    r.local = "mine:1";
    r.states(true, false, false);
    r.app->setPhase(phaseRunning);
    if (!c.prior.empty()) {
      InstallState st;
      st.m["ollama:mine:1"] = c.prior;
      r.saveState(st);
    }
    std::atomic<int> lists{0};
    std::atomic<bool> pulled{false};
    r.http.setHandler([&](const HttpRequest& q) {
      if (q.url.find("/api/tags") != std::string::npos) {
        // the first list is the one that queued the pull; the worker asks again before it pulls
        bool listed = lists++ > 0 && c.listedAtPull;
        return httpReply(200, listed ? R"({"models": [{"name": "mine:1"}]})" : R"({"models": []})");
      }
      if (q.url.find("/api/pull") != std::string::npos) {
        pulled = true;
        return httpReply(200, c.transfers ? fetching : complete);
      }
      return httpReply(200, "{}");
    });
    r.m->queue.applyModels();
    ASSERT_TRUE(r.m->queue.waitIdle(10s));
    EXPECT_TRUE(pulled);
    std::string want = c.want == ours ? r.app->version() : c.want;
    EXPECT_EQ(r.state().get("ollama:mine:1"), want);
  }
}

namespace {

// A models folder on a disk of its own: a tmpfs at usb, bound on a folder whose name has a tab and
// Cyrillic letters (the record must still name it), and two files to fetch.
struct BoundDisk {
  tavro::testing::FileServer srv;
  ModelsRig r;
  fs::path disk = r.dir.path / "usb", dir = r.dir.path / "mnt/мои\tмодели";
  std::vector<CatalogFile> a, b;
  bool mounted = false;
  BoundDisk() {
    srv.put("/a", served("aaaa"));
    srv.put("/b", served("bbbb"));
    fs::create_directories(disk);
    fs::create_directories(dir);
    mounted = ::mount("none", disk.c_str(), "tmpfs", 0, "mode=0755") == 0 &&
              ::mount(disk.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
    r.set({{"MODELS_DIR", dir.string()}});
    a = {{"ckpt", {"a.safetensors"}, "x/a.safetensors", srv.url("/a"), 0}};
    b = {{"ckpt", {"b.safetensors"}, "x/b.safetensors", srv.url("/b"), 0}};
  }
};

}  // namespace

// The models folder on a disk of its own (a tmpfs bound there): the first download places its file
// and remembers the disk; with the disk unmounted the folder is the empty mount point on the disk
// below, and nothing is fetched there until the disk is back. Run in a user and mount namespace of
// its own, where the test may mount.
TEST(ModelsDisk, DISABLED_MountsChild) {
  BoundDisk bd;
  ASSERT_TRUE(bd.mounted) << std::strerror(errno);
  auto& [srv, r, disk, dir, a, b, mounted] = bd;
  ASSERT_FALSE(r.m->queue.ensureFiles("A", a).err);
  EXPECT_TRUE(fs::exists(disk / "x/a.safetensors"));
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), "");

  ASSERT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  r.m->files.invalidateIndex();
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), dir.string());
  auto got = r.m->queue.ensureFiles("B", b);
  EXPECT_EQ(got.err.message(), modelsDiskText(dir.string()));
  EXPECT_NE(r.m->queue.downloadsBlocked().find(dir.string()), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "x")) << "nothing goes under the empty mount point";
  for (auto& q : srv.seen()) EXPECT_NE(q.target, "/b") << "the second file was asked for";
  // a copy of the same name left under the mount point (an earlier version's download there) is
  // not the file placed on the disk
  fs::create_directories(dir / "x");
  testutil::put(dir / "x/a.safetensors", "aaaa");
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), dir.string()) << "a leftover copy is no witness";
  fs::remove_all(dir / "x");

  // the disk back, under another device number as a disk plugged in again may get: the file
  // placed there tells it is the folder it was
  ASSERT_EQ(::mount(disk.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  r.m->files.invalidateIndex();
  InstallState st = r.state();
  std::string rec = st.get("models_disk:" + dir.string());
  ASSERT_FALSE(rec.empty());
  st.m["models_disk:" + dir.string()] = "1" + rec;
  r.saveState(st);
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), "");
  EXPECT_EQ(r.m->queue.downloadsBlocked(), "");
  EXPECT_FALSE(r.m->queue.ensureFiles("B", b).err);
  EXPECT_TRUE(fs::exists(disk / "x/b.safetensors"));
  ::umount2(dir.c_str(), MNT_DETACH);
  ::umount2(disk.c_str(), MNT_DETACH);
}

// The disk is known by its file system, not by the device number alone: the same disk back under
// another number is the folder even when the file that witnessed it is gone, and another disk
// mounted there after it (a fresh tmpfs, which the kernel gives the freed number) is not.
TEST(ModelsDisk, DISABLED_FileSystemChild) {
  BoundDisk bd;
  ASSERT_TRUE(bd.mounted) << std::strerror(errno);
  auto& [srv, r, disk, dir, a, b, mounted] = bd;
  // kernels before 6.7 give a tmpfs no id: there the device number decides, as for a share without one
  if (platform::fileSystemId(disk) == 0) GTEST_SKIP() << "this kernel gives a tmpfs no file-system id";
  ASSERT_FALSE(r.m->queue.ensureFiles("A", a).err);
  InstallState st = r.state();
  const std::string rec = st.get("models_disk:" + dir.string());
  ASSERT_FALSE(rec.empty());

  // the user deleted the one file the record names, and the disk came back under another number
  fs::remove(disk / "x/a.safetensors");
  st.m["models_disk:" + dir.string()] = "1" + rec;
  r.saveState(st);
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), "") << "the same file system is the same disk";
  st.m["models_disk:" + dir.string()] = rec;
  r.saveState(st);

  ASSERT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  ASSERT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("none", dir.c_str(), "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  r.m->files.invalidateIndex();
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), dir.string()) << "another disk at the mount point";
  EXPECT_TRUE(r.m->queue.ensureFiles("B", b).err);
  EXPECT_FALSE(fs::exists(dir / "x")) << "nothing goes onto the other disk";
  ::umount2(dir.c_str(), MNT_DETACH);
}

// The user moved the models folder to another disk and back while the first was unplugged: the
// first folder's record is not lost with the move.
TEST(ModelsDisk, DISABLED_TwoFoldersChild) {
  BoundDisk bd;
  ASSERT_TRUE(bd.mounted) << std::strerror(errno);
  auto& [srv, r, disk, dir, a, b, mounted] = bd;
  ASSERT_FALSE(r.m->queue.ensureFiles("A", a).err);
  fs::path other = r.dir.path / "other";
  r.set({{"MODELS_DIR", other.string()}});
  ASSERT_FALSE(r.m->queue.ensureFiles("A", a).err);
  EXPECT_TRUE(fs::exists(other / "x/a.safetensors"));

  ASSERT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  r.set({{"MODELS_DIR", dir.string()}});
  r.m->files.invalidateIndex();
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), dir.string());
  EXPECT_TRUE(r.m->queue.ensureFiles("B", b).err);
  EXPECT_FALSE(fs::exists(dir / "x")) << "nothing goes under the empty mount point";
  // the single record an earlier version kept still counts for the folder it names
  InstallState st = r.state();
  st.m["models_disk"] = st.get("models_disk:" + dir.string());
  st.m.erase("models_disk:" + dir.string());
  r.saveState(st);
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), dir.string());
  ::umount2(disk.c_str(), MNT_DETACH);
}

TEST(ModelsDisk, EachChosenFolderKeepsItsOwnRecord) {
  int status = tavro::testing::runOwnTest({"/usr/bin/unshare", "--user", "--map-root-user", "--mount"},
                                          "ModelsDisk.DISABLED_TwoFoldersChild");
  EXPECT_TRUE(tavro::testing::ownTestPassed(status)) << "the run in its own mount namespace failed (its output is above)";
}

// A bind mount of a folder on the same file system (the disk's own device and id): with the bind
// gone, the bare folder under it is no longer the one the files were placed in.
TEST(ModelsDisk, DISABLED_BindOfTheSameFileSystemChild) {
  BoundDisk bd;
  ASSERT_TRUE(bd.mounted) << std::strerror(errno);
  auto& [srv, r, disk, dir, a, b, mounted] = bd;
  fs::path data = disk / "data", at = disk / "home/мои модели";
  fs::create_directories(data);
  fs::create_directories(at);
  ASSERT_EQ(::mount(data.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  r.set({{"MODELS_DIR", at.string()}});
  ASSERT_FALSE(r.m->queue.ensureFiles("A", a).err);
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), "");

  ASSERT_EQ(::umount2(at.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  r.m->files.invalidateIndex();
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), at.string());
  EXPECT_TRUE(r.m->queue.ensureFiles("B", b).err);
  EXPECT_FALSE(fs::exists(at / "x")) << "nothing goes into the bare folder under the bind";

  ASSERT_EQ(::mount(data.c_str(), at.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), "") << "the bind back";
  ::umount2(at.c_str(), MNT_DETACH);
  ::umount2(dir.c_str(), MNT_DETACH);
  ::umount2(disk.c_str(), MNT_DETACH);
}

TEST(ModelsDisk, TheBareFolderUnderABindMountIsNotTheFolder) {
  int status = tavro::testing::runOwnTest({"/usr/bin/unshare", "--user", "--map-root-user", "--mount"},
                                          "ModelsDisk.DISABLED_BindOfTheSameFileSystemChild");
  EXPECT_TRUE(tavro::testing::ownTestPassed(status)) << "the run in its own mount namespace failed (its output is above)";
}

TEST(ModelsDisk, TheDiskIsKnownByItsFileSystem) {
  int status = tavro::testing::runOwnTest({"/usr/bin/unshare", "--user", "--map-root-user", "--mount"},
                                          "ModelsDisk.DISABLED_FileSystemChild");
  EXPECT_TRUE(tavro::testing::ownTestPassed(status)) << "the run in its own mount namespace failed (its output is above)";
}

TEST(ModelsDisk, NothingIsDownloadedIntoTheFolderOfADiskThatIsNotConnected) {
  int status = tavro::testing::runOwnTest({"/usr/bin/unshare", "--user", "--map-root-user", "--mount"},
                                          "ModelsDisk.DISABLED_MountsChild");
  EXPECT_TRUE(tavro::testing::ownTestPassed(status)) << "the run in its own mount namespace failed (its output is above)";
}

// She copied her library onto a disk of its own and chose it: no download ever ran there. The
// start that finds the studio's files in her copy records the disk, so with the disk unplugged
// nothing goes under the bare mount point, and plugged back (another device number) it is the
// folder again. A disk of no lasting id (FAT, exFAT: the device number as its id, new inodes at
// every mount) is known by the found file's name, size and time.
TEST(ModelsDisk, DISABLED_HerOwnCopyChild) {
  BoundDisk bd;
  ASSERT_TRUE(bd.mounted) << std::strerror(errno);
  auto& [srv, r, disk, dir, a, b, mounted] = bd;
  r.writeJSON("models.json", {{"comfyui", json::array()}, {"ollama", json::array()}});
  r.writeJSON("catalog_3d.json", {{"image", json::array()}});
  r.writeJSON("catalog.json", {{"image", {{{"id", "a"}, {"name", "A"}, {"files", {file("ckpt", "a.safetensors", "x/a.safetensors", srv.url("/a"))}}}}},
                               {"video", json::array()}});
  r.set({{"IMAGE_MODEL", "a"}, {"STYLE_TAGS", ""}, {"VIDEO_MODEL", "none"}});
  testutil::put(disk / "x/a.safetensors", "aaaa");  // her copy
  InstallState st;
  ASSERT_FALSE(r.m->setupModels(st));
  for (auto& q : srv.seen()) ADD_FAILURE() << "fetched " << q.target;
  const std::string key = "models_disk:" + dir.string();
  const std::string rec = r.state().get(key);
  ASSERT_FALSE(rec.empty()) << "the start that found her file records the disk";

  ASSERT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  r.m->files.invalidateIndex();
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), dir.string());
  EXPECT_TRUE(r.m->queue.ensureFiles("B", b).err);
  EXPECT_FALSE(fs::exists(dir / "x")) << "nothing goes under the empty mount point";

  ASSERT_EQ(::mount(disk.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  r.m->files.invalidateIndex();
  InstallState s = r.state();
  s.m[key] = "1" + rec;  // back as another device
  r.saveState(s);
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), "");

  // the same record as a disk of no lasting id writes it: no file-system id, no inode, the time
  auto id = identityAt(disk / "x/a.safetensors");
  ASSERT_TRUE(id);
  std::string field;  // the folder's name as the record escapes its tab
  for (char c : dir.string()) field += c == '\t' ? std::string("\\t") : std::string(1, c);
  auto noLastingId = [&](int64_t mtimeNs) {
    return format("1%d\t%s\tx/a.safetensors\t0:%d\t0\t%s\t%d", platform::deviceId(dir), field, id->size, field, mtimeNs);
  };
  s.m[key] = noLastingId(id->mtimeNs);
  r.saveState(s);
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), "") << "known by the file's name, size and time";
  s.m[key] = noLastingId(id->mtimeNs + 1);
  r.saveState(s);
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), dir.string()) << "another file of that name is another disk";
  // "use this disk from now on": the disk there now is the folder's
  noteModelsFolder(r.app->p, *r.app->config(), true);
  EXPECT_EQ(modelsDiskAbsent(r.app->p, *r.app->config()), "");
  EXPECT_FALSE(r.m->queue.ensureFiles("B", b).err);
  EXPECT_TRUE(fs::exists(disk / "x/b.safetensors"));
  ::umount2(dir.c_str(), MNT_DETACH);
  ::umount2(disk.c_str(), MNT_DETACH);
}

TEST(ModelsDisk, HerOwnCopyGuardsItsDiskAsADownloadDoes) {
  int status = tavro::testing::runOwnTest({"/usr/bin/unshare", "--user", "--map-root-user", "--mount"},
                                          "ModelsDisk.DISABLED_HerOwnCopyChild");
  EXPECT_TRUE(tavro::testing::ownTestPassed(status)) << "the run in its own mount namespace failed (its output is above)";
}
