/*
 * Talks HTTP to the chat server, Ollama and ComfyUI and turns each answer into a value or an
 * Error. Do, fetch and upload build a request and hand it to signedSend, which adds headers and
 * token and may replace a refused token once through TokenRenewal. The Ollama and ComfyUI helpers
 * use serviceCall, a client without a token, except the pull, which streams its answer through
 * httpDo. webuiClient picks the credential a chat client starts with; copies of that client share
 * its renewal, and so the renewed token.
 */
#include "services/clients.hpp"

#include "core/catalog.hpp"
#include "core/config.hpp"
#include "core/endpoints.hpp"
#include "tavro/fmt.hpp"
#include "tavro/http.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/strings.hpp"

namespace tavro {

using namespace std::chrono_literals;

// The limit counts bytes: 300 pass unchanged, 301 become the first 300 plus the ellipsis.
static std::string cut(const std::string& s) { return s.size() > 300 ? s.substr(0, 300) + "…" : s; }

static HttpClient& transport(HttpClient* h) { return h ? *h : httpClient(); }

static HttpRequest jsonRequest(const std::string& base, const std::string& method, const std::string& path,
                               const json* body, std::chrono::milliseconds timeout = 60s) {
  HttpRequest r;
  r.method = method;
  r.url = base + path;
  r.timeout = timeout;
  r.headers["Content-Type"] = "application/json";
  if (body) r.body = dumpJSON(*body, -1);
  return r;
}

// An empty result tells signedSend there is no renewed token yet. The lock keeps this read apart
// from the write in renew().
std::string TokenRenewal::given() const {
  std::lock_guard l(mu_);
  return token_;
}

// Signs in at most once in the object's life. The lock is held during the sign-in, so threads
// refused together wait and share one token instead of each signing in.
std::string TokenRenewal::renew() {
  std::lock_guard l(mu_);
  if (!asked_) {
    // Set before the call, so a failed sign-in also uses up the one attempt and later callers get
    // the token as it stands.
    asked_ = true;
    auto t = signIn_();
    if (!t.err) token_ = t.value;
  }
  return token_;
}

// The client's own headers, then its bearer token (the renewed one once the first was refused).
static void sign(HttpRequest& req, const apiClient& c, const std::string& token) {
  for (const auto& [k, v] : c.headers) req.headers[k] = v;
  // Written after the client's headers, so the token replaces an Authorization entry among them,
  // and a second call on the same request replaces the refused token.
  if (!token.empty()) req.headers["Authorization"] = "Bearer " + token;
}

// The request signed and sent; when the chat refuses the token and the client has another way in,
// once more with that.
static Result<HttpResponse> signedSend(HttpRequest& req, const apiClient& c) {
  // A token renewed by an earlier request goes first, which spares this one a refusal of the old
  // token.
  std::string given = c.renewal ? c.renewal->given() : "";
  std::string token = given.empty() ? c.token : given;
  sign(req, c, token);
  auto r = transport(c.http).send(req);
  bool refused = !r.err && (r.value.status == 401 || r.value.status == 403);
  // With a renewed token already in use there is nothing further to try, so its refusal goes back
  // to the caller.
  if (!refused || !c.renewal || !given.empty()) return r;
  std::string fresh = c.renewal->renew();
  // An empty token means the sign-in gave none, and the same token would only be refused again;
  // the first answer stands.
  if (fresh.empty() || fresh == token) return r;
  sign(req, c, fresh);
  return transport(c.http).send(req);
}

// Status 0 means no answer came; otherwise the HTTP status is kept even beside an error, so
// signInOff can tell a 400 from a dead server.
apiClient::Reply apiClient::Do(const std::string& method, const std::string& path, const json* body,
                               json* out) const {
  HttpRequest req = jsonRequest(base, method, path, body, timeout);
  req.maxBody = maxBytes;
  auto r = signedSend(req, *this);
  if (r.err) return {0, r.err};
  long st = r.value.status;
  if (st >= 300) return {st, errorf("%s %s: %d %s", method, path, st, cut(r.value.body))};
  // A successful answer with an empty body leaves *out as the caller made it, which is why callers
  // test is_object() before reading fields.
  if (out && !r.value.body.empty()) {
    auto j = parseJSON(r.value.body, maxValues);
    if (j.err) return {st, Error::wrap(method + " " + path, j.err)};
    *out = std::move(j.value);
  }
  return {st, {}};
}

Result<std::string> apiClient::fetch(const std::string& path, size_t limit) const {
  HttpRequest req;
  req.url = base + path;
  req.timeout = timeout;
  req.maxBody = limit;
  auto r = signedSend(req, *this);
  if (r.err) return {{}, r.err};
  if (r.value.status >= 300) return {{}, errorf("GET %s: %d %s", path, r.value.status, cut(r.value.body))};
  return {std::move(r.value.body), {}};
}

// Sends the file as a one-part multipart form and returns the id the chat gives it. The query asks
// for processing before the answer, hence a longer fixed timeout in place of the client's.
Result<std::string> apiClient::upload(const std::string& name, const std::string& bytes) const {
  // The file's bytes are not searched for the boundary; its randomness is what keeps them from
  // containing it and ending the part early.
  std::string boundary = "tavro" + platform::randomHex(12);
  std::string quoted;
  // A quote would end the filename and a line break would start a new header, so a"b.txt is sent
  // as a_b.txt.
  for (char c : name) quoted += (c == '"' || c == '\\' || c == '\r' || c == '\n') ? '_' : c;
  HttpRequest req;
  req.method = "POST";
  req.url = base + "/api/v1/files/?process=true&process_in_background=false";
  req.timeout = 300s;
  req.headers["Content-Type"] = "multipart/form-data; boundary=" + boundary;
  req.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + quoted +
             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
  auto r = signedSend(req, *this);
  if (r.err) return {{}, r.err};
  if (r.value.status >= 300) return {{}, errorf("upload %s: %d %s", name, r.value.status, cut(trim(r.value.body, " \t\r\n")))};
  auto j = parseJSON(r.value.body, maxValues);
  // An unreadable answer and one without an id end alike: an error quoting the start of the body.
  std::string id = (!j.err && j.value.is_object()) ? jstr(j.value, "id") : "";
  if (id.empty()) {
    std::string b = r.value.body.size() > 200 ? r.value.body.substr(0, 200) + "…" : r.value.body;
    return {{}, errorf("upload %s: no file id in %s", name, b)};
  }
  return {id, {}};
}

// Made on the first call and the same until the process ends, so every chatClient sends one value.
const std::string& chatKey() {
  static const std::string key = platform::randomHex(24);
  return key;
}

apiClient chatClient(const Endpoint& webui, std::string token, std::chrono::milliseconds timeout, HttpClient* http) {
  apiClient c{webui.base(), std::move(token), timeout, http};
  c.headers[kChatKeyHeader] = chatKey();
  return c;
}

// The administrator's sign-in: with sign-in on as admin@localhost with CHAT_ADMIN_PASSWORD, with it
// off with the empty credentials Open WebUI takes then.
static Result<std::string> adminSignIn(const apiClient& anon, const Config& cfg) {
  // An answer without a token gives an empty string and no error; signedSend then does not retry.
  json body{{"email", ""}, {"password", ""}}, out;
  if (cfg.get(settings::WebuiAuth)) body = {{"email", "admin@localhost"}, {"password", cfg.get(settings::ChatAdminPassword)}};
  auto r = anon.Do("POST", "/api/v1/auths/signin", &body, &out);
  if (r.err) return {{}, r.err};
  return {out.is_object() ? jstr(out, "token") : "", {}};
}

// A saved TAVRO_ADMIN_TOKEN is used without asking the chat, so a refused one shows only at the
// first call. Without it the sign-in happens here and its failure is returned.
Result<apiClient> webuiClient(const Endpoint& webui, const Config& cfg, HttpClient* http) {
  apiClient c = chatClient(webui, "", 60s, http);
  // with sign-in on, empty credentials are never tried: the studio's administrator signs in
  bool canSignIn = !cfg.get(settings::WebuiAuth) || !cfg.get(settings::ChatAdminPassword).empty();
  if (std::string t = cfg.get(settings::TavroAdminToken); !t.empty()) {
    // The captured copy has neither token nor renewal yet, so a refused sign-in cannot start
    // another renewal. The config is copied because the lambda outlives this call.
    if (canSignIn) c.renewal = std::make_shared<TokenRenewal>([anon = c, cfg] { return adminSignIn(anon, cfg); });
    c.token = t;
    return {c, {}};
  }
  if (!canSignIn)
    return {{}, errorf(T("вход в Open WebUI (при WEBUI_AUTH=True задайте TAVRO_ADMIN_TOKEN): %w"),
                       Error::make(T("TAVRO_ADMIN_TOKEN не задан")))};
  auto signedIn = adminSignIn(c, cfg);
  if (signedIn.err) return {{}, errorf(T("вход в Open WebUI (при WEBUI_AUTH=True задайте TAVRO_ADMIN_TOKEN): %w"), signedIn.err)};
  c.token = signedIn.value;
  return {c, {}};
}

// An empty successful answer comes back as a null json, not as an error.
Result<json> serviceCall(const std::string& base, const std::string& method, const std::string& path,
                         const json* body, std::chrono::milliseconds timeout) {
  apiClient c{base, "", timeout};
  json out;
  auto r = c.Do(method, path, body, &out);
  if (r.err) return {{}, r.err};
  return {std::move(out), {}};
}

// The "name" of each entry of the answer's "models" list.
static Result<std::vector<std::string>> modelNames(Result<json> r) {
  // Takes the whole Result so a failed call passes straight through; an answer without a "models"
  // list counts as no models.
  if (r.err) return {{}, r.err};
  std::vector<std::string> out;
  const json* list = r.value.is_object() ? jfind(r.value, "models") : nullptr;
  if (list && list->is_array())
    for (const auto& m : *list)
      if (m.is_object()) out.push_back(jstr(m, "name"));
  return {std::move(out), {}};
}

Result<std::vector<std::string>> ollamaLoaded(const std::string& base, std::chrono::milliseconds timeout) {
  return modelNames(serviceCall(base, "GET", "/api/ps", nullptr, timeout));
}

Result<std::vector<std::string>> ollamaInstalled(const std::string& base) {
  return modelNames(serviceCall(base, "GET", "/api/tags"));
}

std::string ollamaListedName(const std::string& base, const std::string& model) {
  if (model.empty()) return model;
  // The short timeout bounds the wait for a name; on failure ollamaListedAs gets an empty list.
  auto listed = modelNames(serviceCall(base, "GET", "/api/tags", nullptr, std::chrono::seconds(5)));
  return ollamaListedAs(model, listed.err ? std::vector<std::string>{} : listed.value);
}

Error ollamaUnload(const std::string& base, const std::string& model, std::chrono::milliseconds timeout) {
  // A generate request with no prompt and keep_alive 0 makes Ollama drop the model from memory.
  json body{{"model", model}, {"keep_alive", 0}};
  return serviceCall(base, "POST", "/api/generate", &body, timeout).err;
}

static auto fieldsOf(JsonOf<PullStatus>) {
  using S = PullStatus;
  return std::tuple{jfield("status", &S::status), jfield("digest", &S::digest), jfield("total", &S::total),
                    jfield("completed", &S::completed)};
}

constexpr size_t maxPullLine = 1 << 20;

// Reads the answer as one JSON object per line while it arrives. Chunks need not match lines:
// after {"status":"a"}\n{"sta the first object is reported and {"sta waits in pending for the
// rest.
Error ollamaPull(const std::string& base, const std::string& tag,
                 const std::function<void(const PullStatus&)>& progress) {
  json body{{"model", tag}, {"stream", true}};
  HttpRequest r = jsonRequest(base, "POST", "/api/pull", &body);
  r.timeout = 0ms;  // a pull takes as long as the download
  std::string pending, failure, errBody;
  bool tooLong = false;
  r.onData = [&](std::string_view chunk) {
    pending.append(chunk);
    // a line of progress is small: one that never ends is no answer of Ollama's
    if (pending.find('\n') == std::string::npos && pending.size() > maxPullLine) {
      tooLong = true;
      return false;
    }
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto j = parseJSON(line);
      if (j.err || !j.value.is_object()) {
        // Lines that are no JSON object are kept for the error text below, since an error body may
        // span several lines.
        if (errBody.size() < maxPullLine) errBody += line;
        continue;
      }
      if (std::string e = jstr(j.value, "error"); !e.empty()) {
        failure = e;
        return false;
      }
      if (progress)
        progress(jrecord<PullStatus>(j.value));
    }
    return true;
  };
  auto resp = httpDo(r);
  // Checked before resp.err, because stopping the transfer from onData may itself be reported as
  // an error and would hide Ollama's own message.
  if (!failure.empty()) return Error::make(failure);
  if (resp.err) return resp.err;
  if (tooLong) return errorf("POST /api/pull: a line of the answer is longer than %d bytes", maxPullLine);
  if (resp.value.status >= 300) {
    // An error body without a final newline is still in pending, so both pieces are joined before
    // parsing.
    std::string text = errBody + pending;
    if (auto j = parseJSON(text); !j.err && j.value.is_object() && !jstr(j.value, "error").empty())
      text = jstr(j.value, "error");
    return errorf("POST /api/pull: %d %s", resp.value.status, cut(text));
  }
  return {};
}

