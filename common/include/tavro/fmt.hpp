#pragma once
// printf-style formatting with the verbs the product's texts use:
// %v %s %q %d %x %f (%.0f, %.1f ...) %g %e %w %t %%, with flags and widths.
// %w prints an error's text; errorf() also keeps it as the wrapped cause.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tavro/error.hpp"

namespace tavro {

struct FmtArg {
  enum Kind { Str, Int, Uint, Dbl, Bool, Err, Dur } kind;
  std::string s;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  Error e;

  FmtArg(const char* v) : kind(Str), s(v ? v : "") {}
  FmtArg(std::string v) : kind(Str), s(std::move(v)) {}
  FmtArg(std::string_view v) : kind(Str), s(v) {}
  FmtArg(bool v) : kind(Bool), b(v) {}
  FmtArg(const Error& v) : kind(Err), e(v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>, int> = 0>
  FmtArg(I v) : kind(Int), i(v) {}
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>, int> = 0>
  FmtArg(I v) : kind(Uint), u(v) {}
  template <class F, std::enable_if_t<std::is_floating_point_v<F>, int> = 0>
  FmtArg(F v) : kind(Dbl), d(v) {}
  template <class R, class P>
  FmtArg(std::chrono::duration<R, P> v)
      : kind(Dur), i(std::chrono::duration_cast<std::chrono::nanoseconds>(v).count()) {}
};

std::string vformat(std::string_view f, const std::vector<FmtArg>& args);

template <class... A>
std::string format(std::string_view f, A&&... a) {
  return vformat(f, std::vector<FmtArg>{FmtArg(std::forward<A>(a))...});
}

// An error from a format; the first Error argument matched by %w becomes the cause.
Error verrorf(std::string_view f, const std::vector<FmtArg>& args);
template <class... A>
Error errorf(std::string_view f, A&&... a) {
  return verrorf(f, std::vector<FmtArg>{FmtArg(std::forward<A>(a))...});
}

// Duration text in the style "1m0s", "1.5s", "300ms", "2h3m4s", "0s".
std::string durationString(int64_t nanos);
template <class R, class P>
std::string durationString(std::chrono::duration<R, P> d) {
  return durationString(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}
// Double-quoted text with escapes, as %q prints it.
std::string quote(std::string_view s);
// Shortest round-trip form of a number; exponent form below 1e-4 or from 10^expThreshold
// (%v and %g use 6).
std::string shortestFloat(double v, int expThreshold);

// Byte counts from a peer: a sum that holds at the largest value instead of wrapping (negative
// parts count as 0), and done of total in whole percent (truncated, 0..100; 0 without a total).
int64_t saturatingAdd(int64_t a, int64_t b);
int wholePercent(int64_t done, int64_t total);

}  // namespace tavro
