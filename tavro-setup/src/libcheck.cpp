/*
 * Hands the installer's embedded library text to the parser, without its one trailing \x1e.
 */
#include "libcheck.hpp"

namespace tavro {
const char* setupNeededLibraries();
}

namespace tavro::setup {

std::vector<NeededLibrary> neededLibraries() {
  std::string t = setupNeededLibraries();
  if (!t.empty() && t.back() == '\x1e') t.pop_back();
  return parseNeededLibraries(t);
}

}  // namespace tavro::setup
