/*
 * Renders printf-like format strings over a vector of tagged arguments, with Go-style verbs and
 * with markers such as %!(NOVERB) written into the output when string and arguments disagree.
 * vformat and verrorf both run formatImpl, which walks the string once, takes arguments in order,
 * makes the text of each through plain or a verb's own rule, and hands it to pad for the width.
 * verrorf also collects the error that a %w prints, so that its result can wrap it. The helpers at
 * the end keep sums and percentages within range.
 */
#include "tavro/fmt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace tavro {

namespace {

std::string pad(std::string s, int width, bool left, bool zero) {
  // width counts characters (code points), not bytes
  int n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  // A width of -1, meaning none was given, also returns here, so the subtraction below is always
  // positive.
  if (width <= n) return s;
  size_t fill = static_cast<size_t>(width - n);
  if (left) return s + std::string(fill, ' ');
  if (zero) {
    // Zeros go between the sign and the digits: "-5" at width 4 becomes "-005", not "00-5".
    size_t signPos = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, signPos) + std::string(fill, '0') + s.substr(signPos);
  }
  return std::string(fill, ' ') + s;
}

// As printf's %.*f, %.*e and %.*g print in the C locale: the process locale (a desktop's,
// set by GTK) would make the point a comma.
std::string withPrecision(double v, std::chars_format f, int prec) {
  std::string buf(static_cast<size_t>(330 + prec), '\0');  // the largest double in full, then the decimals
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, f, prec);
  // A failed conversion gives an empty string rather than a buffer full of NUL bytes.
  buf.resize(r.ec == std::errc() ? static_cast<size_t>(r.ptr - buf.data()) : 0);
  return buf;
}

std::string plain(const FmtArg& a, char) {
  switch (a.kind) {
    case FmtArg::Str: return a.s;
    case FmtArg::Int: return std::to_string(a.i);
    case FmtArg::Uint: return std::to_string(a.u);
    case FmtArg::Dbl: return shortestFloat(a.d, 6);
    case FmtArg::Bool: return a.b ? "true" : "false";
    case FmtArg::Err: return a.e ? a.e.message() : "<nil>";
    case FmtArg::Dur: return durationString(a.i);
  }
  return {};
}

}  // namespace

// Takes the shortest digits that read back as the same double from to_chars, then places the point
// itself. With a threshold of 6, 1234567 has exponent 6 and prints as 1.234567e+06, while 1500
// prints in full.
std::string shortestFloat(double v, int expThreshold) {
  // NaN and infinity must leave before the parsing below, which relies on finding an 'e' and a
  // number after it.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  // sci: [-]d[.ddd]e[+-]xx
  size_t e = sci.find('e');
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = sci[0] == '-';
  std::string mant = sci.substr(neg ? 1 : 0, e - (neg ? 1 : 0));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  if (exp < -4 || exp >= expThreshold) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    // 0.00012 arrives as 1.2e-04: three zeros, then the digits "12".
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // An exponent of 3 means four digits before the point, so digits "15" are filled up to "1500";
    // with exponent 1, "125" is split into "12.5".
    size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out = digits + std::string(intLen - digits.size(), '0');
    } else {
      out = digits.substr(0, intLen) + "." + digits.substr(intLen);
    }
  }
  return neg ? "-" + out : out;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // multi-byte UTF-8: copy a valid sequence, escape a stray byte
    int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The lead byte sets the length, and a sequence cut off by the end of the input counts as
    // stray.
    bool valid = len > 0 && i + len <= s.size();
    for (int k = 1; valid && k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) valid = false;
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only the one bad byte is consumed, so the bytes after it are examined afresh: C3 followed
      // by "(" gives \xc3 and then a plain "(".
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
    }
  }
  return out + "\"";
}

