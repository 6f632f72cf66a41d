// The 3D catalog, unused model files and the Trash, custom entries from Hugging Face links.
#include "models/models_rig.hpp"
#include "tavro/platform/trash.hpp"

using namespace tavro;
using namespace modeltest;

TEST(Catalog3D, ShippedEntriesAndTheirFilesOnDisk) {
  ModelsRig r;
  auto [images, threed] = r.m->catalogs.load3D();
  ASSERT_EQ(images.size(), 2u);
  ASSERT_EQ(threed.size(), 2u);
  EXPECT_EQ(images[0].ID, "zimage-turbo");
  EXPECT_TRUE(r.m->files.image3DDownloaded(images[0])) << "an entry without files is complete";
  EXPECT_FALSE(r.m->files.image3DDownloaded(images[1]));
  EXPECT_EQ(threed[1].Name, "Hunyuan3D 2.1");
  auto raw = r.m->catalogs.raw3DImages();
  EXPECT_NE(raw.at("flux2-klein").find("llm_hint"), std::string::npos) << "the tool gets the keys the launcher ignores";
  testutil::put(r.cfgFile("catalog_3d.json"), R"({"image": [{"id": "x", "name": "one"}, {"id": "x", "name": "two"}, {"id": 5}]})");
  raw = r.m->catalogs.raw3DImages();
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_NE(raw.at("x").find("two"), std::string::npos);
  testutil::put(r.cfgFile("catalog_3d.json"), "broken");
  EXPECT_TRUE(r.m->catalogs.load3D().first.empty());
}

// A hand-edited 3D catalog: wrong kinds keep their defaults, entries that are no objects
// are skipped, keys match without regard to case.
TEST(Catalog3D, WrongKindsInAnEditedCatalogKeepTheirDefaults) {
  ModelsRig r;
  testutil::put(r.cfgFile("catalog_3d.json"), R"({"IMAGE": [7, {"id": "a", "Name": "A", "size_gb": "big",
      "files": [{"url": "u", "dest": "d"}, "x", {"url": 3}], "loras": {"url": "v"}}],
      "threed": [{"id": "t", "desc": ["no"]}, null]})");
  auto [images, threed] = r.m->catalogs.load3D();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].Name, "A");
  EXPECT_EQ(images[0].SizeGB, 0);
  ASSERT_EQ(images[0].Files.size(), 2u);
  EXPECT_EQ(images[0].Files[0].Dest, "d");
  EXPECT_EQ(images[0].Files[1].URL, "") << "a wrong kind inside a file entry";
  EXPECT_TRUE(images[0].Loras.empty()) << "a list that is an object";
  ASSERT_EQ(threed.size(), 1u);
  EXPECT_EQ(threed[0].ID, "t");
  EXPECT_EQ(threed[0].Desc, "");
}

// The catalog is read again only when a file of its own changes, also while the user's
// list does not exist (that empty stamp counted as a file just written, so every poll read it).
TEST(ModelCatalogs, KeptWhileTheirFilesStandStillThoughOneIsMissing) {
  ModelsRig r;
  ASSERT_FALSE(fs::exists(r.cfgFile("custom_models.json")));
  auto write = [&](const std::string& name, fs::file_time_type at) {
    r.writeJSON("catalog.json", {{"image", {{{"id", "a"}, {"name", name}}}}});
    fs::last_write_time(r.cfgFile("catalog.json"), at);
  };
  auto past = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  write("One", past);
  EXPECT_EQ(r.m->catalogs.catalog().Image.at(0).Name, "One");
  write("Two", past);  // the same size and time: only a kept catalog still says One
  EXPECT_EQ(r.m->catalogs.catalog().Image.at(0).Name, "One");
  write("Two", past + std::chrono::seconds(1));
  EXPECT_EQ(r.m->catalogs.catalog().Image.at(0).Name, "Two");
}

