#include "chat/learning.hpp"

#include <sqlite3.h>

#include <cstring>
#include <system_error>
#include <vector>

#include "chat/suggestions.hpp"
#include "services/service.hpp"
#include "tavro/files.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/file.hpp"
#include "tavro/platform/memory.hpp"

namespace tavro {

const char* const embeddingSource =
    "https://huggingface.co/sentence-transformers/paraphrase-multilingual-MiniLM-L12-v2/resolve/"
    "e8f8c211226b894fcb81acc59f3b34ba3efd5f42";

fs::path embeddingDir(const Paths& p) { return p.Data / "models" / "embedding" / "paraphrase-multilingual-MiniLM-L12-v2"; }

Error ensureEmbedding(App& app, DownloadTracker& progress, const std::string& source, const DownloadOptions& opt) {
  auto cfg = app.config();
  fs::path dir = embeddingDir(app.p);
  // weights behind a link that leads nowhere are no model: the download says why
  if (!cfg->get(settings::Learning) || pathReached(dir / "model.safetensors")) return {};
  app.setStep(T("модель памяти чата (~490 МБ)"));
  // the weights come last: their presence means the whole model is there
  static const char* const files[] = {"config.json",          "config_sentence_transformers.json",
                                      "modules.json",         "sentence_bert_config.json",
                                      "1_Pooling/config.json", "tokenizer.json",
                                      "tokenizer_config.json", "special_tokens_map.json",
                                      "sentencepiece.bpe.model", "model.safetensors"};
  for (const char* f : files) {
    fs::path target = dir / fs::path(f);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (Error e = trackedDownload(progress, *cfg, T("модель памяти чата"), source + "/" + f, target, opt)) {
      app.log.printf("embedding model: %v", e);
      return e;
    }
  }
  return {};
}

Result<std::shared_ptr<sqlite3>> openReadOnly(const fs::path& file) {
  if (!pathExists(file)) return {nullptr, Error::make("no database at " + file.string())};
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  std::shared_ptr<sqlite3> held(db, [](sqlite3* h) { sqlite3_close(h); });
  if (rc != SQLITE_OK) return {nullptr, Error::make(db ? sqlite3_errmsg(db) : "cannot open the database")};
  sqlite3_busy_timeout(db, 2000);
  return {held, {}};
}

json storedChatConnections(const fs::path& webuiDB) {
  json out = json::object();
  auto db = openReadOnly(webuiDB);
  sqlite3_stmt* st = nullptr;
  if (db.err || sqlite3_prepare_v2(db.value.get(),
                                   "SELECT key, value FROM config WHERE key IN "
                                   "('openai.api_base_urls', 'openai.api_keys', 'openai.api_configs', 'ollama.base_urls', "
                                   "'ollama.api_configs')",
                                   -1, &st, nullptr) != SQLITE_OK)
    return out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const unsigned char* key = sqlite3_column_text(st, 0);
    const unsigned char* value = sqlite3_column_text(st, 1);
    if (!key || !value) continue;
    if (auto v = parseJSON(reinterpret_cast<const char*>(value)); !v.err) out[reinterpret_cast<const char*>(key)] = v.value;
  }
  sqlite3_finalize(st);
  return out;
}

std::map<std::string, std::string> learnEnv(const Paths& p, const Config& cfg) {
  std::string on = cfg.get(settings::Learning) ? "True" : "False";
  std::map<std::string, std::string> env{
      {"ENABLE_MEMORIES", on},
      {"ENABLE_MEMORY_SYSTEM_CONTEXT", on},
      {"ENABLE_MEMORY_BACKGROUND_REVIEW", on},
      {"MEMORIES_REVIEW_INTERVAL_TURNS", "3"},
  };
  fs::path emb = embeddingDir(p);
  if (pathReached(emb / "model.safetensors")) env["RAG_EMBEDDING_MODEL"] = emb.string();
  return env;
}

