/*
 * Puts waiting and time reading behind one clock, so code such as CancelToken::wait runs unchanged
 * on real time or on a fake time that jumps ahead at once.
 */
#include "tavro/clock.hpp"

#include <thread>

namespace tavro {

bool Clock::waitFor(std::unique_lock<std::mutex>& l, std::condition_variable&, duration d,
                    const std::function<bool()>& done) {
  // Another thread needs this lock to change what done() reads; cv is unused, so a notify does not
  // shorten the sleep.
  l.unlock();
  sleep(d);
  l.lock();
  return done();
}

void SystemClock::sleep(duration d) { std::this_thread::sleep_for(d); }

bool SystemClock::waitFor(std::unique_lock<std::mutex>& l, std::condition_variable& cv, duration d,
                          const std::function<bool()>& done) {
  // Returns early once a notify finds done() true; false means d ran out with it still false.
  return cv.wait_for(l, d, done);
}

bool FakeClock::waitFor(std::unique_lock<std::mutex>&, std::condition_variable&, duration d,
                        const std::function<bool()>& done) {
  advance(d);  // takes and drops mu_, so done() may read this clock
  return done();
}

Clock::time_point FakeClock::now() {
  std::lock_guard l(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::steady() {
  std::lock_guard l(mu_);
  // Derived from now_, so one advance() moves both readings equally.
  return std::chrono::steady_clock::time_point(now_.time_since_epoch());
}

void FakeClock::advance(duration d) {
  std::lock_guard l(mu_);
  now_ += std::chrono::duration_cast<time_point::duration>(d);
  slept_ += d;
}

FakeClock::duration FakeClock::slept() const {
  std::lock_guard l(mu_);
  return slept_;
}

Clock& systemClock() {
  static SystemClock c;
  return c;
}

}  // namespace tavro
