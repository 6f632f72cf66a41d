// The printers route of the panel: who may use it, the document, and each operation on the file.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/panelrig.hpp"

using namespace tavro;
using paneltest::Answer;
using paneltest::PanelRig;
namespace fs = std::filesystem;

namespace {

// Sent with each request that must pass the administrator check. The refusal test builds its own
// headers, with other tokens.
const std::map<std::string, std::string> admin{{"Authorization", "Bearer fake-admin-token"},
                                               {"Content-Type", "application/json"}};

// Sends the body through the panel's HTTP route, so status, answer and file are checked as a
// client would cause them. A text that is not JSON, or whose exact spelling matters, goes through
// rig.fetch instead.
Answer op(PanelRig& rig, const json& body) { return rig.fetch("POST", "/_tavro/api/printers", admin, body.dump()); }

// Reads the disk rather than the GET document, so a check sees what was stored and not what the
// route shows. A missing or broken file makes json::parse throw, which fails the test.
json file(PanelRig& rig) { return json::parse(testutil::get(rig.app->p.Root / "config/printers.json")); }

// Keeps the order of the list, so comparisons also pin where a printer stands. The document must
// have "printers", with a text id in each entry.
std::vector<std::string> ids(const json& doc) {
  std::vector<std::string> out;
  for (auto& p : doc["printers"]) out.push_back(p["id"]);
  return out;
}

// A profile that the save operation accepts as it stands, provided the name is not blank. An empty
// id asks for a new printer, an id already in the file replaces that printer, and any other id is
// taken over as given.
json printer(const std::string& id, const std::string& name, const std::string& type = "fdm",
             const std::string& logo = "") {
  return json{{"id", id}, {"name", name}, {"logo", logo}, {"type", type}, {"build", {200, 200, 200}}, {"nozzle", 0.4}};
}

}  // namespace

// Each token is tried with reading and with writing. The POST carries an operation an
// administrator could carry out, since the route stores even an unknown id as default; if the
// check were skipped, the file would change and the last comparison would show it.
TEST(PrintersRoute, OnlyAdministratorsReadOrChangeThePrinters) {
  PanelRig rig;
  std::string before = testutil::get(rig.app->p.Root / "config/printers.json");
  for (auto* token : {"fake-user-token", "fake-failing-token"}) {
    std::map<std::string, std::string> h{{"Authorization", std::string("Bearer ") + token}};
    for (auto* method : {"GET", "POST"}) {
      Answer a = rig.fetch(method, "/_tavro/api/printers", h, R"({"op":"default","id":"x"})");
      EXPECT_EQ(a.status, 403) << token << " " << method;
      EXPECT_EQ(json::parse(a.body), json({{"error", "administrator rights needed"}}));
    }
  }
  EXPECT_EQ(testutil::get(rig.app->p.Root / "config/printers.json"), before) << "nothing written";
}

TEST(PrintersRoute, TheDocumentListsPrintersSlicersAndPresets) {
  // An unusual spelling of the setting, so the check of "auto_open" can tell the stored text from
  // a normalised yes or true.
  PanelRig rig(EnvMap{{"AUTO_OPEN_SLICER", "Yes"}});
  Answer a = rig.fetch("GET", "/_tavro/api/printers", admin);
  ASSERT_EQ(a.status, 200) << a.body;
  json doc = json::parse(a.body);
  EXPECT_EQ(doc["default"], "bambu-p1s");
  EXPECT_EQ(ids(doc), (std::vector<std::string>{"bambu-p1s", "prusa-core-one-plus-g2"}));
  json p1s = doc["printers"][0];
  EXPECT_EQ(p1s["colors"], 4);
  // rfind with position 0 is a prefix test: it gives 0 when the text starts so and npos otherwise.
  // What follows the slicer's name in the summary is left open.
  EXPECT_EQ(p1s["summary"].get<std::string>().rfind("FDM · 256×256×256 mm · nozzle 0.4 · 4 colors · Bambu Studio", 0), 0u)
      << p1s["summary"];
  ASSERT_EQ(doc["slicers"].size(), 4u);
  EXPECT_EQ(doc["slicers"][0]["ID"], "bambu-studio");
  // "Users" holds the names of the printers set to this slicer, not their ids, and is null instead
  // of an empty list when there are none.
  EXPECT_EQ(doc["slicers"][0]["Users"], json({"Bambu Lab P1S AMS Combo"}));
  EXPECT_TRUE(doc["slicers"][1]["Users"].is_null()) << "no printer uses OrcaSlicer";
  for (auto& s : doc["slicers"])
    for (auto* k : {"ID", "Name", "Logo", "URL", "Exe", "Users"}) EXPECT_TRUE(s.contains(k)) << k;
  // The count follows config/printer_presets.json in the rig, so adding or removing a preset there
  // means changing this number.
  EXPECT_EQ(doc["presets"].size(), 33u);
  EXPECT_FALSE(doc["presets"][0].contains("_comment"));
  EXPECT_EQ(doc["file"], (rig.app->p.Root / "config/printers.json").string());
  EXPECT_EQ(doc["auto_open"], "Yes") << "as stored";
  EXPECT_EQ(doc["local"], false);
  EXPECT_FALSE(doc.contains("error"));

  // The presets are read anew for each request. Without their file the member is null and the rest
  // of the document still comes.
  fs::remove(rig.app->p.Root / "config/printer_presets.json");
  EXPECT_TRUE(json::parse(rig.fetch("GET", "/_tavro/api/printers", admin).body)["presets"].is_null());
}

