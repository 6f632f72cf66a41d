#pragma once
// Injectable time, so retries, time-outs and loops are tested without waiting.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tavro {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual std::chrono::steady_clock::time_point steady() = 0;
  virtual void sleep(duration d) = 0;
  // Waits up to d for done() under l, woken through cv; returns done().
  // The system clock waits on cv; a fake clock advances by d and checks done() once.
  // This default sleeps with l released, then checks done() once, so any clock
  // that can sleep can wait.
  virtual bool waitFor(std::unique_lock<std::mutex>& l, std::condition_variable& cv, duration d,
                       const std::function<bool()>& done);
};

class SystemClock final : public Clock {
 public:
  time_point now() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady() override { return std::chrono::steady_clock::now(); }
  void sleep(duration d) override;
  bool waitFor(std::unique_lock<std::mutex>& l, std::condition_variable& cv, duration d,
               const std::function<bool()>& done) override;
};

// Time moves only when advanced; sleep() advances it at once.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(time_point start = time_point{} + std::chrono::hours(24 * 365 * 50)) : now_(start) {}
  time_point now() override;
  std::chrono::steady_clock::time_point steady() override;
  void sleep(duration d) override { advance(d); }
  bool waitFor(std::unique_lock<std::mutex>& l, std::condition_variable& cv, duration d,
               const std::function<bool()>& done) override;
  void advance(duration d);
  duration slept() const;

 private:
  mutable std::mutex mu_;
  time_point now_;
  duration slept_{0};
};

// The process clock (a SystemClock unless a test swaps it).
Clock& systemClock();

}  // namespace tavro
