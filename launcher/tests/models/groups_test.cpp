// The model file index, model groups with their sizes, deletion and the small helpers.
#include "models/models_rig.hpp"
#include "tavro/i18n.hpp"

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
  EXPECT_EQ(r.m->files.filePath({"", {"B.safetensors"}, "", "", 0}).second, 5);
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
  EXPECT_TRUE(r.m->files.hasFile({"", {"z_image_turbo_bf16.safetensors"}, "", "", 0}));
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
  r.lay(extra.path / "ae.safetensors", 5);
  auto d = r.m->groups.deleteModel("zimage");
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.freed, 0);
  EXPECT_TRUE(fs::exists(r.models() / "text_encoders/qwen_3_4b.safetensors"));
  EXPECT_TRUE(fs::exists(r.models() / "diffusion_models/z_image_turbo_bf16.safetensors"));
  EXPECT_TRUE(fs::exists(extra.path / "ae.safetensors"));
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
  EXPECT_EQ(st.get("delete:" + held.string()), "one");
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
    if (p == held) return std::make_error_code(std::errc::device_or_resource_busy);
    fs::remove(p, ec);
    return ec;
  };
  fs::create_directories(r.app->p.InstallState);  // a folder where the state file goes: no write succeeds
  auto d = r.m->groups.deleteModel("one");
  EXPECT_EQ(d.left, 1);
  ASSERT_TRUE(d.err);
  EXPECT_NE(d.err.message().find("1 файл(ов) заняты ComfyUI, и запомнить их для удаления при следующем запуске не удалось: "),
            std::string::npos)
      << d.err.message();
  EXPECT_TRUE(fs::exists(held));
  EXPECT_EQ(r.app->config()->Get("MODELS_REMOVED"), "one");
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
  st.m["delete:" + (r.models() / "held.safetensors").string()] = "g";
  st.m["delete:" + (r.models() / "gone.safetensors").string()] = "g";
  st.m["delete:" + (outside.path / "victim.safetensors").string()] = "g";
  st.m["delete:" + (r.models() / "../../escape.safetensors").string()] = "g";
  // the user's own folder link below the models folder is followed; a name that climbs out is not
  testutil::TempDir disk;
  r.lay(disk.path / "placed.safetensors");
  fs::create_directory_symlink(disk.path, r.models() / "linked");
  st.m["delete:" + (r.models() / "linked/placed.safetensors").string()] = "g";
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
  for (auto n : {"locked.safetensors", "busy.safetensors"}) st.m["delete:" + (r.models() / n).string()] = "g";
  r.m->groups.applyPendingDeletes(st);
  EXPECT_EQ(st.m.count("delete:" + (r.models() / "locked.safetensors").string()), 0u);
  EXPECT_EQ(st.m.count("delete:" + (r.models() / "busy.safetensors").string()), 1u);
  std::string log = r.logText();
  EXPECT_NE(log.find("delete " + (r.models() / "locked.safetensors").string() + ": " +
                     std::make_error_code(std::errc::operation_not_permitted).message()),
            std::string::npos)
      << log;
}
