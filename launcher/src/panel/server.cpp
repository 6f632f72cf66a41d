// The panel's HTTP server on Asio and Beast. One io_context per thread, and each
// connection on one of them from accept to close, so a request never changes threads
// and no connection needs a lock; this machine's connections have loops of their own, and the
// listener a thread of its own that serves none. The
// panel's routes run on lanes of threads beside the loops (they may wait on the chat server),
// the local caller's its own (RouteLanes); everything else goes through the chat
// proxy: forward the request, connect (a kept connection, with one retry on a fresh
// one), then tunnel an upgrade, rewrite an HTML page or stream the answer, piece by
// piece through the connection's relay buffer. A time-out guards every header read
// and the read of a panel route's body, which is capped, and not read at all for a
// caller the header already refuses; a proxied body that stops coming is dropped
// after a stall limit. What goes to the browser (the panel's answers,
// the answer's header, a rewritten page, the streamed body, an upgraded tunnel) has a
// stall limit for a client that stops reading; the Bad Gateway page and a 100 Continue
// are written without one. Another machine has a share of connections and exchanges
// (PeerLimits); this machine's callers are not counted.
// Both sides are plain sockets: what a request needs of its connection (the peer, the
// header deadline, a kept chat-server socket) is set up once per connection.
#include <algorithm>
#include <array>
#include <limits>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>


#include "core/config.hpp"
#include "core/gui_interface.hpp"
#include "panel/server.hpp"
#include "tavro/platform/descriptor.hpp"

#include "services/clients.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/strings.hpp"

namespace tavro {

using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

static constexpr size_t kRewriteLimit = 8 << 20;
static constexpr size_t kPiece = 64 * 1024;
static constexpr size_t kHeaderLimit = 64 * 1024;
static constexpr size_t kSignInBodyLimit = 64 * 1024;
// What a connection's read buffer may hold: a header, or a sign-in's body, and one read past it.
// Beast bounds neither a chunk's size line nor its extensions: a line that never ends ends the
// connection here instead of growing its buffer without end.
static constexpr size_t kReadBufferLimit = kHeaderLimit + kSignInBodyLimit + 2 * kPiece;
// Beast 1.74 compares a length with an empty optional limit as "over the limit",
// so "no limit" is the largest number instead of boost::none.
static constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

static auto onError(beast::error_code& ec) { return asio::redirect_error(use_awaitable, ec); }

static std::string endpointText(const tcp::endpoint& ep) {
  std::string a = ep.address().to_string();
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

// The time limit of a connection's reads, pushed on by a value: one timer per
// connection that wakes at most once per limit, where arming a timer per request
// costs a system call each. Past the deadline the socket is closed, which ends the read.
class Deadline {
 public:
  explicit Deadline(tcp::socket& sock) : sock_(sock), timer_(sock.get_executor()) {}
  ~Deadline() { *alive_ = false; }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void after(std::chrono::steady_clock::duration d) {
    due_ = std::chrono::steady_clock::now() + d;
    if (due_ < set_) arm();  // the timer is not set, or set for later
  }
  void never() { due_ = kNever; }

 private:
  static constexpr auto kNever = std::chrono::steady_clock::time_point::max();
  void arm() {
    set_ = due_;
    timer_.expires_at(due_);  // a wait set before ends as aborted
    // a late handler (the timer cancelled as the connection ends) must not touch this
    timer_.async_wait([this, alive = alive_](beast::error_code ec) {
      if (!*alive || ec == asio::error::operation_aborted) return;
      set_ = kNever;
      if (due_ == kNever) return;
      if (std::chrono::steady_clock::now() < due_) return arm();
      beast::error_code ignore;
      sock_.close(ignore);
    });
  }
  tcp::socket& sock_;
  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point due_ = kNever, set_ = kNever;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// This machine's callers get as many loops as a proxied page at full speed keeps busy: half the
// cores, at most six. More take cores from the browser and the chat and each wakes for fewer
// connections at a time (eight loops were 0.87 of six in requests a second on 16 cores, sixteen
// 0.70). The network's are fewer, one to three: some phones and their chat's streams. Each loop
// is a thread that waits in the kernel while nothing comes.
static size_t localLoopCount() { return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 6u); }
static size_t networkLoopCount() { return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u) - 1; }

static std::vector<std::unique_ptr<asio::io_context>> makeLoops() {
  std::vector<std::unique_ptr<asio::io_context>> v;
  for (size_t i = 0; i < localLoopCount() + networkLoopCount(); ++i) v.push_back(std::make_unique<asio::io_context>(1));
  return v;
}

Panel::Server::Server(Panel& p)
    : panel(p), peers(p.env.peerConnections, p.env.peerExchanges), loops(makeLoops()), local(localLoopCount()),
      idle(loops.size()), targets(loops.size()) {}

Error Panel::Server::listen(const std::string& addr) {
  size_t colon = addr.rfind(':');
  std::string host = colon == std::string::npos ? "" : addr.substr(0, colon);
  std::string portText = colon == std::string::npos ? addr : addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  for (char c : portText) port = (c >= '0' && c <= '9' && port < 100000) ? port * 10 + (c - '0') : 100000;
  if (portText.empty() || port > 65535) return Error::make("listen tcp " + addr + ": invalid port");

  beast::error_code ec;
  std::vector<tcp::endpoint> tries;
  if (host.empty()) {
    tries = {tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port)),
             tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port))};
  } else if (auto a = asio::ip::make_address(host, ec); !ec) {
    tries = {tcp::endpoint(a, static_cast<unsigned short>(port))};
  } else {
    tcp::resolver res(ioc);
    auto found = res.resolve(host, portText, ec);
    if (ec) return Error::make("listen tcp " + addr + ": " + ec.message());
    for (const auto& e : found) tries.push_back(e.endpoint());
  }
  for (const auto& ep : tries) {
    acc.close(ec);
    openCloseOnExec(acc, ep.protocol(), ec);
    if (ec) continue;
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (host.empty() && ep.protocol() == tcp::v6()) acc.set_option(asio::ip::v6_only(false), ec);
    acc.bind(ep, ec);
    if (!ec) acc.listen(1024, ec);
    if (!ec) acc.native_non_blocking(true, ec);  // the accept loop takes connections as they come
    if (!ec) return {};
  }
  acc.close();
  return Error::make("listen tcp " + addr + ": " + ec.message());
}

// A failure in one connection's handler (an allocation, a throw of Beast's) ends that handler
// and, with it, that connection alone: the loop goes on with everyone else's.
static void runLoop(asio::io_context& loop, Logger& log) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      log.printf("panel: a connection ended on a fault: %s", e.what());
    } catch (...) {
      log.printf("panel: a connection ended on a fault");
    }
  }
}

