#pragma once
// Catalog entries of the user's own (config/custom_models.json), made from pasted Hugging Face links.
#include <mutex>
#include <string>

#include "models/basics.hpp"
#include "models/catalogs.hpp"

namespace tavro {

class CustomModels {
 public:
  CustomModels(const Paths& p, const ModelCatalogs& catalogs) : p_(p), catalogs_(catalogs) {}
  Result<std::string> AddFromHF(const std::string& link);
  Error saveCustom(const Catalog& custom, bool llmNull, bool imageNull);

 private:
  // The entry whose file goes by this name, "" when none does: the studio finds model files by
  // name alone, so a second file of that name would be taken for the first.
  std::string nameHolder(const std::string& file) const;

  const Paths& p_;
  const ModelCatalogs& catalogs_;
  std::mutex mu_;  // additions to the file, one at a time
};

}  // namespace tavro
