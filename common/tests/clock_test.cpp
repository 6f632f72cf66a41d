#include "tavro/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tavro;
using namespace std::chrono_literals;

namespace {

// A clock with only sleep() of its own, as tests' own clocks are; it checks
// that the caller's lock is free while it sleeps.
class SleepOnlyClock final : public Clock {
 public:
  explicit SleepOnlyClock(std::mutex& mu) : mu_(mu) {}
  time_point now() override { return {}; }
  std::chrono::steady_clock::time_point steady() override { return {}; }
  void sleep(duration d) override {
    slept += d;
    std::thread([this] {  // from another thread, as a notifier would take it
      lockFreeWhileSleeping = mu_.try_lock();
      if (lockFreeWhileSleeping) mu_.unlock();
    })
        .join();
  }
  duration slept{0};
  bool lockFreeWhileSleeping = false;

 private:
  std::mutex& mu_;
};

}  // namespace

TEST(ClockWaitFor, SystemClockWakesOnNotifyAndTimesOut) {
  SystemClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool flag = false;

  std::unique_lock l(mu);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(clock.waitFor(l, cv, 30ms, [&] { return flag; }));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  EXPECT_TRUE(l.owns_lock());

  std::thread setter([&] {
    std::this_thread::sleep_for(20ms);
    std::lock_guard g(mu);  // only possible while the wait has the lock released
    flag = true;
    cv.notify_all();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(clock.waitFor(l, cv, 30s, [&] { return flag; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(l.owns_lock());
  l.unlock();
  setter.join();

  // already done: no wait at all
  l.lock();
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(clock.waitFor(l, cv, 30s, [] { return true; }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(ClockWaitFor, FakeAndSleepOnlyClocksSpendTheWholeWaitThenCheckOnce) {
  for (bool doneAfter : {false, true}) {
    SCOPED_TRACE(doneAfter ? "done after the wait" : "still not done");
    std::mutex mu;
    std::condition_variable cv;

    FakeClock fake;
    auto start = fake.now();
    int calls = 0;
    std::unique_lock l(mu);
    // done() reads the fake clock: that would deadlock if the fake held its own lock here
    bool got = fake.waitFor(l, cv, 5s, [&] {
      ++calls;
      EXPECT_EQ(fake.now() - start, 5s);
      return doneAfter;
    });
    EXPECT_EQ(got, doneAfter);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(fake.slept(), 5s);
    EXPECT_TRUE(l.owns_lock());
    l.unlock();

    SleepOnlyClock own(mu);
    calls = 0;
    l.lock();
    got = own.waitFor(l, cv, 7s, [&] {
      ++calls;
      EXPECT_TRUE(l.owns_lock());
      return doneAfter;
    });
    EXPECT_EQ(got, doneAfter);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(own.slept, 7s);
    EXPECT_TRUE(own.lockFreeWhileSleeping);
    EXPECT_TRUE(l.owns_lock());
  }
}