void Panel::Server::run() {
  asio::co_spawn(ioc, acceptLoop(), asio::detached);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < loops.size(); ++i) {
    guards.push_back(std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
        loops[i]->get_executor()));
    threads.push_back(platform::guardedThread([this, i] {
      bool network = i >= local;
      platform::nameThread(network ? "panel-lan-io" : "panel-io");
      if (network) platform::yieldToOtherThreads();
      runLoop(*loops[i], panel.env.app.log);
    }));
  }
  // this thread accepts: a burst of connections holds no loop that serves one
  runLoop(ioc, panel.env.app.log);
  // After close(): each loop ends once its running handler returns (every handler
  // has its own time-out); then the listener and every connection go at once.
  for (auto& t : threads) t.join();
  beast::error_code ec;
  acc.close(ec);
}

void Panel::Server::close() {
  stopping = true;
  asio::post(ioc, [this] {
    beast::error_code ec;
    acc.close(ec);
  });
  ioc.stop();
  for (auto& l : loops) l->stop();
}

// A connection over to another loop (the network's); false when the system cannot hand the socket
// over, which is then closed.
static bool moveTo(tcp::socket& sock, asio::io_context& loop) {
  beast::error_code ec;
  auto protocol = sock.local_endpoint(ec).protocol();
  auto fd = ec ? -1 : sock.release(ec);
  if (ec) {
    sock.close(ec);
    return false;
  }
  sock = tcp::socket(loop);
  sock.assign(protocol, fd, ec);
  if (ec) platform::Descriptor(fd).close();  // not taken: closed here
  return !ec;
}

// Each connection is taken on one of this machine's loops, most are hers; another machine's is
// handed over to one of the network's, so none of its work runs on hers.
awaitable<void> Panel::Server::acceptLoop() {
  for (;;) {
    beast::error_code ec;
    size_t i = nextLocal++ % local;
    tcp::socket sock = co_await acceptCloseOnExec(acc, *loops[i], ec);
    if (ec) {
      if (stopping || !acc.is_open()) co_return;
      asio::steady_timer t(ioc, 50ms);  // out of descriptors: let some close
      co_await t.async_wait(onError(ec));
      continue;
    }
    PeerLimits::Hold conn;
    bool fromHere = false;
    if (!admitPeer(sock, conn, fromHere)) continue;
    if (!fromHere) {
      i = local + nextNetwork++ % (loops.size() - local);
      if (!moveTo(sock, *loops[i])) continue;
    }
    auto ex = sock.get_executor();
    asio::co_spawn(ex, session(std::move(sock), i, std::move(conn)), [this](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        panel.env.app.log.printf("panel: a connection ended on a fault: %s", x.what());
      } catch (...) {
      }
    });
  }
}

bool Panel::Server::localPeer(const std::string& remote) const { return panel.fromThisMachine(remote); }

// A connection of another machine takes a place of its peer's; one over the share is
// closed at once, before it costs a session.
bool Panel::Server::admitPeer(tcp::socket& sock, PeerLimits::Hold& conn, bool& local) {
  beast::error_code ec;
  std::string remote = endpointText(sock.remote_endpoint(ec));
  if (ec) return false;
  local = localPeer(remote);
  if (local) return true;
  conn = peers.connection(peerIP(remote));
  if (conn) return true;
  sock.close(ec);
  return false;
}

// A fault of the request itself, which Beast could not read (not the connection's end).
static bool malformed(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The status a held sign-in Beast could not read is refused with: its trailers (which join its
// header) too large, or its framing broken; -1 when the connection failed.
static int unreadable(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  return malformed(ec) ? 400 : -1;
}

// A sign-in's body (small: an e-mail and a password), read whole, and its e-mail; the request is
// then parsed again from what was read, so the chat server gets the bytes the panel decided on.
// 0, the status of a refusal, or -1 when the connection failed.
static awaitable<int> holdSignIn(tcp::socket& s, beast::flat_buffer& buf, http::request_parser<http::empty_body>& hp,
                                 std::optional<http::request_parser<http::empty_body>>& again, std::string& email,
                                 Deadline& deadline, std::chrono::steady_clock::duration timeout) {
  beast::error_code ec;
  // refused on its declared length, before a byte is read: Beast checks the limit only as the
  // header ends, and the body's first read reserves all that was declared
  if (auto len = hp.content_length(); len && *len > kSignInBodyLimit) co_return 413;
  bool expects = beast::iequals(hp.get()[http::field::expect], "100-continue");
  http::request_parser<http::string_body> bp(std::move(hp));
  bp.body_limit(kSignInBodyLimit);
  if (!bp.is_done()) {
    if (expects) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(kContinue, sizeof kContinue - 1), onError(ec));
      if (ec) co_return -1;
    }
    deadline.after(timeout);
    co_await http::async_read(s, buf, bp, onError(ec));
    deadline.never();
    if (ec == http::error::body_limit) co_return 413;
    if (ec) co_return unreadable(ec);
  }
  auto msg = bp.release();
  bool readable = false;
  email = signInEmail(msg.body(), readable);
  msg.erase(http::field::expect);
  msg.prepare_payload();  // one whole body now: its length, no chunks
  std::ostringstream raw;
  raw << msg;
  std::string text = raw.str();
  beast::flat_buffer joined(std::max(kReadBufferLimit, text.size() + buf.size()));
  joined.commit(asio::buffer_copy(joined.prepare(text.size()), asio::buffer(text)));
  joined.commit(asio::buffer_copy(joined.prepare(buf.size()), buf.data()));
  buf = std::move(joined);
  again.emplace();
  again->header_limit(kHeaderLimit);
  again->body_limit(kNoLimit);
  buf.consume(again->put(buf.data(), ec));
  if (ec) co_return unreadable(ec);
  if (!again->is_header_done()) co_return 400;
  co_return readable ? 0 : 400;
}

// A panel answer (its header alone for HEAD), with the stall limit of the proxy's writes.
static awaitable<beast::error_code> writeAnswer(tcp::socket& s, Response& w, bool headOnly,
                                                std::chrono::milliseconds limit);

// The answer to a request Beast could not read; the connection ends after it.
static awaitable<void> badRequest(tcp::socket& s) {
  beast::error_code ec;
  Response w{http::status::bad_request, 11};
  plainText(w, 400, "bad request");
  w.keep_alive(false);
  co_await http::async_write(s, w, onError(ec));
}

