/*
 * Wraps the Linux calls the program needs about its own process, user and machine, from randomness
 * and PATH lookup to signals, limits and languages. Lookups that fail give an empty string or
 * zero, while randomHex ends the process. Only the quit signals share state: watchQuitSignals
 * blocks them, starts one waiting thread and publishes its handle, and a handler passes on signals
 * that land on other threads. Threads started after that call inherit its mask.
 */
#include "tavro/platform/host.hpp"

#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tavro/fmt.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/strings.hpp"

extern char** environ;

namespace tavro::platform {

std::string selfExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

Error randomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // large requests may come back in parts, and a signal may cut one short
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errorf("getrandom: %s", std::strerror(errno));
    }
    // Counts only the bytes delivered: if 600 are wanted and 256 come, the next call asks for 344
    // at offset 256.
    got += static_cast<size_t>(r);
  }
  return {};
}

// Two digits per byte, so 16 bytes make 32 characters. It aborts without randomness because its
// return value has no way to report an error.
std::string randomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (Error e = randomBytes(raw.data(), raw.size())) {
    std::fprintf(stderr, "no secure randomness: %s\n", e.message().c_str());
    std::abort();
  }
  static const char kHexDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char c : raw) {
    hex += kHexDigits[c >> 4];
    hex += kHexDigits[c & 15];
  }
  return hex;
}

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = ::environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Unset and empty look the same here; hasEnv tells them apart.
  return v ? v : "";
}

bool hasEnv(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

std::string findOnPath(const std::string& name) {
  std::string path = getEnv("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  // For "/a:/b" the entries span 0 to 2 and 3 to 5; then a is 6 and the loop ends.
  for (size_t a = 0; a <= path.size();) {
    size_t b = std::min(path.find(':', a), path.size());
    std::string f = path.substr(a, b - a) + "/" + name;
    struct stat st {};
    // An empty entry is skipped, not taken as the current folder. The regular file test is needed
    // because folders can pass X_OK too.
    if (b > a && ::stat(f.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(f.c_str(), X_OK) == 0) return f;
    a = b + 1;
  }
  return "";
}

int processId() { return static_cast<int>(::getpid()); }

unsigned userId() { return static_cast<unsigned>(::getuid()); }

std::string accountHome() {
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  // A user without an entry can give 0 with found null, so both are tested. pw_dir points into buf
  // and is copied out before buf goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_dir) return "";
  return pw.pw_dir;
}

bool stderrIsTerminal() { return ::isatty(2) == 1; }

namespace {
// The thread that waits for the quit signals. A thread that a library started before the
// mask was set (JavaScriptCore's allocator starts one as it loads) would take the signal
// with its default action; a handler hands any that arrives there to this thread.
std::atomic<bool> quitWaiterSet{false};
pthread_t quitWaiter;
void forwardQuit(int sig) {
  if (quitWaiterSet.load()) pthread_kill(quitWaiter, sig);
}
}  // namespace

void watchQuitSignals(std::function<void(int)> onQuit) {
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  sigaddset(&quit, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // started after the mask is set, so it inherits it: sigwait takes only blocked signals
  std::thread waiter = guardedThread([quit, onQuit = std::move(onQuit)] {
    nameThread("signals");
    int sig = 0;
    while (sigwait(&quit, &sig) == 0) onQuit(sig);
  });
  quitWaiter = waiter.native_handle();
  // Set after the handle is written and before the handlers go in, so forwardQuit cannot read an
  // unwritten quitWaiter.
  quitWaiterSet.store(true);
  waiter.detach();
  struct sigaction sa {};
  sa.sa_handler = forwardQuit;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void nameThread(const char* name) {
  // Linux refuses a thread name over 15 characters plus the terminator, so a longer one is cut.
  char shortName[16];
  std::snprintf(shortName, sizeof shortName, "%s", name);
  pthread_setname_np(pthread_self(), shortName);
}

// Linux applies a nice value to one thread when given its id
void yieldToOtherThreads() { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10); }

void limitAllocatorPools() { mallopt(M_ARENA_MAX, 2); }

size_t raiseOpenFileLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit up{r.rlim_max, r.rlim_max};
    // A refused raise leaves r as it was read, and the old limit is returned.
    if (::setrlimit(RLIMIT_NOFILE, &up) == 0) r = up;
  }
  return static_cast<size_t>(r.rlim_cur);
}

unsigned effectiveUserId() { return static_cast<unsigned>(::geteuid()); }

std::string localTimeText(std::chrono::system_clock::time_point t, const char* fmt) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  // strftime gives 0 when the text does not fit buf, which makes an empty string.
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::vector<std::string> userLanguages() {
  std::vector<std::string> out;
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* val = std::getenv(var);
    if (!val) continue;
    // Keeps the bare language, in the order of the variables: "pt_BR.UTF-8" becomes "pt". Repeats
    // stay in the list.
    for (const auto& item : split(val, ':')) out.push_back(lower(item.substr(0, item.find_first_of("_.@"))));
  }
  return out;
}

}  // namespace tavro::platform
