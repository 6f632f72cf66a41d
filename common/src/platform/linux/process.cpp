#include "tavro/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "tavro/fmt.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/platform/spawner.hpp"
#include "tavro/strings.hpp"

extern char** environ;

namespace tavro::platform {

std::map<std::string, std::string> environ() {
  std::map<std::string, std::string> m;
  for (char** e = ::environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) m[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return m;
}

namespace {

struct Argv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  explicit Argv(const std::vector<std::string>& v) : store(v) {
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// A program we start gets no blocked signals and default handlers (we block
// the quit signals and ignore SIGPIPE ourselves).
void initSpawnAttr(posix_spawnattr_t& at, short extraFlags) {
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, static_cast<short>(extraFlags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
}

Argv envVector(const std::map<std::string, std::string>& m) {
  std::vector<std::string> v;
  for (auto& [k, val] : m) v.push_back(k + "=" + val);
  return Argv(v);
}

// A program we start holds its three streams and nothing else of ours: a descriptor some library
// opened without close-on-exec (or opened while this start ran) must not keep our listening socket
// or a connection alive in a program that outlives us.
void onlyTheStreams(posix_spawn_file_actions_t& fa) { posix_spawn_file_actions_addclosefrom_np(&fa, 3); }

constexpr auto kKilledGrace = std::chrono::seconds(2);

// Programs killed at their time-out that the kernel has not let end yet, by the name they were
// started by: a tool on a wedged driver hangs again, so a new copy would only join the stuck ones.
struct Stuck {
  std::mutex mu;
  std::map<std::string, int> left;
};
Stuck& stuck() {
  static Stuck s;
  return s;
}

bool isStuck(const std::string& program) {
  std::lock_guard l(stuck().mu);
  return stuck().left.count(program) > 0;
}

// Waits for a killed child that did not end within the grace, on a thread of its own, so that
// it leaves no zombie whenever the kernel lets it go; until then its program counts as stuck.
void leaveToReaper(pid_t pid, const std::string& program = "") {
  if (!program.empty()) {
    std::lock_guard l(stuck().mu);
    ++stuck().left[program];
  }
  guardedThread([pid, program] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (program.empty()) return;
    std::lock_guard l(stuck().mu);
    if (--stuck().left[program] <= 0) stuck().left.erase(program);
  }).detach();
}

}  // namespace

const Error& errStuck() {
  static const Error e = Error::sentinel("stuck");
  return e;
}

Result<RunResult> runProgram(const std::vector<std::string>& argv, const RunOptions& opt) {
  if (argv.empty()) return {{}, Error::make("run: empty command")};
  if (isStuck(argv[0])) {
    RunResult res;
    res.timedOut = true;
    return {res, withKind(errorf("%s: stuck: its last run did not end when killed", argv[0]), errStuck())};
  }
  int pipefd[2], errfd[2] = {-1, -1};
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {{}, errorf("run %s: %s", argv[0], std::strerror(errno))};
  bool keepErr = opt.keepStderr && !opt.mergeStderr;
  if (keepErr && ::pipe2(errfd, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {{}, errorf("run %s: %s", argv[0], std::strerror(e))};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  if (opt.mergeStderr) posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  else if (keepErr) posix_spawn_file_actions_adddup2(&fa, errfd[1], 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!opt.workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opt.workDir.c_str());
  onlyTheStreams(fa);
  posix_spawnattr_t at;
  initSpawnAttr(at, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&at, 0);
  Argv a(argv);
  std::optional<Argv> envv;
  if (opt.env) envv.emplace(envVector(*opt.env));
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &at, a.ptrs.data(), envv ? envv->ptrs.data() : ::environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(pipefd[1]);
  if (keepErr) ::close(errfd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    if (keepErr) ::close(errfd[0]);
    return {{}, errorf("run %s: %s", argv[0], std::strerror(rc))};
  }
  RunResult res;
  auto deadline = std::chrono::steady_clock::now() + opt.timeout;
  char buf[8192];
  // both streams are read to their end, so a program that writes much to one never blocks on the other
  pollfd fds[2] = {{pipefd[0], POLLIN, 0}, {keepErr ? errfd[0] : -1, POLLIN, 0}};
  std::string* into[2] = {&res.output, &res.errors};
  size_t caps[2] = {opt.maxOutput, opt.maxErrors};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      res.timedOut = true;
      break;
    }
    int r = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      std::string& s = *into[i];
      if (s.size() < caps[i]) s.append(buf, std::min(static_cast<size_t>(n), caps[i] - s.size()));
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  if (res.timedOut) ::kill(-pid, SIGKILL);
  int status = 0;
  // output closed: the program is ending; a grandchild may hold the pipe, so bound the wait.
  // A process descriptor wakes this thread when the program ends, instead of polling for it.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // A killed program stuck in the kernel (a tool on a wedged driver) ends only when the kernel lets
  // it: after the kill the wait is bounded too, and what is still there is left to a reaper.
  auto killedBy = std::chrono::steady_clock::time_point::max();
  if (res.timedOut) killedBy = std::chrono::steady_clock::now() + kKilledGrace;
  bool reaped = false, endedUnreaped = false;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid || (w < 0 && errno != EINTR)) {
      reaped = true;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now > killedBy) break;
    if (!res.timedOut && now > deadline) {
      res.timedOut = true;
      ::kill(-pid, SIGKILL);
      killedBy = now + kKilledGrace;
    }
    auto until = res.timedOut ? killedBy : deadline;
    if (pidfd >= 0 && !endedUnreaped) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      pollfd p{pidfd, POLLIN, 0};
      // it ended yet is not ours to reap yet (a tracer holds it): no more waking at once
      endedUnreaped = ::poll(&p, 1, static_cast<int>(std::clamp<long>(left.count(), 1, 1000))) > 0;
    } else {
      ::usleep(5000);
    }
  }
  if (!reaped) leaveToReaper(pid, argv[0]);
  if (pidfd >= 0) ::close(pidfd);
  if (res.timedOut)
    return {res, errorf("%s: time-out after %v", argv[0], std::chrono::duration_cast<std::chrono::milliseconds>(opt.timeout))};
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  return {res, {}};
}

Result<int> startDetached(const std::vector<std::string>& argv, const std::string& workDir) {
  if (argv.empty()) return {0, Error::make("start: empty command")};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  onlyTheStreams(fa);
  posix_spawnattr_t at;
  initSpawnAttr(at, POSIX_SPAWN_SETSID);
  Argv a(argv);
  // it is meant to outlive us: marked, so that no keeper of ours ends it with a service
  auto env = environ();
  env.insert_or_assign(breakawayVar, std::string(1, '1'));
  Argv marked = envVector(env);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &at, a.ptrs.data(), marked.ptrs.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) return {0, errorf("start %s: %s", argv[0], std::strerror(rc))};
  leaveToReaper(pid);  // it leaves no zombie
  return {static_cast<int>(pid), {}};
}

