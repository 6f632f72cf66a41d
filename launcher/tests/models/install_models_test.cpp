// The installation's model step.
#include "models/models_rig.hpp"

using namespace tavro;
using namespace modeltest;

namespace {

struct SetupRig : ModelsRig {
  tavro::testing::FileServer srv;
  SetupRig() {
    for (auto p : {"/m1", "/i3", "/a", "/b", "/vae", "/e"}) srv.put(p, served(std::string("data of ") + p));
    writeJSON("models.json",
              {{"comfyui",
                {{{"name", "Mesh"}, {"url", srv.url("/m1")}, {"dest", "checkpoints/mesh.safetensors"}, {"profiles", {"12gb"}}},
                 {{"name", "Big"}, {"url", srv.url("/big")}, {"dest", "checkpoints/big.safetensors"}, {"profiles", {"4090"}}}}},
               {"ollama", json::array()}});
    writeJSON("catalog_3d.json", {{"image", {{{"id", "g"}, {"name", "Gen3D"}, {"files", {{{"url", srv.url("/i3")}, {"dest", "vae/g.safetensors"}}}}},
                                             {{"id", "done"}, {"name", "Done"}, {"files", json::array()}}}}});
    json vae = file("vae", "vae.safetensors", "VAE/vae.safetensors", srv.url("/vae"));
    writeJSON("catalog.json",
              {{"image",
                {{{"id", "a"}, {"name", "A"}, {"tags", {"anime"}}, {"files", {file("ckpt", "a.safetensors", "SD/a.safetensors", srv.url("/a")), vae}}},
                 {{"id", "zimage"}, {"name", "Z"}, {"files", {file("unet", "z.safetensors", "D/z.safetensors"), vae}}},
                 {{"id", "civ"}, {"name", "Civ"}, {"tags", {"anime"}},
                  {"files", {file("ckpt", "c.safetensors", "SD/c.safetensors", "https://civitai.com/api/download/models/9")}}},
                 {{"id", "b"}, {"name", "B"}, {"tags", {"anime"}}, {"files", {file("ckpt", "b.safetensors", "SD/b.safetensors", srv.url("/b"))}}}}},
               {"edit", {{"name", "Edit"}, {"files", {file("unet", "e.safetensors", "E/e.safetensors", srv.url("/e"))}}}},
               {"video", json::array()}});
    set({{"IMAGE_MODEL", ""}, {"STYLE_TAGS", "anime"}, {"VIDEO_MODEL", "none"}, {"CIVITAI_TOKEN", ""}, {"MODELS_REMOVED", ""}});
  }
};

// The step texts as the log keeps them, without the download percentages.
std::vector<std::string> steps(ModelsRig& r) {
  std::vector<std::string> out;
  std::string log = r.logText();
  for (size_t at = 0; (at = log.find("step: ", at)) != std::string::npos;) {
    size_t end = log.find('\n', at);
    std::string s = log.substr(at + 6, end - at - 6);
    at = end;
    if (s.rfind("Mesh", 0) != 0) out.push_back(s);
  }
  return out;
}

}  // namespace

