#pragma once
// The files the chat tools keep in data/ for the launcher: the GPU queue
// (queue.json) and the work that does not hold the card (activity.json).
#include <cstdint>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "tavro/error.hpp"

namespace tavro {

// One generation job of the chat tools' GPU queue.
struct QueueJob {
  std::string ID, Who, What;
  std::string Uid;  // the chat user's id; empty in lists written before ids were kept
  bool Running = false;
  int64_t WaitedS = 0, RunningS = 0, EtaS = 0, LeftS = 0, StartsInS = 0;
};

// One piece of chat work that does not hold the card.
struct Activity {
  std::string Kind, What, Who, Said;
  std::string Uid;  // the chat user's id; empty in files written before ids were kept
  double Since = 0;
};

// The jobs of data/queue.json. A list last updated 15 s or more before now
// counts only while the chat server runs (chatUp).
std::vector<QueueJob> readQueue(const fs::path& dataDir, int64_t now, bool chatUp);
// The items of data/activity.json younger than 15 minutes, oldest first; none
// while the chat server is down.
std::vector<Activity> readActivity(const fs::path& dataDir, int64_t now, bool chatUp);
// Appends one cancel or move command to data/queue_cmd.json for the chat tools,
// dropping commands 300 s old or older; one lock orders the writers of the process.
// A failed write leaves the old file (the tools then never see the command).
Error queueCommand(const fs::path& dataDir, int64_t nowNs, const std::string& op, const std::string& id,
                   const std::string& before);

// An empty queue and no activity, for a start or a stop.
Error clearQueue(const fs::path& dataDir);

}  // namespace tavro
