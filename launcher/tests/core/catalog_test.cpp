// The catalog records, the raw catalog for the images tool, and the shipped catalog files.
#include <gtest/gtest.h>

#include "core/catalog.hpp"
#include "support/rig.hpp"
#include "tavro/files.hpp"

using namespace tavro;

// Pins the shipped catalog by counts and by positions, so adding, removing or reordering entries
// there means updating the numbers here.
TEST(Catalog, ShippedEntriesAsTheToolsExpectThem) {
  hwtest::Rig r;
  hwtest::english(false);
  Catalog c = r.catalog();
  EXPECT_EQ(c.Tags.size(), 14u);
  EXPECT_EQ(c.LLM.size(), 5u);
  ASSERT_EQ(c.Image.size(), 20u);
  EXPECT_EQ(c.Video.size(), 3u);
  EXPECT_EQ(c.Edit.Loras.size(), 6u);
  EXPECT_EQ(c.Edit.Files[0].Names.size(), 2u);
  // Parses the same file again as plain JSON, so that keys such as steps, cfg and shift are
  // checked as they are written, without going through the records.
  auto doc = nlohmann::json::parse(readFile(r.app->p.Catalog).value);
  for (auto& m : doc["image"]) {
    for (auto k : {"desc", "llm_hint", "source", "prompt", "steps", "cfg"}) EXPECT_TRUE(m.contains(k)) << m["id"] << " " << k;
    for (auto& f : m["files"]) EXPECT_FALSE(f["names"].empty()) << m["id"];
  }
  EXPECT_EQ(doc["image"][0]["shift"], 3);
  EXPECT_EQ(c.FindImage("pony")->Family, "sdxl");
  EXPECT_EQ(doc["image"][6]["clip_skip"], 2);
  EXPECT_EQ(doc["image"][14]["pixelate"], 8);
  EXPECT_EQ(c.FindImage("pixel")->Loras.at(0).Weight, 1.2);
  EXPECT_EQ(c.FindImage("nope"), nullptr);
  // every address is on the Hugging Face hub; the ones not known yet are empty, never made up
  for (auto& m : c.Image)
    for (auto& f : m.allFiles())
      if (!f.URL.empty()) {
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(f.URL.rfind("https://huggingface.co/", 0), 0u) << f.URL;
      }
}

TEST(Catalog, EnglishNamesInTheRecordsWhileTheRawTextStaysRussian) {
  hwtest::Rig r;
  hwtest::english(true);
  Catalog c = r.catalog();
  EXPECT_EQ(c.FindImage("pixel")->Name, "Pixel art (SDXL + LoRA)");
  EXPECT_EQ(c.Tags[0].Label, "Photo");
  // Read while English is still on, which is what shows that the language changes the records but
  // not the raw text.
  auto raw = catalogJSON(r.app->p);
  hwtest::english(false);
  ASSERT_FALSE(raw.err);
  EXPECT_NE(raw.value.find("Пиксель-арт (SDXL + LoRA)"), std::string::npos);
}

TEST(Catalog, CustomEntriesComeAfterTheShippedOnes) {
  hwtest::Rig r;
  fs::path custom = customPath(r.app->p);
  // The custom generator reuses the shipped id zimage on purpose: both entries are kept, and the
  // lookup by id returns the earlier one.
  testutil::put(custom, R"({"llm": [{"id": "hf-x", "tag": "hf.co/o/r:Q4_K_M"}],
                             "image": [{"id": "zimage", "name": "Mine", "files": [], "custom": true, "extra": 1}]})");
  Catalog c = r.catalog();
  EXPECT_TRUE(c.LLM.back().Custom);
  EXPECT_EQ(c.Image.back().Name, "Mine");
  EXPECT_TRUE(c.Image.back().Custom);
  EXPECT_EQ(c.FindImage("zimage")->Name, "Z-Image Turbo") << "the shipped one is found first";
  auto raw = nlohmann::json::parse(catalogJSON(r.app->p).value);
  EXPECT_FALSE(raw.contains("llm"));
  EXPECT_FALSE(raw.contains("_comment"));
  EXPECT_TRUE(raw.contains("edit") && raw.contains("video") && raw.contains("tags"));
  EXPECT_EQ(raw["image"].back()["name"], "Mine");
  EXPECT_EQ(raw["image"].back()["extra"], 1) << "custom objects pass unchanged";
  // an "image" that is not a list of objects: no custom generators in the raw text, the LLMs still read
  testutil::put(custom, R"({"llm": [{"id": "hf-x", "tag": "t"}], "image": [1]})");
  // The put above replaced the whole custom file, so the count falls back to the 20 shipped
  // generators; the bad "image" does not cost the custom LLM its place.
  raw = nlohmann::json::parse(catalogJSON(r.app->p).value);
  EXPECT_EQ(raw["image"].size(), 20u);
  EXPECT_TRUE(r.catalog().LLMByTag("t"));
}

