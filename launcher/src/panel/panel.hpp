#pragma once
// The control panel's server: its routes, the chat proxy, access and the listen loop.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <unordered_map>

#include "chat/learning.hpp"
#include "chat/printers.hpp"
#include "core/app.hpp"
#include "core/install_jobs.hpp"
#include "hardware/card.hpp"
#include "hardware/gamepause.hpp"
#include "hardware/gpuhealth.hpp"
#include "hardware/live.hpp"
#include "panel/http.hpp"
#include "panel/jobs.hpp"
#include "panel/peers.hpp"
#include "panel/settings.hpp"
#include "panel/signin_guard.hpp"
#include "services/progress.hpp"
#include "tavro/platform/desktop.hpp"
#include "tavro/platform/netif.hpp"

namespace tavro {

class HttpClient;
class ModelsPage;
class GpuReportFeed;

// The launcher's parts the state document reads; a missing one reads as empty.
struct StudioParts {
  Card* card = nullptr;
  LiveFeed* live = nullptr;
  GamePause* gamePause = nullptr;
  DownloadTracker* downloads = nullptr;
  Learning* learning = nullptr;
  std::function<size_t()> queuedCount;                    // model downloads waiting
  std::function<std::string(const Config&)> localModel;  // the local chat model's tag
};

// What the actions set in motion; an empty one does nothing (or refuses, where named).
struct ActionHooks {
  std::function<void()> startAll, stopAll, restart, repair;
  std::function<Error(bool on)> setGPUPause;  // else: the game pause's own switch, or the setting alone
  using JobWork = std::function<Result<std::string>(const JobBoard::Progress&, const CancelToken& quit)>;
  JobWork updateLLM, updateModels;
  std::function<Result<std::string>(const std::string& link)> addFromHF;
  std::function<std::string(const std::string& key)> openRouterKeyInfo, xaiKeyInfo;  // else the providers'
  std::function<std::vector<Slicer>(bool rescan)> slicers;                            // else the cached detection
  std::function<void()> sendPrinterValves;  // run on a thread of its own
};

// What the panel takes from the launcher around it.
struct PanelEnv {
  App& app;
  SystemPrompts* prompts = nullptr;
  // Provisions the chat server again; the chat's refusal, if any.
  std::function<Error()> refreshChatModels;
  // The card health report (raw included); nullptr answers that there is none.
  std::function<std::shared_ptr<const gpuHealthReport>()> gpuReport;
  HttpClient* http = nullptr;  // the role check's client; nullptr: libcurl
  std::chrono::milliseconds watchEvery{2000}, retryAfter{30000}, headerTimeout{20000};
  // A write to a client of the chat proxy that makes no progress for this long ends
  // the exchange (or socket) and its chat-server connection.
  std::chrono::milliseconds writeTimeout{60000};
  // A request body sent through the chat proxy that brings nothing for this long is
  // dropped with its exchange, as a stalled write is.
  std::chrono::milliseconds bodyStall{30000};
  // What one other machine may hold at once (this machine's callers are not counted).
  size_t peerConnections = 64, peerExchanges = 32;
  // Whether a connection's peer is this machine; nullptr: a loopback address. Tests name
  // one of the loopback addresses as another machine.
  std::function<bool(const std::string& remote)> localPeer = nullptr;
  // How long the card report's route waits for a first report being read.
  std::chrono::milliseconds gpuWait{1500};
  size_t rolesKept = 4096;  // the chat server's answers on tokens kept at most
  // The role checks of tokens not yet known one device on the network may set off, filling again
  // over the period (a phone's one token is asked once per ten seconds).
  size_t lookupsPerDevice = 8;
  std::chrono::seconds lookupPeriod{10};
  SignInGuard::Limits signInLimits = {};
  SettingsHooks settings = {};  // what saving the settings sets in motion
  ModelsPage* models = nullptr;  // the models route (nullptr: not in this build)
  StudioParts parts = {};
  ActionHooks actions = {};
  platform::Desktop* desktop = nullptr;  // nullptr: the system's
  Updates* updates = nullptr;            // nullptr: this build's stand-in
};

// The caller as the routes see it.
struct access {
  std::string role;
  bool local = false;
  // the chat server could not say who the caller is (stopped, starting): no sign-in would help
  bool chatDown = false;
  bool admin() const { return role == "admin"; }
};

// A route's refusal of a caller without the rights it needs: status and text, or, when the
// chat server could not be asked, 503 saying that the chat is not running.
void refuseCaller(Response& w, const access& a, int status, const std::string& text);

class Panel {
 public:
  // Makes the per-run key; call before any panel thread runs.
  explicit Panel(PanelEnv env);
  ~Panel();

