#pragma once
// The user's printers (config/printers.json), the shipped presets, the slicer
// programs found on this machine, and the 3D tool's printer valves.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/paths.hpp"
#include "services/clients.hpp"
#include "tavro/error.hpp"
#include "tavro/json.hpp"

namespace tavro {

struct Slicer {
  std::string ID, Name, Logo, URL;
  std::string Exe;  // the program found; empty when not found
};

struct Printer {
  std::string ID, Name, Logo, Type;
  std::vector<double> Build{0, 0, 0};
  double Nozzle = 0;
  std::vector<double> Nozzles;
  std::vector<std::string> Materials;
  int64_t Colors = 0;
  bool Enclosed = false;
  std::string Slicer;
  std::optional<std::vector<std::string>> SlicerArgs;  // none: written back as null
  std::string Notes;
  // One line: type, build volume, nozzle, colours, slicer.
  std::string Summary(const std::vector<tavro::Slicer>& slicers) const;
};

struct PrinterConfig {
  std::string Comment, Default;
  std::vector<Printer> Printers;
};

// The file decoded; a missing or unreadable file is the system's error, a broken one "printers.json: ...".
Result<PrinterConfig> loadPrinters(const Paths& p);
// Through printers.json.tmp and a rename; one lock orders the writers of the process.
Error savePrinters(const Paths& p, const PrinterConfig& c);
ojson encodePrinters(const PrinterConfig& c);
// A printer from its JSON object (as in the file); members missing or of another type read as empty.
Printer decodePrinter(const json& o, Keys keys = Keys::exact);
// The printer's members in the file's order.
json printerJSON(const Printer& pr);
// Loads the file (a missing one is an empty configuration), changes it and writes it back,
// one change at a time. A file that cannot be read or decoded is left as it is and the
// error carries the kind printersUnreadable.
extern const Error printersUnreadable;
Error editPrinters(const Paths& p, const std::function<Error(PrinterConfig&)>& change);

// The presets as compact JSON texts (notes and materials translated), or none.
std::optional<std::vector<std::string>> printerPresets(const Paths& p);

// Where slicers are looked for on this machine: program folders (PATH, ~/.local/bin,
// the Flatpak exports) and AppImage folders (~/Applications, ~/.local/bin, ~/Downloads).
struct SlicerPlaces {
  std::vector<fs::path> programDirs, appImageDirs;
  static SlicerPlaces ofThisMachine();
};
// The four slicers, in table order, with the programs found.
std::vector<Slicer> detectSlicers(const SlicerPlaces& places = SlicerPlaces::ofThisMachine());
// The cached list (filled at first use, again on rescan).
std::vector<Slicer> slicers(bool rescan);

// The 3D tool's printer valves. A printers.json that is there but cannot be read cleanly gives no
// "printers_json", so the printers the tool holds stay, and its error goes to *unread (cleared
// otherwise); a missing file is no printers.
json toolPrinterValves(const Paths& p, const Config& cfg, const std::vector<Slicer>& found, Error* unread = nullptr);
// Lays the valves over those the chat server holds for the 3D tool, as a provisioning run does: only
// into the tool the studio's account holds, and not over a valve the owner changed since the studio
// last wrote it while its value is what it was.
Error pushPrinterValves(const apiClient& c, const Paths& p, const json& valves);
// The same with the chat server's administrator client and a fresh detection; a printers.json that
// could not be read is the error after the other valves went.
Error pushPrinterValves(const Paths& p, const Config& cfg, const Endpoint& webui, HttpClient* http = nullptr);

}  // namespace tavro
