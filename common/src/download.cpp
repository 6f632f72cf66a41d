#include "tavro/download.hpp"
#include "tavro/download_place.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

#include "platform/curl_socket.hpp"
#include "tavro/digest.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/http.hpp"
#include "tavro/i18n.hpp"
#include "tavro/json.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/platform/file.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

constexpr const char* kUserAgent = "Tavro-Studio";
constexpr int kMaxHops = 10;

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Parsed {
  std::string scheme, host;
};

// Scheme and host of an absolute url, lower-cased; empty when it has none.
Parsed parseUrl(const std::string& url) {
  Parsed p;
  CURLU* u = curl_url();
  if (!u) return p;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) p.scheme = lower(part);
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) p.host = lower(part);
    curl_free(part);
  }
  curl_url_cleanup(u);
  return p;
}

bool hostWithin(const std::string& host, const std::string& base) {
  if (host.empty() || base.empty()) return false;
  if (host == base) return true;
  return host.size() > base.size() && host.compare(host.size() - base.size(), base.size(), base) == 0 &&
         host[host.size() - base.size() - 1] == '.';
}

struct Answer {
  long status = 0;
  std::string statusText;  // "404 Not Found"
  std::map<std::string, std::string> headers;
  std::string url;
};

// One request, redirects followed here so the token rule is checked at each hop.
struct Exchange {
  std::string method = "GET";
  std::string url;
  std::string token;
  std::string range;  // "0-0", "100-"; empty for none
  std::string ifRange;  // with a range: the version the bytes must be of (a strong ETag)
  const CancelToken* cancel = nullptr;
  const DownloadOptions* opt = nullptr;
  bool probe = false;  // a whole-exchange time-out applies
  // Called with the final answer's head; an error ends the exchange with it.
  std::function<Error(const Answer&)> onHead;
  // A body piece; false ends the transfer (without an error unless err is set).
  std::function<bool(std::string_view)> onData;
  Error err;  // set by the callbacks
};

struct HopState {
  Exchange* ex;
  Answer ans;
  bool redirect = false;
  bool headDone = false;
  bool stopped = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<HopState*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    s->ans.headers.clear();
    std::string l = trim(line);
    auto sp = l.find(' ');
    s->ans.statusText = sp == std::string::npos ? l : trim(std::string_view(l).substr(sp + 1));
    s->ans.status = std::atol(s->ans.statusText.c_str());
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    s->ans.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    return len;
  }
  if (trim(line).empty() && s->ans.status >= 200) {  // end of a final (not 1xx) head
    if (s->ans.status >= 300 && s->ans.status < 400 && s->ans.headers.count("location")) {
      s->redirect = true;
      return len;
    }
    s->headDone = true;
    if (s->ex->onHead) {
      s->ex->err = s->ex->onHead(s->ans);
      if (s->ex->err) {
        s->stopped = true;
        return 0;
      }
    }
  }
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<HopState*>(user);
  size_t len = size * n;
  if (s->redirect || !s->ex->onData) return len;
  if (!s->ex->onData(std::string_view(data, len))) {
    s->stopped = true;
    return 0;
  }
  return len;
}

int onXfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<HopState*>(user);
  return s->ex->cancel && s->ex->cancel->cancelled() ? 1 : 0;
}

