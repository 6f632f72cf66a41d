#pragma once
// The settings table: one row per user setting, with its shipped default, its kind
// and so its reading and checking rules. The settings pages and the save checks
// read these rows; config/settings.example.env ships the same defaults.
#include <string>
#include <string_view>
#include <vector>

#include "tavro/error.hpp"

namespace tavro {

enum class SettingKind {
  Text,
  Secret,               // keys and tokens: never logged or shown in the clear
  Switch,               // on for "true", "1" or "yes"
  SwitchOnUnlessFalse,  // on unless "false"
  Port,
  Number,   // a whole number; empty when the default is empty
  Decimal,  // a number with an optional fraction; empty allowed
  Choice,   // one of the listed values
  List,     // comma-separated ids
  Folder,
  Folders,  // ";"-separated folders
  Address,  // a host name or address
};

struct SettingRow {
  std::string_view key, def;
  SettingKind kind;
  std::vector<std::string_view> choices = {};
};

const std::vector<SettingRow>& settingRows();
// The row of a key; nullptr for keys the table does not hold (versions.env pins, say).
const SettingRow* settingRow(std::string_view key);

// Whether a key and a value may be written at all: a name the reader sees again,
// [A-Z_][A-Z0-9_]*, and a value without CR, LF or NUL.
Error checkSettingText(std::string_view key, std::string_view value);
// The text rule, then the row's own rule when the table holds the key (what saveSetting applies).
Error checkSetting(std::string_view key, std::string_view value);
const Error& errBadSetting();

// The two switch rules.
bool switchTrue(std::string_view value);
bool onUnlessFalse(std::string_view value);
// A decimal port with an optional plus sign and leading zeros, 1 to 65535.
bool parsePort(std::string_view value, int& port);

}  // namespace tavro
