#pragma once
// A temporary folder for a test, removed with everything below it at the end.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "tavro/files.hpp"

namespace tavro::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char t[] = "/tmp/tavro-t-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path operator/(const std::string& s) const { return path / s; }
};

// Writes a file, making its parent folders.
inline void put(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  tavro::writeFile(p, text);
}

}  // namespace tavro::testing
