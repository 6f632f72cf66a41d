#pragma once
// A loopback file server for download tests: files served from memory on
// 127.0.0.1 and an ephemeral port, with or without byte ranges and lengths,
// redirects, ETags, slow, stalled, cut and over-long bodies; every request is
// recorded. Header-only so any test executable can use it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavro::testing {

struct ServedFile {
  std::string body;
  std::string etag;          // sent when not empty
  bool ranges = true;        // honour Range with 206
  bool length = true;        // send Content-Length (else close-delimited)
  bool chunked = false;      // chunked encoding instead of a length
  bool rangesOnProbeOnly = false;  // 206 for "bytes=0-0" only, 200 for every other range
  int64_t rangeSkew = 0;     // a range other than the probe is answered this many bytes earlier, and says so
  // A 206 other than the probe: says this after "/" in place of the size ("*", another size)...
  std::string rangeTotal;
  // ...or carries no Content-Range at all and the file's first bytes, whatever was asked
  bool rangeNoHeader = false;
  std::string redirect;      // answer 302 to this url instead
  int status = 0;            // answer this status with statusBody instead
  std::string statusBody;
  std::map<std::string, std::string> headers;  // sent with every answer of this file
  size_t extra = 0;          // bytes sent beyond the body on GET, with a length that counts them
  // Faults for the next GET bodies other than "bytes=0-0" probes (each used once, then the file is served plainly).
  int cuts = 0;              // close after cutAfter bytes of the answer's body
  int stalls = 0;            // send cutAfter bytes, then nothing until the client leaves
  size_t cutAfter = 0;
  // After the first cut or stall the file is this version instead (a host publishing a new one
  // mid-download); empty: it stays as it is.
  std::string nextBody, nextEtag;
  std::string modified, nextModified;  // Last-Modified, sent when not empty, and the next version's
  bool ifRange = true;       // honour If-Range: a range asked of another ETag gets the whole file (200)
  int wholeRanges = 0;       // the next range requests other than the probe get the whole file (200), of the same version
  size_t pace = 0;           // when set, send this many bytes then wait paceDelay
  std::chrono::milliseconds paceDelay{0};
};

struct SeenRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names lower-cased
};

