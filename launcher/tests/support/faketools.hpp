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
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  testutil::TempDir log;
  explicit FakeTools(const std::string& shape) {
    std::string bin = (testutil::fs::path(TAVRO_SOURCE_DIR) / "tests/fakes/bin").string();
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    setenv("FAKE_GPU_DIR", shape.empty() ? "/nonexistent" : fixture(shape).c_str(), 1);
    setenv("FAKE_GPU_LOG", (log.path / "calls").c_str(), 1);
  }
  ~FakeTools() {
    setenv("PATH", oldPath.c_str(), 1);
    unsetenv("FAKE_GPU_DIR");
    unsetenv("FAKE_GPU_LOG");
  }
  std::string calls() const { return testutil::get(log.path / "calls"); }
};

}  // namespace hwtest
