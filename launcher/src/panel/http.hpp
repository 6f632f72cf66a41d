#pragma once
// The panel server's request and answer, the JSON envelope and the router.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/asio.hpp"
#include "tavro/error.hpp"
#include "tavro/json.hpp"

namespace tavro {

namespace http = beast::http;
using Response = http::response<http::string_body>;

// Beast 1.74 speaks boost::string_view.
inline std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// The largest body a panel route reads (proxied bodies stream and have no cap).
inline constexpr size_t kPanelBodyLimit = 1 << 20;
// The longest value Beast keeps in one header field: a longer one is thrown on.
inline constexpr size_t kFieldLimit = 65535 - 2;

struct PanelRequest {
  http::request<http::string_body> msg;
  std::string remote;  // the connection's peer, "ip:port" ("[ip]:port" for IPv6)
  bool bodyTooLarge = false;
  // Run on a thread of its own once the answer has been written (or the write failed).
  mutable std::function<void()> afterAnswer;

  std::string_view method() const { return sv(msg.method_string()); }
  std::string path() const;
  // A query parameter, decoded; "" when absent.
  std::string query(const std::string& name) const;
  std::string header(std::string_view name) const;
  // The cookie of that name as cookieIn reads it.
  std::string cookie(const std::string& name, bool* has = nullptr) const;
};

// The cookies of a message as the chat server's framework (Starlette) reads them: every Cookie header,
// split at ";", name and value trimmed of what Python calls blanks; the value still as written.
struct CookiePair {
  std::string name, value;
};
std::vector<CookiePair> cookiePairs(const http::fields& f);
// A value as Python's cookie reader takes it: a quoted one unquoted, its escapes read.
std::string cookieValue(std::string_view written);
// Whether a value goes into a Cookie header as it is and reads back the same.
bool plainCookieValue(std::string_view v);
// The cookie of that name as the chat server reads it, the last of that name (has tells an empty
// one from none).
std::string cookieIn(const http::fields& f, const std::string& name, bool* has = nullptr);

// A request target the panel and the chat server read alike: origin-form (it begins with "/") and
// without a fragment, which the chat's parser would drop where the panel would keep it.
bool originForm(std::string_view target);

void panelJSON(Response& w, const json& value);
void panelJSON(Response& w, const ojson& value);
// A document already written out as JSON text.
void panelJSONText(Response& w, std::string text);
void panelErr(Response& w, int status, const std::string& message);
void plainText(Response& w, int status, const std::string& text);
// Only POST is read ("POST" otherwise), sent as application/json; the body is at most 1 MiB; one JSON value. Its keys
// may come in any case: callers decode it with Keys::anyCase.
Error readJSON(const PanelRequest& r, json& target);

std::string urlEncode(std::string_view s);

using Handler = std::function<void(const PanelRequest&, Response&)>;

// Exact routes match their path; a route ending in "/" matches its subtree; the
// longest match wins. The route "/" goes to the chat proxy unless shellRequest says otherwise.
class Router {
 public:
  void handle(const std::string& route, Handler h) { routes_[route] = std::move(h); }
  // The handler for a path, or nullptr when only "/" matches.
  const Handler* match(const std::string& path) const;

 private:
  std::map<std::string, Handler> routes_;
};

}  // namespace tavro
