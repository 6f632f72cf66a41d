#pragma once
// The panel's background job (at most one at a time) and the self-update as the panel sees it.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tavro/error.hpp"
#include "tavro/json.hpp"

namespace tavro {

struct webJob {
  std::string name, text;
  bool running = false;
};

class JobBoard {
 public:
  using Progress = std::function<void(const std::string&)>;
  using Work = std::function<Result<std::string>(const Progress&)>;
  // Starts work on a thread of its own; "Already running: <name>" while another runs.
  Error runJob(const std::string& name, Work work);
  webJob currentJob() const;

 private:
  struct Record {
    std::mutex mu;
    webJob job;
  };
  // shared with the job's thread, which may outlive the board
  std::shared_ptr<Record> rec_ = std::make_shared<Record>();
};

// The launcher's own update. The release is handed over as the panel shows it:
// {"version", "notes", "changes": [{"version", "date", "items"}]}, newer than running.
class Updates {
 public:
  virtual ~Updates() = default;
  virtual std::optional<ojson> pendingUpdate(const std::string& running) = 0;
  // Asks for the newest release now; none when the running version is the newest.
  virtual Result<std::optional<ojson>> refreshUpdate(const std::string& running) = 0;
  virtual Error startUpdate() = 0;
  // The tray's update command: asks for the newest release, offers it, starts it on a yes.
  virtual void updateFromTray() {}
};

// This build's stand-in: nothing is ever pending, and a check or a start is refused.
Updates& noUpdates();

}  // namespace tavro
