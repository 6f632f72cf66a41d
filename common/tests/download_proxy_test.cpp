// Downloads behind an https proxy (HTTPS_PROXY): the proxy's own answer to CONNECT is not
// the server's, for the probes, a single stream that resumes and the parallel ranges alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tavro/download.hpp"
#include "tavro/files.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/platform/spawner.hpp"
#include "tavro/testing/file_server.hpp"
#include "tavro/testing/scoped_env.hpp"
#include "tavro/testing/tempdir.hpp"

using namespace tavro;
using namespace std::chrono_literals;
using tavro::testing::FileServer;
using tavro::testing::ServedFile;
namespace fs = std::filesystem;

namespace {

const fs::path kRepo = TAVRO_SOURCE_DIR;

// The proxy fake of tests/fakes in front of a plain loopback file server, with a certificate
// for the one made-up host name made by OpenSSL for this test alone, and the proxy put into
// the environment for as long as it lives.
struct ProxyRig {
  FileServer origin;
  tavro::testing::TempDir dir;
  tavro::testing::ScopedEnv env;
  std::shared_ptr<platform::Child> proxy;

  ProxyRig() {
    platform::RunOptions o;
    o.timeout = 120s;
    o.mergeStderr = true;
    auto made = platform::runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                                      "/CN=models.test", "-addext", "subjectAltName=DNS:models.test", "-keyout",
                                      (dir / "key.pem").string(), "-out", caFile()},
                                     o);
    EXPECT_TRUE(made.ok() && made.value.exitCode == 0) << made.err.message() << made.value.output;
    auto c = platform::spawnChild({(kRepo / ".venv/bin/python").string(),
                                   {(kRepo / "tests/fakes/connect_proxy.py").string(), "--cert", caFile(), "--key",
                                    (dir / "key.pem").string(), "--upstream", std::to_string(originPort()),
                                    "--port-file", (dir / "port").string(), "--log", (dir / "connects.log").string()},
                                   platform::environment(), "", -1, ""});
    EXPECT_TRUE(c.ok()) << c.err.message();
    proxy = c.value;
    std::string port;
    for (int i = 0; i < 3000 && port.empty(); ++i) {
      if (auto r = readFile(dir / "port"); r.ok()) port = r.value;
      else std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(port.empty()) << "the proxy fake did not start";
    for (const char* var : {"https_proxy", "HTTPS_PROXY"}) env.set(var, "http://127.0.0.1:" + port);
  }
  ~ProxyRig() {
    if (proxy) proxy->killTree(), proxy->wait();
  }
  int originPort() const {
    std::string u = origin.url("/");
    return std::stoi(u.substr(u.rfind(':') + 1));
  }
  std::string caFile() const { return (dir / "ca.pem").string(); }
  // The made-up host only the proxy knows the way to.
  static std::string url(const std::string& path) { return "https://models.test" + path; }
  DownloadOptions options(FakeClock& clock) const {
    DownloadOptions o;
    o.clock = &clock;
    o.caFile = caFile();
    o.rangedThreshold = 256 << 10;
    o.lowSpeedTime = 5s;
    o.lowSpeedBytes = 1;
    o.tick = 20ms;
    return o;
  }
  std::string connects() const {
    auto r = readFile(dir / "connects.log");
    return r.ok() ? r.value : "";
  }
};

std::string body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

std::vector<std::string> rangesAsked(const FileServer& srv) {
  std::vector<std::string> out;
  for (auto& r : srv.seen())
    if (r.method == "GET") out.push_back(r.headers.count("range") ? r.headers.at("range") : "");
  return out;
}

}  // namespace

TEST(DownloadThroughProxy, SizeParallelRangesAndASingleStreamResumeAreTheServersAnswers) {
  ProxyRig rig;
  FakeClock clock;
  DownloadOptions opt = rig.options(clock);
  const std::string big = body(400 << 10), small = body(100 << 10);
  ServedFile b, s;
  b.body = big;
  s.body = small;
  b.etag = "\"b1\"";  // ranges and resumes are of a version the host names
  s.etag = "\"s1\"";
  rig.origin.put("/big.bin", b);
  rig.origin.put("/small.bin", s);
  fs::path dir = rig.dir / "models";

  auto size = remoteSize(rig.url("/big.bin"), "", opt);
  ASSERT_FALSE(size.err) << size.err.message();
  EXPECT_EQ(size.value, static_cast<int64_t>(big.size()));

  Error e = download(rig.url("/big.bin"), dir / "big.bin", "", nullptr, opt);
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(readFile(dir / "big.bin").value == big);
  auto asked = rangesAsked(rig.origin);
  for (const char* r : {"bytes=0-102399", "bytes=102400-204799", "bytes=204800-307199", "bytes=307200-409599"})
    EXPECT_NE(std::find(asked.begin(), asked.end(), r), asked.end()) << r;
  EXPECT_EQ(clock.slept(), 0s) << "no try failed";

  // a partial file of a single stream resumes where it stopped
  rig.origin.clearSeen();
  fs::path target = dir / "small.bin";
  ASSERT_FALSE(writeFile(fs::path(target.string() + ".part"), small.substr(0, 30000)));
  ASSERT_FALSE(writeFile(fs::path(target.string() + ".part.id"), R"({"size":102400,"etag":"\"s1\"","modified":""})"));
  e = download(rig.url("/small.bin"), target, "", nullptr, opt);
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(readFile(target).value == small);
  EXPECT_EQ(rangesAsked(rig.origin).back(), "bytes=30000-");
  EXPECT_EQ(clock.slept(), 0s);

  EXPECT_NE(rig.connects().find("models.test:443"), std::string::npos) << "every request went through the proxy";
}
