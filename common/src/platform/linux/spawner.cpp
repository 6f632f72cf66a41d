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
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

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
  Result<int> result;
  bool done = false;
};

// Runs in the child between fork and exec: only async-signal-safe calls.
[[noreturn]] void childSide(const char* path, char* const* argv, char* const* envp, const char* dir, int outFd,
                            int nullFd, int errFd, pid_t parent) {
  auto die = [&](int e) {
    ssize_t w = ::write(errFd, &e, sizeof e);
    (void)w;
    ::_exit(127);
  };
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);  // the launcher is already gone
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(nullFd, 0) < 0) die(errno);
  int out = outFd >= 0 ? outFd : nullFd;
  if (::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) die(errno);
  // nothing else of ours reaches the service
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  if (dir && *dir && ::chdir(dir) != 0) die(errno);
  ::execve(path, argv, envp);
  die(errno);
  ::_exit(127);
}

Result<int> forkOne(const SpawnSpec& spec) {
  std::vector<std::string> av{spec.program};
  av.insert(av.end(), spec.args.begin(), spec.args.end());
  CStrings argv(std::move(av)), envp(spec.env);
  int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) return {0, errorf("open /dev/null: %s", std::strerror(errno))};
  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(nullFd);
    return {0, errorf("fork/exec %s: %s", spec.program, std::strerror(e))};
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0)
    childSide(spec.program.c_str(), argv.ptrs.data(), envp.ptrs.data(), spec.workDir.c_str(), spec.outFd, nullFd,
              ep[1], parent);
  int forkErr = errno;
  ::close(ep[1]);
  ::close(nullFd);
  if (pid < 0) {
    ::close(ep[0]);
    return {0, errorf("fork/exec %s: %s", spec.program, std::strerror(forkErr))};
  }
  ::setpgid(pid, pid);  // also from this side, so a kill right away reaches the group
  int childErr = 0;
  ssize_t n;
  do n = ::read(ep[0], &childErr, sizeof childErr);
  while (n < 0 && errno == EINTR);
  ::close(ep[0]);
  if (n > 0) {
    ::waitpid(pid, nullptr, 0);
    return {0, errorf("fork/exec %s: %s", spec.program, std::strerror(childErr))};
  }
  return {pid, {}};
}

class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner;  // never destroyed: its thread runs until the process ends
    return *s;
  }
  Result<int> spawn(const SpawnSpec& spec) {
    Job job{&spec, {}, false};
    std::unique_lock l(mu_);
    queue_.push_back(&job);
    cv_.notify_all();
    cv_.wait(l, [&] { return job.done; });
    return job.result;
  }

 private:
  Spawner() {
    std::thread([this] { loop(); }).detach();
  }
  [[noreturn]] void loop() {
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
      Result<int> r = forkOne(*job->spec);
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

// The parent of every process, from /proc/<pid>/stat.
std::multimap<int, int> childrenMap() {
  std::multimap<int, int> kids;
  DIR* d = ::opendir("/proc");
  if (!d) return kids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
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
  auto r = Spawner::get().spawn(spec);
  if (r.err) return {nullptr, r.err};
  return {std::make_shared<Child>(r.value), {}};
}

int Child::wait() {
  siginfo_t info{};
  // learn of the end without reaping: the id stays reserved for killTree
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  std::lock_guard l(mu_);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return st;
}

std::vector<int> descendants(int pid) {
  auto kids = childrenMap();
  std::vector<int> out;
  std::deque<int> todo{pid};
  while (!todo.empty()) {
    int p = todo.front();
    todo.pop_front();
    auto [b, e] = kids.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

void Child::killTree() {
  std::lock_guard l(mu_);
  if (reaped_) {
    // the leader is gone; what is left of its group still goes
    ::kill(-pid_, SIGKILL);
    return;
  }
  // the leader first, so it starts nothing more, then everything below it,
  // also what left the group
  auto below = descendants(pid_);
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  for (int c : below) ::kill(c, SIGKILL);
}

}  // namespace tavro::platform
