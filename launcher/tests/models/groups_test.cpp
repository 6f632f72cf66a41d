// The model file index, model groups with their sizes, deletion and the small helpers.
#include <fstream>
#include <thread>

#include "models/models_rig.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/file.hpp"

using namespace tavro;
using namespace modeltest;

TEST(ModelIndex, EarlierFoldersWinAndOnlyModelFilesCount) {
  ModelsRig r;
  testutil::TempDir extra, dl;
  r.set({{"MODELS_DIR", dl.path.string()}, {"EXTRA_MODELS_DIRS", extra.path.string() + ";/no/such/folder"}});
  r.lay(r.models() / "a/shared.safetensors");
  r.lay(extra.path / "z/shared.safetensors");
  r.lay(extra.path / "MODEL.SAFETENSORS");
  r.lay(dl.path / "only.gguf");
  for (auto n : {"x.bin", "y.onnx", "z.txt"}) r.lay(extra.path / n);
  auto idx = r.m->files.modelIndex();
  EXPECT_EQ(idx->at("shared.safetensors"), (r.models() / "a/shared.safetensors").string());
  EXPECT_EQ(idx->at("MODEL.SAFETENSORS"), (extra.path / "MODEL.SAFETENSORS").string()) << "an upper-case extension counts";
  EXPECT_TRUE(idx->count("only.gguf"));
  EXPECT_EQ(idx->size(), 3u);
  EXPECT_TRUE(r.m->files.hasFile({"", {"nothing", "MODEL.SAFETENSORS"}, "", "", 0}));
  EXPECT_FALSE(r.m->files.hasFile({"", {"model.safetensors", "Model.safetensors"}, "", "", 0})) << "names match exactly";
  EXPECT_EQ(r.m->files.modelFolders().size(), 4u);
  r.set({{"MODELS_DIR", r.models().string()}});
  EXPECT_EQ(r.m->files.modelFolders().size(), 3u) << "the models folder in the same spelling is listed once";
}

TEST(ModelIndex, IsKeptAFewSecondsAndDroppedByTheLaunchersOwnChanges) {
  ModelsRig r;
  auto first = r.m->files.modelIndex();
  r.lay(r.models() / "new.safetensors");
  EXPECT_EQ(r.m->files.modelIndex(), first) << "kept for a few seconds";
  EXPECT_FALSE(r.m->files.hasFile({"", {"new.safetensors"}, "", "", 0}));
  r.m->files.invalidateIndex();
  EXPECT_TRUE(r.m->files.hasFile({"", {"new.safetensors"}, "", "", 0}));
  EXPECT_TRUE(first->empty()) << "a published index is never changed";
}

TEST(ModelIndex, TwoNamesThatDifferOnlyByCaseAreTwoFiles) {
  ModelsRig r;
  r.lay(r.models() / "checkpoints/X.safetensors", 7);
  r.lay(r.models() / "loras/b.safetensors", 3);
  r.lay(r.models() / "loras/B.safetensors", 5);
  auto idx = r.m->files.modelIndex();
  EXPECT_EQ(idx->count("x.safetensors"), 0u);
  EXPECT_EQ(idx->at("b.safetensors"), (r.models() / "loras/b.safetensors").string());
  EXPECT_EQ(idx->at("B.safetensors"), (r.models() / "loras/B.safetensors").string());
  EXPECT_EQ(r.m->files.filePath({"", {"B.safetensors"}, "loras/B.safetensors", "", 0}).second, 5);
  EXPECT_EQ(r.m->files.scan()->usedBytes, 15);

  // the catalog's x.safetensors is not the user's X.safetensors: deleting it leaves X alone
  r.writeJSON("catalog.json", {{"image", {{{"id", "x"}, {"files", {file("ckpt", "x.safetensors", "checkpoints/x.safetensors")}}}}}});
  r.set({{"IMAGE_MODEL", "zimage"}});
  auto d = r.m->groups.deleteModel("x");
  EXPECT_FALSE(d.err) << d.err.message();
  EXPECT_EQ(d.freed, 0);
  EXPECT_TRUE(fs::exists(r.models() / "checkpoints/X.safetensors"));
}

TEST(ModelIndex, FollowsTheUsersFolderLinksEachRealFolderOnce) {
  ModelsRig r;
  testutil::TempDir disk;
  r.lay(disk.path / "dm/z_image_turbo_bf16.safetensors", 9);
  fs::create_directories(r.models());
  fs::create_directory_symlink(disk.path / "dm", r.models() / "diffusion_models");
  fs::create_directory_symlink(r.models(), r.models() / "loop");  // a link back up ends the walk there
  fs::path linked = r.models() / "diffusion_models/z_image_turbo_bf16.safetensors";
  auto idx = r.m->files.modelIndex();
  EXPECT_EQ(idx->at("z_image_turbo_bf16.safetensors"), linked.string());
  EXPECT_EQ(r.m->files.scan()->all.size(), 1u);
  EXPECT_TRUE(r.m->files.hasFile(
      {"", {"z_image_turbo_bf16.safetensors"}, "diffusion_models/z_image_turbo_bf16.safetensors", "", 0}));
  // a dest through the link is the file that is there, and a download target; one that climbs out is not
  EXPECT_EQ(r.m->files.comfyModelPath("diffusion_models/z_image_turbo_bf16.safetensors"), linked);
  EXPECT_FALSE(r.m->files.comfyTarget("diffusion_models/new.safetensors").err);
  EXPECT_TRUE(r.m->files.comfyTarget("../x.safetensors").err.is(errUnsafePath()));
}

