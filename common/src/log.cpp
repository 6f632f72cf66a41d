#include "tavro/log.hpp"
#include "tavro/files.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <exception>

namespace tavro {

Logger::~Logger() {
  if (fd_ >= 0) ::close(fd_);
}

Error Logger::open(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return osError("open", p, errno);
  std::lock_guard l(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  return {};
}

std::string logTimestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void Logger::line(const std::string& text) { write(text, true); }
void Logger::fileLine(const std::string& text) { write(text, false); }

void Logger::write(const std::string& text, bool terminal) {
  std::string l = logTimestamp() + " " + text;
  if (l.empty() || l.back() != '\n') l += '\n';
  std::lock_guard g(mu_);
  if (fd_ >= 0) {
    ssize_t n = ::write(fd_, l.data(), l.size());
    (void)n;
  }
  if (stderr_ && terminal) {
    ssize_t n = ::write(2, l.data(), l.size());
    (void)n;
  }
}

namespace {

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
  if (crashFd >= 0) backtrace_symbols_fd(frames, n, crashFd);
  std::abort();
}

}  // namespace

void installCrashLog(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  crashFd = fd;
  // load the unwinder now: backtrace() may allocate on its first call
  void* warm[1];
  backtrace(warm, 1);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
  std::set_terminate(onTerminate);
}

}  // namespace tavro