TEST(Catalog3D, OnlyMissingFilesAreFetchedIntoComfyUIsFolderAndCounted) {
  tavro::testing::FileServer srv;
  srv.put("/b", served("bbbb"));
  ModelsRig r;
  testutil::TempDir elsewhere;
  r.set({{"MODELS_DIR", elsewhere.path.string()}});
  r.lay(r.models() / "one/a.safetensors");
  r.lay(elsewhere.path / "two/b.safetensors");  // the models folder setting does not count for these
  Image3D g{"g", "Gen", "zimage", 1, "", "", {{srv.url("/a"), "one/a.safetensors"}, {srv.url("/b"), "two/b.safetensors"}}, {}};
  r.progress.setDLPlan(1);
  EXPECT_FALSE(r.m->queue.ensureImage3D(g));
  EXPECT_EQ(testutil::get(r.models() / "two/b.safetensors"), "bbbb");
  EXPECT_FALSE(srv.seen().empty());
  for (auto& q : srv.seen()) EXPECT_EQ(q.target, "/b");
  EXPECT_EQ(r.progress.dlFiles(), (std::pair<int, int>{1, 1}));
  Image3D bad{"b", "Bad", "", 1, "", "", {{srv.url("/b"), "../out.safetensors"}}, {}};
  EXPECT_TRUE(r.m->queue.ensureImage3D(bad).is(errUnsafePath()));
}

namespace {

// A models folder with referenced and unreferenced files, and a workflow naming one of them.
void layUnused(ModelsRig& r) {
  r.writeJSON("catalog.json", {{"image", {{{"id", "a"}, {"files", {{{"names", {"Known.safetensors", "alt.safetensors"}},
                                                                   {"dest", "SD/known.safetensors"}}}}}}}});
  r.writeJSON("models.json", {{"comfyui", {{{"name", "n"}, {"url", "https://h/x/placed.safetensors"}, {"dest", "p/y.bin"}}}}});
  testutil::put(r.app->p.Workflows / "graph.json", R"({"ckpt_name": "sub\\wf.safetensors", "x": "Upper.SAFETENSORS"})");
  r.lay(r.models() / "SD/alt.safetensors", 10);
  r.lay(r.models() / "p/placed.safetensors", 20);
  r.lay(r.models() / "sub/wf.safetensors", 30);
  r.lay(r.models() / "Upper.SAFETENSORS", 40);
  r.lay(r.models() / "old/big.ckpt", 500);
  r.lay(r.models() / "old/small.pt", 5);
  r.lay(r.models() / "notes.txt", 1000);
}

}  // namespace

TEST(UnusedModels, ListsFilesNothingNamesLargestFirstAndNeverTheReadOnlyFolders) {
  ModelsRig r;
  testutil::TempDir extra;
  r.set({{"EXTRA_MODELS_DIRS", extra.path.string()}});
  r.lay(extra.path / "foreign.safetensors", 9999);
  layUnused(r);
  std::vector<std::string> names;
  for (auto& f : r.m->unusedModels()) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"old/big.ckpt", "Upper.SAFETENSORS", "old/small.pt"}));
}

TEST(UnusedModels, GoToTheTrashWithARecordToRestoreThem) {
  ModelsRig r;
  layUnused(r);
  testutil::TempDir trash;
  r.files.recycleFile = [&](const fs::path& p) { return platform::moveToTrash(p, trash.path); };
  fs::path big = r.models() / "old/big.ckpt";
  std::string upperCase = big.string();
  for (auto& c : upperCase) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // the path in another letter case names another file
  EXPECT_EQ(r.m->deleteUnused(upperCase).err.message(), "этот файл не из списка неиспользуемых");
  EXPECT_TRUE(fs::exists(big));
  auto got = r.m->deleteUnused(big.string());
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value, 500);
  EXPECT_FALSE(fs::exists(big));
  EXPECT_EQ(fs::file_size(trash.path / "files/big.ckpt"), 500u);
  std::string info = testutil::get(trash.path / "info/big.ckpt.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + big.string() + "\nDeletionDate=", 0), 0u) << info;
  EXPECT_EQ(info.size(), std::string("[Trash Info]\nPath=" + big.string() + "\nDeletionDate=2026-01-01T00:00:00\n").size());
  // a second file of the same name gets a name of its own
  r.lay(big, 7);
  ASSERT_FALSE(r.m->deleteUnused(big.string()).err);
  EXPECT_TRUE(fs::exists(trash.path / "files/big.2.ckpt"));
  EXPECT_TRUE(fs::exists(trash.path / "info/big.2.ckpt.trashinfo"));
  EXPECT_EQ(r.m->deleteUnused((r.models() / "SD/alt.safetensors").string()).err.message(),
            "этот файл не из списка неиспользуемых");
}

