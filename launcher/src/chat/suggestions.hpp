#pragma once
// The suggestion prompts of a new chat, learnt from the administrators' journals:
// up to six short requests that worked before, one kind after another, never adult,
// never follow-ups, never twice.
#include <cstdint>
#include <functional>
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

// The rows of one journal; a file that cannot be opened gives none, a line that
// does not decode is skipped, a line over 1 MiB ends the file.
std::vector<journalRow> readJournal(const fs::path& path);
// text cut to n characters at a word where it can, with "…".
std::string shortText(const std::string& text, size_t n);
// The suggestions picked from rows; adult holds lower-cased generator ids.
std::vector<suggestion> pickSuggestions(std::vector<journalRow> rows, const std::set<std::string>& adult);
// The ids of the chat server's administrators, read from its database opened read-only;
// none (and a log line) when it cannot be read.
std::vector<std::string> adminIDs(const fs::path& webuiDB, Logger& log);
// Lower-cased ids of the image generators tagged "nsfw".
std::set<std::string> adultModels(const Catalog& cat);
// The administrators' journals picked into suggestions; none while learning is off.
std::vector<suggestion> learnedSuggestions(const Paths& p, const Config& cfg, const Catalog& cat, Logger& log);
// The studio's preset ids, in the order their suggestions are rewritten.
extern const char* const presetIds[4];
// Sets meta.suggestion_prompts of each studio preset the chat server holds; a missing one is skipped.
void refreshSuggestions(const apiClient& c, const std::vector<suggestion>& list, Logger& log);
// The same with the chat server's administrator client, for the learning loop.
// The same with the chat server's administrator client, for the learning loop: the list is
// computed once the client is had; without one the failure is logged and nothing is sent.
void refreshSuggestions(const Endpoint& webui, const Config& cfg, const std::function<std::vector<suggestion>()>& compute,
                        Logger& log, HttpClient* http = nullptr);

}  // namespace tavro
