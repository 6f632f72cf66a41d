#pragma once
// Small text helpers of the card code.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro::hw {

std::string trim(std::string_view s);
std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
bool startsWith(std::string_view s, std::string_view prefix);
bool contains(std::string_view s, std::string_view part);
// A whole decimal number; ok false for anything else (blanks, signs only, overflow).
bool parseInt(std::string_view s, int64_t& out);
// Decimal number or def.
int64_t toInt(std::string_view s, int64_t def = 0);
bool parseReal(std::string_view s, double& out);

}  // namespace tavro::hw