// A slicer found on the disk is named by the disk's bytes, which need not be UTF-8.
TEST(PrintersRoute, ASlicerPathThatIsNotUtf8IsShownWithAReplacementCharacter) {
  PanelRig rig({}, [](PanelEnv& env) {
    // Replaces the search for installed slicers, so the path does not depend on the machine
    // running the test.
    env.actions.slicers = [](bool) {
      // The byte E9 opens a three-byte sequence in UTF-8, but a slash follows, so the path is
      // invalid. By default the JSON library throws when it writes such a string; the 200 below
      // shows the route avoids that.
      return std::vector<Slicer>{{"bambu-studio", "Bambu Studio", "bambulab", "https://bambulab.com", "/opt/caf\xe9/bambu-studio"}};
    };
  });
  Answer a = rig.fetch("GET", "/_tavro/api/printers", admin);
  ASSERT_EQ(a.status, 200) << a.body;
  // The one bad byte becomes one U+FFFD, and the slash after it survives.
  EXPECT_EQ(json::parse(a.body)["slicers"][0]["Exe"], "/opt/caf\uFFFD/bambu-studio");
}

// Every case gets a fresh rig, so each starts from the same two printers with bambu-p1s as
// default, and the order of the cases does not matter.
TEST(PrintersRoute, EachOperationChangesTheFileAsItShould) {
  struct Case {
    const char* what;
    json body;
    long status;
    // Left empty, the text is not compared: the printer that is not an object is checked here by
    // its status alone.
    std::string error;                 // the answer's text on a refusal
    std::vector<std::string> printers;  // ids afterwards
    // The default afterwards. Deleting the default printer passes it on to the one that is left,
    // deleting another leaves it alone, and setting it to an unknown id such as "nobody" stores
    // that id as given.
    std::string dflt;
  } cases[] = {
      {"a blank name", {{"op", "save"}, {"printer", printer("", "  ")}}, 400, "Enter the printer's name",
       {"bambu-p1s", "prusa-core-one-plus-g2"}, "bambu-p1s"},
      {"an unknown op", {{"op", "rename"}, {"id", "bambu-p1s"}}, 400, "op", {"bambu-p1s", "prusa-core-one-plus-g2"},
       "bambu-p1s"},
      {"a printer that is not an object", {{"op", "save"}, {"printer", "P1S"}}, 400, "", {"bambu-p1s", "prusa-core-one-plus-g2"},
       "bambu-p1s"},
      {"a new id given", {{"op", "save"}, {"printer", printer("my-voron", "Voron")}}, 200, "",
       {"bambu-p1s", "prusa-core-one-plus-g2", "my-voron"}, "bambu-p1s"},
      {"the default deleted", {{"op", "delete"}, {"id", "bambu-p1s"}}, 200, "", {"prusa-core-one-plus-g2"},
       "prusa-core-one-plus-g2"},
      {"another deleted", {{"op", "delete"}, {"id", "prusa-core-one-plus-g2"}}, 200, "", {"bambu-p1s"}, "bambu-p1s"},
      {"an unknown default", {{"op", "default"}, {"id", "nobody"}}, 200, "", {"bambu-p1s", "prusa-core-one-plus-g2"},
       "nobody"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelRig rig;
    Answer a = op(rig, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(json::parse(a.body)["error"], c.error);
    }
    if (c.status == 200) {
      EXPECT_EQ(json::parse(a.body), json({{"ok", true}}));
    }
    json f = file(rig);
    EXPECT_EQ(ids(f), c.printers);
    EXPECT_EQ(f["default"], c.dflt);
    EXPECT_TRUE(f.contains("_comment")) << "the comment is kept";
  }
}

// A build volume, a colour count and nozzles the 3D tool can take, or a refusal that says why; a
// profile without a colour count is one colour, as the tool reads it.
TEST(PrintersRoute, ASavedProfileHasItsSizesColoursAndNozzlesOrIsRefusedWithTheReason) {
  // The full texts of the refusals, compared exactly; a change of wording in the route has to be
  // made here too.
  const std::string sizes = "Build volume: three sizes X × Y × Z above 0 mm are needed",
                    colours = "Colours: a whole number from 1 is needed",
                    nozzles = "Nozzles: sizes from 0.1 to 2 mm (the installed one 0 when there is none)";
  // Overwrites whole top-level members of a good profile, so each case differs from it in what it
  // names. update() needs an object, hence json::object() for no change.
  auto with = [](json change) {
    json p = printer("", "Shelf");
    p.update(change);
    return p;
  };
  struct Case {
    const char* what;
    json printer;
    std::string error;  // empty: saved
  } cases[] = {
      {"sizes with fractions and four colours", with({{"build", {220, 220.5, 250}}, {"colors", 4}}), ""},
      {"no colour count", with(json::object()), ""},
      {"a size of 0", with({{"build", {0, 220, 250}}}), sizes},
      {"a negative size", with({{"build", {220, -1, 250}}}), sizes},
      {"a size as text", with({{"build", {"250", 220, 250}}}), sizes},
      {"a size that is null", with({{"build", {220, 220, nullptr}}}), sizes},
      {"two sizes", with({{"build", {220, 220}}}), sizes},
      {"four sizes", with({{"build", {220, 220, 250, 1}}}), sizes},
      {"no build volume", [] {
         // update() can replace a member but not remove one, so this case erases it by hand.
         json p = printer("", "Shelf");
         p.erase("build");
         return p;
       }(), sizes},
      {"0 colours", with({{"colors", 0}}), colours},
      {"negative colours", with({{"colors", -2}}), colours},
      {"2.5 colours", with({{"colors", 2.5}}), colours},
      {"colours as text", with({{"colors", "2"}}), colours},
      {"no nozzle on a resin printer", with({{"nozzle", 0}, {"type", "resin"}}), ""},
      {"a nozzle of 4 mm", with({{"nozzle", 4}}), nozzles},
      {"a nozzle as text", with({{"nozzle", "0.4"}}), nozzles},
      {"a list with 0", with({{"nozzles", {0.4, 0}}}), nozzles},
      {"a list that is not one", with({{"nozzles", 0.4}}), nozzles},
  };
  // The rule for nozzles has two halves: the installed "nozzle" may be 0, as on the resin printer,
  // while a 0 inside the "nozzles" list is refused. 4 mm fails because it is above the limit of 2.
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    PanelRig rig;
    std::string before = testutil::get(rig.app->p.Root / "config/printers.json");
    Answer a = op(rig, {{"op", "save"}, {"printer", c.printer}});
    if (c.error.empty()) {
      ASSERT_EQ(a.status, 200) << a.body;
      // A new printer is appended, so the last entry is the one just saved.
      json saved = file(rig)["printers"].back();
      EXPECT_EQ(saved["build"], c.printer["build"]);
      // A case without "colors" expects 1 in the file: the count is filled in on saving, not left
      // out.
      EXPECT_EQ(saved["colors"], c.printer.value("colors", 1));
      continue;
    }
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(json::parse(a.body)["error"], c.error);
    EXPECT_EQ(testutil::get(rig.app->p.Root / "config/printers.json"), before) << "nothing written";
  }
  // the reason in the user's language
  PanelRig rig;
  // The language is set for the process, not for the rig. It goes back to English right after the
  // request, or later tests would compare their English texts with Russian ones.
  tavro::setLang("ru");
  Answer a = op(rig, {{"op", "save"}, {"printer", with({{"build", {0, 0, 0}}})}});
  tavro::setLang("en");
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(json::parse(a.body)["error"], "Область печати: нужны три размера X × Y × Z больше 0 мм");
}

