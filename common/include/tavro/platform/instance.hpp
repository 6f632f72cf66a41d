#pragma once
// One launcher per installation: an exclusive lock on a file inside the root, and a local
// socket through which a second start asks the first to open its window.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace tavro::platform {

class InstanceLock {
 public:
  enum class Outcome { Primary, Secondary, Unprotected };
  ~InstanceLock();

  // Tries to become the one instance for the root. Secondary: another
  // instance holds it. Unprotected: the lock could not be set up at all.
  static std::unique_ptr<InstanceLock> acquire(const std::filesystem::path& root, Outcome& out);
  // From a second start: asks the running instance to open its window.
  // Returns false when no running instance answered.
  static bool sendOpen(const std::filesystem::path& root);
  // Whether a launcher of the root is up and serving: it answers "ping" with "pong" within
  // timeout. Opens nothing there (the updater asks it of the launcher it restarted).
  static bool ping(const std::filesystem::path& root, std::chrono::milliseconds timeout);
  // Calls onOpen (on a thread of the lock's own) for each "open" request; answers each "ping".
  void serve(std::function<void()> onOpen);
  void stop();

  // Where the lock and socket of a root live when the installation cannot hold them
  // (a folder private to the user); else they are runtime/launcher.lock and .sock inside it.
  static std::filesystem::path baseFor(const std::filesystem::path& root);

 private:
  InstanceLock() = default;
  int lockFd_ = -1;
  int sockFd_ = -1;
  std::filesystem::path sockPath_;
  int wakeFd_ = -1;  // written by stop(), so the serving thread sleeps until a request or the end
  std::thread th_;
  std::atomic<bool> stop_{false};
};

}  // namespace tavro::platform
