#pragma once
// User texts are held in Russian; T gives the English text when English is
// chosen and the built-in table has a non-empty entry for exactly that text.
#include <array>
#include <map>
#include <variant>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "tavro/json.hpp"

namespace tavro {

// The built-in Russian-to-English table: one or more JSON objects separated by
// the record separator 0x1E, registered once by the program before the first setLang.
void registerTextTable(std::string_view jsonObject);

std::string T(const std::string& ru);
inline std::string T(const char* ru) { return T(std::string(ru)); }
void setLang(std::string_view setting);
std::string uiLang();
// "ru" or "en" from the system's locale variables.
std::string systemLang();
// Number of times the English table was built (for tests: at most once).
int textTableBuilds();

// translateAll walks a value: texts are replaced by T, lists and optionals are
// walked, records that expose forEachField(f) have each field walked, maps
// translate their text values and walk pointer values, keys stay.
template <class V>
void translateAll(V& v);

namespace i18n_detail {
bool english();

template <class X, class = void>
struct HasFields : std::false_type {};
template <class X>
struct HasFields<X, std::void_t<decltype(std::declval<X&>().forEachField(std::declval<void (*)(int&)>()))>>
    : std::true_type {};

struct Walker {
  template <class X>
  void operator()(X& x) const { walk(x); }

  void walk(std::string& s) const { s = T(s); }
  void walk(json& j) const {
    if (j.is_string()) j = T(j.get<std::string>());
    else if (j.is_array() || j.is_object())
      for (auto& e : j) walk(e);
  }
  template <class X>
  void walk(std::vector<X>& v) const {
    for (auto& e : v) walk(e);
  }
  template <class X, size_t N>
  void walk(std::array<X, N>& a) const {
    for (auto& e : a) walk(e);
  }
  template <class... X>
  void walk(std::variant<X...>& v) const {
    std::visit([this](auto& held) { walk(held); }, v);
  }
  template <class X>
  void walk(std::optional<X>& o) const {
    if (o) walk(*o);
  }
  template <class X>
  void walk(std::shared_ptr<X>& p) const {
    if (p) walk(*p);
  }
  template <class X>
  void walk(X*& p) const {
    if (p) walk(*p);
  }
  template <class M>
  void walkMap(M& m) const {
    for (auto& [k, val] : m) mapValue(val);
  }
  template <class K, class X, class C, class A>
  void walk(std::map<K, X, C, A>& m) const { walkMap(m); }
  template <class K, class X, class H, class E, class A>
  void walk(std::unordered_map<K, X, H, E, A>& m) const { walkMap(m); }

  void mapValue(std::string& s) const { s = T(s); }
  template <class X>
  void mapValue(std::shared_ptr<X>& p) const { walk(p); }
  template <class X>
  void mapValue(X*& p) const { walk(p); }
  template <class X>
  void mapValue(X&) const {}  // records and numbers in maps stay as they are

  template <class X>
  void walk(X& x) const {
    if constexpr (HasFields<X>::value) x.forEachField(*this);
    // numbers, flags and everything else: unchanged
  }
};
}  // namespace i18n_detail

template <class V>
void translateAll(V& v) {
  if (!i18n_detail::english()) return;
  i18n_detail::Walker{}.walk(v);
}

}  // namespace tavro