// A link in the models folder to another file there, and a second hard link: trashing either
// removes only that entry, so it frees nothing; the file stays whole.
TEST(UnusedModels, TrashingALinkFreesNothing) {
  ModelsRig r;
  fs::path kept = r.models() / "y/kept.safetensors";
  r.lay(kept, 800);
  fs::create_directories(r.models() / "x");
  fs::create_symlink(kept, r.models() / "x/linked.safetensors");
  r.lay(r.models() / "x/whole.safetensors", 300);
  fs::create_hard_link(r.models() / "x/whole.safetensors", r.models() / "x/twin.safetensors");
  r.files.recycleFile = [](const fs::path& p) {
    fs::remove(p);
    return Error{};
  };
  for (const char* name : {"x/linked.safetensors", "x/twin.safetensors"}) {
    SCOPED_TRACE(name);
    auto got = r.m->deleteUnused((r.models() / name).string());
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.value, 0);
  }
  EXPECT_EQ(fs::file_size(kept), 800u);
  auto last = r.m->deleteUnused((r.models() / "x/whole.safetensors").string());
  ASSERT_FALSE(last.err) << last.err.message();
  EXPECT_EQ(last.value, 300) << "the last name of a file frees its bytes";
}

TEST(UnusedModels, NamesMatchExactlyAndTheFileAskedForIsTheOneTrashed) {
  ModelsRig r;
  layUnused(r);
  r.lay(r.models() / "x/A.safetensors", 50);
  r.lay(r.models() / "x/a.safetensors", 10);
  r.lay(r.models() / "SD/ALT.safetensors", 60);  // the catalog names alt.safetensors, not this one
  std::vector<std::string> trashed;
  r.files.recycleFile = [&](const fs::path& p) {
    trashed.push_back(p.string());
    fs::remove(p);
    return Error{};
  };
  std::vector<std::string> names;
  for (auto& f : r.m->unusedModels()) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"old/big.ckpt", "SD/ALT.safetensors", "x/A.safetensors",
                                             "Upper.SAFETENSORS", "x/a.safetensors", "old/small.pt"}));
  auto got = r.m->deleteUnused((r.models() / "x/a.safetensors").string());
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.value, 10);
  EXPECT_EQ(trashed, std::vector<std::string>{(r.models() / "x/a.safetensors").string()});
  EXPECT_TRUE(fs::exists(r.models() / "x/A.safetensors"));
}

TEST(UnusedModels, EachFileOnceAndNeverAnotherProgramsFolderInsideTheModelsFolder) {
  ModelsRig r;
  testutil::TempDir disk;
  fs::path inside = r.models() / "sd-webui", dl = r.models() / "downloads";
  r.set({{"EXTRA_MODELS_DIRS", inside.string()}, {"MODELS_DIR", dl.string()}});
  r.lay(inside / "theirs.safetensors", 90);
  r.lay(dl / "mine.safetensors", 20);
  r.lay(disk.path / "elsewhere.safetensors", 70);
  fs::create_directory_symlink(disk.path, r.models() / "linked");
  std::vector<std::string> names;
  for (auto& f : r.m->unusedModels()) names.push_back(f.Name);
  EXPECT_EQ(names, std::vector<std::string>{"mine.safetensors"}) << "found below both scanned folders, listed once";
  // "Delete all" takes each listed file in turn: every one goes, nothing else does
  testutil::TempDir trash;
  r.files.recycleFile = [&](const fs::path& p) { return platform::moveToTrash(p, trash.path); };
  for (auto& f : r.m->unusedModels()) EXPECT_FALSE(r.m->deleteUnused(f.Path).err) << f.Path;
  EXPECT_FALSE(fs::exists(dl / "mine.safetensors"));
  EXPECT_TRUE(fs::exists(inside / "theirs.safetensors"));
  EXPECT_TRUE(fs::exists(disk.path / "elsewhere.safetensors"));
}