  // The listen loop; returns only when the process quits.
  void serve();
  // Adds or replaces a route before serve().
  void route(const std::string& path, Handler h) { router_.handle(path, std::move(h)); }

  access who(const PanelRequest& r);
  // The local administrator's key (kLocalKeyHeader) on a loopback connection.
  bool localAdmin(const PanelRequest& r) const;
  // Where a request is answered: the local caller's (the panel's page with the local key) on lanes
  // of its own (Local at once, LocalWaits when it may wait on another server: a provider, a hub),
  // another caller on this machine's on the next two (Here, HereWaits), a device's on the network on
  // the last two (Routes at once, OtherWaits for a token not yet known and their slow work), so no
  // other caller ever holds the local ones, and only the network's give way when the processor is short.
  enum class Lane { Local, LocalWaits, Here, HereWaits, Routes, OtherWaits };
  Lane laneOf(const PanelRequest& r);
 private:
  // The lane by the key and the request alone: Local, LocalWaits, Routes or OtherWaits.
  Lane networkLane(const PanelRequest& r);
 public:
  // Whether a connection's peer is this machine (PanelEnv::localPeer).
  bool fromThisMachine(const std::string& remote) const;
  // Whether the request may have its bearer token checked with the chat server: always for a token
  // the panel knows, else within the device's budget of lookups.
  bool mayLookUp(const PanelRequest& r);
  // The refusal of a caller the header alone shows may not use the route (not the local caller, and
  // no token, or one the chat has named and that is not enough), as the route words
  // it; false when the route decides (a token not yet known, a caller who may). Its body, up to a
  // megabyte, is then never read.
  bool refuseUnread(const http::request_header<>& h, const std::string& path, const std::string& remote, Response& w);
  // The routes that read a request's body; any other answers from the header, its body unread.
  static bool takesBody(const std::string& path, http::verb method);
  // chatDown, when given, is set when the chat server gave no answer on the token.
  std::string panelRole(const PanelRequest& r, bool* chatDown = nullptr);
  // The local sign-in address of a path, with a fresh one-use code (never the cookie's key).
  std::string LocalAppURL(const std::string& path);
  // The chat user behind the request's bearer token ("id", "name"), asked afresh; none on failure.
  std::optional<std::pair<std::string, std::string>> chatUser(const PanelRequest& r);
  // The state document as the caller sees it.
  // uid: the chat user's id, whose own queue rows and chat work the document shows whole
  ojson stateDocument(const access& a, const std::string& uid = "");
  const std::string& localToken() const { return localToken_; }
  // Whether the Host header names this machine.
  bool hostAllowed(const std::string& host);
  // The refusal of a request before any route (status and text), or status 0 to go on:
  // a Host naming another site, or a caller from another machine while sign-in is off.
  std::pair<int, std::string> gate(const std::string& host, const std::string& remote);
  // The same, for a caller whose address the connection has already judged.
  std::pair<int, std::string> gate(const std::string& host, bool localCaller);