TEST(ModelGroups, ImagesThenTheEditGroupThenVideos) {
  ModelsRig r;
  auto gs = modelGroups(r.m->catalogs.catalog());
  ASSERT_EQ(gs.size(), 20u + 1 + 3);
  EXPECT_EQ(gs[0].ID, "zimage");
  EXPECT_EQ(gs[20].ID, "qwen-edit");
  EXPECT_EQ(gs[20].Name, "Qwen Image Edit 2511 (правка, поза, ракурс, одежда)");
  EXPECT_EQ(gs[20].Files.back().Role, "lora");
  EXPECT_EQ(gs[21].Name, "Wan 2.2 Rapid AIO 18+ (видео)");
  const modelGroup& pixel = gs[14];
  ASSERT_EQ(pixel.ID, "pixel");
  EXPECT_EQ(pixel.Files.back().Role, "lora");
  EXPECT_EQ(pixel.Files.back().Weight, 1.2);
  // the edit LoRAs come by key order
  std::vector<std::string> loras;
  for (auto& f : gs[20].Files)
    if (f.Role == "lora") loras.push_back(f.Names[0]);
  EXPECT_EQ(loras.front(), "qwen-image-edit-2511-multiple-angles-lora.safetensors");  // "angles" is the first key
  r.writeJSON("catalog.json", json{{"image", json::array()}});
  auto none = modelGroups(r.m->catalogs.catalog());
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Name, " (правка, поза, ракурс, одежда)");
}

namespace {

// Two SDXL generators sharing one VAE, each complete on disk.
void sharedVae(ModelsRig& r) {
  json vae = file("vae", "vae.safetensors", "VAE/vae.safetensors", "https://huggingface.co/v");
  r.writeJSON("catalog.json",
              {{"image",
                {{{"id", "one"}, {"name", "One"}, {"files", {file("ckpt", "one.safetensors", "SD/one.safetensors"), vae}}},
                 {{"id", "two"}, {"name", "Two"}, {"files", {file("ckpt", "two.safetensors", "SD/two.safetensors"), vae}}}}}});
  r.lay(r.models() / "SD/one.safetensors", 100);
  r.lay(r.models() / "SD/two.safetensors", 100);
  r.lay(r.models() / "VAE/vae.safetensors", 10);
  r.set({{"IMAGE_MODEL", "zimage"}});
}

}  // namespace

TEST(DeleteModel, KeepsAFileAnotherCompleteGroupStillUses) {
  ModelsRig r;
  sharedVae(r);
  auto d = r.m->groups.deleteModel("one");
  EXPECT_FALSE(d.err) << d.err.message();
  EXPECT_EQ(d.freed, 100);
  EXPECT_EQ(d.left, 0);
  EXPECT_FALSE(fs::exists(r.models() / "SD/one.safetensors"));
  EXPECT_TRUE(fs::exists(r.models() / "VAE/vae.safetensors"));
  EXPECT_EQ(r.app->config()->Get("MODELS_REMOVED"), "one");
  EXPECT_NE(r.logText().find("deleted model file " + (r.models() / "SD/one.safetensors").string() + " (one)"),
            std::string::npos);
}

TEST(DeleteModel, TheSharedFileGoesWhenTheOtherGroupIsIncompleteOrRemoved) {
  for (bool removed : {false, true}) {
    ModelsRig r;
    sharedVae(r);
    if (removed) r.set({{"MODELS_REMOVED", "two"}});
    else fs::remove(r.models() / "SD/two.safetensors");
    auto d = r.m->groups.deleteModel("one");
    EXPECT_EQ(d.freed, 110) << removed;
    EXPECT_FALSE(fs::exists(r.models() / "VAE/vae.safetensors"));
    EXPECT_EQ(csvSet(r.app->config()->Get("MODELS_REMOVED")).count("one"), 1u);
  }
}

TEST(DeleteModel, KeepsWhatTheStudioPlacesItselfAndReadOnlyFolders) {
  ModelsRig r;
  testutil::TempDir extra;
  r.set({{"EXTRA_MODELS_DIRS", extra.path.string()}, {"IMAGE_MODEL", "other"}});
  // zimage's text encoder is also a file of config/models.json
  r.lay(r.models() / "text_encoders/qwen_3_4b.safetensors", 50);
  r.lay(r.models() / "diffusion_models/z_image_turbo_bf16.safetensors", 70);
  r.lay(extra.path / "VAE/Flux/ae.safetensors", 5);
  auto d = r.m->groups.deleteModel("zimage");
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.freed, 0);
  EXPECT_TRUE(fs::exists(r.models() / "text_encoders/qwen_3_4b.safetensors"));
  EXPECT_TRUE(fs::exists(r.models() / "diffusion_models/z_image_turbo_bf16.safetensors"));
  EXPECT_TRUE(fs::exists(extra.path / "VAE/Flux/ae.safetensors"));
  EXPECT_EQ(r.app->config()->Get("MODELS_REMOVED"), "zimage");
}

TEST(DeleteModel, AFileHeldOpenIsLeftForTheNextStart) {
  ModelsRig r;
  sharedVae(r);
  fs::path held = r.models() / "SD/one.safetensors";
  r.files.removeFile = [&](const fs::path& p) {
    std::error_code ec;
    if (p == held) return std::make_error_code(std::errc::device_or_resource_busy);
    fs::remove(p, ec);
    return ec;
  };
  auto d = r.m->groups.deleteModel("one");
  EXPECT_EQ(d.left, 1);
  EXPECT_EQ(d.freed, 0);
  InstallState st = r.state();
  EXPECT_EQ(st.get("delete:" + held.string()), r.placedRecord(held, "one")) << "the group, and the very file";
  // at the next start ComfyUI has let go of it
  r.files.removeFile = [](const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
    return ec;
  };
  r.m->groups.applyPendingDeletes(st);
  EXPECT_FALSE(fs::exists(held));
  EXPECT_EQ(st.m.count("delete:" + held.string()), 0u);
}

