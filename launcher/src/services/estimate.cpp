/*
 * Shows progress for an install by measuring how much the disk has grown. installProgress guesses
 * a total, notes what is already there and starts a thread that measures again every two seconds;
 * the function it returns stops that thread and ends the display. The tracker and the clock are
 * held by reference, so both must outlive the thread.
 */
#include "services/estimate.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "tavro/platform/crash.hpp"

namespace tavro {

namespace {

// Whether any path below dir follows the levels from index i on.
bool matchBelow(const fs::path& dir, const std::vector<std::string>& levels, size_t i) {
  // Each pattern level takes one folder depth, and the last may match a file. A folder that cannot
  // be read counts as no match.
  if (i == levels.size()) return true;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!levelMatches(levels[i], it->path().filename().string())) continue;
    if (i + 1 == levels.size()) return true;
    std::error_code dc;
    if (it->is_directory(dc) && matchBelow(it->path(), levels, i + 1)) return true;
  }
  return false;
}

std::set<fs::path> entriesOf(const fs::path& dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.insert(it->path());
  return out;
}

// What one run shares between its sampler and its stop.
struct Run {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
};

// The sampling thread; a run dropped without its stop still ends its thread.
struct Sampler {
  std::shared_ptr<Run> run;
  std::thread th;
  // Stops the thread; true for the first caller.
  bool stop() {
    {
      std::lock_guard l(run->mu);
      if (run->stopped) return false;
      run->stopped = true;
    }
    run->cv.notify_all();
    // Joined with the lock released: the thread needs it to see the stop, and would otherwise
    // never end.
    if (th.joinable()) th.join();
    return true;
  }
  ~Sampler() { stop(); }
};

}  // namespace

bool levelMatches(const std::string& p, const std::string& s) {
  // greedy match with backtracking to the last star
  size_t pi = 0, si = 0, star = std::string::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] != '*' && p[pi] == s[si]) {
      ++pi, ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string::npos) {
      pi = star + 1;
      // The star takes one character more and the rest is tried again: "a*c" on "abcc" fails after
      // the first c, then matches at the second.
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

int64_t dirSize(const fs::path& dir) {
  int64_t sum = 0;
  std::error_code ec;
  auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    // Looks at the link itself, so linked files add nothing.
    auto st = it->symlink_status(e);
    if (e || fs::is_directory(st)) continue;
    if (fs::is_regular_file(st)) {
      auto n = it->file_size(e);
      if (!e) sum += static_cast<int64_t>(n);
    }
  }
  return sum;
}

int64_t estimateTotal(const fs::path& uvCache, int64_t expected, const std::vector<std::string>& pattern) {
  // Without a cached copy the bytes land twice, in uv's cache and in the folder; with one, only
  // the folder grows.
  if (pattern.empty() || !matchBelow(uvCache, pattern, 0)) return 2 * expected;
  return expected;
}

// Keeps the bar short of full: of 1000, 970 still shows 1000, while 1000 done shows 1030.
int64_t shownTotal(int64_t done, int64_t total) { return done <= total * 97 / 100 ? total : done * 100 / 97; }

std::function<void()> installProgress(DownloadTracker& dl, Clock& clock, const fs::path& uvCache,
                                      const EstimateSpec& spec) {
  int64_t total = estimateTotal(uvCache, spec.expected, spec.cachePattern);
  std::vector<fs::path> watched{uvCache, uvCache / "archive-v0"};
  std::set<fs::path> before;
  for (auto& w : watched)
    for (auto& e : entriesOf(w)) before.insert(e);
  int64_t baseline = dirSize(spec.folder);
  dl.dlInstall(spec.name, 0, total);
  auto run = std::make_shared<Run>();
  auto sampler = std::make_shared<Sampler>();
  sampler->run = run;
  // Captures run but not the sampler, which would otherwise keep itself alive and never be
  // destroyed.
  sampler->th = platform::guardedThread([run, &dl, &clock, watched, before, baseline, total, spec] {
    for (;;) {
      {
        std::unique_lock l(run->mu);
        if (clock.waitFor(l, run->cv, std::chrono::seconds(2), [&] { return run->stopped; })) return;
      }
      int64_t size = dirSize(spec.folder) - baseline;
      for (auto& w : watched)
        for (auto& e : entriesOf(w)) {
          std::error_code ec;
          // archive-v0 is watched on its own: made during the run, it would count twice
          if (e == watched[1]) continue;
          // Only folders new since the start count.
          if (!before.count(e) && fs::is_directory(fs::symlink_status(e, ec))) size += dirSize(e);
        }
      // Files removed during the install can bring the size below the baseline.
      int64_t done = size < 0 ? 0 : size;
      // under the run's lock: a sample measured while the stop came is dropped
      std::lock_guard l(run->mu);
      if (run->stopped) return;
      dl.dlInstall(spec.name, done, shownTotal(done, total));
    }
  });
  return [sampler, &dl] {
    // A second call finds the run stopped and does not end the display again.
    if (sampler->stop()) dl.dlEnd();
  };
}

}  // namespace tavro
