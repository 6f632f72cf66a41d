// What the panel does with a request, from its header alone: the gates in their order (the
// target's form, the Host, the device's share, another site's write), then the chat's door (the
// sign-in hold, the chat's refusal, its cookies) or the panel's route (its refusal before its body,
// and how much of that body it reads). The server acts on the decision; nothing here reads a socket.
#include "panel/panel.hpp"
#include "tavro/i18n.hpp"
#include "tavro/strings.hpp"

namespace tavro {

using Decision = Panel::Decision;

static Decision refusal(const http::request_header<>& h, int status, const std::string& text, bool bodyDone) {
  Decision d;
  d.answer.version(h.version() == 10 ? 10 : 11);
  plainText(d.answer, status, text);
  d.drain = !bodyDone;
  return d;
}

// The chat's own refusal, worded as the chat server words its errors, so its page shows the text.
static Decision chatRefused(const http::request_header<>& h, const std::pair<int, std::string>& no) {
  Decision d;
  d.answer.version(h.version() == 10 ? 10 : 11);
  panelJSON(d.answer, json{{"detail", no.second}});
  d.answer.result(static_cast<unsigned>(no.first));
  d.drain = true;
  return d;
}

std::string forwardedFor(const http::fields& h, const std::string& remote) {
  std::string_view ip = std::string_view(remote).substr(0, remote.rfind(':'));
  if (ip.size() >= 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
  std::string_view before = sv(h["X-Forwarded-For"]);
  return before.empty() ? std::string(ip) : std::string(before) + ", " + std::string(ip);
}

// The request to the chat as it goes on, or its refusal. A field the panel rebuilds (the cookies,
// the forwarding header) may not pass a field's size, which Beast throws on.
static Decision toChat(Panel& panel, const http::request_header<>& h, const std::string& path, const Panel::Caller& c,
                       const std::string& email, bool bodyDone) {
  auto no = panel.chatRefusal(h, h.method(), path, c.remote, email);
  Panel::ChatCookies cookies = panel.chatCookies(h);
  if (no.first) return chatRefused(h, no);
  if (cookies.tooLarge || forwardedFor(h, c.remote).size() > kFieldLimit)
    return refusal(h, 431, "request header fields too large", bodyDone);
  Decision d;
  d.act = Decision::Act::chat;
  d.cookies = std::move(cookies);
  return d;
}

static std::string pathOf(const http::request_header<>& h) {
  return percentDecode(std::string(h.target().substr(0, h.target().find('?'))));
}

Decision Panel::decide(const http::request<http::empty_body>& h, const Caller& c, std::optional<std::uint64_t> length,
                       bool bodyDone) {
  // what the panel decides on is the path the chat server will read
  if (!originForm(sv(h.target())))
    return refusal(h, 400, T("Адрес запроса должен начинаться с «/» и быть без «#»"), bodyDone);
  std::string steady;
  if (!c.local || !c.knownHost) {
    std::string host(h[http::field::host]);
    auto no = gate(host, c.local);
    if (no.first) return refusal(h, no.first, no.second, bodyDone);
    if (c.local && steadyLocalHost(host)) steady = std::move(host);
  }
  if (!c.local && !c.exchangeHeld)
    return refusal(h, 503, T("С этого устройства открыто слишком много запросов: подождите, пока закончатся прежние"),
                   bodyDone);
  std::string path = pathOf(h);
  const Handler* handler = router_.match(path);
  Decision d;
  if (!handler && !shellRequest(h)) {
    // the chat's door keeps the panel's rule: no other page writes, asks a grant or opens a socket
    if (foreignWrite(h)) d = refusal(h, 403, T("Запрос со страницы другого сайта отклонён"), bodyDone);
    // no WebSocket handshake has a body, and the chat server never answers one that does: the
    // exchange would wait on it for good, after its caller has gone (other upgrades it answers plainly)
    else if (isUpgrade(h) && containsNoCase(sv(h[http::field::upgrade]), "websocket") && !bodyDone)
      d = refusal(h, 400, "a WebSocket handshake carries no body", bodyDone);
    else if (h.method() == http::verb::post && path == "/api/v1/auths/signin") d.act = Decision::Act::holdSignIn;
    else d = toChat(*this, h, path, c, "", bodyDone);
    d.steadyHost = std::move(steady);
    return d;
  }
  if (!handler) handler = router_.match("/_tavro/");
  d.steadyHost = std::move(steady);
  d.answer.version(h.version() == 10 ? 10 : 11);
  // What the header alone refuses, a write from another site's page or a caller who may not use the
  // route, is answered with its body unread: a device on the network sending megabytes no route takes
  // costs the loop of the local user's chat nothing but the drain. A route that reads no body (any
  // other spelling the router gives the page) answers with its body unread too.
  bool refused = false;
  if (path.rfind("/_tavro/", 0) == 0 && foreignWrite(h)) {
    panelErr(d.answer, 403, T("Запрос со страницы другого сайта отклонён"));
    refused = true;
  } else if (!bodyDone) {
    refused = refuseUnread(h, path, c.remote, d.answer);
  }
  if (refused) {
    d.keep = h.keep_alive() && bodyDone;
    d.drain = !bodyDone;
    return d;
  }
  d.act = Decision::Act::route;
  d.handler = handler;
  if (bodyDone || !takesBody(path, h.method())) d.body = Decision::Body::none;
  else if (length && *length > kPanelBodyLimit) d.body = Decision::Body::tooLarge;  // not read at all
  else d.body = Decision::Body::read;
  return d;
}

Decision Panel::decideSignIn(const http::request<http::empty_body>& h, const Caller& c, int held, const std::string& email) {
  // a body past its bound may still be coming; one without an e-mail was read whole
  if (held == 413) return refusal(h, held, "request body too large", false);
  if (held == 431) return refusal(h, held, "request header fields too large", true);
  if (held) return refusal(h, held, T("Вход без адреса почты отклонён"), true);
  return toChat(*this, h, pathOf(h), c, email, true);
}

}  // namespace tavro