// The promise of a deletion at the next start holds only when it was recorded: when the state
// cannot be written the answer says so, and the group still counts as removed.
TEST(DeleteModel, AFileHeldOpenThatCannotBeRecordedIsTheAnswersError) {
  ModelsRig r;
  sharedVae(r);
  fs::path held = r.models() / "SD/one.safetensors";
  r.files.removeFile = [&](const fs::path& p) {
    std::error_code ec;
    if (p == held) {
      // the state is read by now: a file takes the place of its folder, so no record of the put-off
      // delete can be written (a folder in the state file's own place would be kept aside as damaged)
      fs::path runtime = r.app->p.InstallState.parent_path();
      fs::remove_all(runtime, ec);
      testutil::put(runtime, "");
      return std::make_error_code(std::errc::device_or_resource_busy);
    }
    fs::remove(p, ec);
    return ec;
  };
  auto d = r.m->groups.deleteModel("one");
  EXPECT_EQ(d.left, 1);
  ASSERT_TRUE(d.err);
  EXPECT_NE(d.err.message().find("1 файл(ов) система пока не дала удалить, и запомнить их для новой попытки при следующем запуске не удалось: "),
            std::string::npos)
      << d.err.message();
  EXPECT_TRUE(fs::exists(held));
  EXPECT_EQ(r.app->config()->Get("MODELS_REMOVED"), "one");
}

// A model whose file the studio placed behind a folder link to a disk unplugged now is not deleted "for
// nothing": the delete says the folder cannot be reached and waits for it, and the model stays wanted.
TEST(DeleteModel, AFileOnAFolderOutOfReachIsNoDeleteTakenAsDone) {
  ModelsRig r;
  sharedVae(r);
  testutil::TempDir disk;
  fs::path real = disk.path / "sd";
  fs::create_directories(real);
  fs::rename(r.models() / "SD/one.safetensors", real / "one.safetensors");
  fs::rename(r.models() / "SD/two.safetensors", real / "two.safetensors");
  fs::remove(r.models() / "SD");
  fs::create_directory_symlink(real, r.models() / "SD");
  InstallState st = r.state();
  st.m["model:SD/one.safetensors"] = r.placedRecord(real / "one.safetensors");
  r.saveState(st);
  fs::rename(real, disk.path / "unplugged");
  auto d = r.m->groups.deleteModel("one");
  ASSERT_TRUE(d.err);
  EXPECT_NE(d.err.message().find("сейчас недоступна"), std::string::npos) << d.err.message();
  EXPECT_EQ(r.app->config()->Get("MODELS_REMOVED"), "") << "the model is not taken as deleted";
  EXPECT_TRUE(fs::exists(disk.path / "unplugged/one.safetensors"));
  fs::rename(disk.path / "unplugged", real);
  EXPECT_FALSE(r.m->groups.deleteModel("one").err) << "with its disk back, the delete goes on as before";
}

TEST(DeleteModel, RefusesTheDefaultGeneratorAndUnknownIds) {
  ModelsRig r;
  r.set({{"IMAGE_MODEL", ""}, {"MODELS_REMOVED", ""}});
  EXPECT_EQ(r.m->groups.deleteModel("zimage").err.message(),
            "это генератор по умолчанию: сначала выберите другой в «Настройки → Генерация»");
  r.set({{"IMAGE_MODEL", "wai"}});
  EXPECT_TRUE(r.m->groups.deleteModel("wai").err);
  EXPECT_EQ(r.m->groups.deleteModel("nope").err.message(), "нет модели nope");
  EXPECT_EQ(r.app->config()->Get("MODELS_REMOVED"), "");
}

TEST(PendingDeletes, AreRetriedAndOnlyInsideTheModelFolders) {
  ModelsRig r;
  testutil::TempDir outside;
  r.lay(r.models() / "held.safetensors");
  r.lay(outside.path / "victim.safetensors");
  InstallState st;
  st.m["delete:" + (r.models() / "held.safetensors").string()] = r.placedRecord(r.models() / "held.safetensors", "g");
  st.m["delete:" + (r.models() / "gone.safetensors").string()] = "g";
  st.m["delete:" + (outside.path / "victim.safetensors").string()] = "g";
  st.m["delete:" + (r.models() / "../../escape.safetensors").string()] = "g";
  // the user's own folder link below the models folder is followed; a name that climbs out is not
  testutil::TempDir disk;
  r.lay(disk.path / "placed.safetensors");
  fs::create_directory_symlink(disk.path, r.models() / "linked");
  st.m["delete:" + (r.models() / "linked/placed.safetensors").string()] = r.placedRecord(disk.path / "placed.safetensors", "g");
  // after the link, ".." is the other disk's parent, where the victim's folder lies beside it
  st.m["delete:" + (r.models() / "linked/.." / outside.path.filename() / "victim.safetensors").string()] = "g";
  st.m["model:keep"] = "1";
  r.m->groups.applyPendingDeletes(st);
  EXPECT_EQ(st.m.size(), 1u);
  EXPECT_FALSE(fs::exists(r.models() / "held.safetensors"));
  EXPECT_FALSE(fs::exists(disk.path / "placed.safetensors"));
  EXPECT_TRUE(fs::exists(outside.path / "victim.safetensors"));
  EXPECT_NE(r.logText().find("deleted model file " + (r.models() / "gone.safetensors").string() + " (pending)"),
            std::string::npos);
}

TEST(SizeText, MegabytesBelowAGibibyteThenGigabytes) {
  hwtest::english(false);
  EXPECT_EQ(gb(0), "0 МБ");
  EXPECT_EQ(gb(1073741823), "1024 МБ");
  EXPECT_EQ(gb(1073741824), "1.0 ГБ");
  hwtest::english(true);
  EXPECT_EQ(gb(5LL << 30), "5.0 GB");
  hwtest::english(false);
}

TEST(CommaLists, TrimDropEmptiesAndSortOnWrite) {
  EXPECT_TRUE(csvSet("").empty());
  EXPECT_EQ(csvSet(" b , a,,b "), (StrSet{"a", "b"}));
  EXPECT_EQ(setCSV(csvSet("wan, dreamshaper ,krea2")), "dreamshaper,krea2,wan");
  EXPECT_EQ(setCSV({}), "");
}

