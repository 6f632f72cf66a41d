/*
 * Holds the table of user settings and the rules that read, write and check their values. Each
 * row's kind selects the reading rule, and the typed keys tie that kind to a C++ type at compile
 * time, so readers, defaults and writers agree on it. A value to be saved goes through
 * checkSetting: first the text rule that protects the file's line format, then the rule of the
 * row's kind. Reading is more lenient than checking, since a reader must make something of
 * whatever the file holds. The table is built on first use and not changed afterwards, so pointers
 * to its rows stay valid.
 */
#include "core/settings.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include <boost/asio/ip/address.hpp>

#include "core/paths.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/netif.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

// Empty text is refused here, which is what makes isDecimal demand digits on both sides of the
// dot.
bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Plain decimal notation with an optional sign: the value reaches ComfyUI's command line as
// written, so no blanks, exponents, hexadecimal, "inf" or "nan".
bool isDecimal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  auto dot = s.find('.');
  if (dot == std::string_view::npos) return isDigits(s);
  // "1.5" passes; ".5" and "5." have an empty side, and "1.2.3" fails because its second part,
  // "2.3", still holds a dot.
  return isDigits(s.substr(0, dot)) && isDigits(s.substr(dot + 1));
}

using K = SettingKind;
namespace S = settings;

// A row made from a typed key: its kind must read as the key's type.
template <SettingKind Kind, class T>
SettingRow row(Setting<T> s, std::string_view def, std::vector<std::string_view> choices = {}) {
  // Without this a switch row could be made from a text key, and the key's readers would get
  // another type than the row's rule yields.
  static_assert(std::is_same_v<T, SettingValue<Kind>>, "the kind of the row does not read as the key's type");
  // Only ports and numbers have a range that settingValueReads looks at; the other kinds carry 0
  // and 0.
  int64_t min = Kind == K::Port ? 1024 : Kind == K::Number ? 1 : 0;
  int64_t max = Kind == K::Port ? 65535 : Kind == K::Number ? std::numeric_limits<int64_t>::max() : 0;
  return {s.key, def, Kind, std::move(choices), min, max, false};
}

// Wraps a finished row, so the one port that may be left empty stands out in the table.
SettingRow emptyIsDefault(SettingRow r) {
  r.emptyIsDefault = true;
  return r;
}

}  // namespace

// Rows hold views, not copies, of their keys, defaults and choices, so these must be string
// literals or otherwise outlive the table. A default has to satisfy its own kind's reading rule,
// because defaultOf reads it the same way as a user's value.
const std::vector<SettingRow>& settingRows() {
  static const std::vector<SettingRow> rows{
      row<K::Secret>(S::XaiApiKey, ""),
      row<K::Text>(S::XaiModel, ""),
      row<K::Secret>(S::OpenrouterApiKey, ""),
      row<K::Text>(S::CloudModel, "x-ai/grok-4.3"),
      row<K::Text>(S::LocalModel, "auto"),
      row<K::Choice>(S::LlmPlacement, "gpu", {"gpu", "split", "ram"}),
      row<K::Switch>(S::Thinking, "True"),
      row<K::Switch>(S::PcAccess, "True"),
      row<K::SafetySwitch>(S::PcConfirm, "True"),
      row<K::Text>(S::FreeModel, "openrouter/free"),
      row<K::Choice>(S::DefaultPreset, "local", {"local", "grok", "cloud", "free"}),
      row<K::Text>(S::ImageModel, "zimage"),
      row<K::List>(S::StyleTags, ""),
      row<K::Choice>(S::Welcome, "", {"", "pending", "done"}),
      row<K::List>(S::ModelsAdded, ""),
      row<K::List>(S::ModelsRemoved, ""),
      row<K::Choice>(S::EditQuality, "fast", {"fast", "best"}),
      row<K::Choice>(S::VideoModel, "rapid", {"rapid", "remix", "wan"}),
      row<K::Choice>(S::VideoRes, "auto", {"auto", "360p", "480p", "540p"}),
      row<K::Switch>(S::PromptEnhancer, "True"),
      // the settings page checks the numbers in this order
      row<K::Number>(S::StlMaxFaces, "1000000"),
      row<K::Number>(S::ImageSteps, "8"),
      row<K::Number>(S::MeshNumChunks, ""),
      row<K::Folder>(S::ModelsDir, ""),
      row<K::Folders>(S::ExtraModelsDirs, ""),
      row<K::Choice>(S::GpuProfile, "auto", {"auto", "8gb", "12gb", "16gb", "24gb", "4090"}),
      row<K::Decimal>(S::ComfyuiReserveVramGb, ""),
      row<K::LaunchFlags>(S::ComfyuiArgs, ""),
      row<K::Number>(S::JobTimeoutS, "1800"),
      row<K::Switch>(S::AutoOpenSlicer, "False"),
      row<K::SwitchOnUnlessFalse>(S::Learning, "True"),
      row<K::Switch>(S::CloudMemory, "False"),
      row<K::Choice>(S::Language, "", {"", "ru", "en"}),
      row<K::SwitchOnUnlessFalse>(S::GpuPause, "True"),
      row<K::Switch>(S::StartOnLaunch, "True"),
      row<K::SafetySwitch>(S::WebuiAuth, "False"),
      row<K::Secret>(S::ChatAdminPassword, ""),
      row<K::Secret>(S::TavroAdminToken, ""),
      row<K::Switch>(S::EnableSignup, "False"),
      row<K::Choice>(S::DefaultUserRole, "pending", {"pending", "user", "admin"}),
      row<K::Address>(S::BindHost, "127.0.0.1"),
      row<K::Port>(S::OpenwebuiPort, "8080"),
      row<K::Port>(S::ComfyuiPort, "8188"),
      row<K::Port>(S::OllamaPort, "11434"),
      emptyIsDefault(row<K::Port>(S::PanelPort, "8081")),
      row<K::Secret>(S::HfToken, ""),
      row<K::Secret>(S::CivitaiToken, ""),
      row<K::Text>(S::UpdateUrl, ""),
  };
  return rows;
}

