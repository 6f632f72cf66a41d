#pragma once
// Supervised children: each in a process group of its own, killed by the
// kernel when this process ends (even by SIGKILL), and stopped with its
// whole process tree.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tavro/error.hpp"

namespace tavro::platform {

// The studio's breakaway start: a process whose environment holds TAVRO_BREAKAWAY=1 leaves the
// keepers' care, it and everything below it. Such a process needs a session of its own (a group
// kill of a service does not look inside), as startDetached and the 3D tool's slicer start give it.
// That is how a slicer the user works in outlives the studio, even a killed one, while every other
// process a service left behind still ends. spawnChild takes the entry out of a service's environment.
inline constexpr const char* breakawayVar = "TAVRO_BREAKAWAY";

struct SpawnSpec {
  std::string program;            // full path; no PATH lookup
  std::vector<std::string> args;  // after the program name
  std::vector<std::string> env;   // KEY=VALUE, the whole environment
  std::string workDir;            // empty: ours
  int outFd = -1;                 // standard output and error; -1: /dev/null
  // When set, standard output and error go to this file instead, emptied first,
  // so it holds only this run's output; a link there is not followed.
  std::string outPath;
  bool appendOut = false;  // add to the file instead of emptying it first
};

// A started child. It runs under a keeper, a small process of ours that is
// its parent: when the child ends, or when this process ends in any way, the
// keeper ends the child's group and every process below the child but a
// breakaway start (above). The ids
// stay reserved until wait() has seen the end, so a kill never reaches an
// unrelated process that reused an id.
class Child {
 public:
  Child(int pid, int keeper) : pid_(pid), keeper_(keeper) {}
  // The program's own process id, also its process group id.
  int pid() const { return pid_; }
  // Blocks until the child and what it left behind have ended (the keeper is
  // reaped); returns the keeper's wait status, whose exit code is the child's.
  int wait();
  // SIGKILL to the child's process group and every process below it but a breakaway start.
  // After the child's end nothing is signalled: its keeper has ended the rest, and the ids may
  // be another's by then.
  void killTree();

 private:
  const int pid_, keeper_;
  std::mutex mu_;
  bool reaped_ = false;
};

// Starts the program. Every child is forked from one long-lived thread: the
// death signal set in the child follows the thread that forked it, so that
// thread must outlive every child.
Result<std::shared_ptr<Child>> spawnChild(const SpawnSpec& spec);

// The child's exit code from a wait() status: its own code, 128 + the signal that
// ended it, or -1 when the keeper itself did not end normally.
int exitCodeOf(int waitStatus);

// The processes below pid, children before grandchildren.
std::vector<int> descendants(int pid);

}  // namespace tavro::platform
