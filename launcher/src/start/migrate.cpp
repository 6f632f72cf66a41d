#include "start/start.hpp"

namespace tavro {

void removeUpdateLeftovers(const Paths& p) {
  std::error_code ec;
  for (auto it = fs::directory_iterator(p.Data / "updates", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code rm;
    fs::remove(it->path(), rm);  // a folder that still holds files stays
  }
  std::error_code rm;
  fs::remove(p.Root / (std::string(platformNames().launcher) + ".old"), rm);
}

// The migration table arrives with the model management; until then there is nothing to run.
Error migrate(App&) { return {}; }

}  // namespace tavro
