#pragma once
// The model catalog: config/catalog.json with config/custom_models.json appended,
// read afresh on every use.
#include <optional>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "tavro/error.hpp"
#include "tavro/log.hpp"

namespace tavro {

struct CatalogTag {
  std::string ID, Label;
  template <class F>
  void forEachField(F&& f) {
    f(Label);
  }
};

struct CatalogLLM {
  std::string ID, Name, Tag;
  double SizeGB = 0, VramGB = 0;
  bool Vision = false;
  std::string Desc, Source;
  bool Custom = false;
  template <class F>
  void forEachField(F&& f) {
    f(Name);
    f(Desc);
  }
};

struct Catalog {
  std::vector<CatalogTag> Tags;
  std::vector<CatalogLLM> LLM;

  // The first language model with exactly this Ollama tag.
  const CatalogLLM* LLMByTag(const std::string& tag) const;
};

// Decodes one catalog document; a syntax error leaves the catalog empty and is returned.
Error decodeCatalog(std::string_view text, Catalog& out);
// Never fails: an unreadable shipped file leaves its part empty, a broken one is logged.
Catalog loadCatalog(const Paths& p, Logger& log);
fs::path customPath(const Paths& p);

}  // namespace tavro
