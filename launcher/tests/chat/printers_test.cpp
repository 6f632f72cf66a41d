/*
 * Pins how the printer list in config/printers.json is loaded, saved, summarised and handed to the
 * 3D tool as valves. Tests that need an installation build a fresh hwtest::Rig, overwrite or
 * remove JSON files below its root and compare what comes back, often down to the exact text.
 * Slicer detection runs on a temporary tree of small scripts instead. Summaries and preset texts
 * depend on the language chosen with hwtest::english, so a test sets it before it compares such
 * text.
 */
#include "chat/printers.hpp"

#include <gtest/gtest.h>

#include "support/rig.hpp"

using namespace tavro;
namespace fs = std::filesystem;

namespace {

// Only a file with execute permission counts as an installed slicer, so the script gets its mode
// here; a plain testutil::put serves as the counterexample.
void program(const fs::path& p) {
  testutil::put(p, "#!/bin/sh\n");
  fs::permissions(p, fs::perms::owner_all);
}

}  // namespace

// A save must lose nothing the types hold and write nothing they do not: the shipped file comes
// back byte for byte, a hand-written one without its unknown members.
TEST(Printers, TheShippedFileRoundTripsAndUnknownMembersAreDropped) {
  hwtest::Rig r;
  hwtest::english(false);
  auto c = loadPrinters(r.app->p);
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_EQ(c.value.Default, "bambu-p1s");
  ASSERT_EQ(c.value.Printers.size(), 2u);
  // Read before the save, because savePrinters writes to the same path.
  std::string shipped = testutil::get(r.app->p.Root / "config/printers.json");
  ASSERT_FALSE(savePrinters(r.app->p, c.value));
  EXPECT_EQ(testutil::get(r.app->p.Root / "config/printers.json"), shipped) << "same members, same order";

  // The types have no place for "extra" and "odd", so the load accepts both and the save cannot
  // write them back.
  testutil::put(r.app->p.Root / "config/printers.json",
                R"({"default": "a", "extra": 1, "printers": [{"id": "a", "name": "A", "type": "fdm", "odd": true}]})");
  c = loadPrinters(r.app->p);
  ASSERT_FALSE(c.err);
  ASSERT_FALSE(savePrinters(r.app->p, c.value));
  auto back = nlohmann::ordered_json::parse(testutil::get(r.app->p.Root / "config/printers.json"));
  EXPECT_FALSE(back.contains("extra"));
  EXPECT_FALSE(back.contains("_comment")) << "an empty comment is left out";
  EXPECT_FALSE(back["printers"][0].contains("odd"));
  EXPECT_TRUE(back["printers"][0]["slicer_args"].is_null()) << "read without it, written back as null";
  EXPECT_FALSE(fs::exists(r.app->p.Root / "config/printers.json.tmp"));

  testutil::put(r.app->p.Root / "config/printers.json", "{broken");
  // rfind from position 0 can only match at the start, so a result of 0 means the message begins
  // with the file name.
  EXPECT_EQ(loadPrinters(r.app->p).err.message().rfind("printers.json: ", 0), 0u);
  fs::remove(r.app->p.Root / "config/printers.json");
  // A missing file has its own error, apart from a broken one; toolPrinterValves treats the two
  // differently.
  EXPECT_TRUE(loadPrinters(r.app->p).err.is(errNotExist()));
}

// Decoding one printer does not fail on a bad member. In "nozzles" and "materials" a wrong entry
// is dropped, but in "build" it becomes 0, since dropping "wide" from ["wide", 200, null] would
// move 200 into the first place. The colour count 4.7 is cut to 4, not rounded.
TEST(Printers, MembersOfTheWrongKindReadAsTheirDefaults) {
  Printer pr = decodePrinter(json::parse(R"({"id": "p", "build": ["wide", 200, null], "nozzle": "0.4",
      "nozzles": [0.4, "0.6", 0.8], "materials": ["PLA", 1], "colors": 4.7, "enclosed": "yes", "slicer_args": "-x"})"));
  EXPECT_EQ(pr.ID, "p");
  EXPECT_EQ(pr.Build, (std::vector<double>{0, 200, 0})) << "each size keeps its place";
  EXPECT_EQ(pr.Nozzle, 0);
  EXPECT_EQ(pr.Nozzles, (std::vector<double>{0.4, 0.8}));
  EXPECT_EQ(pr.Materials, std::vector<std::string>{"PLA"});
  EXPECT_EQ(pr.Colors, 4);
  EXPECT_FALSE(pr.Enclosed);
  EXPECT_FALSE(pr.SlicerArgs) << "written back as null";
  EXPECT_EQ(decodePrinter(json::parse(R"({"build": "big"})")).Build, (std::vector<double>{0, 0, 0}));
  // An empty list is still a list: it is held as an empty vector, while the text "-x" above leaves
  // SlicerArgs unset.
  EXPECT_EQ(decodePrinter(json::parse(R"({"slicer_args": []})")).SlicerArgs, std::vector<std::string>{});
}