// MODELS_DIR on another disk with a link to it inside ComfyUI's folder: both walks reach the
// same file by two spellings. It is listed once, by its real path, and "Delete all" goes
// through without an error; a file on a disk no folder names stays unlisted.
TEST(UnusedModels, AFileReachedThroughALinkToTheModelsDirIsListedOnce) {
  ModelsRig r;
  testutil::TempDir disk;
  r.set({{"MODELS_DIR", disk.path.string()}});
  r.lay(disk.path / "sub/mine.safetensors", 20);
  r.lay(disk.path / "other.safetensors", 10);
  fs::create_directories(r.models());
  fs::create_directory_symlink(disk.path, r.models() / "to-models-dir");
  std::vector<std::string> names;
  for (auto& f : r.m->unusedModels()) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"sub/mine.safetensors", "other.safetensors"}));
  testutil::TempDir trash;
  r.files.recycleFile = [&](const fs::path& p) { return platform::moveToTrash(p, trash.path); };
  for (auto& f : r.m->unusedModels()) EXPECT_FALSE(r.m->deleteUnused(f.Path).err) << f.Path;
  EXPECT_FALSE(fs::exists(disk.path / "sub/mine.safetensors"));
  EXPECT_FALSE(fs::exists(disk.path / "other.safetensors"));
  EXPECT_TRUE(r.m->unusedModels().empty());
}

TEST(UnusedModels, AFileTheTrashCannotTakeStaysWhereItIs) {
  ModelsRig r;
  layUnused(r);
  r.files.recycleFile = [](const fs::path&) { return Error::make("permission denied"); };
  fs::path big = r.models() / "old/big.ckpt";
  auto got = r.m->deleteUnused(big.string());
  EXPECT_EQ(got.err.message(), "не удалось удалить old/big.ckpt: permission denied (возможно, файл занят ComfyUI)");
  EXPECT_TRUE(fs::exists(big));
}

TEST(AddFromHF, UnderstandsEveryShapeOfLink) {
  struct Case {
    std::string link, tag, id;
  } llms[] = {
      {"  owner/Repo-GGUF  ", "hf.co/owner/Repo-GGUF:Q4_K_M", "hf-owner-repo-gguf-q4-k-m"},
      {"owner/repo:q5_k_m", "hf.co/owner/repo:q5_k_m", "hf-owner-repo-q5-k-m"},
      {"hf.co/owner/repo/", "hf.co/owner/repo:Q4_K_M", "hf-owner-repo-q4-k-m"},
      {"https://huggingface.co/Some.Org/My_Model:IQ3_XS", "hf.co/Some.Org/My_Model:IQ3_XS", "hf-some-org-my-model-iq3-xs"},
      {"https://huggingface.co/o/r/resolve/main/sub/model-iq4_xs.gguf", "hf.co/o/r:IQ4_XS", "hf-o-r-iq4-xs"},
      {"https://huggingface.co/o/r/blob/main/Model-Q8_0.GGUF", "hf.co/o/r:Q8_0", "hf-o-r-q8-0"},
      {"https://huggingface.co/o/r/resolve/main/model-bf16.gguf", "hf.co/o/r:BF16", "hf-o-r-bf16"},
      {"https://huggingface.co/o/r/resolve/main/model.gguf", "hf.co/o/r:Q4_K_M", "hf-o-r-q4-k-m"},
  };
  for (auto& c : llms) {
    ModelsRig r;
    auto got = r.m->custom.AddFromHF(c.link);
    ASSERT_FALSE(got.err) << c.link << ": " << got.err.message();
    auto custom = json::parse(testutil::get(r.cfgFile("custom_models.json")));
    EXPECT_EQ(custom["llm"][0]["tag"], c.tag) << c.link;
    EXPECT_EQ(custom["llm"][0]["id"], c.id);
    EXPECT_TRUE(custom["image"].is_null()) << "a list the file did not hold is written as null";
    EXPECT_EQ(got.value, "Добавлена локальная LLM: " + c.tag + ". Выберите её в списке и сохраните — Ollama скачает");
    EXPECT_TRUE(r.m->catalogs.catalog().LLMByTag(c.tag)->Custom);
  }
}

