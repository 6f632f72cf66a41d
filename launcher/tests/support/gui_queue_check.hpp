#pragma once
// The GUI queue's promises, checked the same way on every form of the shell: run on
// the main thread, which then runs the form's loop until the check ends it.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "core/gui_interface.hpp"

namespace fakes {

// renders: how many redraws the form has made (a redraw ends every drain).
inline void checkGuiQueue(tavro::Gui& gui, std::function<int()> renders) {
  constexpr int threads = 16, posts = 1000;
  const auto guiThread = std::this_thread::get_id();
  std::vector<std::vector<int>> seen(threads);  // touched on the GUI thread only
  std::atomic<int> offThread{0}, afterExit{0};
  int parentRender = -1, childRender = -1, siblingRender = -1;
  std::atomic<bool> exited{false};

  std::thread driver([&] {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&, t] {
        for (int n = 0; n < posts; ++n)
          gui.post([&, t, n] {
            if (std::this_thread::get_id() != guiThread) ++offThread;
            seen[t].push_back(n);
          });
      });
    for (auto& t : ts) t.join();
    // posted together from the GUI thread: the child of the first runs on the drain after both
    gui.post([&] {
      gui.post([&] {
        parentRender = renders();
        gui.post([&] { childRender = renders(); });
      });
      gui.post([&] { siblingRender = renders(); });
    });
    // the end: exit, and work queued behind it in the same drain and afterwards never runs
    std::atomic<bool> childDone{false};
    while (!childDone) {
      std::promise<void> p;
      auto f = p.get_future();
      gui.post([&] {
        childDone = childRender >= 0;
        p.set_value();
      });
      f.wait();
    }
    gui.post([&] {
      gui.exit();
      exited = true;
      gui.post([&] { ++afterExit; });
    });
    gui.post([&] { ++afterExit; });
    while (!exited) std::this_thread::yield();
    gui.post([&] { ++afterExit; });
  });
  gui.loop();
  driver.join();

  EXPECT_EQ(offThread.load(), 0);
  for (int t = 0; t < threads; ++t) {
    ASSERT_EQ(seen[t].size(), size_t(posts)) << "thread " << t;
    for (int n = 0; n < posts; ++n) ASSERT_EQ(seen[t][n], n) << "thread " << t;
  }
  EXPECT_EQ(parentRender, siblingRender) << "taken in one drain";
  EXPECT_GT(childRender, parentRender) << "work posted by queued work runs on the next drain";
  EXPECT_EQ(afterExit.load(), 0);
}

}  // namespace fakes