TEST(FetchSizes, ProbesEachUrlOnceAndSendsTheTokenOnlyToItsHost) {
  ModelsRig r;
  r.set({{"HF_TOKEN", "hf-secret"}});
  r.writeJSON("catalog.json",
              {{"image",
                {{{"id", "a"}, {"files", {file("ckpt", "a.safetensors", "a", "https://huggingface.co/r/resolve/main/a"),
                                          file("ckpt", "b.safetensors", "b", "https://huggingface.co.evil.example/b")}}}}}});
  r.http.setHandler([](const HttpRequest& q) {
    return httpReply(302, "", {{"X-Linked-Size", q.url.find("evil") != std::string::npos ? "0" : "1234"},
                               {"Location", "https://cdn.example/x"}});
  });
  bool called = false;
  r.m->groups.fetchSizes([&] { called = true; });
  EXPECT_TRUE(called);
  EXPECT_EQ(r.m->groups.knownSize("https://huggingface.co/r/resolve/main/a").value_or(-5), 1234);
  EXPECT_FALSE(r.m->groups.knownSize("https://huggingface.co.evil.example/b"));
  for (auto& q : r.http.requests()) {
    bool own = q.url.rfind("https://huggingface.co/", 0) == 0;
    EXPECT_EQ(q.headers.count("Authorization"), own ? 1u : 0u) << q.url;
    EXPECT_FALSE(q.followRedirects);
  }
  size_t before = r.http.requests().size();
  r.m->groups.fetchSizes(nullptr);
  EXPECT_EQ(r.http.requests().size(), before + 1) << "only the URL without a size is asked again";
}

// On Linux a file in use is deleted all the same: a refusal has a lasting cause, said at once with
// the file and the system's reason and never put off to the next start, which would fail again.
// Only a cause that can pass (busy for a moment) waits for the next start.
TEST(DeleteModel, ARefusalWithALastingCauseIsTheAnswerNotAPendingDelete) {
  struct Case {
    std::errc why;
    bool pending;
  } cases[] = {{std::errc::permission_denied, false},
               {std::errc::operation_not_permitted, false},
               {std::errc::read_only_file_system, false},
               {std::errc::device_or_resource_busy, true}};
  for (auto& c : cases) {
    std::error_code code = std::make_error_code(c.why);
    SCOPED_TRACE(code.message());
    ModelsRig r;
    sharedVae(r);
    fs::path refused = r.models() / "SD/one.safetensors";
    r.files.removeFile = [&](const fs::path& p) {
      std::error_code ec;
      if (p == refused) return code;
      fs::remove(p, ec);
      return ec;
    };
    auto d = r.m->groups.deleteModel("one");
    InstallState st = r.state();
    EXPECT_EQ(st.m.count("delete:" + refused.string()), c.pending ? 1u : 0u);
    EXPECT_EQ(d.left, c.pending ? 1 : 0);
    if (c.pending) {
      EXPECT_FALSE(d.err) << d.err.message();
    } else {
      ASSERT_TRUE(d.err);
      EXPECT_EQ(d.err.message(), "не удалось удалить " + refused.string() + ": " + code.message());
    }
    EXPECT_EQ(r.app->config()->Get("MODELS_REMOVED"), "one") << "the group counts as removed all the same";
  }
}

// A delete put off by an earlier release whose cause is lasting is tried once more, told, and dropped.
TEST(ApplyPendingDeletes, DropsADeleteThatCanNeverPass) {
  ModelsRig r;
  r.lay(r.models() / "locked.safetensors");
  r.lay(r.models() / "busy.safetensors");
  r.files.removeFile = [&](const fs::path& p) {
    return std::make_error_code(p.filename() == "busy.safetensors" ? std::errc::device_or_resource_busy
                                                                   : std::errc::operation_not_permitted);
  };
  InstallState st;
  for (auto n : {"locked.safetensors", "busy.safetensors"})
    st.m["delete:" + (r.models() / n).string()] = r.placedRecord(r.models() / n, "g");
  r.m->groups.applyPendingDeletes(st);
  EXPECT_EQ(st.m.count("delete:" + (r.models() / "locked.safetensors").string()), 0u);
  EXPECT_EQ(st.m.count("delete:" + (r.models() / "busy.safetensors").string()), 1u);
  std::string log = r.logText();
  EXPECT_NE(log.find("delete " + (r.models() / "locked.safetensors").string() + ": " +
                     std::make_error_code(std::errc::operation_not_permitted).message()),
            std::string::npos)
      << log;
}

namespace {

// One generator whose two files ComfyUI loads by their destinations; the diffusion model also
// accepts a second name.
void destCatalog(ModelsRig& r) {
  json unet{{"role", "unet"},
            {"names", {"model.safetensors", "model_alt.safetensors"}},
            {"dest", "diffusion_models/model.safetensors"}};
  r.writeJSON("catalog.json",
              {{"image", {{{"id", "one"}, {"name", "One"}, {"files", {unet, file("vae", "ae.safetensors", "VAE/Flux/ae.safetensors")}}}}}});
}

}  // namespace

