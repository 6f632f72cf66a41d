#include "tavro/platform/spawner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "tavro/files.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/fmt.hpp"

namespace tavro::platform {

namespace {

struct CStrings {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit CStrings(std::vector<std::string> v) : store(std::move(v)) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

struct Job {
  const SpawnSpec* spec;
  Result<std::pair<int, int>> result;  // (service, keeper)
  bool done = false;
};

// What goes up the report pipe: the service's id from the keeper, or the
// errno of a failed start. 8 bytes, so each write arrives whole.
struct Report {
  int kind;  // 1: service id, 2: errno
  int value;
};
constexpr int reportFd = 3;

void report(int kind, int value) {
  Report r{kind, value};
  ssize_t w = ::write(reportFd, &r, sizeof r);
  (void)w;
}

// The keeper's children as /proc lists them; false when it cannot be read.
bool keeperChildren(int* out, int cap, int& n) {
  n = 0;
  int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  int v = 0;
  bool in = false;
  ssize_t got;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        v = v * 10 + (buf[i] - '0');
        in = true;
      } else if (in) {
        if (n < cap) out[n++] = v;
        v = 0;
        in = false;
      }
    }
  }
  if (in && n < cap) out[n++] = v;
  ::close(fd);
  return true;
}

// Whether the process's environment holds the breakaway entry. Plain reads into a
// fixed buffer and no allocation: the keeper, a fork of a threaded process, calls it.
bool breakaway(int pid) {
  char path[40] = "/proc/";
  char digits[16];
  int nd = 0;
  for (unsigned v = static_cast<unsigned>(pid); nd == 0 || v; v /= 10) digits[nd++] = static_cast<char>('0' + v % 10);
  size_t at = 6;
  while (nd) path[at++] = digits[--nd];
  for (const char* t = "/environ"; *t;) path[at++] = *t++;
  path[at] = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // gone, or a zombie, which holds nothing either
  char want[64];
  size_t wlen = 0;
  for (const char* k = breakawayVar; *k;) want[wlen++] = *k++;
  want[wlen++] = '=';
  want[wlen++] = '1';
  // entries end with NUL; one matches when it is exactly the wanted one
  bool found = false, same = true;
  size_t pos = 0;
  char buf[4096];
  ssize_t got;
  while (!found && (got = ::read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < got && !found; ++i) {
      if (buf[i] == 0) {
        found = same && pos == wlen;
        same = true;
        pos = 0;
      } else if (same && pos < wlen && buf[i] == want[pos]) {
        ++pos;
      } else {
        same = false;
      }
    }
  }
  ::close(fd);
  return found || (same && pos == wlen);
}

// Ends the service's group and everything that still descends from it: the
// keeper is their subreaper, so whatever loses its parent comes to it and is
// ended in the next round. A breakaway process is left to go on: once only
// those are left, the keeper ends and they pass to the next reaper up. Gives
// up after 10 s.
[[noreturn]] void keeperCleanup(pid_t svc, int status) {
  sigset_t alrm;
  sigemptyset(&alrm);
  sigaddset(&alrm, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &alrm, nullptr);
  ::alarm(10);
  ::kill(-svc, SIGKILL);
  ::kill(svc, SIGKILL);
  for (;;) {
    int kids[512], n = 0;
    bool more = !keeperChildren(kids, 512, n);  // unlisted: wait for each in turn
    for (int i = 0; i < n; ++i) {
      if (breakaway(kids[i])) continue;
      more = true;
      ::kill(-kids[i], SIGKILL);
      ::kill(kids[i], SIGKILL);
    }
    if (!more) break;
    int st = 0;
    pid_t r = ::waitpid(-1, &st, 0);
    if (r < 0 && errno == ECHILD) break;
    if (r == svc) status = st;
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0));
}

