#pragma once
// One supervised child service.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/paths.hpp"
#include "tavro/clock.hpp"
#include "tavro/error.hpp"
#include "tavro/platform/spawner.hpp"

namespace tavro {

// What a start runs: program, arguments, working folder, whole environment.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::string dir;
  std::vector<std::string> env;
};

// A one-shot signal that any number of threads can wait on or test.
class ExitSignal {
 public:
  void fire();
  bool fired() const;
  // True when it fired within d of real time.
  bool waitFor(std::chrono::milliseconds d) const;
  // The same on the given clock.
  bool waitFor(Clock& clock, std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// The chat server's start is given this long to answer its health check: a first start on a
// slow or busy machine migrates its database and loads its libraries for minutes.
inline constexpr std::chrono::seconds chatServerStartLimit{300};

struct Service {
  std::string Name;    // also the base name of data/logs/<Name>.log
  std::string Health;  // health URL polled until it answers
  int Port = 0;        // where it listens (its endpoint's port)
  std::chrono::milliseconds Timeout{60000};
  // Builds the command of one start.
  std::function<Result<Command>()> build;
  // The time of the start's deadline and pauses.
  Clock* clock = &systemClock();
  // The health check of a server that speaks no HTTP, in place of Health; empty: Health's.
  std::function<bool()> probe;
  // Called once when the service ends by itself (not by Stop), on the thread that saw its end, and
  // by the watchdog when a watched one falls silent.
  std::function<void()> onLost;
  // A part whose silence would open something (the chat's Redis): the watchdog asks its probe too,
  // and one that gives no answer within the probe's bound counts as lost.
  bool watchAnswers = false;

  // Starts the service and waits until it answers, fails or times out.
  Error Start(const fs::path& logDir);
  // Ends the service with its whole process tree; waits up to 10 s for its end.
  void Stop();
  bool Running() const;
  // Whether it answers its health check (its probe, else Health) now.
  bool Answers() const;
  // The process id of the last start (0 before the first); for tests and logs.
  int pid() const;

 private:
  mutable std::mutex mu_;  // guards cmd_ and done_
  std::shared_ptr<platform::Child> cmd_;
  std::shared_ptr<ExitSignal> done_;
  std::shared_ptr<std::atomic<bool>> stopping_;  // this start's end is asked for, not a loss
  int lastPid_ = 0;
};

// The health probe: any answer below 500 within 2 s.
bool healthy(const std::string& url);

// Names and running states of the App's services in start order (or the test hook's).
ServiceStates serviceStates(const App& app);
bool serviceRunning(const App& app, size_t index);
bool serviceRunning(const App& app, const std::string& name);

}  // namespace tavro
