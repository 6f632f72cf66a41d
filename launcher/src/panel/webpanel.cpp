#include <condition_variable>
#include <algorithm>
#include <set>
#include <thread>

#include "chat/system_prompt.hpp"
#include "core/config.hpp"
#include "panel/gpureport.hpp"
#include "panel/models.hpp"
#include "panel/panel.hpp"
#include "panel/printers.hpp"
#include "panel/server.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/listeners.hpp"
#include "tavro/platform/netif.hpp"
#include "tavro/strings.hpp"

namespace tavro {

const std::map<std::string, std::string_view>& panelFiles();

std::string panelPort(const Config& cfg) { return std::to_string(cfg.getOr(settings::PanelPort)); }

std::string panelPortWarning(const Config& cfg) {
  // the text as written is shown: only a value that is there and is no port is told
  std::string p = trim(cfg.text(settings::PanelPort), " \t\r\n");
  if (p.empty() || cfg.get(settings::PanelPort)) return "";
  return format(T("PANEL_PORT %q в settings.env — не порт: панель слушает %d"), p, defaultOf(settings::PanelPort));
}

std::string portHolder(int port) {
  auto held = platform::tcpListeners();
  auto it = held.find(port);
  if (it == held.end()) return "";
  std::string exe = it->second > 0 ? platform::processExe(it->second) : "";
  if (exe.empty()) return format(T("порт %s занят другой программой"), std::to_string(port));
  return format(T("порт %d занят программой %s (PID %d)"), port, exe, it->second);
}

std::string panelAddr(const Config& cfg) {
  std::string host = cfg.get(settings::BindHost);
  // an IPv6 address goes in brackets once: the settings page takes it with them or without
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + panelPort(cfg);
}

std::string panelURL(const Config& cfg) {
  if (cfg.get(settings::BindHost) == "0.0.0.0") return lanURL(cfg);
  return "http://127.0.0.1:" + panelPort(cfg);
}

std::string lanURL(const Config& cfg) { return "http://" + lanIP() + ":" + panelPort(cfg); }

bool shellRequest(const http::request_header<>& h) {
  if (h.method() != http::verb::get) return false;
  // the path as the routes and the chat server read it, not as written
  std::string_view target = sv(h.target());
  std::string path = percentDecode(target.substr(0, target.find('?')));
  if (path.rfind("/api/", 0) == 0 || path.rfind("/ws/", 0) == 0) return false;
  std::string_view dest = sv(h["Sec-Fetch-Dest"]);
  if (!dest.empty()) return dest == "document";
  if (!containsNoCase(sv(h[http::field::accept]), "text/html")) return false;
  bool frame = false;
  cookieIn(h, "tavro_frame", &frame);
  return !frame;
}

std::string foreignLoadTarget(const http::request_header<>& h) {
  std::string_view site = sv(h["Sec-Fetch-Site"]);
  // a browser that sends fetch metadata always names the site; one that sends none cannot be told apart
  bool metadata = !h["Sec-Fetch-Dest"].empty() || !h["Sec-Fetch-Mode"].empty() || !h["Sec-Fetch-User"].empty();
  if (site.empty() ? !metadata : site == "same-origin" || site == "none") return "";
  // the words Open WebUI 0.11.4's page reads from the address and acts on at once
  static const std::set<std::string, std::less<>> acting{
      "q",          "submit",     "models",           "model",           "tools",          "tool-ids",
      "youtube",    "load-url",   "web-search",       "image-generation", "code-interpreter", "call",
      "temporary-chat", "title",  "content"};
  std::string_view target = sv(h.target());
  size_t mark = target.find('?');
  if (mark == std::string_view::npos) return "";
  std::string kept;
  bool dropped = false;
  for (std::string_view rest = target.substr(mark + 1); !rest.empty();) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // the name as the page's URLSearchParams reads it
    if (acting.count(percentDecode(pair.substr(0, pair.find('=')), true))) {
      dropped = true;
      continue;
    }
    if (!pair.empty()) kept += (kept.empty() ? "" : "&") + std::string(pair);
  }
  if (!dropped) return "";
  std::string path(target.substr(0, mark));
  // "//host" and "/\\host" would send the browser to another site
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) path = "/";
  return path + (kept.empty() ? "" : "?" + kept);
}

