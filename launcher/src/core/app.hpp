#pragma once
// The application object: what every part of the launcher shares for the whole
// process. Subsystems keep their own state (and its lock) in objects of their own.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/config.hpp"
#include "core/endpoints.hpp"
#include "core/paths.hpp"
#include "core/status.hpp"
#include "tavro/clock.hpp"
#include "tavro/download.hpp"
#include "tavro/log.hpp"
#include "tavro/platform/dialogs.hpp"
#include "tavro/platform/gpu.hpp"

namespace tavro {

class Gui;
struct Service;

// Names and running states of the services in start order.
using ServiceStates = std::vector<std::pair<std::string, bool>>;

// Tells which services run; the loops ask here. Tests answer with states of their own.
class ServiceStateSource {
 public:
  virtual ~ServiceStateSource() = default;
  virtual ServiceStates states() const = 0;
};

// A value replaced whole and read on every request: a reader that keeps a copy compares the
// version, a load that writes nothing, and takes the value again only after a replacement.
// (Taking the value itself writes the shared pointer's counts, a line every reader's core fights for.)
template <class T>
class Replaced {
 public:
  std::shared_ptr<const T> load() const { return value_.load(); }
  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }
  void store(T v) {
    value_.store(std::make_shared<const T>(std::move(v)));
    version_.fetch_add(1, std::memory_order_release);
  }

 private:
  std::atomic<std::shared_ptr<const T>> value_{std::make_shared<const T>()};
  std::atomic<std::uint64_t> version_{0};
};

struct App {
  explicit App(Paths paths);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const Paths p;
  Logger log;
  Clock* clock = &systemClock();
  // Cards, memory and processor figures of this machine (a fake in tests).
  platform::GpuSystem* gpuSys = &platform::systemGpu();
  // The launcher's own process id: it and its children are the studio.
  int selfPid;
  std::unique_ptr<platform::Dialogs> dialogs;
  std::unique_ptr<Gui> gui;
  std::function<void()> onExit;
  // The panel's local sign-in address for a path; set once, before any window opens.
  std::function<std::string(const std::string& path)> signInURL;
  std::mutex busy;  // install, start, stop and self-update are exclusive
  // Sign-in is on and this start made sure the chat's built-in administrator password opens
  // nothing: until then no caller from another machine is let in.
  std::atomic<bool> chatSealed{false};

  // The merged settings; replaced whole (copy-and-swap), readers take the current one.
  std::shared_ptr<const Config> config() const { return cfg_.load(); }
  void setConfig(std::shared_ptr<const Config> c) { cfg_.store(std::move(c)); }

  // ollama, comfyui, openwebui in start order; replaced whole only by the holder of busy, and
  // only while none runs.
  std::shared_ptr<const std::vector<std::shared_ptr<Service>>> services() const { return services_.load(); }
  void setServices(std::vector<std::shared_ptr<Service>> s) {
    services_.store(std::make_shared<const std::vector<std::shared_ptr<Service>>>(std::move(s)));
  }
  // Where the services answer for this run; replaced only by the holder of busy.
  Endpoints endpoints() const { return *endpoints_.load(); }
  void setEndpoints(Endpoints e) { endpoints_.store(std::move(e)); }
  // Changes with every setEndpoints: a reader that keeps what it took asks this instead.
  std::uint64_t endpointsVersion() const { return endpoints_.version(); }
  // Where the running states are asked; none: the services themselves (serviceStates).
  std::atomic<const ServiceStateSource*> stateSource{nullptr};

  Snapshot snapshot() const { return status_.snapshot(); }
  Phase currentPhase() const { return status_.snapshot().phase; }
  // Sets phase and step; the error text stays only in the error phase.
  void setPhase(Phase ph, const std::string& step = "");
  void setStep(const std::string& s);
  // Error phase with the text (the step stays), log line and a non-blocking box.
  void fail(const std::string& msg);
  // Asks the GUI thread for a redraw (or to run fn); nothing before the GUI exists.
  void post(std::function<void()> fn = nullptr);

  std::string version() const;

  // Set when the process is asked to stop; background loops end their waits.
  std::atomic<bool> quitting{false};
  // Fired with quitting: work that must not hold up the end of the process watches it.
  CancelToken quitToken;
  // Sleeps up to d on the App clock; returns false when the process is quitting.
  bool pause(std::chrono::milliseconds d);
  // Wakes every pause().
  void wakeAll();

 private:
  Status status_;
  std::atomic<std::shared_ptr<const Config>> cfg_{std::make_shared<const Config>()};
  std::atomic<std::shared_ptr<const std::vector<std::shared_ptr<Service>>>> services_{
      std::make_shared<const std::vector<std::shared_ptr<Service>>>()};
  Replaced<Endpoints> endpoints_;
  std::mutex quitMu_;
  std::condition_variable quitCv_;
};

// Saves one setting in settings.env and swaps a copy of the current settings with
// it: the one way a setting is saved.
Error saveSetting(App& app, const std::string& key, const std::string& value);
// The same by typed key, the value written as its kind writes it.
template <class T>
Error saveSetting(App& app, Setting<T> s, const std::type_identity_t<T>& value) {
  auto [key, text] = settingWrite(s, value);
  return saveSetting(app, key, text);
}

// Boxes: non-blocking error and information, the blocking error, a question (true for Yes).
void showError(App& app, const std::string& title, const std::string& text);
void showInfo(App& app, const std::string& title, const std::string& text);
void showErrorWait(App& app, const std::string& title, const std::string& text);
bool confirm(App& app, const std::string& title, const std::string& text);

// The App clock's time in whole Unix seconds.
int64_t unixNow(Clock& clock);
// The text before the first line feed.
std::string firstLine(const std::string& text);
// An error as one line: its lines with content, trimmed and joined, so the cause a heading line
// announces ("ollama exited at startup:" and the log under it) is never left out.
std::string errorLine(const std::string& text);
// An error's gist for a short place (the tray): its first line with content; a heading (ending in
// ":") takes the last line with content under it, where a log's tail says what went wrong.
std::string errorGist(const std::string& text);

}  // namespace tavro
