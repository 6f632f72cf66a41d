/*
 * Checks how a card's memory, its name, the main memory and the settings turn into a Tuning.
 * tuningForRAM picks the tier and its defaults, then withLLM and withVideoRes adjust the result in
 * place, so most tests build a Tuning, set LLMPlace and apply these steps in that order. The
 * placement has to be set before withLLM, which decides from it whether the local LLM is unloaded.
 * The last test goes through the rig instead, from settings, catalog and fake machine to the
 * finished Tuning.
 */
#include "hardware/tune.hpp"

#include <gtest/gtest.h>

#include "hardware/hardware.hpp"
#include "support/rig.hpp"
#include "tavro/i18n.hpp"

using namespace tavro;

// One row of the tier table: the profile setting as typed, the card's memory in MB and its name,
// then the expected tier and whether it counts as an automatic choice.
struct TierCase {
  std::string profile;
  int64_t vram;
  std::string name, tier;
  bool automatic;
};

// GoogleTest finds this by argument lookup and names a failing row with it, for example
// "auto/10499/card"; without it the row would be printed as raw bytes.
void PrintTo(const TierCase& c, std::ostream* os) { *os << c.profile << "/" << c.vram << "/" << c.name; }

class TierChoice : public ::testing::TestWithParam<TierCase> {};

// Main memory is fixed at 65536 MB, well above the limit that lowers the LLM settings, so the rows
// differ by card and profile alone. The card's size must come back unchanged, even when it is 0.
TEST_P(TierChoice, PicksTier) {
  auto c = GetParam();
  Tuning t = tuningForRAM(c.profile, "", c.vram, c.name, 65536);
  EXPECT_EQ(t.Tier, c.tier);
  EXPECT_EQ(t.Auto, c.automatic);
  EXPECT_EQ(t.VramMB, c.vram);
  EXPECT_EQ(t.RamMB, 65536);
}

// For a plain name the automatic limits lie at 10500, 14500 and 20000 MB: 10499 still gives 8gb
// and 10500 gives 12gb. An unknown size of 0 gives 12gb, even with 4090 in the name. An empty
// profile means auto, but the match is exact: "Auto", " auto" and the unlisted "32gb" count as
// manual and fall to 12gb despite 24564 MB. A listed tier wins over the card's size, as "4090"
// does with 8000 MB.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, TierChoice,
    ::testing::Values(TierCase{"auto", 24564, "NVIDIA GeForce RTX 4090", "4090", true},
                      TierCase{"auto", 8000, "NVIDIA GeForce RTX 5090", "4090", true},
                      // the name's tier only with its memory: a 4090 Laptop GPU has 16 GB
                      TierCase{"auto", 16376, "NVIDIA GeForce RTX 4090 Laptop GPU", "16gb", true},
                      TierCase{"auto", 19999, "NVIDIA GeForce RTX 4090", "16gb", true},
                      TierCase{"auto", 20000, "NVIDIA GeForce RTX 4090 D", "4090", true},
                      TierCase{"auto", 24463, "NVIDIA GeForce RTX 5090 Laptop GPU", "4090", true},
                      TierCase{"", 16376, "card", "16gb", true}, TierCase{"auto", 12282, "card", "12gb", true},
                      TierCase{"auto", 10240, "card", "8gb", true}, TierCase{"auto", 10499, "card", "8gb", true},
                      TierCase{"auto", 10500, "card", "12gb", true}, TierCase{"auto", 14499, "card", "12gb", true},
                      TierCase{"auto", 14500, "card", "16gb", true}, TierCase{"auto", 19999, "card", "16gb", true},
                      TierCase{"auto", 20000, "card", "24gb", true}, TierCase{"auto", 20480, "card", "24gb", true},
                      TierCase{"auto", 0, "RTX 4090", "12gb", true}, TierCase{"Auto", 24564, "x", "12gb", false},
                      TierCase{" auto", 24564, "x", "12gb", false}, TierCase{"32gb", 24564, "x", "12gb", false},
                      TierCase{"8gb", 24564, "x", "8gb", false}, TierCase{"4090", 8000, "x", "4090", false}));

