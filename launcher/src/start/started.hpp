#pragma once
// The records of every service a start started, kept by the start layer, which starts and stops
// them: a record replaced while its process ran (new settings, a repair) is still stopped.
#include <memory>
#include <mutex>
#include <vector>

#include "core/app.hpp"
#include "services/service.hpp"

namespace tavro {

class StartedServices {
 public:
  // A record a start is starting; each record is kept once, in start order.
  void note(std::shared_ptr<Service> s);
  // The records started in this process, in start order, then the App's current ones not started yet.
  std::vector<std::shared_ptr<Service>> launched(const App& app) const;
  // Stops every one of them, the last started first, then forgets those whose process ended.
  void stopAll(const App& app);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Service>> started_;
};

}  // namespace tavro
