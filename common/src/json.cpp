/*
 * Reads and writes JSON values and looks up their fields. The typed getters all go through jfind
 * and return the caller's default when a key is absent or holds another type. parseJSON measures
 * the raw text with shapeOf before it builds a tree, and turns a parse failure into an Error.
 * jsonBytes and jtakeBytes are a pair that carries arbitrary bytes through JSON, as a plain string
 * or as hex.
 */
#include "tavro/json.hpp"

#include <algorithm>

#include "tavro/strings.hpp"

namespace tavro {

const json* jfind(const json& obj, std::string_view key, Keys keys) {
  if (!obj.is_object()) return nullptr;
  // An exact match wins over a key that differs only in case. The scan below returns the first
  // such key in iteration order. The pointer leads into obj and is good only as long as that
  // element stays.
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

// How deep the arrays and objects of text nest, and an upper bound of how many values it holds
// (each container holds at most one more than the commas in it), counted outside strings without
// building anything; the count stops once either passes its limit.
struct Shape {
  int deepest = 0;
  size_t values = 0;
};
static Shape shapeOf(std::string_view text, size_t maxValues) {
  Shape s;
  int depth = 0;
  bool inString = false;
  // Starts at one for the outermost value: "[1,2]" counts 1, then 2 at the bracket and 3 at the
  // comma.
  s.values = 1;
  for (size_t i = 0; i < text.size() && s.deepest <= maxJSONDepth && s.values <= maxValues; ++i) {
    char c = text[i];
    if (inString) {
      // Skips the escaped character, so that \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      s.deepest = std::max(s.deepest, ++depth);
      ++s.values;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',') {
      ++s.values;
    }
  }
  return s;
}

Result<json> parseJSON(std::string_view text, size_t maxValues) {
  Shape shape = shapeOf(text, maxValues);
  if (shape.deepest > maxJSONDepth)
    return {json(), Error::make("JSON nested deeper than " + std::to_string(maxJSONDepth) + " levels")};
  // a parsed value takes some thirty times its text: the count is bounded before anything is built
  if (shape.values > maxValues)
    return {json(), Error::make("JSON of more than " + std::to_string(maxValues) + " values")};
  try {
    return {json::parse(text.begin(), text.end()), {}};
  } catch (const json::exception& e) {
    return {json(), Error::make(e.what())};
  }
}

std::string dumpJSON(const json& v, int indent) {
  // Invalid UTF-8 in a string is written as the replacement character; the library's default
  // handler would throw.
  return v.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string dumpJSON(const ojson& v, int indent) {
  return v.dump(indent, ' ', false, ojson::error_handler_t::replace);
}

json jsonBytes(std::string_view bytes) {
  // Valid UTF-8 stays a readable string. Other input becomes an object: the single byte 0xff gives
  // {"bytes":"ff"}.
  if (isValidUtf8(bytes)) return std::string(bytes);
  static const char hex[] = "0123456789abcdef";
  std::string h;
  for (char ch : bytes) {
    // A negative char would index outside hex after the shift.
    auto c = static_cast<unsigned char>(ch);
    h += hex[c >> 4];
    h += hex[c & 15];
  }
  return json{{"bytes", h}};
}

// out is assigned only on success, as decoded bytes gather in b first. Only lower-case hex is
// taken: "4a" gives 4 * 16 + 10 = 74.
bool jtakeBytes(const json& v, std::string& out) {
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  const json* h = v.is_object() ? jfind(v, "bytes") : nullptr;
  if (!h || !h->is_string()) return false;
  const std::string& t = h->get_ref<const std::string&>();
  // An even length also keeps t[i + 1] within the text below.
  if (t.size() % 2) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  std::string b;
  for (size_t i = 0; i < t.size(); i += 2) {
    int hi = digit(t[i]), lo = digit(t[i + 1]);
    if (hi < 0 || lo < 0) return false;
    b += static_cast<char>(hi * 16 + lo);
  }
  out = std::move(b);
  return true;
}

}  // namespace tavro
