#pragma once
// JSON helpers over nlohmann::json: keys matched exactly (or, for the readers whose
// documents allow it, without regard to case), unknown keys ignored, indentation per file.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tavro/error.hpp"

namespace tavro {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// How a reader matches keys. Exact unless the document is one whose keys may come in any
// case (the catalogs, the panel's request bodies): there an exact match wins, else the first
// key equal ignoring ASCII case.
enum class Keys { exact, anyCase };

// Member of an object by name, matched as keys says.
const json* jfind(const json& obj, std::string_view key, Keys keys = Keys::exact);
// Text member, or def when absent or not a string.
std::string jstr(const json& obj, std::string_view key, const std::string& def = "");
// Number member, or def; for jint also when it is no whole number within int64's range.
double jnum(const json& obj, std::string_view key, double def = 0);
int64_t jint(const json& obj, std::string_view key, int64_t def = 0);
bool jbool(const json& obj, std::string_view key, bool def = false);

// Records read through a field table. A record states its members' keys once, beside
// the decoder, as a function found by argument-dependent lookup (so in the record's own
// namespace, and before the file's first read of the record):
//   static auto fieldsOf(JsonOf<Rec>) { return std::tuple{jfield("id", &Rec::ID), ...}; }
// jtake(v, rec[, keys]) then fills each member whose key is present (matched as jfind matches)
// with a value of the member's JSON kind; every other member keeps the record's own default,
// and unknown keys are ignored. A list keeps only the elements of the right kind.
template <class R>
struct JsonOf {};

template <class R>
concept JsonRecord = requires { fieldsOf(JsonOf<R>{}); };

// A member and its key; read, when set, replaces the usual reading of the member's type.
template <class R, class M>
struct JField {
  std::string_view key;
  M R::*member;
  bool (*read)(const json&, M&) = nullptr;
};

template <class R, class M>
constexpr JField<R, M> jfield(std::string_view key, M R::*member, bool (*read)(const json&, M&) = nullptr) {
  return {key, member, read};
}

// Each jtake stores v in out when v is of out's kind and says whether it did; out is untouched otherwise.
inline bool jtake(const json& v, std::string& out, Keys = Keys::exact) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

inline bool jtake(const json& v, bool& out, Keys = Keys::exact) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

inline bool jtake(const json& v, double& out, Keys = Keys::exact) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

// A number as a whole number of I, when it is one within I's range (a fraction is cut toward
// zero); none for anything else. Files and peers may hold 1e300 or 2^64-1 where a time belongs:
// such a value is refused here, never cast.
template <std::integral I>
  requires(!std::same_as<I, bool>)
std::optional<I> jwhole(const json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (!std::in_range<I>(u)) return std::nullopt;
    return static_cast<I>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (!std::in_range<I>(i)) return std::nullopt;
    return static_cast<I>(i);
  }
  if (!v.is_number_float()) return std::nullopt;
  double d = std::trunc(v.get<double>());
  // the bounds are powers of two, so each is exact as a double: [-2^digits, 2^digits) for signed I
  const double top = std::ldexp(1.0, std::numeric_limits<I>::digits);
  const double bottom = std::is_signed_v<I> ? -top : 0.0;
  if (!(d >= bottom && d < top)) return std::nullopt;  // also NaN
  return static_cast<I>(d);
}

// Whole numbers within the member's range; a fraction is cut toward zero.
template <std::integral I>
  requires(!std::same_as<I, bool>)
bool jtake(const json& v, I& out, Keys = Keys::exact) {
  auto n = jwhole<I>(v);
  if (!n) return false;
  out = *n;
  return true;
}

template <JsonRecord R>
bool jtake(const json& v, R& out, Keys keys = Keys::exact);

template <class E>
bool jtake(const json& v, std::vector<E>& out, Keys keys = Keys::exact) {
  if (!v.is_array()) return false;
  out.clear();
  for (const json& e : v)
    if (E one{}; jtake(e, one, keys)) out.push_back(std::move(one));
  return true;
}

template <class E>
bool jtake(const json& v, std::optional<E>& out, Keys keys = Keys::exact) {
  E one{};
  if (!jtake(v, one, keys)) return false;
  out = std::move(one);
  return true;
}

// An object's members by their exact keys.
template <class E>
bool jtake(const json& v, std::map<std::string, E>& out, Keys keys = Keys::exact) {
  if (!v.is_object()) return false;
  for (auto& [k, e] : v.items())
    if (E one{}; jtake(e, one, keys)) out[k] = std::move(one);
  return true;
}

// One member through its field: the field's own reader, else the reading of the member's
// type (a member with a reader needs no reading of its own).
template <class F, class M>
bool jtakeField(const F& f, const json& v, M& out, Keys keys) {
  if (f.read) return f.read(v, out);
  if constexpr (requires { jtake(v, out, keys); })
    return jtake(v, out, keys);
  else
    return false;
}

template <JsonRecord R>
bool jtake(const json& v, R& out, Keys keys) {
  if (!v.is_object()) return false;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& f) {
          if (const json* m = jfind(v, f.key, keys)) jtakeField(f, *m, out.*f.member, keys);
        };
        (one(f), ...);
      },
      fieldsOf(JsonOf<R>{}));
  return true;
}

// The record an object gives; the record's defaults for anything else.
template <JsonRecord R>
R jrecord(const json& v, Keys keys = Keys::exact) {
  R r{};
  jtake(v, r, keys);
  return r;
}

// For readers that refuse a wrong kind instead of keeping the default: the key of the
// first field (in the table's order) whose value is there, not null, and not of its
// member's kind; empty when every field fits (an absent or null one always does).
template <JsonRecord R>
std::string_view jwrongKind(const json& v, Keys keys = Keys::exact) {
  std::string_view bad;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& f) {
          if (!bad.empty()) return;
          const json* m = jfind(v, f.key, keys);
          if (!m || m->is_null()) return;
          std::remove_cvref_t<decltype(std::declval<R&>().*f.member)> probe{};
          if (!jtakeField(f, *m, probe, keys)) bad = f.key;
        };
        (one(f), ...);
      },
      fieldsOf(JsonOf<R>{}));
  return bad;
}

// Parses text; a syntax error becomes an Error, and so does nesting deeper than
// maxJSONDepth (what copies, compares and prints a value walks it by recursion), and a text of
// more than maxValues values (a value takes some thirty times its text: 32 MiB of "{}," would
// become a gigabyte). Both are counted before anything is built. A peer's answer is read with a
// bound that fits what that peer really answers.
constexpr int maxJSONDepth = 512;
constexpr size_t maxJSONValues = 1'000'000;  // the studio's own files
constexpr size_t peerJSONValues = 200'000;   // a list of models with all their facts, and room to spare
Result<json> parseJSON(std::string_view text, size_t maxValues = maxJSONValues);
// The one writer of JSON text: serialises with the given indentation (-1 compact), keeps UTF-8
// as is and puts U+FFFD for bytes that are not (a peer's header, a name from the disk), where
// nlohmann's own dump() throws. Text that must come back byte for byte goes in as jsonBytes.
std::string dumpJSON(const json& v, int indent);
std::string dumpJSON(const ojson& v, int indent);
// Bytes that must be read back exactly (a path, a peer's validator): a string when they are
// UTF-8, else {"bytes": hex of every byte}. jtakeBytes reads both forms back (a jfield reader).
json jsonBytes(std::string_view bytes);
bool jtakeBytes(const json& v, std::string& out);

}  // namespace tavro
