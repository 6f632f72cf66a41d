#pragma once
// Archive entry names as a broken or hostile release may store them, and the one name each
// stands for below the installation. The updater, the installer and the uninstaller are run
// over the same table, so a spelling that gets past one of them shows in its test.
#include <array>

namespace tavro::testing {

struct EntryNameCase {
  const char* stored;
  const char* name;  // nullptr: refused
};

inline constexpr std::array<EntryNameCase, 27> entryNameCases{{
    {"config/settings.env", "config/settings.env"},
    {"./config/settings.env", "config/settings.env"},
    {"config//settings.env", "config/settings.env"},
    {"config/./settings.env", "config/settings.env"},
    {"config\\settings.env", "config/settings.env"},
    {".\\config\\settings.env", "config/settings.env"},
    {"/config/settings.env", "config/settings.env"},
    {"config/settings.env/", "config/settings.env"},
    {"Config/Settings.env", "Config/Settings.env"},
    {"./config/printers.json", "config/printers.json"},
    {"config//.//printers.json", "config/printers.json"},
    {"data/./chat.db", "data/chat.db"},
    {"./data//chat.db", "data/chat.db"},
    {"./data", "data"},
    {"runtime/./state.json", "runtime/state.json"},
    {"./VERSION", "VERSION"},
    {"config\\\\versions.env", "config/versions.env"},
    {".", nullptr},
    {"./", nullptr},
    {".//.", nullptr},
    {"/", nullptr},
    {"", nullptr},
    {"..", nullptr},
    {"a/../config/settings.env", nullptr},
    {"a..b", nullptr},
    {"//etc/x", nullptr},
    {"\\\\etc\\x", nullptr},
}};

// The user's files the table aims at, and what each holds before the program runs.
struct UserFile {
  const char* name;
  const char* data;
};
inline constexpr std::array<UserFile, 4> userFiles{{
    {"config/settings.env", "MINE=1\n"},
    {"config/printers.json", "[\"my printer\"]"},
    {"data/chat.db", "chats"},
    {"runtime/state.json", "{\"python\":\"3.12\"}"},
}};

}  // namespace tavro::testing
