/*
 * Launches a service's process, polls its health check until it answers, and ends it together with
 * its process tree. A successful spawn gets its own exit signal and stopping flag, shared between
 * the Service and a detached thread that waits for the process. That thread fires the signal,
 * which Running, Stop and the polling loop in Start read. The lock covers only the handles, not
 * the kill or the waits, so Running can be asked meanwhile.
 */
#include <algorithm>
#include <thread>

#include "services/service.hpp"
#include "services/toolenv.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/http.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/platform/host.hpp"

namespace tavro {

using namespace std::chrono_literals;

void ExitSignal::fire() {
  {
    std::lock_guard l(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool ExitSignal::fired() const {
  std::lock_guard l(mu_);
  return fired_;
}

bool ExitSignal::waitFor(std::chrono::milliseconds d) const { return waitFor(systemClock(), d); }

bool ExitSignal::waitFor(Clock& clock, std::chrono::milliseconds d) const {
  std::unique_lock l(mu_);
  // The predicate makes a signal fired before the wait count, and a spurious wakeup not.
  return clock.waitFor(l, cv_, d, [&] { return fired_; });
}

bool healthy(const std::string& url) {
  auto r = httpGet(url, 2s);
  // A 404 still proves the server is up; a 503 does not.
  return !r.err && r.value.status > 0 && r.value.status < 500;
}

bool Service::Answers() const { return probe ? probe() : healthy(Health); }

Error Service::Start(const fs::path& logDir) {
  if (Running()) return {};
  // Asked before the spawn: later, another program's answer would pass for the new child's.
  if (Answers()) {
    if (Port == 0) return errorf(T("%s: на его сокете уже отвечает другая программа (%s)"), Name, Health);
    return errorf(T("порт %s занят другой программой"), std::to_string(Port));
  }
  if (!build) return Error::make(Name + ": no command");
  auto c = build();
  if (c.err) return c.err;
  fs::path logPath = logDir / (Name + ".log");
  // rewritten at every start, so it holds only this run's output
  platform::SpawnSpec spec{c.value.program, c.value.args, c.value.env, c.value.dir, -1, logPath.string()};
  auto child = platform::spawnChild(spec);
  if (child.err) return child.err;
  auto done = std::make_shared<ExitSignal>();
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  // Captures shared pointers and copies, not this, so the thread does not depend on the Service's
  // lifetime.
  platform::guardedThread([ch = child.value, done, stopping, lost = onLost, name = "wait-" + Name] {
    platform::nameThread(name.c_str());
    ch->wait();
    // Fired before lost(), so a callback that asks Running() about this start gets false.
    done->fire();
    if (lost && !stopping->load()) lost();
  }).detach();
  {
    std::lock_guard l(mu_);
    cmd_ = child.value;
    done_ = done;
    stopping_ = stopping;
    lastPid_ = child.value->pid();
  }
  auto deadline = clock->steady() + Timeout;
  for (;;) {
    if (clock->steady() >= deadline) {
      Stop();
      return errorf(T("%s не ответил за %s, см. data/logs/%s.log"), Name, durationString(Timeout), Name);
    }
    if (Answers()) return {};
    // Doubles as the pause between probes: an exit ends it early.
    if (done->waitFor(*clock, 1s)) return errorf(T("%s завершился при запуске:\n%s"), Name, readLastLines(logPath, 6));
  }
}

void Service::Stop() {
  std::shared_ptr<platform::Child> c;
  std::shared_ptr<ExitSignal> d;
  {
    std::lock_guard l(mu_);
    // Taking the handle leaves a second Stop nothing to kill, yet it still waits on done_.
    c = std::move(cmd_);
    cmd_.reset();
    d = done_;
    // Set before the kill, so the waiting thread does not report this end as a loss.
    if (stopping_) stopping_->store(true);
  }
  if (c) c->killTree();
  if (!d) return;
  d->waitFor(10s);
}

bool Service::Running() const {
  std::lock_guard l(mu_);
  return done_ && !done_->fired();
}

int Service::pid() const {
  std::lock_guard l(mu_);
  return lastPid_;
}

ServiceStates serviceStates(const App& app) {
  if (const ServiceStateSource* s = app.stateSource.load()) return s->states();
  ServiceStates out;
  // hold the list: a start may replace it meanwhile, and a range over the bare temporary would dangle
  auto svcs = app.services();
  for (auto& s : *svcs) out.emplace_back(s->Name, s->Running());
  return out;
}

bool serviceRunning(const App& app, size_t index) {
  auto st = serviceStates(app);
  return index < st.size() && st[index].second;
}

bool serviceRunning(const App& app, const std::string& name) {
  for (auto& [n, running] : serviceStates(app))
    if (n == name) return running;
  return false;
}

}  // namespace tavro
