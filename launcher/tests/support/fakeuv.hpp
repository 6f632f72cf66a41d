#pragma once
// An installation folder with the fake uv in place of the real one, its calls
// recorded, and standalone Python runtimes that start.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/paths.hpp"
#include "support/testutil.hpp"

namespace testutil {

struct FakeUv {
  fs::path calls;
  ScopedEnv env;
  FakeUv(const tavro::Paths& p, const fs::path& callsFile) : calls(callsFile) {
    fs::create_directories(p.Logs);
    fs::create_directories(p.Uv.parent_path());
    fs::copy_file(fs::path(TAVRO_SOURCE_DIR) / "tests/fakes/bin/uv", p.Uv);
    fs::copy_file(fs::path(TAVRO_SOURCE_DIR) / "tests/fakes/bin/python", p.Uv.parent_path() / "python");
    env.set("TAVRO_FAKE_UV_LOG", calls.string());
  }
  // The calls since the last look, one line each.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    std::string text = get(calls);
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      out.push_back(text.substr(at, nl - at));
      at = nl == std::string::npos ? text.size() : nl + 1;
    }
    fs::remove(calls);
    return out;
  }
};

// runtime/python/<minor>/bin/python3 as the fake interpreter (tests/fakes/bin/python).
inline void putRuntime(const tavro::Paths& p, const std::string& minor) {
  fs::path py = p.PythonDir / minor / "bin/python3";
  fs::create_directories(py.parent_path());
  fs::copy_file(fs::path(TAVRO_SOURCE_DIR) / "tests/fakes/bin/python", py, fs::copy_options::overwrite_existing);
}

}  // namespace testutil
