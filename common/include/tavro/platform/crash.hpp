#pragma once
// Reports of unrecovered faults: a fatal signal or an uncaught exception writes
// what it was and the call stack to standard error and to the given file, then
// the process ends as it would have. Signal handlers can do only a few safe
// things, so this lives with the system code.
#include <filesystem>
#include <thread>
#include <utility>

namespace tavro::platform {

// Also guards the calling thread, as below.
void installCrashReports(const std::filesystem::path& p);

// Gives the calling thread a spare stack for the fault handler, so that a thread that ran
// out of stack is still reported.
void guardThreadStack();

// Starts f on a new thread that guards itself first. Every thread of the program starts
// this way, so an overflow on any of them leaves its record.
template <class F>
std::thread guardedThread(F&& f) {
  return std::thread([f = std::forward<F>(f)]() mutable {
    guardThreadStack();
    std::move(f)();
  });
}

}  // namespace tavro::platform
