#pragma once
// Puts the fake vendor tools first on PATH, fed from a fixture folder.
#include <stdlib.h>

#include <string>

#include "support/testutil.hpp"

namespace hwtest {

inline std::string fixture(const std::string& name) {
  return (testutil::fs::path(TAVRO_SOURCE_DIR) / "launcher/tests/fixtures/gpu" / name).string();
}

// The fake tools answer from fixtures/gpu/<shape> ("" : no fixture, so every run fails).
struct FakeTools {
  testutil::TempDir log;
  testutil::ScopedEnv env;  // PATH and the fixture variables come back as they were
  explicit FakeTools(const std::string& shape) {
    std::string bin = (testutil::fs::path(TAVRO_SOURCE_DIR) / "tests/fakes/bin").string();
    const char* path = getenv("PATH");
    env.set("PATH", bin + ":" + (path ? path : ""));
    env.set("FAKE_GPU_DIR", shape.empty() ? "/nonexistent" : fixture(shape));
    env.set("FAKE_GPU_LOG", (log.path / "calls").string());
  }
  std::string calls() const { return testutil::get(log.path / "calls"); }
};

}  // namespace hwtest
