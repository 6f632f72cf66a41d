#include "tavro/json.hpp"

#include "tavro/strings.hpp"

namespace tavro {

const json* jfind(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (equalsNoCase(k, key)) return &*i;
  }
  return nullptr;
}

std::string jstr(const json& obj, std::string_view key, const std::string& def) {
  const json* v = jfind(obj, key);
  return v && v->is_string() ? v->get<std::string>() : def;
}

double jnum(const json& obj, std::string_view key, double def) {
  const json* v = jfind(obj, key);
  return v && v->is_number() ? v->get<double>() : def;
}

int64_t jint(const json& obj, std::string_view key, int64_t def) {
  const json* v = jfind(obj, key);
  if (!v || !v->is_number()) return def;
  return v->is_number_float() ? static_cast<int64_t>(v->get<double>()) : v->get<int64_t>();
}

bool jbool(const json& obj, std::string_view key, bool def) {
  const json* v = jfind(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : def;
}

Result<json> parseJSON(std::string_view text) {
  try {
    return {json::parse(text.begin(), text.end()), {}};
  } catch (const json::exception& e) {
    return {json(), Error::make(e.what())};
  }
}

std::string dumpJSON(const json& v, int indent) {
  return v.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string dumpJSON(const ojson& v, int indent) {
  return v.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

}  // namespace tavro
