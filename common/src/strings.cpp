/*
 * Locale-independent text helpers: trimming, ASCII case, splitting, strict number parsing,
 * decoding and UTF-8 repair. The parsers accept a text only when it is consumed to its end, and
 * report failure by their return value. The three UTF-8 functions share one scanner, which tells
 * them both whether a character is whole and how far to step when it is not.
 */
#include "tavro/strings.hpp"

#include <charconv>
#include <cstdlib>

namespace tavro {

namespace {

// Only ASCII letters change. Bytes from 0x80 up pass through, so UTF-8 text keeps its length and
// stays intact, but "É" and "é" remain different.
char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperChar(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string trim(std::string_view s, std::string_view blanks) {
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

std::string trimEnd(std::string_view s, std::string_view blanks) {
  size_t e = s.find_last_not_of(blanks);
  return e == std::string_view::npos ? std::string() : std::string(s.substr(0, e + 1));
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = lowerChar(c);
  return r;
}

std::string upper(std::string_view s) {
  std::string r(s);
  for (auto& c : r) c = upperChar(c);
  return r;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  return true;
}

// Gives one more piece than there are separators, empty ones included: "a,,b" yields "a", "" and
// "b", and an empty text yields one empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// An empty part is found in every text, the empty one included, as with contains().
bool containsNoCase(std::string_view s, std::string_view part) {
  if (part.size() > s.size()) return false;
  for (size_t i = 0; i + part.size() <= s.size(); ++i)
    if (equalsNoCase(s.substr(i, part.size()), part)) return true;
  return false;
}

// Decimal with an optional sign. from_chars takes no '+', so it is skipped here, and "+-5" is
// refused separately because the rest would parse. Overflow fails too. After a failure out may
// still have changed: "12x" leaves 12 in it.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  size_t i = s[0] == '+' ? 1 : 0;
  if (i == 1 && s.size() > 1 && s[1] == '-') return false;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && i < s.size();
}

int64_t toInt(std::string_view s, int64_t def) {
  int64_t v;
  return parseInt(s, v) ? v : def;
}

// Digits only: a "0x" prefix fails, since parsing stops at the 'x'.
bool parseHex(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// A '%' without two hex digits after it is kept as it stands, so "100%" and "%zz" come through
// unchanged. The result may hold any byte, zero included.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    uint64_t byte = 0;
    if (s[i] == '%' && i + 2 < s.size() && parseHex(s.substr(i + 1, 2), byte)) {
      out += static_cast<char>(byte);
      i += 2;
    } else {
      out += plusIsSpace && s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

bool parseReal(std::string_view s, double& out) {
  // from_chars, not strtod: a desktop's locale (GTK sets it) would want a decimal comma
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Strict form: the length must be a multiple of four, with no line breaks inside. Empty text
// decodes to empty bytes. out is assigned only on success.
bool base64Decode(std::string_view s, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return false;
  std::string r;
  r.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    // "=" only ends the text: "xx==" or "xxx="
    size_t pad = last ? (s[i + 3] == '=') + (s[i + 2] == '=' && s[i + 3] == '=') : 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      // Padding counts as zero bits. A '=' anywhere else reaches value() and is refused there.
      int d = k >= 4 - pad ? 0 : value(s[i + k]);
      if (d < 0) return false;
      v = v << 6 | static_cast<uint32_t>(d);
    }
    // Four digits of 6 bits make three bytes, less one for each pad: "TWE=" gives v = 0x4D6100 and
    // yields the two bytes "Ma".
    r += static_cast<char>(v >> 16);
    if (pad < 2) r += static_cast<char>(v >> 8 & 0xFF);
    if (pad < 1) r += static_cast<char>(v & 0xFF);
  }
  out = std::move(r);
  return true;
}

namespace {

// The length of the whole character at s[i], or 0 when none starts there; fitted is then how
// many bytes (the lead and the continuations that fitted) a decoder takes as one broken run.
size_t utf8CharAt(std::string_view s, size_t i, size_t& fitted) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  fitted = 1;
  if (c < 0x80) return 1;
  // the length a lead byte asks for, and the range its second byte must fall in (which
  // rules out overlong forms, surrogates and values past U+10FFFF)
  size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
  if (!len) return 0;
  // Counts the bytes that fit. For E2 82 41 it stops at 41, so fitted is 2 and the result 0.
  // fitted is at least 1, which keeps the callers' loops moving.
  size_t k = 1;
  while (k < len && i + k < s.size()) {
    unsigned char d = byte(i + k);
    if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
    ++k;
  }
  fitted = k;
  return k == len ? len : 0;
}

}  // namespace

// Valid text comes back unchanged; E2 82 41 becomes one U+FFFD followed by "A".
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, fitted = 1; i < s.size(); i += fitted) {
    if (size_t len = utf8CharAt(s, i, fitted)) out.append(s.substr(i, len));
    else out += "\xEF\xBF\xBD";  // the lead and the continuations that fitted: one replacement
  }
  return out;
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0, fitted = 1; i < s.size(); i += fitted)
    if (!utf8CharAt(s, i, fitted)) return false;
  return true;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// '%' itself is escaped as well, as "%25", so percentDecode() without plusIsSpace gives back the
// exact bytes. E2 82 41 becomes "%E2%82A".
std::string escapeInvalidUtf8(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, fitted = 1; i < s.size(); i += fitted) {
    size_t len = utf8CharAt(s, i, fitted);
    if (len && s[i] != '%') {
      out.append(s.substr(i, len));
      continue;
    }
    fitted = 1;  // each byte of a broken run is kept on its own
    auto b = static_cast<unsigned char>(s[i]);
    out += '%';
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace tavro
