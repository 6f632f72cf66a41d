#include "chat/writes.hpp"

#include <set>
#include <tuple>

#include "tavro/fmt.hpp"

namespace tavro {

std::mutex& chatServerWrites() {
  static std::mutex mu;
  return mu;
}

Result<json> heldValves(const apiClient& c, const std::string& path) {
  json out;
  auto r = c.Do("GET", path, nullptr, &out);
  if (r.err) return {json(), r.err};
  // the chat server answers {} when it holds none; null (or nothing) only when its own read failed
  if (!out.is_object()) return {json(), errorf("GET %s: the answer holds no valves", path)};
  return {std::move(out), {}};
}

Result<std::string> studioAccount(const apiClient& c) {
  json me;
  if (auto r = c.Do("GET", "/api/v1/auths/", nullptr, &me); r.err) return {"", errorf("chat account: %v", r.err)};
  std::string id = jstr(me, "id");
  if (id.empty()) return {"", Error::make("chat account: the chat server names no id")};
  return {id, {}};
}

json everyUserReads() {
  // "user" with the id "*" is every signed-in account; "anyone" would be callers with no account
  return json::array({json{{"principal_type", "user"}, {"principal_id", "*"}, {"permission", "read"}}});
}

json grantsOf(const json& record) {
  std::set<std::tuple<std::string, std::string, std::string>> held;
  const json* grants = record.is_object() ? jfind(record, "access_grants") : nullptr;
  if (grants && grants->is_array())
    for (const json& g : *grants)
      if (g.is_object()) held.emplace(jstr(g, "principal_type"), jstr(g, "principal_id"), jstr(g, "permission"));
  json out = json::array();
  for (auto& [type, id, permission] : held)
    out.push_back(json{{"principal_type", type}, {"principal_id", id}, {"permission", permission}});
  return out;
}

}  // namespace tavro
