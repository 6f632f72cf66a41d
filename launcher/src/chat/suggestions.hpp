#pragma once
// The suggestion prompts of a new chat, learnt from the administrators' journals:
// up to six short requests that worked before, one kind after another, never adult,
// never follow-ups, never twice.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/catalog.hpp"
#include "core/config.hpp"
#include "core/endpoints.hpp"
#include "core/paths.hpp"
#include "services/clients.hpp"
#include "tavro/json.hpp"
#include "tavro/log.hpp"

namespace tavro {

// The fields read from one journal line; other keys are ignored.
struct journalRow {
  int64_t T = 0;
  std::string Kind, Model, Request, Prompt;
};

// A suggestion candidate: the cleaned request and whether it needs a picture of the user's own.
struct cand {
  std::string kind, text;
  bool photo = false;
};

// What the chat server shows: two title texts and the text sent on a click.
struct suggestion {
  std::vector<std::string> Title;
  std::string Content;
  json toJSON() const { return json{{"title", Title}, {"content", Content}}; }
};

// The rows of one journal handed to each in file order, one at a time, so a journal of any
// length is read in bounded memory; a file that cannot be opened gives none, a line that does
// not decode is skipped, a line over 1 MiB ends the file.
void readJournal(const fs::path& path, const std::function<void(journalRow&&)>& each);

// The candidates of the rows added so far, held bounded: rows that can never be suggested are
// dropped as they come, and each kind keeps only its newest distinct requests. Up to six
// suggestions take at most six of a kind, so the picks are those of all rows, save where
// requests repeated across kinds fall beyond what a kind keeps.
class suggestionPool {
 public:
  static constexpr size_t perKind = 48;
  static constexpr size_t maxKept = 9 * perKind;  // nine kinds carry a label
  // adult holds lower-cased generator ids.
  explicit suggestionPool(std::set<std::string> adult) : adult_(std::move(adult)) {}
  void add(const journalRow& r);
  size_t rows() const { return rows_; }  // every row added
  size_t kept() const;                   // the candidates held
  std::vector<suggestion> pick() const;

 private:
  struct held {
    int64_t t;
    size_t seq;  // arrival, so rows of one time keep their order
    std::string text, lower;
    bool photo;
  };
  std::set<std::string> adult_;
  std::map<std::string, std::vector<held>> byKind_;  // newest first
  size_t rows_ = 0;
};
// text cut to n characters at a word where it can, with "…".
std::string shortText(const std::string& text, size_t n);
// The suggestions picked from rows; adult holds lower-cased generator ids.
std::vector<suggestion> pickSuggestions(const std::vector<journalRow>& rows, const std::set<std::string>& adult);
// The ids of the chat server's administrators, read from its database opened read-only;
// none (and a log line) when it cannot be read.
std::vector<std::string> adminIDs(const fs::path& webuiDB, Logger& log);
// Lower-cased ids of the image generators tagged "nsfw".
std::set<std::string> adultModels(const Catalog& cat);
// The chat's accounts of any role, read from its database opened read-only; -1 (and a log line)
// when it cannot be read.
int64_t chatAccounts(const fs::path& webuiDB, Logger& log);
// Whether the chat went from one account to more or back since the last count (the first count and
// one that could not be read, -1, change nothing).
class AccountWatch {
 public:
  bool changed(int64_t accounts);

 private:
  int64_t last_ = -1;
};
// The administrators' journals picked into suggestions; none while learning is off, and none while
// the chat has more than one account (or cannot say): every account reads the presets.
std::vector<suggestion> learnedSuggestions(const Paths& p, const Config& cfg, const Catalog& cat, Logger& log);
// The list as the presets' "suggestion_prompts" hold it.
std::vector<json> suggestionsJSON(const std::vector<suggestion>& list);
// The studio's preset ids, in the order their suggestions are rewritten.
extern const char* const presetIds[4];
// Sets meta.suggestion_prompts of each studio preset the chat server holds, as a provisioning run
// does: only in a preset the studio's records and account hold, and not where the owner changed them
// since the studio last wrote them and the list is what it was. A missing one is skipped, a missing
// or null meta becomes an object, and a preset whose meta is some other value is left alone with a
// log line.
void refreshSuggestions(const apiClient& c, const Paths& p, const std::vector<suggestion>& list, Logger& log);
// The same with the chat server's administrator client, for the learning loop: the list is
// computed once the client is had; without one the failure is logged and nothing is sent.
void refreshSuggestions(const Endpoint& webui, const Paths& p, const Config& cfg,
                        const std::function<std::vector<suggestion>()>& compute, Logger& log, HttpClient* http = nullptr);

}  // namespace tavro