// Takes nanoseconds and writes the units from the smallest up, putting each larger one in front.
// 90 seconds gives "1m30s"; a full hour gives "1h0m0s", since smaller units stay even when zero.
std::string durationString(int64_t d) {
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Adding 1 before negating keeps the most negative int64_t from overflowing; the 1 is put back
  // once the value is unsigned.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  // Returns the fraction text and the whole part left over. For 1500 and 3 digits, the two
  // trailing zeros are skipped, giving ".5" and 1, hence "1.5µs".
  auto frac = [](uint64_t v, int prec) {
    // v has prec decimal digits of fraction; drop trailing zeros
    std::string digits;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int dgt = static_cast<int>(v % 10);
      print = print || dgt != 0;
      if (print) digits.insert(digits.begin(), static_cast<char>('0' + dgt));
      v /= 10;
    }
    return std::make_pair(print ? "." + digits : std::string(), v);
  };
  std::string out;
  if (u < 1000000000ULL) {
    // below one second: ns, µs or ms with a fraction
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "µs";
    } else {
      prec = 6;
      unit = "ms";
    }
    auto [f, whole] = frac(u, prec);
    out = std::to_string(whole) + f + unit;
  } else {
    auto [f, secsTotal] = frac(u, 9);
    uint64_t secs = secsTotal % 60;
    uint64_t mins = secsTotal / 60;
    out = std::to_string(secs) + f + "s";
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// A null cause means that the caller wants only the text; %w then prints like %v.
static std::string formatImpl(std::string_view f, const std::vector<FmtArg>& args, Error* cause) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Flags are read before the width, so in "%08d" the 0 is a flag and 8 the width.
    bool left = false, zero = false, plus = false, space = false;
    for (; i < f.size(); ++i) {
      if (f[i] == '-') left = true;
      else if (f[i] == '0') zero = true;
      else if (f[i] == '+') plus = true;
      else if (f[i] == ' ') space = true;
      else if (f[i] == '#') {}
      else break;
    }
    // -1 means not given, which differs from 0: "%.f" has precision 0, while "%f" falls back to 6.
    int width = -1, prec = -1;
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') width = (width < 0 ? 0 : width * 10) + (f[i++] - '0');
    if (i < f.size() && f[i] == '.') {
      ++i;
      prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') prec = prec * 10 + (f[i++] - '0');
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    // "%%" must be handled before an argument is taken, or it would shift all later verbs by one.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    std::string s;
    switch (verb) {
      case 'v':
      case 's':
        s = plain(a, 'v');
        if (verb == 's' && prec >= 0 && a.kind == FmtArg::Str && s.size() > static_cast<size_t>(prec)) s.resize(prec);
        break;
      case 'w':
        s = plain(a, 'v');
        // Only the first non-empty error is kept as the cause; later %w arguments are printed but
        // do not replace it.
        if (cause && !*cause && a.kind == FmtArg::Err) *cause = a.e;
        break;
      case 'q': s = quote(plain(a, 'v')); break;
      case 't': s = plain(a, 'v'); break;
      case 'd':
        if (a.kind == FmtArg::Dbl) s = "%!d(float64=" + shortestFloat(a.d, 6) + ")";
        else if (a.kind == FmtArg::Dur) s = std::to_string(a.i);
        else s = plain(a, 'v');
        // The sign is added before padding so that pad can find it: 5 under "%+04d" becomes
        // "+005". Plus takes precedence over space.
        if (plus && !s.empty() && s[0] != '-') s = "+" + s;
        else if (space && !s.empty() && s[0] != '-') s = " " + s;
        break;
      case 'x':
      case 'X': {
        char buf[64];
        if (a.kind == FmtArg::Str) {
          for (unsigned char ch : a.s) {
            std::snprintf(buf, sizeof buf, verb == 'x' ? "%02x" : "%02X", ch);
            s += buf;
          }
        } else {
          uint64_t v = a.kind == FmtArg::Uint ? a.u : static_cast<uint64_t>(a.i);
          bool neg = a.kind == FmtArg::Int && a.i < 0;
          if (neg) v = static_cast<uint64_t>(-a.i);
          std::snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(v));
          s = (neg ? "-" : "") + std::string(buf);
        }
        break;
      }
      case 'f':
      case 'F': {
        double v = a.kind == FmtArg::Dbl ? a.d : a.kind == FmtArg::Uint ? static_cast<double>(a.u) : static_cast<double>(a.i);
        s = withPrecision(v, std::chars_format::fixed, prec < 0 ? 6 : prec);
        if (plus && v >= 0) s = "+" + s;
        break;
      }
      case 'g':
      case 'e': {
        double v = a.kind == FmtArg::Dbl ? a.d : a.kind == FmtArg::Uint ? static_cast<double>(a.u) : static_cast<double>(a.i);
        // Without a precision, %g prints the shortest exact form; with one it follows printf.
        if (verb == 'g' && prec < 0) {
          s = shortestFloat(v, 6);
        } else {
          s = withPrecision(v, verb == 'g' ? std::chars_format::general : std::chars_format::scientific,
                            prec < 0 ? 6 : prec);
        }
        break;
      }
      default:
        s = std::string("%!") + verb + "(" + plain(a, 'v') + ")";
    }
    out += pad(std::move(s), width, left, zero && !left);
  }
  // Arguments no verb consumed are shown, not dropped: "a" with 1 and 2 gives "a%!(EXTRA 1, 2)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += plain(args[k], 'v');
    }
    out += ")";
  }
  return out;
}

std::string vformat(std::string_view f, const std::vector<FmtArg>& args) { return formatImpl(f, args, nullptr); }

// Wraps the cause when a %w argument held an error. A %w given an empty error prints "<nil>" and
// the result is a plain error with no cause.
Error verrorf(std::string_view f, const std::vector<FmtArg>& args) {
  Error cause;
  std::string msg = formatImpl(f, args, &cause);
  return cause ? Error::wrapped(std::move(msg), cause) : Error::make(std::move(msg));
}

// Negative inputs count as 0, so -5 and 10 give 10. With b at least 0, the subtraction in the
// overflow test cannot itself overflow.
int64_t saturatingAdd(int64_t a, int64_t b) {
  a = std::max<int64_t>(a, 0);
  b = std::max<int64_t>(b, 0);
  return a > std::numeric_limits<int64_t>::max() - b ? std::numeric_limits<int64_t>::max() : a + b;
}

// Rounds down, so 100 appears only when done has reached total: 999 of 1000 gives 99. An unknown
// or zero total gives 0.
int wholePercent(int64_t done, int64_t total) {
  if (total <= 0 || done <= 0) return 0;
  if (done >= total) return 100;
  // done < total here, so done * 100 fits in 128 bits and the quotient is below 100
  return static_cast<int>(static_cast<__int128>(done) * 100 / total);
}

}  // namespace tavro
