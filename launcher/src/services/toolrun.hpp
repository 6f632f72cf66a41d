#pragma once
// Installation commands run hidden, with their output in data/logs/setup.log.
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "tavro/error.hpp"

namespace tavro {

// Keeps the last max bytes written to it.
struct tailWriter {
  std::string buf;
  size_t max = 4000;
  void Write(std::string_view data);
};

// Runs one command with the tool environment env and waits for it; its output goes
// whole to setup.log. A start failure or a non-zero exit gives
// "<program file name>: <failure>\n<last 8 lines of its output>".
Error run(const Paths& p, const std::vector<std::string>& env, const std::string& program,
          const std::vector<std::string>& args);

// Free space on the volume of a path in GiB for this user, -1 when it cannot be told.
double freeGB(const fs::path& path);

// The same question behind an interface, for the parts whose tests tell their own disk.
class DiskSpace {
 public:
  virtual ~DiskSpace() = default;
  virtual double freeGB(const fs::path& path) const = 0;
};
// This machine's volumes (freeGB above).
const DiskSpace& systemDisk();

}  // namespace tavro