  // The chat's own routes as the proxy passes them (panel/signin_guard.hpp): the refusal of a
  // request before it goes on (status 0 to go on), and what the chat server's answer tells.
  // email: what a sign-in's body names.
  std::pair<int, std::string> chatRefusal(const http::fields& h, http::verb method, const std::string& path,
                                          const std::string& remote, const std::string& email = "");
  // The Cookie header as the chat server gets it: the cookies as the panel read them, without its
  // own ("" for none); tooLarge: that header would pass a field's size (the request then goes nowhere).
  struct ChatCookies {
    std::string header;
    bool tooLarge = false;
  };
  static ChatCookies chatCookies(const http::fields& h);

  // What one connection knows of its caller when a request's header is in.
  struct Caller {
    std::string remote;
    bool local = false;
    bool knownHost = false;     // the Host is the one this connection already found to name this machine
    bool exchangeHeld = true;   // the caller's share of exchanges had room for this one
  };
  // What the panel does with one request, decided once from its header (and a sign-in's body).
  struct Decision {
    enum class Act { refuse, holdSignIn, chat, route };
    Act act = Act::refuse;
    Response answer;       // refuse: the whole answer
    bool keep = false;     // refuse: whether the connection goes on after it
    bool drain = false;    // refuse: a body that may still come is dropped, a little, before closing
    std::string steadyHost;  // a Host the connection may take as this machine's from now on
    ChatCookies cookies;   // chat: the cookies as they go on
    const Handler* handler = nullptr;  // route
    enum class Body { none, read, tooLarge };
    Body body = Body::none;  // route: what of the body it gets
  };
  // length: the body's declared length, if any; bodyDone: the header is the whole request.
  Decision decide(const http::request<http::empty_body>& h, const Caller& c, std::optional<std::uint64_t> length,
                  bool bodyDone);
  // A held sign-in once its body is in: held is the hold's refusal (0 for none), email what it names.
  Decision decideSignIn(const http::request<http::empty_body>& h, const Caller& c, int held, const std::string& email);
  void chatAnswered(const http::fields& h, http::verb method, const std::string& path, int status,
                    const std::string& remote);
  void keepWhoGetsIn(const std::string& token);

  // Where the listen loop is now ("" before it listens), for tests.
  std::string listening() const;
  // The BIND_HOST address the machine no longer holds, while the panel listens on loopback in its
  // place; "" otherwise.
  std::string bindFallback() const;

  PanelEnv env;
  JobBoard jobs;
  struct Server;  // one listener and its connections (panel/server.cpp)

 private:
  void buildRoutes();
  void localLogin(const PanelRequest& r, Response& w);
  void apiPrompt(const PanelRequest& r, Response& w);
  void apiGPU(const PanelRequest& r, Response& w);
  void panelState(const PanelRequest& r, Response& w);
  void panelQueue(const PanelRequest& r, Response& w);
  void apiAction(const PanelRequest& r, Response& w);

  // Takes a code LocalAppURL handed out, when it is still good.
  bool takeSignInCode(const std::string& code);
  // Whether the chat server's answer for a token is still remembered.
  bool roleKnown(const std::string& token);

