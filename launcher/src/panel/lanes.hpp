#pragma once
// The threads the panel's routes run on, one pool per lane (Panel::Lane): the local caller's routes
// and its waits on other servers, the same two for other callers on this machine, and the same two
// for every caller from the network, so work done
// for a device never holds a thread the owner's own panel needs, nor, when the processor is short,
// its time.
#include <array>
#include <memory>

#include "panel/panel.hpp"

namespace tavro {

class RouteLanes {
 public:
  // Every thread is named before this returns.
  RouteLanes();
  asio::thread_pool& of(Panel::Lane lane) { return *pools_[static_cast<size_t>(lane)]; }

 private:
  static constexpr size_t kLanes = 6, kThreads = 4;
  static constexpr size_t kNetwork = static_cast<size_t>(Panel::Lane::Routes);  // this lane and the next
  std::array<std::unique_ptr<asio::thread_pool>, kLanes> pools_;
};

}  // namespace tavro