TEST(Printers, SummariesNameTypeVolumeNozzleColoursAndTheSlicer) {
  hwtest::english(true);
  // The last member is the path of the program found. Bambu Studio has none here, so its summary
  // adds "(not installed)".
  std::vector<Slicer> list{{"bambu-studio", "Bambu Studio", "", "", ""}, {"prusa-slicer", "PrusaSlicer", "", "", "/x"}};
  // With no nozzle, colours or slicer set the summary stops after the volume. Sizes are rounded to
  // whole millimetres: 211.68 gives 212 and 118.37 gives 118.
  Printer resin;
  resin.Type = "resin";
  resin.Build = {211.68, 118.37, 220};
  EXPECT_EQ(resin.Summary(list), "Resin · 212×118×220 mm");
  hwtest::Rig r;
  auto c = loadPrinters(r.app->p);
  ASSERT_FALSE(c.err);
  EXPECT_EQ(c.value.Printers[0].Summary(list), "FDM · 256×256×256 mm · nozzle 0.4 · 4 colors · Bambu Studio (not installed)");
  EXPECT_EQ(c.value.Printers[1].Summary(list), "FDM · 250×220×270 mm · nozzle 0.4 · PrusaSlicer");
  hwtest::english(false);
  // in Russian the size has the page's decimal comma, as the printer form shows it
  EXPECT_EQ(c.value.Printers[1].Summary(list), "FDM · 250×220×270 мм · сопло 0,4 · PrusaSlicer");
}

TEST(Printers, SlicersAreFoundByTheirOwnProgramNamesOnly) {
  testutil::TempDir d;
  fs::path bin = d.path / "bin", flat = d.path / "flatpak", apps = d.path / "Applications";
  program(bin / "prusa-slicer");
  program(bin / "orca-slicer-helper");           // not the slicer's own name
  testutil::put(bin / "bambu-studio", "text\n");  // not a program
  program(flat / "com.bambulab.BambuStudio");
  program(apps / "UltiMaker-Cura-5.10.0-linux-X64.AppImage");
  program(apps / "UltiMaker-Cura-5.8.0-linux-X64.AppImage");
  // The first list holds directories searched for programs by exact name, the second those
  // searched for AppImages, whose names carry a version.
  auto found = detectSlicers({{bin, flat}, {apps}});
  // The result has one entry per slicer in a fixed order, found or not; the missing orca-slicer
  // keeps its place with no path.
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0].ID, "bambu-studio");
  // The text file bin/bambu-studio is passed over because it is not executable, and the search
  // goes on to the flatpak directory.
  EXPECT_EQ(found[0].Exe, (flat / "com.bambulab.BambuStudio").string());
  EXPECT_EQ(found[1].Exe, "") << "orca-slicer";
  EXPECT_EQ(found[2].Exe, (bin / "prusa-slicer").string());
  // Names are compared as text, not as versions: after "5." the character 8 sorts behind 1, so
  // 5.8.0 is taken over 5.10.0.
  EXPECT_EQ(found[3].Exe, (apps / "UltiMaker-Cura-5.8.0-linux-X64.AppImage").string()) << "last in character order";
}