class FileServer {
 public:
  FileServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("file server: cannot listen on loopback");
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~FileServer() {
    stop_ = true;
    accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  FileServer(const FileServer&) = delete;
  FileServer& operator=(const FileServer&) = delete;

  void put(const std::string& path, ServedFile f) {
    std::lock_guard l(mu_);
    files_[path] = std::move(f);
  }
  // host is "127.0.0.1" or "localhost": two names for one server.
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<SeenRequest> seen() const {
    std::lock_guard l(mu_);
    return seen_;
  }
  void clearSeen() {
    std::lock_guard l(mu_);
    seen_.clear();
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) conns_.emplace_back([this, c] { serve(c); });
    }
  }

  static std::string lower(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }

  bool sendAll(int c, const std::string& data) {
    for (size_t at = 0; at < data.size();) {
      if (stop_) return false;
      ssize_t n = ::send(c, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // Holds the connection until the client closes it or the server stops.
  void holdOpen(int c) {
    char b[256];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0 && ::recv(c, b, sizeof b, 0) <= 0) return;
    }
  }

  void serve(int c) {
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (stop_) return (void)::close(c);
      if (::poll(&p, 1, 10) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      in.append(buf, static_cast<size_t>(n));
    }
    SeenRequest rq;
    std::string head = in.substr(0, in.find("\r\n\r\n"));
    size_t eol = head.find("\r\n");
    std::string first = head.substr(0, eol);
    rq.method = first.substr(0, first.find(' '));
    rq.target = first.substr(rq.method.size() + 1, first.rfind(' ') - rq.method.size() - 1);
    while (eol != std::string::npos) {
      size_t next = head.find("\r\n", eol + 2);
      std::string line = head.substr(eol + 2, next == std::string::npos ? std::string::npos : next - eol - 2);
      if (auto colon = line.find(':'); colon != std::string::npos) {
        auto v = line.find_first_not_of(' ', colon + 1);
        rq.headers[lower(line.substr(0, colon))] = v == std::string::npos ? "" : line.substr(v);
      }
      eol = next;
    }
    ServedFile f;
    bool found;
    bool fault = false, stall = false, whole = false;
    {
      std::lock_guard l(mu_);
      seen_.push_back(rq);
      auto it = files_.find(rq.target);
      found = it != files_.end();
      auto range = rq.headers.find("range");
      bool probe = range != rq.headers.end() && range->second == "bytes=0-0";
      if (found && rq.method == "GET" && !probe && (it->second.cuts > 0 || it->second.stalls > 0)) {
        fault = true;
        stall = it->second.cuts == 0;
        (stall ? it->second.stalls : it->second.cuts)--;
      }
      if (found && rq.method == "GET" && range != rq.headers.end() && !probe && it->second.wholeRanges > 0) {
        whole = true;
        it->second.wholeRanges--;
      }
      if (found) f = it->second;
      if (fault && !it->second.nextBody.empty()) {  // this answer is the old version's, the next ones the new
        it->second.body = std::move(it->second.nextBody);
        it->second.etag = std::move(it->second.nextEtag);
        it->second.nextBody.clear();
        it->second.nextEtag.clear();
        it->second.modified = std::move(it->second.nextModified);
        it->second.nextModified.clear();
      }
    }
    respond(c, rq, found, f, fault, stall, whole);
    ::close(c);
  }

  void respond(int c, const SeenRequest& rq, bool found, const ServedFile& f, bool fault, bool stall, bool whole) {
    std::string own;
    for (auto& [k, v] : f.headers) own += k + ": " + v + "\r\n";
    if (!f.modified.empty()) own += "Last-Modified: " + f.modified + "\r\n";
    auto simple = [&](const std::string& status, const std::string& extra, const std::string& body = "") {
      sendAll(c, "HTTP/1.1 " + status + "\r\n" + own + extra + "Content-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + (rq.method == "HEAD" ? "" : body));
    };
    if (!found) return simple("404 Not Found", "");
    if (!f.redirect.empty()) return simple("302 Found", "Location: " + f.redirect + "\r\n");
    if (f.status) return simple(std::to_string(f.status) + (f.status == 404 ? " Not Found" : " Status"), "", f.statusBody);

    int64_t size = static_cast<int64_t>(f.body.size());
    int64_t from = 0, to = size - 1;
    bool partial = false, bare = false;
    std::string total = std::to_string(size);
    auto r = rq.headers.find("range");
    auto ifr = rq.headers.find("if-range");
    bool sameVersion = !f.ifRange || ifr == rq.headers.end() || ifr->second == f.etag;
    if (r != rq.headers.end() && f.ranges && sameVersion && !whole && r->second.rfind("bytes=", 0) == 0) {
      std::string want = r->second.substr(6);
      bool probe = want == "0-0";
      if (!f.rangesOnProbeOnly || probe) {
        auto dash = want.find('-');
        from = std::stoll(want.substr(0, dash));
        if (dash + 1 < want.size()) to = std::min<int64_t>(std::stoll(want.substr(dash + 1)), size - 1);
        if (!probe) from = std::max<int64_t>(0, from - f.rangeSkew), to = std::max<int64_t>(from, to - f.rangeSkew);
        if (!probe && f.rangeNoHeader) to -= from, from = 0, bare = true;
        if (!probe && !f.rangeTotal.empty()) total = f.rangeTotal;
        if (from >= size) return simple("416 Range Not Satisfiable", "Content-Range: bytes */" + std::to_string(size) + "\r\n");
        partial = true;
      }
    }
    std::string body = f.body.substr(static_cast<size_t>(from), static_cast<size_t>(to - from + 1));
    if (rq.method == "GET" && !partial) body += std::string(f.extra, 'X');
    std::string h = std::string("HTTP/1.1 ") + (partial ? "206 Partial Content" : "200 OK") + "\r\n";
    h += own;
    if (f.ranges) h += "Accept-Ranges: bytes\r\n";
    if (!f.etag.empty()) h += "ETag: " + f.etag + "\r\n";
    if (partial && !bare) h += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to) + "/" + total + "\r\n";
    if (f.chunked) h += "Transfer-Encoding: chunked\r\n";
    else if (f.length) h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    h += "Connection: close\r\n\r\n";
    if (!sendAll(c, h) || rq.method == "HEAD") return;

    size_t limit = fault ? std::min(f.cutAfter, body.size()) : body.size();
    size_t step = f.pace ? f.pace : limit;
    for (size_t at = 0; at < limit;) {
      size_t n = std::min(step, limit - at);
      std::string piece = body.substr(at, n);
      if (f.chunked) {
        char len[32];
        std::snprintf(len, sizeof len, "%zx\r\n", n);
        piece = len + piece + "\r\n";
      }
      if (!sendAll(c, piece)) return;
      at += n;
      if (f.pace && at < limit) std::this_thread::sleep_for(f.paceDelay);
    }
    if (fault) {
      if (stall) holdOpen(c);
      return;
    }
    if (f.chunked) sendAll(c, "0\r\n\r\n");
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<std::string, ServedFile> files_;
  std::vector<SeenRequest> seen_;
  std::thread accepter_;
  std::vector<std::thread> conns_;  // touched only by the accepting thread until it is joined
};

}  // namespace tavro::testing
