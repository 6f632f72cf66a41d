#include "tavro/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <csignal>
#include <thread>

#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/file.hpp"
#include "tavro/testing/file_server.hpp"

using namespace tavro;
using namespace std::chrono_literals;
using tavro::testing::FileServer;
using tavro::testing::SeenRequest;
using tavro::testing::ServedFile;
namespace fs = std::filesystem;

namespace {

std::string bytes(size_t n, unsigned seed = 1) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

struct TempDir {
  fs::path p;
  TempDir() {
    char tmpl[] = "/tmp/tavro-dl-XXXXXX";
    p = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(p); }
};

std::string slurp(const fs::path& p) {
  auto r = readFile(p);
  return r.ok() ? r.value : "<missing>";
}

std::vector<SeenRequest> gets(const FileServer& srv) {
  std::vector<SeenRequest> out;
  for (auto& r : srv.seen())
    if (r.method == "GET" && (!r.headers.count("range") || r.headers.at("range") != "bytes=0-0")) out.push_back(r);
  return out;
}

// Fast, deterministic defaults: pauses on a fake clock, a lowered ranged threshold.
struct Fixture {
  FileServer srv;
  TempDir dir;
  FakeClock clock;
  DownloadOptions opt;
  CancelToken cancel;
  Fixture() {
    opt.clock = &clock;
    opt.rangedThreshold = 256 << 10;
    opt.lowSpeedTime = 1s;
    opt.lowSpeedBytes = 1;
    opt.tick = 20ms;
  }
  fs::path target() const { return dir.p / "sub" / "file.bin"; }
  fs::path partial() const { return dir.p / "sub" / "file.bin.part"; }
  Error get(const std::string& url, const std::string& token = "") {
    return downloadCtx(cancel, url, target(), token, nullptr, opt);
  }
};

const std::string kSmall = bytes(40 << 10);

// The version a served file is of unless a test says otherwise: hosts name their versions, and
// only bytes of a named version are ever resumed.
const std::string kTag = "\"t1\"";

ServedFile served(std::string body, const std::function<void(ServedFile&)>& tweak = {}) {
  ServedFile s;
  s.body = std::move(body);
  s.etag = kTag;
  if (tweak) tweak(s);
  return s;
}

// A partial file left by an earlier call for the served version (its record of what it is of beside it).
void seedPartial(const Fixture& fx, const std::string& bytes, int64_t size, const std::string& etag = kTag) {
  fs::create_directories(fx.partial().parent_path());
  ASSERT_FALSE(writeFile(fx.partial(), bytes));
  ASSERT_FALSE(writeFile(fs::path(fx.partial().string() + ".id"),
                         dumpJSON(json{{"size", size}, {"etag", etag}, {"modified", ""}}, -1)));
}

}  // namespace

