#pragma once
// Catalog entries of the user's own (config/custom_models.json), made from pasted Hugging Face links.
#include <mutex>
#include <string>

#include "models/basics.hpp"

namespace tavro {

class CustomModels {
 public:
  explicit CustomModels(const Paths& p) : p_(p) {}
  Result<std::string> AddFromHF(const std::string& link);
  Error saveCustom(const Catalog& custom, bool llmNull, bool imageNull);

 private:
  const Paths& p_;
  std::mutex mu_;  // additions to the file, one at a time
};

}  // namespace tavro
