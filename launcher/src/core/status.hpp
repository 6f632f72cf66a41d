#pragma once
// What the user sees of the studio's work: phase, step and error, under a lock of its own.
#include <mutex>
#include <string>

namespace tavro {

enum Phase : int { phaseStopped = 0, phaseBusy = 1, phaseRunning = 2, phaseError = 3 };

struct Snapshot {
  Phase phase = phaseStopped;
  std::string step, errMsg;
};

class Status {
 public:
  Snapshot snapshot() const;
  // Phase and step; the error text stays only in the error phase.
  void set(Phase ph, const std::string& step);
  void setStep(const std::string& step);
  // The error phase with its text; the step stays.
  void setError(const std::string& msg);

 private:
  mutable std::mutex mu_;
  Snapshot s_;
};

}  // namespace tavro
