#pragma once
// The model catalog: config/catalog.json with config/custom_models.json appended,
// read afresh on every use.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "tavro/error.hpp"
#include "tavro/json.hpp"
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

// One model file: accepted local names, where a download goes below the models folder, and from where.
struct CatalogFile {
  std::string Role;
  std::vector<std::string> Names;
  std::string Dest, URL;
  double Weight = 0;
};

struct CatalogImage {
  std::string ID, Name, Family;
  double SizeGB = 0;
  std::string Style, Desc, LLMHint, Source;
  std::vector<CatalogFile> Files, Loras;
  std::vector<std::string> Tags;
  bool Custom = false;
  template <class F>
  void forEachField(F&& f) {
    f(Name);
    f(Desc);
  }
  // Files followed by Loras.
  std::vector<CatalogFile> allFiles() const;
};

struct CatalogEdit {
  std::string Name, Desc, Source;
  std::vector<CatalogFile> Files;
  std::map<std::string, CatalogFile> Loras;  // by the key the images tool asks for
  template <class F>
  void forEachField(F&& f) {
    f(Name);
    f(Desc);
  }
};

struct CatalogVideo {
  std::string ID, Name, Desc;
  std::vector<CatalogFile> Files;
  template <class F>
  void forEachField(F&& f) {
    f(Name);
    f(Desc);
  }
};

// An Ollama model name in one form for comparing, as Ollama reads it: a name without a tag is that
// name with ":latest", without a namespace or host of "library" on "registry.ollama.ai", and the
// letter case of a name does not matter; so "x", "X:Latest" and "registry.ollama.ai/library/x" are
// all "x" here. Every comparison of tags (records, pruning, the pull list, the models page) goes
// through this.
std::string ollamaNormal(const std::string& tag);
// The same name as Ollama lists it in /api/tags, and so as the chat server offers it: the normal
// form with its tag always written ("x" is "x:latest").
std::string ollamaListed(const std::string& tag);
// The name among Ollama's listed ones that is the same model, or ollamaListed(tag): Ollama lists a
// model in the letter case it was first pulled in, which may not be the setting's.
std::string ollamaListedAs(const std::string& tag, const std::vector<std::string>& listed);

struct Catalog {
  std::vector<CatalogTag> Tags;
  std::vector<CatalogLLM> LLM;
  std::vector<CatalogImage> Image;
  CatalogEdit Edit;
  std::vector<CatalogVideo> Video;

  // The first language model with this Ollama tag, as Ollama reads it (ollamaNormal).
  const CatalogLLM* LLMByTag(const std::string& tag) const;
  // The first image generator with this id.
  const CatalogImage* FindImage(const std::string& id) const;
};

// Decodes one catalog document; a syntax error leaves the catalog empty and is returned.
// Keys in any case, as hand-edited catalogs hold them.
Error decodeCatalog(std::string_view text, Catalog& out);
// Never fails: an unreadable shipped file leaves its part empty, a broken one is logged.
Catalog loadCatalog(const Paths& p, Logger& log);
fs::path customPath(const Paths& p);
// The shipped catalog as the images tool takes it: custom generators appended to
// "image", without "llm" and "_comment", compact, untranslated.
Result<std::string> catalogJSON(const Paths& p);

// The record forms as the custom file stores them (keys in field order).
ojson encodeCatalogFile(const CatalogFile& f);
ojson encodeCatalogImage(const CatalogImage& m);
ojson encodeCatalogLLM(const CatalogLLM& m);

}  // namespace tavro