Error ollamaDelete(const std::string& base, const std::string& tag) {
  json body{{"model", tag}};
  return serviceCall(base, "DELETE", "/api/delete", &body).err;
}

// Goes by the message text, which for Do includes the start of the answer's body; the match is
// case-sensitive.
bool isNotFound(const Error& e) { return e && e.message().find("not found") != std::string::npos; }

Result<comfyQueueLen> comfyQueue(const std::string& base, std::chrono::milliseconds timeout) {
  auto r = serviceCall(base, "GET", "/queue", nullptr, timeout);
  if (r.err) return {{}, r.err};
  comfyQueueLen q;
  if (r.value.is_object()) {
    // The length of the list is the number of jobs; a missing list leaves the field at its
    // default.
    if (const json* a = jfind(r.value, "queue_running"); a && a->is_array()) q.running = static_cast<int>(a->size());
    if (const json* a = jfind(r.value, "queue_pending"); a && a->is_array()) q.pending = static_cast<int>(a->size());
  }
  return {q, {}};
}

// No error means ComfyUI accepted the request, not that the memory is already free.
Error comfyFree(const std::string& base, std::chrono::milliseconds timeout) {
  json body{{"free_memory", true}, {"unload_models", true}};
  return serviceCall(base, "POST", "/free", &body, timeout).err;
}

}  // namespace tavro