// A chat page that became the top page (a browser without Fetch Metadata whose
// frame cookie was still set) reloads once into the shell; the 10 s gate in the
// session storage stops a loop where cookies or storage are refused.
static const char kFrameGuard[] =
    "<script>(function(){try{if(window.top!==window.self)return;var k='tavroTop',n=Date.now(),"
    "t=Number(sessionStorage.getItem(k))||0;if(n-t<10000)return;sessionStorage.setItem(k,String(n));"
    "document.cookie='tavro_frame=; max-age=0; path=/; samesite=strict';location.reload();}catch(e){}})();</script>";

std::string withFrameGuard(std::string body) {
  std::string_view head(body.data(), std::min<size_t>(body.size(), 4096));
  size_t at = std::string::npos;
  for (size_t i = 0; i + 5 <= head.size() && at == std::string::npos; ++i)
    if (head[i] == '<' && containsNoCase(head.substr(i + 1, 4), "head")) at = i;
  size_t gt = at == std::string::npos ? std::string::npos : body.find('>', at);
  body.insert(gt == std::string::npos ? 0 : gt + 1, kFrameGuard);
  return body;
}

static std::string contentType(const std::string& name) {
  static const std::pair<const char*, const char*> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"}, {".txt", "text/plain; charset=utf-8"},
      {".webp", "image/webp"}, {".jpg", "image/jpeg"}};
  for (auto [ext, type] : types)
    if (name.size() >= std::string_view(ext).size() && name.compare(name.size() - std::string_view(ext).size(),
                                                                    std::string::npos, ext) == 0)
      return type;
  return "application/octet-stream";
}

static const std::string_view* embedded(const std::string& name) {
  const auto& files = panelFiles();
  auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

// An embedded file with its type (and caching when given), or 404.
static void sendEmbedded(Response& w, const std::string_view* f, const std::string& type, const char* cache) {
  if (!f) {
    plainText(w, 404, "404 page not found");
    return;
  }
  w.result(http::status::ok);
  w.set(http::field::content_type, type);
  if (cache) w.set(http::field::cache_control, cache);
  w.body() = std::string(*f);
  w.prepare_payload();
}

// Every other port of this machine is the same site to the browser, so a picture, a font or a fetch a page
// sends there carries the cookies of the panel's origin (the chat's token among them): a page of the studio loads
// only from its own origin, data:, blob: and https:. No page elsewhere frames it, so its buttons are never clicks
// somebody else's page tricked the user into.
static std::string documentPolicy(std::string_view frames) {
  std::string from = "'self' data: blob: https:";
  return "default-src " + from + "; script-src " + from + " 'unsafe-inline' 'unsafe-eval' 'wasm-unsafe-eval'" +
         "; style-src " + from + " 'unsafe-inline'; frame-src " + std::string(frames) +
         "; form-action 'self' https:; frame-ancestors 'self'";
}

void guardDocument(http::response_header<>& h) {
  static const std::string policy = documentPolicy("'self' data: blob: https:");
  // a policy of the chat's own (or the sandbox of a served file) stays beside it: the browser keeps to both
  for (auto it = h.find("Content-Security-Policy"); it != h.end() && beast::iequals(it->name_string(), "Content-Security-Policy"); ++it)
    if (containsNoCase(sv(it->value()), "frame-ancestors 'self'")) return;
  h.insert("Content-Security-Policy", policy);
}

// The application page frames only the studio: a link such as http://studio//other-host/ can never show another
// site inside the studio's own address and bar.
static const std::string kShellFrames = documentPolicy("'self'");

static void panelShell(Response& w) {
  const std::string_view* page = embedded("web/index.html");
  w.result(http::status::ok);
  w.set(http::field::content_type, "text/html; charset=utf-8");
  w.set("Content-Security-Policy", kShellFrames);
  w.set(http::field::cache_control, "no-store");
  w.set(http::field::vary, "Sec-Fetch-Dest");
  w.body() = page ? std::string(*page) : "";
  w.prepare_payload();
}

// /_tavro/app/<name>: the embedded web folder; the folder itself serves index.html.
static void appFiles(const PanelRequest& r, Response& w) {
  w.set(http::field::cache_control, "no-cache");
  std::string name = r.path().substr(std::string("/_tavro/app/").size());
  if (name.empty() || name.back() == '/') name += "index.html";
  if (name == "index.html") w.set("Content-Security-Policy", kShellFrames);
  sendEmbedded(w, name.find("..") == std::string::npos ? embedded("web/" + name) : nullptr, contentType(name), nullptr);
}

// The 3D viewer component for the chat's sandboxed tool pages, which load it as a module from another origin.
static void vendorFile(const PanelRequest& r, Response& w) {
  std::string name = r.path().substr(std::string("/_tavro/vendor/").size());
  w.set(http::field::access_control_allow_origin, "*");
  sendEmbedded(w, name == "model-viewer.min.js" ? embedded("vendor/" + name) : nullptr, "text/javascript; charset=utf-8",
               "public, max-age=31536000, immutable");
}

// /_tavro/icons/<name>[.png]: only the last path element counts.
static void apiIcon(const PanelRequest& r, Response& w) {
  std::string path = r.path();
  std::string name = path.substr(path.rfind('/') + 1);
  for (const char* ext : {".png", ".svg"})
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ext) == 0) name.resize(name.size() - 4);
  sendEmbedded(w, name.empty() ? nullptr : embedded("icons/" + name + ".svg"), "image/svg+xml", "max-age=86400");
}