TEST(Printers, TheToolValvesAndThePresets) {
  hwtest::Rig r;
  r.set({{"AUTO_OPEN_SLICER", "YES"}});
  // orca-slicer comes without a path and is therefore left out of slicers_json.
  json v = toolPrinterValves(r.app->p, *r.app->config(), {{"cura", "", "", "", "/opt/cura"}, {"orca-slicer", "", "", "", ""}});
  EXPECT_EQ(v["slicers_json"], R"({"cura":"/opt/cura"})");
  EXPECT_EQ(v["auto_open_slicer"], true);
  EXPECT_EQ(v["prints_dir"], (r.app->p.Data / "prints").string());
  // The valve is a string that itself holds JSON, so it takes a second parse.
  EXPECT_EQ(json::parse(v["printers_json"].get<std::string>())["default"], "bambu-p1s");
  // No file at all is a valid state: the tool gets an empty list, not a missing valve.
  fs::remove(r.app->p.Root / "config/printers.json");
  v = toolPrinterValves(r.app->p, *r.app->config(), {});
  EXPECT_EQ(v["printers_json"], R"({"default":"","printers":[]})");

  hwtest::english(true);
  auto presets = printerPresets(r.app->p);
  ASSERT_TRUE(presets.has_value());
  EXPECT_EQ(presets->size(), 33u);
  // Each preset is a JSON text of its own, with its materials already in the chosen language.
  json resin = json::parse(presets->back());
  EXPECT_EQ(resin["materials"], json({"Standard resin", "ABS-like", "8K"}));
  EXPECT_FALSE(resin.contains("id"));
  hwtest::english(false);
  testutil::put(r.app->p.Root / "config/printer_presets.json", "[");
  EXPECT_FALSE(printerPresets(r.app->p).has_value());
}

// A printers.json that is there but cannot be read cleanly sends no printer list: the 3D tool keeps
// the printers it holds, the failure goes back to the caller, and the other valves still go.
TEST(Printers, AFileThatCannotBeReadCleanlyLeavesTheToolsPrintersAsTheyAre) {
  // Unlike decodePrinter, which quietly reads a quoted nozzle as 0, the valves count such a file
  // as unread.
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"a nozzle in quotes", R"({"default": "a", "printers": [{"id": "a", "name": "A", "nozzle": "0.6"}]})"},
      {"a syntax error", R"({"default": "a", "printers": [)"},
      {"no object", "[]"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    hwtest::Rig r;
    testutil::put(r.app->p.Root / "config/printers.json", c.text);
    Error unread;
    json v = toolPrinterValves(r.app->p, *r.app->config(), {{"cura", "", "", "", "/opt/cura"}}, &unread);
    // The key itself must be absent, since an empty list is what a missing file sends.
    EXPECT_FALSE(v.contains("printers_json")) << v.dump();
    ASSERT_TRUE(unread);
    EXPECT_EQ(unread.message().rfind("printers.json: ", 0), 0u) << unread.message();
    EXPECT_EQ(v["slicers_json"], R"({"cura":"/opt/cura"})");
    EXPECT_EQ(v["prints_dir"], (r.app->p.Data / "prints").string());
    EXPECT_EQ(testutil::get(r.app->p.Root / "config/printers.json"), c.text) << "the file is left as it is";
  }
  // a file that reads cleanly, or none at all, is what the tool gets
  hwtest::Rig r;
  // Starts out as a failure, so the check after the call proves that a clean read clears it.
  Error unread = Error::make("left over");
  EXPECT_TRUE(toolPrinterValves(r.app->p, *r.app->config(), {}, &unread).contains("printers_json"));
  EXPECT_FALSE(unread);
  fs::remove(r.app->p.Root / "config/printers.json");
  EXPECT_EQ(toolPrinterValves(r.app->p, *r.app->config(), {}, &unread)["printers_json"], R"({"default":"","printers":[]})");
  EXPECT_FALSE(unread);
}

// Reads the presets straight from the source tree, so a bad entry added there fails here under its
// own name.
TEST(Printers, EveryShippedPresetHasAUsableShapeOrNone) {
  json file = json::parse(testutil::get(fs::path(TAVRO_SOURCE_DIR) / "config/printer_presets.json"));
  ASSERT_EQ(file["presets"].size(), 33u);
  for (auto& p : file["presets"]) {
    SCOPED_TRACE(p["name"].get<std::string>());
    json b = p["build"];
    ASSERT_TRUE(b.is_array());
    // a volume not known for certain stays empty, never a guess of zeros
    EXPECT_TRUE(b.empty() || b.size() == 3u);
    for (auto& v : b) EXPECT_GT(v.get<double>(), 0.0);
    // A resin printer has no nozzle and no slicer: nozzle is 0 and a "nozzles" list must not be
    // there at all.
    if (p["type"] == "resin") {
      EXPECT_EQ(p["nozzle"], 0);
      EXPECT_EQ(p["slicer"], "");
      EXPECT_FALSE(p.contains("nozzles"));
    } else {
      EXPECT_EQ(p["type"], "fdm");
      EXPECT_GT(p["nozzle"].get<double>(), 0.0);
      EXPECT_NE(p["slicer"], "");
    }
  }
}