// The same link twice is refused; a second quantisation of one repository is a model of its own,
// by id and by name.
TEST(AddFromHF, TheSameLinkIsRefusedAndQuantisationsAreToldApart) {
  ModelsRig r;
  ASSERT_FALSE(r.m->custom.AddFromHF("https://huggingface.co/o/r/resolve/main/model-Q4_K_M.gguf").err);
  auto again = r.m->custom.AddFromHF("https://huggingface.co/o/r/resolve/main/model-Q4_K_M.gguf");
  EXPECT_EQ(again.err.message(), "эта модель уже добавлена: «o/r Q4_K_M (свой)»");
  ASSERT_FALSE(r.m->custom.AddFromHF("https://huggingface.co/o/r/resolve/main/model-Q8_0.gguf").err);
  auto custom = json::parse(testutil::get(r.cfgFile("custom_models.json")));
  ASSERT_EQ(custom["llm"].size(), 2u);
  EXPECT_NE(custom["llm"][0]["id"], custom["llm"][1]["id"]);
  EXPECT_NE(custom["llm"][0]["name"], custom["llm"][1]["name"]);
}

TEST(AddFromHF, ASafetensorsFileBecomesAnSdxlGeneratorWithADownloadAddress) {
  ModelsRig r;
  auto got = r.m->custom.AddFromHF("https://huggingface.co/Some.Org/My_Model/blob/main/dir/Model-v2.SAFETENSORS");
  ASSERT_FALSE(got.err) << got.err.message();
  got = r.m->custom.AddFromHF("https://huggingface.co/Some.Org/Other/resolve/main/Model-v2.safetensors");
  ASSERT_FALSE(got.err);
  auto custom = json::parse(testutil::get(r.cfgFile("custom_models.json")));
  ASSERT_EQ(custom["image"].size(), 2u);
  auto& a = custom["image"][0];
  EXPECT_EQ(a["id"], "hf-some-org-my-model-model-v2-safetensors");
  EXPECT_EQ(a["name"], "Model-v2.SAFETENSORS (свой, SDXL)");
  EXPECT_EQ(custom["image"][1]["name"], "Model-v2 (свой, SDXL)");
  EXPECT_EQ(a["files"][0]["url"], "https://huggingface.co/Some.Org/My_Model/resolve/main/dir/Model-v2.SAFETENSORS");
  EXPECT_EQ(a["files"][0]["dest"], "Stable-Diffusion/Model-v2.SAFETENSORS");
  EXPECT_EQ(a["family"], "sdxl");
  EXPECT_EQ(a.count("custom"), 0u);
  EXPECT_EQ(custom["image"][1]["id"], "hf-some-org-other-model-v2-safetensors");
  auto cat = r.m->catalogs.catalog();
  EXPECT_TRUE(cat.Image.back().Custom);
  EXPECT_NE(catalogJSON(r.app->p).value.find("hf-some-org-my-model"), std::string::npos);
}