Result<Answer> perform(Exchange& ex) {
  globalInit();
  std::string url = ex.url;
  for (int hop = 0; hop <= kMaxHops; ++hop) {
    if (ex.opt->httpsOnly)
      if (Error no = requireHttps(url)) return {{}, no};
    CURL* h = curl_easy_init();
    if (!h) return {{}, Error::make("download: cannot make a client")};
    curl_slist* hdrs = nullptr;
    HopState st{&ex, {}, false, false, false};
    st.ans.url = url;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    closeOnExec(h);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, ex.opt->httpsOnly ? "https" : "http,https");
    if (!ex.opt->caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ex.opt->caFile.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    // through an https proxy the tunnel's own "200 Connection established" is no answer of the
    // server's: left in, it reads as the server's status and head
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onXfer);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &st);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 512L << 10);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, ex.opt->lowSpeedBytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(ex.opt->lowSpeedTime.count()));
    if (ex.probe) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(ex.opt->probeTimeout.count()));
    if (ex.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (!ex.range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, ex.range.c_str());
    if (!ex.range.empty() && !ex.ifRange.empty()) hdrs = curl_slist_append(hdrs, ("If-Range: " + ex.ifRange).c_str());
    if (!ex.token.empty() && tokenAllowed(ex.url, url, ex.opt->tokenOverHttp))
      hdrs = curl_slist_append(hdrs, ("Authorization: Bearer " + ex.token).c_str());
    if (hdrs) curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    CURLcode rc = curl_easy_perform(h);
    char* next = nullptr;
    std::string nextUrl;
    if (st.redirect && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) nextUrl = next;
    const char* curlMsg = curl_easy_strerror(rc);
    if (hdrs) curl_slist_free_all(hdrs);
    curl_easy_cleanup(h);

    if (ex.cancel && ex.cancel->cancelled()) return {st.ans, errCancelled()};
    if (ex.err) return {st.ans, ex.err};
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && st.stopped))
      return {st.ans, Error::make(ex.method + " " + url + ": " + curlMsg)};
    if (!st.redirect) {
      // onHead must see every final answer, even one whose head end was not reported
      if (!st.headDone && ex.onHead) {
        if (Error e = ex.onHead(st.ans)) return {st.ans, e};
      }
      return {st.ans, {}};
    }
    if (nextUrl.empty()) return {st.ans, Error::make(ex.method + " " + url + ": redirect without a target")};
    url = nextUrl;
  }
  return {{}, Error::make(ex.method + " " + ex.url + ": too many redirects")};
}

std::string statusLine(const Answer& a) { return a.statusText.empty() ? std::to_string(a.status) : a.statusText; }

struct Probe {
  int64_t size = 0;
  std::string etag;
  std::string modified;  // Last-Modified: the version's only name where the host gives no ETag
};

// A size header as the one reader takes it; 0 for none.
int64_t parseSize(const std::string& s) { return std::max<int64_t>(sizeHeader(s), 0); }

Result<Probe> probeMethod(const std::string& method, const std::string& url, const std::string& token,
                          const DownloadOptions& opt) {
  Exchange ex;
  ex.method = method;
  ex.url = url;
  ex.token = token;
  ex.opt = &opt;
  ex.probe = true;
  if (method == "GET") ex.range = "0-0";
  size_t seen = 0;
  ex.onData = [&](std::string_view p) {
    seen += p.size();
    return seen < 64;
  };
  auto r = perform(ex);
  if (r.err) return {{}, r.err};
  const Answer& a = r.value;
  if (a.status >= 400) return {{}, errorf("%s %s: %s", method, url, statusLine(a))};
  Probe p;
  if (auto it = a.headers.find("etag"); it != a.headers.end()) p.etag = it->second;
  if (auto it = a.headers.find("last-modified"); it != a.headers.end()) p.modified = it->second;
  if (auto it = a.headers.find("content-range"); it != a.headers.end()) {
    auto slash = it->second.rfind('/');
    if (slash != std::string::npos) p.size = parseSize(it->second.substr(slash + 1));
  }
  if (p.size <= 0)
    if (auto it = a.headers.find("content-length"); it != a.headers.end()) p.size = parseSize(it->second);
  if (p.size <= 0) return {p, errorf("%s %s: %w", method, url, errNoSize())};
  return {p, {}};
}

Result<Probe> probe(const std::string& url, const std::string& token, const DownloadOptions& opt) {
  auto r = probeMethod("HEAD", url, token, opt);
  if (r.ok() && r.value.size > 0) return r;
  auto g = probeMethod("GET", url, token, opt);
  if (g.value.etag.empty()) g.value.etag = r.value.etag;
  if (g.value.modified.empty()) g.value.modified = r.value.modified;
  return g;
}

