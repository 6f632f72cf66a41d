#pragma once
// The system packages a release needs (config/needed-libraries.txt), as the installer and the
// self-update check them before anything changes.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

struct NeededLibrary {
  std::string soname, package;
  bool onFirstUse = false;  // opened by the program when first needed, so not in its NEEDED list
  bool program = true;      // in the program's NEEDED list
  bool desktop = false;     // in the desktop module's NEEDED list
  bool service = false;     // a program the studio runs (its name in soname), found on PATH
};

// The list as written in needed-libraries.txt: "soname package [who]" lines, "#" comments; who is
// "program" (the default), "desktop", "program,desktop", "on-first-use" or "service".
std::vector<NeededLibrary> parseNeededLibraries(std::string_view text);
// "" when every library loads and every service's program is on PATH; else the text that names
// the missing ones and the packages.
std::string missingLibraries(const std::vector<NeededLibrary>& libs,
                             const std::function<bool(const std::string&)>& present);
// Whether an executable file of that name is in a folder of PATH.
bool programOnPath(const std::string& name);
// Whether the dynamic loader finds the library.
bool libraryPresent(const std::string& soname);

}  // namespace tavro