// Two repositories' files of one name ("model.safetensors" is common) would be one file on disk:
// the second would show as downloaded and load the first one's weights. It is refused, naming the
// entry that has the name, and the file is left as it was.
TEST(AddFromHF, AFileNameAnotherEntryUsesIsRefusedNamingIt) {
  ModelsRig r;
  ASSERT_FALSE(r.m->custom.AddFromHF("https://huggingface.co/a/one/resolve/main/model.safetensors").err);
  std::string before = testutil::get(r.cfgFile("custom_models.json"));
  const CatalogImage shipped = r.m->catalogs.catalog().Image.at(0);  // a copy: the catalog is a temporary
  std::string shippedName = shipped.Files.at(0).Names.at(0);
  struct Case {
    std::string link, holder;
  } cases[] = {{"https://huggingface.co/b/two/resolve/main/sub/model.safetensors", "model (свой, SDXL)"},
               {"https://huggingface.co/a/one/resolve/main/model.safetensors", "model (свой, SDXL)"},
               // another name, but the same id: picking one as the generator would load the other
               {"https://huggingface.co/a/one/resolve/main/MODEL.safetensors", "model (свой, SDXL)"},
               {"https://huggingface.co/c/three/resolve/main/" + shippedName, shipped.Name}};
  for (auto& c : cases) {
    auto got = r.m->custom.AddFromHF(c.link);
    ASSERT_TRUE(got.err) << c.link;
    EXPECT_NE(got.err.message().find("«" + c.holder + "»"), std::string::npos) << got.err.message();
    EXPECT_EQ(testutil::get(r.cfgFile("custom_models.json")), before);
  }
  EXPECT_FALSE(r.m->custom.AddFromHF("https://huggingface.co/b/two/resolve/main/Model.safetensors").err)
      << "a name that differs by case is another file";
}

TEST(AddFromHF, RefusesOtherLinksAndUnsafeParts) {
  const std::string refusal =
      "не понял ссылку: нужна страница GGUF-репозитория, файл .gguf или файл .safetensors с huggingface.co";
  for (std::string link : {"https://huggingface.co/o/r/resolve/main/pytorch_model.bin", "https://huggingface.co/o/r/tree/main",
                           "https://evil.example/o/r", "o/r/extra", "o r", ""}) {
    ModelsRig r;
    EXPECT_EQ(r.m->custom.AddFromHF(link).err.message(), refusal) << link;
    EXPECT_FALSE(fs::exists(r.cfgFile("custom_models.json")));
  }
  for (std::string link : {"https://huggingface.co/o/r/resolve/main/../../x.safetensors",
                           "https://huggingface.co/o/r/resolve/main/a\\b.safetensors",
                           "https://huggingface.co/o/r/resolve/ma\"in/x.safetensors", "../r", "o/..",
                           "https://huggingface.co/o/r/resolve/main/a\nb.gguf"}) {
    ModelsRig r;
    EXPECT_TRUE(r.m->custom.AddFromHF(link).err) << link;
    EXPECT_FALSE(fs::exists(r.cfgFile("custom_models.json"))) << link;
  }
  // revision and path are escaped in the download address
  ModelsRig r;
  ASSERT_FALSE(r.m->custom.AddFromHF("https://huggingface.co/o/r/resolve/re%v/d?ir/x;y.safetensors").err);
  auto custom = json::parse(testutil::get(r.cfgFile("custom_models.json")));
  EXPECT_EQ(custom["image"][0]["files"][0]["url"], "https://huggingface.co/o/r/resolve/re%25v/d%3Fir/x%3By.safetensors");
}

