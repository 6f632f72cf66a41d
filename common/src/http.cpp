/*
 * Sends HTTP requests through libcurl, after first offering those not held to https to a direct
 * loopback path. httpDo goes to the shared local-first client, which falls through to curlClient
 * when loopbackSend declines. CurlClient::send builds a new handle for each request, and its
 * callbacks write headers, body and stop flags into one Sink on the stack. After the transfer
 * those flags help decide whether curl's result code means an error, an exceeded size limit or a
 * stop the caller asked for.
 */
#include "tavro/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "http_lines.hpp"
#include "platform/curl_socket.hpp"
#include "platform/linux/lazylib.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

// Runs the global setup once, however many threads send at the same time, and before the first
// handle is made.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state curl's callbacks share through their user pointer. The two flags record why a callback
// ended the transfer, because curl itself reports only a general write error or abort.
struct Sink {
  Sink(const HttpRequest* q, HttpResponse* r) : req(q), resp(r) {}
  const HttpRequest* req;
  HttpResponse* resp;
  bool stopped = false;
  bool tooLarge = false;
  std::string lastHeader;  // for a folded continuation line
};

// curl hands over one header line at a time, status lines included, for every
// answer it reads (each redirect hop, interim 1xx answers).
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  httpdetail::takeHeaderLine(s->resp->headers, s->lastHeader, std::string_view(data, len));
  return len;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  // With onData set, the pieces go straight to the caller: the body stays empty and maxBody is not
  // applied.
  if (s->req->onData) {
    if (!s->req->onData(std::string_view(data, len))) {
      s->stopped = true;
      return 0;  // ends the transfer
    }
    return len;
  }
  // Tested before appending, so the stored body never exceeds maxBody; an answer of exactly that
  // size is accepted.
  if (s->resp->body.size() + len > s->req->maxBody) {
    s->tooLarge = true;
    return 0;
  }
  s->resp->body.append(data, len);
  return len;
}

int onXfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Sink*>(user);
  if (s->req->keepGoing && !s->req->keepGoing()) {
    s->stopped = true;
    return 1;  // ends the transfer
  }
  return 0;
}

// Owns the handle and the header list, and frees both on each return path of send. curl does not
// copy the list, so it has to outlive the transfer.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (headers) curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

class CurlClient final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& req) override;
};

class LocalFirstClient final : public HttpClient {
 public:
  Result<HttpResponse> send(const HttpRequest& req) override {
    // plain http only: a request held to https goes to curl, which refuses it
    if (!req.httpsOnly)
      if (auto r = httpdetail::loopbackSend(req)) return std::move(*r);
    return curlClient().send(req);
  }
};

}  // namespace

namespace httpdetail {

void takeHeaderLine(std::map<std::string, std::string>& headers, std::string& last, std::string_view line) {
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();  // a new answer begins: only the final one's headers are kept
    last.clear();
    return;
  }
  // A folded line is joined with one space: "X-A: one" followed by " two" stores "one two" under
  // x-a.
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    std::string v = trim(line);
    if (!last.empty() && !v.empty()) headers[last] += " " + v;
    return;
  }
  // Splits at the first colon only, so a value such as a URL keeps its own colons.
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;  // the blank line after the headers
  std::string name = lower(trim(line.substr(0, colon)));
  if (name.empty()) return;
  headers[name] = trim(line.substr(colon + 1));
  last = std::move(name);
}

}  // namespace httpdetail

const Error& errTimedOut() {
  static const Error e = Error::sentinel("timed out");
  return e;
}

const Error& errTooLarge() {
  static const Error e = Error::sentinel("answer too large");
  return e;
}

Error answerTooLarge(const HttpRequest& req, size_t limit) {
  // Whole mebibytes are written as such: 8388608 gives "8 MiB", 1000 gives "1000 bytes".
  std::string size = limit % (1u << 20) == 0 ? std::to_string(limit >> 20) + " MiB" : std::to_string(limit) + " bytes";
  return withKind(Error::make(req.method + " " + req.url + ": the answer is larger than " + size), errTooLarge());
}

const Error& errNotHttps() {
  static const Error e = Error::sentinel("only https is allowed");
  return e;
}

