#include "panel/lanes.hpp"

#include <latch>

#include "tavro/platform/crash.hpp"
#include "tavro/platform/host.hpp"

namespace tavro {

RouteLanes::RouteLanes() {
  static constexpr const char* names[kLanes] = {"panel-route", "panel-wait",  "panel-here",
                                                "panel-here-wait", "panel-lan", "panel-others"};
  for (auto& p : pools_) p = std::make_unique<asio::thread_pool>(kThreads);
  // each thread takes one of these and holds it until all have one, so every one is named
  // (shared: a thread may still be leaving its wait after the last arrival ends this one)
  auto named = std::make_shared<std::latch>(kLanes * kThreads);
  for (size_t lane = 0; lane < kLanes; ++lane)
    for (size_t i = 0; i < kThreads; ++i)
      asio::post(*pools_[lane], [named, name = names[lane], network = lane >= kNetwork] {
        platform::nameThread(name);
        if (network) platform::yieldToOtherThreads();
        platform::guardThreadStack();
        named->arrive_and_wait();
      });
  named->wait();
}

}  // namespace tavro
