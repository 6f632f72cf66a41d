#pragma once
// The process locale of a Russian desktop for the length of a test: GTK's start sets the
// process locale from the desktop, and a decimal comma then creeps into C's number calls.
#include <clocale>
#include <cstring>
#include <string>

namespace tavro::testing {

class RussianLocale {
 public:
  RussianLocale() : before_(std::setlocale(LC_ALL, nullptr)) {
    ok_ = std::setlocale(LC_ALL, "ru_RU.UTF-8") != nullptr && std::strcmp(std::localeconv()->decimal_point, ",") == 0;
  }
  ~RussianLocale() { std::setlocale(LC_ALL, before_.c_str()); }
  RussianLocale(const RussianLocale&) = delete;
  RussianLocale& operator=(const RussianLocale&) = delete;
  // False when the machine lacks the locale (scripts/deps makes it).
  bool ok() const { return ok_; }

 private:
  std::string before_;
  bool ok_ = false;
};

}  // namespace tavro::testing