// A pasted link is outside text (the panel's action route takes it from any administrator):
// a link of a MiB is read in one pass, taken or refused, never a crash.
TEST(AddFromHF, LinksOfAMebibyteAreReadWithoutHarm) {
  const std::string refusal =
      "не понял ссылку: нужна страница GGUF-репозитория, файл .gguf или файл .safetensors с huggingface.co";
  const std::string mib(1 << 20, 'r');
  struct Case {
    const char* what;
    std::string link;
    bool taken;
  } cases[] = {
      {"a repository name of a MiB", "owner/" + mib, true},
      {"a repository name of a MiB and more", "owner/" + mib + "/x", false},
      {"a file link whose path is a MiB of folders", [] {
         std::string s = "https://huggingface.co/o/r/resolve/main/";
         while (s.size() < (1 << 20)) s += "d/";
         return s + "x.gguf";
       }(), true},
      {"a file link of a MiB that names no model file",
       "https://huggingface.co/o/r/resolve/main/" + mib + ".bin", false},
      {"a MiB of slashes", std::string(1 << 20, '/'), false},
  };
  for (auto& c : cases) {
    ModelsRig r;
    auto got = r.m->custom.AddFromHF(c.link);
    EXPECT_EQ(!got.err, c.taken) << c.what << ": " << got.err.message();
    if (!c.taken) {
      EXPECT_EQ(got.err.message(), refusal) << c.what;
    }
  }
  // "hf.co/x" is the repository hf.co/x, as it always was
  ModelsRig r;
  ASSERT_FALSE(r.m->custom.AddFromHF("hf.co/x").err);
  EXPECT_EQ(json::parse(testutil::get(r.cfgFile("custom_models.json")))["llm"][0]["tag"], "hf.co/hf.co/x:Q4_K_M");
}

TEST(AddFromHF, AFileNameWithSpacesIsDecodedOnceAndEscapedOnce) {
  struct Case {
    std::string path, file, url;
  } cases[] = {
      {"dir/My Model v2.safetensors", "My Model v2.safetensors", "dir/My%20Model%20v2.safetensors"},
      {"dir/My%20Model%20v2.safetensors", "My Model v2.safetensors", "dir/My%20Model%20v2.safetensors"},
      {"d%20ir/a%2520b.safetensors", "a%20b.safetensors", "d%20ir/a%2520b.safetensors"},  // decoded once only
      {"Model #1 (%D0%B6).safetensors", "Model #1 (ж).safetensors", "Model%20%231%20%28%D0%B6%29.safetensors"},
      {"100%.safetensors", "100%.safetensors", "100%25.safetensors"},  // no escape there: a plain "%"
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    ModelsRig r;
    auto got = r.m->custom.AddFromHF("https://huggingface.co/o/r/resolve/main/" + c.path);
    ASSERT_FALSE(got.err) << got.err.message();
    auto e = json::parse(testutil::get(r.cfgFile("custom_models.json")))["image"][0];
    EXPECT_EQ(e["files"][0]["names"][0], c.file);
    EXPECT_EQ(e["files"][0]["dest"], "Stable-Diffusion/" + c.file);
    EXPECT_EQ(e["files"][0]["url"], "https://huggingface.co/o/r/resolve/main/" + c.url);
  }
  // what decodes to another place, or to a byte no name holds, is refused
  for (std::string path : {"a%2Fb.safetensors", "a%5Cb.safetensors", "%2E%2E/x.safetensors", "d/%2e%2E/x.safetensors",
                           "a%00b.safetensors", "a%0Ab.gguf", "%2E/x.safetensors"}) {
    ModelsRig r;
    EXPECT_TRUE(r.m->custom.AddFromHF("https://huggingface.co/o/r/resolve/main/" + path).err) << path;
    EXPECT_FALSE(fs::exists(r.cfgFile("custom_models.json"))) << path;
  }
}

TEST(AddFromHF, ADamagedCustomFileIsNeverOverwritten) {
  ModelsRig r;
  testutil::put(r.cfgFile("custom_models.json"), "{\"llm\": [ {\"id\": ");
  EXPECT_TRUE(r.m->custom.AddFromHF("owner/repo").err);
  EXPECT_EQ(testutil::get(r.cfgFile("custom_models.json")), "{\"llm\": [ {\"id\": ");
}