TEST(SetupModels, FetchesTheProfilesFilesThe3DGeneratorsAndTheWantedGroupsInOrder) {
  SetupRig r;
  InstallState st;
  st.m["pending:checkpoints/mesh.safetensors"] = "e0";  // its .new is gone: dropped
  fs::create_directories(r.models() / "checkpoints");   // gone from a folder that is there, not out of reach
  ASSERT_FALSE(r.m->setupModels(st));
  EXPECT_EQ(testutil::get(r.models() / "checkpoints/mesh.safetensors"), "data of /m1");
  EXPECT_FALSE(fs::exists(r.models() / "checkpoints/big.safetensors")) << "another profile's file is not fetched";
  EXPECT_EQ(testutil::get(r.models() / "vae/g.safetensors"), "data of /i3");
  for (auto f : {"SD/a.safetensors", "SD/b.safetensors", "VAE/vae.safetensors", "E/e.safetensors"})
    EXPECT_TRUE(fs::exists(r.models() / f)) << f;
  EXPECT_EQ(st.m.count("pending:checkpoints/mesh.safetensors"), 0u);
  EXPECT_EQ(st.get("model:checkpoints/mesh.safetensors"),
            r.placedRecord(r.models() / "checkpoints/mesh.safetensors", r.app->version()));
  EXPECT_EQ(st.get("model:vae/g.safetensors"), r.placedRecord(r.models() / "vae/g.safetensors", r.app->version()));
  // the default generator (zimage when the setting is empty) and the edit group come before the other generators
  EXPECT_EQ(steps(r), (std::vector<std::string>{"скачиваю Gen3D", "модель Z", "модель Edit (правка, поза, ракурс, одежда)",
                                                          "модель A", "модель Civ", "модель B"}));
  std::string log = r.logText();
  EXPECT_NE(log.find("model Civ: нет токена Civitai"), std::string::npos) << log;
  EXPECT_NE(log.find("models without a download link, put them into " + r.models().string() + ": z.safetensors"),
            std::string::npos);
  // planned: g, vae (once for two groups), e, a, c (it has a link, though no token), b; z has no link
  EXPECT_EQ(r.planSeen, 6);
  EXPECT_GE(r.doneSeen, 4) << "the files count down (the last one shows at the next redraw)";
  EXPECT_EQ(r.progress.dlFiles(), (std::pair<int, int>{0, 0})) << "the plan ends with the step";
}

TEST(SetupModels, AFailedProfileFileEndsTheStep) {
  SetupRig r;
  tavro::testing::ServedFile gone;
  gone.status = 404;
  r.srv.put("/m1", gone);
  InstallState st;
  Error e = r.m->setupModels(st);
  EXPECT_TRUE(e);
  EXPECT_FALSE(fs::exists(r.models() / "vae/g.safetensors")) << "nothing after it runs";
}

// A link at a destination that leads nowhere (the user's disk unplugged) holds no file: the step
// ends saying why, for a profile's file and a 3D generator's alike, and the link stays.
TEST(SetupModels, ALinkThatLeadsNowhereEndsTheStepSayingWhy) {
  for (auto dest : {"checkpoints/mesh.safetensors", "vae/g.safetensors"}) {
    SCOPED_TRACE(dest);
    SetupRig r;
    testutil::TempDir disk;
    fs::path gone = disk.path / "unplugged" / "f.safetensors";
    fs::create_directories((r.models() / dest).parent_path());
    fs::create_symlink(gone, r.models() / dest);
    InstallState st;
    Error e = r.m->setupModels(st);
    ASSERT_TRUE(e) << "no success without the file";
    EXPECT_NE(e.message().find(gone.string()), std::string::npos) << e.message();
    EXPECT_TRUE(fs::is_symlink(r.models() / dest));
  }
}

TEST(SetupModels, FilesInFoldersTheUserLinkedInArePresent) {
  SetupRig r;
  testutil::TempDir disk;
  r.lay(disk.path / "ck/mesh.safetensors");
  r.lay(disk.path / "d/z.safetensors");
  fs::create_directories(r.models());
  fs::create_directory_symlink(disk.path / "ck", r.models() / "checkpoints");
  fs::create_directory_symlink(disk.path / "d", r.models() / "D");
  InstallState st;
  Error e = r.m->setupModels(st);
  ASSERT_FALSE(e) << e.message();
  for (auto& q : r.srv.seen()) EXPECT_NE(q.target, "/m1") << "present through the link: not fetched";
  EXPECT_EQ(testutil::get(disk.path / "ck/mesh.safetensors"), "xxxx");
  EXPECT_EQ(st.m.count("model:checkpoints/mesh.safetensors"), 0u) << "the user's file, not one the studio fetched";
  EXPECT_EQ(r.logText().find("models without a download link"), std::string::npos) << "z.safetensors is there";
}

