#include "panel/printers.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "chat/printers.hpp"
#include "tavro/i18n.hpp"
#include "tavro/platform/crash.hpp"
#include "tavro/strings.hpp"

namespace tavro {

namespace {

json slicerEntry(const Slicer& s, const std::vector<Printer>& printers) {
  json users = nullptr;
  for (const Printer& p : printers)
    if (p.Slicer == s.ID) {
      if (users.is_null()) users = json::array();
      users.push_back(p.Name);
    }
  return json{{"ID", s.ID}, {"Name", s.Name}, {"Logo", s.Logo}, {"URL", s.URL}, {"Exe", s.Exe}, {"Users", users}};
}

void answerDocument(Panel& panel, const access& a, Response& w) {
  App& app = panel.env.app;
  auto loaded = loadPrinters(app.p);
  const auto& found = panel.env.actions.slicers;
  std::vector<Slicer> list = found ? found(false) : slicers(false);
  ojson printers = ojson::array();
  for (const Printer& p : loaded.value.Printers) {
    ojson entry = encodePrinters(PrinterConfig{"", "", {p}})["printers"][0];
    entry["summary"] = p.Summary(list);
    printers.push_back(std::move(entry));
  }
  ojson sl = ojson::array();
  // a slicer's path is the disk's bytes: shown, never sent back, so what is not UTF-8 is replaced
  for (const Slicer& s : list) sl.push_back(ojson::parse(dumpJSON(slicerEntry(s, loaded.value.Printers), -1)));
  ojson presets = nullptr;
  if (auto texts = printerPresets(app.p)) {
    presets = ojson::array();
    for (const std::string& t : *texts) presets.push_back(ojson::parse(t));
  }
  ojson doc{{"default", loaded.value.Default},
            {"printers", std::move(printers)},
            {"slicers", std::move(sl)},
            {"file", (app.p.Root / "config" / "printers.json").string()},
            {"auto_open", app.config()->text(settings::AutoOpenSlicer)},  // as stored: the page reads it its own way
            {"local", a.local},
            {"presets", std::move(presets)}};
  if (loaded.err) doc["error"] = loaded.err.message();
  panelJSON(w, doc);
}

// A 400 answer of the operation, told apart from the file's own failures.
const Error badRequest = Error::sentinel("bad printer request");

Error apply(PrinterConfig& c, const std::string& op, const std::string& id, Printer sent, int64_t now) {
  if (op == "save") {
    if (trim(sent.Name, " \t\r\n").empty()) return withKind(Error::make(T("Введите название принтера")), badRequest);
    if (sent.Type != "resin") sent.Type = "fdm";
    if (sent.Colors < 1) sent.Colors = 1;  // none sent: one colour, as the 3D tool reads it
    if (!sent.SlicerArgs) sent.SlicerArgs.emplace();
    bool replaced = false;
    if (!sent.ID.empty())
      for (Printer& p : c.Printers)
        if (p.ID == sent.ID) {
          std::string logo = p.Logo;
          p = sent;
          if (p.Logo.empty()) p.Logo = logo;
          replaced = true;
        }
    if (!replaced) {
      if (sent.ID.empty()) {
        // two saves within a second (a double click) get two ids: an id names one printer
        auto taken = [&](const std::string& id) {
          return std::any_of(c.Printers.begin(), c.Printers.end(), [&](const Printer& p) { return p.ID == id; });
        };
        std::string base = "printer-" + std::to_string(now);
        sent.ID = base;
        for (int n = 2; taken(sent.ID); ++n) sent.ID = base + "-" + std::to_string(n);
      }
      if (c.Default.empty()) c.Default = sent.ID;
      c.Printers.push_back(std::move(sent));
    }
    return {};
  }
  if (op == "delete") {
    std::erase_if(c.Printers, [&](const Printer& p) { return p.ID == id; });
    if (c.Default == id && !c.Printers.empty()) c.Default = c.Printers.front().ID;
    return {};
  }
  if (op == "default") {
    c.Default = id;
    return {};
  }
  return withKind(Error::make("op"), badRequest);
}

// What a saved profile holds that the 3D tool cannot take: the build volume as three sizes above
// 0 mm, the colour count (when sent) a whole number from 1, nozzles no nozzle has. Empty when all read.
std::string profileFault(const json& printer) {
  const json* build = jfind(printer, "build", Keys::anyCase);
  bool sizes = build && build->is_array() && build->size() == 3;
  for (size_t i = 0; sizes && i < 3; ++i) {
    const json& v = (*build)[i];
    sizes = v.is_number() && v.get<double>() > 0 && std::isfinite(v.get<double>());
  }
  if (!sizes) return T("Область печати: нужны три размера X × Y × Z больше 0 мм");
  const json* colors = jfind(printer, "colors", Keys::anyCase);
  if (colors && !colors->is_null() && !(colors->is_number_integer() && colors->get<int64_t>() >= 1))
    return T("Цвета: нужно целое число от 1");
  // nozzles are 0.1 to 2 mm, as the form takes them; the installed one may be 0 (a resin printer has none)
  auto nozzle = [](const json& v, bool none) {
    if (!v.is_number()) return false;
    double d = v.get<double>();
    return (none && d == 0) || (d >= 0.1 && d <= 2);
  };
  const json* one = jfind(printer, "nozzle", Keys::anyCase);
  const json* many = jfind(printer, "nozzles", Keys::anyCase);
  bool nozzles = !one || one->is_null() || nozzle(*one, true);
  if (nozzles && many && !many->is_null())
    nozzles = many->is_array() && std::all_of(many->begin(), many->end(), [&](const json& v) { return nozzle(v, false); });
  if (!nozzles) return T("Сопла: размеры от 0,1 до 2 мм (установленное — 0, если сопла нет)");
  return {};
}

// A change of the printer list.
struct printerEdit {
  std::string op, id;
  Printer printer;
};

// A printer is an object (read as the printers file reads it).
bool printerOf(const json& v, Printer& out) {
  if (!v.is_object()) return false;
  out = decodePrinter(v, Keys::anyCase);
  return true;
}

auto fieldsOf(JsonOf<printerEdit>) {
  using E = printerEdit;
  return std::tuple{jfield("op", &E::op), jfield("id", &E::id), jfield("printer", &E::printer, printerOf)};
}

}  // namespace

void apiPrinters(Panel& panel, const PanelRequest& r, Response& w) {
  access a = panel.who(r);
  if (!a.admin()) {
    refuseCaller(w, a, 403, T("нужны права администратора"));
    return;
  }
  if (r.msg.method() != http::verb::post) {
    answerDocument(panel, a, w);
    return;
  }
  json body;
  if (Error e = readJSON(r, body)) {
    panelErr(w, 400, e.message());
    return;
  }
  // the members have their types, or are null or absent
  if (!body.is_object() || !jwrongKind<printerEdit>(body, Keys::anyCase).empty()) {
    panelErr(w, 400, T("неверный запрос: ожидается {\"op\", \"id\", \"printer\"}"));
    return;
  }
  App& app = panel.env.app;
  auto in = jrecord<printerEdit>(body, Keys::anyCase);
  if (in.op == "save")
    if (const json* sent = jfind(body, "printer", Keys::anyCase); sent && sent->is_object())
      if (std::string why = profileFault(*sent); !why.empty()) {
        panelErr(w, 400, why);
        return;
      }
  const Printer& printer = in.printer;
  const std::string &opText = in.op, &idText = in.id;
  int64_t now = unixNow(*app.clock);
  Error e = editPrinters(app.p, [&](PrinterConfig& c) { return apply(c, opText, idText, printer, now); });
  if (e) {
    panelErr(w, e.is(badRequest) ? 400 : 500, e.message());
    return;
  }
  if (app.currentPhase() == phaseRunning) {
    // the 3D tool sees the change at once; a failure waits for the next start's provisioning
    platform::guardedThread([p = app.p, cfg = app.config(), at = app.endpoints().openwebui, http = panel.env.http] {
      pushPrinterValves(p, *cfg, at, http);
    }).detach();
  }
  panelJSON(w, json{{"ok", true}});
}

}  // namespace tavro