// /_tavro/api/qr.svg[?path=/_tavro/...]
static void apiQR(const PanelRequest& r, Response& w, const Config& cfg) {
  std::string text = lanURL(cfg);
  std::string p = r.query("path");
  if (p.rfind("/_tavro/", 0) == 0 && p.find_first_of("?#\\") == std::string::npos && p.find("..") == std::string::npos)
    text += p;
  auto svg = qrSVG(text);
  if (svg.err) {
    plainText(w, 500, svg.err.message());
    return;
  }
  w.result(http::status::ok);
  w.set(http::field::content_type, "image/svg+xml");
  w.set(http::field::cache_control, "no-store");
  w.body() = std::move(svg.value);
  w.prepare_payload();
}

Panel::Panel(PanelEnv e)
    : env(std::move(e)),
      localToken_(platform::randomHex(24)),
      signIns_(std::make_shared<SignInGuard>(*env.app.clock, env.signInLimits)),
      gpuFeed_(std::make_unique<GpuReportFeed>(env.gpuReport)) {
  // the settings pages show the running job and the pending release as the action route knows them
  if (!env.settings.job)
    env.settings.job = [this] {
      webJob j = jobs.currentJob();
      return std::pair{j.name, j.text};
    };
  if (!env.settings.pendingUpdate)
    env.settings.pendingUpdate = [this] {
      auto rel = (env.updates ? *env.updates : noUpdates()).pendingUpdate(env.app.version());
      return rel ? rel->value("version", std::string()) : std::string();
    };
  buildRoutes();
}

Panel::~Panel() = default;

void Panel::buildRoutes() {
  auto& r = router_;
  r.handle("/_tavro/local", [this](const PanelRequest& q, Response& w) { localLogin(q, w); });
  r.handle("/_tavro/api/settings", [this](const PanelRequest& q, Response& w) { apiSettings(*this, q, w); });
  r.handle("/_tavro/api/models", [this](const PanelRequest& q, Response& w) { apiModels(*this, q, w); });
  r.handle("/_tavro/api/printers", [this](const PanelRequest& q, Response& w) { apiPrinters(*this, q, w); });
  r.handle("/_tavro/api/state", [this](const PanelRequest& q, Response& w) { panelState(q, w); });
  r.handle("/_tavro/api/queue", [this](const PanelRequest& q, Response& w) { panelQueue(q, w); });
  r.handle("/_tavro/api/action", [this](const PanelRequest& q, Response& w) { apiAction(q, w); });
  r.handle("/_tavro/api/prompt", [this](const PanelRequest& q, Response& w) { apiPrompt(q, w); });
  r.handle("/_tavro/api/qr.svg", [this](const PanelRequest& q, Response& w) { apiQR(q, w, *env.app.config()); });
  r.handle("/_tavro/api/gpu", [this](const PanelRequest& q, Response& w) { apiGPU(q, w); });
  r.handle("/_tavro/icons/", apiIcon);
  r.handle("/_tavro/app/", appFiles);
  r.handle("/_tavro/vendor/", vendorFile);
  r.handle("/_tavro/", [](const PanelRequest& q, Response& w) {
    // the shell would hand the chat frame its address: another site's link opens the chat, and sends nothing
    if (std::string clean = foreignLoadTarget(q.msg); !clean.empty()) {
      w.result(http::status::see_other);
      w.set(http::field::location, clean);
      w.set(http::field::cache_control, "no-store");
      w.prepare_payload();
      return;
    }
    panelShell(w);
  });
}

