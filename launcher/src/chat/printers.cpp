/*
 * Keeps the printer list of config/printers.json, finds slicer programs on the disk and hands both
 * to the chat server's 3D tool as valves. Text becomes JSON and then records through the field
 * tables, and goes back through encodePrinters, which fixes the member order. An edit loads the
 * file, lets a callback change the record and saves it, and stops before the callback when
 * anything in the file did not fit. A push builds the valves first, then merges them with what the
 * server holds while it has the chat server's write lock. Separate locks order file writes, whole
 * edits and the slicer cache.
 */
#include "chat/printers.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "chat/records.hpp"
#include "chat/writes.hpp"
#include "tavro/files.hpp"
#include "tavro/fmt.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/host.hpp"

namespace tavro {

namespace {

fs::path printersFile(const Paths& p) { return p.Root / "config" / "printers.json"; }

// A static inside the function exists from the first call on, so a save made during start-up finds
// it built.
std::mutex& printersLock() {
  static std::mutex mu;
  return mu;
}

// Linux program names are the slicers' own: the distribution's binary, the Flatpak
// application id, and the AppImage name their makers publish.
struct SlicerRow {
  // The entry as callers get it, with Exe still empty; detectSlicers fills Exe in a copy.
  Slicer s;
  std::vector<std::string> programs, flatpaks, appImages;  // appImages: file-name patterns, "*" any run
};

// Row order is the order of the results. The ids are stored in the printers' slicer member and
// used as keys of slicers_json, so renaming one detaches the printers saved with it.
const std::vector<SlicerRow>& slicerTable() {
  static const std::vector<SlicerRow> rows{
      {{"bambu-studio", "Bambu Studio", "bambulab", "https://bambulab.com/en/download/studio", ""},
       {"bambu-studio"}, {"com.bambulab.BambuStudio"}, {"Bambu_Studio_linux*.AppImage", "BambuStudio*.AppImage"}},
      {{"orca-slicer", "OrcaSlicer", "orcaslicer", "https://github.com/SoftFever/OrcaSlicer/releases", ""},
       {"orca-slicer"}, {"io.github.softfever.OrcaSlicer"}, {"OrcaSlicer*.AppImage"}},
      {{"prusa-slicer", "PrusaSlicer", "prusaslicer", "https://www.prusa3d.com/page/prusaslicer_424/", ""},
       {"prusa-slicer"}, {"com.prusa3d.PrusaSlicer"}, {"PrusaSlicer*.AppImage"}},
      {{"cura", "UltiMaker Cura", "cura", "https://ultimaker.com/software/ultimaker-cura/", ""},
       {"ultimaker-cura", "cura"}, {"com.ultimaker.cura"}, {"UltiMaker-Cura*.AppImage", "Ultimaker-Cura*.AppImage"}},
  };
  return rows;
}

// "*" matches any run of characters; the rest exactly.
bool globMatch(std::string_view pat, std::string_view s) {
  // A pattern that has run out matches only at the end of the name, so "OrcaSlicer*.AppImage"
  // refuses a name with something after ".AppImage".
  if (pat.empty()) return s.empty();
  if (pat[0] == '*') {
    // Tries each length of the run, from none to the whole rest. "OrcaSlicer*.AppImage" fits
    // "OrcaSlicer.AppImage" at i = 0 and "OrcaSlicer_V2.AppImage" at i = 3.
    for (size_t i = 0; i <= s.size(); ++i)
      if (globMatch(pat.substr(1), s.substr(i))) return true;
    return false;
  }
  return !s.empty() && pat[0] == s[0] && globMatch(pat.substr(1), s.substr(1));
}

// The status follows links, so a link to a program counts and a folder does not. One execute bit
// of the three is enough; an AppImage saved without any is passed over.
bool isProgram(const fs::path& f) {
  std::error_code ec;
  auto st = fs::status(f, ec);
  return !ec && fs::is_regular_file(st) &&
         (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
}

}  // namespace

json printerJSON(const Printer& pr) {
  ojson o;
  o["id"] = pr.ID;
  o["name"] = pr.Name;
  o["logo"] = pr.Logo;
  o["type"] = pr.Type;
  o["build"] = pr.Build;
  o["nozzle"] = pr.Nozzle;
  // Empty lists are left out, while the plain members are written even at their defaults.
  if (!pr.Nozzles.empty()) o["nozzles"] = pr.Nozzles;
  if (!pr.Materials.empty()) o["materials"] = pr.Materials;
  o["colors"] = pr.Colors;
  o["enclosed"] = pr.Enclosed;
  o["slicer"] = pr.Slicer;
  // No arguments and an empty list stay different: the first is written as null, the second as [].
  o["slicer_args"] = pr.SlicerArgs ? ojson(*pr.SlicerArgs) : ojson(nullptr);
  o["notes"] = pr.Notes;
  // The trip through text turns the ordered object into the plain json type that callers use;
  // encodePrinters restores the order for the file.
  return json::parse(dumpJSON(o, -1));
}

ojson encodePrinters(const PrinterConfig& c) {
  ojson o;
  if (!c.Comment.empty()) o["_comment"] = c.Comment;
  o["default"] = c.Default;
  ojson list = ojson::array();
  for (auto& pr : c.Printers) {
    // members in the file's order
    ojson one;
    json j = printerJSON(pr);
    // A new printer member needs its name here as well as in printerJSON and the field table, or a
    // save drops it silently.
    for (const char* k : {"id", "name", "logo", "type", "build", "nozzle", "nozzles", "materials", "colors", "enclosed",
                          "slicer", "slicer_args", "notes"})
      if (j.contains(k)) one[k] = ojson::parse(dumpJSON(j[k], -1));
    list.push_back(one);
  }
  o["printers"] = list;
  return o;
}

// The build volume keeps its three places: a size that is not a number reads as 0.
static bool buildOf(const json& v, std::vector<double>& out) {
  // Another kind of value leaves the member at its default of three zeros. In a list each place
  // counts: [220, null, 250] becomes 220, 0, 250, so the height stays third.
  if (!v.is_array()) return false;
  out.clear();
  for (auto& e : v) out.push_back(e.is_number() ? e.get<double>() : 0);
  return true;
}

// Ties JSON names to members for the readers. The names must be those printerJSON writes, or a
// value would be lost between a save and the next load.
static auto fieldsOf(JsonOf<Printer>) {
  using P = Printer;
  return std::tuple{jfield("id", &P::ID),
                    jfield("name", &P::Name),
                    jfield("logo", &P::Logo),
                    jfield("type", &P::Type),
                    jfield("build", &P::Build, buildOf),
                    jfield("nozzle", &P::Nozzle),
                    jfield("nozzles", &P::Nozzles),
                    jfield("materials", &P::Materials),
                    jfield("colors", &P::Colors),
                    jfield("enclosed", &P::Enclosed),
                    jfield("slicer", &P::Slicer),
                    jfield("slicer_args", &P::SlicerArgs),
                    jfield("notes", &P::Notes)};
}

static auto fieldsOf(JsonOf<PrinterConfig>) {
  using C = PrinterConfig;
  return std::tuple{jfield("_comment", &C::Comment), jfield("default", &C::Default), jfield("printers", &C::Printers)};
}

Printer decodePrinter(const json& o, Keys keys) { return jrecord<Printer>(o, keys); }

// Where the file holds a value of another kind than its member's ("printers[1].nozzle"), or
// empty. Such a value would read as a default, and the next save would write that over it.
static std::string kindFault(const json& doc) {
  // The top level goes first, and its key needs no prefix.
  if (auto k = jwrongKind<PrinterConfig>(doc); !k.empty()) return std::string(k);
  const json* list = jfind(doc, "printers");
  if (!list || !list->is_array()) return "";
  for (size_t i = 0; i < list->size(); ++i) {
    const json& pr = (*list)[i];
    std::string at = "printers[" + std::to_string(i) + "]";
    if (!pr.is_object()) return at;
    if (auto k = jwrongKind<Printer>(pr); !k.empty()) return at + "." + std::string(k);
    // Lists are also checked element by element, numbers for build and nozzles, texts for the
    // other two. A text as the second nozzle of the second printer is reported here as
    // "printers[1].nozzles[1]". Null elements pass.
    for (auto [key, number] : {std::pair{"build", true}, {"nozzles", true}, {"materials", false}, {"slicer_args", false}}) {
      const json* a = jfind(pr, key);
      if (!a || !a->is_array()) continue;
      for (size_t e = 0; e < a->size(); ++e)
        if (const json& v = (*a)[e]; !v.is_null() && (number ? !v.is_number() : !v.is_string()))
          return at + "." + key + "[" + std::to_string(e) + "]";
    }
  }
  return "";
}

// An error can come with an empty configuration or with a partly filled one, so a caller must look
// at err before it saves the value.
Result<PrinterConfig> loadPrinters(const Paths& p) {
  auto text = readFile(printersFile(p));
  if (text.err) return {{}, text.err};
  auto j = parseJSON(text.value);
  if (j.err || !j.value.is_object())
    return {{}, Error::wrap("printers.json", j.err ? j.err : Error::make("not an object"))};
  // what fits is read all the same, for the page to show beside the error
  PrinterConfig c = jrecord<PrinterConfig>(j.value);
  // The check needs the raw JSON: in the record, a value that did not fit looks the same as a
  // default.
  if (std::string at = kindFault(j.value); !at.empty())
    return {std::move(c), Error::wrap("printers.json", Error::make(format(T("%s: значение не того типа"), at)))};
  return {std::move(c), {}};
}

Error savePrinters(const Paths& p, const PrinterConfig& c) {
  // All saves share one temporary name, so two at once would write into the same file.
  std::lock_guard l(printersLock());
  // The temporary name is made from the link's target, which puts it in the target's own folder,
  // where a rename can replace the target.
  fs::path f = linkedTarget(printersFile(p)), tmp = f;  // a linked file stays linked
  tmp += ".tmp";
  return writeViaTemp(f, tmp, dumpJSON(encodePrinters(c), 2) + "\n", 0644);
}

Error editPrinters(const Paths& p, const std::function<Error(PrinterConfig&)>& change) {
  // one change at a time: two panels saving at once never lose each other's printer
  static std::mutex editing;
  // Held over load, change and save, with printersLock taken inside it. The callback must not call
  // editPrinters itself: this mutex cannot be locked twice by one thread.
  std::lock_guard l(editing);
  PrinterConfig c;
  if (pathExists(printersFile(p))) {
    auto loaded = loadPrinters(p);
    // A configuration read only in part counts as a failure too, so the callback never sees it.
    if (loaded.err) return withKind(loaded.err, printersUnreadable);
    c = std::move(loaded.value);
  }
  // Nothing has been written yet, so a callback may alter the record first and still refuse.
  if (Error e = change(c)) return e;
  return savePrinters(p, c);
}

std::string Printer::Summary(const std::vector<tavro::Slicer>& list) const {
  std::string type = Type == "fdm" ? "FDM" : Type == "resin" ? T("Смола") : Type;
  // The file may list fewer than three sizes; a missing one shows as 0, so [256, 256] reads
  // 256×256×0.
  auto at = [&](size_t i) { return i < Build.size() ? Build[i] : 0.0; };
  std::string out = format(T("%s · %.0f×%.0f×%.0f мм"), type, at(0), at(1), at(2));
  // A nozzle of 0 means none is given, and the part is left out.
  if (Nozzle > 0) {
    // the page shows sizes with the language's decimal sign, as its form does ("0,4" in Russian)
    std::string size = format("%.1f", Nozzle);
    if (uiLang() == "ru") std::replace(size.begin(), size.end(), '.', ',');
    out += format(T(" · сопло %s"), size);
  }
  if (Colors > 1) out += format(T(" · %d цветов"), Colors);
  // Inside the struct, Slicer is the member holding the id, which is why the type is written
  // tavro::Slicer. An id that is not in the list adds nothing to the line.
  for (auto& s : list)
    if (s.ID == Slicer) out += " · " + s.Name + (s.Exe.empty() ? T(" (не установлен)") : std::string());
  return out;
}

// None means the file is missing, broken or without a list of presets; a list with no entries
// gives an empty result instead.
std::optional<std::vector<std::string>> printerPresets(const Paths& p) {
  auto text = readFile(p.Root / "config" / "printer_presets.json");
  if (text.err) return std::nullopt;
  // Parsing without exceptions reports bad text as a discarded value, and the ordered type keeps
  // each preset's members as the file has them.
  auto j = ojson::parse(text.value, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("presets") || !j["presets"].is_array()) return std::nullopt;
  std::vector<std::string> out;
  bool en = uiLang() == "en";
  for (auto& preset : j["presets"]) {
    // Only texts in these two members are translated; the original text is the key for T, and
    // values of another kind pass unchanged.
    if (en && preset.is_object()) {
      if (preset.contains("notes") && preset["notes"].is_string()) preset["notes"] = T(preset["notes"].get<std::string>());
      if (preset.contains("materials") && preset["materials"].is_array())
        for (auto& m : preset["materials"])
          if (m.is_string()) m = T(m.get<std::string>());
    }
    out.push_back(dumpJSON(preset, -1));
  }
  return out;
}

SlicerPlaces SlicerPlaces::ofThisMachine() {
  SlicerPlaces s;
  std::string path = platform::getEnv("PATH"), home = platform::getEnv("HOME");
  // The loop also runs at the end of the text, which takes in the last entry. Empty entries are
  // skipped: "/usr/bin::/bin" gives two folders, and an empty PATH gives none.
  for (size_t a = 0; a <= path.size();) {
    size_t b = path.find(':', a);
    if (b == std::string::npos) b = path.size();
    if (b > a) s.programDirs.emplace_back(path.substr(a, b - a));
    a = b + 1;
  }
  s.programDirs.emplace_back("/var/lib/flatpak/exports/bin");
  // Without HOME these paths would be relative to the current folder, so they are left out.
  if (!home.empty()) {
    fs::path h = home;
    s.programDirs.push_back(h / ".local/bin");
    s.programDirs.push_back(h / ".local/share/flatpak/exports/bin");
    s.appImageDirs = {h / "Applications", h / ".local/bin", h / "Downloads"};
  }
  return s;
}

// Each table row gives one entry, found or not. Folder order decides before the kind of program: a
// Flatpak in an earlier folder wins over a plain binary in a later one, while inside one folder
// the binary comes first. AppImages are looked for only when neither was found.
std::vector<Slicer> detectSlicers(const SlicerPlaces& places) {
  std::vector<Slicer> out;
  for (auto& row : slicerTable()) {
    Slicer s = row.s;
    for (auto& dir : places.programDirs) {
      if (!s.Exe.empty()) break;
      for (auto& names : {row.programs, row.flatpaks}) {
        for (auto& n : names)
          if (s.Exe.empty() && isProgram(dir / n)) s.Exe = (dir / n).string();
      }
    }
    for (auto& dir : places.appImageDirs) {
      if (!s.Exe.empty()) break;
      std::vector<std::string> hits;
      std::error_code ec;
      // A folder that does not exist sets ec and the loop ends at once, so a missing
      // ~/Applications is no error.
      for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        for (auto& pat : row.appImages)
          if (globMatch(pat, name) && isProgram(it->path())) hits.push_back(it->path().string());
      }
      // of several versions, the last in character order
      if (!hits.empty()) s.Exe = *std::max_element(hits.begin(), hits.end());
    }
    out.push_back(s);
  }
  return out;
}

std::vector<Slicer> slicers(bool rescan) {
  static std::mutex mu;
  static std::optional<std::vector<Slicer>> cached;
  // Held during the scan, so a second caller waits for its result instead of scanning as well.
  // Callers get a copy, which a later rescan does not touch.
  std::lock_guard l(mu);
  if (!cached || rescan) cached = detectSlicers();
  return *cached;
}

json toolPrinterValves(const Paths& p, const Config& cfg, const std::vector<Slicer>& found, Error* unread) {
  json sl = json::object();
  // Slicers that were not found are left out; with none found the valve is the text "{}".
  for (auto& s : found)
    if (!s.Exe.empty()) sl[s.ID] = s.Exe;
  json v{{"slicers_json", dumpJSON(sl, -1)},
         {"prints_dir", (p.Data / "prints").string()},
         {"auto_open_slicer", cfg.get(settings::AutoOpenSlicer)},
         {"queue_file", (p.Data / "queue.json").string()}};
  // Cleared first, so an error from an earlier call does not outlive a good read.
  if (unread) *unread = {};
  if (!pathExists(printersFile(p))) {
    // The empty list has to be sent: without the key, the tool would keep printers whose file is
    // gone.
    v["printers_json"] = dumpJSON(encodePrinters(PrinterConfig{}), -1);
    return v;
  }
  // a failed read never sends an empty list over the printers the tool holds
  auto c = loadPrinters(p);
  if (c.err) {
    if (unread) *unread = withKind(c.err, printersUnreadable);
  } else {
    v["printers_json"] = dumpJSON(encodePrinters(c.value), -1);
  }
  return v;
}

const Error printersUnreadable = Error::sentinel("printers.json cannot be read");

Error pushPrinterValves(const Paths& p, const Config& cfg, const Endpoint& webui, HttpClient* http) {
  auto c = webuiClient(webui, cfg, http);
  if (c.err) return c.err;
  Error unread;
  // Detects anew and leaves the cache of slicers() as it was.
  json valves = toolPrinterValves(p, cfg, detectSlicers(), &unread);
  // When both the push and the file fail, the push error is the one returned.
  if (Error e = pushPrinterValves(c.value, p, valves)) return e;
  return unread;
}

Error pushPrinterValves(const apiClient& c, const Paths& p, const json& valves) {
  // Held from the first read to the saved record, so another holder of this lock cannot write
  // between the merge and the update.
  std::lock_guard l(chatServerWrites());
  // as a run writes them: only into the studio's own tool, and not over the owner's own
  auto me = studioAccount(c);
  if (me.err) return me.err;
  json tool;
  if (auto got = c.Do("GET", "/api/v1/tools/id/tavro_3d", nullptr, &tool); got.err) return got.err;
  // The owner is checked before anything is written; a tool without a user_id does not match and
  // is shown as "?".
  if (std::string owner = jstr(tool, "user_id"); owner != me.value)
    return errorf("tool tavro_3d: held by another account (%s), left alone", owner.empty() ? "?" : owner);
  ChatRecords rec = ChatRecords::load(p);
  // The merge needs the values the server holds now, so a failed read ends the push rather than
  // overwriting them unseen.
  auto held = heldValves(c, "/api/v1/tools/id/tavro_3d/valves");
  if (held.err) return held.err;
  json digests, hers, replaced;
  // Asked before rec.bind ties the record to the tool's new state. The answer steers the merge and
  // decides below whether the old digests are dropped.
  bool anew = rec.anew("tool tavro_3d", tool);
  json out = rec.valvesOut("tavro_3d", std::move(held.value), valves, digests, hers, replaced, anew);
  // A refused update returns before saveRead, so the saved records still describe the last
  // successful write.
  if (Error e = c.Do("POST", "/api/v1/tools/id/tavro_3d/valves/update", &out).err) return e;
  json& recorded = rec.section("valves")["tavro_3d"];
  if (!recorded.is_object() || anew) recorded = json::object();
  // Merged, not replaced: a valve left out of this push, such as printers_json after a failed
  // read, keeps its earlier digest.
  recorded.update(digests);
  for (auto& [key, v] : replaced.items()) rec.keepHers("tool tavro_3d", key, v);
  // The tool is read again because the update may have changed it. If that read fails, only the
  // binding is skipped and the records are still saved.
  if (json now; c.Do("GET", "/api/v1/tools/id/tavro_3d", nullptr, &now).status == 200) rec.bind("tool tavro_3d", now);
  return rec.saveRead(p);
}

}  // namespace tavro
