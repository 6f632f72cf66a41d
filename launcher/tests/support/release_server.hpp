/*
 * Runs a local https server as a child process and lets a test script its answers and read back
 * the requests it got. The two processes share files in one temporary folder: the test writes
 * routes.json, the child writes seen.log. Construction claims the port, makes the certificate,
 * writes the routes, spawns the child and waits until it answers.
 */
#pragma once
// The https release fake of tests/fakes (fake_release.py) on a claimed port, with a
// certificate made by OpenSSL for this test alone; trusted through caFile, never by
// turning verification off.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/ports.hpp"
#include "support/testutil.hpp"
#include "tavro/http.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/process.hpp"
#include "tavro/platform/spawner.hpp"

namespace testutil {

// Two minutes, standard error with the output: for the tools a test prepares its files with.
inline tavro::platform::RunOptions longRun() {
  tavro::platform::RunOptions o;
  o.timeout = std::chrono::milliseconds(120000);
  o.mergeStderr = true;
  return o;
}

struct ReleaseServer {
  TempDir dir;
  int port = 0;
  std::shared_ptr<tavro::platform::Child> child;
  tavro::json routes = tavro::json::object();

  ReleaseServer() {
    port = ::fakes::claimPorts(1);
    EXPECT_NE(port, 0);
    // The certificate signs itself, so one file serves as the server's certificate and as the
    // caFile clients verify against. Clients connect by address, hence the IP entry in
    // subjectAltName; -nodes leaves the key without a passphrase.
    auto made = tavro::platform::runProgram(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
         "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", (dir / "key.pem").string(), "-out", caFile()},
        longRun());
    EXPECT_TRUE(made.ok() && made.value.exitCode == 0) << made.err.message() << made.value.output;
    // routes.json must exist, if only as {}, before the child is given its path.
    save();
    fs::path src = TAVRO_SOURCE_DIR;
    auto c = tavro::platform::spawnChild(
        {(src / ".venv/bin/python").string(),
         {(src / "tests/fakes/fake_release.py").string(), "--port", std::to_string(port), "--cert", caFile(), "--key",
          (dir / "key.pem").string(), "--routes", (dir / "routes.json").string(), "--log", (dir / "seen.log").string()},
         tavro::platform::environment(), "", -1, ""});
    EXPECT_TRUE(c.ok()) << c.err.message();
    child = c.value;
    // No route is set yet, so a 404 for /ready already proves that TLS and HTTP both work.
    EXPECT_TRUE(waitFor([&] {
      tavro::HttpRequest rq;
      rq.url = url("/ready");
      rq.caFile = caFile();
      rq.timeout = std::chrono::milliseconds(2000);
      auto r = tavro::httpDo(rq);
      return r.ok() && r.value.status == 404;
    }, 30s)) << "the release fake did not start";
    // Drops the readiness polls, so seen() starts with the test's own requests.
    put(dir / "seen.log", "");
  }
  ~ReleaseServer() {
    // Runs before the members are destroyed, so the child has ended when dir removes its folder.
    if (child) child->killTree(), child->wait();
  }
  std::string caFile() const { return (dir / "ca.pem").string(); }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port) + path; }
  void save() { put(dir / "routes.json", routes.dump()); }
  void route(const std::string& path, tavro::json answer) {
    routes[path] = std::move(answer);
    save();
  }
  // "GET <path> <cache-control>" per request so far
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    std::string all = get(dir / "seen.log");
    // Takes only lines closed by a newline, leaving out one still being written. Tabs become
    // spaces and trailing ones go: "GET\t/a\t" gives "GET /a".
    for (size_t b = 0, e; (e = all.find('\n', b)) != std::string::npos; b = e + 1) {
      std::string line = all.substr(b, e - b);
      for (auto& ch : line)
        if (ch == '\t') ch = ' ';
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
};

}  // namespace testutil
