#pragma once
// The chat's memory and learning: the chat server's memory variables and the
// learning loop.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/app.hpp"
#include "services/progress.hpp"
#include "tavro/download.hpp"
#include "tavro/json.hpp"

struct sqlite3;

namespace tavro {

// The chat server's database, opened read-only and never created: the path is taken as it
// stands (no "file:" address to parse), with a short wait while the server writes.
Result<std::shared_ptr<sqlite3>> openReadOnly(const fs::path& file);
// The OpenAI-style and Ollama connections the chat server holds in its database (webuiDB) as its admin page
// saved them, by their config keys; an empty object when there are none.
json storedChatConnections(const fs::path& webuiDB);

// The chat server's memory variables.
std::map<std::string, std::string> learnEnv(const Paths& p, const Config& cfg);
// The chat's embedding model: data/models/embedding/<name>, present once its weights are.
fs::path embeddingDir(const Paths& p);
// Where its files are fetched from (the hub's download path at the pinned revision).
extern const char* const embeddingSource;
// Fetches the missing files in order, while learning is on; the first failure stops it and is logged.
Error ensureEmbedding(App& app, DownloadTracker& progress, const std::string& source = embeddingSource,
                      const DownloadOptions& opt = {});
// What the studio has learnt, for the panel.
struct learnStats {
  int64_t Memories = 0, Users = 0, MemBytes = 0;
  int64_t Results = 0, JournalBytes = 0;
  int64_t KBFiles = 0, KBBytes = 0;
  bool ok = false;  // the database figures were read
};
// How far the count of one journal has come. Journals only grow, so a pass reads just what was
// added since the last; a file that became shorter is counted again from its start.
struct JournalCount {
  int64_t offset = 0;    // bytes read
  int64_t lines = 0;     // lines ended among them
  int64_t partial = 0;   // length of the last line, not ended yet
  bool stopped = false;  // a line over 1 MiB ended the count of this file
};
using JournalCounts = std::map<fs::path, JournalCount>;

// The journals' lines and sizes, and the chat server's memories and knowledge files read
// from its database (opened read-only; a missing or broken one leaves ok false).
// With told, a failure is logged only when its text differs from *told, which then
// holds the last failure ("" after a good read). With journals, the counts carry on from
// those of the last call; without, every journal is read from its start.
learnStats readLearn(const Paths& p, Logger& log, std::string* told = nullptr, JournalCounts* journals = nullptr);

// The figures and the time of the last suggestion refresh, under one lock.
class Learning {
 public:
  learnStats info() const;
  void store(const learnStats& s);
  // Marks a refresh made at now with the results counted then.
  void markSuggested(int64_t now, int64_t results);
  // Stores the figures; true when a refresh is due (and then marks it).
  bool storeAndDue(const learnStats& s, int64_t now);
  std::pair<int64_t, int64_t> suggested() const;  // (at, from)

 private:
  mutable std::mutex mu_;
  learnStats learn_;
  int64_t suggestedAt_ = 0, suggestedFrom_ = 0;
};

// The learning loop: every 20 s while the chat server runs, the figures are read and,
// when due and the studio runs, refresh() rewrites the suggestions.
void learnLoop(App& app, Learning& learning, const std::function<void()>& refresh = nullptr);

}  // namespace tavro