// A 206 answer must hold the bytes asked for, of the file the download was planned for: bytes
// from elsewhere in it, or from another version of it, would be written as if they were those.
// total 0: no size is known, any the answer names is taken. The size it names, else -1.
Result<int64_t> checkRange(const Answer& a, int64_t want, int64_t total) {
  auto it = a.headers.find("content-range");
  if (it == a.headers.end()) return {-1, Error::make("GET range: the 206 answer has no Content-Range")};
  const std::string& v = it->second;  // "bytes START-END/TOTAL"
  auto sp = v.find(' '), dash = v.find('-'), slash = v.rfind('/');
  if (v.compare(0, sp, "bytes") != 0 || sp == std::string::npos || dash == std::string::npos || dash <= sp + 1 ||
      slash == std::string::npos || slash < dash)
    return {-1, errorf("GET range: a Content-Range of %q", v.substr(0, 100))};
  int64_t start = parseSize(v.substr(sp + 1, dash - sp - 1));
  if (start != want || (start == 0 && v.substr(sp + 1, dash - sp - 1) != "0"))
    return {-1, errorf("GET range: the answer starts at byte %d, not %d", start, want)};
  std::string named = v.substr(slash + 1);
  int64_t size = parseSize(named);
  if (total > 0 && size != total)
    return {-1, errorf("GET range: the answer is of %s bytes, not %d", named.substr(0, 30), total)};
  return {size > 0 ? size : -1, {}};
}

// The remote file is another version than the one the partial file holds bytes of: the download
// starts again from a fresh probe.
const Error& errRemoteChanged() {
  static const Error e = Error::sentinel("remote file changed");
  return e;
}
Error remoteChanged() { return Error::wrapped(T("файл на сервере изменился во время скачивания"), errRemoteChanged()); }

// What a range request sends as If-Range: only a strong ETag may stand for bytes (a weak one
// would make every answer whole).
std::string ifRangeOf(const std::string& etag) { return etag.rfind("W/", 0) == 0 ? "" : etag; }

// The version a download's bytes are of: its ETag, else its modification time.
struct Version {
  std::string etag, modified;
};

// Whether an answer is of another version than the one known: by the ETags (the weak
// comparison, a "W/" prefix aside) when both are known, else by the modification times. A part
// answered to a strong If-Range is of that version only under that very tag: its weak twin
// ("W/" and the same text) may hold another version's bytes.
bool otherVersion(const Answer& a, const Version& known, const std::string& ifRange) {
  auto header = [&](const char* name) {
    auto it = a.headers.find(name);
    return it == a.headers.end() ? std::string() : it->second;
  };
  std::string etag = header("etag");
  if (a.status == 206 && !ifRange.empty()) return etag != ifRange;
  if (!known.etag.empty() && !etag.empty()) {
    auto bare = [](std::string_view t) { return t.rfind("W/", 0) == 0 ? t.substr(2) : t; };
    return bare(etag) != bare(known.etag);
  }
  if (!known.etag.empty() || known.modified.empty()) return false;
  // known by its modification time: a part must name that time (one without it may be of any
  // version); a whole answer is joined to nothing
  std::string modified = header("last-modified");
  if (a.status == 206) return modified != known.modified;
  return !modified.empty() && modified != known.modified;
}

Error receivedError(int64_t have, int64_t total) { return errorf(T("получено %d из %d байт"), have, total); }

using platform::File;
using platform::fileSize;

// Starts the write-back of what a stream wrote, a few MiB at a time, so the flush
// before the rename finds little left and the disk works while the network does.
struct WriteBack {
  const File* file;
  int64_t from;
  void wrote(int64_t upTo) {
    constexpr int64_t step = 8ll << 20;
    if (upTo - from < step) return;
    file->startWriteBack(from, upTo - from);  // only a hint: errors show at the flush
    from = upTo;
  }
};

// Rate-limits progress reports to one per tick; the first always goes out.
struct Reporter {
  const DownloadProgress& fn;
  std::chrono::milliseconds every;
  bool first = true;
  std::chrono::steady_clock::time_point last{};
  void operator()(int64_t done, int64_t total) {
    if (!fn) return;
    auto now = std::chrono::steady_clock::now();
    if (!first && now - last <= every) return;
    first = false;
    last = now;
    fn(done, total);
  }
};


// What the partial file was started from, so a changed remote file restarts it.
struct PartIdentity {
  int64_t size = 0;
  std::string etag, modified;
};

std::string encodeIdentity(const PartIdentity& id) {
  // an ETag may hold any byte above 0x7F (a Latin-1 one): kept exactly, for the next comparison
  return dumpJSON(json{{"size", id.size}, {"etag", jsonBytes(id.etag)}, {"modified", jsonBytes(id.modified)}}, -1);
}

