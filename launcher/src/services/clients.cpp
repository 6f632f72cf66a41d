#include "services/clients.hpp"

#include "tavro/fmt.hpp"
#include "tavro/http.hpp"

namespace tavro {

using namespace std::chrono_literals;

static std::string cut(const std::string& s) { return s.size() > 300 ? s.substr(0, 300) + "…" : s; }

static HttpRequest jsonRequest(const std::string& base, const std::string& method, const std::string& path,
                               const json* body, std::chrono::milliseconds timeout = 60s) {
  HttpRequest r;
  r.method = method;
  r.url = base + path;
  r.timeout = timeout;
  if (body) {
    r.body = dumpJSON(*body, -1);
    r.headers["Content-Type"] = "application/json";
  }
  return r;
}

Result<json> serviceCall(const std::string& base, const std::string& method, const std::string& path,
                         const json* body, std::chrono::milliseconds timeout) {
  auto r = httpDo(jsonRequest(base, method, path, body, timeout));
  if (r.err) return {{}, r.err};
  if (r.value.status >= 300) return {{}, errorf("%s %s: %d %s", method, path, r.value.status, cut(r.value.body))};
  if (r.value.body.empty()) return {json(), {}};
  auto j = parseJSON(r.value.body);
  if (j.err) return {{}, Error::wrap(method + " " + path, j.err)};
  return {std::move(j.value), {}};
}

// The "name" of each entry of the answer's "models" list.
static Result<std::vector<std::string>> modelNames(Result<json> r) {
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

Error ollamaUnload(const std::string& base, const std::string& model, std::chrono::milliseconds timeout) {
  json body{{"model", model}, {"keep_alive", 0}};
  return serviceCall(base, "POST", "/api/generate", &body, timeout).err;
}

Error ollamaPull(const std::string& base, const std::string& tag,
                 const std::function<void(const PullStatus&)>& progress) {
  json body{{"model", tag}, {"stream", true}};
  HttpRequest r = jsonRequest(base, "POST", "/api/pull", &body);
  r.timeout = 0ms;  // a pull takes as long as the download
  std::string pending, failure, errBody;
  r.onData = [&](std::string_view chunk) {
    pending.append(chunk);
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto j = parseJSON(line);
      if (j.err || !j.value.is_object()) {
        errBody += line;
        continue;
      }
      if (std::string e = jstr(j.value, "error"); !e.empty()) {
        failure = e;
        return false;
      }
      if (progress)
        progress({jstr(j.value, "status"), jstr(j.value, "digest"), jint(j.value, "total"), jint(j.value, "completed")});
    }
    return true;
  };
  auto resp = httpDo(r);
  if (!failure.empty()) return Error::make(failure);
  if (resp.err) return resp.err;
  if (resp.value.status >= 300) {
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

bool isNotFound(const Error& e) { return e && e.message().find("not found") != std::string::npos; }

Result<comfyQueueLen> comfyQueue(const std::string& base, std::chrono::milliseconds timeout) {
  auto r = serviceCall(base, "GET", "/queue", nullptr, timeout);
  if (r.err) return {{}, r.err};
  comfyQueueLen q;
  if (r.value.is_object()) {
    if (const json* a = jfind(r.value, "queue_running"); a && a->is_array()) q.running = static_cast<int>(a->size());
    if (const json* a = jfind(r.value, "queue_pending"); a && a->is_array()) q.pending = static_cast<int>(a->size());
  }
  return {q, {}};
}

Error comfyFree(const std::string& base, std::chrono::milliseconds timeout) {
  json body{{"free_memory", true}, {"unload_models", true}};
  return serviceCall(base, "POST", "/free", &body, timeout).err;
}

}  // namespace tavro
