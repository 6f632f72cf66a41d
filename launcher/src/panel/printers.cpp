#include "panel/printers.hpp"

#include <algorithm>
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
