#pragma once
// JSON helpers over nlohmann::json: keys matched without regard to case,
// unknown keys ignored, indentation per file.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "tavro/error.hpp"

namespace tavro {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Member of an object by name; an exact match wins, else the first match ignoring ASCII case.
const json* jfind(const json& obj, std::string_view key);
// Text member, or def when absent or not a string.
std::string jstr(const json& obj, std::string_view key, const std::string& def = "");
// Number member, or def.
double jnum(const json& obj, std::string_view key, double def = 0);
int64_t jint(const json& obj, std::string_view key, int64_t def = 0);
bool jbool(const json& obj, std::string_view key, bool def = false);

// Parses text; a syntax error becomes an Error.
Result<json> parseJSON(std::string_view text);
// Serialises with the given indentation (-1 compact) and keeps UTF-8 as is.
std::string dumpJSON(const json& v, int indent);
std::string dumpJSON(const ojson& v, int indent);

}  // namespace tavro