  std::string localToken_;
  std::mutex codesMu_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> codes_;
  Router router_;
  std::mutex roleMu_;
  // what the chat server said of a token: the role ("" when refused or failed), the account, until when
  struct knownCaller {
    std::string role, id, name;
    std::chrono::steady_clock::time_point until;
    bool down = false;  // no answer: the chat server was stopped or starting
    std::chrono::steady_clock::time_point at{};  // when the chat server was asked
  };
  std::unordered_map<std::string, knownCaller> roles_;
  LookupBudget lookups_{env.lookupsPerDevice, env.lookupPeriod};
  // The chat server's answer for a token while it is remembered; a "no answer" only until the chat
  // server has answered anything since.
  std::optional<knownCaller> remembered(const std::string& token);
  // Notes that the chat server answered now.
  void chatHeard();
  // Whether the chat server answers its health check now (false while another request asks; the
  // request's thread waits on it).
  bool chatAnswersNow();
  std::atomic<std::chrono::steady_clock::rep> chatHeardAt_{0};
  std::atomic<bool> probing_{false};
  std::shared_ptr<SignInGuard> signIns_;
  std::optional<asio::ip::tcp::endpoint> proxyTarget();
  std::mutex proxyMu_;  // the proxy slot
  std::string proxyText_;
  std::optional<asio::ip::tcp::endpoint> proxyEp_;
  std::mutex hostsMu_;
  std::vector<std::string> hosts_;
  std::chrono::steady_clock::time_point hostsAt_{};
  mutable std::mutex listenMu_;
  std::string listening_;
  std::string bindFallback_;
  std::unique_ptr<GpuReportFeed> gpuFeed_;  // the card report, read off the route threads
  friend struct Server;
};

// Listen address: BIND_HOST as stored and PANEL_PORT trimmed (its default when empty or
// not a port); a host holding ":" goes in brackets.
std::string panelAddr(const Config& cfg);
std::string panelPort(const Config& cfg);
// The warning for a PANEL_PORT that is set but no port; "" when there is none.
std::string panelPortWarning(const Config& cfg);
// Who listens on a port, as a text for the user ("" when nobody does).
std::string portHolder(int port);
// What users open: the LAN address when BIND_HOST is "0.0.0.0", else the loopback one.
std::string panelURL(const Config& cfg);
std::string lanIP();
// The private IPv4 address a phone on the LAN reaches, from the machine's interfaces in their
// order (virtual switches, containers, VMs and VPNs skipped); hostName when none has one.
std::string lanIPOf(const std::vector<platform::NetInterface>& interfaces, const std::string& hostName);
std::string lanURL(const Config& cfg);
bool isLoopback(const std::string& remote);
// The local key goes only in this header, which the panel's page sends from its own storage:
// a cookie rides to every port of this machine, so whatever listens there could replay it.
inline constexpr const char* kLocalKeyHeader = "X-Tavro-Local";
// A request that changes something (any method but GET and HEAD, a preflight, a socket's
// upgrade), sent by a page of another origin: the browser sends its cookies to every port of
// this machine (they are one "site"), so the Origin and the fetch metadata tell the panel's own
// pages from others. One with neither is no browser page. The one rule of /_tavro/ and the chat.
bool foreignWrite(const http::request_header<>& h);
// A request to open a socket, as the chat proxy tunnels it (an Upgrade, and Connection naming it).
bool isUpgrade(const http::request_header<>& h);
// What X-Forwarded-For says once the caller's address ("ip:port", "[ip]:port") is put last.
std::string forwardedFor(const http::fields& h, const std::string& remote);
inline bool foreignWrite(const PanelRequest& r) { return foreignWrite(r.msg.base()); }
// Whether a Host header names this machine by a name that stays so (localhost, a
// loopback address), unlike its LAN addresses, which come and go.
bool steadyLocalHost(const std::string& host);
// Whether a request on "/" gets the application shell instead of the chat.
bool shellRequest(const http::request_header<>& h);
// A top-level load another site's page (or a file) started: its address without the query words the
// chat's page acts on at once (it sends q as her message, picks models and tools, reads a link in,
// writes a note), empty when it came from the studio or the user herself, or names none of them.
std::string foreignLoadTarget(const http::request_header<>& h);
// The e-mail a sign-in's JSON body names (readable false when it names none as text).
std::string signInEmail(const std::string& body, bool& readable);
inline bool shellRequest(const PanelRequest& r) { return shellRequest(r.msg.base()); }
std::string withFrameGuard(std::string body);
// The policy every page the panel serves carries (unless it has its own): what it loads comes from
// the panel, data:, blob: or https:, and only the panel frames it.
void guardDocument(http::response_header<>& h);
// The QR code of text as the panel's SVG; an error when it does not fit.
Result<std::string> qrSVG(const std::string& text);

// The launcher's own entry: serves the panel for the rest of the process.
void servePanel(Panel& panel);

}  // namespace tavro