// A message's header into its parser, as Beast's async_read_header reads it (the same errors at the
// same points), in one step per read of the socket where Beast's takes two composed operations,
// each of which takes and gives back a hold on the loop.
template <bool isRequest>
static awaitable<void> readHeaderOf(tcp::socket& s, beast::flat_buffer& buf, http::basic_parser<isRequest>& p,
                                    beast::error_code& ec) {
  ec = {};
  while (!p.is_header_done()) {
    if (buf.size() > 0) {
      size_t used = p.put(buf.data(), ec);
      buf.consume(used);
      if (ec && ec != http::error::need_more) co_return;
      bool progress = !ec && used > 0;
      ec = {};
      if (progress) continue;
    }
    size_t room = beast::read_size(buf, 65536);
    if (room == 0) {
      ec = http::error::buffer_overflow;
      co_return;
    }
    size_t n = co_await s.async_read_some(buf.prepare(room), onError(ec));
    buf.commit(n);
    if (ec == asio::error::eof) {
      ec = {};
      if (!p.got_some()) ec = http::error::end_of_stream;
      else p.put_eof(ec);  // a header cut short: partial_message
      co_return;
    }
    if (ec) co_return;
  }
}

// A request's header, within the header time-out; false when the connection ends (a header
// Beast cannot read is answered 400 first).
static awaitable<bool> readHeader(tcp::socket& s, beast::flat_buffer& buf, http::request_parser<http::empty_body>& hp,
                                  Deadline& deadline, std::chrono::milliseconds timeout) {
  beast::error_code ec;
  hp.header_limit(kHeaderLimit);
  hp.body_limit(kNoLimit);  // the decision bounds the body once the header is in
  deadline.after(timeout);
  co_await readHeaderOf(s, buf, hp, ec);
  deadline.never();
  // a body framed by a coding other than chunks has no length Beast or the chat would agree on:
  // Beast reads it as none and would take its bytes for the next request
  bool unframed = !ec && !hp.chunked() && hp.get().find(http::field::transfer_encoding) != hp.get().end();
  if (!ec && !unframed) co_return true;
  if (unframed || malformed(ec)) co_await badRequest(s);
  co_return false;
}

// A route's request with what of its body the decision lets it read; false when the connection
// failed. A body left unread, or past the bound, ends the connection after the answer.
static awaitable<bool> readRouteBody(tcp::socket& s, beast::flat_buffer& buf, http::request_parser<http::empty_body>& hp,
                                     Panel::Decision::Body body, Deadline& deadline, std::chrono::milliseconds timeout,
                                     PanelRequest& req, bool& keep, bool& drain) {
  http::request_parser<http::string_body> bp(std::move(hp));
  bp.body_limit(kPanelBodyLimit);
  if (body == Panel::Decision::Body::tooLarge) req.bodyTooLarge = true;
  if (body == Panel::Decision::Body::read) {
    beast::error_code ec;
    deadline.after(timeout);
    co_await http::async_read(s, buf, bp, onError(ec));
    deadline.never();
    if (ec == http::error::body_limit) req.bodyTooLarge = true;
    else if (ec) co_return false;
  }
  if (!bp.is_done()) {
    keep = false;
    drain = true;
  }
  req.msg = bp.release();
  co_return true;
}

// Off the event loop: a route may wait on the chat server (the role check), and every connection of
// this loop, proxied streams too, would wait with it. What may wait on another server goes to threads
// of its own, so the routes that answer at once never queue behind it, and the local caller's lanes
// are its own. A device's lookups of tokens the panel does not know are bounded (Panel::mayLookUp).
awaitable<void> Panel::Server::runRoute(const Handler& handler, PanelRequest& req, Response& w) {
  Panel::Lane lane = panel.laneOf(req);
  if (lane == Panel::Lane::OtherWaits && !panel.mayLookUp(req)) {
    panelErr(w, 429, T("С этого устройства слишком много запросов с незнакомыми ключами входа: подождите немного"));
    w.set(http::field::retry_after, "10");
    co_return;
  }
  co_await asio::co_spawn(
      lanes.of(lane),
      [&]() -> awaitable<void> {
        try {
          handler(req, w);
        } catch (const std::exception& e) {
          w = Response{};
          w.version(11);
          panelErr(w, 500, e.what());
        }
        co_return;
      },
      use_awaitable);
}

// A refused body still arriving: a little of it dropped, so closing does not reset the connection
// before the client has read the answer.
static awaitable<void> drainRefused(tcp::socket& s, Deadline& deadline) {
  beast::error_code ec;
  size_t total = 0;
  deadline.after(2s);
  while (total < (8u << 20)) {
    size_t n = co_await discardSome(s, (8u << 20) - total, ec);
    if (ec || n == 0) break;
    total += n;
  }
}

// The cookies of a request to the chat as the decision leaves them.
static void forChat(http::fields& f, const Panel::ChatCookies& cookies) {
  f.erase(http::field::cookie);
  if (!cookies.header.empty()) f.set(http::field::cookie, cookies.header);
}

// Each request: its header read, one decision from it (Panel::decide), then what it says done.
awaitable<void> Panel::Server::session(tcp::socket sock, size_t loop, PeerLimits::Hold conn) {
  using Act = Panel::Decision::Act;
  beast::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.non_blocking(true, ec);  // the proxy's writes are tried at once (timedWrite)
  // the peer's facts are the connection's: worked out once, not per request
  std::string remote = endpointText(sock.remote_endpoint(ec));
  Panel::Caller caller{remote, localPeer(remote)};
  PeerHolds holds{std::move(conn), {}};
  std::string steadyHost;  // the last Host that named this machine by a fixed name
  tcp::socket& s = sock;
  Deadline deadline(s);
  beast::flat_buffer buf(kReadBufferLimit);
  buf.reserve(8192);
  Piece piece;  // the relay buffer of this connection's proxied requests
  beast::flat_buffer upBuf(kReadBufferLimit);  // and what they read from the chat server
  bool drain = false;
  for (;;) {
    http::request_parser<http::empty_body> hp;
    if (!co_await readHeader(s, buf, hp, deadline, panel.env.headerTimeout)) break;
    const auto& h = hp.get();
    // one exchange at a time per connection; another machine has a share of them
    if (!caller.local) holds.exch = peers.exchange(peerIP(remote));
    caller.exchangeHeld = caller.local || bool(holds.exch);
    caller.knownHost = !steadyHost.empty() && h[http::field::host] == steadyHost;
    bool headOnly = h.method() == http::verb::head;
    auto declared = hp.content_length();
    Panel::Decision d = panel.decide(h, caller, declared ? std::optional(*declared) : std::nullopt, hp.is_done());
    if (!d.steadyHost.empty()) steadyHost = std::move(d.steadyHost);
    // a sign-in is counted by the e-mail it names: its body is read here and forwarded as read
    std::optional<http::request_parser<http::empty_body>> reread;
    if (d.act == Act::holdSignIn) {
      std::string email;
      unsigned version = h.version();
      int held = co_await holdSignIn(s, buf, hp, reread, email, deadline, panel.env.headerTimeout);
      if (held < 0) break;
      http::request<http::empty_body> moved;  // h is moved from once the hold read the body
      moved.version(version);
      d = panel.decideSignIn(reread ? reread->get() : moved, caller, held, email);
    }
    if (d.act == Act::chat) {
      auto& p = reread ? *reread : hp;
      forChat(p.get(), d.cookies);
      bool again = co_await proxy(s, buf, p, remote, piece, upBuf, loop, holds);
      holds.exch = {};
      if (!again) break;
      continue;
    }
    Response& w = d.answer;
    bool keep = d.keep;
    drain = d.drain;
    std::function<void()> after;
    if (d.act == Act::route) {
      keep = h.keep_alive();
      PanelRequest req;
      req.remote = remote;
      if (!co_await readRouteBody(s, buf, hp, d.body, deadline, panel.env.headerTimeout, req, keep, drain)) break;
      co_await runRoute(*d.handler, req, w);
      after = std::move(req.afterAnswer);
    }
    w.keep_alive(keep);
    guardDocument(w);
    // a refusal's exchange is over before its answer goes: given back after the write, a device
    // that sent its next request the moment it read the answer could find its place still taken
    if (d.act == Act::refuse) holds.exch = {};
    ec = co_await writeAnswer(s, w, headOnly, panel.env.writeTimeout);
    holds.exch = {};
    if (after) platform::guardedThread(std::move(after)).detach();
    if (ec || !keep) break;
  }
  s.shutdown(tcp::socket::shutdown_send, ec);
  if (drain) co_await drainRefused(s, deadline);
}