// Lookups go through at(), so a renamed tier or resolution throws and fails the test instead of
// yielding a default.
TEST(Tuning, TierTableAndFrameBudgets) {
  auto& t = tiers();
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t.at("8gb").Chunks, 8000);
  EXPECT_EQ(t.at("8gb").MaxOctree, 384);
  EXPECT_EQ(t.at("16gb").OctreeNorm, 448);
  EXPECT_EQ(t.at("24gb").Manifest, "24gb");
  EXPECT_FALSE(t.at("24gb").UnloadLLM);
  EXPECT_EQ(t.at("16gb").KeepAlive, "10m");
  EXPECT_EQ(t.at("8gb").CtxLen, 32768);
  EXPECT_EQ(t.at("4090").ImageUnet, "z_image_turbo_bf16.safetensors");
  EXPECT_EQ(t.at("4090").ImageClip, "qwen_3_4b.safetensors");
  EXPECT_EQ(t.at("12gb").ImageClip, "qwen_3_4b_fp8_mixed.safetensors");
  EXPECT_EQ(t.at("8gb").VideoSegment, 49);
  // The Tier field repeats the map key, and a Tuning reports its tier through that field, so the
  // two must not drift apart.
  for (auto& [k, v] : t) EXPECT_EQ(v.Tier, k);
  EXPECT_EQ(videoPixels().at("360p"), 235520);
  EXPECT_EQ(videoPixels().at("480p"), 399360);
  EXPECT_EQ(videoPixels().at("540p"), 522240);
}

// Under 24000 MB of main memory even the 24gb tier gets a 1m keep-alive, a 32768 context and
// unloading; 23999 is limited and 24000 is not. A size of 0 means unknown and limits nothing.
TEST(Tuning, MainMemoryRuleAndChunks) {
  struct Case {
    int64_t ram;
    std::string chunks;
    std::string keep;
    int64_t ctx, chunksOut;
    bool unload;
  };
  // A chunk setting counts only as a plain positive number: "50000" is taken, while an empty text,
  // "0", "-5", "many" and " 50000" with its leading blank leave the tier's 64000.
  for (auto c : {Case{16304, "", "1m", 32768, 64000, true}, Case{23999, "50000", "1m", 32768, 50000, true},
                 Case{24000, "0", "30m", 65536, 64000, false}, Case{0, "-5", "30m", 65536, 64000, false},
                 Case{65536, "many", "30m", 65536, 64000, false}, Case{65536, " 50000", "30m", 65536, 64000, false}}) {
    Tuning t = tuningForRAM("24gb", c.chunks, 24564, "x", c.ram);
    EXPECT_EQ(t.KeepAlive, c.keep) << c.ram;
    EXPECT_EQ(t.CtxLen, c.ctx) << c.ram;
    EXPECT_EQ(t.UnloadLLM, c.unload) << c.ram;
    EXPECT_EQ(t.Chunks, c.chunksOut) << c.chunks;
  }
}

// With the LLM on the card, it is unloaded when the model's larger size plus 12 GB exceeds the
// card: (20 + 12) * 1024 = 32768 MB for the big one, (10 + 12) * 1024 = 22528 MB for the small
// one.
TEST(Tuning, PlacementAndModelSize) {
  CatalogLLM big{"b", "Big", "b:1", 18, 20, true, "", "", false};
  CatalogLLM small{"s", "Small", "s:1", 8, 10, true, "", "", false};
  // split on the 8gb tier with little memory: the placement rule comes last
  Tuning t = tuningForRAM("8gb", "", 8192, "x", 16384);
  t.LLMPlace = "split";
  // A null model is allowed: the placement rule still runs, only without a model's name and size.
  t.withLLM(nullptr);
  EXPECT_FALSE(t.UnloadLLM);
  t = tuningForRAM("24gb", "", 24564, "x", 65536);
  t.LLMPlace = "gpu";
  t.withLLM(&big);
  EXPECT_TRUE(t.UnloadLLM);  // 32768 > 24564
  EXPECT_EQ(t.LLM, "Big");
  t = tuningForRAM("24gb", "", 24564, "x", 65536);
  t.LLMPlace = "gpu";
  t.withLLM(&small);
  EXPECT_FALSE(t.UnloadLLM);  // 22528 fits
  t = tuningForRAM("24gb", "", 0, "x", 65536);
  t.LLMPlace = "gpu";
  t.withLLM(&big);
  EXPECT_FALSE(t.UnloadLLM);  // card size unknown
}

