#include "tavro/json.hpp"

#include <algorithm>

#include "tavro/strings.hpp"

namespace tavro {

const json* jfind(const json& obj, std::string_view key, Keys keys) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  if (keys == Keys::exact) return nullptr;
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
  if (!v) return def;
  return jwhole<int64_t>(*v).value_or(def);
}

bool jbool(const json& obj, std::string_view key, bool def) {
  const json* v = jfind(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : def;
}

// The deepest nesting of arrays and objects in text, counted outside strings; stops past the limit.
static int nestingDepth(std::string_view text) {
  int depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size() && deepest <= maxJSONDepth; ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

Result<json> parseJSON(std::string_view text) {
  if (nestingDepth(text) > maxJSONDepth)
    return {json(), Error::make("JSON nested deeper than " + std::to_string(maxJSONDepth) + " levels")};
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