void Panel::apiGPU(const PanelRequest& r, Response& w) {
  access a = who(r);
  if (a.role.empty() && !a.local) {
    refuseCaller(w, a, 401, T("войдите в чат"));
    return;
  }
  // read off the route threads, one build at a time (the feed): a card in trouble makes
  // nvidia-smi take many seconds, and no other caller waits for that
  auto got = gpuFeed_->get(env.gpuWait);
  if (got.reading) {
    panelJSON(w, json{{"reading", true}});
    w.result(http::status::accepted);
    return;
  }
  const auto& rep = got.report;
  if (!rep) {
    panelErr(w, 500, T("отчёт о видеокарте недоступен"));
    return;
  }
  gpuHealthReport copy = *rep;
  if (!a.admin() && !a.local) copy.Raw.clear();
  panelJSON(w, gpuHealthJSON(copy));
}

// A command of the system prompt's editor; a member missing or of another kind is the empty text.
// "bytes" (base64) stands for "text" when given: an imported file comes as it is on the disk, since
// a JSON text cannot carry a file that is not UTF-8 to the check that says so.
struct promptEdit {
  std::string op, text, bytes;
};

static auto fieldsOf(JsonOf<promptEdit>) {
  return std::tuple{jfield("op", &promptEdit::op), jfield("text", &promptEdit::text), jfield("bytes", &promptEdit::bytes)};
}

void Panel::apiPrompt(const PanelRequest& r, Response& w) {
  if (access a = who(r); !a.admin()) {
    refuseCaller(w, a, 403, T("нужны права администратора"));
    return;
  }
  SystemPrompts* sp = env.prompts;
  if (!sp) {
    panelErr(w, 500, T("системный промпт в этой сборке ещё недоступен"));
    return;
  }
  if (r.msg.method() == http::verb::get) {
    auto t = sp->load();
    if (t.err) {
      panelErr(w, 500, t.err.message());
      return;
    }
    panelJSON(w, json{{"template", t.value}, {"applied", sp->render(t.value)}, {"source", sp->source()}});
    return;
  }
  json cmd;
  if (Error e = readJSON(r, cmd)) {
    panelErr(w, 400, e.message());
    return;
  }
  auto in = jrecord<promptEdit>(cmd, Keys::anyCase);
  std::string op = in.op, text = in.text;
  if (!in.bytes.empty() && !base64Decode(in.bytes, text)) {
    panelErr(w, 400, T("Файл не удалось прочитать"));
    return;
  }
  Error err;
  if (op == "preview") {
    if (Error e = sp->check(text)) {
      panelErr(w, 400, e.message());
      return;
    }
    text = promptBody(text);
    panelJSON(w, json{{"template", text}, {"applied", sp->render(text)}, {"source", sp->source()}});
    return;
  } else if (op == "save") {
    err = sp->save(text);
  } else if (op == "reset") {
    err = sp->reset();
  } else {
    panelErr(w, 400, "op");
    return;
  }
  if (err) {
    panelErr(w, 400, err.message());
    return;
  }
  env.app.log.printf("system prompt: %s (%s)", op, sp->source());
  if (env.app.currentPhase() == phaseRunning && env.refreshChatModels) {
    // told once the chat has the new prompt in its presets, or why it has not
    if (Error e = env.refreshChatModels()) {
      panelErr(w, 502, format(T("Сохранено, но чат не принял промпт (%v): применится при следующем запуске"), e));
      return;
    }
    panelJSON(w, json{{"ok", true}, {"msg", T("Применено к чату")}});
  } else {
    panelJSON(w, json{{"ok", true}, {"msg", T("Сохранено: применится при следующем запуске")}});
  }
}

