#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tavro/files.hpp"

namespace testutil {
namespace fs = std::filesystem;

// A temporary folder removed at the end of the test.
struct TempDir {
  fs::path path;
  TempDir() {
    char t[] = "/tmp/tavro-l-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path operator/(const std::string& s) const { return path / s; }
};

inline void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  tavro::writeFile(p, text);
}
inline std::string get(const fs::path& p) { return tavro::readFile(p).value; }

// A root with the shipped config folder.
inline void layRoot(const fs::path& root) {
  fs::create_directories(root / "config");
  for (auto& e : fs::directory_iterator(fs::path(TAVRO_SOURCE_DIR) / "config"))
    fs::copy_file(e.path(), root / "config" / e.path().filename(), fs::copy_options::overwrite_existing);
}
}  // namespace testutil