// A catalog file is the file at its destination (or an accepted name beside it) below a model
// folder ComfyUI reads: present, sized and deleted there only, and deleted only where the
// studio writes. A file of the same name in another folder is someone else's.
TEST(CatalogFiles, AreTheFilesAtTheirDestinationsNeverAFileOfTheSameNameElsewhere) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, size_t>> laid;  // "own:", "dl:" or "extra:" and a path below it
    bool complete;
    int64_t disk, freed;
    std::vector<std::string> stay;  // every other laid file is gone
  } cases[] = {
      {"the catalog's files beside a user's of the same name",
       {{"own:diffusion_models/model.safetensors", 100}, {"own:VAE/Flux/ae.safetensors", 10}, {"own:vae/mine/ae.safetensors", 7}},
       true, 110, 110, {"own:vae/mine/ae.safetensors"}},
      {"the user's file of the same name alone, in another folder",
       {{"own:checkpoints/mine/model.safetensors", 50}, {"own:VAE/Flux/ae.safetensors", 10}},
       false, 10, 10, {"own:checkpoints/mine/model.safetensors"}},
      {"an accepted name in the destination's folder",
       {{"own:diffusion_models/model_alt.safetensors", 30}, {"own:VAE/Flux/ae.safetensors", 10}}, true, 40, 40, {}},
      {"in the download folder", {{"dl:diffusion_models/model.safetensors", 100}, {"dl:VAE/Flux/ae.safetensors", 10}},
       true, 110, 110, {}},
      {"in a read-only folder: present and sized, never deleted",
       {{"extra:diffusion_models/model.safetensors", 100}, {"own:VAE/Flux/ae.safetensors", 10}},
       true, 110, 10, {"extra:diffusion_models/model.safetensors"}},
      {"the same name at the top of a read-only folder",
       {{"extra:model.safetensors", 100}, {"own:VAE/Flux/ae.safetensors", 10}}, false, 10, 10, {"extra:model.safetensors"}},
  };
  for (auto& c : cases) {
    ModelsRig r;
    testutil::TempDir dl, extra;
    destCatalog(r);
    r.set({{"IMAGE_MODEL", "zimage"}, {"MODELS_DIR", dl.path.string()}, {"EXTRA_MODELS_DIRS", extra.path.string()}});
    auto place = [&](const std::string& at) {
      size_t colon = at.find(':');
      std::string root = at.substr(0, colon);
      return (root == "own" ? r.models() : root == "dl" ? dl.path : extra.path) / at.substr(colon + 1);
    };
    for (auto& [at, n] : c.laid) r.lay(place(at), n);
    auto group = modelGroups(r.m->catalogs.catalog())[0];
    auto [disk, complete] = r.m->groups.groupDisk(group);
    EXPECT_EQ(complete, c.complete) << c.what;
    EXPECT_EQ(disk, c.disk) << c.what;
    EXPECT_EQ(r.m->files.hasFile(group.Files[0]), c.complete) << c.what;
    auto d = r.m->groups.deleteModel("one");
    EXPECT_FALSE(d.err) << c.what << ": " << d.err.message();
    EXPECT_EQ(d.freed, c.freed) << c.what;
    for (auto& [at, n] : c.laid) {
      bool stays = std::find(c.stay.begin(), c.stay.end(), at) != c.stay.end();
      EXPECT_EQ(fs::exists(place(at)), stays) << c.what << ": " << at;
    }
  }
}

// The user's folder link below ComfyUI's folder into a read-only extra folder: the file reached
// through it lies in that folder, whatever the path's spelling says.
TEST(DeleteModel, NeverReachesIntoAReadOnlyFolderThroughALink) {
  ModelsRig r;
  testutil::TempDir extra;
  destCatalog(r);
  r.set({{"IMAGE_MODEL", "zimage"}, {"EXTRA_MODELS_DIRS", extra.path.string()}});
  r.lay(r.models() / "diffusion_models/model.safetensors", 100);
  r.lay(extra.path / "VAE/Flux/ae.safetensors", 10);
  fs::create_directory_symlink(extra.path / "VAE", r.models() / "VAE");
  auto d = r.m->groups.deleteModel("one");
  EXPECT_FALSE(d.err) << d.err.message();
  EXPECT_EQ(d.freed, 100);
  EXPECT_EQ(d.left, 0);
  EXPECT_FALSE(fs::exists(r.models() / "diffusion_models/model.safetensors"));
  EXPECT_TRUE(fs::exists(extra.path / "VAE/Flux/ae.safetensors"));
}

// A tree as deep as the path limit allows answers at once: folders are told apart by what
// they are on disk, not by resolving each path, and the walk stops at a bounded depth.
TEST(ModelIndex, ADeepTreeAnswersWithinASecondAndIsWalkedOnlyToABoundedDepth) {
  ModelsRig r;
  fs::path deep = r.models() / "deep";
  for (int i = 0; i < 1000; ++i) {
    deep /= "d";
    if (i == 2) r.lay(deep / "near.safetensors");
  }
  fs::create_directories(deep);
  r.lay(deep / "bottom.safetensors");
  auto t0 = std::chrono::steady_clock::now();
  auto s = r.m->files.scan();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, std::chrono::seconds(1));
  ASSERT_EQ(s->all.size(), 1u);
  EXPECT_EQ(fs::path(s->all[0].path).filename(), "near.safetensors");
}

namespace {

// A clock that gives the steady times listed, then the last one again and again.
struct ScriptedClock final : Clock {
  std::vector<std::chrono::seconds> at;
  size_t next = 0;
  time_point now() override { return time_point{}; }
  std::chrono::steady_clock::time_point steady() override {
    auto t = at[std::min(next, at.size() - 1)];
    ++next;
    return std::chrono::steady_clock::time_point{} + t;
  }
  void sleep(duration) override {}
};

}  // namespace

// A walk that takes 6 s is shared for 5 s from its end: a walk stamped when it began would be
// stale when stored, and every later caller would walk again.
TEST(ModelIndex, IsSharedFromTheEndOfItsWalk) {
  ScriptedClock clock;
  clock.at = {std::chrono::seconds(100), std::chrono::seconds(106), std::chrono::seconds(107), std::chrono::seconds(112)};
  ModelsRig r;
  r.app->clock = &clock;
  CatalogFile laid{"", {"new.safetensors"}, "new.safetensors", "", 0};
  EXPECT_FALSE(r.m->files.hasFile(laid));  // walked from 100 s to 106 s
  r.lay(r.models() / "new.safetensors");
  EXPECT_FALSE(r.m->files.hasFile(laid)) << "at 107 s the walk that ended at 106 s is shared";
  EXPECT_TRUE(r.m->files.hasFile(laid)) << "at 112 s it has run out";
}

