#include "services/chatfiles.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "tavro/files.hpp"
#include "tavro/json.hpp"

namespace tavro {

namespace {

constexpr const char* kEmptyQueue = R"({"updated":0,"jobs":[]})";

}  // namespace

static auto fieldsOf(JsonOf<QueueJob>) {
  using J = QueueJob;
  return std::tuple{jfield("id", &J::ID),           jfield("who", &J::Who),
                    jfield("what", &J::What),       jfield("uid", &J::Uid),
                    jfield("running", &J::Running), jfield("waited_s", &J::WaitedS),
                    jfield("running_s", &J::RunningS), jfield("eta_s", &J::EtaS),
                    jfield("left_s", &J::LeftS),    jfield("starts_in_s", &J::StartsInS)};
}

static auto fieldsOf(JsonOf<Activity>) {
  using A = Activity;
  return std::tuple{jfield("kind", &A::Kind), jfield("what", &A::What), jfield("who", &A::Who),
                    jfield("said", &A::Said), jfield("uid", &A::Uid), jfield("since", &A::Since)};
}

// The entries of a list that are objects whose members are all of their kind and in range; an entry
// with a time of 1e300 is dropped as malformed instead of read with that member's default.
template <class R>
static std::vector<R> wellFormed(const json* list) {
  std::vector<R> out;
  if (!list || !list->is_array()) return out;
  for (const json& e : *list)
    if (e.is_object() && jwrongKind<R>(e).empty()) out.push_back(jrecord<R>(e));
  return out;
}

// A time in seconds that an int64 holds.
static bool inTimeRange(double t) { return t >= -0x1p63 && t < 0x1p63; }

std::vector<QueueJob> readQueue(const fs::path& dataDir, int64_t now, bool chatUp) {
  auto text = readFile(dataDir / "queue.json");
  if (!text.ok()) return {};
  auto doc = parseJSON(text.value);
  if (!doc.ok() || !doc.value.is_object()) return {};
  std::vector<QueueJob> jobs = wellFormed<QueueJob>(jfind(doc.value, "jobs"));
  // a list whose time is no time in range counts as stale
  const json* at = jfind(doc.value, "updated");
  std::optional<int64_t> updated = at ? jwhole<int64_t>(*at) : std::optional<int64_t>(0);
  if (updated && *updated > now - 15) return jobs;
  return chatUp ? jobs : std::vector<QueueJob>{};
}

std::vector<Activity> readActivity(const fs::path& dataDir, int64_t now, bool chatUp) {
  if (!chatUp) return {};
  auto text = readFile(dataDir / "activity.json");
  if (!text.ok()) return {};
  auto doc = parseJSON(text.value);
  if (!doc.ok() || !doc.value.is_object()) return {};
  std::vector<Activity> out = wellFormed<Activity>(jfind(doc.value, "items"));
  // a time out of range is malformed (and 1e300 would never grow old)
  std::erase_if(out, [&](const Activity& a) {
    return !inTimeRange(a.Since) || std::trunc(a.Since) <= static_cast<double>(now - 900);
  });
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.Since < b.Since; });
  return out;
}

static std::string base36(uint64_t n) {
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n);
  return out;
}

Error queueCommand(const fs::path& dataDir, int64_t nowNs, const std::string& op, const std::string& id,
                   const std::string& before) {
  static std::mutex mu;
  std::lock_guard l(mu);
  int64_t now = nowNs / 1'000'000'000;
  fs::path file = dataDir / "queue_cmd.json";
  ojson cmds = ojson::array();
  if (auto text = readFile(file); text.ok())
    if (auto doc = parseJSON(text.value); doc.ok() && doc.value.is_object())
      if (const json* list = jfind(doc.value, "cmds"); list && list->is_array())
        for (const json& c : *list) {
          const json* t = c.is_object() ? jfind(c, "t") : nullptr;
          std::optional<int64_t> at = t ? jwhole<int64_t>(*t) : std::nullopt;
          if (at && *at > now - 300) cmds.push_back(ojson::parse(dumpJSON(c, -1)));
        }
  cmds.push_back(ojson{{"cid", base36(static_cast<uint64_t>(nowNs))}, {"op", op}, {"id", id}, {"before", before},
                       {"t", now}});
  return writeAtomic(file, dumpJSON(ojson{{"cmds", std::move(cmds)}}, -1), 0644);
}

Error clearQueue(const fs::path& dataDir) {
  // a reader never meets a half-written list
  Error e = writeAtomic(dataDir / "queue.json", kEmptyQueue, 0644);
  std::error_code ec;
  fs::remove(dataDir / "activity.json", ec);
  return e;
}

}  // namespace tavro
