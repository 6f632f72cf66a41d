/*
 * Turns a request into what the panel works with (path, query, headers, cookies, JSON body),
 * writes its answers and finds the handler for a path. Cookies pass through cookiePairs, which
 * splits the headers, then cookieIn, which picks one by name and has cookieValue undo its quoting.
 * The answer helpers fill in a status, a type and a body with its length; a caller wanting another
 * status or an extra header sets it afterwards, as panelJSONText does for caching.
 */
#include "panel/http.hpp"

#include <cctype>

#include "tavro/strings.hpp"

namespace tavro {

static std::string_view targetPath(std::string_view t) {
  size_t q = t.find('?');
  return q == std::string_view::npos ? t : t.substr(0, q);
}

std::string PanelRequest::path() const { return percentDecode(targetPath(sv(msg.target()))); }

// Splits before it decodes, so an encoded "&" stays inside its value: in "?a=1%262&b=3" the value
// of "a" is "1&2". The first match wins, and a name without "=" gives "" just as an absent one
// does.
std::string PanelRequest::query(const std::string& name) const {
  std::string_view t = sv(msg.target());
  size_t q = t.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = t.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    size_t eq = part.find('=');
    if (percentDecode(part.substr(0, eq), true) == name)
      return eq == std::string_view::npos ? "" : percentDecode(part.substr(eq + 1), true);
    // Needed before the next step: npos + 1 is 0, so the same rest would be taken again without
    // end.
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return "";
}

std::string PanelRequest::header(std::string_view name) const {
  auto it = msg.find(beast::string_view(name.data(), name.size()));
  return it == msg.end() ? "" : std::string(it->value());
}

std::string PanelRequest::cookie(const std::string& name, bool* has) const { return cookieIn(msg, name, has); }

// str.strip() of a header Starlette decoded as Latin-1
static bool pythonBlank(unsigned char c) {
  // The parameter is unsigned so that 0x85 and 0xa0 compare as written; as a signed char they
  // would be negative.
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xa0;
}

static std::string_view pythonStrip(std::string_view v) {
  while (!v.empty() && pythonBlank(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && pythonBlank(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

std::vector<CookiePair> cookiePairs(const http::fields& msg) {
  std::vector<CookiePair> out;
  // Beast keeps fields of one name next to each other, so the walk may end at the first field with
  // another name.
  for (auto it = msg.find(http::field::cookie); it != msg.end() && it->name() == http::field::cookie; ++it) {
    std::string_view v = sv(it->value());
    // For "a=1; b=2" (8 characters) the parts end at 3 and 8; the second step sets i to 9, past
    // the size, which ends the loop.
    for (size_t i = 0; i <= v.size();) {
      size_t semi = std::min(v.find(';', i), v.size());
      std::string_view chunk = v.substr(i, semi - i);
      // The first "=" divides, so "t=a=b" is the name "t" with the value "a=b".
      size_t eq = chunk.find('=');
      // a part without "=" is a value with an empty name, as browsers take it
      std::string_view name = eq == std::string_view::npos ? std::string_view{} : chunk.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? chunk : chunk.substr(eq + 1);
      name = pythonStrip(name);
      value = pythonStrip(value);
      if (!name.empty() || !value.empty()) out.push_back({std::string(name), std::string(value)});
      i = semi + 1;
    }
  }
  return out;
}

std::string cookieValue(std::string_view v) {
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end or before a newline escapes nothing and is kept as a character.
    if (v[i] != '\\' || i + 1 >= v.size() || v[i + 1] == '\n') {
      out += v[i];
    } else if (i + 3 < v.size() && v[i + 1] >= '0' && v[i + 1] <= '3' && v[i + 2] >= '0' && v[i + 2] <= '7' &&
               v[i + 3] >= '0' && v[i + 3] <= '7') {
      // Python makes the character of that number; Latin-1 gives it back as this byte
      out += static_cast<char>((v[i + 1] - '0') * 64 + (v[i + 2] - '0') * 8 + (v[i + 3] - '0'));
      // Three digits here, and the loop's own step passes the backslash. The escape \054 gives
      // 0*64 + 5*8 + 4 = 44, a comma.
      i += 3;
    } else {
      out += v[++i];
    }
  }
  return out;
}

bool plainCookieValue(std::string_view v) {
  for (unsigned char c : v)
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  return true;
}

std::string cookieIn(const http::fields& msg, const std::string& name, bool* has) {
  if (has) *has = false;
  std::string out;
  for (const CookiePair& p : cookiePairs(msg))
    if (p.name == name) {
      if (has) *has = true;
      // No early return: a later cookie of the same name must replace this one.
      out = cookieValue(p.value);
    }
  return out;
}

bool originForm(std::string_view target) {
  return !target.empty() && target.front() == '/' && target.find('#') == std::string_view::npos;
}

static void jsonBody(Response& w, int status, std::string body) {
  w.result(static_cast<unsigned>(status));
  w.set(http::field::content_type, "application/json; charset=utf-8");
  w.body() = std::move(body) + "\n";
  // Works out Content-Length from the body, so it has to come after the body is set.
  w.prepare_payload();
}

void panelJSON(Response& w, const json& value) { panelJSONText(w, dumpJSON(value, -1)); }

void panelJSON(Response& w, const ojson& value) { panelJSONText(w, dumpJSON(value, -1)); }

void panelJSONText(Response& w, std::string text) {
  jsonBody(w, 200, std::move(text));
  w.set(http::field::cache_control, "no-store");
}

void panelErr(Response& w, int status, const std::string& message) {
  jsonBody(w, status, dumpJSON(json{{"error", message}}, -1));
}

void plainText(Response& w, int status, const std::string& text) {
  w.result(static_cast<unsigned>(status));
  w.set(http::field::content_type, "text/plain; charset=utf-8");
  w.body() = text + "\n";
  w.prepare_payload();
}

// The target is written only on success; each refusal before that leaves it as the caller had it.
Error readJSON(const PanelRequest& r, json& target) {
  if (r.msg.method() != http::verb::post) return Error::make("POST");
  if (r.bodyTooLarge) return Error::make("http: request body too large");
  // a page of another site can send a plain text or a form without asking; JSON it cannot
  std::string type = r.header("Content-Type");
  // Parameters are cut off first, so "application/json; charset=utf-8" passes.
  type = lower(trim(type.substr(0, type.find(';')), " \t"));
  if (type != "application/json") return Error::make("Content-Type: application/json");
  auto j = parseJSON(r.msg.body());
  if (j.err) return j.err;
  target = std::move(j.value);
  return {};
}

std::string urlEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, since a negative character shifted right would index outside the hex table. "a b&"
  // becomes "a+b%26".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// With routes "/a/" and "/a/b", the path "/a/b" gets the second and "/a/c" the first, while "/a"
// matches neither. The pointer leads into the map, whose entries stay in place when more routes
// are added.
const Handler* Router::match(const std::string& path) const {
  const Handler* best = nullptr;
  size_t bestLen = 0;
  for (const auto& [route, h] : routes_) {
    bool subtree = route.back() == '/';
    bool hit = subtree ? path.compare(0, route.size(), route) == 0 : path == route;
    // "/" is the proxy's, never a handler's
    if (hit && route != "/" && route.size() > bestLen) {
      best = &h;
      bestLen = route.size();
    }
  }
  return best;
}

}  // namespace tavro
