#include "tavro/clock.hpp"

#include <thread>

namespace tavro {

void SystemClock::sleep(duration d) { std::this_thread::sleep_for(d); }

Clock::time_point FakeClock::now() {
  std::lock_guard l(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::steady() {
  std::lock_guard l(mu_);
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