bool readIdentity(const std::filesystem::path& p, PartIdentity& out) {
  auto f = readFile(p);
  if (f.err) return false;
  auto j = parseJSON(f.value);
  if (j.err || !j.value.is_object()) return false;
  out.size = jint(j.value, "size");
  out.etag.clear();
  if (const json* e = jfind(j.value, "etag")) jtakeBytes(*e, out.etag);
  out.modified.clear();
  if (const json* m = jfind(j.value, "modified")) jtakeBytes(*m, out.modified);
  return true;
}

void removeQuiet(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

std::filesystem::path withSuffix(const std::filesystem::path& p, const char* suffix) {
  return std::filesystem::path(p.string() + suffix);
}

}  // namespace

void CancelToken::cancel() {
  {
    std::lock_guard l(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool CancelToken::cancelled() const {
  std::lock_guard l(mu_);
  return fired_;
}

bool CancelToken::wait(Clock& clock, Clock::duration d) const {
  std::unique_lock l(mu_);
  if (fired_) return false;
  return !clock.waitFor(l, cv_, d, [this] { return fired_; });
}

const Error& errCancelled() {
  static const Error e = Error::sentinel("download cancelled");
  return e;
}
const Error& errDigestMismatch() {
  static const Error e = Error::sentinel("digest mismatch");
  return e;
}
const Error& errNoSize() {
  static const Error e = Error::sentinel("no size");
  return e;
}
const Error& errSingleStream() {
  static const Error e = Error::sentinel("single stream");
  return e;
}
const Error& errNoCivitai() {
  static const Error e = Error::sentinel("no Civitai token");
  return e;
}

Error errNoCivitaiToken() {
  return errorf("%s: %w",
                T("нет токена Civitai — впишите его в «Настройки → Каталог моделей» (ключ: "
                  "civitai.com/user/account → API Keys)"),
                errNoCivitai());
}

bool tokenAllowed(const std::string& tokenUrl, const std::string& hopUrl, bool allowHttp) {
  Parsed from = parseUrl(tokenUrl), to = parseUrl(hopUrl);
  bool secure = to.scheme == "https" || (allowHttp && to.scheme == "http");
  return secure && hostWithin(to.host, from.host);
}

std::string dlToken(const std::string& url, const std::string& civitaiToken, const std::string& hfToken) {
  Parsed p = parseUrl(url);
  if (p.scheme != "https") return "";
  if (hostWithin(p.host, "civitai.com")) return civitaiToken;
  if (hostWithin(p.host, "huggingface.co")) return hfToken;
  return "";
}

Error sleepCtx(const CancelToken& cancel, Clock& clock, Clock::duration d) {
  return cancel.wait(clock, d) ? Error{} : errCancelled();
}

Result<int64_t> remoteSizeMethod(const std::string& method, const std::string& url, const std::string& token,
                                 const DownloadOptions& opt) {
  auto r = probeMethod(method, url, token, opt);
  return {r.value.size, r.err};
}

Result<int64_t> remoteSize(const std::string& url, const std::string& token, const DownloadOptions& opt) {
  auto r = probe(url, token, opt);
  return {r.value.size, r.err};
}

namespace {

// One stream, resumed only with bytes of the version etag names (when one is known).
Error downloadOnceOf(const CancelToken& cancel, const std::string& url, const std::filesystem::path& partial,
                     const std::string& token, int64_t total, const Version& version,
                     const DownloadProgress& progress, const DownloadOptions& opt) {
  int64_t have = std::max<int64_t>(fileSize(partial), 0);
  if (total > 0 && have > total) {  // longer than the file: it cannot be a prefix of it
    if (Error e = platform::resizeFile(partial, 0)) return e;
    have = 0;
  }
  if (total > 0 && have == total) return {};

  File file;
  int64_t expect = total;
  bool overlong = false;
  WriteBack flush{&file, 0};
  Reporter report{progress, opt.tick};
  Exchange ex;
  ex.url = url;
  ex.token = token;
  ex.cancel = &cancel;
  ex.opt = &opt;
  if (have > 0) {
    ex.range = std::to_string(have) + "-";
    ex.ifRange = ifRangeOf(version.etag);
  }
  ex.onHead = [&](const Answer& a) -> Error {
    unsigned flags = File::Write | File::Create | File::NoFollow;
    // the rest of another version would be joined to this one's start; a whole answer of
    // another may be of another size than the one planned
    if (have > 0 && (a.status == 206 || a.status == 200) && otherVersion(a, version, ex.ifRange)) return remoteChanged();
    if (a.status == 206 && have > 0) {
      auto named = checkRange(a, have, expect);
      if (named.err) return named.err;
      if (expect <= 0) expect = named.value;  // no size from the probe: the answer may give it
      flags |= File::Append;
    } else if (a.status == 200) {
      flags |= File::Truncate;
      have = 0;
    } else {
      return errorf("GET %s: %s", url, statusLine(a));
    }
    if (expect <= 0 && a.status == 200)  // no size from the probe: the answer may still give it
      if (auto it = a.headers.find("content-length"); it != a.headers.end()) expect = parseSize(it->second);
    auto f = File::open(partial, flags, 0644);
    if (f.err) return f.err;
    file = std::move(f.value);
    flush = {&file, have};
    return {};
  };
  ex.onData = [&](std::string_view p) {
    if (expect > 0 && have + static_cast<int64_t>(p.size()) > expect) {
      have += static_cast<int64_t>(p.size());
      overlong = true;
      return false;
    }
    if (Error e = file.write(p)) {
      ex.err = e;
      return false;
    }
    have += static_cast<int64_t>(p.size());
    flush.wrote(have);
    report(have, total);
    return true;
  };
  auto r = perform(ex);
  Error err = r.err;
  if (file.isOpen()) {
    if (!err && !overlong) err = file.syncData();
    (void)file.close();
  }
  if (overlong) {
    // more bytes than the file has: what was written cannot be trusted either
    if (Error e = platform::resizeFile(partial, 0)) return e;
    return receivedError(have, expect);
  }
  if (err) return err;
  if (expect <= 0 || have == expect) return {};
  return receivedError(have, expect);
}

}  // namespace

Error downloadOnce(const CancelToken& cancel, const std::string& url, const std::filesystem::path& partial,
                   const std::string& token, int64_t total, const DownloadProgress& progress,
                   const DownloadOptions& opt) {
  return downloadOnceOf(cancel, url, partial, token, total, {}, progress, opt);
}

bool rangesSupported(const std::string& url, const std::string& token, const DownloadOptions& opt) {
  Exchange ex;
  ex.url = url;
  ex.token = token;
  ex.opt = &opt;
  ex.probe = true;
  ex.range = "0-0";
  size_t seen = 0;
  ex.onData = [&](std::string_view p) {
    seen += p.size();
    return seen < 1024;
  };
  auto r = perform(ex);
  return r.ok() && r.value.status == 206;
}

std::vector<dlSegment> planSegments(int64_t size) {
  std::vector<dlSegment> out;
  if (size <= 0) return out;
  int64_t n = size < (256ll << 20) ? 4 : 8;
  int64_t len = size / n + (size % n ? 1 : 0);
  for (int64_t k = 0; k * len < size; ++k) out.push_back({k * len, std::min((k + 1) * len, size) - 1, 0});
  return out;
}

std::vector<dlSegment> loadSegments(const std::filesystem::path& record, int64_t size) {
  auto f = readFile(record);
  if (f.ok()) {
    auto j = parseJSON(f.value);
    if (j.ok() && j.value.is_array() && !j.value.empty()) {
      std::vector<dlSegment> segs;
      bool valid = true;
      for (auto& e : j.value) {
        if (!e.is_object()) {
          valid = false;
          break;
        }
        segs.push_back({jint(e, "start"), jint(e, "end"), jint(e, "done")});
      }
      if (valid && segs.back().End + 1 == size) return segs;
    }
  }
  return planSegments(size);
}

std::string encodeSegments(const std::vector<dlSegment>& segs) {
  std::string out = "[";
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i) out += ",";
    out += format("{\"start\":%d,\"end\":%d,\"done\":%d}", segs[i].Start, segs[i].End, segs[i].Done);
  }
  return out + "]";
}

namespace {

Error fetchRange(const CancelToken& cancel, const std::string& url, const std::string& token, const File& file,
                 const std::function<void(int64_t)>& onBytes, const dlSegment& seg, int64_t total,
                 const Version& version, const std::atomic<bool>& changed, const DownloadOptions& opt) {
  int64_t pos = seg.Start + seg.Done;
  Exchange ex;
  ex.url = url;
  ex.token = token;
  ex.cancel = &cancel;
  ex.opt = &opt;
  ex.range = std::to_string(pos) + "-" + std::to_string(seg.End);
  ex.ifRange = ifRangeOf(version.etag);
  WriteBack flush{&file, pos};
  ex.onHead = [&](const Answer& a) -> Error {
    // only a changed validator is a new version: a whole answer of the same one is a host that
    // would not send the range this time, that worker's to try again
    if (otherVersion(a, version, ex.ifRange)) return remoteChanged();
    if (a.status != 206) return errorf("GET range: %s", statusLine(a));
    return checkRange(a, pos, total).err;
  };
  ex.onData = [&](std::string_view p) {
    if (changed) return false;  // another range found a new version: these bytes are of no use
    int64_t keep = std::min<int64_t>(static_cast<int64_t>(p.size()), seg.End - pos + 1);
    if (Error e = file.write(p.substr(0, static_cast<size_t>(keep)), pos)) {
      ex.err = e;
      return false;
    }
    onBytes(keep);
    pos += keep;
    flush.wrote(pos);
    return pos <= seg.End;
  };
  auto r = perform(ex);
  if (pos > seg.End) return {};
  if (r.err) return r.err;
  return Error::make("unexpected EOF");
}

}  // namespace

namespace {

Error downloadParallelOf(const CancelToken& cancel, const std::string& url, const std::filesystem::path& partial,
                         const std::string& token, int64_t size, const Version& version,
                         const DownloadProgress& progress, const DownloadOptions& opt) {
  auto record = withSuffix(partial, ".seg");
  if (pathExists(partial) && !pathExists(record)) return errSingleStream();
  std::vector<dlSegment> segs = loadSegments(record, size);
  // the record is of a file preallocated to its full size: one shorter now (cut since) has lost
  // bytes it counts, and its resize would read as zeros
  int64_t had = fileSize(partial);
  if (had >= 0 && had < size) segs = planSegments(size);
  // the record before the preallocated file: a partial file at full size is never left
  // without one, where a later single stream would take its zero-filled holes for data
  if (Error e = writeViaTemp(record, withSuffix(record, ".tmp"), encodeSegments(segs), 0644)) return e;

  auto opened = File::open(partial, File::Read | File::Write | File::Create | File::NoFollow, 0644);
  if (opened.err) return opened.err;
  const File& file = opened.value;
  if (fileSize(partial) != size) {
    if (Error e = file.resize(size)) return e;
  }

  std::mutex mu;  // guards segs
  std::atomic<int64_t> done{0};
  for (auto& s : segs) done += s.Done;
  auto save = [&] {
    std::string text;
    {
      std::lock_guard l(mu);
      text = encodeSegments(segs);
    }
    // the bytes the record counts reach the disk before the record does: after a power cut a
    // record may count too little, never a zero-filled hole
    if (file.syncData()) return;
    (void)writeViaTemp(record, withSuffix(record, ".tmp"), text, 0644);  // a lost save only costs re-fetching
  };

  std::mutex tickMu;
  std::condition_variable tickCv;
  bool stop = false;
  std::thread ticker = platform::guardedThread([&] {
    std::unique_lock l(tickMu);
    for (int i = 0;; ++i) {
      if (tickCv.wait_for(l, opt.tick, [&] { return stop; })) return;
      l.unlock();
      if (progress) progress(done.load(), size);
      if (i % 3 == 2) save();
      l.lock();
    }
  });

  std::mutex repMu;
  std::vector<Error> reports;
  auto reportErr = [&](Error e) {
    std::lock_guard l(repMu);
    reports.push_back(std::move(e));
  };
  std::atomic<bool> changed{false};
  std::vector<std::thread> workers;
  for (size_t k = 0; k < segs.size(); ++k) {
    workers.push_back(platform::guardedThread([&, k] {
      Error last;
      for (int attempt = 1; attempt <= 6; ++attempt) {
        dlSegment copy;
        {
          std::lock_guard l(mu);
          copy = segs[k];
        }
        if (copy.complete()) return;
        if (cancel.cancelled()) return reportErr(errCancelled());
        if (changed) return;
        auto onBytes = [&](int64_t n) {
          {
            std::lock_guard l(mu);
            segs[k].Done += n;
          }
          done += n;
        };
        last = fetchRange(cancel, url, token, file, onBytes, copy, size, version, changed, opt);
        if (!last) return;
        if (last.is(errRemoteChanged())) {
          changed = true;
          break;
        }
        if (changed) return;
        if (last.is(errNoSpace())) break;  // a full disk stays full
        if (sleepCtx(cancel, *opt.clock, std::chrono::seconds(3 * attempt))) return reportErr(errCancelled());
      }
      reportErr(last);
    }));
  }
  for (auto& w : workers) w.join();
  {
    std::lock_guard l(tickMu);
    stop = true;
  }
  tickCv.notify_all();
  ticker.join();
  save();

  if (changed) return remoteChanged();
  if (!reports.empty()) return reports.front();
  if (done.load() == size) {
    if (Error e = opened.value.syncData()) return e;
    (void)opened.value.close();
    if (progress) progress(size, size);
    removeQuiet(record);
    return {};
  }
  return receivedError(done.load(), size);
}

}  // namespace

Error downloadParallel(const CancelToken& cancel, const std::string& url, const std::filesystem::path& partial,
                       const std::string& token, int64_t size, const DownloadProgress& progress,
                       const DownloadOptions& opt) {
  return downloadParallelOf(cancel, url, partial, token, size, {}, progress, opt);
}

namespace {
Error downloadVersion(const CancelToken& cancel, const std::string& url, const std::filesystem::path& target,
                      const std::string& token, const DownloadProgress& progress, const DownloadOptions& opt,
                      const BeforePlace& beforePlace);
}  // namespace

Error downloadCtx(const CancelToken& cancel, const std::string& url, const std::filesystem::path& target,
                  const std::string& token, const DownloadProgress& progress, const DownloadOptions& opt) {
  return downloadPlacing(cancel, url, target, token, progress, opt, nullptr);
}

Error downloadPlacing(const CancelToken& cancel, const std::string& url, const std::filesystem::path& target,
                      const std::string& token, const DownloadProgress& progress, const DownloadOptions& opt,
                      const BeforePlace& beforePlace) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec) {
    // a link that leads nowhere (its disk unplugged) holds no file, and the file is not to
    // replace the user's link
    if (fs::is_symlink(fs::symlink_status(target, ec)) && platform::factsAt(target).type == platform::EntryType::None) {
      std::string to = fs::read_symlink(target, ec).string();
      return errorf(T("%s — ссылка на %s, а там ничего нет (диск отключён?): скачать туда нельзя"), target.string(), to);
    }
    return {};
  }
  if (target.has_parent_path()) {
    std::vector<fs::path> missing;
    for (fs::path p = target.parent_path(); !p.empty() && !pathExists(p); p = p.parent_path()) {
      missing.push_back(p);
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
      if (Error e = platform::makeFolder(*it, 0755)) return e;
  }
  // a new version found mid-way starts the download again, a few times at most (a server
  // whose version changes at every answer never gives one whole file)
  for (int round = 1;; ++round) {
    Error e = downloadVersion(cancel, url, target, token, progress, opt, beforePlace);
    if (!e.is(errRemoteChanged())) return e;
    if (round == 3) return errorf("%s: %w", target.filename().string(), e);
    for (auto& p : partialFiles(target)) removeQuiet(p);
  }
}