// ---- the chat proxy ----


bool isUpgrade(const http::request_header<>& h) {
  return h.count(http::field::upgrade) && containsNoCase(sv(h[http::field::connection]), "upgrade");
}

// Header names listed in Connection (in each Connection field), and the standard hop-by-hop ones;
// framing (Content-Length, Transfer-Encoding) stays, the serializer keeps it true. One pass over the
// fields with a lookup of each name among those listed: linear in the header's size, however many
// names a Connection field lists.
template <class Fields>
static void dropHopByHop(Fields& f, bool upgrade) {
  std::unordered_set<std::string> listed;
  for (auto it = f.find(http::field::connection); it != f.end() && it->name() == http::field::connection; ++it) {
    std::string_view conn = sv(it->value());
    for (size_t i = 0; i < conn.size();) {
      size_t c = std::min(conn.find(',', i), conn.size());
      std::string tok = lower(trim(conn.substr(i, c - i), " \t"));
      if (!tok.empty() && tok != "upgrade" && tok != "close" && tok != "keep-alive" && tok != "transfer-encoding" &&
          tok != "content-length")
        listed.insert(std::move(tok));
      i = c + 1;
    }
  }
  for (auto it = f.begin(); it != f.end();) {
    bool drop = false;
    switch (it->name()) {
      case http::field::connection:
      case http::field::keep_alive:
      case http::field::proxy_connection:
      case http::field::proxy_authenticate:
      case http::field::proxy_authorization:
      case http::field::te:
      case http::field::trailer:
        drop = true;
        break;
      case http::field::upgrade:
        drop = !upgrade;
        break;
      default:
        break;
    }
    if (!drop && !listed.empty()) drop = listed.count(lower(sv(it->name_string())));
    it = drop ? f.erase(it) : std::next(it);
  }
}

std::optional<tcp::endpoint> Panel::proxyTarget() {
  int port = env.app.endpoints().openwebui.port;
  std::string text = "http://127.0.0.1:" + std::to_string(port);
  std::lock_guard l(proxyMu_);
  if (text != proxyText_) {
    proxyText_ = text;
    proxyEp_.reset();
    if (port > 0 && port <= 65535)
      proxyEp_ = tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  }
  return proxyEp_;
}

std::string unreachablePage(Phase phase, const std::string& error, bool menu) {
  bool stopped = phase == phaseStopped, failed = phase == phaseError;
  std::string body;
  if (failed) {
    // the start ended: no chat is on its way, so the page says why and where to look, and stays
    std::string line = validUtf8(errorLine(error));
    if (line.size() > 400) line = validUtf8(line.substr(0, 400)) + "…";
    body = "<div style=\"max-width:36em;padding:0 1em;line-height:1.5\"><p style=\"color:#e5e5e5;font-size:17px\">" +
           htmlEscape(T("Tavro Studio не смогла запуститься")) + "</p>" +
           (line.empty() ? std::string() : "<p style=\"color:#f87171\">" + htmlEscape(line) + "</p>") + "<p>" +
           // without a desktop there is no tray menu: the Status page's button starts it again
           htmlEscape(menu ? T("Подробности — на странице «Статус» и в журнале data/logs/launcher.log. Запустите студию "
                               "снова из меню, когда причина устранена.")
                           : T("Подробности — на странице «Статус» и в журнале data/logs/launcher.log. Запустите студию "
                               "снова кнопкой «Перезапустить» на странице «Статус», когда причина устранена.")) +
           "</p></div>";
  } else {
    body = htmlEscape(stopped ? T("Tavro Studio остановлена") : T("Чат запускается…"));
  }
  return std::string("<!doctype html><html><head><meta charset=\"utf-8\">") +
         (stopped || failed ? "" : "<meta http-equiv=\"refresh\" content=\"5\">") +
         "<title>Tavro Studio</title></head><body style=\"font:15px system-ui;display:grid;place-items:center;"
         "height:96vh;margin:0;background:#171717;color:#a3a3a3\">" +
         body + "</body></html>";
}

awaitable<void> Panel::Server::badGateway(tcp::socket& s, unsigned version) {
  Response w{http::status::bad_gateway, version == 10 ? 10u : 11u};
  w.set(http::field::content_type, "text/html; charset=utf-8");
  Snapshot now = panel.env.app.snapshot();
  const App& app = panel.env.app;
  w.body() = unreachablePage(now.phase, now.errMsg, !app.gui || !app.gui->headless());
  guardDocument(w);
  w.prepare_payload();
  w.keep_alive(false);
  beast::error_code ec;
  co_await http::async_write(s, w, onError(ec));
}