// A linear search that compares the key exactly, letter case included. Callers must handle
// nullptr: defaultText turns it into empty text, checkSetting into acceptance.
const SettingRow* settingRow(std::string_view key) {
  for (const SettingRow& r : settingRows())
    if (r.key == key) return &r;
  return nullptr;
}

// One shared object that the refusals built in checkSettingText and checkSetting wrap, so they
// have a common cause beside their own message.
const Error& errBadSetting() {
  static const Error e = Error::sentinel("bad setting");
  return e;
}

bool switchTrue(std::string_view value) {
  // no trimming: the rule has always compared the text as written
  std::string v = lower(value);
  // "on" is not among these words, so a plain switch holding "on" reads as off, although
  // switchWordKnown lists it.
  return v == "true" || v == "1" || v == "yes";
}

// Only the word "false" switches off: "0", "no" and an empty value all read as on.
bool onUnlessFalse(std::string_view value) { return lower(trim(value)) != "false"; }

namespace {

// Expects text already trimmed and in lower case, as both callers pass it.
bool isOffWord(const std::string& v) { return v == "false" || v == "0" || v == "no" || v == "off"; }

}  // namespace

// A typing slip such as "flase" leaves the switch on, so a safety setting is not lost by accident.
bool onUnlessOff(std::string_view value) { return !isOffWord(lower(trim(value))); }

bool switchWordKnown(std::string_view value) {
  std::string v = lower(trim(value));
  return isOffWord(v) || v == "true" || v == "1" || v == "yes" || v == "on";
}

bool readSwitch(SettingKind kind, std::string_view value) {
  switch (kind) {
    case K::SwitchOnUnlessFalse: return onUnlessFalse(value);
    case K::SafetySwitch: return onUnlessOff(value);
    // Plain switches land here, and unknown text reads as off, the opposite of the two kinds
    // above.
    default: return switchTrue(value);
  }
}

// Trims line ends as well as blanks, so "8080\r" still reads as 8080. The result 0 means no port,
// which parsePort itself can never yield.
int readPort(std::string_view value) {
  int n = 0;
  return parsePort(trim(value, " \t\r\n"), n) ? n : 0;
}

WholeNumber readWholeNumber(std::string_view value) {
  int64_t n = 0;
  // Zero and negative numbers give none, just like text that is no number, so a caller cannot tell
  // these cases apart.
  if (!parseInt(trim(value, " \t"), n) || n < 1) return std::nullopt;
  return n;
}

// The set sorts the ids and drops duplicates: "b, a,,b" reads as a and b, and settingWrite would
// put it back as "a,b". The order in the file is therefore not kept.
IdList readIdList(std::string_view value) {
  IdList out;
  for (const std::string& piece : split(value, ','))
    if (std::string id = trim(piece); !id.empty()) out.insert(std::move(id));
  return out;
}

// An unknown key gives the same empty view as a row with an empty default; the overloads below
// then read it as 0, none, an empty list or empty text.
std::string_view defaultText(std::string_view key) {
  const SettingRow* r = settingRow(key);
  return r ? r->def : std::string_view();
}