namespace {

// The download of the version the probe finds; errRemoteChanged when an answer is of another.
Error downloadVersion(const CancelToken& cancel, const std::string& url, const std::filesystem::path& target,
                      const std::string& token, const DownloadProgress& progress, const DownloadOptions& opt,
                      const BeforePlace& beforePlace) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto pr = probe(url, token, opt);
  if (pr.err && !pr.err.is(errNoSize())) return pr.err;
  int64_t size = pr.err ? 0 : pr.value.size;
  const std::string name = target.filename().string();

  auto side = partialFiles(target);
  const std::filesystem::path &partial = side[0], &record = side[1], &idPath = side[2];
  // these are the download's own names: a link at one (a leftover, its disk unplugged) is
  // dropped, never written through nor moved into place as the file
  for (auto& p : side)
    if (fs::is_symlink(fs::symlink_status(p, ec))) removeQuiet(p);

  // A record is trusted only beside the partial file it describes.
  if (!pathExists(partial)) removeQuiet(record);
  PartIdentity known;
  PartIdentity now{size, pr.value.etag, pr.value.modified};
  // Bytes are joined only to bytes of the version they were fetched of, as a validator both
  // name: a strong ETag, or with no ETag on either side the modification time. Without one (a
  // host that sends neither, or only a weak ETag, which names equivalent content and not the
  // same bytes; a partial file of unknown origin) a cut download starts over.
  const bool validated = !ifRangeOf(now.etag).empty() || (now.etag.empty() && !now.modified.empty());
  auto sameVersion = [](const PartIdentity& a, const PartIdentity& b) {
    if (a.size != b.size) return false;
    if (!a.etag.empty() || !b.etag.empty()) return a.etag == b.etag;
    return !a.modified.empty() && a.modified == b.modified;
  };
  if (pathExists(partial) && !(readIdentity(idPath, known) && sameVersion(known, now))) {
    removeQuiet(partial);  // of another version, or of one nothing names: its bytes must not be mixed in
    removeQuiet(record);
  }
  if (!pathExists(partial) || !readIdentity(idPath, known) || known.size != now.size || known.etag != now.etag ||
      known.modified != now.modified) {
    if (Error e = writeAtomic(idPath, encodeIdentity(now))) return e;
  }