namespace {

// Lines and bytes of one journal, read on from where c left off through a fixed buffer;
// a line over 1 MiB ends the count of that file.
void countJournal(const fs::path& f, JournalCount& c, learnStats& s) {
  int64_t size = platform::fileSize(f);
  if (size < 0) return;
  s.JournalBytes += size;
  if (size < c.offset) c = JournalCount{};
  if (!c.stopped && size > c.offset)
    if (auto file = platform::File::open(f, platform::File::Read); !file.err) {
      constexpr int64_t longest = 1 << 20;
      std::vector<char> buf(64 * 1024);
      while (!c.stopped && c.offset < size) {
        auto n = file.value.readAt(buf.data(), buf.size(), c.offset);
        if (n.err || n.value == 0) break;
        for (const char *at = buf.data(), *end = at + n.value; at < end;) {
          auto* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
          int64_t run = (nl ? nl : end) - at;
          if (c.partial + run > longest) {
            c.stopped = true;
            break;
          }
          if (!nl) {
            c.partial += run;
            break;
          }
          ++c.lines;
          c.partial = 0;
          at = nl + 1;
        }
        c.offset += static_cast<int64_t>(n.value);
      }
    }
  s.Results += c.lines + (c.partial > 0 && !c.stopped ? 1 : 0);
}

// One row of whole numbers from a query; false when it cannot run.
bool queryNumbers(sqlite3* db, const char* sql, std::vector<int64_t>& out) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return false;
  bool ok = sqlite3_step(st) == SQLITE_ROW;
  for (int i = 0; ok && i < sqlite3_column_count(st); ++i) out.push_back(sqlite3_column_int64(st, i));
  sqlite3_finalize(st);
  return ok;
}

Error readDatabase(const fs::path& file, learnStats& s) {
  auto opened = openReadOnly(file);
  if (opened.err) return opened.err;
  sqlite3* db = opened.value.get();
  std::vector<int64_t> n;
  bool ok = queryNumbers(db, "SELECT COUNT(*), COUNT(DISTINCT user_id), COALESCE(SUM(LENGTH(content)), 0) FROM memory", n) &&
            queryNumbers(db,
                         "SELECT COUNT(*), COALESCE(SUM(CAST(json_extract(meta, '$.size') AS INTEGER)), 0) FROM file "
                         "WHERE id IN (SELECT file_id FROM knowledge_file)",
                         n);
  if (!ok) return Error::make(sqlite3_errmsg(db));
  s.Memories = n[0];
  s.Users = n[1];
  s.MemBytes = n[2] + 1536 * n[0];
  s.KBFiles = n[3];
  s.KBBytes = n[4];
  s.ok = true;
  return {};
}

}  // namespace

learnStats readLearn(const Paths& p, Logger& log, std::string* told, JournalCounts* journals) {
  learnStats s;
  JournalCounts fresh, seen;
  JournalCounts& held = journals ? *journals : fresh;
  std::error_code ec;
  for (fs::directory_iterator it(p.Data / "learning", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".jsonl") {
      JournalCount& c = seen[it->path()] = held[it->path()];
      countJournal(it->path(), c, s);
    }
  held = std::move(seen);  // journals that went are forgotten
  Error e = readDatabase(p.WebuiData / "webui.db", s);
  std::string now = e ? e.message() : "";
  if (e && (!told || *told != now)) log.printf("memory stats: %v", e);
  if (told) *told = now;
  return s;
}

learnStats Learning::info() const {
  std::lock_guard l(mu_);
  return learn_;
}

void Learning::store(const learnStats& s) {
  std::lock_guard l(mu_);
  learn_ = s;
}

void Learning::markSuggested(int64_t now, int64_t results) {
  std::lock_guard l(mu_);
  suggestedAt_ = now;
  suggestedFrom_ = results;
}

bool Learning::storeAndDue(const learnStats& s, int64_t now) {
  std::lock_guard l(mu_);
  learn_ = s;
  bool due = s.ok && s.Results != suggestedFrom_ && now - suggestedAt_ >= 600;
  if (due) suggestedAt_ = now, suggestedFrom_ = s.Results;
  return due;
}

std::pair<int64_t, int64_t> Learning::suggested() const {
  std::lock_guard l(mu_);
  return {suggestedAt_, suggestedFrom_};
}

void learnLoop(App& app, Learning& learning, const std::function<void()>& refresh) {
  std::string told;  // a database that stays missing is told once, not every pass
  JournalCounts journals;
  AccountWatch accounts;
  Logger quiet;  // the suggestions tell a database they cannot read themselves
  do {
    if (serviceRunning(app, "openwebui")) {
      learnStats s = readLearn(app.p, app.log, &told, &journals);
      bool due = learning.storeAndDue(s, unixNow(*app.clock));
      // learned suggestions are shown only while the chat's one account is the owner's: one more
      // takes them off the presets at once, not ten minutes and a new result later
      due = accounts.changed(chatAccounts(app.p.WebuiData / "webui.db", quiet)) || due;
      if (due && app.currentPhase() == phaseRunning && refresh) {
        refresh();
        // the refresh ran through code of its own (the first one follows the start)
        platform::dropProgramPages();
      }
    }
    // what this pass read, and what work since the last one left free (the start's last texts, a
    // document the panel made), goes back to the system: the allocator keeps it otherwise
    platform::releaseFreeMemory();
  } while (app.pause(std::chrono::seconds(20)));
}

}  // namespace tavro