// What the studio records as its own is what it downloaded: a file of the user's at the
// destination of an entry (this card's, another card's, a 3D generator's) is never recorded, so a
// release that drops the entry never deletes it.
TEST(SetupModels, RecordsOnlyTheFilesItDownloaded) {
  SetupRig r;
  r.lay(r.models() / "checkpoints/big.safetensors", 9);  // another card's entry
  r.lay(r.models() / "vae/g.safetensors", 9);            // a 3D generator's file
  InstallState st;
  ASSERT_FALSE(r.m->setupModels(st));
  InstallState saved = r.state();
  for (auto* s : {&st, &saved}) {
    EXPECT_EQ(s->get("model:checkpoints/mesh.safetensors"),
              r.placedRecord(r.models() / "checkpoints/mesh.safetensors", r.app->version()))
        << "downloaded by the step";
    EXPECT_EQ(s->m.count("model:checkpoints/big.safetensors"), 0u);
    EXPECT_EQ(s->m.count("model:vae/g.safetensors"), 0u);
  }
  // the next release lists neither of them
  r.writeJSON("models.json", {{"comfyui", json::array()}, {"ollama", json::array()}});
  r.writeJSON("catalog_3d.json", {{"image", json::array()}});
  ASSERT_FALSE(st.saveChanges(r.app->p));
  InstallState next = r.state();
  ASSERT_FALSE(r.m->setupModels(next));
  EXPECT_FALSE(fs::exists(r.models() / "checkpoints/mesh.safetensors")) << "the studio's own is pruned";
  for (auto* f : {"checkpoints/big.safetensors", "vae/g.safetensors"}) EXPECT_TRUE(fs::exists(r.models() / f)) << f;
}

// The 3D generator's file and a catalog file whose destination config/models.json names are
// recorded when the studio downloads them; a catalog download no list names is left to the user.
TEST(SetupModels, RecordsThe3DFilesAndTheListedCatalogFilesItDownloads) {
  SetupRig r;
  json m = json::parse(testutil::get(r.cfgFile("models.json")));
  m["comfyui"].push_back({{"name", "VAE"}, {"url", r.srv.url("/vae")}, {"dest", "VAE/vae.safetensors"}, {"profiles", {"4090"}}});
  r.writeJSON("models.json", m);
  InstallState st;
  ASSERT_FALSE(r.m->setupModels(st));
  InstallState saved = r.state();
  EXPECT_EQ(saved.get("model:vae/g.safetensors"), r.placedRecord(r.models() / "vae/g.safetensors", r.app->version()));
  EXPECT_EQ(saved.get("model:VAE/vae.safetensors"), r.placedRecord(r.models() / "VAE/vae.safetensors", r.app->version()))
      << "fetched by a catalog group, named by the list";
  EXPECT_EQ(saved.m.count("model:SD/a.safetensors"), 0u) << "a catalog download no list names";
}

namespace {

// For each file the state first recorded: whether it was already at its place (renamed there)
// when its record was written. Plain globals, as the hook is a plain function.
fs::path hookModels, hookState;
std::map<std::string, bool> recordedWhenPlaced;
void onStateWrite(const fs::path& tmp) {
  if (tmp.string().rfind(hookState.string(), 0) != 0) return;
  json j = json::parse(testutil::get(tmp), nullptr, false);
  if (!j.is_object()) return;
  for (auto& [k, v] : j.items())
    if (k.rfind("model:", 0) == 0 && !recordedWhenPlaced.count(k.substr(6)))
      recordedWhenPlaced[k.substr(6)] = fs::exists(hookModels / k.substr(6));
}

}  // namespace

// A download is recorded before its last rename (which keeps the file's identity): a process
// ended between the two never leaves the studio's own file looking like the user's.
TEST(SetupModels, RecordsEachDownloadBeforeItsFinalRename) {
  SetupRig r;
  json m = json::parse(testutil::get(r.cfgFile("models.json")));
  m["comfyui"].push_back({{"name", "VAE"}, {"url", r.srv.url("/vae")}, {"dest", "VAE/vae.safetensors"}, {"profiles", {"4090"}}});
  r.writeJSON("models.json", m);
  hookModels = r.models();
  hookState = r.app->p.InstallState;
  recordedWhenPlaced.clear();
  setBeforeRenameHook(onStateWrite);
  InstallState st;
  Error e = r.m->setupModels(st);
  setBeforeRenameHook(nullptr);
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(recordedWhenPlaced, (std::map<std::string, bool>{{"checkpoints/mesh.safetensors", false},
                                                            {"vae/g.safetensors", false},
                                                            {"VAE/vae.safetensors", false}}));
  for (auto* d : {"checkpoints/mesh.safetensors", "vae/g.safetensors", "VAE/vae.safetensors"})
    EXPECT_EQ(r.state().get(std::string("model:") + d), r.placedRecord(r.models() / d, r.app->version())) << d;
}
