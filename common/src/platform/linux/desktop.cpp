/*
 * Hands targets to xdg-open and starts programs, both through startDetached, behind one shared
 * object built on first use. Empty arguments are refused before anything starts.
 */
#include "tavro/platform/desktop.hpp"

#include "tavro/platform/process.hpp"

namespace tavro::platform {

namespace {

class LinuxDesktop final : public Desktop {
 public:
  Error open(const std::string& target) override {
    if (target.empty()) return Error::make("open: nothing to open");
    return startDetached({"xdg-open", target}).err;
  }
  Error launch(const std::string& program) override {
    if (program.empty()) return Error::make("start: no program");
    return startDetached({program}).err;
  }
};

}  // namespace

Desktop& systemDesktop() {
  static LinuxDesktop d;
  return d;
}

}  // namespace tavro::platform