TEST(Catalog, ABrokenShippedFileIsLoggedAndTheRawTextFails) {
  hwtest::Rig r;
  // The JSON is cut off in the middle of a list. Reading the records then yields an empty catalog
  // and a log line, while the raw text has no such fallback and returns an error that names the
  // file.
  testutil::put(r.app->p.Catalog, "{\"llm\": [");
  EXPECT_TRUE(r.catalog().LLM.empty());
  EXPECT_NE(r.logText().find("catalog.json: "), std::string::npos);
  EXPECT_EQ(catalogJSON(r.app->p).err.message().rfind("config/catalog.json: ", 0), 0u);
  fs::remove(r.app->p.Catalog);
  EXPECT_TRUE(catalogJSON(r.app->p).err);
}

TEST(Catalog, MembersOfTheWrongKindKeepTheirDefaultsAndTheRestReads) {
  Catalog c;
  // Each wrong member costs only itself. The size "big" leaves 0, and vision 1 leaves false
  // because a number is not taken as a boolean. Of the names, "n" stays and 2 is dropped; the bare
  // 3 is no file, and the LoRA "bad" is no object. An object in place of the video list gives an
  // empty list, but a tag whose id is a number is still kept, with an empty ID.
  ASSERT_FALSE(decodeCatalog(R"({"LLM": [{"ID": "a", "size_gb": "big", "vision": 1, "tag": "t"}, "x"],
      "image": [{"id": "i", "files": [{"names": ["n", 2], "weight": "w", "dest": "d"}, 3], "tags": "photo"}],
      "edit": {"name": "e", "loras": {"k": {"dest": "l"}, "bad": []}}, "video": {"id": "v"}, "tags": [{"id": 1}]})",
                             c));
  ASSERT_EQ(c.LLM.size(), 1u) << "keys without regard to case, a non-object entry skipped";
  EXPECT_EQ(c.LLM[0].ID, "a");
  EXPECT_EQ(c.LLM[0].Tag, "t");
  EXPECT_EQ(c.LLM[0].SizeGB, 0);
  EXPECT_FALSE(c.LLM[0].Vision);
  ASSERT_EQ(c.Image.size(), 1u);
  ASSERT_EQ(c.Image[0].Files.size(), 1u);
  EXPECT_EQ(c.Image[0].Files[0].Names, std::vector<std::string>{"n"});
  EXPECT_EQ(c.Image[0].Files[0].Dest, "d");
  EXPECT_EQ(c.Image[0].Files[0].Weight, 0);
  EXPECT_TRUE(c.Image[0].Tags.empty());
  EXPECT_EQ(c.Edit.Name, "e");
  ASSERT_EQ(c.Edit.Loras.size(), 1u);
  EXPECT_EQ(c.Edit.Loras["k"].Dest, "l");
  EXPECT_TRUE(c.Video.empty());
  ASSERT_EQ(c.Tags.size(), 1u);
  EXPECT_EQ(c.Tags[0].ID, "");

  Catalog none;
  // A document whose top level is not an object is the case that fails as a whole, and it leaves
  // the records empty.
  EXPECT_EQ(decodeCatalog("[1]", none).message(), "catalog is not a JSON object");
  EXPECT_TRUE(none.LLM.empty());
}
