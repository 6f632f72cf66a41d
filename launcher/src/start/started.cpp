/*
 * Keeps noted services in start order and stops them, with the App's current ones, in reverse.
 */
#include "start/started.hpp"

#include <algorithm>

namespace tavro {

void StartedServices::note(std::shared_ptr<Service> s) {
  std::lock_guard l(mu_);
  if (std::find(started_.begin(), started_.end(), s) == started_.end()) started_.push_back(std::move(s));
}

std::vector<std::shared_ptr<Service>> StartedServices::launched(const App& app) const {
  std::vector<std::shared_ptr<Service>> all;
  {
    std::lock_guard l(mu_);
    all = started_;
  }
  for (auto& s : *app.services())
    if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
  return all;
}

void StartedServices::stopAll(const App& app) {
  // launched locks mu_ itself, so it must not be held here; note can run during Stop.
  auto all = launched(app);
  for (auto it = all.rbegin(); it != all.rend(); ++it) (*it)->Stop();
  std::lock_guard l(mu_);
  // One still running stays listed for the next stopAll.
  std::erase_if(started_, [](const std::shared_ptr<Service>& s) { return !s->Running(); });
}

}  // namespace tavro