// A client that stops reading (a phone gone to sleep) must not hold an exchange and
// its chat-server connection for ever: a write step that moves nothing within the
// limit closes the client's socket, which fails the step. Any progress starts the
// limit afresh, so answers that keep flowing are never cut. A zero limit guards nothing.
class StallGuard {
 public:
  StallGuard(tcp::socket& sock, std::chrono::milliseconds limit) : timer_(sock.get_executor()) {
    if (limit <= std::chrono::milliseconds::zero()) return;
    timer_.expires_after(limit);
    // the step may end just as the timer fires: `done` keeps that late handler away
    // from a socket that may be gone by then
    timer_.async_wait([done = done_, &sock](beast::error_code ec) {
      if (ec || *done) return;
      beast::error_code ignore;
      sock.close(ignore);
    });
  }
  ~StallGuard() { *done_ = true; }
  StallGuard(const StallGuard&) = delete;
  StallGuard& operator=(const StallGuard&) = delete;

 private:
  std::shared_ptr<bool> done_ = std::make_shared<bool>(false);
  asio::steady_timer timer_;
};

static bool socketFull(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Two pieces of bytes in one write (a header and the body after it), all of them or an error. As
// timedWrite does, a socket that does not block is written at once; only a full one waits, guarded.
static awaitable<beast::error_code> timedSend(tcp::socket& to, asio::const_buffer a, asio::const_buffer b,
                                              std::chrono::milliseconds limit) {
  beast::error_code ec;
  while (a.size() + b.size() > 0 && !ec) {
    std::array<asio::const_buffer, 2> both{a, b};
    size_t n = 0;
    if (to.non_blocking()) {
      n = to.write_some(both, ec);
      if (socketFull(ec)) ec = {};
    }
    if (n == 0 && !ec) {
      StallGuard g(to, limit);
      n = co_await to.async_write_some(both, onError(ec));
    }
    size_t fromA = std::min(n, a.size());
    a += fromA;
    b += n - fromA;
  }
  co_return ec;
}

static awaitable<beast::error_code> timedSend(tcp::socket& to, asio::const_buffer b, std::chrono::milliseconds limit) {
  co_return co_await timedSend(to, b, asio::const_buffer{}, limit);
}

// A header as one piece of text, byte for byte as Beast's serializer writes it, which hands the
// socket a buffer per field and walks them all at each step.
static void headerText(const http::request_header<>& h, std::string& out) {
  out.clear();
  out.append(sv(h.method_string())).append(" ").append(sv(h.target()));
  out.append(h.version() == 10 ? std::string_view(" HTTP/1.0\r\n") : std::string_view(" HTTP/1.1\r\n"));
  for (const auto& f : h) out.append(sv(f.name_string())).append(": ").append(sv(f.value())).append("\r\n");
  out.append("\r\n");
}

static void headerText(const http::response_header<>& h, std::string& out) {
  out.clear();
  unsigned code = h.result_int();
  out.append(h.version() == 10 ? std::string_view("HTTP/1.0 ") : std::string_view("HTTP/1.1 "));
  out.push_back(static_cast<char>('0' + code / 100 % 10));
  out.push_back(static_cast<char>('0' + code / 10 % 10));
  out.push_back(static_cast<char>('0' + code % 10));
  out.push_back(' ');
  std::string_view reason = sv(h.reason());
  out.append(reason.empty() ? sv(http::obsolete_reason(h.result())) : reason).append("\r\n");
  for (const auto& f : h) out.append(sv(f.name_string())).append(": ").append(sv(f.value())).append("\r\n");
  out.append("\r\n");
}

// A message through its serializer, up to the end of its header or as far as it has
// body (need_buffer then, as Beast's own writes answer). A step is first tried at once
// on a socket that does not block: with room in it (the usual case) that costs neither
// a round through the event loop nor a timer. Only a full socket waits, guarded.
template <class Serializer>
static awaitable<beast::error_code> timedWrite(tcp::socket& to, Serializer& sr, std::chrono::milliseconds limit,
                                               bool headerOnly = false) {
  beast::error_code ec;
  if (headerOnly) sr.split(true);
  while (!ec && !(headerOnly ? sr.is_header_done() : sr.is_done())) {
    if (to.non_blocking()) {
      http::write_some(to, sr, ec);
      if (!socketFull(ec)) continue;
      ec = {};
    }
    StallGuard g(to, limit);
    co_await http::async_write_some(to, sr, onError(ec));
  }
  co_return ec;
}

static awaitable<beast::error_code> writeAnswer(tcp::socket& s, Response& w, bool headOnly,
                                                std::chrono::milliseconds limit) {
  // HEAD: the length the body would have, and no body: one after the header would be
  // read as the start of the next answer
  if (headOnly) w.prepare_payload();
  http::response_serializer<http::string_body> sr(w);
  co_return co_await timedWrite(s, sr, limit, headOnly);
}

struct Tunnel {
  tcp::socket a, b;
  Panel::Server::PeerHolds holds;  // a socket of another machine keeps its places while it lives
};

// limit: the write time-out towards `to` (zero towards the chat server).
static awaitable<void> pump(std::shared_ptr<Tunnel> keep, tcp::socket& from, tcp::socket& to, std::string first,
                           std::chrono::milliseconds limit) {
  (void)keep;  // both sockets live until both directions end
  beast::error_code ec;
  if (!first.empty()) ec = co_await timedSend(to, asio::buffer(first), limit);
  std::vector<char> b(16 * 1024);
  while (!ec) {
    size_t n = co_await from.async_read_some(asio::buffer(b), onError(ec));
    if (ec) break;
    ec = co_await timedSend(to, asio::buffer(b.data(), n), limit);
  }
  beast::error_code ignore;
  if (ec == asio::error::eof) {
    to.shutdown(tcp::socket::shutdown_send, ignore);  // pass the half-close on
  } else {
    from.close(ignore);  // a reset or a failed write ends both directions
    to.close(ignore);
  }
}

// The next piece of a message's body into the relay buffer: how many bytes came
// (none when only framing came, such as a chunk's size line, or at the end).
// limit: how long a read may bring nothing before `from` is closed (zero: no limit).
template <bool isRequest>
static awaitable<std::pair<size_t, beast::error_code>> readPiece(tcp::socket& from, beast::flat_buffer& buf,
                                                                 http::parser<isRequest, http::buffer_body>& p,
                                                                 Piece& piece,
                                                                 std::chrono::milliseconds limit = {}) {
  auto& body = p.get().body();
  body.data = piece.data();
  body.size = piece.size();
  beast::error_code ec;
  // What the buffer holds already (a small answer comes with its header) is parsed here: Beast's
  // read would parse the same bytes, then go round the event loop once before it returns.
  if (buf.size() > 0) {
    buf.consume(p.put(buf.data(), ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec != http::error::need_more) co_return std::pair{piece.size() - body.size, ec};
    ec = {};
  }
  std::optional<StallGuard> stall;
  if (limit > std::chrono::milliseconds::zero()) stall.emplace(from, limit);
  co_await http::async_read_some(from, buf, p, onError(ec));
  if (ec == http::error::need_buffer) ec = {};
  co_return std::pair{piece.size() - body.size, ec};
}

// n bytes on as the message's next body piece; more: whether others follow.
template <bool isRequest>
static awaitable<beast::error_code> writePiece(tcp::socket& to, http::serializer<isRequest, http::buffer_body>& sr,
                                               void* data, size_t n, bool more, std::chrono::milliseconds limit) {
  // Beast hands a buffer body's message back const; every serializer here is built over
  // a message of our own that is not, and the body's pointer is how pieces go out
  auto& body = const_cast<http::buffer_body::value_type&>(sr.get().body());
  body.data = n ? data : nullptr;
  body.size = n;
  body.more = more;
  beast::error_code ec = co_await timedWrite(to, sr, limit);
  if (ec == http::error::need_buffer) ec = {};
  co_return ec;
}

// The rest of a message's body from one side to the other, each piece written on as
// soon as it is read (with the header, when that is not out yet), then the end of the
// message; (read error, write error). limit: the write time-out towards `to`;
// readLimit: the stall limit of the reads from `from`.
template <bool isRequest>
static awaitable<std::pair<beast::error_code, beast::error_code>> relay(
    tcp::socket& from, beast::flat_buffer& fromBuf, http::parser<isRequest, http::buffer_body>& p,
    tcp::socket& to, http::serializer<isRequest, http::buffer_body>& sr, Piece& piece,
    std::chrono::milliseconds limit, std::chrono::milliseconds readLimit = {}) {
  while (!p.is_done()) {
    auto [n, readErr] = co_await readPiece(from, fromBuf, p, piece, readLimit);
    if (readErr) co_return std::pair{readErr, beast::error_code{}};
    // Beast's serializer must not be handed an empty piece before the header is out
    if (n == 0) continue;
    if (auto writeErr = co_await writePiece(to, sr, piece.data(), n, !p.is_done(), limit))
      co_return std::pair{beast::error_code{}, writeErr};
  }
  beast::error_code ec;
  if (!sr.is_done()) ec = co_await writePiece(to, sr, nullptr, 0, false, limit);
  co_return std::pair{beast::error_code{}, ec};
}

static std::string leftover(beast::flat_buffer& b) { return beast::buffers_to_string(b.data()); }

// Idle upstream connections: a few per loop and endpoint, none older than the
// chat server's own keep-alive (uvicorn closes an idle one after 5 s).
static constexpr size_t kIdlePerEndpoint = 16;
static constexpr auto kIdleFor = 4s;

// Open and quiet: no end of stream and no stray bytes waiting.
static bool stillOpen(tcp::socket& sock) {
  beast::error_code ec;
  char c;
  if (!sock.non_blocking()) sock.non_blocking(true, ec);  // as the proxy's sockets are kept
  if (ec) return false;
  sock.receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
  return socketFull(ec);
}

std::optional<tcp::endpoint> Panel::Server::chatTarget(size_t loop) {
  Target& t = targets[loop];
  std::uint64_t version = panel.env.app.endpointsVersion();
  if (version != t.version) {
    t.ep = panel.proxyTarget();  // newer than the version read at worst: the next request takes it again
    t.version = version;
  }
  return t.ep;
}

std::optional<tcp::socket> Panel::Server::takeIdle(size_t loop, const tcp::endpoint& ep) {
  auto& q = idle[loop];
  auto now = std::chrono::steady_clock::now();
  while (!q.empty() && now - q.front().since > kIdleFor) q.pop_front();
  for (size_t i = q.size(); i-- > 0;) {
    if (q[i].ep != ep) continue;
    tcp::socket sock = std::move(q[i].sock);
    q.erase(q.begin() + static_cast<std::ptrdiff_t>(i));
    if (stillOpen(sock)) return sock;
  }
  return std::nullopt;
}

void Panel::Server::putIdle(size_t loop, const tcp::endpoint& ep, tcp::socket sock) {
  if (stopping) return;
  auto& q = idle[loop];
  size_t same = 0;
  for (const auto& e : q) same += e.ep == ep;
  if (same >= kIdlePerEndpoint) {
    for (auto it = q.begin(); it != q.end(); ++it)
      if (it->ep == ep) {
        q.erase(it);
        break;
      }
  }
  q.push_back(Idle{ep, std::move(sock), std::chrono::steady_clock::now()});
}

static bool isHtml(const http::response_header<>& h) {
  return beast::iequals(h[http::field::content_type].substr(0, 9), "text/html");
}

// What the chat serves under its API is a user's file or an answer, never its own page. A
// document among them (a page uploaded to a chat, a drawing) would run on the panel's origin
// and read what its page keeps (the local key, the chat's token): it gets an origin of its
// own, as the chat's frames for such files already give it.
static void sandboxServedDocument(const std::string& path, http::response_header<>& h) {
  if (path.rfind("/api/", 0) != 0 && path.rfind("/cache/", 0) != 0) return;
  std::string type(h[http::field::content_type]);
  type = lower(trim(type.substr(0, type.find(';')), " \t"));
  static const std::string_view scripted[] = {"", "text/html", "application/xhtml+xml", "image/svg+xml",
                                              "text/xml", "application/xml"};
  if (std::find(std::begin(scripted), std::end(scripted), type) != std::end(scripted))
    h.insert("Content-Security-Policy", "sandbox allow-scripts allow-forms allow-popups allow-downloads");
}

static bool replayable(http::verb m) {
  return m == http::verb::get || m == http::verb::head || m == http::verb::options;
}

// One proxied exchange in steps: the browser's request forwarded to the chat server
// over a kept or fresh connection, then the answer back: a two-way tunnel for an
// upgrade, an HTML page with the frame guard put in, or anything else streamed.
struct Panel::Server::Exchange {
  Exchange(Server& server, tcp::socket& client, beast::flat_buffer& clientBuf,
           http::request_parser<http::empty_body>& hp, Piece& relayPiece, beast::flat_buffer& upBuf, size_t eventLoop,
           PeerHolds& peerHolds)
      : srv(server), s(client), buf(clientBuf), piece(relayPiece), loop(eventLoop), holds(peerHolds), rp(std::move(hp)),
        req(rp.get()), up(client.get_executor()), ubuf(upBuf), head(relayPiece.head),
        limit(server.panel.env.writeTimeout) {
    rp.body_limit(kNoLimit);
    // Beast reads as much as the buffer has room for: an empty one reads 512 bytes at a
    // time, so a small answer took three reads and three writes on to the browser
    if (ubuf.capacity() < kPiece) ubuf.reserve(kPiece);
    version = req.version();
    clientKeep = req.keep_alive();
    headOnly = req.method() == http::verb::head;
    bodyless = rp.is_done();
    // the chat server reads an upgrade that carries a body without its body (a WebSocket one the
    // decision refuses): such a request goes on as a plain one, which the chat reads whole
    upgrade = isUpgrade(req) && bodyless;
  }

  // Whether the browser's connection goes on with its next request.
  awaitable<bool> run(const std::string& remote);

 private:
  enum class Attempt { answered, again, unreachable, browserGone, unreadable };
  awaitable<bool> continueIfAsked();
  void forward(const std::string& remote);
  awaitable<Attempt> connect();
  awaitable<Attempt> attempt(bool mayReuse);
  awaitable<bool> tunnel();
  awaitable<std::optional<bool>> rewriteHtml(std::string& pending);
  awaitable<bool> stream(std::string& pending);
  awaitable<bool> streamPlain(std::string& pending);
  void giveBack();

  Server& srv;
  tcp::socket& s;  // the browser
  beast::flat_buffer& buf;
  Piece& piece;
  size_t loop;
  PeerHolds& holds;
  http::request_parser<http::buffer_body> rp;
  http::request<http::buffer_body>& req;
  unsigned version = 11;
  bool clientKeep = false, upgrade = false, headOnly = false, bodyless = false;
  tcp::endpoint target;
  tcp::socket up;  // the chat server
  beast::flat_buffer& ubuf;
  std::optional<http::response_parser<http::buffer_body>> answer;
  bool upKeep = false;
  std::string& head;  // a header as it goes out, when it goes out as text
  const std::chrono::milliseconds limit;  // the write time-out towards the browser
};

awaitable<bool> Panel::Server::proxy(tcp::socket& s, beast::flat_buffer& buf,
                                     http::request_parser<http::empty_body>& hp, const std::string& remote,
                                     Piece& piece, beast::flat_buffer& upBuf, size_t loop, PeerHolds& holds) {
  Exchange x(*this, s, buf, hp, piece, upBuf, loop, holds);
  co_return co_await x.run(remote);
}

awaitable<bool> Panel::Server::Exchange::run(const std::string& remote) {
  auto t = srv.chatTarget(loop);
  if (!t) {
    co_await srv.badGateway(s, version);
    co_return false;
  }
  target = *t;
  if (!co_await continueIfAsked()) co_return false;
  forward(remote);
  switch (co_await connect()) {
    case Attempt::browserGone:
      co_return false;
    case Attempt::unreadable:
      co_await badRequest(s);
      co_return false;
    case Attempt::unreachable:
    case Attempt::again:
      co_await srv.badGateway(s, version);
      co_return false;
    case Attempt::answered:
      break;
  }
  auto& res = answer->get();
  std::string path = percentDecode(std::string(req.target().substr(0, req.target().find('?'))));
  srv.panel.chatAnswered(req, req.method(), path, res.result_int(), remote);
  // back to the pool only when both messages ended cleanly and nothing follows
  upKeep = !upgrade && res.keep_alive() && !answer->need_eof();
  res.version(version == 10 ? 10 : 11);
  if (upgrade && res.result() == http::status::switching_protocols) co_return co_await tunnel();
  dropHopByHop(res, false);
  sandboxServedDocument(path, res);
  guardDocument(res);
  std::string pending;
  if (isHtml(res))
    if (auto ended = co_await rewriteHtml(pending)) co_return *ended;
  co_return co_await stream(pending);
}

// A client that waits for "100 Continue" before its body gets it from us; the chat
// server gets the body at once, so it is not asked for an interim answer either.
awaitable<bool> Panel::Server::Exchange::continueIfAsked() {
  bool expects = !bodyless && beast::iequals(req[http::field::expect], "100-continue");
  req.erase(http::field::expect);
  if (!expects) co_return true;
  static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
  beast::error_code ec;
  co_await asio::async_write(s, asio::buffer(kContinue, sizeof kContinue - 1), onError(ec));
  co_return !ec;
}

// The request as the chat server gets it: hop-by-hop headers out, forwarding headers
// in, pages asked for uncompressed (so they can be rewritten), always HTTP/1.1; the
// cookies as the panel read them, the studio's own credentials out, and the
// key of the chat's door in.
void Panel::Server::Exchange::forward(const std::string& remote) {
  bool page = containsNoCase(sv(req[http::field::accept]), "text/html");  // before Connection may name Accept
  dropHopByHop(req, upgrade);
  req.erase(kLocalKeyHeader);
  req.set(kChatKeyHeader, chatKey());
  // the panel's reading of the page's origin, never a caller's own word for it
  std::string origin = trim(std::string(req[http::field::origin]), " \t");
  req.erase(kOwnOriginHeader);
  if (!origin.empty() && lower(origin) == "http://" + lower(std::string(req[http::field::host])))
    req.set(kOwnOriginHeader, origin);
  req.set("X-Forwarded-For", forwardedFor(req, remote));  // no longer than the decision let pass
  req.set("X-Forwarded-Host", req[http::field::host]);  // set copies the value before it changes anything
  req.set("X-Forwarded-Proto", "http");
  if (page) req.erase(http::field::accept_encoding);
  req.version(11);
  if (upgrade) req.set(http::field::connection, "Upgrade");  // else HTTP/1.1's keep-alive
}

// A pooled connection the chat server closed meanwhile: one more try on a fresh one
// when nothing of the request went out, or when it has no body and asks nothing to
// change (the server answered nothing, so it may have read nothing).
awaitable<Panel::Server::Exchange::Attempt> Panel::Server::Exchange::connect() {
  Attempt a = co_await attempt(!upgrade);
  if (a == Attempt::again) a = co_await attempt(false);
  co_return a;
}

// One try: a connection, the request with its body streamed, the answer's header.
awaitable<Panel::Server::Exchange::Attempt> Panel::Server::Exchange::attempt(bool mayReuse) {
  std::optional<tcp::socket> pooled;
  if (mayReuse) pooled = srv.takeIdle(loop, target);
  bool reused = pooled.has_value();
  beast::error_code ec;
  if (reused) {
    up = std::move(*pooled);
  } else {
    beast::error_code ignore;
    up.close(ignore);
    openCloseOnExec(up, target.protocol(), ec);
    if (!ec) {
      StallGuard g(up, 10s);  // a connect that hangs: the socket closed ends it
      co_await up.async_connect(target, onError(ec));
    }
    if (ec) co_return Attempt::unreachable;
    up.set_option(tcp::no_delay(true), ec);
    up.non_blocking(true, ec);  // writes are tried at once (timedWrite)
  }

  bool headerOut = false;
  if (bodyless && !req.chunked()) {
    headerText(req, head);
    ec = co_await timedSend(up, asio::buffer(head), {});
  } else {
    http::request_serializer<http::buffer_body> sr(req);
    if (!bodyless) {
      ec = co_await timedWrite(up, sr, {}, true);
      headerOut = !ec;
    }
    if (!ec) {
      // a body that stops coming holds the chat server's connection: dropped after the stall limit
      auto [readErr, writeErr] = co_await relay(s, buf, rp, up, sr, piece, {}, srv.panel.env.bodyStall);
      // a body Beast cannot read is the request's fault, answered as its header's would be
      if (readErr) co_return malformed(readErr) ? Attempt::unreadable : Attempt::browserGone;
      ec = writeErr;
      headerOut = headerOut || !ec;
    }
  }
  if (ec) co_return reused && !headerOut ? Attempt::again : Attempt::unreachable;

  // interim answers (100, 102, 103) are not the answer: the final one follows
  ubuf.clear();
  do {
    answer.emplace();
    answer->body_limit(kNoLimit);
    answer->header_limit(kHeaderLimit);
    if (headOnly) answer->skip(true);
    co_await readHeaderOf(up, ubuf, *answer, ec);
  } while (!ec && answer->get().result_int() / 100 == 1 &&
           answer->get().result() != http::status::switching_protocols);
  if (!ec) co_return Attempt::answered;
  bool silent = ec == http::error::end_of_stream || ec == asio::error::connection_reset || ec == asio::error::eof;
  co_return reused && silent && bodyless && replayable(req.method()) ? Attempt::again : Attempt::unreachable;
}

// An accepted upgrade: the answer's header, then both sockets to a two-way pump.
awaitable<bool> Panel::Server::Exchange::tunnel() {
  http::response_serializer<http::buffer_body> rs(answer->get());
  if (co_await timedWrite(s, rs, limit, true)) co_return false;
  auto ex = s.get_executor();
  auto t = std::make_shared<Tunnel>(Tunnel{std::move(s), std::move(up), std::move(holds)});
  asio::co_spawn(ex, pump(t, t->a, t->b, leftover(buf), {}), asio::detached);
  asio::co_spawn(ex, pump(t, t->b, t->a, leftover(ubuf), limit), asio::detached);
  co_return false;
}

// HTML pages vary with the frame and are not cached; a whole page of 200 without
// encoding gets the frame guard. nullopt: the answer streams on (pending then holds
// what was read of a page over the rewrite limit); else the exchange ended, and
// whether the browser's connection goes on.
awaitable<std::optional<bool>> Panel::Server::Exchange::rewriteHtml(std::string& pending) {
  auto& res = answer->get();
  std::string vary(res[http::field::vary]);
  res.set(http::field::vary, vary.empty() ? "Sec-Fetch-Dest" : vary + ", Sec-Fetch-Dest");
  res.set(http::field::cache_control, "no-cache");
  bool tooBig = res.has_content_length() && res.payload_size() && *res.payload_size() > kRewriteLimit;
  if (res.result() != http::status::ok || !res[http::field::content_encoding].empty() || headOnly || tooBig)
    co_return std::nullopt;
  while (!answer->is_done() && pending.size() <= kRewriteLimit) {
    auto [n, ec] = co_await readPiece(up, ubuf, *answer, piece);
    if (ec) {
      co_await srv.badGateway(s, version);
      co_return false;
    }
    pending.append(piece.data(), n);
  }
  if (!answer->is_done() || pending.size() > kRewriteLimit) co_return std::nullopt;  // sent on as it came
  Response w{res.result(), res.version()};
  for (const auto& f : res)
    if (f.name() != http::field::content_length && f.name() != http::field::transfer_encoding)
      w.insert(f.name_string(), f.value());
  w.body() = withFrameGuard(std::move(pending));
  w.prepare_payload();
  w.keep_alive(clientKeep);
  giveBack();
  http::response_serializer<http::string_body> out(w);
  co_return !co_await timedWrite(s, out, limit) && clientKeep;
}

// Everything else streams, each piece sent on as it arrives.
awaitable<bool> Panel::Server::Exchange::stream(std::string& pending) {
  auto& res = answer->get();
  if (!res.chunked() && !res.has_content_length() && !answer->is_done()) {
    if (version >= 11)
      res.chunked(true);
    else
      clientKeep = false;
  }
  res.keep_alive(clientKeep);
  if (!res.chunked()) co_return co_await streamPlain(pending);
  http::response_serializer<http::buffer_body> rs(res);
  // The header goes alone unless body bytes came with it: those go in one write with it.
  if (headOnly || !pending.empty() || answer->is_done() || ubuf.size() == 0) {
    if (co_await timedWrite(s, rs, limit, true)) co_return false;
    if (headOnly) {
      giveBack();
      co_return clientKeep;
    }
  }
  if (!pending.empty() && co_await writePiece(s, rs, pending.data(), pending.size(), true, limit)) co_return false;
  auto [readErr, writeErr] = co_await relay(up, ubuf, *answer, s, rs, piece, limit);
  // a read error is an answer cut short upstream: the browser sees the cut
  beast::error_code ec = readErr ? readErr : writeErr;
  if (!ec) giveBack();
  co_return !ec && clientKeep;
}

// An answer without chunks: its body goes on as the bytes came, each piece in one write with what
// is still to go of the header.
awaitable<bool> Panel::Server::Exchange::streamPlain(std::string& pending) {
  headerText(answer->get(), head);
  asio::const_buffer header = asio::buffer(head);
  // the header goes alone unless body bytes came with it, as in stream
  if (headOnly || !pending.empty() || answer->is_done() || ubuf.size() == 0) {
    if (co_await timedSend(s, header, limit)) co_return false;
    header = {};
    if (headOnly) {
      giveBack();
      co_return clientKeep;
    }
  }
  if (!pending.empty() && co_await timedSend(s, asio::buffer(pending), limit)) co_return false;
  while (!answer->is_done()) {
    auto [n, readErr] = co_await readPiece(up, ubuf, *answer, piece);
    if (readErr) co_return false;  // an answer cut short upstream: the browser sees the cut
    if (n == 0) continue;
    if (co_await timedSend(s, header, asio::buffer(piece.data(), n), limit)) co_return false;
    header = {};
  }
  if (header.size() > 0 && co_await timedSend(s, header, limit)) co_return false;
  giveBack();
  co_return clientKeep;
}

void Panel::Server::Exchange::giveBack() {
  if (upKeep && answer->is_done() && ubuf.size() == 0) srv.putIdle(loop, target, std::move(up));
}

}  // namespace tavro
