#pragma once
// Letter case beyond ASCII, from the system's Unicode tables. Asked through a
// locale of its own, so the answer never depends on the locale the process or
// a thread runs under (often "C", where only ASCII letters have a case).
namespace tavro::platform {

// The lower-case form of a code point; one without a lower case as it is. Where
// the system has no UTF-8 locale, ASCII and Cyrillic letters are still lowered.
char32_t lowerCodePoint(char32_t c);

}  // namespace tavro::platform
