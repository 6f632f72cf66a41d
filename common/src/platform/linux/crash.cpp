/*
 * Reports fatal signals and uncaught exceptions with a backtrace. installCrashReports opens the
 * crash file, prepares the calling thread's spare stack and then sets the handlers. An uncaught
 * exception goes through onTerminate, whose abort raises SIGABRT and so runs onFatalSignal too.
 * Other threads must call guardThreadStack themselves to get a spare stack.
 */
#include "tavro/platform/crash.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "tavro/log.hpp"

namespace tavro::platform {

namespace {

// Stays open once set, so that a handler only has to write; -1 means there is no file.
int crashFd = -1;

void writeBoth(const char* s, size_t n) {
  ssize_t r = ::write(2, s, n);
  if (crashFd >= 0) r = ::write(crashFd, s, n);
  (void)r;
}

void onFatalSignal(int sig) {
  // async-signal-safe only: fixed texts, write(2) and backtrace_symbols_fd
  const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGFPE ? "SIGFPE"
                   : sig == SIGILL  ? "SIGILL" : sig == SIGABRT ? "SIGABRT" : "signal";
  const char head[] = "fatal signal: ";
  writeBoth(head, sizeof head - 1);
  writeBoth(name, std::strlen(name));
  writeBoth("\n", 1);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, 2);
  if (crashFd >= 0) backtrace_symbols_fd(frames, n, crashFd);
  // The signal is blocked while its handler runs, so the raised one takes effect on return and
  // ends the process with the original signal as its status.
  signal(sig, SIG_DFL);
  raise(sig);
}

void onTerminate() {
  std::string msg = logTimestamp() + " unrecovered fault: ";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      msg += ex.what();
    } catch (...) {
      msg += "unknown exception";
    }
  } else {
    msg += "terminate called";
  }
  msg += "\n";
  writeBoth(msg.data(), msg.size());
  void* frames[64];
  int n = backtrace(frames, 64);
  // Only the file gets a trace here; the one on stderr comes from the SIGABRT handler.
  if (crashFd >= 0) backtrace_symbols_fd(frames, n, crashFd);
  std::abort();
}

}  // namespace

void guardThreadStack() {
  // one per thread, switched off before its memory goes at the thread's end
  thread_local struct AltStack {
    std::unique_ptr<char[]> mem;
    AltStack() {
      size_t n = std::max<size_t>(SIGSTKSZ, 64 * 1024);
      mem.reset(new char[n]);
      stack_t ss{};
      ss.ss_sp = mem.get();
      ss.ss_size = n;
      // With mem empty, the destructor leaves the thread's signal stack setting alone.
      if (sigaltstack(&ss, nullptr) != 0) mem.reset();
    }
    ~AltStack() {
      if (!mem) return;
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
  } alt;
  (void)alt;
}

void installCrashReports(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // Without a file no handler is installed, and the existing signal behaviour stays.
  if (fd < 0) return;
  crashFd = fd;
  guardThreadStack();
  // load the unwinder now: backtrace() may allocate on its first call
  void* warm[1];
  backtrace(warm, 1);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_ONSTACK;  // a thread whose stack ran out reports on its spare one
    sigaction(sig, &sa, nullptr);
  }
  std::set_terminate(onTerminate);
}

}  // namespace tavro::platform
