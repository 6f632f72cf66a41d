#pragma once
// Text helpers, one of each for the whole code base. They treat text as bytes
// and know only ASCII letters and blanks, so they answer the same whatever
// locale a thread runs under (UTF-8 bytes pass through untouched).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavro {

// The six ASCII blanks: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kBlanks = " \t\n\v\f\r";

// s without the leading and trailing characters that are in blanks.
std::string trim(std::string_view s, std::string_view blanks = kBlanks);
// s without the trailing ones alone.
std::string trimEnd(std::string_view s, std::string_view blanks = kBlanks);
// ASCII letters changed case; every other byte as it is.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// Equal when ASCII case is ignored.
bool equalsNoCase(std::string_view a, std::string_view b);
// The pieces between the separators, empty ones included: "a,,b" gives three, "" gives one.
std::vector<std::string> split(std::string_view s, char sep);
bool contains(std::string_view s, std::string_view part);
// contains with ASCII case ignored.
bool containsNoCase(std::string_view s, std::string_view part);
// A whole decimal number with an optional "+" or "-"; false for anything else
// (blanks, a sign alone, overflow), out then unspecified.
bool parseInt(std::string_view s, int64_t& out);
// The decimal number s holds, or def.
int64_t toInt(std::string_view s, int64_t def = 0);
// Hexadecimal digits alone, either case (no sign, no "0x"); false for anything else
// (an empty text, overflow), out then unspecified.
bool parseHex(std::string_view s, uint64_t& out);
// Each "%XX" (two hexadecimal digits) as its byte, once; a "%" without them stays. With
// plusIsSpace, as in a form's query, "+" is a blank.
std::string percentDecode(std::string_view s, bool plusIsSpace = false);
// A decimal number with an optional sign and exponent, the whole text used, read in the
// C locale whatever the process locale is; false otherwise (blanks, a comma, overflow).
bool parseReal(std::string_view s, double& out);
// Standard base64 with its padding, nothing else in it (no blanks); false otherwise.
bool base64Decode(std::string_view s, std::string& out);

// Text for an HTML page, in an element or a quoted attribute: & < > " ' as entities.
std::string htmlEscape(std::string_view s);

// s made valid UTF-8: each run of bytes that is no whole character (a stray byte, a cut one,
// an overlong form, a surrogate, a value past U+10FFFF) becomes one U+FFFD, as decoders do.
// Names from /proc, the disk and peers are bytes: every text for GTK, D-Bus or a desktop
// notice passes here, since those take only UTF-8 (D-Bus ends the program on anything else).
std::string validUtf8(std::string_view s);
bool isValidUtf8(std::string_view s);
// s as valid UTF-8 that keeps every byte: each byte outside a whole character, and '%'
// itself, becomes "%XX"; two texts that differ give two results.
std::string escapeInvalidUtf8(std::string_view s);

}  // namespace tavro