// Each member has its kind or is null or absent; any other body is refused whole.
TEST(PrintersRoute, ABodyOfTheWrongShapeIsRefusedAndChangesNothing) {
  // One rig serves all the bodies, since none of them may change anything; the file is compared
  // once after the loop.
  PanelRig rig;
  std::string before = testutil::get(rig.app->p.Root / "config/printers.json");
  // The bodies go out as raw text to keep their spelling: "OP" and "Printer" show that another
  // letter case does not let a wrongly typed member through. The delete names a real printer and
  // fails on its "printer" member alone, so the shape is checked before anything is carried out.
  for (const char* body : {R"({"op":5})", R"({"OP":"default","id":[]})", R"({"op":"save","printer":"P1S"})",
                           R"({"op":"save","Printer":[]})", R"({"op":"delete","id":"bambu-p1s","printer":1})", "[]",
                           "\"op\""}) {
    Answer a = rig.fetch("POST", "/_tavro/api/printers", admin, body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(json::parse(a.body)["error"], "bad request: {\"op\", \"id\", \"printer\"} expected") << body;
  }
  EXPECT_EQ(testutil::get(rig.app->p.Root / "config/printers.json"), before);
  // The counterpart to the loop: a null "printer" counts as absent, and the operation goes
  // through.
  Answer a = rig.fetch("POST", "/_tavro/api/printers", admin, R"({"op":"default","id":"prusa-core-one-plus-g2","printer":null})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(file(rig)["default"], "prusa-core-one-plus-g2");
}

// The steps share one rig and build on each other: an edit with gaps, an edit with its own logo,
// then a save with no file at all.
TEST(PrintersRoute, SavingNormalisesTheTypeKeepsTheLogoAndFillsTheDefault) {
  PanelRig rig;
  // an existing id with an empty logo and an upper-case type
  json p1s = printer("bambu-p1s", "P1S renamed", "FDM", "");
  // Saving under an existing id replaces the entry in place: the printer stays at index 0 and the
  // list keeps its two entries.
  ASSERT_EQ(op(rig, {{"op", "save"}, {"printer", p1s}}).status, 200);
  json f = file(rig);
  EXPECT_EQ(f["printers"][0]["name"], "P1S renamed");
  EXPECT_EQ(f["printers"][0]["logo"], "bambulab") << "the stored logo is kept";
  EXPECT_EQ(f["printers"][0]["type"], "fdm");
  EXPECT_EQ(f["printers"][0]["slicer_args"], json::array()) << "a missing list becomes an empty one";
  EXPECT_EQ(f["printers"].size(), 2u);
  // A logo that is not empty wins over the stored one; an empty one alone means "keep".
  ASSERT_EQ(op(rig, {{"op", "save"}, {"printer", printer("bambu-p1s", "P1S", "resin", "own")}}).status, 200);
  EXPECT_EQ(file(rig)["printers"][0]["type"], "resin");
  EXPECT_EQ(file(rig)["printers"][0]["logo"], "own");

  // no file yet: the document says why, and the first save makes it with the new printer as default
  fs::remove(rig.app->p.Root / "config/printers.json");
  json doc = json::parse(rig.fetch("GET", "/_tavro/api/printers", admin).body);
  EXPECT_EQ(doc["printers"], json::array());
  EXPECT_TRUE(doc.contains("error"));
  // Taken before the save, to bracket the time in the new id between this reading and one made
  // afterwards.
  int64_t before = unixNow(*rig.app->clock);
  ASSERT_EQ(op(rig, {{"op", "save"}, {"printer", printer("", "Ender")}}).status, 200);
  f = file(rig);
  ASSERT_EQ(f["printers"].size(), 1u);
  std::string id = f["printers"][0]["id"];
  // Must hold before the next lines, which cut off the 8 characters of "printer-" and read the
  // rest as Unix seconds: "printer-1700000000" gives 1700000000.
  ASSERT_EQ(id.rfind("printer-", 0), 0u) << id;
  EXPECT_GE(std::stoll(id.substr(8)), before);
  EXPECT_LE(std::stoll(id.substr(8)), unixNow(*rig.app->clock));
  EXPECT_EQ(f["default"], id);
  EXPECT_FALSE(f.contains("_comment")) << "none was read";
}

TEST(PrintersRoute, ABrokenFileIsReportedAndNeverOverwritten) {
  PanelRig rig;
  fs::path f = rig.app->p.Root / "config/printers.json";
  testutil::put(f, "{\"default\": \"x\", \"printers\": [");
  json doc = json::parse(rig.fetch("GET", "/_tavro/api/printers", admin).body);
  // Just the prefix is compared, because the parser's own message follows it.
  EXPECT_EQ(doc["error"].get<std::string>().rfind("printers.json: ", 0), 0u) << doc["error"];
  // A change has to read the file first. When that fails it answers 500 and stops before writing,
  // so the half-finished text can still be repaired by hand.
  Answer a = op(rig, {{"op", "default"}, {"id", "x"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(json::parse(a.body)["error"].get<std::string>().rfind("printers.json: ", 0), 0u);
  EXPECT_EQ(testutil::get(f), "{\"default\": \"x\", \"printers\": [");
  // 400 and not 500, although the file is still broken: the request's shape is judged before the
  // file is read.
  EXPECT_EQ(op(rig, json::parse("[1]")).status, 400);
  EXPECT_EQ(rig.fetch("POST", "/_tavro/api/printers", admin, "{not json").status, 400);
}

// A hand-edited value of the wrong kind would read as a default, and the next change would
// write that default over it: the file is reported, never rewritten, and what fits is shown.
TEST(PrintersRoute, AValueOfTheWrongKindIsReportedAndTheFileNeverRewritten) {
  struct Case {
    const char* what;
    // Raw JSON text put into the printer with id "b", so a case can hold any kind of value.
    std::string printerMembers;  // of the second printer
    // Where the report must point, with indexes from 0: the second printer is printers[1], and
    // "0.6" in [0.4, "0.6"] is nozzles[1].
    std::string at;
  } cases[] = {
      {"a nozzle in quotes", R"("nozzle": "0.6")", "printers[1].nozzle"},
      {"a name that is a number", R"("name": 7)", "printers[1].name"},
      {"a nozzle list with a text", R"("nozzles": [0.4, "0.6"])", "printers[1].nozzles[1]"},
      {"a material that is a number", R"("materials": ["PLA", 3])", "printers[1].materials[1]"},
      {"a size in quotes", R"("build": [200, "200", 200])", "printers[1].build[1]"},
      {"colours as a word", R"("colors": "four")", "printers[1].colors"},
      {"slicer arguments as one text", R"("slicer_args": "--x")", "printers[1].slicer_args"},
  };
  for (auto& c : cases) {
    PanelRig rig;
    fs::path f = rig.app->p.Root / "config/printers.json";
    // For the first case the second printer becomes {"id": "b", "nozzle": "0.6"}. The text is kept
    // to compare the file with it character by character afterwards.
    std::string text = R"({"default": "a", "printers": [{"id": "a", "name": "A", "nozzle": 0.4}, {"id": "b", )" +
                       c.printerMembers + "}]}";
    testutil::put(f, text);
    json doc = json::parse(rig.fetch("GET", "/_tavro/api/printers", admin).body);
    ASSERT_TRUE(doc["error"].is_string()) << c.what;
    EXPECT_EQ(doc["error"], "printers.json: " + c.at + ": a value of the wrong kind") << c.what;
    EXPECT_EQ(ids(doc), (std::vector<std::string>{"a", "b"})) << c.what << ": what fits is still shown";
    // The id "b" exists and the request is well formed, so the refusal can come from the file
    // alone.
    Answer a = op(rig, {{"op", "default"}, {"id", "b"}});
    EXPECT_EQ(a.status, 500) << c.what;
    EXPECT_EQ(testutil::get(f), text) << c.what;
  }
  // the kinds the file has always held stay fine: nulls, whole numbers for sizes, no lists
  PanelRig rig;
  testutil::put(rig.app->p.Root / "config/printers.json",
                R"({"_comment": null, "default": "a", "printers": [{"id": "a", "name": "A", "build": [200, 180, 190.5],)"
                R"( "nozzle": 1, "nozzles": null, "slicer_args": null, "colors": 4, "enclosed": false}]})");
  json doc = json::parse(rig.fetch("GET", "/_tavro/api/printers", admin).body);
  EXPECT_FALSE(doc.contains("error")) << doc["error"];
  // The change is accepted too, so a null member does not block writing the way a wrong kind does.
  EXPECT_EQ(op(rig, {{"op", "default"}, {"id", "a"}}).status, 200);
}

// New printers saved within one second (a double click on Save) are two printers with two ids:
// deleting or editing one leaves the other as it was.
TEST(PrintersRoute, NewPrintersSavedInTheSameSecondGetTheirOwnIds) {
  // Declared before the rig, which keeps a pointer to it: locals are destroyed in reverse order,
  // so the clock outlives the rig.
  FakeClock clock;
  // With the test's clock in place of the real one, the saves do not drift into different seconds
  // on a slow machine.
  PanelRig rig({}, [&](PanelEnv& e) { e.app.clock = &clock; });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(op(rig, {{"op", "save"}, {"printer", printer("", "Voron")}}).status, 200);
  std::vector<std::string> made = ids(file(rig));
  ASSERT_EQ(made.size(), 5u);
  // The rig's own two printers come first and new ones are appended, so the three fresh ids start
  // at index 2.
  std::vector<std::string> fresh(made.begin() + 2, made.end());
  EXPECT_EQ(std::set<std::string>(fresh.begin(), fresh.end()).size(), 3u) << "one id each";
  for (auto& id : fresh) EXPECT_EQ(id.rfind("printer-", 0), 0u) << id;
  // The second is edited and the third deleted; the first, with the same original name, must come
  // through untouched.
  EXPECT_EQ(op(rig, {{"op", "save"}, {"printer", printer(fresh[1], "Voron 2.4")}}).status, 200);
  EXPECT_EQ(op(rig, {{"op", "delete"}, {"id", fresh[2]}}).status, 200);
  json f = file(rig);
  ASSERT_EQ(ids(f), (std::vector<std::string>{made[0], made[1], fresh[0], fresh[1]}));
  EXPECT_EQ(f["printers"][2]["name"], "Voron");
  EXPECT_EQ(f["printers"][3]["name"], "Voron 2.4");
}

// A change reads the file, alters the list and writes it back. If two of them overlapped, the
// later write would drop the earlier printer, so changes must run one after another.
TEST(PrintersRoute, SavesArrivingTogetherAreAllKept) {
  PanelRig rig;
  std::vector<std::thread> saves;
  for (int i = 0; i < 8; ++i)
    saves.emplace_back([&rig, i] {
      // Each thread uses its own id, p0 to p7, so no save replaces another's printer and the total
      // must be 2 + 8 = 10. The index is captured by value because the loop goes on changing it.
      EXPECT_EQ(op(rig, {{"op", "save"}, {"printer", printer("p" + std::to_string(i), "P" + std::to_string(i))}}).status,
                200);
    });
  // All threads must be joined before the file is counted and before the rig they refer to goes
  // away.
  for (auto& t : saves) t.join();
  EXPECT_EQ(file(rig)["printers"].size(), 10u) << "no save lost another's printer";
}

TEST(PrintersRoute, WhileTheStudioRunsAChangeIsPushedToThe3DTool) {
  PanelRig rig;
  // Searches the requests the fake chat server has recorded, where q[1] is the path and q[2] the
  // body. "printers_json" is JSON held as text, so the name is looked for as a substring, and each
  // name must be one that no other test uses.
  auto sentFor = [&](const std::string& name) {
    auto r = httpGet("http://127.0.0.1:" + std::to_string(paneltest::fakeChatPort()) + "/_fake/requests", std::chrono::seconds(5));
    if (!r.ok()) return false;
    for (auto& q : json::parse(r.value.body))
      if (q[1] == "/api/v1/tools/id/tavro_3d/valves/update" && q[2].is_object() &&
          q[2].value("printers_json", "").find(name) != std::string::npos)
        return true;
    return false;
  };
  // the push changes the valves the chat server holds, so the 3D tool must be there (a second
  // test in the same fake finds it made already)
  HttpRequest make;
  make.method = "POST";
  make.url = "http://127.0.0.1:" + std::to_string(paneltest::fakeChatPort()) + "/api/v1/tools/create";
  make.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer fake-admin-token"}};
  make.body = json{{"id", "tavro_3d"}, {"name", "3D"}, {"content", "class Tools:\n    pass\n"}, {"meta", json::object()}}.dump();
  ASSERT_TRUE(httpDo(make).ok());
  // The save succeeds while the studio is stopped: the file is written either way, and just the
  // push depends on the phase.
  ASSERT_EQ(op(rig, {{"op", "save"}, {"printer", printer("", "Stopped-studio printer")}}).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time a wrong push would have had
  EXPECT_FALSE(sentFor("Stopped-studio printer")) << "nothing is pushed while the studio is not running";
  // Must come after the check above: a push made while running could carry the whole stored list,
  // the first printer included.
  rig.app->setPhase(phaseRunning, "");
  ASSERT_EQ(op(rig, {{"op", "save"}, {"printer", printer("my-running", "Running-studio printer")}}).status, 200);
  // Polled, since the push may reach the chat server after the save has been answered.
  EXPECT_TRUE(testutil::waitFor([&] { return sentFor("Running-studio printer"); }));
}
