/*
 * Follows an update from the release document through the check and the download to the hand-over,
 * with a local https server and a recorded start instead of a real updater. A test on UpdateRig
 * usually serves a document, calls refresh, which makes the release pending, then startUpdate,
 * which works on that pending release, and looks at the files, dialogs and starts that result. The
 * message language is shared by the whole process, so tests that compare texts set it first. The
 * remaining tests check the document parser, the digest check and the failure record directly.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "core/gui_interface.hpp"
#include "core/version.hpp"
#include "services/progress.hpp"
#include "shell/selfupdate.hpp"
#include "support/archives.hpp"
#include "support/release_server.hpp"
#include "support/rig.hpp"
#include "tavro/digest.hpp"
#include "tavro/files.hpp"
#include "tavro/install_names.hpp"
#include "tavro/testing/zip_writer.hpp"

using namespace tavro;
using testutil::get;
using testutil::put;

namespace {

// Runs what is posted at once, and records the notices and the exit.
struct RecordingGui final : Gui {
  std::atomic<int> posts{0};
  bool visible = false, exited = false;
  std::vector<std::pair<std::string, std::string>> balloons;
  void post(std::function<void()> fn) override {
    // Counted before fn is looked at, so a post with an empty function counts as well.
    ++posts;
    if (fn) fn();
  }
  void loop() override {}
  void openWindow(const std::string&) override {}
  void exit() override { exited = true; }
  void balloon(const std::string& t, const std::string& x) override { balloons.emplace_back(t, x); }
  bool windowVisible() const override { return visible; }
};

// The app, its GUI and dialogs, the server and the SelfUpdate under test, wired together. The
// order of the members matters: up is built from the app, progress and opts, so it is declared
// last and destroyed first.
struct UpdateRig {
  hwtest::Rig rig;
  // The app owns gui and boxes once the constructor has handed them over; these plain pointers
  // only let a test look at what was recorded, and must not be deleted here.
  RecordingGui* gui = new RecordingGui;
  platform::HeadlessDialogs* boxes = new platform::HeadlessDialogs(nullptr, true);
  std::function<void()> onProgress;  // at each progress report
  // The callback looks at onProgress at each report and not when it is made, so a test can set it
  // later or leave it empty.
  DownloadTracker progress{*rig.app->clock, [this] {
                             if (onProgress) onProgress();
                           }};
  testutil::ReleaseServer server;
  std::vector<std::vector<std::string>> started;
  std::string program;
  SelfUpdateOptions opts;
  std::unique_ptr<SelfUpdate> up;

  // English comes first, because the tests compare the English texts; the destructor switches
  // back, so that a test run later in this process does not inherit it.
  explicit UpdateRig(std::string builtIn = "") {
    hwtest::english(true);
    rig.app->gui.reset(gui);
    rig.app->dialogs.reset(boxes);
    program = (rig.dir / "Tavro-Studio").string();
    // Stands for the running program: the hand-over copies this file, and a test compares the copy
    // with it.
    put(program, "#!/bin/sh\nexit 0\n");
    ::chmod(program.c_str(), 0755);
    opts.builtInURL = std::move(builtIn);
    opts.caFile = server.caFile();
    opts.program = program;
    // No process is started: the arguments are kept for the test, and 4242 is the pid that the log
    // line must then name.
    opts.start = [this](const std::vector<std::string>& argv, const std::string&) {
      started.push_back(argv);
      return Result<int>{4242, {}};
    };
    make();
    // The address may be set after make because each check reads it anew; tests change it midway
    // without building SelfUpdate again.
    rig.set({{"UPDATE_URL", server.url("/latest.json")}});
  }
  // again, after a test changed opts
  void make() { up = std::make_unique<SelfUpdate>(*rig.app, progress, opts); }
  // a release of this size at /a.zip, with its digest, found by a refresh
  std::string offer(const std::string& zip) {
    put(rig.dir / "served.zip", zip);
    server.route("/a.zip", {{"file", (rig.dir / "served.zip").string()}});
    document({{"version", "99.0"}, {"url", server.url("/a.zip")}, {"sha256", testutil::digestOf(zip, rig.dir.path)},
              {"size", zip.size()}});
    // EXPECT and not ASSERT, since ASSERT returns without a value and cannot be used in a function
    // that returns a string.
    EXPECT_FALSE(up->refresh().err);
    // The place where startUpdate will put the archive; refresh alone does not download it.
    return (updates() / "tavro-studio-99.0.zip").string();
  }
  ~UpdateRig() { hwtest::english(false); }
  void document(const json& doc) { server.route("/latest.json", {{"body", doc.dump()}}); }
  std::string running() { return rig.app->version(); }
  fs::path updates() { return rig.app->p.Root / install_names::updatesDir; }
  // Gives the recorded GET lines that begin with this path. What follows the path on the line,
  // such as " no-cache", stays in the result, so a test can check it too.
  std::vector<std::string> fetched(const std::string& path) {
    std::vector<std::string> out;
    for (auto& l : server.seen())
      if (l.rfind("GET " + path, 0) == 0) out.push_back(l);
    return out;
  }
};

std::string zipBytes(const fs::path& work) {
  fs::path z = work / "release.zip";
  // The VERSION in here is 9.9.9 while the documents offer 99.0; the hand-over goes by the
  // document's version, so the two need not agree.
  EXPECT_TRUE(tavro::testing::writeZip(z, {{"Tavro-Studio", "#!/bin/sh\necho new\n", 0755}, {"VERSION", "9.9.9\n"}}));
  return get(z);
}

}  // namespace

TEST(Release, VersionsAndChangesReadAsTheDocumentSays) {
  struct Case {
    const char* doc;
    bool offered;
    size_t changes;
  };
  // The running version is taken as 1.0.46. An equal or lower one is not offered, and 1.1 is newer
  // although it is shorter, since its second number, 1, is above 0. Changes of the wrong kind
  // leave an empty list and do not spoil the offer.
  const Case cases[] = {
      {R"({"version":"v1.0.47","url":"https://x/a.zip"})", true, 0},
      {R"({"version":"1.0.46","url":"https://x/a.zip"})", false, 0},
      {R"({"version":"1.0.45","url":"https://x/a.zip"})", false, 0},
      {R"({"version":"1.1","url":"https://x/a.zip"})", true, 0},
      {R"({"version":"1.1","url":""})", false, 0},
      {R"({"url":"https://x/a.zip"})", false, 0},
      {R"({"version":"1.1","url":"https://x/a.zip","changes":"text"})", true, 0},
      {R"({"version":"1.1","url":"https://x/a.zip","changes":[1,2]})", true, 0},
      {R"({"version":"1.1","url":"https://x/a.zip","changes":[{"version":"1.1","date":"d","items":["a"]}]})", true, 1},
  };
  for (auto& c : cases) {
    auto r = parseRelease(c.doc);
    ASSERT_FALSE(r.err) << c.doc;
    // An offer takes all three: a version, an address, and a version above the running one. The
    // parser itself accepts a document that lacks the first two.
    bool offered = !r.value.version.empty() && !r.value.url.empty() && versionLess("1.0.46", r.value.version);
    EXPECT_EQ(offered, c.offered) << c.doc;
    EXPECT_EQ(r.value.changes.size(), c.changes) << c.doc;
  }
  EXPECT_TRUE(parseRelease("[1]").err);
  EXPECT_TRUE(parseRelease(R"({"version":5})").err);
}

// The version becomes part of a file name in data/updates: only an optional "v" and dotted numbers read.
TEST(Release, AVersionIsAnOptionalVThenNumbersSeparatedByDots) {
  const std::pair<const char*, bool> cases[] = {
      {"99.0", true},         {"v1.0.47", true},        {"100", true},          {"1.0.046", true},
      {"2.0/../../../../x", false}, {"2.0/x", false},  {"99.0\\..\\x", false}, {"..", false},
      {"99..0", false},       {"99.", false},           {".99", false},         {"v", false},
      {"vv1", false},         {"V1.0", false},          {"99.0-beta", false},   {"99.0 ", false},
      {" 99.0", false},       {"99.0\n", false},        {"1.\u0663", false},    {"-1.0", false},
  };
  for (auto& [v, ok] : cases) {
    EXPECT_EQ(isReleaseVersion(v), ok) << '"' << v << '"';
    // Dumping through json escapes the backslash and the line break, so the parser gets exactly
    // the string tested above.
    auto r = parseRelease(json{{"version", v}, {"url", "https://x/a.zip"}}.dump());
    EXPECT_EQ(!r.err, ok) << '"' << v << '"';
    if (!ok) {
      EXPECT_EQ(r.err.message().rfind("latest.json: ", 0), 0u) << r.err.message();
    }
  }
  EXPECT_FALSE(parseRelease(R"({"url":"https://x/a.zip"})").err) << "no version is no update, not a fault";
}

// A member of the wrong kind is named, the first in the order version, url, sha256,
// notes, size; null stands for a member not given, and the changes never fail the document.
TEST(Release, AMemberOfTheWrongKindIsNamed) {
  hwtest::english(false);  // the texts below are the Russian ones, whatever ran before in this process
  struct Case {
    const char* doc;
    std::string err;
    size_t changes = 0;
  };
  const std::string size = "latest.json: поле \"size\" не целое число";
  // In the second document both members are wrong, and sha256 is named because it is checked
  // before notes; names match in any letter case. In the last three a single bad entry empties the
  // whole list of changes: {"version":"1.1"} is good by itself, yet 0 remain.
  const Case cases[] = {
      {R"({"version":"1.1","url":5})", "latest.json: поле \"url\" не текст"},
      {R"({"Notes":[],"SHA256":1})", "latest.json: поле \"sha256\" не текст"},
      {R"({"notes":{},"size":"10"})", "latest.json: поле \"notes\" не текст"},
      {R"({"version":"1.1","size":-1})", size},
      {R"({"size":1.5})", size},
      {R"({"size":"10"})", size},
      {R"({"version":null,"url":null,"sha256":null,"notes":null,"size":null,"changes":null})", ""},
      {R"({"size":10,"changes":[{"version":"1.1","items":null},{"date":null}]})", "", 2},
      {R"({"changes":[{"version":"1.1"},{"items":["a",1]}]})", "", 0},
      {R"({"changes":[{"version":1.1}]})", "", 0},
      {R"({"changes":[{"version":"1.1"},"x"]})", "", 0},
  };
  for (auto& c : cases) {
    auto r = parseRelease(c.doc);
    EXPECT_EQ(r.err ? r.err.message() : "", c.err) << c.doc;
    EXPECT_EQ(r.value.changes.size(), c.changes) << c.doc;
  }
  auto r = parseRelease(R"({"VERSION":"2.0","size":12,"changes":[{"version":"2.0","date":"d","items":["a","b"]}]})");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value.version, "2.0");
  EXPECT_EQ(r.value.size, 12);
  ASSERT_EQ(r.value.changes.size(), 1u);
  EXPECT_EQ(r.value.changes[0].items, (std::vector<std::string>{"a", "b"}));
}

TEST(Release, InfoListsOnlyTheChangesNewerThanTheRunningVersionInDocumentOrder) {
  auto r = parseRelease(R"({"version":"1.0.47","url":"u","notes":"n","changes":[
      {"version":"1.0.47","date":"a","items":["x"]},{"version":"1.0.41","date":"b","items":[]},
      {"version":"1.0.40","date":"c","items":["y"]}]})");
  ojson info = r.value.info("1.0.40");
  EXPECT_EQ(info["version"], "1.0.47");
  EXPECT_EQ(info["notes"], "n");
  // Of the three entries 1.0.47 and 1.0.41 are newer than 1.0.40; the entry for 1.0.40 itself is
  // left out.
  ASSERT_EQ(info["changes"].size(), 2u);
  EXPECT_EQ(info["changes"][0]["version"], "1.0.47");
  EXPECT_EQ(info["changes"][1]["version"], "1.0.41");
  // With nothing newer the member is still an array, an empty one, so a reader can go through it
  // without asking first whether it is there.
  EXPECT_TRUE(r.value.info("2.0")["changes"].is_array());
  EXPECT_TRUE(r.value.info("2.0")["changes"].empty());
}

TEST(CheckSHA256, TheTextsOfTheCheck) {
  testutil::TempDir d;
  put(d / "f", "abc");
  std::string sum = fileSHA256(d / "f").value;
  std::string upper = sum;
  // toupper is undefined for negative values, and a plain char may be negative, hence the step
  // through unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  hwtest::english(true);
  EXPECT_FALSE(checkSHA256(d / "f", upper)) << "either letter case";
  EXPECT_EQ(checkSHA256(d / "missing", "").message(), "no sha256 in latest.json") << "nothing is read";
  EXPECT_EQ(checkSHA256(d / "f", std::string(64, '0')).message(), "checksum mismatch (file corrupted during download)");
  // With a digest given the file does have to be read, and one that cannot be is an error, not a
  // pass.
  EXPECT_TRUE(checkSHA256(d / "missing", sum));
  hwtest::english(false);
}

TEST(SelfUpdate, OneNoticePerVersionAndARedrawWhenTheReleaseGoes) {
  UpdateRig u;
  u.document({{"version", "99.0"}, {"url", u.server.url("/a.zip")}});
  ASSERT_FALSE(u.up->refresh().err);
  ASSERT_FALSE(u.up->refresh().err);
  // Two checks found 99.0 and one balloon came: the notice goes with the version and not with the
  // check.
  ASSERT_EQ(u.gui->balloons.size(), 1u);
  EXPECT_EQ(u.gui->balloons[0].first, "Version 99.0 is available");
  EXPECT_EQ(u.gui->balloons[0].second, "Click to see what is new");
  ASSERT_EQ(u.fetched("/latest.json").size(), 2u);
  EXPECT_EQ(u.fetched("/latest.json")[0], "GET /latest.json no-cache");
  EXPECT_TRUE(u.up->pendingUpdate(u.running()));

  // The earlier checks have posted too, so only the difference from here on tells what the next
  // one does.
  int posts = u.gui->posts;
  u.document({{"version", u.running()}, {"url", u.server.url("/a.zip")}});  // an equal version offers nothing
  auto r = u.up->refresh();
  EXPECT_FALSE(r.err);
  // An empty value without an error means that there is nothing newer; being up to date is not a
  // failed check.
  EXPECT_FALSE(r.value);
  EXPECT_FALSE(u.up->pendingUpdate(u.running()));
  EXPECT_EQ(u.gui->posts, posts + 1) << "the tray redraws";

  // with the window showing, the new release gets no balloon
  u.gui->visible = true;
  u.document({{"version", "99.1"}, {"url", u.server.url("/a.zip")}});
  ASSERT_FALSE(u.up->refresh().err);
  // Still the one balloon from 99.0: a visible window suppresses the notice for 99.1, while the
  // log names the new release all the same.
  EXPECT_EQ(u.gui->balloons.size(), 1u);
  EXPECT_NE(u.rig.logText().find("update available: " + u.running() + " -> 99.1"), std::string::npos);
}

TEST(SelfUpdate, AFailedCheckKeepsThePendingReleaseAndSaysWhy) {
  UpdateRig u;
  u.document({{"version", "99.0"}, {"url", u.server.url("/a.zip")}});
  ASSERT_FALSE(u.up->refresh().err);
  // Three failures follow: an HTTP status, a body that is not JSON, and an address that is not a
  // valid URL. Each gives an error, and the 99.0 found by the first check has to outlast them all.
  u.server.route("/latest.json", {{"body", "gone"}, {"status", 404}});
  auto r = u.up->refresh();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), u.server.url("/latest.json") + ": 404 Not Found");
  EXPECT_TRUE(u.up->pendingUpdate(u.running()));
  u.server.route("/latest.json", {{"body", "{not json"}});
  EXPECT_TRUE(u.up->refresh().err);
  u.rig.set({{"UPDATE_URL", "https://exa mple/%%"}});
  EXPECT_TRUE(u.up->refresh().err);
  EXPECT_NE(u.rig.logText().find("update check: "), std::string::npos);
  EXPECT_TRUE(u.up->pendingUpdate(u.running()));
}

// Only https reaches the network, at every hop; nothing is asked of an address that is not.
TEST(SelfUpdate, OnlyHttpsIsFetchedForTheDocumentAndTheArchive) {
  UpdateRig u;
  tavro::testing::FileServer plain;  // would answer, if it were asked
  // The document served here is a good one, so nothing but the scheme can be the reason for the
  // refusals below.
  plain.put("/latest.json", testutil::served(R"({"version":"99.0","url":"https://127.0.0.1:1/a.zip"})"));
  for (std::string url : {plain.url("/latest.json"), std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x")}) {
    u.rig.set({{"UPDATE_URL", url}});
    auto r = u.up->refresh();
    ASSERT_TRUE(r.err) << url;
    EXPECT_TRUE(r.err.is(errNotHttps())) << r.err.message();
  }
  // The first hop is https and is allowed; the refusal has to come at the redirect, before the
  // second server is contacted.
  u.server.route("/moved.json", json{{"redirect", plain.url("/latest.json")}});
  u.rig.set({{"UPDATE_URL", u.server.url("/moved.json")}});
  auto r = u.up->refresh();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.is(errNotHttps())) << r.err.message();
  // The error alone would not show this: a request could have gone out before the refusal.
  EXPECT_TRUE(plain.seen().empty()) << "the plain server was asked";

  // the archive: plain http, and a redirect from https to http
  std::string zip = zipBytes(u.rig.dir.path);
  std::string sum = testutil::digestOf(zip, u.rig.dir.path);
  plain.put("/a.zip", testutil::served(zip));
  u.server.route("/hop.zip", json{{"redirect", plain.url("/a.zip")}});
  for (std::string url : {plain.url("/a.zip"), u.server.url("/hop.zip")}) {
    // The block above left the address at /moved.json, so it is set back before the archive is
    // tried.
    u.rig.set({{"UPDATE_URL", u.server.url("/latest.json")}});
    u.document({{"version", "99.0"}, {"url", url}, {"sha256", sum}});
    // The check accepts a document whose archive is not on https; the scheme of that address is
    // judged only when startUpdate fetches it.
    ASSERT_FALSE(u.up->refresh().err);
    Error e = u.up->startUpdate();
    ASSERT_TRUE(e) << url;
    EXPECT_TRUE(e.is(errNotHttps())) << e.message();
    EXPECT_FALSE(fs::exists(u.updates() / "tavro-studio-99.0.zip"));
  }
  EXPECT_TRUE(plain.seen().empty()) << "the plain server was asked";
  EXPECT_TRUE(u.started.empty());
}

// A version that could lead the archive's name out of data/updates: a failed check, nothing fetched.
TEST(SelfUpdate, ADocumentWhoseVersionIsNoVersionOffersNothingAndFetchesNothing) {
  UpdateRig u;
  std::string zip = zipBytes(u.rig.dir.path);
  put(u.rig.dir / "served.zip", zip);
  u.server.route("/a.zip", {{"file", (u.rig.dir / "served.zip").string()}});
  for (const char* v : {"2.0/../../../../x", "99.0/../../../victim"}) {
    u.document({{"version", v}, {"url", u.server.url("/a.zip")}, {"sha256", testutil::digestOf(zip, u.rig.dir.path)}});
    auto r = u.up->refresh();
    ASSERT_TRUE(r.err) << v;
    EXPECT_FALSE(u.up->pendingUpdate(u.running())) << v;
    // Nothing is pending after a refused document, so the update ends in an error without a
    // request for the archive.
    EXPECT_TRUE(u.up->startUpdate()) << v;
  }
  EXPECT_NE(u.rig.logText().find("update check: latest.json: the version \"2.0/../../../../x\" is not a version number"),
            std::string::npos) << u.rig.logText();
  EXPECT_TRUE(u.fetched("/a.zip").empty());
  EXPECT_TRUE(u.gui->balloons.empty());
  EXPECT_FALSE(fs::exists(u.updates()));
  EXPECT_TRUE(u.started.empty());
}

TEST(SelfUpdate, ABuildWithoutAnAddressFailsTheCheckSendingNothing) {
  UpdateRig u;
  // The rig's built-in address is empty as well, so no address is left to fall back on.
  u.rig.set({{"UPDATE_URL", ""}});
  auto r = u.up->refresh();
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.message().find("UPDATE_URL"), std::string::npos) << r.err.message();
  EXPECT_TRUE(u.server.seen().empty());
}

TEST(SelfUpdate, ADownloadThatChecksOutIsHandedToTheUpdater) {
  UpdateRig u;
  std::string zip = zipBytes(u.rig.dir.path);
  put(u.rig.dir / "served.zip", zip);
  std::string sum = testutil::digestOf(zip, u.rig.dir.path);
  for (auto& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // either case matches
  u.server.route("/a.zip", {{"file", (u.rig.dir / "served.zip").string()}});
  u.document({{"version", "99.0"}, {"url", u.server.url("/a.zip")}, {"sha256", sum}, {"size", zip.size()}});
  ASSERT_FALSE(u.up->refresh().err);
  ASSERT_FALSE(u.up->startUpdate());

  // The updater runs from a copy of the program in the root folder, and not from the program file
  // itself.
  fs::path archive = u.updates() / "tavro-studio-99.0.zip", copy = u.rig.app->p.Root / install_names::updater;
  EXPECT_EQ(get(archive), zip);
  ASSERT_EQ(u.started.size(), 1u);
  // The updater gets all it needs on its command line: the archive, the root it belongs to, and
  // the pid of this launcher.
  EXPECT_EQ(u.started[0], (std::vector<std::string>{copy.string(), "--apply-update", archive.string(), "--root",
                                                    u.rig.app->p.Root.string(), "--wait",
                                                    std::to_string(u.rig.app->selfPid)}));
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // The copy has to be executable, or it could not be started.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(get(copy), get(u.program));
  EXPECT_TRUE(u.gui->exited);
  // After a hand-over that worked the step and the busy phase stay, since the program is closing;
  // after one that failed both are cleared again.
  EXPECT_EQ(u.rig.app->snapshot().step, "updating to 99.0");
  EXPECT_EQ(u.rig.app->snapshot().phase, phaseBusy);
  EXPECT_NE(u.rig.logText().find("update 99.0: handing over to the updater (pid 4242)"), std::string::npos);
  auto marker = readUpdateMarker(u.rig.app->p);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->archive, archive.string());
  // Compared with a digest taken from the archive on disk, and not with the upper-case one that
  // this test put into the document.
  EXPECT_EQ(marker->sha256, fileSHA256(archive).value);
  EXPECT_EQ(marker->tries, 1) << "the first updater run is handed the update";
  EXPECT_EQ(marker->version, "99.0") << "a start takes it up only while 99.0 is newer than VERSION";
}

TEST(SelfUpdate, ACorruptedDownloadIsRefusedAndTheArchiveDeleted) {
  UpdateRig u;
  std::string zip = zipBytes(u.rig.dir.path);
  std::string sum = testutil::digestOf(zip, u.rig.dir.path);
  std::string wrong = zip;
  // XOR with a value other than 0 always changes the byte. The length stays as it was, so only the
  // digest can tell the two archives apart.
  wrong[wrong.size() / 2] ^= 0x55;
  put(u.rig.dir / "good.zip", zip);
  put(u.rig.dir / "wrong.zip", wrong);
  struct Case {
    const char* name;
    json route, doc;
    std::string error;
  };
  std::string good = (u.rig.dir / "good.zip").string();
  // Each case leaves one check to find the fault. "wrong bytes" gives no size, so the digest
  // decides; "cut body" is sent without a length, so only the document's size shows that the end
  // is missing; "wrong size" serves the true bytes but announces one more; "no digest" has to fail
  // before anything is fetched.
  const Case cases[] = {
      {"wrong bytes", {{"file", (u.rig.dir / "wrong.zip").string()}}, {{"sha256", sum}},
       "checksum mismatch (file corrupted during download)"},
      {"cut body", {{"file", good}, {"cut", 40}, {"length", false}}, {{"sha256", sum}, {"size", zip.size()}},
       "archive size mismatch"},
      {"wrong size", {{"file", good}}, {{"sha256", sum}, {"size", zip.size() + 1}}, "archive size mismatch"},
      {"no digest", {{"file", good}}, json::object(), "no sha256 in latest.json"},
  };
  for (auto& c : cases) {
    u.server.route("/a.zip", c.route);
    json doc = c.doc;
    doc["version"] = "99.0";
    doc["url"] = u.server.url("/a.zip");
    u.document(doc);
    ASSERT_FALSE(u.up->refresh().err) << c.name;
    u.server.route("/seen", json::object());
    // The server's record grows over all the cases, so the count is taken anew before each
    // attempt.
    size_t before = u.fetched("/a.zip").size();
    Error e = u.up->startUpdate();
    ASSERT_TRUE(e) << c.name;
    EXPECT_NE(e.message().find(c.error), std::string::npos) << c.name << ": " << e.message();
    EXPECT_FALSE(fs::exists(u.updates() / "tavro-studio-99.0.zip")) << c.name;
    // Getting the lock shows that the failed update let go of it. It is given back at once,
    // because the next case's startUpdate needs it.
    EXPECT_TRUE(u.rig.app->busy.try_lock()) << c.name;
    u.rig.app->busy.unlock();
    EXPECT_EQ(u.rig.app->snapshot().step, "") << c.name;
    if (std::string(c.name) == "no digest") {
      EXPECT_EQ(u.fetched("/a.zip").size(), before) << "fetched without a digest";
    }
  }
  auto boxes = u.boxes->boxes();
  // One dialog for each of the four cases: a refusal is shown to the user as well as returned.
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].title, "Update download failed");
  EXPECT_TRUE(u.started.empty());
  EXPECT_FALSE(u.gui->exited);
}

TEST(SelfUpdate, AnUpdateWaitsForNoInstallation) {
  UpdateRig u;
  u.document({{"version", "99.0"}, {"url", u.server.url("/a.zip")}, {"sha256", "00"}});
  ASSERT_FALSE(u.up->refresh().err);
  // Held to the end of the test, as an installation in progress would hold it. startUpdate has to
  // answer with an error while it is taken; if it waited for the lock, this test would never end.
  std::lock_guard held(u.rig.app->busy);
  EXPECT_TRUE(u.up->startUpdate());
  ASSERT_EQ(u.boxes->boxes().size(), 1u);
  EXPECT_EQ(u.boxes->boxes()[0].text, "An install or a service start is in progress. Update the studio when it finishes");
  EXPECT_TRUE(u.fetched("/a.zip").empty());
}

TEST(SelfUpdate, TheTrayCommandChecksAsksAndTellsTheLatest) {
  UpdateRig u;
  u.document({{"version", u.running()}, {"url", u.server.url("/a.zip")}});
  // The version offered equals the running one, so the command ends with a single notice and asks
  // nothing.
  u.up->updateFromTray();
  ASSERT_EQ(u.boxes->boxes().size(), 1u);
  EXPECT_EQ(u.boxes->boxes()[0].text, "Tavro Studio " + u.running() + " is the latest version");
  u.document({{"version", "99.0"}, {"url", u.server.url("/a.zip")}, {"notes", "Faster."}});
  u.up->updateFromTray();  // the question is answered yes; without a digest nothing is fetched
  auto boxes = u.boxes->boxes();
  // The boxes gather over the whole test: 0 is the notice of the first call, 1 the question, and 2
  // the refusal for want of a digest.
  ASSERT_GE(boxes.size(), 3u);
  EXPECT_EQ(boxes[1].title, "Version 99.0 is available");
  EXPECT_EQ(boxes[1].text,
            "Download and install Tavro Studio 99.0? The program closes, updates and starts again. Chats, models and "
            "settings stay.\n\nFaster.");
  EXPECT_EQ(boxes[2].text, "no sha256 in latest.json");
  u.rig.set({{"UPDATE_URL", "https://127.0.0.1:1/latest.json"}});
  u.up->updateFromTray();
  // Only the beginning is compared, since what follows is the text of the connection error.
  EXPECT_EQ(u.boxes->boxes().back().text.rfind("could not check for updates: ", 0), 0u);
}

TEST(SelfUpdate, TheDownloadShowsItsNameAndStep) {
  UpdateRig u;
  std::vector<std::pair<std::string, std::string>> seen;  // (progress name, step) at each report
  u.onProgress = [&u, &seen] {
    DLState d = u.progress.dlInfo();
    // Reports made while no download is active are passed over; that the progress ends is checked
    // separately below.
    if (d.Active) seen.emplace_back(d.Name, u.rig.app->snapshot().step);
  };
  u.offer(zipBytes(u.rig.dir.path));
  ASSERT_FALSE(u.up->startUpdate());
  // Without this the loop below would pass with no report at all.
  ASSERT_FALSE(seen.empty());
  for (auto& [name, step] : seen) {
    EXPECT_EQ(name, "Tavro Studio 99.0");
    EXPECT_EQ(step, "downloading update 99.0");
  }
  EXPECT_FALSE(u.progress.dlInfo().Active) << "the progress ends with the download";
}

// What the user is told when the hand-over fails after a good download, and what stays.
TEST(SelfUpdate, AHandOverThatFailsKeepsTheLauncherRunning) {
  struct Case {
    const char* name;
    bool copyFails;
    std::string text;
  };
  // The two ways to fail differ in how far they get. With no program file to copy, the start is
  // never reached and nothing is recorded; with a start that fails, one attempt is recorded.
  const Case cases[] = {{"copy", true, "failed to prepare the installer: "}, {"start", false, "failed to launch the installer: "}};
  for (auto& c : cases) {
    UpdateRig u;
    if (c.copyFails)
      u.opts.program = (u.rig.dir / "no-such-program").string();
    else
      u.opts.start = [&u](const std::vector<std::string>& argv, const std::string&) {
        u.started.push_back(argv);
        return Result<int>{0, Error::make("Permission denied")};
      };
    // The SelfUpdate made by the rig's constructor was given the earlier options, so it is built
    // again before the release is offered.
    u.make();
    fs::path archive = u.offer(zipBytes(u.rig.dir.path));
    Error e = u.up->startUpdate();
    ASSERT_TRUE(e) << c.name;
    auto boxes = u.boxes->boxes();
    ASSERT_EQ(boxes.size(), 1u) << c.name;
    EXPECT_EQ(boxes[0].title, "Update") << c.name;
    EXPECT_EQ(boxes[0].text.rfind(c.text, 0), 0u) << c.name << ": " << boxes[0].text;
    if (!c.copyFails) {
      // The start's error text is this test's own, so the whole message can be compared; in the
      // copy case the rest comes from the failed copy, and only the beginning is fixed.
      EXPECT_EQ(boxes[0].text, c.text + "Permission denied");
    }
    EXPECT_FALSE(u.gui->exited) << c.name;
    EXPECT_EQ(u.rig.app->snapshot().step, "") << c.name;
    EXPECT_NE(u.rig.app->snapshot().phase, phaseBusy) << c.name;
    EXPECT_TRUE(fs::exists(archive)) << c.name << ": kept until the next start";
    // The marker is what lets a later start take an update up, so a failed hand-over has to remove
    // it even though the archive itself stays.
    EXPECT_FALSE(readUpdateMarker(u.rig.app->p)) << c.name << ": no later start may take it up";
    EXPECT_EQ(u.started.size(), c.copyFails ? 0u : 1u) << c.name;
    EXPECT_TRUE(u.rig.app->busy.try_lock()) << c.name;
    u.rig.app->busy.unlock();
  }
}

TEST(SelfUpdate, TheCheckGivesUpOnAStalledServerAndAnOverlongDocument) {
  EXPECT_EQ(SelfUpdateOptions{}.checkTimeout, std::chrono::seconds(20));
  UpdateRig u;
  u.opts.checkTimeout = std::chrono::milliseconds(300);
  u.make();
  // The server holds the answer back for 30 seconds against a limit of 300 milliseconds. An end
  // within 20 seconds can therefore only come from the limit and not from the server.
  u.server.route("/latest.json", {{"body", R"({"version":"99.0","url":"https://127.0.0.1:1/a.zip"})"}, {"stall", 30}});
  auto began = std::chrono::steady_clock::now();
  auto r = u.up->refresh();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.is(errTimedOut())) << r.err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << "the limit is the whole exchange's";

  // Back to the usual limit, so that a slow transfer of the large document cannot be the reason
  // for the next failure.
  u.opts.checkTimeout = std::chrono::seconds(20);
  u.make();
  // a real document padded past 1 MiB is still refused: the size alone decides
  std::string doc = json{{"version", "99.0"}, {"url", u.server.url("/a.zip")}, {"notes", std::string(1 << 20, 'n')}}.dump();
  u.server.route("/latest.json", {{"body", doc}});
  r = u.up->refresh();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "latest.json is larger than 1048576 bytes");
  EXPECT_FALSE(u.up->pendingUpdate(u.running()));
}

TEST(SelfUpdate, ADownloadLongerThanTheReleaseSaysIsStoppedEarly) {
  UpdateRig u;
  // 256 << 10 is 262,144 bytes against the 1000 that the document gives. The server sends 65,536
  // of them and then pauses for 60 seconds, so a download that stops once it is past 1000 ends
  // long before the pause does.
  std::string body(256 << 10, 'z');
  put(u.rig.dir / "long.zip", body);
  // the first part at once, then a pause far longer than the test may take
  u.server.route("/a.zip", {{"file", (u.rig.dir / "long.zip").string()}, {"stall", 60}, {"stallAfter", 64 << 10}});
  u.document({{"version", "99.0"}, {"url", u.server.url("/a.zip")}, {"sha256", std::string(64, '0')}, {"size", 1000}});
  ASSERT_FALSE(u.up->refresh().err);
  auto began = std::chrono::steady_clock::now();
  Error e = u.up->startUpdate();
  ASSERT_TRUE(e);
  // Half the server's pause: waiting for the rest of the body would take longer than this.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << "the whole body was awaited";
  EXPECT_NE(e.message().find("archive size mismatch"), std::string::npos) << e.message();
  EXPECT_NE(e.message().find(" instead of 1000"), std::string::npos) << e.message();
  // The folder exists but is empty, so neither the archive nor a partly written file under another
  // name is left.
  EXPECT_TRUE(fs::is_empty(u.updates())) << "nothing of it is kept";
  EXPECT_TRUE(u.started.empty());
}

// A release names the system packages it needs (config/needed-libraries.txt, as the installer
// checks them): one this machine lacks keeps the running version, says what to install, and the
// Status page keeps the reason. A release whose needs are met is handed over.
TEST(SelfUpdate, AReleaseThatNeedsAPackageTheMachineLacksIsNotHandedOver) {
  UpdateRig u;
  // Builds a release with the given list of needs and offers it as 99.0; returns the path where
  // its archive will be stored.
  auto offerNeeding = [&](const std::string& list) {
    fs::path z = u.rig.dir / "needs.zip";
    // a program larger than the list's bound: only the list is held while it is read
    EXPECT_TRUE(tavro::testing::writeZip(z, {{"Tavro-Studio", "#!/bin/sh\necho new\n" + std::string(3 << 20, '#'), 0755},
                                             {"VERSION", "99.0\n"}, {"config/needed-libraries.txt", list}}));
    return u.offer(get(z));
  };
  // A line holds what to look for, the package that brings it, and its kind; a line starting with
  // # is skipped. The first need is met on a machine with glibc, the second has a made-up name
  // that no machine should have, so the error must name that one and its package.
  std::string archive = offerNeeding("# what it needs\nlibc.so.6 libc6 program\nredis-server-of-tomorrow redis-tomorrow service\n");
  Error e = u.up->startUpdate();
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("redis-server-of-tomorrow"), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("sudo apt install redis-tomorrow"), std::string::npos) << e.message();
  EXPECT_TRUE(u.started.empty()) << "nothing is handed over";
  EXPECT_FALSE(u.gui->exited);
  // Unlike after a failed hand-over, the archive is deleted.
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(readUpdateMarker(u.rig.app->p));
  // The reason is also kept on disk, with the version it belongs to, so it can be read after the
  // dialog is closed.
  auto failure = readUpdateFailure(u.rig.app->p);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->version, "99.0");
  EXPECT_NE(failure->error.find("sudo apt install redis-tomorrow"), std::string::npos);

  // The same version is offered again, now with needs that this machine meets, so only the list
  // decides between the two outcomes.
  offerNeeding("libc.so.6 libc6 program\nsh dash service\n");
  ASSERT_FALSE(u.up->startUpdate());
  EXPECT_EQ(u.started.size(), 1u);
  EXPECT_FALSE(readUpdateFailure(u.rig.app->p)) << "a new try starts with no failure on the page";
}

// A failure record is the updater's few lines: a file at its place that is no such record (a
// pipe, a folder, one far larger than any it writes, other fields) is none, and reading it never
// waits on it, as every state request reads it.
TEST(UpdateFailure, AFileThatIsNoRecordIsNone) {
  testutil::TempDir dir;
  Paths p = newPaths(dir.path);
  fs::create_directories(p.Data);
  fs::path at = updateFailurePath(p);
  // remove_all and not remove, so that the folder of one case goes as well; every case lays
  // something else at the same path.
  auto reset = [&] { fs::remove_all(at); };
  struct Case {
    std::string name;
    std::function<void()> lay;
    // Whether a record is to be found. The same megabyte of error is read when noteUpdateFailure
    // wrote it but not when it was written raw, so that function has to shorten what it stores.
    // The version must be text, while an error of another kind does not spoil the record.
    bool read;
  } cases[] = {
      {"the updater's record", [&] { ASSERT_FALSE(noteUpdateFailure(p, {"2.0", "new version quit"})); }, true},
      {"the updater's record of a long error",
       [&] { ASSERT_FALSE(noteUpdateFailure(p, {"2.0", std::string(1 << 20, 'x')})); }, true},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }, false},
      {"a folder", [&] { fs::create_directories(at); }, false},
      {"a megabyte of error",
       [&] { ASSERT_FALSE(writeFile(at, json{{"version", "2.0"}, {"error", std::string(1 << 20, 'x')}}.dump())); },
       false},
      {"a version that is no text", [&] { ASSERT_FALSE(writeFile(at, R"({"version": 2, "error": "x"})")); }, false},
      {"an error that is no text", [&] { ASSERT_FALSE(writeFile(at, R"({"version": "2.0", "error": [1]})")); }, true},
      {"no object", [&] { ASSERT_FALSE(writeFile(at, R"(["2.0"])")); }, false},
  };
  for (auto& c : cases) {
    reset();
    c.lay();
    // The read runs on a thread of its own so that a blocked one can be noticed. launch::async is
    // needed: a deferred call would not start until get, and wait_for would never report it ready.
    auto got = std::async(std::launch::async, [&] { return readUpdateFailure(p); });
    bool waited = got.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
    // Opening the pipe for writing and closing it gives a blocked reader its end of file;
    // otherwise get would hang the whole test. O_NONBLOCK makes the open fail at once if no reader
    // is there, instead of waiting for one.
    if (waited) ::close(::open(at.c_str(), O_WRONLY | O_NONBLOCK));  // lets a read held on the pipe end
    EXPECT_FALSE(waited) << c.name << ": the read waited on it";
    auto f = got.get();
    EXPECT_EQ(f.has_value(), c.read) << c.name;
    if (f) EXPECT_EQ(f->version, "2.0") << c.name;
  }
  reset();
}
