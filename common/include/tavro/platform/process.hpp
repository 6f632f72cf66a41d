#pragma once
// Outside programs run without a shell, from an argument vector, with a time-out.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavro/error.hpp"

namespace tavro::platform {

struct RunResult {
  int exitCode = -1;      // -1 when it did not exit normally
  std::string output;     // standard output (and standard error when merged)
  std::string errors;     // standard error, when kept apart (keepStderr)
  bool timedOut = false;
};

struct RunOptions {
  std::chrono::milliseconds timeout{30000};
  bool mergeStderr = false;
  bool keepStderr = false;  // standard error into RunResult.errors, up to maxErrors
  std::optional<std::map<std::string, std::string>> env;  // whole environment when set
  std::string workDir;
  size_t maxOutput = 16 << 20;  // what comes beyond is read and dropped
  size_t maxErrors = 64 << 10;
};

// Runs argv[0] (looked up on PATH when it has no "/") and waits for it.
// A start failure or a time-out (the whole process group is killed) is an error.
// Like every start of ours, the program gets its three streams and no other descriptor.
// While a run killed at its time-out has not ended (stuck in the kernel), another run of the same
// program is not started: it fails at once with errStuck(), timedOut set.
Result<RunResult> runProgram(const std::vector<std::string>& argv, const RunOptions& opt = {});
const Error& errStuck();

// Starts a program detached from us (own session), not waiting for it; its process id. It is a
// breakaway start (spawner.hpp): it outlives the studio however the studio ends.
Result<int> startDetached(const std::vector<std::string>& argv, const std::string& workDir = "");

// Waits up to d for the process to end; true when it has ended (or cannot be watched: it is gone).
// Watched through a pidfd, so an id reused meanwhile is never mistaken for it.
bool waitForExit(int pid, std::chrono::milliseconds d);
// Asks the process to end (SIGTERM), then kills it (SIGKILL) when it is still there after grace.
void endProcess(int pid, std::chrono::milliseconds grace);

// A program that goes on printing at its own pace (a tool's repeat mode). Its output waits in a
// pipe that no thread of ours sleeps on; the caller takes what came when it passes by, so the
// tool costs this process no wake-up between those reads. It runs under the spawner's keeper:
// it ends with this object and with this process, however that ends.
class OutputFeed {
 public:
  virtual ~OutputFeed() = default;
  // The whole lines printed since the last call, "" when none; a line still being written waits
  // for its end. Once the program has ended, the rest as it is.
  virtual std::string take() = 0;
  // True once the program has closed its output (it ended, or is ending).
  virtual bool ended() const = 0;
  // Waits up to d for output or the end (a tool's first rows after its start); true when either came.
  virtual bool await(std::chrono::milliseconds d) = 0;
};

// Starts argv[0] (looked up on PATH when it has no "/") with our environment; its standard output
// and error go to the feed, and it reads nothing.
Result<std::unique_ptr<OutputFeed>> startFeed(const std::vector<std::string>& argv);

// The current environment as a map.
std::map<std::string, std::string> environ();

}  // namespace tavro::platform
