#include "tavro/platform/text_case.hpp"

#include <locale.h>
#include <wctype.h>

namespace tavro::platform {

char32_t lowerCodePoint(char32_t c) {
  // made once and kept for the process: the tables are the system's and do not change
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (utf8) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
  if ((c >= U'A' && c <= U'Z') || (c >= 0x410 && c <= 0x42f)) return c + 0x20;
  if (c >= 0x400 && c <= 0x40f) return c + 0x50;
  return c;
}

}  // namespace tavro::platform