TEST(AddFromHF, ACustomFileOfTheWrongShapeIsNeverRewritten) {
  for (std::string damaged : {R"({"llm": {"tag": "hf.co/a/b:Q4_K_M"}})", R"({"image": "x"})",
                              R"({"llm": ["hf.co/a/b:Q4_K_M"], "image": []})", R"({"image": [{"id": "a", "files": {}}]})",
                              R"(["hf.co/a/b:Q4_K_M"])"}) {
    SCOPED_TRACE(damaged);
    ModelsRig r;
    testutil::put(r.cfgFile("custom_models.json"), damaged);
    auto got = r.m->custom.AddFromHF("owner/repo");
    ASSERT_TRUE(got.err);
    EXPECT_EQ(got.err.message().rfind("config/custom_models.json повреждён", 0), 0u) << got.err.message();
    EXPECT_EQ(testutil::get(r.cfgFile("custom_models.json")), damaged);
  }
  ModelsRig r;  // null lists are the file's empty form
  testutil::put(r.cfgFile("custom_models.json"), R"({"llm": null, "image": null})");
  EXPECT_FALSE(r.m->custom.AddFromHF("owner/repo").err);
}

TEST(SlugAndEscape, AsTheEntriesUseThem) {
  EXPECT_EQ(slug("Some.Org/My_Model-Model-v2.safetensors"), "some-org-my-model-model-v2-safetensors");
  EXPECT_EQ(slug("--A__b--"), "a-b");
  EXPECT_EQ(escapePath("a b/c?d#e%f;g,h/$&+:=@~ж"), "a%20b/c%3Fd%23e%25f%3Bg%2Ch/$&+:=@~%D0%B6");
}

// The model file names a workflow refers to: each piece between quotes and slashes that ends
// in a model file extension; a workflow is a file anyone may drop in, of any length.
TEST(WorkflowModelNames, EachQuotedOrSlashedPieceUpToItsExtension) {
  const std::string mib(1 << 20, 'm');
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"quoted names", R"({"ckpt_name": "a.safetensors", "lora": "sub/b.pt", "x": "c.pth"})",
       {"a.safetensors", "b.pt", "c.pth"}},
      {"a Windows path and a second dot", R"({"n": "dir\\v1.2.gguf"})", {"v1.2.gguf"}},
      {"the last extension of a piece", R"({"n": "a.ckpt.safetensors.bak x.gguf"})", {"a.ckpt.safetensors.bak x.gguf"}},
      {"an extension that a word goes on from", R"({"n": "a.ptx", "m": "b.gguf_old"})", {}},
      {"no name before the point", R"({"n": ".safetensors"})", {}},
      {"a name of a MiB", "\"" + mib + ".safetensors\"", {mib + ".safetensors"}},
      {"a MiB without quotes or an extension", mib, {}},
      {"a MiB of points", std::string(1 << 20, '.'), {}},
  };
  for (auto& c : cases) EXPECT_EQ(modelFileNames(c.text), c.names) << c.what;
}

// A list that cannot be read would make its models' files look unused: the list is empty and
// nothing is moved to the Trash, with the reading error as the answer.
TEST(UnusedModels, AListThatCannotBeReadListsNothingAndMovesNothing) {
  const char* broken[][2] = {{"custom_models.json", "{ \"image\": ["}, {"models.json", "{ nope"}, {"catalog.json", "[]"}};
  for (auto& b : broken) {
    SCOPED_TRACE(b[0]);
    ModelsRig r;
    hwtest::english(true);
    layUnused(r);
    r.writeJSON("custom_models.json", {{"image", {{{"id", "mine"}, {"files", {file("ckpt", "mine.safetensors", "SD/mine.safetensors")}}}}}});
    r.lay(r.models() / "SD/mine.safetensors", 50);
    std::vector<std::string> names;
    for (auto& f : r.m->unusedModels()) names.push_back(f.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"old/big.ckpt", "Upper.SAFETENSORS", "old/small.pt"})) << "while sound";
    testutil::put(r.cfgFile(b[0]), b[1]);
    EXPECT_TRUE(r.m->unusedModels().empty());
    auto moved = r.m->deleteUnused((r.models() / "old/big.ckpt").string());
    EXPECT_EQ(moved.err.message().rfind("a model list cannot be read, so no file can be called unused: " + std::string(b[0]) + ": ", 0), 0u)
        << moved.err.message();
    EXPECT_TRUE(fs::exists(r.models() / "old/big.ckpt"));
    EXPECT_TRUE(fs::exists(r.models() / "SD/mine.safetensors"));
  }
}