Error requireHttps(const std::string& url) {
  size_t colon = url.find("://");
  std::string scheme = colon == std::string::npos ? "" : url.substr(0, colon);
  if (equalsNoCase(scheme, "https") && url.size() > colon + 3) return {};
  return Error::wrapped(url + ": only https is allowed", errNotHttps());
}

HttpClient& curlClient() {
  static CurlClient c;
  return c;
}

HttpClient& httpClient() {
  static LocalFirstClient c;
  return c;
}

Result<HttpResponse> httpDo(const HttpRequest& req) { return httpClient().send(req); }

Result<HttpResponse> CurlClient::send(const HttpRequest& req) {
  globalInit();
  Easy e;
  if (!e.h) {
    std::string why = platform::curlLibrary().why();
    return {{}, Error::make("http: cannot make a client" + (why.empty() ? std::string() : ": " + why))};
  }
  HttpResponse resp;
  if (req.httpsOnly)
    if (Error no = requireHttps(req.url)) return {resp, no};
  Sink sink{&req, &resp};
  curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  closeOnExec(e.h);
  // libcurl checks each redirect's scheme before it follows it
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, req.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, req.httpsOnly ? "https" : "http,https");
  if (!req.caFile.empty()) curl_easy_setopt(e.h, CURLOPT_CAINFO, req.caFile.c_str());
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &sink);
  // loopback services must not go through a proxy set in the environment
  curl_easy_setopt(e.h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  // A timeout of zero sets no limit on the whole transfer.
  if (req.timeout.count() > 0) curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  if (req.keepGoing) {
    // curl calls the progress function only when NOPROGRESS is turned off. It also runs while no
    // data arrives, so keepGoing can end a silent transfer.
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, onXfer);
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &sink);
  }
  if (req.idleLimit.count() > 0) {
    // Less than 1 byte per second for idleLimit seconds ends the transfer with curl's timeout
    // code, so it is reported as errTimedOut too.
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e.h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.idleLimit.count()));
  }
  if (req.followRedirects) curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
  if (req.method == "GET") {
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    // Tells curl that no body follows; merely renaming the method to HEAD would leave it waiting
    // for one.
    curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // curl keeps this pointer without copying, so req.body must stay unchanged until the transfer
    // ends. The explicit size lets a body contain zero bytes.
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  for (auto& [k, v] : req.headers) e.headers = curl_slist_append(e.headers, (k + ": " + v).c_str());
  // no "Expect: 100-continue" round trip for bodies
  e.headers = curl_slist_append(e.headers, "Expect:");
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  CURLcode rc = curl_easy_perform(e.h);
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &resp.status);
  // Checked before rc, which would show only a write error. The partial body is dropped, while
  // status and headers are still returned.
  if (sink.tooLarge) {
    resp.body.clear();
    return {resp, answerTooLarge(req, req.maxBody)};
  }
  char* where = nullptr;
  if (curl_easy_getinfo(e.h, CURLINFO_EFFECTIVE_URL, &where) == CURLE_OK && where) resp.effectiveUrl = where;
  // A stop asked for by onData or keepGoing is not a failure: the caller gets what had arrived,
  // with no error. The same codes without the flag remain errors.
  if (rc != CURLE_OK && !((rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK) && sink.stopped)) {
    Error err = Error::make(req.method + " " + req.url + ": " + curl_easy_strerror(rc));
    // The first URL already passed requireHttps, so a refused scheme points to a redirect; its
    // target is named if curl provides it, otherwise the request's URL.
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && req.httpsOnly) {
      char* next = nullptr;
      curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &next);
      return {resp, Error::wrapped(std::string(next ? next : req.url) + ": only https is allowed", errNotHttps())};
    }
    return {resp, rc == CURLE_OPERATION_TIMEDOUT ? withKind(err, errTimedOut()) : err};
  }
  return {std::move(resp), {}};
}

Result<HttpResponse> httpGet(const std::string& url, std::chrono::milliseconds timeout) {
  HttpRequest r;
  r.url = url;
  r.timeout = timeout;
  return httpDo(r);
}

// Accepts digits only and returns -1 for anything else, including an empty value or a sign.
// Eighteen digits always fit in int64_t, so the loop cannot overflow.
int64_t sizeHeader(std::string_view v) {
  if (v.empty() || v.size() > 18) return -1;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Gives an empty string, not null, for a status outside the list, 200 included.
const char* httpReason(long status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace tavro