// Past the five seconds, a walk that finds every folder as it was keeps the scan, and with it the
// unused list made from it; what changed shows at once.
TEST(ModelIndex, AWalkThatFindsNothingChangedKeepsTheScanAndWhatWasMadeFromIt) {
  FakeClock clock;
  ModelsRig r;
  r.app->clock = &clock;
  r.lay(r.models() / "a/one.safetensors", 10);
  r.lay(r.models() / "a/b/two.safetensors", 20);
  auto first = r.m->files.scan();
  auto unused = r.m->unusedList();
  ASSERT_EQ(unused->size(), 2u);
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(r.m->files.scan(), first);
  EXPECT_EQ(r.m->unusedList(), unused);

  struct Change {
    const char* what;
    std::function<void()> make;
    std::vector<std::pair<std::string, int64_t>> after;  // the scan's files below the models folder
  } changes[] = {
      {"a file laid deep", [&] { r.lay(r.models() / "a/b/c/three.safetensors", 30); },
       {{"a/b/c/three.safetensors", 30}, {"a/b/two.safetensors", 20}, {"a/one.safetensors", 10}}},
      {"a file removed", [&] { fs::remove(r.models() / "a/b/two.safetensors"); },
       {{"a/b/c/three.safetensors", 30}, {"a/one.safetensors", 10}}},
      {"a file replaced by another of its name",
       [&] {
         r.lay(r.models() / "a/one.safetensors.new", 15);
         fs::rename(r.models() / "a/one.safetensors.new", r.models() / "a/one.safetensors");
       },
       {{"a/b/c/three.safetensors", 30}, {"a/one.safetensors", 15}}},
      {"a file growing where it is", [&] { r.lay(r.models() / "a/one.safetensors", 40); },
       {{"a/b/c/three.safetensors", 30}, {"a/one.safetensors", 40}}},
  };
  for (auto& c : changes) {
    auto before = r.m->files.scan();
    c.make();
    clock.advance(std::chrono::seconds(6));
    auto s = r.m->files.scan();
    EXPECT_NE(s, before) << c.what;
    std::vector<std::pair<std::string, int64_t>> got;
    for (auto& e : s->all) got.push_back({fs::path(e.path).lexically_relative(r.models()).generic_string(), e.size});
    EXPECT_EQ(got, c.after) << c.what;
  }
}

namespace {

// Sets the modification time of p (not of a link's target) and, with below, of all it holds.
void stamp(const fs::path& p, Clock::time_point t, bool below = false) {
  if (below && fs::is_directory(fs::symlink_status(p)))
    for (auto& e : fs::directory_iterator(p)) stamp(e.path(), t, true);
  if (!fs::is_symlink(p)) fs::last_write_time(p, std::chrono::file_clock::from_sys(t));
}

// Sets the times of every model folder and of all it holds.
void stampAll(ModelsRig& r, Clock::time_point t) {
  for (auto& f : r.m->files.modelFolders())
    if (fs::exists(f)) stamp(f, t, true);
}

// A fake "now" a few seconds after the files' status change times (which no test can set), so
// that the times stamped below are what they say.
Clock::time_point stampsSettled() { return std::chrono::system_clock::now() + std::chrono::seconds(5); }

std::vector<std::pair<std::string, int64_t>> scanned(ModelsRig& r) {
  std::vector<std::pair<std::string, int64_t>> got;
  for (auto& e : r.m->files.scan()->all)
    got.push_back({fs::path(e.path).lexically_relative(r.models()).generic_string(), e.size});
  return got;
}

}  // namespace

// Folders that have not changed are not listed again; a link in one still leads where it leads
// now, and a change costs the listing of the folder it is in.
TEST(ModelIndex, AnUnchangedFolderIsNotListedAgainAndAChangeListsOnlyItsFolder) {
  FakeClock clock(stampsSettled());
  ModelsRig r;
  r.app->clock = &clock;
  testutil::TempDir disk;
  r.lay(r.models() / "a/one.safetensors", 10);
  r.lay(r.models() / "a/b/two.safetensors", 20);
  fs::create_directory_symlink(disk.path / "dm", r.models() / "linked");  // nothing there yet
  fs::create_symlink(disk.path / "f.safetensors", r.models() / "l.safetensors");
  stampAll(r, clock.now() - std::chrono::seconds(100));
  std::vector<std::pair<std::string, int64_t>> both = {{"a/b/two.safetensors", 20}, {"a/one.safetensors", 10}};
  EXPECT_EQ(scanned(r), both);
  EXPECT_GE(r.files.listed.size(), 3u);

  struct Step {
    const char* what;
    std::function<void()> make;
    std::vector<fs::path> listed;  // below the models folder
    std::vector<std::pair<std::string, int64_t>> after;
  } steps[] = {
      {"nothing changed", [] {}, {}, both},
      {"the links' targets appear",
       [&] {
         r.lay(disk.path / "dm/x.safetensors", 5);
         r.lay(disk.path / "f.safetensors", 7);
       },
       {"linked"},
       {{"a/b/two.safetensors", 20}, {"a/one.safetensors", 10}, {"l.safetensors", 7}, {"linked/x.safetensors", 5}}},
      {"a file laid deep",
       [&] { r.lay(r.models() / "a/b/three.safetensors", 30); },
       {"a/b"},
       {{"a/b/three.safetensors", 30}, {"a/b/two.safetensors", 20}, {"a/one.safetensors", 10}, {"l.safetensors", 7},
        {"linked/x.safetensors", 5}}},
  };
  for (auto& s : steps) {
    s.make();
    clock.advance(std::chrono::seconds(6));
    r.files.listed.clear();
    EXPECT_EQ(scanned(r), s.after) << s.what;
    std::vector<fs::path> listed;
    for (auto& p : r.files.listed) listed.push_back(p.lexically_relative(r.models()));
    EXPECT_EQ(listed, s.listed) << s.what;
  }
}

// One file of 10 bytes whose copy began at t0, walked once then.
struct CopyBegun {
  FakeClock clock{stampsSettled()};
  ModelsRig r;
  Clock::time_point t0 = clock.now();
  fs::path big = r.models() / "a/big.safetensors";
  CopyBegun() {
    r.app->clock = &clock;
    r.lay(big, 10);
    stampAll(r, t0 - std::chrono::seconds(100));
    stamp(big, t0);
    EXPECT_EQ(r.m->files.scan()->usedBytes, 10);
  }
};

