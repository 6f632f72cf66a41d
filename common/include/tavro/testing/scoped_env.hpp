/*
 * Each change first logs the variable's prior state in a list, which the destructor replays
 * backwards.
 */
#pragma once
// Environment variables set for a scope; each comes back as it was.
#include <stdlib.h>

#include <string>
#include <vector>

namespace tavro::testing {

struct ScopedEnv {
  struct Old {
    std::string name, value;
    // Tells an unset variable from an empty one.
    bool was;
  };
  std::vector<Old> olds;
  void set(const std::string& k, const std::string& v) {
    const char* o = ::getenv(k.c_str());
    // Copied now, since setenv may invalidate o.
    olds.push_back({k, o ? o : "", o != nullptr});
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  void unset(const std::string& k) {
    const char* o = ::getenv(k.c_str());
    olds.push_back({k, o ? o : "", o != nullptr});
    ::unsetenv(k.c_str());
  }
  ~ScopedEnv() {
    // Newest first, so after two sets of one name the oldest value wins.
    for (auto it = olds.rbegin(); it != olds.rend(); ++it) {
      if (it->was) ::setenv(it->name.c_str(), it->value.c_str(), 1);
      else ::unsetenv(it->name.c_str());
    }
  }
};

}  // namespace tavro::testing