// The row itself is needed, not just its text, because the three switch kinds read the same word
// differently. An unknown key gives false.
bool defaultOf(Setting<bool> s) {
  const SettingRow* r = settingRow(s.key);
  return r && readSwitch(r->kind, r->def);
}
int defaultOf(Setting<int> s) { return readPort(defaultText(s.key)); }
WholeNumber defaultOf(Setting<WholeNumber> s) { return readWholeNumber(defaultText(s.key)); }
IdList defaultOf(Setting<IdList> s) { return readIdList(defaultText(s.key)); }
std::string defaultOf(Setting<std::string> s) { return std::string(defaultText(s.key)); }

namespace {

// The textOf overloads are the inverse of the readers. "True" is read as on by all three switch
// rules and "False" as off, so the kind does not matter when writing.
std::string textOf(bool v) { return v ? "True" : "False"; }
std::string textOf(int port) { return std::to_string(port); }
std::string textOf(const WholeNumber& n) { return n ? std::to_string(*n) : ""; }
std::string textOf(const std::string& v) { return v; }
std::string textOf(const IdList& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

}  // namespace

// type_identity_t keeps the value out of type deduction: T comes from the key alone, so a string
// literal converts to std::string and a plain number to WholeNumber.
template <class T>
std::pair<std::string, std::string> settingWrite(Setting<T> s, const std::type_identity_t<T>& value) {
  return {std::string(s.key), textOf(value)};
}
// The template's body is visible only here, so each value type needs its instantiation in this
// list; a key of a new type would otherwise compile in its callers and fail to link.
template std::pair<std::string, std::string> settingWrite(Setting<bool>, const bool&);
template std::pair<std::string, std::string> settingWrite(Setting<int>, const int&);
template std::pair<std::string, std::string> settingWrite(Setting<WholeNumber>, const WholeNumber&);
template std::pair<std::string, std::string> settingWrite(Setting<std::string>, const std::string&);
template std::pair<std::string, std::string> settingWrite(Setting<IdList>, const IdList&);

// Takes any port from 1, unlike the table's lower bound of 1024, and leaves port untouched when it
// returns false.
bool parsePort(std::string_view v, int& port) {
  int64_t n = 0;
  if (!parseInt(v, n) || n < 1 || n > 65535) return false;
  port = static_cast<int>(n);
  return true;
}

// The name is checked first, since the later messages quote it as a setting's name. The length
// rule counts the whole line: with the limit of 65536, the 8 characters of LANGUAGE and 3 for "=",
// CR and LF leave 65525 bytes for the value.
Error checkSettingText(std::string_view k, std::string_view v) {
  bool keyOK = !k.empty() && !(k[0] >= '0' && k[0] <= '9') && std::all_of(k.begin(), k.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!keyOK) return Error::wrapped(format(T("недопустимое имя настройки %q"), std::string(k)), errBadSetting());
  if (v.find('\0') != std::string_view::npos)
    return Error::wrapped(format(T("настройка %s: в значении нулевой символ"), std::string(k)), errBadSetting());
  // A line break would end the entry early and make the rest of the value a line of its own in the
  // file.
  if (v.find_first_of("\r\n") != std::string_view::npos)
    return Error::wrapped(format(T("настройка %s: в значении перевод строки"), std::string(k)), errBadSetting());
  // "KEY=value" and a CR LF: a longer line would stop every later start
  if (k.size() + 1 + v.size() + 2 > kSettingLineLimit)
    return Error::wrapped(format(T("настройка %s: значение длиннее %d байт"), std::string(k),
                                 static_cast<int64_t>(kSettingLineLimit - k.size() - 3)),
                          errBadSetting());
  return {};
}

// Judges by kind only: Choice and Address pass here whatever they hold, and checkSetting adds
// their rules.
bool settingValueReads(const SettingRow& row, std::string_view value) {
  switch (row.kind) {
    case K::Port:
    case K::Number: {
      // An empty number always passes and means none; an empty port passes only on a row marked
      // with emptyIsDefault.
      if (value.empty()) return row.kind == K::Number || row.emptyIsDefault;
      // Ports are read as whole numbers too, so the row's range decides: "80" is a port to
      // readPort but is refused here for being below 1024.
      WholeNumber n = readWholeNumber(value);
      return n && *n >= row.min && *n <= row.max;
    }
    // No trimming, unlike the numbers above: " 1.5" is refused, because isDecimal sees the blank.
    case K::Decimal: return value.empty() || isDecimal(value);
    // what the reader does not know reads as on: a save of it would not mean what it says
    case K::SafetySwitch: return switchWordKnown(value);
    default: return true;
  }
}

namespace {

// "[::1]" becomes "::1". The size test leaves "[]" as it is; stripped to nothing, it would pass in
// listenable as the empty host that means every address.
std::string unbracketed(std::string_view host) {
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

// Whether the panel can listen on a host: every address (empty, 0.0.0.0, ::), a loopback one,
// "localhost", or an address this machine holds now; an IPv6 one with or without brackets. A
// name the resolver may not know (or a typing slip) would leave the panel unable to listen.
bool listenable(std::string_view host) {
  std::string h = unbracketed(host);
  // Has to come before the parsing, which takes numeric addresses only and would refuse both an
  // empty host and "localhost".
  if (h.empty() || lower(h) == "localhost") return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(h, ec);
  if (ec) return false;
  if (a.is_unspecified() || a.is_loopback()) return true;
  // When the interfaces cannot be read the answer is unknown, and a save treats that as not held.
  return heldHere(h).value_or(false);
}

}  // namespace

std::optional<bool> heldHere(std::string_view host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(unbracketed(host), ec);
  if (ec) return std::nullopt;
  auto ifs = platform::netInterfaces();
  // No interfaces at all counts as a failed reading, not as proof that the address is absent.
  if (ifs.empty()) return std::nullopt;
  for (const auto& itf : ifs)
    for (const auto& held : itf.addrs) {
      // An address that does not parse sets ec and is passed over; the next round's call sets ec
      // anew.
      auto b = boost::asio::ip::make_address(held, ec);
      // the interfaces' IPv6 addresses come without a zone: a link-local one is on its interface
      if (!ec && b.is_v6() && b.to_v6().is_link_local()) b = boost::asio::ip::make_address(held + "%" + itf.name, ec);
      // The comparison includes the zone: with fe80::1 on eth0, the host "fe80::1%eth0" matches
      // and a bare "fe80::1" does not.
      if (!ec && b == a) return true;
    }
  return false;
}

// Quotes and backslashes have no special meaning, so a quoted value with a blank inside still
// becomes two words.
std::vector<std::string> comfyArgWords(std::string_view extra) {
  std::vector<std::string> out;
  std::string word;
  // The added blank ends the last word, which would otherwise never be pushed.
  for (char ch : std::string(extra) + " ") {
    if (std::isspace(static_cast<unsigned char>(ch))) {
      // Empty between two blanks in a row, so runs of blanks and leading ones add no words.
      if (!word.empty()) out.push_back(word);
      word.clear();
    } else {
      word += ch;
    }
  }
  return out;
}

// Two passes over the kind: the first settles ok for the refusals that share one message, the
// second runs the checks that have a reason of their own to give.
Error checkSetting(std::string_view key, std::string_view value) {
  if (Error e = checkSettingText(key, value)) return e;
  const SettingRow* row = settingRow(key);
  // A key outside the table has only the text rule to meet.
  if (!row) return {};
  bool ok = settingValueReads(*row, value);
  switch (row->kind) {
    // as the readers compare them: exactly
    case K::Choice: ok = std::find(row->choices.begin(), row->choices.end(), value) != row->choices.end(); break;
    case K::Address: ok = value.find_first_of(" \t") == std::string_view::npos; break;
    default: break;
  }
  if (!ok)
    return Error::wrapped(format(T("настройка %s: недопустимое значение %q"), std::string(key), std::string(value)),
                          errBadSetting());
  switch (row->kind) {
    case K::Address:
      if (!listenable(value))
        return Error::wrapped(format(T("BIND_HOST %q — не адрес этого компьютера: панель не смогла бы его слушать"),
                                     std::string(value)),
                              errBadSetting());
      break;
    // The reason comes from checkComfyArgs and is passed on unchanged.
    case K::LaunchFlags: return checkComfyArgs(value);
    case K::Folder:
    case K::Folders:
      // A Folder value is tested as one piece, so a ";" in its name does not split it; Folders are
      // tested part by part, and the first bad part is the one named.
      for (const std::string& part : row->kind == K::Folders ? split(value, ';') : std::vector{std::string(value)})
        if (leavesHome(part))
          return Error::wrapped(format(T("настройка %s: %q выходит из домашней папки: «~» означает папку внутри неё"),
                                       std::string(key), trim(part)),
                                errBadSetting());
      break;
    default: break;
  }
  return {};
}

}  // namespace tavro