// A copy made in place takes longer than a minute: each walk shows the size it has reached, and
// the unchanged folder is still not listed again.
TEST(ModelIndex, AFileStillGrowingPastAMinuteShowsEachNewSize) {
  CopyBegun c;
  auto& [clock, r, t0, big] = c;
  struct Step {
    int at;        // seconds after the first walk
    int64_t size;  // what the copy has written by then; -1: nothing more
    int64_t seen;
  } steps[] = {{30, 20, 20}, {70, 30, 30}, {100, 45, 45}, {170, -1, 45}, {240, -1, 45}};
  for (auto& s : steps) {
    clock.advance(t0 + std::chrono::seconds(s.at) - clock.now());
    if (s.size >= 0) {
      fs::resize_file(big, s.size);
      stamp(big, clock.now());
    }
    r.files.listed.clear();
    auto scan = r.m->files.scan();
    ASSERT_EQ(scan->all.size(), 1u);
    EXPECT_EQ(scan->all[0].size, s.seen) << "at " << s.at << " s";
    EXPECT_EQ(scan->usedBytes, s.seen) << "at " << s.at << " s";
    EXPECT_TRUE(r.files.listed.empty()) << "at " << s.at << " s";
  }
}

// Unpacking an archive, cp -a and rsync -a give a folder back its old modification time after
// adding to it: the folder is read again all the same.
TEST(ModelIndex, AFolderWhoseTimeAToolSetBackIsStillRead) {
  FakeClock clock(stampsSettled());
  ModelsRig r;
  r.app->clock = &clock;
  r.lay(r.models() / "a/one.safetensors", 10);
  auto old = clock.now() - std::chrono::seconds(100);
  stampAll(r, old);
  EXPECT_EQ(scanned(r), (std::vector<std::pair<std::string, int64_t>>{{"a/one.safetensors", 10}}));
  clock.advance(std::chrono::seconds(6));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // past the tick of the system's file times
  r.lay(r.models() / "a/two.safetensors", 20);
  stamp(r.models() / "a/two.safetensors", old);
  stamp(r.models() / "a", old);
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(scanned(r), (std::vector<std::pair<std::string, int64_t>>{{"a/one.safetensors", 10}, {"a/two.safetensors", 20}}));
}

// A copy that goes on while no one looks (the models page closed) shows the size it has reached
// at the next look, however long after.
TEST(ModelIndex, AFileWrittenWhileNoOneLooksShowsItsSizeAtTheNextLook) {
  CopyBegun c;
  auto& [clock, r, t0, big] = c;
  clock.advance(std::chrono::seconds(30));
  fs::resize_file(big, 30);
  stamp(big, clock.now());  // the copy's last write, with no look
  clock.advance(std::chrono::seconds(170));
  r.files.listed.clear();
  EXPECT_EQ(r.m->files.scan()->usedBytes, 30) << "looked at again, three minutes on";
  EXPECT_TRUE(r.files.listed.empty()) << "its folder is not listed again";
}

// A folder link of the user's (ComfyUI reads clip and text_encoders alike) spells a file another
// way: what the studio placed, or another complete group still uses, is kept all the same.
TEST(DeleteModel, KeepsTheSameFileReachedByAnotherPath) {
  struct Case {
    const char* what;
    json catalog;
    std::vector<std::pair<const char*, size_t>> files;
    std::pair<const char*, const char*> link;  // the link below the models folder, and its target there
    std::string gone;                          // the one file deleted, of 100 bytes
    const char* keptFile;
  } cases[] = {
      {"placed by the studio",
       {{"image",
         {{{"id", "one"},
           {"files",
            {file("ckpt", "one.safetensors", "SD/one.safetensors"),
             file("te", "qwen_3_4b.safetensors", "clip/qwen_3_4b.safetensors")}}}}}},
       {{"SD/one.safetensors", 100}, {"text_encoders/qwen_3_4b.safetensors", 50}},
       {"clip", "text_encoders"},
       "SD/one.safetensors",
       "text_encoders/qwen_3_4b.safetensors"},
      {"used by another complete group",
       {{"image",
         {{{"id", "one"},
           {"files", {file("ckpt", "one.safetensors", "SD/one.safetensors"), file("vae", "v.safetensors", "vae/v.safetensors")}}},
          {{"id", "two"},
           {"files", {file("ckpt", "two.safetensors", "SD/two.safetensors"), file("vae", "v.safetensors", "VAE/v.safetensors")}}}}}},
       {{"SD/one.safetensors", 100}, {"SD/two.safetensors", 100}, {"VAE/v.safetensors", 10}},
       {"vae", "VAE"},
       "SD/one.safetensors",
       "VAE/v.safetensors"},
  };
  for (auto& c : cases) {
    ModelsRig r;
    r.writeJSON("catalog.json", c.catalog);
    for (auto& [f, n] : c.files) r.lay(r.models() / f, n);
    fs::create_directory_symlink(r.models() / c.link.second, r.models() / c.link.first);
    r.set({{"IMAGE_MODEL", "zimage"}});
    auto d = r.m->groups.deleteModel("one");
    EXPECT_FALSE(d.err) << c.what << ": " << d.err.message();
    EXPECT_EQ(d.freed, 100) << c.what;
    EXPECT_FALSE(fs::exists(r.models() / c.gone)) << c.what;
    EXPECT_TRUE(fs::exists(r.models() / c.keptFile)) << c.what;
  }
}