  auto finish = [&]() -> Error {
    if (size > 0 && fileSize(partial) != size) return errorf("%s: %w", name, receivedError(fileSize(partial), size));
    if (!opt.sha256.empty()) {
      auto d = fileSHA256(partial);
      if (d.err) return d.err;
      if (lower(opt.sha256) != d.value) {
        removeQuiet(partial);  // wrong bytes: the next call starts afresh
        removeQuiet(record);
        removeQuiet(idPath);
        return Error::wrapped(
            name + ": " + format(T("контрольная сумма SHA-256 не совпала: %s вместо %s"), d.value, lower(opt.sha256)),
            errDigestMismatch());
      }
    }
    if (beforePlace) beforePlace(partial);
    fs::rename(partial, target, ec);
    if (ec) return Error::make("rename " + partial.string() + " " + target.string() + ": " + ec.message());
    removeQuiet(idPath);
    return {};
  };

  // ranges are answers joined together: only of a version a validator names
  if (validated && size >= opt.rangedThreshold && rangesSupported(url, token, opt)) {
    Error last;
    for (int attempt = 1; attempt <= 4; ++attempt) {
      Error e = downloadParallelOf(cancel, url, partial, token, size, {now.etag, now.modified}, progress, opt);
      if (!e) return finish();
      if (e.is(errRemoteChanged())) return e;
      if (e.is(errSingleStream())) {
        if (!last) break;
        return errorf("%s: %w", name, last);
      }
      if (cancel.cancelled()) return errCancelled();
      if (e.is(errNoSpace())) return errorf("%s: %w", name, e);
      last = e;
      if (sleepCtx(cancel, *opt.clock, std::chrono::seconds(5 * attempt))) return errCancelled();
    }
    if (last) return errorf("%s: %w", name, last);
  }

