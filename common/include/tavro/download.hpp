#pragma once
// Resumable file downloads on libcurl: a partial file beside the target,
// resumed with Range requests or fetched in parallel byte ranges, retried with
// growing pauses, and renamed onto the target only once it is whole.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tavro/clock.hpp"
#include "tavro/error.hpp"

namespace tavro {

// A one-way signal a caller fires to end a download; waits and transfers watch it.
class CancelToken {
 public:
  void cancel();
  bool cancelled() const;
  // Waits d on clock, ended early by cancel(); false when cancelled.
  bool wait(Clock& clock, Clock::duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// Sentinels, recognised through any wrapping.
const Error& errCancelled();
// The file arrived whole but not with the expected digest; it is deleted.
const Error& errDigestMismatch();
const Error& errNoSize();
const Error& errSingleStream();
const Error& errNoCivitai();
// The translated hint wrapping errNoCivitai.
Error errNoCivitaiToken();

// Bytes done and bytes in all (0 when the size is unknown).
using DownloadProgress = std::function<void(int64_t done, int64_t total)>;

struct DownloadOptions {
  Clock* clock = &systemClock();  // pauses between tries
  std::string sha256;             // expected hex digest of the file; empty = not checked
  int64_t rangedThreshold = 64ll << 20;
  // A transfer slower than lowSpeedBytes per second for lowSpeedTime is a stall.
  long lowSpeedBytes = 1024;
  std::chrono::seconds lowSpeedTime{30};
  std::chrono::milliseconds probeTimeout{60000};  // size and range probes
  std::chrono::milliseconds tick{1000};           // progress reports; the resume record every third tick
  // Loopback test servers speak plain http; never set outside tests.
  bool tokenOverHttp = false;
  // Only https, at every hop (a redirect elsewhere is refused before it is asked).
  bool httpsOnly = false;
  // The certificate authorities trusted instead of the system's (a test hook).
  std::string caFile;
};

Error downloadCtx(const CancelToken& cancel, const std::string& url, const std::filesystem::path& target,
                  const std::string& token, const DownloadProgress& progress, const DownloadOptions& opt = {});
Error download(const std::string& url, const std::filesystem::path& target, const std::string& token,
               const DownloadProgress& progress, const DownloadOptions& opt = {});

// The files a download of target keeps while it is unfinished: the partial file, its
// resume record and the remote file's identity. Whoever drops a download removes all three.
std::vector<std::filesystem::path> partialFiles(const std::filesystem::path& target);

// The bearer token for a url: chosen by the url's host, and only for https.
std::string dlToken(const std::string& url, const std::string& civitaiToken, const std::string& hfToken);
// Whether a token chosen for tokenUrl may be sent to hopUrl: the same host or
// one below it, over https (http allowed only when allowHttp).
bool tokenAllowed(const std::string& tokenUrl, const std::string& hopUrl, bool allowHttp = false);

Result<int64_t> remoteSize(const std::string& url, const std::string& token, const DownloadOptions& opt = {});
Result<int64_t> remoteSizeMethod(const std::string& method, const std::string& url, const std::string& token,
                                 const DownloadOptions& opt = {});
Error downloadOnce(const CancelToken& cancel, const std::string& url, const std::filesystem::path& partial,
                   const std::string& token, int64_t total, const DownloadProgress& progress,
                   const DownloadOptions& opt = {});
Error sleepCtx(const CancelToken& cancel, Clock& clock, Clock::duration d);

// One byte range of a parallel download; End is inclusive.
struct dlSegment {
  int64_t Start = 0;
  int64_t End = 0;
  int64_t Done = 0;
  bool complete() const { return End < Start + Done; }
  bool operator==(const dlSegment&) const = default;
};

bool rangesSupported(const std::string& url, const std::string& token, const DownloadOptions& opt = {});
std::vector<dlSegment> planSegments(int64_t size);
std::vector<dlSegment> loadSegments(const std::filesystem::path& record, int64_t size);
std::string encodeSegments(const std::vector<dlSegment>& segs);
Error downloadParallel(const CancelToken& cancel, const std::string& url, const std::filesystem::path& partial,
                       const std::string& token, int64_t size, const DownloadProgress& progress,
                       const DownloadOptions& opt = {});

}  // namespace tavro