// A list that cannot be read would drop what its models keep: deleting a group stops with the
// reading error and touches nothing.
TEST(DeleteModel, AListThatCannotBeReadStopsItWithTheReadingError) {
  struct Case {
    const char* what;
    std::string file, text;  // written over the sound list; empty: left sound
    std::string err;
  } cases[] = {
      {"sound lists", "", "", ""},
      {"the user's entries damaged", "custom_models.json", "{ \"image\": [",
       "a model list cannot be read, nothing was deleted: custom_models.json: "},
      {"the profile's list damaged", "models.json", "{ nope", "a model list cannot be read, nothing was deleted: models.json: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelsRig r;
    hwtest::english(true);
    json vae = file("vae", "vae.safetensors", "VAE/vae.safetensors", "https://huggingface.co/v");
    r.writeJSON("catalog.json",
                {{"image", {{{"id", "one"}, {"name", "One"}, {"files", {file("ckpt", "one.safetensors", "SD/one.safetensors"), vae}}}}}});
    // the user's own generator shares the VAE; the profile's list places a text encoder the group uses
    r.writeJSON("custom_models.json",
                {{"image", {{{"id", "two"}, {"name", "Two"}, {"files", {file("ckpt", "two.safetensors", "SD/two.safetensors"), vae}}}}}});
    r.writeJSON("models.json", {{"comfyui", {{{"name", "t"}, {"url", "https://huggingface.co/t"}, {"dest", "SD/one.safetensors"},
                                              {"profiles", {"4090"}}}}},
                                {"ollama", json::array()}});
    for (auto p : {"SD/one.safetensors", "SD/two.safetensors", "VAE/vae.safetensors"}) r.lay(r.models() / p, 10);
    r.set({{"IMAGE_MODEL", "zimage"}});
    if (!c.file.empty()) testutil::put(r.cfgFile(c.file), c.text);
    auto d = r.m->groups.deleteModel("one");
    if (c.err.empty()) {
      EXPECT_FALSE(d.err) << d.err.message();
    } else {
      EXPECT_EQ(d.err.message().rfind(c.err, 0), 0u) << d.err.message();
      EXPECT_EQ(r.app->config()->Get("MODELS_REMOVED"), "") << "nothing changed";
    }
    EXPECT_TRUE(fs::exists(r.models() / "VAE/vae.safetensors")) << "the other generator's";
    EXPECT_TRUE(fs::exists(r.models() / "SD/one.safetensors")) << "placed by the profile's list";
  }
}

// A put-off delete removes only the very file it was put off for: another file that came to its
// path since stays, and so does one whose delete was recorded before files were known by identity.
TEST(PendingDeletes, NeverRemoveAnotherFileThatCameToThePath) {
  ModelsRig r;
  sharedVae(r);
  r.set({{"IMAGE_MODEL", "two"}});
  bool busy = true;
  r.files.removeFile = [&](const fs::path& p) {
    if (busy) return std::make_error_code(std::errc::device_or_resource_busy);
    std::error_code ec;
    fs::remove(p, ec);
    return ec;
  };
  fs::path one = r.models() / "SD/one.safetensors";
  auto d = r.m->groups.deleteModel("one");
  ASSERT_FALSE(d.err) << d.err.message();
  ASSERT_EQ(d.left, 1);
  busy = false;
  ModelsRig::replaceWith(one, 7);  // the user's own, put there since
  InstallState st = r.state();
  r.m->groups.applyPendingDeletes(st);
  EXPECT_TRUE(fs::exists(one));
  EXPECT_EQ(fs::file_size(one), 7u);
  EXPECT_TRUE(st.m.empty()) << "dropped, not tried again";
  EXPECT_NE(r.logText().find("delete " + one.string() + ": left, another file is there now"), std::string::npos)
      << r.logText();

  // written over in place: cp onto a file keeps its inode, and ext4 gives a freed inode number
  // to the next file made, so only the whole identity tells
  busy = true;
  r.set({{"MODELS_REMOVED", ""}});
  ASSERT_EQ(r.m->groups.deleteModel("one").left, 1);
  busy = false;
  auto ino = platform::factsAt(one).ino;
  std::ofstream(one, std::ios::binary | std::ios::trunc) << "the user's own";
  ASSERT_EQ(platform::factsAt(one).ino, ino);
  st = r.state();
  r.m->groups.applyPendingDeletes(st);
  EXPECT_TRUE(fs::exists(one));
  EXPECT_TRUE(st.m.empty());

  // the very file is removed
  busy = true;
  r.set({{"MODELS_REMOVED", ""}});
  ASSERT_EQ(r.m->groups.deleteModel("one").left, 1);
  busy = false;
  st = r.state();
  r.m->groups.applyPendingDeletes(st);
  EXPECT_FALSE(fs::exists(one));

  // a delete recorded by path alone
  r.lay(one, 5);
  st.m["delete:" + one.string()] = "one";
  r.m->groups.applyPendingDeletes(st);
  EXPECT_TRUE(fs::exists(one));
  EXPECT_TRUE(st.m.empty());
}

// A put-off delete is of a group the user gave up: taken back by any road (the settings page's
// generator, another group now wanting a file it shared) the file stays, and while a model list
// cannot be read no put-off delete runs.
TEST(PendingDeletes, AFileAWantedGroupNeedsIsNeverRemoved) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> settings;  // set between the delete and the next start
    std::string damaged;                          // a list written over with broken text
    bool oneKept, vaeKept;
  } cases[] = {
      {"nothing taken back", {}, "", false, false},
      {"picked as the generator in the settings", {{"IMAGE_MODEL", "one"}}, "", true, true},
      {"another group that shares a file added", {{"MODELS_ADDED", "two"}}, "", false, true},
      {"the user's own list damaged", {}, "custom_models.json", true, true},
      {"the profile's list damaged", {}, "models.json", true, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ModelsRig r;
    sharedVae(r);
    fs::remove(r.models() / "SD/two.safetensors");  // "two" incomplete: the VAE goes with "one"
    bool busy = true;
    r.files.removeFile = [&](const fs::path& p) {
      if (busy) return std::make_error_code(std::errc::device_or_resource_busy);
      std::error_code ec;
      fs::remove(p, ec);
      return ec;
    };
    auto d = r.m->groups.deleteModel("one");
    ASSERT_FALSE(d.err) << d.err.message();
    ASSERT_EQ(d.left, 2);
    busy = false;
    r.set(c.settings);
    if (c.settings.count("MODELS_ADDED")) r.lay(r.models() / "SD/two.safetensors", 100);  // then downloaded
    if (!c.damaged.empty()) testutil::put(r.cfgFile(c.damaged), "{ broken");
    InstallState st = r.state();
    r.m->groups.applyPendingDeletes(st);
    EXPECT_EQ(fs::exists(r.models() / "SD/one.safetensors"), c.oneKept);
    EXPECT_EQ(fs::exists(r.models() / "VAE/vae.safetensors"), c.vaeKept);
  }
}