TEST(DownloadSingle, FetchesResumesAndRejectsBadBodies) {
  struct Case {
    const char* name;
    ServedFile file;
    std::string partialBefore;  // written as .part first when not empty
    bool ok;
    std::string errHas;
    std::chrono::seconds slept;
    std::string firstRange;  // Range header of the first transfer, "" for none
  };
  auto f = [](const std::function<void(ServedFile&)>& tweak) { return served(kSmall, tweak); };
  std::vector<Case> cases = {
      {"plain file", f([](ServedFile&) {}), "", true, "", 0s, ""},
      {"partial resumed from its length", f([](ServedFile&) {}), kSmall.substr(0, 3072), true, "", 0s, "bytes=3072-"},
      {"server answering 200 to a resume restarts the file", f([](ServedFile& s) { s.ranges = false; }),
       std::string(3072, 'Z'), true, "", 0s, "bytes=3072-"},
      {"no length anywhere: the body is taken whole",
       f([](ServedFile& s) {
         s.ranges = false;
         s.length = false;
       }),
       "", true, "", 0s, ""},
      {"404 fails at once with the GET probe's text", f([](ServedFile& s) { s.status = 404; }), "", false,
       "/f: 404 Not Found", 0s, ""},
      {"body longer than the size never finishes", f([](ServedFile& s) { s.extra = 5; }), "", false,
       "получено 40965 из 40960 байт", 105s, ""},
      {"cut body is resumed", f([](ServedFile& s) {
         s.cuts = 1;
         s.cutAfter = 1000;
       }),
       "", true, "", 5s, ""},
      {"cut chunked body without a length is a failure, then fetched again", f([](ServedFile& s) {
         s.cuts = 1;
         s.cutAfter = 1000;
         s.chunked = true;
         s.ranges = false;
       }),
       "", true, "", 5s, ""},
      {"stalled body is detected and resumed", f([](ServedFile& s) {
         s.stalls = 1;
         s.cutAfter = 1000;
       }),
       "", true, "", 5s, ""},
      {"a resume answered from another byte is never written at the wrong place",
       f([](ServedFile& s) { s.rangeSkew = 100; }), kSmall.substr(0, 3072), false,
       "the answer starts at byte 2972, not 3072", 105s, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.srv.put("/f", c.file);
    if (!c.partialBefore.empty()) seedPartial(fx, c.partialBefore, static_cast<int64_t>(kSmall.size()));
    // curl averages the speed over its last seconds: a high floor shows the stall within the 1 s window
    if (c.file.stalls) fx.opt.lowSpeedBytes = 1 << 20;
    Error e = fx.get(fx.srv.url("/f"));
    EXPECT_EQ(e.ok(), c.ok) << e.message();
    if (!c.errHas.empty()) {
      EXPECT_NE(e.message().find(c.errHas), std::string::npos) << e.message();
    }
    EXPECT_EQ(fx.clock.slept(), c.slept);
    if (c.ok) {
      EXPECT_TRUE(slurp(fx.target()) == kSmall);
      EXPECT_FALSE(pathExists(fx.partial()));
      EXPECT_FALSE(pathExists(fs::path(fx.partial().string() + ".id")));
    } else {
      EXPECT_FALSE(pathExists(fx.target()));
      EXPECT_LE(slurp(fx.partial()).size(), kSmall.size()) << "never more bytes than the file has";
      if (!c.partialBefore.empty()) {
        EXPECT_TRUE(slurp(fx.partial()) == c.partialBefore) << "the partial file is kept";
      }
    }
    auto g = gets(fx.srv);
    if (c.ok) {
      ASSERT_FALSE(g.empty());
      EXPECT_EQ(g[0].headers.count("range") ? g[0].headers.at("range") : "", c.firstRange);
      EXPECT_EQ(g[0].headers.at("user-agent"), "Tavro-Studio");
    }
  }
}

TEST(DownloadSingle, PresentTargetIsNotFetched) {
  Fixture fx;
  fx.srv.put("/f", served(kSmall));
  fs::create_directories(fx.target().parent_path());
  ASSERT_FALSE(writeFile(fx.target(), ""));
  EXPECT_FALSE(fx.get(fx.srv.url("/f")));
  fs::path folder = fx.dir.p / "folder";
  fs::create_directories(folder);
  EXPECT_FALSE(downloadCtx(fx.cancel, fx.srv.url("/f"), folder, "", nullptr, fx.opt));
  EXPECT_TRUE(fx.srv.seen().empty());
  EXPECT_EQ(slurp(fx.target()), "");

  Error e = downloadCtx(fx.cancel, fx.srv.url("/f"), fx.target() / "below" / "x.bin", "", nullptr, fx.opt);
  EXPECT_EQ(e.message().rfind("mkdir " + (fx.target() / "below").string() + ":", 0), 0u) << e.message();
  EXPECT_TRUE(fx.srv.seen().empty()) << "no request when the folder cannot be made";
}

TEST(DownloadSingle, DigestIsCheckedBeforeTheRename) {
  Fixture fx;
  fx.srv.put("/f", served("hello"));
  fx.opt.sha256 = "0000000000000000000000000000000000000000000000000000000000000000";
  Error e = fx.get(fx.srv.url("/f"));
  EXPECT_NE(e.message().find("SHA-256"), std::string::npos) << e.message();
  EXPECT_FALSE(pathExists(fx.target()));
  EXPECT_FALSE(pathExists(fx.partial())) << "a wrong file is not resumed";
  fx.opt.sha256 = "2CF24DBA5FB0A30E26E83B2AC5B9E29E1B161E5C1FA7425E73043362938B9824";
  EXPECT_FALSE(fx.get(fx.srv.url("/f")));
  EXPECT_EQ(slurp(fx.target()), "hello");
}

// A clock whose pauses fire the cancel signal, as a user pressing stop during one would.
struct CancellingClock final : Clock {
  CancelToken* token;
  explicit CancellingClock(CancelToken* t) : token(t) {}
  time_point now() override { return {}; }
  std::chrono::steady_clock::time_point steady() override { return {}; }
  void sleep(duration) override {}
  bool waitFor(std::unique_lock<std::mutex>& l, std::condition_variable&, duration, const std::function<bool()>& done) override {
    l.unlock();
    token->cancel();
    l.lock();
    return done();
  }
};

TEST(DownloadSingle, CancelEndsAtOnceAndKeepsThePartial) {
  Fixture fx;
  fx.srv.put("/f", served(kSmall, [](ServedFile& s) { s.cuts = 1; s.cutAfter = 1000; }));
  CancellingClock cc(&fx.cancel);
  fx.opt.clock = &cc;
  Error e = fx.get(fx.srv.url("/f"));
  EXPECT_TRUE(e.is(errCancelled())) << e.message();
  EXPECT_EQ(gets(fx.srv).size(), 1u) << "no try after the cancel";
  EXPECT_EQ(slurp(fx.partial()), kSmall.substr(0, 1000));
  // dropping the download: its side files are all it left
  auto side = partialFiles(fx.target());
  ASSERT_EQ(side.size(), 3u);
  EXPECT_EQ(side[0], fx.partial());
  for (auto& f : side) fs::remove(f);
  EXPECT_TRUE(fs::is_empty(fx.target().parent_path()));

  CancelToken fired;
  fired.cancel();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(sleepCtx(fired, systemClock(), 1h).is(errCancelled()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  CancelToken quiet;
  EXPECT_FALSE(sleepCtx(quiet, systemClock(), 1ms));
}

TEST(DownloadSingle, ProgressReportsDoneAndTotal) {
  Fixture fx;
  fx.srv.put("/f", served(kSmall));
  std::vector<std::pair<int64_t, int64_t>> calls;
  ASSERT_FALSE(downloadCtx(fx.cancel, fx.srv.url("/f"), fx.target(), "",
                           [&](int64_t d, int64_t t) { calls.emplace_back(d, t); }, fx.opt));
  ASSERT_FALSE(calls.empty());
  for (auto& [d, t] : calls) {
    EXPECT_EQ(t, static_cast<int64_t>(kSmall.size()));
    EXPECT_GT(d, 0);
    EXPECT_LE(d, t);
  }
}

TEST(DownloadSize, ProbesHeadThenRangedGet) {
  Fixture fx;
  fx.srv.put("/len", served("12345"));
  fx.srv.put("/nolen", served("12345", [](ServedFile& s) { s.ranges = false; s.length = false; }));
  fx.srv.put("/rangeonly", served("123456789", [](ServedFile& s) { s.length = false; }));
  auto a = remoteSize(fx.srv.url("/len"), "", fx.opt);
  EXPECT_EQ(a.value, 5);
  auto b = remoteSize(fx.srv.url("/nolen"), "", fx.opt);
  EXPECT_TRUE(b.err.is(errNoSize())) << b.err.message();
  EXPECT_EQ(b.err.message(), "GET " + fx.srv.url("/nolen") + ": no size");
  auto c = remoteSize(fx.srv.url("/rangeonly"), "", fx.opt);
  EXPECT_EQ(c.value, 9) << "Content-Range of the 0-0 GET gives the size";
  auto d = remoteSizeMethod("HEAD", fx.srv.url("/missing"), "", fx.opt);
  EXPECT_EQ(d.err.message(), "HEAD " + fx.srv.url("/missing") + ": 404 Not Found");
}

TEST(DownloadToken, ChosenByHostOverHttps) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://civitai.com/api/download/models/1", "civ"},
      {"https://huggingface.co/a/b/resolve/main/x.safetensors", "hf"},
      {"https://cdn.huggingface.co/x", "hf"},
      {"http://huggingface.co/x", ""},
      {"https://evil.example/x?from=civitai.com", ""},
      {"https://huggingface.co.evil.example/x", ""},
      {"https://nothuggingface.co/x", ""},
      {"https://github.com/x", ""},
  };
  for (auto& c : cases) EXPECT_EQ(dlToken(c.url, "civ", "hf"), c.want) << c.url;

  struct Hop {
    const char* from;
    const char* to;
    bool allowed;
  } hops[] = {
      {"https://huggingface.co/x", "https://huggingface.co/y", true},
      {"https://huggingface.co/x", "https://cdn-lfs.huggingface.co/y", true},
      {"https://huggingface.co/x", "http://huggingface.co/y", false},
      {"https://huggingface.co/x", "https://storage.example/y", false},
      {"https://HuggingFace.co/x", "https://huggingface.co:443/y", true},
      {"https://cdn.huggingface.co/x", "https://huggingface.co/y", false},
  };
  for (auto& h : hops) EXPECT_EQ(tokenAllowed(h.from, h.to), h.allowed) << h.from << " -> " << h.to;

  Error civ = errorf("%s: %w", "model x", errNoCivitaiToken());
  EXPECT_TRUE(civ.is(errNoCivitai())) << "recognised through wrapping";
  EXPECT_NE(civ.message().find("civitai.com/user/account → API Keys)"), std::string::npos) << civ.message();
}

TEST(DownloadToken, FollowsRedirectsOnlyToItsOwnHost) {
  Fixture fx;
  fx.opt.tokenOverHttp = true;  // loopback speaks plain http
  fx.srv.put("/data", served(kSmall));
  fx.srv.put("/same", served("", [&](ServedFile& s) { s.redirect = fx.srv.url("/data"); }));
  fx.srv.put("/other", served("", [&](ServedFile& s) { s.redirect = fx.srv.url("/data", "localhost"); }));
  struct Case {
    const char* name;
    std::string url;
    bool plainAllowed;
    bool tokenAtData;
  } cases[] = {
      {"same host keeps it", fx.srv.url("/same"), true, true},
      {"another host name drops it", fx.srv.url("/other"), true, false},
      {"plain http drops it", fx.srv.url("/same"), false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.srv.clearSeen();
    fs::remove(fx.target());
    fx.opt.tokenOverHttp = c.plainAllowed;
    ASSERT_FALSE(fx.get(c.url, "sekret"));
    EXPECT_EQ(slurp(fx.target()), kSmall);
    int atData = 0;
    for (auto& r : fx.srv.seen()) {
      if (r.target != "/data") continue;
      ++atData;
      EXPECT_EQ(r.headers.count("authorization") ? r.headers.at("authorization") : "",
                c.tokenAtData ? "Bearer sekret" : "");
      EXPECT_EQ(r.headers.at("user-agent"), "Tavro-Studio");
    }
    EXPECT_GE(atData, 2);  // probe and transfer
  }
}

TEST(DownloadParallel, PlansRanges) {
  constexpr int64_t MiB = 1 << 20;
  auto lens = [](int64_t size) {
    std::vector<int64_t> out;
    auto p = planSegments(size);
    for (size_t i = 0; i < p.size(); ++i) {
      EXPECT_EQ(p[i].Done, 0);
      if (i) {
        EXPECT_EQ(p[i].Start, p[i - 1].End + 1);
      }
      out.push_back(p[i].End - p[i].Start + 1);
    }
    EXPECT_EQ(p.back().End, size - 1);
    return out;
  };
  EXPECT_EQ(lens(100 * MiB), std::vector<int64_t>(4, 25 * MiB));
  EXPECT_EQ(lens(300 * MiB), std::vector<int64_t>(8, 300 * MiB / 8));
  EXPECT_EQ(lens(64 * MiB), std::vector<int64_t>(4, 16 * MiB));
  EXPECT_EQ(lens(256 * MiB), std::vector<int64_t>(8, 32 * MiB));
  EXPECT_EQ(lens(10), (std::vector<int64_t>{3, 3, 3, 1}));
}

TEST(DownloadParallel, ReusesOnlyAMatchingRecord) {
  TempDir d;
  fs::path rec = d.p / "x.part.seg";
  std::vector<dlSegment> saved = {{0, 4, 2}, {5, 9, 5}};
  ASSERT_FALSE(writeFile(rec, encodeSegments(saved)));
  EXPECT_EQ(slurp(rec), R"([{"start":0,"end":4,"done":2},{"start":5,"end":9,"done":5}])");
  EXPECT_EQ(loadSegments(rec, 10), saved);
  EXPECT_EQ(loadSegments(rec, 11), planSegments(11)) << "size changed";
  for (const char* bad : {"", "[]", "{}", "not json", "[1,2]"}) {
    ASSERT_FALSE(writeFile(rec, bad));
    EXPECT_EQ(loadSegments(rec, 10), planSegments(10)) << bad;
  }
  fs::remove(rec);
  EXPECT_EQ(loadSegments(rec, 10), planSegments(10));
}

namespace {
const std::string kBig = bytes(400 << 10, 7);  // above the lowered threshold: 4 ranges of 100 KiB

std::vector<std::string> ranges(const FileServer& srv) {
  std::vector<std::string> out;
  for (auto& r : gets(srv)) out.push_back(r.headers.count("range") ? r.headers.at("range") : "");
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(DownloadParallel, LargeFilesGoInRangesSmallOnesInOneStream) {
  Fixture fx;
  fx.srv.put("/big", served(kBig));
  ASSERT_FALSE(fx.get(fx.srv.url("/big")));
  EXPECT_TRUE(slurp(fx.target()) == kBig);
  EXPECT_EQ(ranges(fx.srv), (std::vector<std::string>{"bytes=0-102399", "bytes=102400-204799",
                                                       "bytes=204800-307199", "bytes=307200-409599"}));
  EXPECT_FALSE(pathExists(fx.partial()));
  EXPECT_FALSE(pathExists(fs::path(fx.partial().string() + ".seg")));

  Fixture small;
  small.srv.put("/f", served(kSmall));
  ASSERT_FALSE(small.get(small.srv.url("/f")));
  EXPECT_EQ(ranges(small.srv), std::vector<std::string>{""});
}

// Every range answered whole, with the ETag the range was asked of: no new version, only a
// host that will not send ranges. Each worker tries again with its pauses, and the download fails
// with that answer, never with "the file changed".
TEST(DownloadParallel, ServerIgnoringRangesFailsEveryWorker) {
  Fixture fx;
  fx.srv.put("/big", served(kBig, [](ServedFile& s) { s.rangesOnProbeOnly = true; }));
  Error e = fx.get(fx.srv.url("/big"));
  EXPECT_EQ(e.message(), "file.bin: GET range: 200 OK");
  EXPECT_EQ(gets(fx.srv).size(), 4u * 4 * 6);  // tries × ranges × worker tries
  // each worker pauses 3+6+...+18 s per try, every try of the whole is followed by 5, 10, 15, 20 s
  EXPECT_EQ(fx.clock.slept(), 4 * 4 * 63s + 50s);
  EXPECT_TRUE(pathExists(fx.partial()));
  EXPECT_TRUE(pathExists(fs::path(fx.partial().string() + ".seg")));
  EXPECT_FALSE(pathExists(fx.target()));
}

// One range answered whole with the same strong ETag (a host's passing hiccup): that worker tries
// again after its pause, the other ranges keep what they fetched, and nothing starts over.
TEST(DownloadParallel, AWholeAnswerOfTheSameVersionIsThatRangesRetry) {
  struct Case {
    const char *name, *etag, *modified;
  } cases[] = {{"a strong ETag", "\"t1\"", ""},
               {"only a modification time", "", "Wed, 21 Oct 2026 07:28:00 GMT"}};
  for (auto& c : cases) {
  SCOPED_TRACE(c.name);
  Fixture fx;
  fx.srv.put("/big", served(kBig, [&](ServedFile& s) {
               s.wholeRanges = 1;
               s.etag = c.etag;
               s.modified = c.modified;
             }));
  Error e = fx.get(fx.srv.url("/big"));
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(slurp(fx.target()) == kBig);
  auto asked = ranges(fx.srv);
  std::set<std::string> distinct(asked.begin(), asked.end());
  EXPECT_EQ(asked.size(), 5u) << "the four ranges and the one tried again";
  EXPECT_EQ(distinct, (std::set<std::string>{"bytes=0-102399", "bytes=102400-204799", "bytes=204800-307199",
                                             "bytes=307200-409599"}));
  size_t probes = 0;
  for (auto& r : fx.srv.seen()) probes += r.method == "HEAD";
  EXPECT_EQ(probes, 1u) << "no new round";
  EXPECT_EQ(fx.clock.slept(), 3s) << "the worker's own pause";
  }
}

TEST(DownloadParallel, CancelledMidwayResumesOnlyMissingBytes) {
  Fixture fx;
  fx.srv.put("/big", served(kBig, [](ServedFile& s) { s.pace = 1024; s.paceDelay = 5ms; }));
  std::atomic<int64_t> seenDone{0};
  Error e = downloadCtx(fx.cancel, fx.srv.url("/big"), fx.target(), "",
                        [&](int64_t d, int64_t) {
                          seenDone = d;
                          if (d > 0) fx.cancel.cancel();
                        },
                        fx.opt);
  ASSERT_TRUE(e.is(errCancelled())) << e.message();
  auto rec = loadSegments(fs::path(fx.partial().string() + ".seg"), static_cast<int64_t>(kBig.size()));
  int64_t recorded = 0;
  for (auto& s : rec) recorded += s.Done;
  ASSERT_GT(recorded, 0);
  ASSERT_LT(recorded, static_cast<int64_t>(kBig.size()));

  fx.srv.put("/big", served(kBig));
  fx.srv.clearSeen();
  CancelToken fresh;
  ASSERT_FALSE(downloadCtx(fresh, fx.srv.url("/big"), fx.target(), "", nullptr, fx.opt));
  EXPECT_TRUE(slurp(fx.target()) == kBig);
  auto g = gets(fx.srv);
  ASSERT_FALSE(g.empty());
  for (auto& r : g) {
    const std::string& range = r.headers.at("range");
    int64_t from = std::stoll(range.substr(6));
    auto seg = std::find_if(rec.begin(), rec.end(), [&](const dlSegment& s) { return s.Start <= from && from <= s.End; });
    ASSERT_NE(seg, rec.end()) << range;
    EXPECT_EQ(from, seg->Start + seg->Done) << range;
  }
}

namespace {

// What the partial file held at its last sync, and what each record written since counted:
// the hooks see every sync and every rename onto the record, in the order they happen.
struct Durability {
  std::mutex mu;
  fs::path partial;
  std::string synced;      // the partial file's bytes as of its last sync
  int records = 0;         // records that counted some bytes
  std::string overcount;   // the first record that counted bytes not yet synced
} durable;

void onSync(const fs::path& p) {
  std::lock_guard l(durable.mu);
  if (p == durable.partial) durable.synced = slurp(p);
}

void onRename(const fs::path& tmp) {
  std::lock_guard l(durable.mu);
  if (tmp.string().rfind(durable.partial.string() + ".seg", 0) != 0) return;
  auto segs = json::parse(slurp(tmp));
  bool counted = false;
  for (auto& seg : segs) {
    int64_t start = seg["start"], done = seg["done"];
    counted = counted || done > 0;
    // the body holds no zero byte: a zero where the record counts data is a hole
    for (int64_t i = start; i < start + done; ++i)
      if (i >= static_cast<int64_t>(durable.synced.size()) || durable.synced[i] == '\0') {
        if (durable.overcount.empty()) durable.overcount = segs.dump();
        break;
      }
  }
  if (counted) ++durable.records;
}

}  // namespace

TEST(DownloadParallel, TheResumeRecordNeverCountsBytesBeforeTheyAreOnDisk) {
  Fixture fx;
  std::string body = kBig;
  for (auto& c : body)
    if (c == '\0') c = 'z';
  fx.srv.put("/big", served(body, [](ServedFile& s) { s.pace = 4096; s.paceDelay = 2ms; }));
  durable.partial = fx.partial();
  platform::setAfterSyncHook(onSync);
  setBeforeRenameHook(onRename);
  Error e = fx.get(fx.srv.url("/big"));
  platform::setAfterSyncHook(nullptr);
  setBeforeRenameHook(nullptr);
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(slurp(fx.target()) == body);
  EXPECT_GE(durable.records, 1) << "the record was written while bytes came";
  EXPECT_EQ(durable.overcount, "") << "a record counted bytes that had not reached the disk";
}

TEST(DownloadParallel, StaleStateStartsAfresh) {
  const int64_t n = static_cast<int64_t>(kBig.size());
  struct Case {
    const char* name;
    bool partial;     // leave a partial file of old bytes
    bool record;      // leave a record claiming the first range is done
    std::string body; // what the server holds now
  } cases[] = {
      {"record without its partial file", false, true, kBig},
      {"size changed", true, true, bytes(300 << 10, 9)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fs::create_directories(fx.partial().parent_path());
    if (c.partial) {
      ASSERT_FALSE(writeFile(fx.partial(), std::string(static_cast<size_t>(n), 'Z')));
      ASSERT_FALSE(writeFile(fs::path(fx.partial().string() + ".id"), R"({"size":409600,"etag":""})"));
    }
    if (c.record) {
      auto plan = planSegments(n);
      plan[0].Done = plan[0].End + 1;
      ASSERT_FALSE(writeFile(fs::path(fx.partial().string() + ".seg"), encodeSegments(plan)));
    }
    fx.srv.put("/big", served(c.body));
    ASSERT_FALSE(fx.get(fx.srv.url("/big")));
    EXPECT_TRUE(slurp(fx.target()) == c.body);
  }
}

// The record counts bytes of a preallocated file: a file cut shorter since (a truncation, a copy
// that kept only its written start) no longer holds them, and its holes are not taken for data.
TEST(DownloadParallel, AResumeRecordOfAFileCutShortIsNotTrusted) {
  const int64_t n = static_cast<int64_t>(kBig.size());
  for (size_t left : {size_t{0}, size_t{1000}}) {
    SCOPED_TRACE(left);
    Fixture fx;
    seedPartial(fx, kBig.substr(0, left), n);
    auto plan = planSegments(n);
    plan[0].Done = plan[0].End + 1;
    plan[1].Done = 2000;
    ASSERT_FALSE(writeFile(fs::path(fx.partial().string() + ".seg"), encodeSegments(plan)));
    fx.srv.put("/big", served(kBig));
    ASSERT_FALSE(fx.get(fx.srv.url("/big")));
    EXPECT_TRUE(slurp(fx.target()) == kBig) << "the file placed holds zeros where the record counted bytes";
  }
}

TEST(DownloadSingle, ChangedFileRestartsTheResume) {
  struct Case {
    const char* name;
    std::string oldEtag, newEtag;
    std::string newBody;
  } cases[] = {
      {"ETag changed", "\"v1\"", "\"v2\"", bytes(40 << 10, 3)},
      {"length changed", "", "", bytes(50 << 10, 4)},
      // nothing names either version: the old bytes are not resumed with the new one's rest
      {"no validator, the same length", "", "", bytes(40 << 10, 5)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.srv.put("/f", served(kSmall, [&](ServedFile& s) { s.etag = c.oldEtag; s.cuts = 1; s.cutAfter = 2000; }));
    CancellingClock cc(&fx.cancel);
    fx.opt.clock = &cc;
    ASSERT_TRUE(fx.get(fx.srv.url("/f")).is(errCancelled()));
    ASSERT_EQ(slurp(fx.partial()).size(), 2000u);

    fx.srv.put("/f", served(c.newBody, [&](ServedFile& s) { s.etag = c.newEtag; }));
    fx.srv.clearSeen();
    CancelToken fresh;
    fx.opt.clock = &fx.clock;
    ASSERT_FALSE(downloadCtx(fresh, fx.srv.url("/f"), fx.target(), "", nullptr, fx.opt));
    EXPECT_TRUE(slurp(fx.target()) == c.newBody);
    EXPECT_EQ(ranges(fx.srv), std::vector<std::string>{""}) << "no resume of the old bytes";
  }
}

TEST(DownloadParallel, PartialFilesSwitchBetweenTheTwoPaths) {
  const int64_t n = static_cast<int64_t>(kBig.size());
  {
    SCOPED_TRACE("a single-stream partial file is resumed in one stream");
    Fixture fx;
    seedPartial(fx, kBig.substr(0, 1000), n);
    fx.srv.put("/big", served(kBig));
    ASSERT_FALSE(fx.get(fx.srv.url("/big")));
    EXPECT_TRUE(slurp(fx.target()) == kBig);
    EXPECT_EQ(ranges(fx.srv), std::vector<std::string>{"bytes=1000-"});
  }
  {
    SCOPED_TRACE("a preallocated parallel file on a server that stopped honouring ranges");
    Fixture fx;
    std::string junk = kBig.substr(0, 1000) + std::string(static_cast<size_t>(n) - 1000, '\0');
    seedPartial(fx, junk, n);
    auto plan = planSegments(n);
    plan[0].Done = 1000;
    plan[2].Done = 5000;
    ASSERT_FALSE(writeFile(fs::path(fx.partial().string() + ".seg"), encodeSegments(plan)));
    fx.srv.put("/big", served(kBig, [](ServedFile& s) { s.ranges = false; }));
    ASSERT_FALSE(fx.get(fx.srv.url("/big")));
    EXPECT_TRUE(slurp(fx.target()) == kBig);
    EXPECT_EQ(ranges(fx.srv), std::vector<std::string>{"bytes=1000-"}) << "only the written prefix counts";
  }
}

// The child half of the test below: a download in its own process, to be killed.
TEST(DownloadKilled, DISABLED_Child) {
  const char* url = std::getenv("TAVRO_DL_URL");
  const char* target = std::getenv("TAVRO_DL_TARGET");
  ASSERT_TRUE(url && target);
  DownloadOptions opt;
  opt.rangedThreshold = 256 << 10;
  opt.tick = 20ms;
  CancelToken never;
  (void)downloadCtx(never, url, target, "", nullptr, opt);
}

TEST(DownloadKilled, ResumesAfterSigkillByteForByte) {
  // killed as soon as the partial file stands (before any progress tick), and once
  // the resume record holds written ranges
  for (bool early : {true, false}) {
    Fixture fx;
    fx.srv.put("/big", served(kBig, [](ServedFile& s) {
      s.pace = 512;
      s.paceDelay = 10ms;
    }));
    std::string urlEnv = "TAVRO_DL_URL=" + fx.srv.url("/big");
    std::string targetEnv = "TAVRO_DL_TARGET=" + fx.target().string();
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=DownloadKilled.DISABLED_Child",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    envp = {urlEnv.data(), targetEnv.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    fs::path record = fx.partial().string() + ".seg";
    fs::path waitFor = early ? fx.partial() : record;
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!pathExists(waitFor) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    if (!early) {
      // a record with written bytes in it
      while (std::chrono::steady_clock::now() < until) {
        int64_t recorded = 0;
        for (auto& seg : loadSegments(record, static_cast<int64_t>(kBig.size()))) recorded += seg.Done;
        if (recorded > 0) break;
        std::this_thread::sleep_for(2ms);
      }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(pathExists(waitFor)) << "the child did not get that far";
    ASSERT_TRUE(pathExists(record)) << "a partial file without its resume record (early " << early << ")";
    ASSERT_FALSE(pathExists(fx.target())) << "the child finished before it was killed";

    fx.srv.put("/big", served(kBig));
    fx.srv.clearSeen();
    ASSERT_FALSE(fx.get(fx.srv.url("/big")));
    EXPECT_TRUE(slurp(fx.target()) == kBig) << "early " << early;
    EXPECT_FALSE(pathExists(record));
    if (early) continue;
    int64_t asked = 0;
    for (auto& r : gets(fx.srv)) {
      const std::string& range = r.headers.at("range");
      auto dash = range.find('-');
      asked += std::stoll(range.substr(dash + 1)) - std::stoll(range.substr(6, dash - 6)) + 1;
    }
    EXPECT_LT(asked, static_cast<int64_t>(kBig.size())) << "the bytes written before the kill are kept";
  }
}

// The child half of the test below: a download whose process may write only so many
// bytes to a file, as a disk that fills up; the error goes to TAVRO_DL_RESULT.
TEST(DownloadDiskFull, DISABLED_Child) {
  const char* url = std::getenv("TAVRO_DL_URL");
  const char* target = std::getenv("TAVRO_DL_TARGET");
  const char* result = std::getenv("TAVRO_DL_RESULT");
  const char* limit = std::getenv("TAVRO_DL_LIMIT");
  ASSERT_TRUE(url && target && result && limit);
  std::signal(SIGXFSZ, SIG_IGN);  // the write fails with an error instead of ending the process
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &lim), 0);
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = static_cast<rlim_t>(std::atoll(limit));  // the soft limit only: it can be raised again
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  DownloadOptions opt;
  opt.rangedThreshold = 256 << 10;
  CancelToken never;
  Error e = downloadCtx(never, url, target, "", nullptr, opt);
  lim.rlim_cur = before;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  ASSERT_FALSE(writeFile(result, e ? e.message() + (e.is(errNoSpace()) ? "\nno space" : "") : "ok"));
}

TEST(DownloadDiskFull, AFullDiskIsAClearErrorAtOnceAndTheDownloadResumesLater) {
  struct Case {
    const char* name;
    std::string body;
    int64_t limit;
  };
  // one stream stops mid-file; the ranged form cannot even size its partial file
  for (const Case& c : {Case{"single", bytes(200 << 10, 3), 120 << 10}, Case{"ranged", kBig, 300 << 10}}) {
    SCOPED_TRACE(c.name);
    Fixture fx;
    fx.srv.put("/f", served(c.body));
    fs::path result = fx.dir.p / "result";
    std::vector<std::string> env = {"TAVRO_DL_URL=" + fx.srv.url("/f"), "TAVRO_DL_TARGET=" + fx.target().string(),
                                    "TAVRO_DL_RESULT=" + result.string(),
                                    "TAVRO_DL_LIMIT=" + std::to_string(c.limit)};
    std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=DownloadDiskFull.DISABLED_Child",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "a full disk is not tried again";
    std::string said = slurp(result);
    EXPECT_NE(said.find("file.bin"), std::string::npos) << said;
    EXPECT_NE(said.find("File too large"), std::string::npos) << said;
    EXPECT_NE(said.find("\nno space"), std::string::npos) << said;
    EXPECT_FALSE(pathExists(fx.target())) << "never a finished file";
    ASSERT_TRUE(pathExists(fx.partial())) << "the partial file stays to resume";
    size_t asked = gets(fx.srv).size();
    EXPECT_EQ(asked, std::string(c.name) == "single" ? 1u : 0u);

    // room again: the download resumes from what was written and ends whole
    fx.srv.clearSeen();
    ASSERT_FALSE(fx.get(fx.srv.url("/f")));
    EXPECT_TRUE(slurp(fx.target()) == c.body);
    if (std::string(c.name) == "single") {
      auto again = gets(fx.srv);
      ASSERT_EQ(again.size(), 1u);
      EXPECT_EQ(again[0].headers["range"], "bytes=" + std::to_string(c.limit) + "-");
    }
  }
}

// A 206 answer is taken only when its Content-Range starts at the byte asked for and names the
// size the download was planned for: anything else is another file or another part of it, and
// the range fails (and is tried again) instead of being written. Models have no digest to catch it.
TEST(DownloadRanges, AnAnswerMustBeOfTheAskedStartAndThePlannedTotal) {
  struct Mode {
    const char* name;
    const std::string& body;
    size_t partialBefore;  // bytes of the body already in the partial file (a single-stream resume)
  } modes[] = {{"in ranges", kBig, 0}, {"resumed in one stream", kSmall, 3072}};
  struct Case {
    const char* name;
    std::function<void(ServedFile&)> tweak;
    std::string errHas;  // "" when the download succeeds
  };
  std::vector<Case> cases = {
      {"the asked start and the planned total", [](ServedFile&) {}, ""},
      {"the total of another version", [](ServedFile& s) { s.rangeTotal = "3145728"; },
       "GET range: the answer is of 3145728 bytes, not "},
      {"an unknown total", [](ServedFile& s) { s.rangeTotal = "*"; }, "GET range: the answer is of * bytes, not "},
      {"a total that is no number", [](ServedFile& s) { s.rangeTotal = "4096x"; },
       "GET range: the answer is of 4096x bytes, not "},
      {"no Content-Range, the file's first bytes", [](ServedFile& s) { s.rangeNoHeader = true; },
       "GET range: the 206 answer has no Content-Range"},
      {"another start", [](ServedFile& s) { s.rangeSkew = 100; }, "GET range: the answer starts at byte "},
  };
  for (auto& m : modes)
    for (auto& c : cases) {
      SCOPED_TRACE(std::string(m.name) + ": " + c.name);
      Fixture fx;
      fx.srv.put("/f", served(m.body, c.tweak));
      std::string before = m.body.substr(0, m.partialBefore);
      if (m.partialBefore) seedPartial(fx, before, static_cast<int64_t>(m.body.size()));
      Error e = fx.get(fx.srv.url("/f"));
      if (c.errHas.empty()) {
        EXPECT_FALSE(e) << e.message();
        EXPECT_TRUE(slurp(fx.target()) == m.body);
        continue;
      }
      EXPECT_TRUE(e) << "a wrong answer is never taken";
      EXPECT_NE(e.message().find(c.errHas), std::string::npos) << e.message();
      EXPECT_FALSE(pathExists(fx.target()));
      EXPECT_GT(gets(fx.srv).size(), 1u) << "the range is tried again";
      if (m.partialBefore) {
        EXPECT_TRUE(slurp(fx.partial()) == before) << "nothing of the answer is written";
      }
    }
}

// A host that cuts a transfer and then serves a new version of the same size: the download
// ends with one version whole, never the old one's start joined to the new one's rest; a host
// that gives no ETag names its versions by Last-Modified.
TEST(DownloadVersions, ANewVersionMidwayStartsTheDownloadAgain) {
  struct Mode {
    const char* name;
    const std::string& oldBody;
    std::string newBody;
  } modes[] = {{"in one stream", kSmall, bytes(40 << 10, 11)}, {"in ranges", kBig, bytes(400 << 10, 12)}};
  enum Names { byETag, byWeakTwin, byWeakOnly, byTime, byTimeDropped, byTimeThenTag, byNothing };
  struct Host {
    const char* name;
    bool ifRange;  // honours If-Range, else answers the range of the new version
    Names names;   // how it names its versions: ETag (the new one W/ and the old one's text), Last-Modified only, or not at all
  } hosts[] = {{"honouring If-Range", true, byETag},
               {"ignoring If-Range", false, byETag},
               {"ignoring If-Range, the new version under the weak twin of the strong tag", false, byWeakTwin},
               {"with no ETag, only Last-Modified", true, byTime},
               // a part that does not name the version asked of may be of any
               {"with only Last-Modified, the new version's answers without it", true, byTimeDropped},
               {"with only Last-Modified, the new version with an ETag too", true, byTimeThenTag},
               // a weak tag names equivalent content, not the same bytes: none of it is joined
               {"with only a weak ETag, the new version under the same one", false, byWeakOnly},
               {"with no validator at all", true, byNothing}};
  for (auto& m : modes)
    for (auto& h : hosts) {
      SCOPED_TRACE(std::string(m.name) + ", " + h.name);
      Fixture fx;
      fx.srv.put("/f", served(m.oldBody, [&](ServedFile& s) {
        bool tagged = h.names == byETag || h.names == byWeakTwin;
        s.etag = tagged ? "\"v1\"" : h.names == byWeakOnly ? "W/\"v1\"" : "";
        if (h.names == byTime || h.names == byTimeDropped || h.names == byTimeThenTag)
          s.modified = "Mon, 14 Dec 2026 10:00:00 GMT";
        s.cuts = 1;
        s.cutAfter = 3000;
        s.nextBody = m.newBody;
        if (h.names == byETag) s.nextEtag = "\"v2\"";
        if (h.names == byWeakTwin || h.names == byWeakOnly) s.nextEtag = "W/\"v1\"";
        if (h.names == byTime || h.names == byTimeThenTag) s.nextModified = "Wed, 16 Dec 2026 18:30:00 GMT";
        if (h.names == byTimeThenTag) s.nextEtag = "\"v2\"";
        s.ifRange = h.ifRange;
      }));
      Error e = fx.get(fx.srv.url("/f"));
      ASSERT_FALSE(e) << e.message();
      EXPECT_TRUE(slurp(fx.target()) == m.newBody) << "one version, whole";
      if (h.names != byETag && h.names != byWeakTwin) continue;
      bool asked = false;
      for (auto& r : gets(fx.srv))
        asked = asked || (r.headers.count("if-range") && r.headers.at("if-range") == "\"v1\"");
      EXPECT_TRUE(asked) << "a range is asked of the version probed";
    }
}

// An ETag may hold bytes above 0x7F (a Latin-1 "café"): the resume record keeps it exactly, so
// the next call resumes the partial file instead of aborting or starting over.
TEST(DownloadVersions, AnETagThatIsNotUtf8IsKeptForTheResume) {
  Fixture fx;
  const std::string tag = "\"caf\xe9\"";
  fx.srv.put("/f", served(kSmall, [&](ServedFile& s) {
    s.etag = tag;
    s.cuts = 1;
    s.cutAfter = 2000;
  }));
  CancellingClock cc(&fx.cancel);
  fx.opt.clock = &cc;
  ASSERT_TRUE(fx.get(fx.srv.url("/f")).is(errCancelled()));
  ASSERT_EQ(slurp(fx.partial()).size(), 2000u);
  fx.srv.clearSeen();
  CancelToken fresh;
  fx.opt.clock = &fx.clock;
  Error e = downloadCtx(fresh, fx.srv.url("/f"), fx.target(), "", nullptr, fx.opt);
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(slurp(fx.target()) == kSmall);
  EXPECT_EQ(ranges(fx.srv), std::vector<std::string>{"bytes=2000-"}) << "resumed, not started over";
  auto got = gets(fx.srv);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers["if-range"], tag);
}

// A link at the destination that leads nowhere (its disk unplugged) is no finished download.
TEST(DownloadSingle, ALinkAtTheTargetThatLeadsNowhereIsAnErrorSayingSo) {
  Fixture fx;
  fx.srv.put("/f", served(kSmall));
  fs::create_directories(fx.target().parent_path());
  fs::path gone = fx.dir.p / "unplugged" / "file.bin";
  fs::create_symlink(gone, fx.target());
  Error e = fx.get(fx.srv.url("/f"));
  ASSERT_TRUE(e) << "no success without a file";
  EXPECT_NE(e.message().find(gone.string()), std::string::npos) << e.message();
  EXPECT_NE(e.message().find("ссылка"), std::string::npos) << e.message();
  EXPECT_TRUE(fx.srv.seen().empty()) << "nothing fetched";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(fx.target()))) << "the user's link stays";

  fs::create_directories(gone.parent_path());
  ASSERT_FALSE(writeFile(gone, "theirs"));
  EXPECT_FALSE(fx.get(fx.srv.url("/f"))) << "a link to a file there is a file there";
  EXPECT_EQ(slurp(gone), "theirs");
}

// The partial files are the download's own names: a link found at one (a leftover, an unplugged
// disk) is neither written through nor moved into place as the file; what it leads to is left as
// it is.
TEST(DownloadSingle, ALinkAtAPartialFilesNameIsNotWrittenThrough) {
  struct Case {
    const char* what;
    const std::string& body;
    const char* suffix;
    bool theirs;  // the link leads to a file of the user's, else nowhere
  } cases[] = {{"one stream, a link leading nowhere", kSmall, ".part", false},
               {"one stream, a link to the user's file", kSmall, ".part", true},
               {"ranges, a link leading nowhere", kBig, ".part", false},
               {"ranges, a link to the user's file", kBig, ".part", true},
               {"a link at the ranges' record", kBig, ".part.seg", true}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    fx.srv.put("/f", served(c.body));
    fs::create_directories(fx.target().parent_path());
    fs::path elsewhere = fx.dir.p / "elsewhere" / "x.bin";
    fs::create_directories(elsewhere.parent_path());
    if (c.theirs) {
      ASSERT_FALSE(writeFile(elsewhere, "theirs"));
    }
    fs::path at = fx.target();
    at += c.suffix;
    fs::create_symlink(elsewhere, at);
    Error e = fx.get(fx.srv.url("/f"));
    ASSERT_FALSE(e) << e.message();
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(fx.target()))) << "the file itself is in place";
    EXPECT_TRUE(slurp(fx.target()) == c.body);
    if (c.theirs)
      EXPECT_TRUE(slurp(elsewhere) == "theirs") << "the user's file is left as it was";
    else
      EXPECT_FALSE(fs::exists(elsewhere)) << "nothing written where the link led";
  }
}