namespace {

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

bool waitForExit(int pid, std::chrono::milliseconds d) {
  if (pid <= 0) return true;
  int fd = pidfdOpen(pid);
  if (fd < 0) return true;  // already gone (or reaped)
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, d.count())));
  while (r < 0 && errno == EINTR);
  ::close(fd);
  return r > 0;
}

void endProcess(int pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  int fd = pidfdOpen(pid);
  if (fd < 0) return;
  ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0);
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(grace.count())) <= 0) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ::close(fd);
}

namespace {

// The program's path: as given when it names a folder, else the first match on PATH.
std::string onPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = ::getenv("PATH");
  for (auto& dir : split(path ? path : "", ':')) {
    std::string full = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

class PipeFeed final : public OutputFeed {
 public:
  PipeFeed(int fd, std::shared_ptr<Child> child) : fd_(fd), child_(std::move(child)) {}
  ~PipeFeed() override {
    child_->killTree();
    ::close(fd_);
    child_->wait();
  }
  std::string take() override {
    char buf[8192];
    while (!ended_) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) {
        pending_.append(buf, static_cast<size_t>(n));
        // a caller that has not come by for long wants the latest lines, not all of them
        if (pending_.size() > kKeep) pending_.erase(0, pending_.size() - kKeep);
      } else if (n == 0) {
        ended_ = true;
      } else if (errno != EINTR) {
        break;  // nothing more for now
      }
    }
    size_t end = ended_ ? pending_.size() : pending_.rfind('\n');
    if (end == std::string::npos) return "";
    if (!ended_) ++end;
    std::string out = pending_.substr(0, end);
    pending_.erase(0, end);
    return out;
  }
  bool ended() const override { return ended_; }
  bool await(std::chrono::milliseconds d) override {
    if (ended_ || pending_.find('\n') != std::string::npos) return true;
    pollfd p{fd_, POLLIN, 0};
    int rc;
    do rc = ::poll(&p, 1, static_cast<int>(d.count()));
    while (rc < 0 && errno == EINTR);  // a signal's interruption is no answer
    return rc > 0;
  }

 private:
  static constexpr size_t kKeep = 256 << 10;
  const int fd_;
  std::shared_ptr<Child> child_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace

Result<std::unique_ptr<OutputFeed>> startFeed(const std::vector<std::string>& argv) {
  if (argv.empty()) return {nullptr, Error::make("run: empty command")};
  std::string program = onPath(argv[0]);
  if (program.empty()) return {nullptr, errorf("run %s: %s", argv[0], std::strerror(ENOENT))};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {nullptr, errorf("run %s: %s", argv[0], std::strerror(errno))};
  SpawnSpec spec;
  spec.program = program;
  spec.args.assign(argv.begin() + 1, argv.end());
  for (char** e = ::environ; e && *e; ++e) spec.env.emplace_back(*e);
  spec.outFd = fds[1];
  auto child = spawnChild(spec);
  ::close(fds[1]);
  if (!child.ok()) {
    ::close(fds[0]);
    return {nullptr, child.err};
  }
  // read only when the caller comes by: never blocks it
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return {std::make_unique<PipeFeed>(fds[0], std::move(child.value)), {}};
}

}  // namespace tavro::platform