  if (pathExists(record)) {
    // A parallel partial file is preallocated: only its written prefix can seed one stream.
    int64_t prefix = 0;
    for (auto& seg : loadSegments(record, size)) {
      if (seg.Start != prefix) break;
      prefix += std::min(seg.Done, seg.End - seg.Start + 1);
      if (!seg.complete()) break;
    }
    if (Error e = platform::resizeFile(partial, std::min<int64_t>(prefix, std::max<int64_t>(fileSize(partial), 0))))
      return e;
    removeQuiet(record);
  }
  Error last;
  for (int attempt = 1; attempt <= 6; ++attempt) {
    if (!validated) removeQuiet(partial);  // nothing names what the cut transfer was of
    last = downloadOnceOf(cancel, url, partial, token, size, {now.etag, now.modified}, progress, opt);
    if (!last) return finish();
    if (last.is(errRemoteChanged())) return last;
    if (cancel.cancelled()) return errCancelled();
    if (last.is(errNoSpace())) break;
    if (sleepCtx(cancel, *opt.clock, std::chrono::seconds(5 * attempt))) return errCancelled();
  }
  return errorf("%s: %w", name, last);
}

}  // namespace

std::vector<std::filesystem::path> partialFiles(const std::filesystem::path& target) {
  auto partial = withSuffix(target, ".part");
  return {partial, withSuffix(partial, ".seg"), withSuffix(partial, ".id")};
}

Error download(const std::string& url, const std::filesystem::path& target, const std::string& token,
               const DownloadProgress& progress, const DownloadOptions& opt) {
  static const CancelToken never;
  return downloadCtx(never, url, target, token, progress, opt);
}

}  // namespace tavro
