#include "chat/writes.hpp"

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

json everyUserReads() {
  // "user" with the id "*" is every signed-in account; "anyone" would be callers with no account
  return json::array({json{{"principal_type", "user"}, {"principal_id", "*"}, {"permission", "read"}}});
}

}  // namespace tavro
