#pragma once
// The source checks of scripts/ (check-platform-boundary, check-exact-names,
// check-thread-starts) run on fixture folders, and their report read: one
// "file:line: what" per finding, exit 1 with findings, 2 when a folder is missing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro/platform/process.hpp"

namespace checks {

inline const std::string kRepo = TAVRO_SOURCE_DIR;

// The script's standard output and exit code.
inline tavro::platform::RunResult run(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"bash", kRepo + "/scripts/" + script};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = tavro::platform::runProgram(argv);
  EXPECT_TRUE(r.ok()) << r.err.message();
  return r.value;
}

// The "file:line:" of each reported line, one per line.
inline std::string places(const std::string& output) {
  std::string got;
  for (size_t at = 0; at < output.size();) {
    size_t nl = output.find('\n', at);
    std::string line = output.substr(at, nl - at);
    size_t c1 = line.find(':'), c2 = line.find(':', c1 + 1);
    got += line.substr(0, c2 + 1) + "\n";
    at = nl == std::string::npos ? output.size() : nl + 1;
  }
  return got;
}

}  // namespace checks
