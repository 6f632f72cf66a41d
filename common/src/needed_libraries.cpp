/*
 * Reads a list of needed libraries and programs, finds the absent ones and words a message with
 * the command that installs them. parseNeededLibraries drops entries with malformed names, because
 * missingLibraries puts package names into a shell command. Libraries are tested by the function
 * the caller passes in, service entries by a search of PATH.
 */
#include "tavro/needed_libraries.hpp"

#include <set>
#include <sstream>

#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/host.hpp"
#include "tavro/platform/module.hpp"

namespace tavro {

namespace {
// Lower case only; fileName admits capitals itself, while packageName refuses them.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A library's or a program's file name: no path, which the loader or PATH would not be asked for
bool fileName(const std::string& s) {
  // The first character must be a letter or digit, which rules out "-x" and "..".
  if (s.empty() || !(alnum(s[0]) || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s)
    if (!(alnum(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' || c == '+' || c == '-')) return false;
  return true;
}

// A Debian package name, with an architecture or not: the text goes into the command she is told to run
bool packageName(const std::string& s) {
  size_t colon = s.find(':');
  // "libc6:amd64" splits into "libc6" and "amd64". A second colon would land in arch and be
  // refused there.
  std::string name = s.substr(0, colon), arch = colon == std::string::npos ? "" : s.substr(colon + 1);
  if (name.empty() || !alnum(name[0])) return false;
  for (char c : name)
    if (!(alnum(c) || c == '+' || c == '-' || c == '.')) return false;
  if (colon == std::string::npos) return true;
  if (arch.empty()) return false;
  for (char c : arch)
    if (!(alnum(c) || c == '-')) return false;
  return true;
}
}  // namespace

std::vector<NeededLibrary> parseNeededLibraries(std::string_view text) {
  std::vector<NeededLibrary> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream l(line);
    NeededLibrary n;
    std::string how;
    if (!(l >> n.soname >> n.package) || !fileName(n.soname) || !packageName(n.package)) continue;
    if (l >> how) {
      // A third field replaces the defaults of these two flags instead of adding to them:
      // "desktop" alone leaves program off. Unknown words change nothing.
      n.program = n.desktop = false;
      std::istringstream names(how);
      for (std::string w; std::getline(names, w, ',');) {
        n.onFirstUse |= w == "on-first-use";
        n.program |= w == "program";
        n.desktop |= w == "desktop";
        n.service |= w == "service";
      }
    }
    out.push_back(n);
  }
  return out;
}

std::string missingLibraries(const std::vector<NeededLibrary>& libs,
                             const std::function<bool(const std::string&)>& present) {
  std::string names, packages;
  std::set<std::string> seen;
  for (const auto& l : libs) {
    if (l.service ? programOnPath(l.soname) : present(l.soname)) continue;
    names += (names.empty() ? "" : ", ") + l.soname;
    // Two missing libraries from one package are both named, but the package appears once in the
    // command.
    if (seen.insert(l.package).second) packages += (packages.empty() ? "" : " ") + l.package;
  }
  if (names.empty()) return "";
  return format(T("Не хватает библиотек: %s.\nУстановите их командой: sudo apt install %s"), names, packages);
}

bool libraryPresent(const std::string& soname) { return platform::libraryLoads(soname); }

bool programOnPath(const std::string& name) { return !platform::findOnPath(name).empty(); }

}  // namespace tavro
