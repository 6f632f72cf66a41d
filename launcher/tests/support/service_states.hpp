#pragma once
// Running states a test tells the App, in place of asking the services.
#include <functional>
#include <mutex>
#include <utility>

#include "core/app.hpp"

namespace testutil {

class FakeServiceStates final : public tavro::ServiceStateSource {
 public:
  // From now on the App's loops (on their own threads too) get what fn answers;
  // this object must outlive the App's use of it.
  void answer(tavro::App& app, std::function<tavro::ServiceStates()> fn) {
    {
      std::lock_guard l(mu_);
      fn_ = std::move(fn);
    }
    app.stateSource = this;
  }
  tavro::ServiceStates states() const override {
    std::function<tavro::ServiceStates()> fn;
    {
      std::lock_guard l(mu_);
      fn = fn_;
    }
    return fn ? fn() : tavro::ServiceStates{};
  }

 private:
  mutable std::mutex mu_;
  std::function<tavro::ServiceStates()> fn_;
};

}  // namespace testutil
