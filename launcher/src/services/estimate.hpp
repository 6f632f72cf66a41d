#pragma once
// A progress figure for a long package installation that shows none of its own:
// how far the environment folder and the uv cache have grown on disk.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "services/progress.hpp"
#include "tavro/clock.hpp"

namespace tavro {

struct EstimateSpec {
  std::string name;  // the progress name
  fs::path folder;   // the environment the installation fills
  int64_t expected = 0;  // bytes
  // folder levels below the uv cache that match when the main wheel is cached already
  std::vector<std::string> cachePattern;
};

// Starts the estimate; the answer stops it (and ends the progress) on its first call.
std::function<void()> installProgress(DownloadTracker& dl, Clock& clock, const fs::path& uvCache,
                                      const EstimateSpec& spec);

// The bytes of every file below a folder; links count as entries, unreadable ones are skipped.
int64_t dirSize(const fs::path& dir);
// The total an installation expects: doubled when no cached wheel matches the pattern.
int64_t estimateTotal(const fs::path& uvCache, int64_t expected, const std::vector<std::string>& pattern);
// The total shown beside done, so that the share never passes 97 %.
int64_t shownTotal(int64_t done, int64_t total);
// Whether a name matches a level of a pattern ("*" stands for any run of characters).
bool levelMatches(const std::string& pattern, const std::string& name);

}  // namespace tavro
