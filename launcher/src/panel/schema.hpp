#pragma once
// The settings pages as the launcher describes them to the web application:
// five pages of fields, their texts filled in the current language on every call.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat/providers.hpp"
#include "core/catalog.hpp"
#include "core/config.hpp"
#include "hardware/card.hpp"
#include "hardware/hardware.hpp"
#include "tavro/json.hpp"

namespace tavro {

struct sOpt {
  sOpt(std::string v, std::string l, std::string g = "", std::string d = "")
      : V(std::move(v)), L(std::move(l)), G(std::move(g)), D(std::move(d)) {}
  std::string V, L, G, D;
};

// Default member initialisers: fields are written with designated initialisers naming only what they set.
struct sField {
  std::string Key = {}, Label = {}, Desc = {}, Type = {};
  std::vector<sOpt> Options = {};
  std::string Action = {}, Button = {};
  bool Local = false;
  std::string Icon = {}, Logo = {}, Ph = {};
  bool Live = false;
  std::string Section = {};
  bool Advanced = false;
  std::vector<sRow> Rows = {};
  std::string State = {};
};

struct sPage {
  std::string ID = {}, Title = {};
  std::vector<sField> Fields = {};
};

// Everything the pages are filled from, gathered by the caller so building stays a pure function.
struct SchemaInputs {
  EnvMap values;     // settings.example.env overlaid by settings.env, with "_autostart"
  EnvMap effective;  // the Config in force (versions.env pins the component versions)
  CardInfo card;
  int64_t ramMB = 0;
  std::vector<CatalogVideo> videos;
  std::optional<std::vector<orModel>> openRouter;
  bool openRouterLoading = false;
  std::vector<xaiModel> xai;
  std::string jobName, jobText;  // the panel's background job, kept after it ends
  std::string pendingUpdate;     // the version of a pending update, "" for none
  std::string version;
  std::string lanURL;
  std::string promptSource;  // "shipped", "local" or "override"
  std::string defaultModelDir;
  bool chatPasswordKept = false;  // admin@localhost's password is one its owner set in the chat
  std::string xaiConsole = "console.x.ai", openRouterSite = "openrouter.ai";
};

// A field's control when the kind of its setting decides it: toggle, secret, number, select or text.
std::string controlOf(SettingKind kind);
// The fields of settings the table holds take their control from the kind unless they name another.
std::vector<sPage> settingsPages(const SchemaInputs& in);

// The JSON forms: empty texts, lists and false flags of the optional keys are left out.
ojson sOptJSON(const sOpt& o);
ojson sRowJSON(const sRow& r);
ojson sFieldJSON(const sField& f);
ojson sPageJSON(const sPage& p);
ojson pagesJSON(const std::vector<sPage>& pages);

}  // namespace tavro