// Runs in the child between fork and exec: only async-signal-safe calls.
// That child is the service's keeper: it forks the service, then waits until
// the service ends or the launcher does (its death signal), and then ends
// the service's whole tree. So a launcher killed outright leaves nothing.
[[noreturn]] void childSide(const char* path, char* const* argv, char* const* envp, const char* dir, int outFd,
                            int nullFd, int errFd, pid_t parent) {
  auto die = [&](int e) {
    report(2, e);
    ::_exit(127);
  };
  // the forking thread blocks every signal, so none is lost before the wait below
  ::setpgid(0, 0);
  ::prctl(PR_SET_NAME, "tavro-keeper");  // so process lists tell it from the launcher
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);  // the launcher is already gone
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  // copies above the low numbers first, so no placement below clobbers another
  int ef = ::fcntl(errFd, F_DUPFD_CLOEXEC, 10);
  int nf = ::fcntl(nullFd, F_DUPFD_CLOEXEC, 10);
  int of = outFd >= 0 ? ::fcntl(outFd, F_DUPFD_CLOEXEC, 10) : nf;
  if (ef < 0 || ::dup3(ef, reportFd, O_CLOEXEC) < 0) ::_exit(127);
  if (nf < 0 || of < 0) die(errno);
  if (::dup2(nf, 0) < 0 || ::dup2(of, 1) < 0 || ::dup2(of, 2) < 0) die(errno);
  // nothing else of ours stays open here or reaches the service
  ::syscall(SYS_close_range, reportFd + 1u, ~0u, 0u);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t keeper = ::getpid();
  pid_t svc = ::fork();
  if (svc < 0) die(errno);
  if (svc == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dir && *dir && ::chdir(dir) != 0) die(errno);
    ::execve(path, argv, envp);
    die(errno);
  }
  ::setpgid(svc, svc);  // also from this side, so a kill right away reaches the group
  report(1, svc);
  ::close(reportFd);  // the launcher reads until the service has started or failed
  ::close(0);
  ::close(1);
  ::close(2);
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, SIGTERM);
  int status = 0;
  for (;;) {
    int sig = ::sigwaitinfo(&wake, nullptr);
    if (sig == SIGTERM) break;  // the launcher ended, or it stops the service
    if (sig != SIGCHLD) continue;
    bool ended = false;
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(-1, &st, WNOHANG)) > 0)
      if (r == svc) {
        status = st;
        ended = true;
      }
    if (ended) break;
  }
  keeperCleanup(svc, status);
}

Result<std::pair<int, int>> forkOne(const SpawnSpec& spec) {
  std::vector<std::string> av{spec.program};
  av.insert(av.end(), spec.args.begin(), spec.args.end());
  CStrings argv(std::move(av)), envp(spec.env);
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) return {{}, errorf("open /dev/null: %s", std::strerror(errno))};
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(nullFd);
    return {{}, errorf("fork/exec %s: %s", spec.program, std::strerror(e))};
  }
  pid_t parent = ::getpid();
  pid_t keeper = ::fork();
  if (keeper == 0)
    childSide(spec.program.c_str(), argv.ptrs.data(), envp.ptrs.data(), spec.workDir.c_str(), spec.outFd, nullFd,
              ep[1], parent);
  int forkErr = errno;
  ::close(ep[1]);
  ::close(nullFd);
  if (keeper < 0) {
    ::close(ep[0]);
    return {{}, errorf("fork/exec %s: %s", spec.program, std::strerror(forkErr))};
  }
  ::setpgid(keeper, keeper);
  int svc = 0, childErr = 0;
  for (;;) {
    Report r{};
    ssize_t n = ::read(ep[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;  // end: the service runs its program
    if (r.kind == 1) svc = r.value;
    if (r.kind == 2) childErr = r.value;
  }
  ::close(ep[0]);
  if (childErr || svc <= 0) {
    ::waitpid(keeper, nullptr, 0);
    return {{}, errorf("fork/exec %s: %s", spec.program, std::strerror(childErr ? childErr : ECHILD))};
  }
  return {{svc, keeper}, {}};
}

class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner;  // never destroyed: its thread runs until the process ends
    return *s;
  }
  Result<std::pair<int, int>> spawn(const SpawnSpec& spec) {
    Job job{&spec, {}, false};
    std::unique_lock l(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(l, [&] { return job.done; });
    return job.result;
  }

 private:
  Spawner() {
    guardedThread([this] { loop(); }).detach();
  }
  [[noreturn]] void loop() {
    nameThread("spawner");
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      Job* job;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      auto r = forkOne(*job->spec);
      std::lock_guard l(mu_);
      job->result = std::move(r);
      job->done = true;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job*> queue_;
};

// A /proc file read with plain reads: a process ending under the read fails it with ESRCH, which a
// stream buffer throws past its stream (and out of a keeper thread) instead of reporting.
std::string procText(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The parent of every process, from /proc/<pid>/stat.
std::multimap<int, int> childrenMap() {
  std::multimap<int, int> kids;
  DIR* d = ::opendir("/proc");
  if (!d) return kids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    std::string stat = procText(std::string("/proc/") + e->d_name + "/stat");
    auto rp = stat.rfind(')');
    if (rp == std::string::npos || rp + 4 >= stat.size()) continue;
    // after ") " come the state and the parent id
    long ppid = std::strtol(stat.c_str() + rp + 4, nullptr, 10);
    kids.emplace(static_cast<int>(ppid), static_cast<int>(pid));
  }
  ::closedir(d);
  return kids;
}

}  // namespace