// "auto", an empty text and an unlisted value such as "720p" fall back to the tier's own
// resolution, which is 360p on 8gb and 480p on 12gb. The pixel budget follows the resolution
// chosen. The card size of 1 MB plays no part, since the tier is named outright.
TEST(Tuning, VideoResolution) {
  struct Case {
    std::string tier, res, want;
    int64_t px;
  };
  for (auto c : {Case{"4090", "360p", "360p", 235520}, Case{"8gb", "auto", "360p", 235520},
                 Case{"12gb", "720p", "480p", 399360}, Case{"16gb", "540P", "540p", 522240},
                 Case{"16gb", "", "540p", 522240}}) {
    Tuning t = tuningForRAM(c.tier, "", 1, "x", 65536);
    t.withVideoRes(c.res);
    EXPECT_EQ(t.VideoRes, c.want) << c.res;
    EXPECT_EQ(t.VideoPixels, c.px) << c.res;
  }
  // A Tuning without a tier still gets a usable resolution, 480p.
  Tuning t;
  t.withVideoRes("auto");
  EXPECT_EQ(t.VideoRes, "480p");
  EXPECT_EQ(t.VideoPixels, 399360);
}

TEST(Tuning, DescriptionAndLabels) {
  // The language is process-wide and the description is built in the language set at that moment,
  // so the switch comes before the Tuning is made and is undone below for the tests that follow.
  hwtest::english(true);
  Tuning t = tuningForRAM("auto", "", 24564, "NVIDIA GeForce RTX 3090", 65536);
  t.LLMPlace = "gpu";
  t.withLLM(nullptr);
  t.withVideoRes("auto");
  EXPECT_EQ(t.Description,
            "automatic: 24 GB+ · images int8 · video 540p · grid 512, high up to 512 · 3D chunk 64000 · local LLM "
            "stays in VRAM · LLM context 64k");
  EXPECT_EQ(tierLabel("8gb"), "up to 10 GB");
  EXPECT_EQ(tierLabel("32gb"), "");
  hwtest::english(false);
  // The AMD flag comes from the card's name, as no vendor is passed. Main memory of 16000 MB
  // brings the context down to 32k, and 540p is the tier's default because withVideoRes is not
  // called here.
  t = tuningForRAM("4090", "", 24564, "AMD Radeon RX 7900 XTX", 16000);
  EXPECT_TRUE(t.AMD);
  t.LLMPlace = "ram";
  CatalogLLM m{"x", "Gemma", "g", 1, 1, true, "", "", false};
  t.withLLM(&m);
  EXPECT_EQ(t.Description,
            "вручную: RTX 4090 · Radeon (ROCm) · картинки bf16 (полная точность) · видео 540p · сетка 512, high до 512 "
            "· чанк 3D 64000 · Gemma — локальная LLM в оперативной памяти · контекст LLM 32k");
  EXPECT_EQ(tierLabel("4090"), "RTX 4090");
}

// The placement setting is trimmed and lowercased: " GPU " becomes "gpu" and "Split" becomes
// "split". A model tag that the catalog lacks leaves LLM empty rather than failing.
TEST(Tuning, FromTheAppSettingsCatalogAndMachine) {
  hwtest::Rig r;
  r.machine.setRAM(65536);
  r.card(24564, "NVIDIA GeForce RTX 3090");
  r.set({{"GPU_PROFILE", "auto"}, {"LOCAL_MODEL", "auto"}, {"LLM_PLACEMENT", " GPU "}, {"VIDEO_RES", "360p"},
         {"MESH_NUM_CHUNKS", "50000"}});
  Tuning t = r.tuning(24564);
  EXPECT_EQ(t.Tier, "24gb");
  EXPECT_EQ(t.RamMB, 65536);
  EXPECT_EQ(t.LLMPlace, "gpu");
  EXPECT_EQ(t.LLM, "Gemma 4 26B-A4B abliterated (MoE)");  // the automatic choice for 24 GB + 64 GB
  EXPECT_TRUE(t.UnloadLLM);                               // (20 + 12) GB do not fit in 24
  EXPECT_EQ(t.VideoRes, "360p");
  EXPECT_EQ(t.Chunks, 50000);
  r.set({{"LLM_PLACEMENT", "Split"}, {"LOCAL_MODEL", "my/own:tag"}});
  t = r.tuning(24564);
  EXPECT_EQ(t.LLMPlace, "split");
  EXPECT_FALSE(t.UnloadLLM);
  EXPECT_EQ(t.LLM, "");  // not in the catalog
}