std::string Panel::listening() const {
  std::lock_guard l(listenMu_);
  return listening_;
}

std::string Panel::bindFallback() const {
  std::lock_guard l(listenMu_);
  return bindFallback_;
}

namespace {
// The BIND_HOST address when it is one of an interface that the machine does not hold now (one a
// new lease took away); "" for every other value, and when the interfaces cannot be read.
std::string addressNotHeld(const std::string& bindHost) {
  std::string host = bindHost;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  if (ec || ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return "";
  std::optional<bool> held = heldHere(host);
  return held && !*held ? host : "";
}
}  // namespace

static void joinRetired(std::vector<std::thread>& retired) {
  for (auto& t : retired) t.join();
  retired.clear();
}

void Panel::serve() {
  App& app = env.app;
  std::string warned;
  std::vector<std::thread> retired;  // old listeners being dropped
  std::string toldGone;
  for (;;) {
    auto cfg = app.config();
    const std::string wanted = panelAddr(*cfg);
    std::string addr = wanted;
    // an address she set by hand that the machine no longer holds leaves the panel on this PC, not
    // nowhere; it takes the address again once the machine holds it
    std::string gone = addressNotHeld(cfg->get(settings::BindHost));
    if (!gone.empty()) addr = "127.0.0.1:" + panelPort(*cfg);
    if (gone != toldGone) {
      if (!gone.empty())
        app.log.printf("web app: %s is no address of this PC now (BIND_HOST): listening on %s until it is back", gone, addr);
      else if (!toldGone.empty())
        app.log.printf("web app: %s is an address of this PC again", toldGone);
      toldGone = gone;
    }
    {
      std::lock_guard l(listenMu_);
      bindFallback_ = gone;
    }
    // told once per value, not at every retry
    if (std::string w = panelPortWarning(*cfg); w != warned) {
      if (!w.empty()) app.log.line(w);
      warned = w;
    }
    auto srv = std::make_shared<Server>(*this);
    Error err = srv->listen(addr);
    if (err) {
      if (std::string who = portHolder(cfg->getOr(settings::PanelPort)); !who.empty())
        err = Error::wrapped(err.message() + " — " + who, err);
    }
    if (!err) {
      {
        std::lock_guard l(listenMu_);
        listening_ = addr;
      }
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      std::thread watcher = platform::guardedThread([&] {
        platform::nameThread("panel-address");
        std::unique_lock l(mu);
        while (!cv.wait_for(l, env.watchEvery, [&] { return done; })) {
          if (app.quitting || panelAddr(*app.config()) != wanted ||
              (!gone.empty() && addressNotHeld(app.config()->get(settings::BindHost)).empty())) {
            srv->changed = !app.quitting;
            srv->close();
            return;
          }
        }
      });
      app.log.printf("web app on %s", addr);
      srv->run();
      {
        std::lock_guard l(mu);
        done = true;
      }
      cv.notify_all();
      watcher.join();
      {
        std::lock_guard l(listenMu_);
        listening_.clear();
      }
      bool changed = srv->changed;
      if (app.quitting) {
        srv.reset();
        joinRetired(retired);
        return;
      }
      // The old listener is closed; its connections and any handler still running (a route
      // waiting on another program) go on a thread of their own, so the new address
      // listens at once.
      retired.push_back(platform::guardedThread([old = std::move(srv)]() mutable {
        platform::nameThread("panel-retire");
        old.reset();
      }));
      if (changed) {
        if (panelAddr(*app.config()) != wanted) app.log.printf("web app: address changed to %s", panelAddr(*app.config()));
        continue;
      }
      err = Error::make("server stopped");
    }
    app.log.printf("web app: %v", err);
    if (!app.pause(env.retryAfter)) {
      joinRetired(retired);
      return;
    }
  }
}

void servePanel(Panel& panel) { panel.serve(); }

}  // namespace tavro