Result<std::shared_ptr<Child>> spawnChild(const SpawnSpec& spec) {
  if (spec.program.empty()) return {nullptr, Error::make("start: empty command")};
  SpawnSpec s = spec;
  // a service is in the keeper's care, whatever environment it was handed
  std::string mark = std::string(breakawayVar) + "=";
  std::erase_if(s.env, [&](const std::string& kv) { return kv.rfind(mark, 0) == 0; });
  int fd = -1;
  if (!spec.outPath.empty()) {
    int mode = spec.appendOut ? O_APPEND : O_TRUNC;
    fd = ::open(spec.outPath.c_str(), O_WRONLY | O_CREAT | mode | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return {nullptr, osError("open", spec.outPath, errno)};
    s.outFd = fd;
  }
  auto r = Spawner::get().spawn(s);
  if (fd >= 0) ::close(fd);  // the child has its own copy
  if (r.err) return {nullptr, r.err};
  return {std::make_shared<Child>(r.value.first, r.value.second), {}};
}

int Child::wait() {
  siginfo_t info{};
  // learn of the end without reaping: the id stays reserved for killTree
  while (::waitid(P_PID, static_cast<id_t>(keeper_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard l(mu_);
  int st = 0;
  while (::waitpid(keeper_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return st;
}

int exitCodeOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : -1; }

namespace {

// The processes below pid, children before grandchildren; with skipBreakaway, a breakaway
// process and what is below it are left out.
std::vector<int> below(int pid, bool skipBreakaway) {
  auto kids = childrenMap();
  std::vector<int> out;
  std::deque<int> todo{pid};
  while (!todo.empty()) {
    int p = todo.front();
    todo.pop_front();
    auto [b, e] = kids.equal_range(p);
    for (auto it = b; it != e; ++it) {
      if (skipBreakaway && breakaway(it->second)) continue;
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

}  // namespace

std::vector<int> descendants(int pid) { return below(pid, false); }

namespace {

// The parent of pid as /proc tells it; 0 when there is no such process.
int parentOf(int pid) {
  std::string stat = procText("/proc/" + std::to_string(pid) + "/stat");
  auto rp = stat.rfind(')');
  if (rp == std::string::npos || rp + 4 >= stat.size()) return 0;
  return static_cast<int>(std::strtol(stat.c_str() + rp + 4, nullptr, 10));
}

}  // namespace

void Child::killTree() {
  std::lock_guard l(mu_);
  // Once the service has ended, its keeper ends its group and what is below it; the service's id,
  // and so its group's, may then be another's. Only the keeper, whose id stays ours until wait(),
  // is told, while it lives.
  if (reaped_) return;
  if (parentOf(pid_) != keeper_) {
    ::kill(keeper_, SIGTERM);
    return;
  }
  // the service first, so it starts nothing more, then everything below it,
  // also what left the group, but for a breakaway start; the keeper then ends
  // what came to it since
  auto rest = below(pid_, true);
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  for (int c : rest) ::kill(c, SIGKILL);
  ::kill(keeper_, SIGTERM);
}

}  // namespace tavro::platform
