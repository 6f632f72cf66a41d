#pragma once
// The desktop's "open" and the start of a program the user sees: the one way the
// launcher hands an address, file or folder to the desktop.
#include <mutex>
#include <string>
#include <vector>

#include "tavro/error.hpp"

namespace tavro::platform {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // An address, file or folder in the program the desktop associates with it; not waited for.
  virtual Error open(const std::string& target) = 0;
  // A program with no arguments, in a session of its own, that outlives the studio (a breakaway
  // start, spawner.hpp); not waited for.
  virtual Error launch(const std::string& program) = 0;
};

// xdg-open and a detached start, each from an argument list without a shell.
Desktop& systemDesktop();

// Records what it is asked; fails every call while fail is set.
class FakeDesktop final : public Desktop {
 public:
  Error open(const std::string& target) override {
    std::lock_guard l(mu);
    opened.push_back(target);
    return fail ? Error::make("open failed") : Error{};
  }
  Error launch(const std::string& program) override {
    std::lock_guard l(mu);
    launched.push_back(program);
    return fail ? Error::make("launch failed") : Error{};
  }
  std::vector<std::string> openedNow() {
    std::lock_guard l(mu);
    return opened;
  }
  std::vector<std::string> launchedNow() {
    std::lock_guard l(mu);
    return launched;
  }
  std::mutex mu;
  std::vector<std::string> opened, launched;
  bool fail = false;
};

}  // namespace tavro::platform
